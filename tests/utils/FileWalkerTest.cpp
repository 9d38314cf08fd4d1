// The directory walkers: name filters, recursion into accepted
// subdirectories only, guarded per-entry failures and their log lines.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "utils/ExceptionLogOptions.h"
#include "utils/FileUtils.h"
#include "utils/LoggingHooks.h"

namespace fs = std::filesystem;
using korv::test::TempDir;
using korv::test::writeFile;
using KRUtils::FileUtils::FindFilesAndOperateOptions;

namespace {

// Everything logged through the hooks and the guard's target.
struct Captured {
  // Guards lines, which the logging callbacks append to and the tests read; each method takes it
  // for its whole body.
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> lines;
  void add(int32_t severity, const std::string& message) {
    std::lock_guard lock(mutex);
    lines.emplace_back(severity, message);
  }
  // Matches the whole text as well as the severity, so an expected line must be spelled out
  // exactly.
  bool contains(int32_t severity, const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](auto& l) { return l.first == severity && l.second == text; });
  }
  // Counts by prefix and ignores severity. An empty start is a prefix of every string, so
  // count("") gives the number of all captured lines.
  size_t count(const std::string& start) {
    std::lock_guard lock(mutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](auto& l) { return l.second.rfind(start, 0) == 0; });
  }
};
// Global because the callbacks installed in SetUp capture nothing and need a fixed object to write
// to. It outlives each test, so SetUp has to empty it.
Captured gCaptured;

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block releases the lock before the callbacks are installed. The mutex is not
      // recursive, so a line logged on this thread while it was still held would block in add.
      std::lock_guard lock(gCaptured.mutex);
      gCaptured.lines.clear();
    }
    KRUtils::Logging::installHooks([](const CMessageContext&) { return 0; },
                                   [](const CMessageContext& c, const std::string& m) {
                                     gCaptured.add(c.severity, m);
                                     return 0;
                                   });
    // Guard messages land in the same list as the hook messages, so a test can look for either
    // without knowing the route it took.
    KRUtils::Guard::installLoggerTarget(
        [](KLogger*, int32_t severity, const std::string& m) { gCaptured.add(severity, m); });
  }

  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  // Collects bare names into a set, which makes the comparison independent of the order in which
  // the directory is read.
  std::set<std::string> flat(const std::set<std::string>& prefixes,
                             const std::set<std::string>& suffixes,
                             const std::set<std::string>& skip) {
    std::set<std::string> seen;
    KRUtils::FileUtils::findFilesAndOperate(
        dir.path(), prefixes, suffixes, skip,
        [&](const Poco::DirectoryIterator& it) { seen.insert(it.name()); });
    return seen;
  }

  // Collects paths relative to the root. A file directly in the root comes out as its bare name,
  // so one expected set serves both walkers, while nested files show their subdirectory.
  std::set<std::string> v2(const FindFilesAndOperateOptions& options) {
    std::set<std::string> seen;
    KRUtils::FileUtils::findFilesAndOperateV2(
        dir.path(), options, [&](const fs::directory_entry& e) {
          seen.insert(fs::relative(e.path(), dir.path()).string());
        });
    return seen;
  }

  TempDir dir;
};

struct FilterCase {
  const char* label;
  std::set<std::string> prefixes, suffixes, skip;
  std::set<std::string> expected;
};

TEST_F(WalkerTest, NameFiltersSelectTheSameFilesInBothWalkers) {
  for (const char* f : {"a1.log", "a1.txt", "b1.log", "a2.zip", "ab.log"}) writeFile(path(f), "x");
  // Its name passes the "a" and ".log" filters of the first case, so only its being a directory
  // keeps it out of the expected set.
  fs::create_directory(path("a.log"));  // a directory named like a file

  // For example, "two suffixes" drops a1.txt by its suffix and b1.log by the skip entry "b",
  // leaving three names. An empty skip entry would be a prefix of every name, so that case expects
  // it to be ignored.
  const std::vector<FilterCase> cases = {
      {"prefix and suffix", {"a"}, {".log"}, {}, {"a1.log", "ab.log"}},
      {"no filters", {}, {}, {}, {"a1.log", "a1.txt", "b1.log", "a2.zip", "ab.log"}},
      {"empty skip entry skips nothing", {}, {".log"}, {""}, {"a1.log", "b1.log", "ab.log"}},
      {"skip compares the start", {"a"}, {}, {"a1"}, {"a2.zip", "ab.log"}},
      {"two suffixes", {}, {".log", ".zip"}, {"b"}, {"a1.log", "a2.zip", "ab.log"}},
      {"two prefixes", {"b", "ab"}, {}, {}, {"b1.log", "ab.log"}},
      {"nothing matches", {"z"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(flat(c.prefixes, c.suffixes, c.skip), c.expected);
    FindFilesAndOperateOptions options;
    options.prefixes = c.prefixes;
    options.suffixes = c.suffixes;
    options.skip = c.skip;
    options.recursive = true;  // a.log is a directory; it is walked, never handed over
    EXPECT_EQ(v2(options), c.expected);
  }
}

TEST_F(WalkerTest, RecursesOnlyIntoAcceptedSubdirectories) {
  fs::create_directories(path("log-old/log-deeper"));
  fs::create_directories(path("archive"));
  writeFile(path("top.log"), "x");
  writeFile(path("log-old/old.log"), "x");
  writeFile(path("log-old/log-deeper/deep.log"), "x");
  // Has the same suffix as the expected files, so its absence from the results comes from its
  // directory being refused.
  writeFile(path("archive/kept.log"), "x");
  // The link's name passes the "log-" check below, so that check alone would not keep the walk out
  // of it.
  fs::create_directory_symlink(dir.path(), path("log-loop"));  // must not loop

  FindFilesAndOperateOptions options;
  options.recursive = true;
  options.recursiveCheckForDir = [](const fs::directory_entry& e) {
    return e.path().filename().string().rfind("log-", 0) == 0;
  };
  EXPECT_EQ(v2(options),
            (std::set<std::string>{"top.log", "log-old/old.log", "log-old/log-deeper/deep.log"}));

  // The directory check stays set, which shows that it has no effect without recursive.
  options.recursive = false;
  EXPECT_EQ(v2(options), (std::set<std::string>{"top.log"}));

  // condition is the last test.
  options.recursive = true;
  options.condition = [](const fs::directory_entry& e) { return e.path().filename() != "old.log"; };
  EXPECT_EQ(v2(options), (std::set<std::string>{"top.log", "log-old/log-deeper/deep.log"}));

  // The captured lines have piled up over the three walks above; nothing clears them within a
  // test.
  const std::string operating = "[findFilesAndOperateV2] Operating on ";
  EXPECT_TRUE(gCaptured.contains(3, operating + dir.path()));
  EXPECT_TRUE(gCaptured.contains(3, operating + path("log-old")));
  EXPECT_TRUE(gCaptured.contains(3, "[findFilesAndOperateV2] Operation done on " + dir.path()));
  // A refused subdirectory is not even announced, so the check has to come before the log line.
  EXPECT_FALSE(gCaptured.contains(3, operating + path("archive")));
}

TEST_F(WalkerTest, EmptyOrMissingDirectoriesAreSilent) {
  FindFilesAndOperateOptions options;
  EXPECT_TRUE(v2(options).empty());
  EXPECT_TRUE(flat({}, {}, {}).empty());
  // A walk over a directory with entries logs an "Operating on" line, as the recursion test
  // expects; an empty one must not.
  EXPECT_EQ(gCaptured.count("[findFilesAndOperateV2]"), 0u);

  int calls = 0;
  // The generic parameter lets one counter serve both walkers, whose callbacks receive different
  // entry types.
  auto count = [&](auto&) { ++calls; };
  KRUtils::FileUtils::findFilesAndOperate(path("missing"), {}, {}, {}, count);
  KRUtils::FileUtils::findFilesAndOperate("", {}, {}, {}, count);
  KRUtils::FileUtils::findFilesAndOperateV2(path("missing"), options, count);
  KRUtils::FileUtils::findFilesAndOperateV2("", options, count);
  EXPECT_EQ(calls, 0);
  // Covers the whole test so far, including the walks over the empty directory, since nothing was
  // cleared in between.
  EXPECT_EQ(gCaptured.count(""), 0u);

  // Up to here ignoreErrors had its default, under which a missing directory is passed over
  // quietly.
  options.ignoreErrors = false;
  EXPECT_THROW(KRUtils::FileUtils::findFilesAndOperateV2(path("missing"), options, count),
               fs::filesystem_error);
}

TEST_F(WalkerTest, AFailingEntryIsLoggedAndTheWalkGoesOn) {
  for (const char* f : {"a.log", "b.log", "c.log"}) writeFile(path(f), "x");

  int handed = 0;
  KRUtils::FileUtils::findFilesAndOperate(dir.path(), {}, {}, {},
                                          [&](const Poco::DirectoryIterator& it) {
                                            // Counted before the throw, so the failing entry is
                                            // included: two good files and one failing make 3.
                                            ++handed;
                                            if (it.name() == "b.log")
                                              throw Poco::IOException("boom");
                                          });
  EXPECT_EQ(handed, 3);
  // Poco puts the exception's own name, "I/O error", before the message, hence "I/O error: boom".
  EXPECT_TRUE(gCaptured.contains(6,
                                 "[findFilesAndOperate] Failed to operate on the file: Poco "
                                 "Exception occurred: I/O error: boom"));

  handed = 0;
  FindFilesAndOperateOptions options;
  KRUtils::FileUtils::findFilesAndOperateV2(dir.path(), options, [&](const fs::directory_entry& e) {
    ++handed;
    if (e.path().filename() == "c.log") throw std::runtime_error("bad");
  });
  EXPECT_EQ(handed, 3);
  // For a standard exception the line carries the type name and what().
  EXPECT_TRUE(gCaptured.contains(
      6,
      "[findFilesAndOperateV2] Failed to operate on the file: std::runtime_error occurred: bad"));

  // Without ignore-errors the exception reaches the caller after the line.
  options.ignoreErrors = false;
  EXPECT_THROW(KRUtils::FileUtils::findFilesAndOperateV2(
                   dir.path(), options, [](auto&) { throw std::logic_error("stop"); }),
               std::logic_error);
}

}  // namespace

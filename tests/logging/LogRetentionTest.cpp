// Which files the maintenance archives and removes, decided on made-up
// names and listings without touching a file: the budget cleanup's order and
// stopping point, what it counts, and the name rules of compression and
// clear-logs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "logging/LogRetention.h"

namespace {

using korv::logging::chosenForCompression;
using korv::logging::ListedFile;
using korv::logging::LogNames;
using korv::logging::planCleanUp;
using korv::logging::removableOnClearLogs;

// Feeds invented names, sizes and times to the pure decision functions and compares their answers
// with tables of expected results. The budget tests build listings with file() and read the plan
// back through namesOf(); the compression and clear-logs tests pass bare names. The logger's
// identity, a prefix plus an optional extra name, decides in each test which names belong to it.
// No state passes between the tests, so they can run in any order.
const LogNames kChrome{"KRANative_chrome", ""};

// Times are small integers because only their order matters to the plan, with 0 standing for an
// unknown time. A held file is one a running logger still uses.
ListedFile file(const std::string& name, uint64_t size, uint64_t modified, bool held = false) {
  return ListedFile{"/logs/" + name, name, size, modified, held};
}

// A count beyond the end of the list is cut to its size, so a plan that is too short shows up as a
// failed comparison instead of an out-of-range read.
std::vector<std::string> namesOf(const std::vector<ListedFile>& files, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count && i < files.size(); ++i) names.push_back(files[i].name);
  return names;
}

TEST(LogRetention, BudgetCleanUpRemovesTheOldestUntilTheTotalFits) {
  const std::string a = "KRANative_chrome_2024-05-01_10-00-00.000001.log.zip";
  const std::string b = "KRANative_chrome_2024-05-01_11-00-00.000001.log.zip";
  const std::string c = "KRANative_chrome_2024-05-01_12-00-00.000001.log";
  const std::string gov = "KRANative_chrome_Gov_2024-05-01_09-00-00.000001.log";
  // The order lists every candidate, including those that stay, and planned says how many from its
  // front must go. In the third case 180 bytes face a budget of 100: removing a leaves 120,
  // removing b leaves 60, so two go and c stays.
  struct Case {
    const char* what;
    std::vector<ListedFile> listing;
    uint64_t kept;
    uint64_t budget;
    uint64_t composite;
    std::vector<std::string> order;  // removal order, oldest first
    size_t planned;
  } const table[] = {
      {"empty folder", {}, 0, 100, 0, {}, 0},
      {"within the budget", {file(a, 40, 1), file(b, 40, 2)}, 0, 100, 80, {a, b}, 0},
      {"exactly the budget stays", {file(a, 50, 1), file(b, 50, 2)}, 0, 100, 100, {a, b}, 0},
      {"oldest first, listing order aside",
       {file(c, 60, 3), file(a, 60, 1), file(b, 60, 2)},
       0,
       100,
       180,
       {a, b, c},
       2},
      {"the kept first file counts, never goes",
       {file(a, 60, 1), file(b, 30, 2)},
       50,
       100,
       140,
       {a, b},
       1},
      {"even everything is not enough", {file(a, 10, 1), file(b, 10, 2)}, 500, 100, 520, {a, b}, 2},
      {"held by a running logger: not counted, not removed",
       {file(a, 60, 1, true), file(b, 60, 2)},
       0,
       100,
       60,
       {b},
       0},
      {"equal times keep the listing's order",
       {file(b, 60, 5), file(a, 60, 5), file(c, 60, 5)},
       0,
       100,
       180,
       {b, a, c},
       2},
      {"an unknown time counts as oldest",
       {file(b, 60, 7), file(a, 60, 0)},
       0,
       100,
       120,
       {a, b},
       1},
      {"the owner's Gov files count", {file(gov, 70, 1), file(c, 70, 2)}, 0, 100, 140, {gov, c}, 1},
  };
  // Inside the loop c is the table row and hides the file name c declared above.
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    const auto plan = planCleanUp(kChrome, c.listing, c.kept, c.budget);
    // The kept size is part of this total although it has no entry in the removal order: 50 + 60 +
    // 30 gives 140 in the kept-file case, and removing a brings it to 80.
    EXPECT_EQ(plan.compositeSize, c.composite);
    EXPECT_EQ(namesOf(plan.removalOrder, plan.removalOrder.size()), c.order);
    EXPECT_EQ(plan.plannedRemovals, c.planned);
  }
}

TEST(LogRetention, BudgetCleanUpCountsOnlyThisLoggersLogsAndArchives) {
  // Names the walk may meet in a shared folder; none is this logger's.
  const std::vector<ListedFile> foreign = {
      file("KRANative_edge_2024-05-01_10-00-00.000001.log", 500, 1),
      file("KRANative_chrome_x_2024-05-01_10-00-00.000001.log", 500, 1),  // another extra name
      file("KRANative_chrome_notes.log", 500, 1),                         // no digit after
      file("KRANative_chrome_2024-05-01_10-00-00.000001.txt", 500, 1),    // not a log
      file("KRANative_chrome_2024-05-01_10-00-00.000001.dmp", 500, 1),    // crash dumps stay
      file("KRANative_chrome_\xd9\xa1.log", 500, 1),                      // a non-ASCII digit
  };
  // Each foreign file alone exceeds the budget of 100, so counting even one by mistake would
  // change the total and plan a removal.
  const auto plan = planCleanUp(kChrome, foreign, 0, 100);
  EXPECT_EQ(plan.compositeSize, 0u);
  EXPECT_TRUE(plan.removalOrder.empty());
  EXPECT_EQ(plan.plannedRemovals, 0u);

  // The same listing seen by a logger whose extra name is x: the file that was foreign above is
  // now its own and comes first in the order.
  const LogNames withExtra{"KRANative_chrome", "x"};
  const auto extra = planCleanUp(withExtra, foreign, 0, 100);
  EXPECT_EQ(namesOf(extra.removalOrder, 1),
            std::vector<std::string>{"KRANative_chrome_x_2024-05-01_10-00-00.000001.log"});
}

TEST(LogRetention, CompressionTakesClosedLogsOfThisLogger) {
  // This name has the form of a closed log, so only the comparison with the current file's name
  // keeps it out; the last check passes an empty current name and expects it to be chosen.
  const std::string current = "KRANative_chrome_2024-05-01_12-00-00.000001.log";
  struct Case {
    std::string name;
    bool chosen;
  } const table[] = {
      {"KRANative_chrome_2024-05-01_10-00-00.000001.log", true},
      {"KRANative_chrome_Gov_2024-05-01_10-00-00.000001.log", true},
      {current, false},                                                // open
      {"KRANative_chrome_2024-05-01_10-00-00.000001.log.zip", false},  // done
      {"KRANative_edge_2024-05-01_10-00-00.000001.log", false},        // another logger
      {"KRANative_chrome_notes.log", false},                           // not a log name
  };
  for (const auto& c : table) {
    EXPECT_EQ(chosenForCompression(kChrome, c.name, current), c.chosen) << c.name;
  }
  // Before the first file is open nothing is excluded as current.
  EXPECT_TRUE(chosenForCompression(kChrome, current, ""));
}

TEST(LogRetention, ClearLogsRemovesThisLoggersFilesAndTheNamedExtras) {
  // Both loggers share a prefix and differ only in the extra name, which shows that
  // KRATray.snapshot belongs to the one without an extra name.
  const LogNames tray{"KRATray", ""};
  const LogNames trayExtra{"KRATray", "helper"};
  const std::set<std::string> auth{"KRAAuth"};
  struct Case {
    const char* what;
    // A reference, so tray and trayExtra must be declared before the table and outlive it.
    const LogNames& names;
    std::string name;
    std::set<std::string> extras;
    bool removed;
  } const table[] = {
      {"own log", tray, "KRATray_2024-05-01_10-00-00.000001.log", {}, true},
      {"own archive", tray, "KRATray_2024-05-01_10-00-00.000001.log.zip", {}, true},
      {"own text file", tray, "KRATray_2024-05-01_10-00-00.000001.txt", {}, false},
      {"snapshot", tray, "KRATray.snapshot", {}, true},
      {"crash dump", tray, "KRATray_crash.dmp", {}, true},
      {"zipped crash dump", tray, "KRATray_crash.dmp.zip", {}, true},
      {"snapshot of a logger with an extra name", trayExtra, "KRATray.snapshot", {}, false},
      {"extra name's own log",
       trayExtra,
       "KRATray_helper_2024-05-01_10-00-00.000001.log",
       {},
       true},
      {"an extra prefix", tray, "KRAAuth_anything", auth, true},
      {"an empty extra prefix matches nothing", tray, "anything", {""}, false},
      {"another program's log", tray, "KRANative_chrome_2024-05-01_10-00-00.000001.log", auth,
       false},
  };
  // Extras match as prefixes, so KRAAuth covers KRAAuth_anything. An empty string is a prefix of
  // every name, and the row with {""} makes sure that it does not clear the whole folder.
  for (const auto& c : table) {
    EXPECT_EQ(removableOnClearLogs(c.names, c.name, c.extras), c.removed) << c.what;
  }
}

}  // namespace

// Directory walkers of the log maintenance: they select directory entries by
// name (prefixes, suffixes, skip list) and hand each selected regular file to
// an operation of the caller, each entry under an exception guard so that one
// bad entry never ends the walk.
//
//   findFilesAndOperate    flat, POCO DirectoryIterator
//   findFilesAndOperateV2  std::filesystem, optionally recursive
//
// Name rules (shared by both walkers, compared on the bare file name):
//   - skip:     a name starting with a skip entry is left out; empty skip
//               entries match nothing (a skip set of {""} skips nothing);
//   - prefixes: when given, the name must start with one of them;
//   - suffixes: when given, the name must end with one of them.
//
// Threads: no state; any thread may walk. The operation runs on the caller's
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <Poco/DirectoryIterator.h>

class KLogger;

namespace KRUtils::FileUtils {

using EntryPredicate = std::function<bool(const std::filesystem::directory_entry&)>;

struct FindFilesAndOperateOptions {
  std::set<std::string> prefixes;
  std::set<std::string> suffixes;
  std::set<std::string> skip;
  // Decides whether to descend into a subdirectory (when recursive).
  EntryPredicate recursiveCheckForDir = [](const std::filesystem::directory_entry&) {
    return true;
  };
  bool recursive = false;
  // Logger of the per-entry guard; null means KLogger::getInstance().
  KLogger* logger = nullptr;
  // Swallow per-entry exceptions and directory-open failures.
  bool ignoreErrors = true;
  // Last test before a file is handed to the operation.
  EntryPredicate condition = [](const std::filesystem::directory_entry&) { return true; };
};

// True when `name` passes the skip, prefix and suffix rules above.
bool nameSelected(const std::string& name, const std::set<std::string>& prefixes,
                  const std::set<std::string>& suffixes, const std::set<std::string>& skip);

// Flat walk of `directory`: every selected regular file is handed to
// `operation` as the iterator positioned on it. A missing or empty directory
// string does nothing.
void findFilesAndOperate(const std::string& directory, const std::set<std::string>& prefixes,
                         const std::set<std::string>& suffixes, const std::set<std::string>& skip,
                         const std::function<void(const Poco::DirectoryIterator&)>& operation,
                         KLogger* logger = nullptr);

// Walk of `directory` with std::filesystem. Descends into subdirectories when
// `options.recursive` and `recursiveCheckForDir` accept them (never through
// a symbolic link, so a link back up cannot make the walk endless). With
// ignoreErrors clear, a directory that cannot be opened raises a
// std::filesystem::filesystem_error.
void findFilesAndOperateV2(
    const std::string& directory, const FindFilesAndOperateOptions& options,
    const std::function<void(const std::filesystem::directory_entry&)>& operation);

}  // namespace KRUtils::FileUtils

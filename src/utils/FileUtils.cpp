/*
 * Walks a directory and hands the regular files whose names pass the shared filter to a callback.
 * Both walkers select through nameSelected and run the callback inside runGuarded with options
 * from entryGuard. The flat walker swallows and logs what is raised, while the V2 walker lets
 * ignoreErrors choose between continuing and throwing, and calls itself for subdirectories.
 */
#include "utils/FileUtils.h"

#include <system_error>

#include <Poco/File.h>

#include "utils/ExceptionLogOptions.h"
#include "utils/LoggingHooks.h"

namespace KRUtils::FileUtils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFlatPrefix = "[findFilesAndOperate] Failed to operate on the file: ";
constexpr std::string_view kV2Prefix = "[findFilesAndOperateV2] Failed to operate on the file: ";

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test must come first: for a shorter name the subtraction would wrap around and
  // compare would throw std::out_of_range. For "a.log" and ".log" the comparison starts at 5 - 4 =
  // 1.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One flag drives all three kinds, so clearing it still logs each exception but then raises it
// again.
ExceptionLogOptions entryGuard(std::string_view prefix, bool swallow, KLogger* logger) {
  ExceptionLogOptions options;
  options.swallowPocoExceptions = swallow;
  options.swallowStdExceptions = swallow;
  options.swallowUnknownExceptions = swallow;
  options.rethrowRuntimeErrors = false;
  options.messagePrefix = prefix;
  options.logger = logger;
  return options;
}

}  // namespace

bool nameSelected(const std::string& name, const std::set<std::string>& prefixes,
                  const std::set<std::string>& suffixes, const std::set<std::string>& skip) {
  // Skip entries are prefixes and win over the other two sets: "app_1" drops "app_1.log" and also
  // "app_10.log", even when "app" is a wanted prefix.
  for (const auto& s : skip) {
    // An empty entry would match every name; callers pass names that may
    // not be known yet (an empty current file name), which must skip nothing.
    if (!s.empty() && startsWith(name, s)) return false;
  }
  // An empty set sets no restriction. Unlike in the skip list, an empty string inside this set
  // matches every name.
  if (!prefixes.empty()) {
    bool any = false;
    for (const auto& p : prefixes) any = any || startsWith(name, p);
    if (!any) return false;
  }
  if (!suffixes.empty()) {
    bool any = false;
    for (const auto& s : suffixes) any = any || endsWith(name, s);
    if (!any) return false;
  }
  return true;
}

void findFilesAndOperate(const std::string& directory, const std::set<std::string>& prefixes,
                         const std::set<std::string>& suffixes, const std::set<std::string>& skip,
                         const std::function<void(const Poco::DirectoryIterator&)>& operation,
                         KLogger* logger) {
  const ExceptionLogOptions guard = entryGuard(kFlatPrefix, true, logger);
  // Opening and advancing the iterator may raise too (a directory removed or
  // made unreadable meanwhile); that ends the walk with one guarded line.
  runGuarded(guard, [&] {
    if (directory.empty() || !Poco::File(directory).exists()) return;
    const Poco::DirectoryIterator end;
    for (Poco::DirectoryIterator it(directory); it != end; ++it) {
      // The inner guard confines a failure to its entry: the result is ignored and the loop
      // advances. A return inside this lambda acts as a continue.
      runGuarded(guard, [&] {
        if (!nameSelected(it.name(), prefixes, suffixes, skip)) return;
        // Existence is asked again because the operation, or another process, may have removed the
        // file since it was listed.
        if (it->exists() && it->isFile()) operation(it);
      });
    }
  });
}

void findFilesAndOperateV2(const std::string& directory, const FindFilesAndOperateOptions& options,
                           const std::function<void(const fs::directory_entry&)>& operation) {
  if (directory.empty()) return;
  std::error_code ec;
  // The error_code form reports failure without throwing, so a missing directory ends quietly
  // under ignoreErrors, with no log line.
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (options.ignoreErrors) return;
    throw fs::filesystem_error("Exception while creating directory iterator.", directory, ec);
  }
  const fs::directory_iterator end;
  if (it == end) return;
  Logging::log(Logging::kDebug, "[findFilesAndOperateV2] Operating on %s", directory);

  const ExceptionLogOptions guard = entryGuard(kV2Prefix, options.ignoreErrors, options.logger);
  while (it != end) {
    // This reference belongs to the iterator's current position, so all work on the entry must
    // finish before the increment below.
    const fs::directory_entry& entry = *it;
    std::error_code typeEc;
    // is_directory follows symbolic links, hence the separate link test. If the type cannot be
    // read it yields false, and the entry takes the guarded branch.
    const bool isDirectory = entry.is_directory(typeEc) && !entry.is_symlink(typeEc);
    // Name rules are not applied to directories here, so a skip entry does not keep the walk out
    // of a matching subdirectory.
    if (options.recursive && isDirectory && options.recursiveCheckForDir(entry)) {
      findFilesAndOperateV2(entry.path().string(), options, operation);
    } else {
      runGuarded(guard, [&] {
        const std::string name = entry.path().filename().string();
        if (!nameSelected(name, options.prefixes, options.suffixes, options.skip)) return;
        // The condition runs before the type test, so it can also be asked about a directory that
        // was not descended into, provided its name was selected.
        if (options.condition(entry) && entry.is_regular_file()) operation(entry);
      });
    }
    it.increment(ec);
    if (ec) {
      // The directory went away or turned unreadable mid-walk.
      if (options.ignoreErrors) break;
      throw fs::filesystem_error("Exception while iterating directory.", directory, ec);
    }
  }
  Logging::log(Logging::kDebug, "[findFilesAndOperateV2] Operation done on %s", directory);
}

}  // namespace KRUtils::FileUtils

/*
 * Sorts log file names and listings into what a logger may count, archive or remove, by comparing
 * strings and numbers only. All three choosing functions rely on LogNames::isOwnLogFile for
 * ownership, so a change there shifts archiving, budget cleanup and clear-logs together. Only
 * planCleanUp also weighs sizes, times and holds.
 */
#include "logging/LogRetention.h"

#include <algorithm>

namespace korv::logging {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool digitAfter(const std::string& name, const std::string& prefix) {
  // A name equal to the prefix is refused too, so the index below always lands on a real
  // character.
  if (name.size() <= prefix.size() || !startsWith(name, prefix)) return false;
  const char next = name[prefix.size()];
  return next >= '0' && next <= '9';  // ASCII only, whatever the locale
}

}  // namespace

std::string LogNames::namePrefix() const {
  std::string result = prefix + "_";
  if (!extraName.empty()) result += extraName + "_";
  return result;
}

std::string LogNames::govPrefix() const {
  return namePrefix() + "Gov_";
}

bool LogNames::isOwnLogFile(const std::string& fileName) const {
  // Both tests are needed: in "P_Gov_12.log" a 'G' follows "P_", so only the second accepts it.
  // The digit also keeps a logger without an extra name away from "P_Net_12.log".
  return digitAfter(fileName, namePrefix()) || digitAfter(fileName, govPrefix());
}

CleanUpPlan planCleanUp(const LogNames& names, const std::vector<ListedFile>& listing,
                        uint64_t keptSize, uint64_t budget) {
  CleanUpPlan plan;
  plan.compositeSize = keptSize;
  for (const auto& file : listing) {
    if (!names.isOwnLogFile(file.name)) continue;
    if (!endsWith(file.name, ".log") && !endsWith(file.name, ".zip")) continue;
    // Another running logger's open log is, like this logger's own current
    // file, neither counted nor removed.
    if (file.heldElsewhere) continue;
    plan.compositeSize += file.size;
    plan.removalOrder.push_back(file);
  }
  // An unknown time is 0 and therefore sorts as the oldest, so such files go first.
  std::stable_sort(
      plan.removalOrder.begin(), plan.removalOrder.end(),
      [](const ListedFile& a, const ListedFile& b) { return a.modified < b.modified; });
  uint64_t remaining = plan.compositeSize;
  for (const auto& file : plan.removalOrder) {
    // A total equal to the budget is already enough. With 50 kept, files of 30, 20 and 40 (oldest
    // first) and a budget of 100, the total goes 140, 110, 90 and two removals are planned.
    if (remaining <= budget) break;
    remaining -= std::min(remaining, file.size);
    ++plan.plannedRemovals;
  }
  return plan;
}

bool chosenForCompression(const LogNames& names, const std::string& name,
                          const std::string& current) {
  // A name that starts with the current file's (the file itself) stays.
  if (!current.empty() && startsWith(name, current)) return false;
  return endsWith(name, ".log") && names.isOwnLogFile(name);
}

bool removableOnClearLogs(const LogNames& names, const std::string& name,
                          const std::set<std::string>& extraPrefixes) {
  if ((endsWith(name, ".log") || endsWith(name, ".zip")) && names.isOwnLogFile(name)) return true;
  // Looser than the log rule: the bare prefix is enough, with no "_" or digit after it, so prefix
  // "P" also matches "P-7.dmp".
  if (names.extraName.empty() && startsWith(name, names.prefix) &&
      (endsWith(name, ".snapshot") || endsWith(name, ".dmp") || endsWith(name, ".dmp.zip"))) {
    return true;
  }
  return std::any_of(extraPrefixes.begin(), extraPrefixes.end(),
                     [&](const std::string& p) { return !p.empty() && startsWith(name, p); });
}

}  // namespace korv::logging

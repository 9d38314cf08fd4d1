// Which log files the maintenance archives, removes to keep the budget, or
// removes on a clear-logs request: pure choices over names and a listing,
// with no file-system access, so every rule can be checked on a table of
// made-up listings. The maintenance (KLoggerRetention.cpp,
// KLoggerCompression.cpp) walks the folder, takes the listing, asks these
// functions, and then archives or removes under each file's hold
// (LogFileLock.h), which may still find a file taken up meanwhile.
//
// Names: a logger with prefix P and extra name E writes
//   "P_E_<digits...>.log"      (E_ left out when E is empty)
// and may find "P_E_Gov_<digits...>" files of the same owner. A name belongs
// to the logger when it starts with one of these two prefixes and the next
// character is an ASCII digit; several programs and loggers share a folder,
// and the maintenance touches only names that belong to it.
//
// Thread safety: stateless; values only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace korv::logging {

// A logger's name rules.
struct LogNames {
  std::string prefix;
  std::string extraName;

  // "P_" or "P_E_".
  std::string namePrefix() const;
  // namePrefix() + "Gov_".
  std::string govPrefix() const;
  // True for this logger's log files (see the name rules above).
  bool isOwnLogFile(const std::string& fileName) const;
};

// One file the budget cleanup's walk found.
struct ListedFile {
  std::string path;            // as the walk found it; what gets removed
  std::string name;            // the bare file name
  uint64_t size = 0;           // bytes when listed
  uint64_t modified = 0;       // modification time, any monotonic unit; 0: unknown
  bool heldElsewhere = false;  // an open log of a running logger (probe result)
};

// What the budget cleanup does with a listing.
struct CleanUpPlan {
  // Bytes that count against the budget: the kept size plus every counted
  // file of the listing.
  uint64_t compositeSize = 0;
  // The files that may be removed, oldest first (stable for equal times).
  // The cleanup goes down this list while the total stays above the budget.
  std::vector<ListedFile> removalOrder;
  // How many of removalOrder go when each removal frees the listed size:
  // the shortest prefix that brings the total within the budget, or all of
  // them when even that does not.
  size_t plannedRemovals = 0;
};

// The budget cleanup's choice. Counted and removable: files that belong to
// `names`, end in ".log" or ".zip", and are not held by a running logger.
// `keptSize` is counted but never removed (the first file of this run).
CleanUpPlan planCleanUp(const LogNames& names, const std::vector<ListedFile>& listing,
                        uint64_t keptSize, uint64_t budget);

// True when the compression archives `name`: a closed ".log" of this logger
// (the current file, `current`, stays open and plain).
bool chosenForCompression(const LogNames& names, const std::string& name,
                          const std::string& current);

// True when a clear-logs request removes `name`: this logger's ".log" and
// ".zip" files; for a logger without an extra name also the snapshot and
// crash-dump files (".snapshot", ".dmp", ".dmp.zip") that start with its
// prefix; and every file that starts with one of `extraPrefixes` (empty
// entries match nothing).
bool removableOnClearLogs(const LogNames& names, const std::string& name,
                          const std::set<std::string>& extraPrefixes);

}  // namespace korv::logging

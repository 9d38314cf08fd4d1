// Which log files are open in a running logger, across processes.
//
// Several hosts share one log folder and one name prefix (every Edge-like
// parent gives KRANative_edge, two profiles start two hosts), so the names
// alone cannot tell one host's open log from another's closed one. Each
// logger therefore holds an advisory lock (flock) on its open log for as
// long as the file is open; the maintenance (compression, budget cleanup,
// clear-logs) takes the same lock, without waiting, on each file it is about
// to archive or delete, and leaves alone any file it cannot get:
//
//   writer (createLogFile)          maintenance (any process)
//   open(O_CREAT) ──┐               open ── flock(EX|NB) ── held elsewhere? ─> leave it
//   flock(EX) ──────┤ waits while a        │
//   same inode as   │ pass holds it        same inode as the name? ── no ─> leave it
//   the name? ── no ┴─> open again         archive / delete while holding, close
//
// A pass can only get a fresh file's lock in the moment between the
// writer's open and its flock; the writer then finds the name gone (or
// naming another file) and opens it again, so no record is written into a
// deleted file. The writer waits at most a second for the lock, longer than
// a pass takes over one fresh, nearly empty file.
//
// Locks belong to open file descriptions: a second open of the same file in
// the same process conflicts like another process's, so a logger's own
// maintenance also leaves its own open file alone.
//
// Thread safety: stateless functions; a FileHold belongs to one thread.
#pragma once

#include <string>

#include "platform/foundation/FileHandle.h"

namespace korv::logging {

// Takes the writer's lock on a log file just opened as `fd` under `path`.
// Waits (up to a second) while a maintenance pass holds the file. True when
// `fd` is locked and `path` still names it; false when the name was removed
// or replaced meanwhile (the caller closes `fd` and opens the name again) or
// the lock cannot be had (then `error` is set to the errno, EWOULDBLOCK
// when another holder kept it for the whole second).
bool lockForWriting(int fd, const std::string& path, int* error);

// A file held by the maintenance while it archives or deletes it. The lock
// and the descriptor go when the object goes.
class FileHold {
 public:
  enum class State {
    Held,        // locked by this object: no running logger writes to it
    InUse,       // a running logger (this process's or another's) holds it
    Missing,     // the name no longer exists
    Replaced,    // the name now names another file than the one opened
    Unverified,  // cannot be opened for reading: no logger of this user has it open
  };

  explicit FileHold(const std::string& path);

  State state() const { return state_; }
  // True when the maintenance may archive or delete the file: no running
  // logger holds it and the name still names it.
  bool mayTouch() const { return state_ == State::Held || state_ == State::Unverified; }

 private:
  korv::foundation::FileHandle fd_;  // closing it releases the lock
  State state_ = State::Unverified;
};

// True when a running logger holds the file at `path` (probe only).
bool inUse(const std::string& path);

}  // namespace korv::logging

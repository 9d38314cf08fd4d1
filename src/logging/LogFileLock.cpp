#include "logging/LogFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace korv::logging {

namespace {

// A maintenance pass holds a fresh file only while it archives or deletes
// that nearly empty file: milliseconds. A file held longer is another
// logger's open log under the same name (two loggers started within the
// same microsecond); after a second the writer goes on without the lock
// rather than wait for that logger to end.
constexpr int kWriterLockAttempts = 100;
constexpr std::chrono::milliseconds kWriterLockPause{10};

// flock, resumed after a signal.
int flockRetrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// True when `path` names the file open as `fd` (and that file is linked).
bool sameFile(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || opened.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

bool lockForWriting(int fd, const std::string& path, int* error) {
  for (int attempt = 0;; ++attempt) {
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK || attempt + 1 >= kWriterLockAttempts) {
      if (error) *error = errno;
      return false;
    }
    std::this_thread::sleep_for(kWriterLockPause);
  }
  if (error) *error = 0;
  return sameFile(fd, path);
}

FileHold::FileHold(const std::string& path) {
  // Non-blocking open: a name that turned into a FIFO must not stall the pass.
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd_) {
    state_ = errno == ENOENT ? State::Missing : State::Unverified;
    return;
  }
  if (flockRetrying(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK: a writer (or another pass) has it. Anything else (a file
    // system without locks) cannot tell, and the file is treated as closed
    // (unverified), as a file no logger locks would be.
    state_ = errno == EWOULDBLOCK ? State::InUse : State::Unverified;
    if (state_ == State::InUse) fd_.reset();
    return;
  }
  state_ = sameFile(fd_.get(), path) ? State::Held : State::Replaced;
}

bool inUse(const std::string& path) {
  return FileHold(path).state() == FileHold::State::InUse;
}

}  // namespace korv::logging

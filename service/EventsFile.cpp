/*
 * Turns a host's event request into one JSON line and appends it to a file of bounded size.
 * fromParams() checks the request's dictionary and yields a HostEvent, formatLine() renders it,
 * and appendLine() writes the bytes under the mutex, calling rotateLocked() first when they would
 * not fit. open() has to succeed before that: without a descriptor an append returns false. The
 * size is taken from fstat() once at open and then kept by adding what each write took, so an
 * append need not ask the file system for it.
 */
#include "EventsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/JSON/Object.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "ServiceLimits.h"
#include "ServiceLog.h"
#include "events/KREvents.h"
#include "platform/foundation/Utf8.h"

namespace korv::service {

korv::Result<korv::foundation::FileHandle> EventsFile::openForAppend(const std::string& path) {
  // O_NOFOLLOW: when the service runs as root, a link planted in a shared
  // directory must not make it append to some other file.
  korv::foundation::FileHandle fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) {
    return korv::Failure{
        fmt::format("cannot open the events file {}: {}", path, std::strerror(errno))};
  }
  return fd;
}

bool EventsFile::isOpen() const {
  korv::foundation::MutexLock lock(mutex_);
  return fd_.valid();
}

// The new descriptor is opened and measured before the lock is taken, so a failure leaves a file
// already in use untouched and appends wait only for the swap.
korv::Result<void> EventsFile::open(const std::string& path) {
  auto opened = openForAppend(path);
  if (!opened) return korv::Failure{std::move(opened).error()};
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) {
    return korv::Failure{
        fmt::format("cannot read the events file {}: {}", path, std::strerror(errno))};
  }
  korv::foundation::MutexLock lock(mutex_);
  fd_ = std::move(*opened);
  path_ = path;
  // Only a regular file grows on disk; a device or a pipe (/dev/null, a
  // reader's FIFO) is never renamed.
  bounded_ = S_ISREG(st.st_mode);
  // Bytes left by an earlier run count towards the cap: a file found at 8,000,000 bytes has
  // 388,608 left of the default 8,388,608.
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

// The rename comes first, so that opening the same path again creates an empty file. Until fd_ is
// replaced it still refers to the moved file, because a descriptor follows the file and not its
// name.
bool EventsFile::rotateLocked() {
  // rename() replaces the older generation (or whatever another user
  // planted under its name) without following links.
  if (::rename(path_.c_str(), rotatedPath(path_).c_str()) != 0) {
    ServiceLog::error("[EventsFile] cannot rotate {}: {}", path_, std::strerror(errno));
    return false;
  }
  auto opened = openForAppend(path_);
  if (!opened) {
    ServiceLog::error("[EventsFile] {}", opened.error());
    return false;
  }
  fd_ = std::move(*opened);
  size_ = 0;
  ServiceLog::info("[EventsFile] {} reached {} bytes: moved to {}", path_, maxBytes_,
                   rotatedPath(path_));
  return true;
}

namespace {

// The JSON writer copies bytes above 0x7f as they are, so an invalid UTF-8
// sequence from a host would make the whole line unreadable for every JSON
// reader. Each byte that starts no well-formed sequence becomes U+FFFD.
std::string validUtf8(const std::string& in) {
  if (korv::foundation::isValidUtf8(in)) return in;
  std::string out;
  out.reserve(in.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    const size_t length = korv::foundation::utf8SequenceLength(p, static_cast<size_t>(end - p));
    if (length == 0) {
      // Only one byte is skipped, so that good text right after a bad byte survives: the bytes 41
      // ff 42 become 41 ef bf bd 42.
      korv::foundation::appendUtf8(out, korv::foundation::kReplacementCharacter);
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return out;
}

}  // namespace

std::string EventsFile::formatLine(const HostEvent& event, pid_t pid, uid_t uid) {
  Poco::JSON::Object line;
  line.set("eventID", event.eventId);
  line.set("name", std::string(korv::events::nameOf(event.eventId)));
  line.set("eventKey", validUtf8(event.eventKey));
  line.set("eventData", validUtf8(event.eventData));
  line.set("eventTimeUs", event.eventTimeUs);
  line.set("pid", static_cast<int64_t>(pid));
  line.set("uid", static_cast<int64_t>(uid));
  std::ostringstream out;
  line.stringify(out);
  return out.str();
}

bool EventsFile::append(const HostEvent& event, pid_t pid, uid_t uid) {
  return appendLine(formatLine(event, pid, uid) + "\n");
}

bool EventsFile::appendLine(const std::string& line) {
  korv::foundation::MutexLock lock(mutex_);
  if (!fd_) return false;
  // Checked before any rotation: such a line would not fit even an empty file, and rotating for it
  // would discard the older generation for nothing.
  if (line.size() > maxBytes_) {
    ServiceLog::error("[EventsFile] a line of {} bytes is over the file's cap of {}", line.size(),
                      maxBytes_);
    return false;
  }
  // A line that lands exactly on the cap still fits. With the default cap, 8,388,500 bytes plus a
  // line of 150 make 8,388,650, which is over 8,388,608, so the file is rotated first.
  if (bounded_ && size_ + line.size() > maxBytes_ && !rotateLocked()) return false;
  size_t off = 0;
  // write() may take fewer bytes than asked, so the loop goes on from the first unwritten one. The
  // lock is held throughout, which keeps the pieces of one line together, and size_ grows with
  // each piece, so a line cut short by an error is still counted.
  while (off < line.size()) {
    ssize_t n = ::write(fd_.get(), line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ServiceLog::error("[EventsFile] write failed: {}", std::strerror(errno));
      return false;
    }
    off += static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

korv::Result<HostEvent> EventsFile::fromParams(const fnd::Dictionary& params) {
  std::string error;
  auto integer = [&](const char* key, int64_t& out) {
    const fnd::Value* v = fnd::find(params, key);
    const fnd::Number* n = v ? v->number() : nullptr;
    if (!n || !n->isInteger()) {
      error = fmt::format("\"{}\" is missing or not an integer", key);
      return false;
    }
    out = n->int64Value();
    return true;
  };
  auto text = [&](const char* key, size_t maxBytes, std::string& out) {
    const std::string* s = fnd::findString(params, key);
    if (!s) {
      error = fmt::format("\"{}\" is missing or not a string", key);
      return false;
    }
    if (s->size() > maxBytes) {
      error = fmt::format("\"{}\" is longer than {} bytes", key, maxBytes);
      return false;
    }
    out = *s;
    return true;
  };
  HostEvent event;
  // The chain stops at the first parameter that fails, so the reason returned names that one and
  // later parameters are not looked at.
  if (!integer("eventID", event.eventId) || !integer("eventTimeUs", event.eventTimeUs) ||
      !text("eventKey", kMaxEventKeyBytes, event.eventKey) ||
      !text("eventData", kMaxEventDataBytes, event.eventData)) {
    return korv::Failure{error};
  }
  return event;
}

}  // namespace korv::service

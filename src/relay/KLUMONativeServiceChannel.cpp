// The native-messaging channel: one frame in on a reader task (one per
// read, on the global dispatch queue), one frame out on the main thread.
// Frames are a 4-byte native-order length and that many bytes of UTF-8 JSON.
//
//   main thread (readRumMessage)           global queue
//   running.enter, globalAsync ──────────▶ readerTask: readRumMessageOnThread
//   pass: wait ≤ 1 s on `running`,          (blocks in read until a frame,
//         then the rest of the second       end of input or a failure)
//   stop flag? 1800 passes? ─▶ abandon      message, done
//   join: ≤ 3 × 2 s on `running` ◀───────── running.leave
//
// An abandoned reader stays blocked in its read on its queue thread until
// input comes or closes; it writes only into its own read result.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "events/KREvents.h"
#include "logging/KLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileHandle.h"
#include "relay/KLUMONativeService.h"
#include "utils/LoggingHooks.h"

namespace {

// The body grows with the bytes that arrive, never by the length a peer
// claims: the first step holds 64 KiB (a pipe's default capacity, so a
// small frame arrives in one read), and each later step at most doubles.
constexpr size_t kFirstBodyStep = 65536;
constexpr size_t kReadChunk = 65536;

struct ReadOutcome {
  size_t count = 0;
  bool endOfInput = false;
};

// Blocks until `fd` has input, its end or an error, without taking any of
// it. The browser, not the process, decides when input comes: the reader
// task does not count as work in hand meanwhile (dispatch::OutsideWait), and
// counts again before it takes the bytes.
void awaitInput(int fd) {
  // A descriptor open for writing only never reports input: its read fails
  // at once, and is left to do so.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) return;
  korv::dispatch::OutsideWait outside;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Reads until `length` bytes arrived, end of input or a failure, like a
// buffered stream's read of N bytes; EINTR is not a failure.
ReadOutcome readFully(int fd, char* buffer, size_t length) {
  ReadOutcome out;
  while (out.count < length) {
    awaitInput(fd);
    ssize_t n = ::read(fd, buffer + out.count, length - out.count);
    if (n > 0) {
      out.count += static_cast<size_t>(n);
    } else if (n == 0) {
      out.endOfInput = true;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return out;
}

// The capacities the body passes through on its way to `length`: each is
// ceil(length / 2^k), so every step at most doubles the previous one and
// the last is exactly `length` (no slack from the string's own growth rule).
std::vector<size_t> bodySteps(size_t length) {
  std::vector<size_t> steps;
  for (size_t t = length;; t = (t + 1) / 2) {
    steps.push_back(t);
    if (t <= kFirstBodyStep) break;
  }
  return {steps.rbegin(), steps.rend()};
}

ReadOutcome readBody(int fd, size_t length, std::string& body) {
  ReadOutcome out;
  char chunk[kReadChunk];
  for (size_t step : bodySteps(length)) {
    body.reserve(step);
    while (body.size() < step) {
      size_t want = std::min(step - body.size(), sizeof chunk);
      ReadOutcome part = readFully(fd, chunk, want);
      body.append(chunk, part.count);
      if (part.count < want) {
        out.count = body.size();
        out.endOfInput = part.endOfInput;
        return out;
      }
    }
  }
  out.count = body.size();
  return out;
}

bool writeAll(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// The logger's lengthy log copies what it is given whole; handed one
// record's worth at a time it writes the same records without a copy of
// an upload of many megabytes.
void logLengthy(const std::string& text) {
  const size_t chunk = KLUMONativeService::kLogChunkLength;
  size_t offset = 0;
  do {
    const size_t count = std::min(chunk, text.size() - offset);
    KLogger::getInstance().printLengthyLog(kLogLevelDebug, text.data() + offset, count, chunk);
    offset += count;
  } while (offset < text.size());
}

// Shared by the waiting side and the reader task; an abandoned reader keeps
// it (and the relay object) alive until its read returns.
struct ReadResult {
  std::string message;
  std::atomic<bool> done{false};
  std::atomic<bool> finished{false};
  // Entered before the task is handed to the queue, left when it returns:
  // the waiting side's passes and joins wait on it.
  korv::dispatch::Group running;
  std::shared_ptr<KLUMONativeService> relay;
};

void readerTask(const std::shared_ptr<ReadResult>& result) {
  std::string text;
  if (result->relay) text = result->relay->readRumMessageOnThread();
  result->message = std::move(text);
  if (!result->message.empty()) {
    result->done.store(true, std::memory_order_release);
    KRLOG_DBG("KRumApp::readRumMessage, Reading rum message is successful.");
  }
  // The relay is not needed any more; an abandoned reader must not be the
  // one to keep it alive longer than its read.
  result->relay.reset();
  result->finished.store(true, std::memory_order_release);
  result->running.leave();
}

// One pass of the waiting side: one second on the clock. It waits on the
// reader rather than sleeping, so that a clock a test drives sees the reader
// at work and need not move time past it; a reader that ends early does not
// shorten the pass, which stays a whole second.
void waitOnePass(korv::dispatch::Group& running, korv::Clock& clock) {
  const korv::Clock::TimePoint passEnd = clock.now() + KLUMONativeService::kReadPass;
  if (running.wait(KLUMONativeService::kReadPass, clock)) {
    const korv::Clock::Duration left = passEnd - clock.now();
    if (left > korv::Clock::Duration::zero()) clock.sleepFor(left);
  }
}

int takeStandardOutput() {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No standard error to borrow: stray output goes nowhere rather than
    // into the frames.
    const korv::foundation::FileHandle null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null) ::dup2(null.get(), STDOUT_FILENO);
  }
  return fd;
}

}  // namespace

int KLUMONativeService::protectStandardOutput() {
  static const int fd = takeStandardOutput();
  return fd;
}

std::string KLUMONativeService::readRumMessageOnThread() {
  KRLOG_DBG("KRumApp::readRumMessageOnThread In");
  try {
    uint32_t length = 0;
    ReadOutcome head = readFully(inputFd_, reinterpret_cast<char*>(&length), sizeof length);
    if (head.count < sizeof length) {
      if (head.endOfInput) {
        KRLOG_WAR(
            "KRumApp::readRumMessageOnThread, end of line reached while reading message length %d. "
            "Extension channel has been closed.",
            head.count);
      } else {
        KRLOG_ERR(
            "KRumApp::readRumMessageOnThread, failed to read message length. Read %zd bytes "
            "instead of %d.",
            head.count, 4);
      }
      return std::string();
    }
    KRLOG_DBG("KRumApp::readRumMessageOnThread, message length: %d", length);
    if (length == 0) {
      KRLOG_WAR("KRumApp::readRumMessageOnThread empty message read");
      sendKEventsToLUMO(korv::events::na_rum_message_empty_read, std::string(korv::events::kKeyId),
                        "");
    } else if (length > max_payload_size.load()) {
      KRLOG_WAR("KRumApp::readRumMessageOnThread max payload size received");
      sendKEventsToLUMO(korv::events::na_rum_max_payload_size_recevied,
                        std::string(korv::events::kKeyId), "");
    }
    // The body is always consumed so that the stream stays aligned with the
    // framing; an oversized body is still returned and relayed.
    std::string body;
    ReadOutcome got = readBody(inputFd_, length, body);
    KRLOG_DBG("KRumApp::readRumMessageOnThread, message: \n");
    if (got.count == length) {
      logLengthy(body);
      KRLOG_DBG("KRumApp::readRumMessageOnThread Out");
      return body;
    }
    if (got.endOfInput) {
      KRLOG_ERR(
          "KRumApp::readRumMessageOnThread, end of line reached while reading message body. "
          "Expected %d bytes, got %zd.",
          length, got.count);
    } else {
      KRLOG_ERR(
          "KRumApp::readRumMessageOnThread, failed to read message body. Expected %d bytes, got "
          "%zd.",
          length, got.count);
    }
    return std::string();
  } catch (const std::exception& e) {
    KRLOG_ERR("std exception thrown %s", e.what());
    return std::string();
  }
}

std::string KLUMONativeService::readRumMessage() {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  korv::Clock& clk = clock();
  auto result = std::make_shared<ReadResult>();
  result->relay = shared_from_this();
  result->running.enter();
  korv::dispatch::globalAsync([result] { readerTask(result); });

  bool abandoned = false;
  int passes = 0;
  while (!result->finished.load(std::memory_order_acquire) &&
         !result->done.load(std::memory_order_acquire)) {
    waitOnePass(result->running, clk);
    ++passes;
    if (rpcStopServerCall.load()) {
      KRLOG_DBG("KRumApp::readRumMessage, Native RPC server is shutting down.");
      KRLOG_DBG("KRumApp::readRumMessage, Exit from read message thread.");
      abandoned = true;
      break;
    }
    if (passes >= kMaxReadPasses) {
      KRLOG_ERR(
          "KRumApp::readRumMessage, Native App didn't recieved msg within %d seconds, %d pass",
          kMaxReadPasses, passes);
      sendKEventsToLUMO(korv::events::na_rum_klumoapplication_idle_timeout,
                        std::string(korv::events::kKeyId), "");
      abandoned = true;
      break;
    }
  }

  // The joins: the reader task has returned once `running` is empty.
  bool joined = false;
  for (int attempt = 1; attempt <= kJoinAttempts; ++attempt) {
    if (result->running.wait(kJoinWait, clk)) {
      joined = true;
      KRLOG_DBG("KRumApp::readRumMessage, Thread stopped successfully.");
      break;
    }
    KRLOG_ERR("KRumApp::readRumMessage, read operation timed out %d pass", attempt);
  }
  // A reader still blocked in its read is left to finish on its own; it
  // holds the read result and writes only there.

  if (abandoned) return std::string();
  // The reader publishes the message before it raises done, and never
  // touches it afterwards.
  if (joined || result->done.load(std::memory_order_acquire)) return std::move(result->message);
  return std::string();
}

void KLUMONativeService::sendMessageToExtension(const std::string& message) {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  if (message.size() > kMaxOutboundLength) {
    KRLOG_ERR("KRumApp::sendMessageToExtension, message is too large to send (%zu bytes).",
              message.size());
    return;
  }
  const uint32_t length = static_cast<uint32_t>(message.size());
  if (!writeAll(outputFd_, reinterpret_cast<const char*>(&length), sizeof length)) {
    KRLOG_ERR("KRumApp::sendMessageToExtension, error occurred while writing message length.");
    return;
  }
  KRLOG_DBG("KRumApp::sendMessageToExtension, message length: %d", length);
  KRLOG_DBG("KRumApp::sendMessageToExtension, message:");
  logLengthy(message);
  if (length == 0) {
    KRLOG_ERR("KRumApp::sendMessageToExtension,message length is zero");
    return;
  }
  if (!writeAll(outputFd_, message.data(), message.size())) {
    KRLOG_ERR("KRumApp::sendMessageToExtension, error occurred while writing message body.");
    return;
  }
  // Raw descriptor writes leave nothing buffered in this process, so there
  // is no flush step that could fail.
  KRLOG_DBG("KRumApp::sendMessageToExtension, message sent");
}

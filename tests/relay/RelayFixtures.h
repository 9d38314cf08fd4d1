// Fixtures of the relay tests: a log capture on the logging hooks, the
// recording service and the environment at the relay's seams
// (RecordingService.h), a parent browser the caller check accepts, pipe
// pairs that carry real frames (their input followed by a SteppingClock,
// support/TestClocks.h), and builders for service answers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "relay/KLUMONativeService.h"
#include "relay/RecordingService.h"
#include "support/SigningFixtures.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"
#include "utils/LoggingHooks.h"

namespace korv::test {

// Every message logged through the hooks, with its severity.
class LogCapture {
 public:
  struct Line {
    int severity;
    std::string text;
  };

  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      // Let the logger's bootstrap run first, so that it does not replace
      // the capture later.
      KRUtils::Logging::ensureBootstrapped();
      KRUtils::Logging::installHooks([](const CMessageContext&) { return 0; },
                                     [c](const CMessageContext& ctx, const std::string& m) {
                                       std::lock_guard lock(c->mutex_);
                                       c->lines_.push_back({ctx.severity, m});
                                       return 0;
                                     });
      return c;
    }();
    return *capture;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Number of lines equal to `text` at `severity` (0: any severity).
  int count(const std::string& text, int severity = 0) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.text == text && (severity == 0 || l.severity == severity);
    }));
  }
  bool has(const std::string& text, int severity = 0) { return count(text, severity) > 0; }
  // All lines, for failure messages.
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += std::to_string(l.severity) + " " + l.text + "\n";
    return out;
  }
  int countContaining(const std::string& part) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.text.find(part) != std::string::npos;
    }));
  }
  // Index of the first line equal to `text`, or -1.
  int indexOf(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

inline constexpr int DBG = 3, INF = 4, WAR = 5, ERR = 6;

// A running process signed as Google Chrome with the test PKI: a parent
// the caller check accepts. Started once per test program and ended at its
// exit.
inline pid_t signedBrowserProcess() {
  struct Browser {
    korv::test::TempDir dir;
    std::unique_ptr<korv::test::Child> child;
    Browser() {
      korv::test::TestPki::get();
      const std::string path = korv::test::copyExecutable(dir.path(), "chrome");
      korv::test::SignOptions options;
      options.leaf = "google";
      options.identifier = "com.google.Chrome";
      options.info = {{"CFBundleIdentifier", "com.google.Chrome"}};
      std::string error;
      if (!korv::test::signExecutable(path, options, &error)) {
        std::fprintf(stderr, "signing the browser failed: %s\n", error.c_str());
        std::abort();
      }
      korv::test::SpawnOptions spawn;
      spawn.args = {"600"};
      spawn.env = korv::test::baseEnvironment(dir.path());
      spawn.dropPrivileges = false;  // the directory is the test user's own
      child = std::make_unique<korv::test::Child>(path, spawn);
      if (!korv::test::waitForExec(child->pid(), path)) std::abort();
    }
  };
  static Browser browser;
  return browser.child->pid();
}

// The environment of a host started by that browser, with the service
// running.
inline std::shared_ptr<FixedEnvironment> browserEnvironment() {
  return std::make_shared<FixedEnvironment>(signedBrowserProcess());
}

// A relay on two pipes: the test writes frames to `toRelay` and reads the
// relay's frames from `fromRelay`. The relay owns its ends.
struct PipeRelay {
  explicit PipeRelay(
      std::shared_ptr<RecordingService> recording = std::make_shared<RecordingService>(),
      korv::Clock* clock = nullptr,
      std::shared_ptr<FixedEnvironment> fixedEnvironment = std::make_shared<FixedEnvironment>())
      : service(std::move(recording)), environment(std::move(fixedEnvironment)) {
    if (auto* stepping = dynamic_cast<SteppingClock*>(clock)) {
      stepping->settled = [this] { return unreadInput() == 0; };
    }
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    toRelay = in[1];
    fromRelay = out[0];
    ::fcntl(fromRelay, F_SETFL, O_NONBLOCK);
    relay = service->makeRelay(in[0], out[1], clock, environment);
  }
  ~PipeRelay() {
    closeInput();
    relay.reset();
    ::close(fromRelay);
  }
  void write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(toRelay, bytes.data() + off, bytes.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  }
  // Bytes written to the relay that it has not read yet.
  int unreadInput() const {
    int n = 0;
    if (toRelay < 0 || ::ioctl(toRelay, FIONREAD, &n) != 0) return 0;
    return n;
  }
  void closeInput() {
    if (toRelay >= 0) ::close(toRelay);
    toRelay = -1;
  }
  // Everything the relay wrote so far, cut into frame bodies.
  std::vector<std::string> frames() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fromRelay, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    size_t off = 0;
    while (pending.size() - off >= 4) {
      uint32_t len;
      std::memcpy(&len, pending.data() + off, 4);
      if (pending.size() - off - 4 < len) break;
      out.push_back(pending.substr(off + 4, len));
      off += 4 + len;
    }
    pending.erase(0, off);
    return out;
  }

  std::shared_ptr<RecordingService> service;
  std::shared_ptr<FixedEnvironment> environment;
  std::shared_ptr<KLUMONativeService> relay;
  int toRelay = -1;
  int fromRelay = -1;
  std::string pending;
};

inline std::string compact(const Poco::JSON::Object& o) {
  std::ostringstream out;
  o.stringify(out);
  return out.str();
}

// An extension message: {"text": <request as JSON text>}.
inline std::string extensionMessage(const std::string& requestJson) {
  Poco::JSON::Object message;
  message.set("text", requestJson);
  return compact(message);
}

inline std::string policyFetch(int version = 0) {
  return extensionMessage(R"({"cmd":"policyfetch","version":)" + std::to_string(version) + "}");
}
inline std::string upload(int version = 0) {
  return extensionMessage(R"({"cmd":"upload","rum":{"u":"https://example.test/a"},"version":)" +
                          std::to_string(version) + "}");
}

// A service answer nested as the relay reads it: response -> policy -> rum.
inline std::string serviceAnswer(const std::string& rumPolicyJson, int version = 1) {
  Poco::JSON::Object policy;
  policy.set("rum", rumPolicyJson);
  Poco::JSON::Object response;
  response.set("policy", compact(policy));
  response.set("version", version);
  Poco::JSON::Object answer;
  answer.set("response", compact(response));
  return compact(answer);
}

inline std::string allowingPolicy(const std::string& extras = "") {
  return R"({"rum_allowed_extensions":"chrome-extension://abc/")" + extras + "}";
}

}  // namespace korv::test

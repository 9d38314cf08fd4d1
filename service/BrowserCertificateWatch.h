// The service's daily look at the browsers' signing certificates. A browser
// signed with a certificate that has ended fails the host's check of its
// parent, and every host it starts is refused from that day on; the
// administrator learns it here first: a warning for each browser whose
// signing certificate ends within korv::security::kRenewalWarningDays (or has ended),
// at start and then every kCertificateCheckInterval on the watch's clock.
//
// The browsers: the executables at their standard install paths
// (kStandardBrowserPaths, the same list korv-resign-browsers signs) that
// carry a signature, and the parent browsers of the hosts that connected
// since the previous look (noteBrowser), at most kMaxNotedBrowsers of them
// a day. Only the sidecar is read (CodeSignature.h: opened without
// following a link at its end, a regular file of at most 1 MiB), never the
// executable: a look costs a few small reads per browser. A browser without
// a sidecar is not signed and says nothing.
//
// The warning goes to the service log at warning priority (ServiceLog, so
// under systemd to the journal at priority 4, like the service's other
// warnings):
//
//   browser /opt/google/chrome/chrome: its signing certificate "Developer
//   ID Application: Google LLC (EQHXZ8M8AV)" (team EQHXZ8M8AV) expires on
//   2027-01-03 10:55:00 UTC, 9 days left: ...
//
// and each look ends with one info line that counts the signed browsers and
// the warnings ("browser signing certificates looked at: 3 signed browsers,
// 1 ending within 30 days").
//
// Threads: start() runs the looks on the global dispatch queue, one task
// that waits on the clock between them, so no connection or accept thread
// ever waits for one; stop() ends that task and returns once it is over (at
// once when it is waiting, after the look when one is in progress).
// noteBrowser() may be called from any thread.
#pragma once

#include <Poco/Event.h>
#include <Poco/Timestamp.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/security/CertificateRenewal.h"

namespace korv::service {

// Where the browsers' Debian packages install their executables.
inline constexpr std::array<const char*, 3> kStandardBrowserPaths = {
    "/opt/google/chrome/chrome",
    "/opt/microsoft/msedge/msedge",
    "/usr/lib/chromium/chromium",
};
inline constexpr std::chrono::hours kCertificateCheckInterval{24};
// Parent browsers of connected hosts looked at in one day, beyond the
// standard paths: a user may start hosts from any program, which must not
// make the service read files without bound.
inline constexpr size_t kMaxNotedBrowsers = 16;

// What the signature beside `browser` says at wall time `now`: whether
// there is a readable one, and the warning when its signing certificate ends
// within korv::security::kRenewalWarningDays of `now` or has ended.
struct CertificateLook {
  bool signedBrowser = false;
  std::optional<std::string> warning;
};
CertificateLook lookAtCertificate(const std::string& browser, Poco::Timestamp now);

class BrowserCertificateWatch {
 public:
  using Sink = std::function<void(const std::string&)>;

  // `browsers`: the paths looked at every time. `warn` receives each
  // warning (default: ServiceLog::warning).
  explicit BrowserCertificateWatch(std::vector<std::string> browsers, Sink warn = {},
                                   korv::Clock& clock = korv::Clock::get());
  ~BrowserCertificateWatch();
  BrowserCertificateWatch(const BrowserCertificateWatch&) = delete;
  BrowserCertificateWatch& operator=(const BrowserCertificateWatch&) = delete;

  // Looks now, then every kCertificateCheckInterval, on the global queue.
  // A second call does nothing.
  void start();
  // Ends the looks; returns once the task is over. Idempotent.
  void stop();

  // A connected host's parent browser, looked at with the others next time.
  void noteBrowser(const std::string& path);

  // One look at every browser, on the calling thread; the number of
  // warnings given.
  size_t checkNow();

 private:
  struct State {
    std::vector<std::string> browsers;
    Sink warn;
    korv::Clock* clock;
    Poco::Event stopped{Poco::Event::EVENT_MANUALRESET};
    Poco::Event finished{Poco::Event::EVENT_MANUALRESET};  // the task is over
    std::mutex mutex;                                      // guards noted and started
    std::set<std::string> noted;
    bool started = false;
    size_t check();
  };
  std::shared_ptr<State> state_;
};

}  // namespace korv::service

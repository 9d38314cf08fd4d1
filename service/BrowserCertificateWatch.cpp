/*
 * Looks at the signing certificates of browser binaries and warns when one has expired or ends
 * within the renewal window. A background task repeats the look over the configured browsers plus
 * the paths noted since the last look, until it is told to stop. The task and its owner share one
 * state object, whose mutex guards the noted paths and the started flag. The clock is held by
 * pointer only, so it must live until stop() has returned.
 */
#include "BrowserCertificateWatch.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <exception>

#include "ServiceLog.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/security/CodeSignature.h"
#include "platform/security/Security.h"

namespace korv::service {

namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

std::string daysText(int64_t days) {
  return fmt::format("{} {}", days, days == 1 ? "day" : "days");
}

}  // namespace

CertificateLook lookAtCertificate(const std::string& browser, Poco::Timestamp now) {
  korv::security::ParsedSignature signature;
  if (korv::security::readSignature(browser, &signature) != korv::security::errSecSuccess ||
      signature.certificates.empty()) {
    return {};
  }
  const auto& signer = signature.certificates.front();
  std::tm end{};
  // The end time is in UTC, so timegm converts it where mktime would shift it by the local zone.
  // An end time that cannot be read still counts as signed, but gives no warning.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(signer->x509()), &end) != 1) return {true, {}};
  const int64_t endSeconds = static_cast<int64_t>(::timegm(&end));
  const int64_t left = endSeconds - static_cast<int64_t>(now.epochTime());
  if (left >= int64_t{korv::security::kRenewalWarningDays} * kSecondsPerDay) return {true, {}};

  const std::string team = korv::security::organisationalUnit(signer->x509()).value_or("none");
  const std::string date =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", end.tm_year + 1900, end.tm_mon + 1,
                  end.tm_mday, end.tm_hour, end.tm_min, end.tm_sec);
  const std::string head = fmt::format("browser {}: its signing certificate \"{}\" (team {})",
                                       browser, signer->subjectSummary(), team);
  // Whole days are cut off, not rounded: 90000 seconds left reads "1 day" and 3600 reads "0 days".
  // Exactly zero left already counts as expired.
  if (left > 0) {
    return {true, fmt::format("{} expires on {}, {} left: sign the browser again with a renewed "
                              "certificate before then, or the hosts it starts are refused",
                              head, date, daysText(left / kSecondsPerDay))};
  }
  return {true, fmt::format("{} expired on {}, {} ago: the hosts it starts are refused until it "
                            "is signed again with a renewed certificate",
                            head, date, daysText(-left / kSecondsPerDay))};
}

BrowserCertificateWatch::BrowserCertificateWatch(std::vector<std::string> browsers, Sink warn,
                                                 korv::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->browsers = std::move(browsers);
  state_->warn = warn ? std::move(warn)
                      : Sink([](const std::string& line) { ServiceLog::warning("{}", line); });
  state_->clock = &clock;
}

BrowserCertificateWatch::~BrowserCertificateWatch() {
  stop();
}

void BrowserCertificateWatch::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
  }
  // The task keeps the state, and says when it is over: stop() waits for
  // that, so the clock it waits on outlives it.
  try {
    korv::dispatch::globalAsync([state = state_] {
      // The first look happens at once; the interval is only waited between looks, and setting
      // stopped ends that wait.
      do {
        state->check();
      } while (!state->clock->waitFor(state->stopped, kCertificateCheckInterval));
      state->finished.set();
    });
  } catch (const std::exception& e) {
    ServiceLog::error("browser signing certificates will not be looked at: {}", e.what());
    // No task will run to set this, and started stays true, so without it stop() would wait
    // forever.
    state_->finished.set();
  }
}

void BrowserCertificateWatch::stop() {
  state_->stopped.set();
  bool started = false;
  {
    std::lock_guard lock(state_->mutex);
    started = state_->started;
  }
  // At most one look in progress: a few small reads.
  if (started) state_->finished.wait();
}

void BrowserCertificateWatch::noteBrowser(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(state_->mutex);
  // Once the set is full, new paths are dropped until the next look empties it.
  if (state_->noted.size() < kMaxNotedBrowsers) state_->noted.insert(path);
}

size_t BrowserCertificateWatch::checkNow() {
  return state_->check();
}

// Runs on the task's thread or on the caller's through checkNow(), so the two may overlap and the
// sink must bear calls from both.
size_t BrowserCertificateWatch::State::check() {
  std::set<std::string> paths(browsers.begin(), browsers.end());
  {
    std::lock_guard lock(mutex);
    paths.merge(noted);
    // merge leaves behind paths that are also configured, so the set is cleared explicitly. A
    // noted path is thus looked at once, unless it is noted again.
    noted.clear();
  }
  const Poco::Timestamp now = clock->wallNow();
  size_t signedBrowsers = 0;
  size_t warnings = 0;
  for (const auto& path : paths) {
    const CertificateLook look = lookAtCertificate(path, now);
    if (look.signedBrowser) ++signedBrowsers;
    if (look.warning) {
      warn(*look.warning);
      ++warnings;
    }
  }
  ServiceLog::info("browser signing certificates looked at: {} signed {}, {} ending within {} days",
                   signedBrowsers, signedBrowsers == 1 ? "browser" : "browsers", warnings,
                   korv::security::kRenewalWarningDays);
  return warnings;
}

}  // namespace korv::service

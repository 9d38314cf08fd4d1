// The GoogleTest side of the end-to-end fixture: each test gets a fresh
// Sandbox; the suite is skipped when it cannot run the service privileged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "E2EFixture.h"
#include "support/TestSupport.h"

namespace korv::e2e {

// The bare failure text the host writes when a read yields no message.
inline constexpr const char* kReadFailed = "Failure: Rum message read failed.";
// The host's own answer when the service gives none.
inline constexpr const char* kFailureAnswer =
    "{\"response\":\"{\\\"reason\\\":\\\"RPC Failed\\\",\\\"status\\\":\\\"Failure\\\"}\"}";

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is privileged and the host refuses root: only a root test
    // run can start both as they run for real.
    if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to run the service";
    std::string why;
    ASSERT_TRUE(Sandbox::prerequisites(&why)) << why;
    box = std::make_unique<Sandbox>();
  }

  // On failure, what the host and the service said.
  void TearDown() override {
    if (box && HasFailure()) {
      std::cerr << "--- host log ---\n"
                << box->hostLog() << "--- events ---\n"
                << korv::test::readFile(box->eventsPath()) << "--- host stderr (tail) ---\n"
                << tail(box->hostStderr(), 4000) << "\n";
    }
  }

  static std::string tail(const std::string& text, size_t n) {
    return text.size() <= n ? text : text.substr(text.size() - n);
  }

  // Starts the service or fails the test.
  std::unique_ptr<Service> startService(const std::vector<std::string>& args = {}) {
    std::string why;
    auto service = box->startService(args, &why);
    EXPECT_TRUE(service) << why;
    return service;
  }

  static size_t count(const std::vector<Event>& events, int64_t id) {
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.id == id; }));
  }
  static const Event* find(const std::vector<Event>& events, int64_t id) {
    for (const auto& e : events)
      if (e.id == id) return &e;
    return nullptr;
  }

  std::unique_ptr<Sandbox> box;
};

}  // namespace korv::e2e

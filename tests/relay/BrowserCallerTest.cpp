// The parent-browser check on real signed executables: copies of a small
// system program signed with the test PKI as Google Chrome, Microsoft Edge
// and the ways a parent can fail, checked with the real signature, chain
// and identity code. Events are recorded by the recording service, in
// raising order.
#include <gtest/gtest.h>

#include <fstream>

#include "events/KREvents.h"
#include "relay/RelayFixtures.h"
#include "support/SigningFixtures.h"

namespace {

using namespace korv::test;

constexpr int64_t kNoSignature = korv::events::na_rum_browser_trust_e_nosignature;
constexpr int64_t kNotConfigured = korv::events::na_rum_browser_not_configured;
constexpr int64_t kValidationFail = korv::events::na_rum_browser_process_validation_fail;

struct Parent {
  const char* name;
  // Signing of the copy; no leaf: left unsigned.
  const char* leaf;
  const char* bundleIdentifier;
  bool withChain;
  bool alterAfterSigning;
};

struct Case {
  Parent parent;
  bool accepted;
  std::vector<std::pair<int64_t, std::string>> events;  // id, data
};

class BrowserCallerTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { korv::test::TestPki::get(); }

  std::string prepare(const Parent& p) {
    const std::string path = korv::test::copyExecutable(dir_.path(), p.name);
    if (p.leaf) {
      SignOptions options;
      options.leaf = p.leaf;
      options.withChain = p.withChain;
      options.identifier = p.bundleIdentifier;
      options.info = {{"CFBundleIdentifier", p.bundleIdentifier}};
      std::string error;
      EXPECT_TRUE(korv::test::signExecutable(path, options, &error)) << error;
    }
    if (p.alterAfterSigning) {
      std::ofstream(path, std::ios::app | std::ios::binary) << '\0';
    }
    return path;
  }

  korv::test::TempDir dir_;
};

TEST_P(BrowserCallerTest, EventsInOrderAndTheVerdict) {
  const Case& c = GetParam();
  const std::string path = prepare(c.parent);
  auto service = std::make_shared<RecordingService>();
  SteppingClock clock;  // no two events carry the same time
  auto relay = service->makeRelay(-1, -1, &clock);
  LogCapture::instance().clear();

  EXPECT_EQ(relay->verifyCallerProcessAtPath(path), c.accepted);

  std::vector<std::pair<int64_t, std::string>> raised;
  for (const auto& e : service->eventsCopy()) {
    EXPECT_EQ(e.key, "id");
    raised.emplace_back(e.id, e.data);
  }
  EXPECT_EQ(raised, c.events);
  EXPECT_TRUE(LogCapture::instance().has(c.accepted
                                             ? "KRumApp::verifyCallerProcess verification success"
                                             : "KRumApp::verifyCallerProcess verification failed",
                                         DBG));
}

INSTANTIATE_TEST_SUITE_P(
    Parents, BrowserCallerTest,
    ::testing::Values(Case{{"chrome", "google", "com.google.Chrome", true, false}, true, {}},
                      Case{{"edge", "microsoft", "com.microsoft.edgemac", true, false}, true, {}},
                      // A copy of the browser that carries no signature at all.
                      Case{{"unsigned", nullptr, "", true, false},
                           false,
                           {{kNoSignature, ""}, {kNotConfigured, ""}, {kValidationFail, ""}}},
                      // Signed as Chrome, then patched: the signature no longer matches.
                      Case{{"altered", "google", "com.google.Chrome", true, true},
                           false,
                           {{kValidationFail, ""}}},
                      // Re-signed by another team under Chrome's identifier.
                      Case{{"otherteam", "other", "com.google.Chrome", true, false},
                           false,
                           {{kValidationFail, ""}}},
                      // Edge's identifier with Google's team.
                      Case{{"crossed", "google", "com.microsoft.edgemac", true, false},
                           false,
                           {{kValidationFail, ""}}},
                      // Chrome's team and identifier, but a chain up to a root nobody trusts.
                      Case{{"untrusted", "untrusted", "com.google.Chrome", true, false},
                           false,
                           {{kNoSignature, ""}, {kValidationFail, ""}}},
                      // A genuine signature of a program that is not a browser.
                      Case{{"other-app", "google", "com.example.browser", true, false},
                           false,
                           {{kNotConfigured, "com.example.browser"}, {kValidationFail, ""}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.parent.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(BrowserCallerShell, ShellParentAndParentWithoutPath) {
  auto service = std::make_shared<RecordingService>();
  SteppingClock clock;
  auto relay = service->makeRelay(-1, -1, &clock);

  EXPECT_FALSE(relay->verifyCallerProcessAtPath("/bin/sh"));
  std::vector<int64_t> ids;
  for (const auto& e : service->eventsCopy()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{kNoSignature, kNotConfigured, kValidationFail}));

  // A parent whose path cannot be found fails without a word or an event.
  auto quiet = std::make_shared<RecordingService>();
  auto relay2 = quiet->makeRelay(-1, -1);
  EXPECT_FALSE(relay2->verifyCallerProcessAtPath(""));
  EXPECT_TRUE(quiet->eventsCopy().empty());
}

}  // namespace

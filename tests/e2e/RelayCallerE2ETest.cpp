// Parents that are not a genuine browser: the host checks its parent before
// its first read, reports what it found to the service, and ends the relay
// without reading or answering anything.
#include <algorithm>
#include <string>
#include <vector>

#include "E2ETest.h"

namespace korv::e2e {
namespace {

using korv::test::frame;

struct BadParent {
  Parent parent;
  // The events of the check, in any order (they travel concurrently).
  std::vector<int64_t> events;
  bool atLeast = false;  // the shell: whatever the platform adds, these must be there
};

void PrintTo(const BadParent& c, std::ostream* os) {
  *os << nameOf(c.parent);
}

class RelayCallerE2ETest : public E2ETest, public ::testing::WithParamInterface<BadParent> {};

TEST_P(RelayCallerE2ETest, ParentFailsVerificationAndTheRelayEnds) {
  const BadParent& c = GetParam();
  auto service = startService();
  ASSERT_TRUE(service);
  auto host = box->startHost(c.parent, originOf(kExtensionId));
  ASSERT_TRUE(host->write(frame(policyFetchBody())));
  EXPECT_EQ(host->wait(15s), 0);
  EXPECT_EQ(host->drainStdout(1s), "") << "a host under a false browser answered";

  std::vector<Event> seen;
  ASSERT_TRUE(box->waitForEvents([](auto& e) { return count(e, events::kExit) == 1; }, 5s, &seen))
      << "no exit event";
  std::vector<int64_t> check;
  for (const auto& e : seen) {
    if (e.id != events::kExit) check.push_back(e.id);
    EXPECT_EQ(e.id == events::kExit ? "" : "id", e.key);
  }
  std::vector<int64_t> expected = c.events;
  std::sort(check.begin(), check.end());
  std::sort(expected.begin(), expected.end());
  if (c.atLeast) {
    EXPECT_TRUE(std::includes(check.begin(), check.end(), expected.begin(), expected.end()))
        << ::testing::PrintToString(check);
  } else {
    EXPECT_EQ(check, expected);
  }
  // The unsigned parents have no bundle identifier to name.
  if (const Event* e = find(seen, events::kBrowserNotConfigured)) {
    EXPECT_EQ(e->data, "");
  }

  const std::string log = box->hostLog();
  EXPECT_NE(log.find("KRumApp::verifyCallerProcess verification failed"), std::string::npos);
  EXPECT_EQ(log.find("KRumApp::readRumMessageOnThread In"), std::string::npos)
      << "the host read before its parent passed";
}

INSTANTIATE_TEST_SUITE_P(
    Parents, RelayCallerE2ETest,
    ::testing::Values(BadParent{Parent::Shell,
                                {events::kBrowserNotConfigured, events::kBrowserValidationFail},
                                true},
                      BadParent{Parent::Unsigned,
                                {events::kTrustNoSignature, events::kBrowserNotConfigured,
                                 events::kBrowserValidationFail}},
                      BadParent{Parent::AlteredAfterSigning, {events::kBrowserValidationFail}},
                      BadParent{Parent::OtherTeam, {events::kBrowserValidationFail}},
                      BadParent{Parent::UntrustedChain,
                                {events::kTrustNoSignature, events::kBrowserValidationFail}}),
    [](const auto& info) { return std::string(nameOf(info.param.parent)); });

}  // namespace
}  // namespace korv::e2e

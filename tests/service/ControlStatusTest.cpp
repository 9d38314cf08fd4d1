// The operator's status: what the registry keeps per host, the reply's
// wire form and table, and the question over a real control socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "ControlChannel.h"
#include "HostRegistry.h"
#include "support/TestSupport.h"

using namespace korv::service;

namespace {

// pid -> (parent, start time); parent -> executable.
HostRegistry fakeRegistry() {
  // Static, because the lambdas below capture nothing and still read these maps after this
  // function has returned. Pids 100 and 101 share parent 10, which sets up the refusal.
  static const std::map<pid_t, ProcessFacts> facts = {
      {100, {10, 1000}}, {101, {10, 1001}}, {102, {20, 1002}}};
  static const std::map<pid_t, std::string> exes = {{10, "/opt/google/chrome/chrome"},
                                                    {20, "/opt/microsoft/msedge/msedge"}};
  return HostRegistry(
      [](pid_t pid) -> std::optional<ProcessFacts> {
        auto it = facts.find(pid);
        // Pid 999 takes this path: it is in no table, so it stands for a process that has already
        // exited.
        if (it == facts.end()) return std::nullopt;
        return it->second;
      },
      [](pid_t pid) {
        auto it = exes.find(pid);
        return it == exes.end() ? std::string() : it->second;
      });
}

}  // namespace

TEST(ControlStatusTest, RegistryKeepsWhatTheOperatorAsksPerHost) {
  HostRegistry registry = fakeRegistry();
  // Read before the first add, so that it is a lower bound for every connectedSince checked below.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(registry.add(1, 100, 1000, 1000));
  EXPECT_FALSE(registry.add(2, 101, 1001, 1000));  // same parent: refused, still listed
  ASSERT_TRUE(registry.add(3, 102, 1002, 1001));
  EXPECT_TRUE(registry.add(4, 999, 9, 1002));  // gone before its parent could be read
  registry.countRequest(1);
  registry.countRequest(1);
  registry.countEvent(1);
  registry.countEvent(3);
  registry.countRequest(42);  // an unknown connection counts nowhere

  auto status = registry.status();
  // This must stop the test on a mismatch: the loop runs to status.size() and indexes the four-row
  // table with it, so a longer list would read past the end.
  ASSERT_EQ(status.size(), 4u);
  struct Expected {
    pid_t pid;
    uid_t uid;
    pid_t parent;
    const char* exe;
    uint64_t requests, events;
    bool refused;
  };
  // Rows follow the order of the add calls. Connection 1 had two countRequest calls and one
  // countEvent, hence 2 and 1; pid 999 keeps parent 0 and an empty executable because its facts
  // could not be read.
  const Expected table[] = {
      {100, 1000, 10, "/opt/google/chrome/chrome", 2, 1, false},
      {101, 1000, 10, "/opt/google/chrome/chrome", 0, 0, true},
      {102, 1001, 20, "/opt/microsoft/msedge/msedge", 0, 1, false},
      {999, 1002, 0, "", 0, 0, false},
  };
  for (size_t i = 0; i < status.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status[i].pid, table[i].pid);
    EXPECT_EQ(status[i].uid, table[i].uid);
    EXPECT_EQ(status[i].parent, table[i].parent);
    EXPECT_EQ(status[i].parentExecutable, table[i].exe);
    EXPECT_EQ(status[i].requests, table[i].requests);
    EXPECT_EQ(status[i].events, table[i].events);
    EXPECT_EQ(status[i].refused, table[i].refused);
    EXPECT_GE(status[i].connectedSince, before);
  }
  registry.remove(1);
  EXPECT_EQ(registry.status().size(), 3u);
}

TEST(ControlStatusTest, ReplyAndTable) {
  ServiceStatus status;
  status.policyVersion = 7;
  HostStatus a;
  a.pid = 4242;
  a.uid = 1000;
  a.parent = 4200;
  a.parentExecutable = "/opt/google/chrome/chrome";
  // A fixed time lets both forms be compared exactly: the reply carries 1700000000, the table
  // 2023-11-14T22:13:20Z.
  a.connectedSince = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  a.requests = 5;
  a.events = 2;
  HostStatus b = a;
  b.pid = 4343;
  // Parent 0 stays "0" in the reply but is shown as "-" in the table.
  b.parent = 0;
  b.parentExecutable = "/tmp/evil\nhost 1 2 3";  // a line break must not forge a line
  b.refused = true;
  status.hosts = {a, b};

  // Without a pid every host is listed. The path comes last on its line because it may hold
  // spaces, as b's does, and its line break comes out as "?". The closing "end 2" gives the number
  // of host lines.
  const std::string all = formatStatusReply(status, {ControlCommand::Status, std::nullopt});
  EXPECT_EQ(all,
            "policy-version 7\n"
            "host 4242 1000 4200 1700000000 5 2 served /opt/google/chrome/chrome\n"
            "host 4343 1000 0 1700000000 5 2 refused /tmp/evil?host 1 2 3\n"
            "end 2\n");
  // Asking for one pid drops the other host and lowers the count to "end 1", while the policy
  // version is still sent.
  EXPECT_EQ(formatStatusReply(status, {ControlCommand::Status, 4343}),
            "policy-version 7\n"
            "host 4343 1000 0 1700000000 5 2 refused /tmp/evil?host 1 2 3\n"
            "end 1\n");

  // The table is built from the reply text itself, so this also checks that the parser accepts
  // what the formatter writes.
  auto table = statusTable(all);
  ASSERT_TRUE(table);
  EXPECT_NE(table->find("policy version: 7\nhosts: 2\n"), std::string::npos) << *table;
  EXPECT_NE(table->find("4242     1000   4200     2023-11-14T22:13:20Z"), std::string::npos)
      << *table;
  EXPECT_NE(table->find("/opt/google/chrome/chrome"), std::string::npos);
  EXPECT_NE(table->find("4343     1000   -        "), std::string::npos) << *table;

  // With no hosts the output ends after the count, with no column headings.
  EXPECT_EQ(*statusTable("policy-version 1\nend 0\n"), "policy version: 1\nhosts: 0\n");
  // Each reply breaks one rule: nothing at all, no version line, no end line, a host line short of
  // fields although its count is right, and an error in place of a status.
  for (const char* junk : {"", "end 0\n", "policy-version 1\n", "policy-version 1\nhost 1\nend 1\n",
                           "error not permitted\n"}) {
    EXPECT_FALSE(statusTable(junk)) << junk;
  }
}

TEST(ControlStatusTest, ListingIsBounded) {
  ServiceStatus status;
  HostStatus h;
  h.parentExecutable = std::string(kMaxStatusPathBytes * 4, 'x');
  // Both bounds are exceeded at once: ten hosts too many, each with a path four times the
  // permitted length. The end line must then count the hosts listed, not those connected.
  status.hosts.assign(kMaxStatusHosts + 10, h);
  const std::string reply = formatStatusReply(status, {ControlCommand::Status, std::nullopt});
  EXPECT_NE(reply.find("end " + std::to_string(kMaxStatusHosts) + "\n"), std::string::npos);
  // Far below the client's one-mebibyte reply bound.
  EXPECT_LT(reply.size(), (kMaxStatusPathBytes + 100) * kMaxStatusHosts);
}

TEST(ControlStatusTest, StatusOverARealSocketReachesNoHost) {
  korv::test::TempDir dir;
  const std::string path = controlSocketPath(dir.path() + "/svc");
  int handled = 0;
  ControlServer server;
  server.setStatusSource([] {
    HostStatus h;
    h.pid = 77;
    h.uid = 1000;
    h.parent = 70;
    h.parentExecutable = "/opt/microsoft/msedge/msedge";
    h.requests = 3;
    return ServiceStatus{4, {h}, {}};
  });
  // The handler only counts its calls, so the zero checked below shows that status requests are
  // answered from the status source instead.
  auto started = server.start(path, [&](const ControlRequest&) {
    ++handled;
    return std::vector<ControlOutcome>{};
  });
  ASSERT_TRUE(started) << started.error();
  std::string out;
  EXPECT_EQ(runControlClient(path, {ControlCommand::Status, std::nullopt}, out), 0);
  EXPECT_NE(out.find("policy version: 4\nhosts: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/opt/microsoft/msedge/msedge"), std::string::npos) << out;
  // Only pid 77 is connected, so asking for 78 gives an empty table and still exit code 0: no
  // match is not a failure.
  EXPECT_EQ(runControlClient(path, {ControlCommand::Status, 78}, out), 0);
  EXPECT_NE(out.find("hosts: 0\n"), std::string::npos) << out;
  EXPECT_EQ(handled, 0);  // no command went to a host
  // The first server has to stop before the next one starts, since both use the same socket path.
  server.stop();

  ControlServer bare;  // a service that has no status to give
  ASSERT_TRUE(
      bare.start(path, [](const ControlRequest&) { return std::vector<ControlOutcome>{}; }));
  // The server's error line reaches the caller unchanged, with exit code 1 rather than a table.
  EXPECT_EQ(runControlClient(path, {ControlCommand::Status, std::nullopt}, out), 1);
  EXPECT_EQ(out, "error status not available\n");
}

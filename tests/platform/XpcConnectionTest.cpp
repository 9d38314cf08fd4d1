// The XPC stand-in end to end in a temporary directory: a real listener and
// real client connections on Unix sockets in this process (and a forked
// peer where a process must exit).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/DeliveryQueue.h"
#include "platform/ipc/FrameChannel.h"
#include "platform/ipc/FrameIO.h"
#include "platform/ipc/KeyedArchive.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/PeerCredentials.h"
#include "platform/ipc/XPCError.h"
#include "platform/ipc/XPCLog.h"
#include "platform/security/AuditToken.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

using namespace korv::ipc;
using namespace std::chrono_literals;
using korv::test::advanceUntil;
using korv::test::ManualClockScope;

namespace {

const ClassSet kValues{kNSNull, kNSNumber, kNSString, kNSData, kNSArray, kNSDictionary};

// The service's protocol in these tests.
Protocol serviceProtocol() {
  return Protocol{"EchoProtocol",
                  {{"echo:withReply:", {kValues}, true, {kValues}},
                   {"notify:", {kValues}, false, {}},
                   {"silent:withReply:", {kValues}, true, {kValues}},
                   {"strict:withReply:", {kValues}, true, {ClassSet{kNSString}}},
                   {"narrow:withReply:", {kValues}, true, {kValues}},
                   {"unexported:withReply:", {}, true, {kValues}}}};
}

// The client's exported protocol: the service calls back through it.
Protocol clientProtocol() {
  return Protocol{"ClientProtocol", {{"ping:withReply:", {kValues}, true, {kValues}}}};
}

class FnObject final : public ExportedObject {
 public:
  using Fn = std::function<void(const Invocation&, ReplyHandler)>;
  explicit FnObject(Fn fn) : fn_(std::move(fn)) {}
  void invoke(const Invocation& invocation, ReplyHandler reply) override {
    fn_(invocation, std::move(reply));
  }

 private:
  Fn fn_;
};

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    return T{};
  }
  return f.get();
}

// A one-shot signal usable from handlers that may run more than once.
template <class T>
struct Once {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  std::once_flag flag;
  void set(T v) {
    std::call_once(flag, [&] { promise.set_value(std::move(v)); });
  }
};

class XpcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/com.test.service";
    setLogHook([this](LogLevel, const std::string& line) {
      std::lock_guard lock(logMutex_);
      logs_.push_back(line);
    });
  }
  void TearDown() override {
    if (listener_) listener_->invalidate();
    setLogHook({});
  }

  // Starts a listener whose connections export the service protocol
  // (narrowed by `exported` when given) and can call the client back.
  void startService(FnObject::Fn fn, std::optional<Protocol> exported = std::nullopt) {
    listener_ = Listener::initWithSocketPath(path_);
    listener_->setDelegate([this, fn, exported](const std::shared_ptr<Connection>& c) {
      c->setExportedInterface(
          Interface::interfaceWithProtocol(exported ? *exported : serviceProtocol()));
      c->setExportedObject(std::make_shared<FnObject>(fn));
      c->setRemoteObjectInterface(Interface::interfaceWithProtocol(clientProtocol()));
      {
        std::lock_guard lock(logMutex_);
        c->setInvalidationHandler([ended = serviceEnded_] { ended->set(true); });
        serviceConnections_.push_back(c);
      }
      c->resume();
      return true;
    });
    ASSERT_TRUE(listener_->resume());
  }

  std::shared_ptr<Connection> connect(FnObject::Fn clientFn = {}) {
    auto c = Connection::initWithSocketPath(path_, "com.test.service");
    c->setRemoteObjectInterface(Interface::interfaceWithProtocol(serviceProtocol()));
    if (clientFn) {
      c->setExportedInterface(Interface::interfaceWithProtocol(clientProtocol()));
      c->setExportedObject(std::make_shared<FnObject>(clientFn));
    }
    interrupted_ = std::make_shared<Once<bool>>();
    invalidated_ = std::make_shared<Once<bool>>();
    c->setInterruptionHandler([s = interrupted_] { s->set(true); });
    c->setInvalidationHandler([s = invalidated_] { s->set(true); });
    c->resume();
    return c;
  }

  // Sends one invocation and waits for its reply or its error.
  struct Outcome {
    std::optional<Arguments> reply;
    std::optional<fnd::Error> error;
  };
  Outcome call(const std::shared_ptr<Connection>& c, const std::string& selector, Arguments args) {
    auto done = std::make_shared<Once<Outcome>>();
    auto proxy = c->remoteObjectProxyWithErrorHandler([done](const fnd::Error& e) {
      done->set({std::nullopt, e});
    });
    proxy->invoke(selector, std::move(args), [done](Arguments a) {
      done->set({std::move(a), std::nullopt});
    });
    return await(done->future);
  }

  bool logged(const std::string& part) {
    std::lock_guard lock(logMutex_);
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  korv::test::TempDir dir_;
  std::string path_;
  std::shared_ptr<Listener> listener_;
  std::mutex logMutex_;
  std::vector<std::string> logs_;
  std::vector<std::shared_ptr<Connection>> serviceConnections_;
  std::shared_ptr<Once<bool>> interrupted_, invalidated_;
  std::shared_ptr<Once<bool>> serviceEnded_ = std::make_shared<Once<bool>>();  // under logMutex_

  std::shared_ptr<Once<bool>> freshServiceEnded() {
    std::lock_guard lock(logMutex_);
    serviceEnded_ = std::make_shared<Once<bool>>();
    return serviceEnded_;
  }
};

// A raw client socket, for frames no well-behaved connection would send.
int rawConnect(const std::string& path) {
  const int fd = korv::test::connectUnix(path);
  EXPECT_GE(fd, 0) << "cannot connect to " << path;
  return fd;
}

void rawSend(int fd, const std::vector<uint8_t>& body,
             std::optional<uint32_t> claimed = std::nullopt) {
  uint32_t len = claimed.value_or(static_cast<uint32_t>(body.size()));  // little-endian host
  ASSERT_EQ(::send(fd, &len, 4, MSG_NOSIGNAL), 4);
  if (!body.empty()) {
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(body.size()));
  }
}

std::vector<uint8_t> envelope(int64_t kind, const std::string& selector, int64_t replyNumber,
                              Arguments args) {
  KeyedArchiver a;
  a.encodeInt64(kind, "kind");
  a.encodeObject(fnd::Value(selector), "selector");
  a.encodeInt64(replyNumber, "replyNumber");
  a.encodeInt64(static_cast<int64_t>(args.size()), "argumentCount");
  for (size_t i = 0; i < args.size(); ++i) a.encodeObject(args[i], "arg" + std::to_string(i));
  return *a.finishEncoding();
}

// Threads of this process (the "Threads:" line of /proc/self/status).
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace

TEST_F(XpcConnection, CallsWithRepliesInBothDirections) {
  auto seen = std::make_shared<Once<std::pair<korv::security::AuditToken, bool>>>();
  startService([seen](const Invocation& inv, ReplyHandler reply) {
    if (inv.selector == "notify:") return;
    auto current = Connection::currentConnection();
    seen->set({current->auditToken(), current == inv.connection.lock()});
    // Calls the client back before answering; the reply comes from the
    // connection's queue, later.
    auto proxy = current->remoteObjectProxyWithErrorHandler(
        [reply](const fnd::Error&) { reply({std::nullopt}); });
    proxy->invoke("ping:withReply:", {fnd::Value("from service")},
                  [reply, arg = inv.arguments[0]](Arguments a) {
                    reply({fnd::Value(fnd::Array{*arg, *a[0]})});
                  });
  });
  auto c = connect([](const Invocation& inv, ReplyHandler reply) {
    reply({fnd::Value(*inv.arguments[0]->string() + ", pong")});
  });
  auto out =
      call(c, "echo:withReply:", {fnd::Value(fnd::Dictionary{{"n", fnd::Value(int64_t{42})}})});
  ASSERT_TRUE(out.reply) << (out.error ? out.error->description() : "");
  EXPECT_EQ((*out.reply)[0],
            fnd::Value(fnd::Array{fnd::Value(fnd::Dictionary{{"n", fnd::Value(int64_t{42})}}),
                                  fnd::Value("from service, pong")}));

  auto [serviceSide, sameConnection] = await(seen->future);
  EXPECT_TRUE(sameConnection);
  // Both ends name this process, with its start time as the pid version.
  const auto start = korv::security::processStartTime(::getpid());
  for (const auto& token : {serviceSide, c->auditToken()}) {
    EXPECT_EQ(token.pid(), ::getpid());
    EXPECT_EQ(token.euid(), ::geteuid());
    EXPECT_EQ(token.pidVersion(), static_cast<uint32_t>(*start));
  }
  EXPECT_EQ(c->serviceName(), "com.test.service");
  EXPECT_TRUE(c->respondsToSelector("auditToken"));
  EXPECT_FALSE(c->respondsToSelector("notASelector"));
  EXPECT_EQ(Connection::currentConnection(), nullptr);

  // A message without a reply block, then another call on the same connection.
  c->remoteObjectProxy()->invoke("notify:", {fnd::Value("fire and forget")});
  EXPECT_TRUE(call(c, "echo:withReply:", {fnd::Value("again")}).reply.has_value());
  c->invalidate();
  EXPECT_TRUE(await(invalidated_->future));
}

// A client connection invalidated while resume() is connecting stays
// invalid: the connect that finishes afterwards neither opens it again nor
// hands its socket to the channel that invalidate() already shut down.
TEST_F(XpcConnection, InvalidatedWhileConnectingStaysInvalid) {
  startService([](const Invocation&, ReplyHandler reply) { reply({}); });
  // The window is one connect() long: many tries, each a few microseconds.
  int reopened = 0;
  for (int i = 0; i < 3000; ++i) {
    auto c = Connection::initWithSocketPath(path_, "com.test.service");
    c->setRemoteObjectInterface(Interface::interfaceWithProtocol(serviceProtocol()));
    std::thread resuming([c] { c->resume(); });
    c->invalidate();
    resuming.join();
    if (c->isValid()) ++reopened;
  }
  EXPECT_EQ(reopened, 0) << "connections open again after invalidate()";
}

TEST_F(XpcConnection, ServiceNameMapsToTheSocketDirectory) {
  ::setenv("KORV_SERVICE_SOCKET_DIR", dir_.path().c_str(), 1);
  EXPECT_EQ(Connection::socketPathForServiceName("com.test.service"), path_);
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_FALSE(Connection::socketPathForServiceName(bad)) << bad;
  EXPECT_FALSE(Connection::socketPathForServiceName(std::string(200, 'x')));
  startService([](const Invocation&, ReplyHandler reply) { reply({fnd::Value("ok")}); });
  auto c = Connection::initWithMachServiceName("com.test.service", Connection::kPrivileged);
  c->setRemoteObjectInterface(Interface::interfaceWithProtocol(serviceProtocol()));
  c->resume();
  EXPECT_EQ(call(c, "echo:withReply:", {fnd::Value("x")}).reply, Arguments{fnd::Value("ok")});
  c->invalidate();
  ::unsetenv("KORV_SERVICE_SOCKET_DIR");
}

TEST_F(XpcConnection, NothingListeningReachesTheErrorHandler) {
  auto c = connect();
  EXPECT_TRUE(await(invalidated_->future));
  EXPECT_FALSE(c->isValid());
  auto out = call(c, "echo:withReply:", {fnd::Value("x")});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain(), kNSCocoaErrorDomain);
  EXPECT_EQ(out.error->code(), kNSXPCConnectionInvalid);
  EXPECT_TRUE(logged("failed at lookup"));
}

TEST_F(XpcConnection, PeerProcessThatExitsInterruptsOutstandingReplies) {
  // The peer is another process: it listens (its credentials are those of
  // listen()), accepts, reads the first bytes and exits.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(lfd, 1) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    int fd = ::accept(lfd, nullptr, nullptr);
    char buf[4];
    (void)!::read(fd, buf, sizeof(buf));
    ::_exit(0);
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  auto c = connect();
  EXPECT_EQ(c->auditToken().pid(), child);
  auto out = call(c, "silent:withReply:", {fnd::Value("x")});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), kNSXPCConnectionInterrupted);
  EXPECT_TRUE(await(interrupted_->future));
  int status = 0;
  ::waitpid(child, &status, 0);
  // Later messages fail at once; the connection is not re-opened.
  EXPECT_EQ(call(c, "echo:withReply:", {fnd::Value("x")}).error->code(),
            kNSXPCConnectionInterrupted);
  c->invalidate();
  EXPECT_TRUE(await(invalidated_->future));
}

TEST_F(XpcConnection, ReplyOutstandingWhenTheConnectionEnds) {
  auto received = std::make_shared<Once<std::shared_ptr<Connection>>>();
  startService([received](const Invocation& inv, ReplyHandler) {  // never answers
    received->set(inv.connection.lock());
  });
  // The service side ends it: the client's outstanding reply is interrupted.
  auto c = connect();
  auto pending = std::make_shared<Once<fnd::Error>>();
  c->remoteObjectProxyWithErrorHandler([pending](const fnd::Error& e) {
     pending->set(e);
   })->invoke("silent:withReply:", {fnd::Value("x")}, [](Arguments) {
    ADD_FAILURE() << "no reply expected";
  });
  auto serviceSide = await(received->future);
  ASSERT_TRUE(serviceSide);
  serviceSide->invalidate();
  EXPECT_EQ(await(pending->future).code(), kNSXPCConnectionInterrupted);
  EXPECT_TRUE(await(interrupted_->future));

  // This side ends it: outstanding replies get "invalid", as do later messages.
  auto c2 = connect();
  auto pending2 = std::make_shared<Once<fnd::Error>>();
  c2->remoteObjectProxyWithErrorHandler([pending2](const fnd::Error& e) {
      pending2->set(e);
    })->invoke("silent:withReply:", {fnd::Value("x")}, [](Arguments) {});
  c2->invalidate();
  EXPECT_EQ(await(pending2->future).code(), kNSXPCConnectionInvalid);
  EXPECT_EQ(call(c2, "echo:withReply:", {fnd::Value("x")}).error->code(), kNSXPCConnectionInvalid);
}

TEST_F(XpcConnection, DisallowedClassesEndTheConnection) {
  startService([](const Invocation& inv, ReplyHandler reply) {
    // "strict:" declares a string reply; a dictionary must not get through.
    if (inv.selector == "strict:withReply:")
      reply({fnd::Value(fnd::Dictionary{{"k", fnd::Value("v")}})});
  });
  auto c = connect();
  auto out = call(c, "strict:withReply:", {fnd::Value("x")});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), kNSXPCConnectionReplyInvalid);
  EXPECT_TRUE(await(invalidated_->future));
  EXPECT_FALSE(c->isValid());
  EXPECT_TRUE(logged("class NSDictionary is not allowed here"));

  // The service refuses an invocation whose argument its interface does
  // not allow (the client's own interface lets it through).
  Protocol narrow = serviceProtocol();
  for (auto& m : narrow.methods) {
    if (m.selector == "narrow:withReply:") m.argumentClasses = {ClassSet{kNSString}};
  }
  listener_->invalidate();
  startService([](const Invocation&, ReplyHandler reply) { reply({fnd::Value("unexpected")}); },
               narrow);
  auto ended = freshServiceEnded();
  auto c2 = connect();
  auto out2 = call(c2, "narrow:withReply:", {fnd::Value(fnd::Data{{1, 2}})});
  ASSERT_TRUE(out2.error);
  EXPECT_EQ(out2.error->code(), kNSXPCConnectionInterrupted);
  EXPECT_TRUE(await(ended->future));
}

TEST_F(XpcConnection, UnexportedSelectorsAndBadCallsFailWithoutEndingTheConnection) {
  Protocol exported = serviceProtocol();
  exported.methods.pop_back();  // "unexported:withReply:" is not offered
  startService([](const Invocation&, ReplyHandler reply) { reply({fnd::Value("ok")}); }, exported);
  auto c = connect();
  auto out = call(c, "unexported:withReply:", {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), kNSXPCConnectionReplyInvalid);

  struct Case {
    const char* selector;
    Arguments args;
    bool withReply;
  } bad[] = {
      {"noSuchSelector:", {}, true},
      {"echo:withReply:", {}, true},                            // too few arguments
      {"echo:withReply:", {fnd::Value(1)}, false},              // missing reply block
      {"notify:", {fnd::Value(1)}, true},                       // reply block where none is taken
      {"echo:withReply:", {fnd::Value(fnd::URL{"/x"})}, true},  // cannot be archived
  };
  for (const auto& b : bad) {
    auto done = std::make_shared<Once<fnd::Error>>();
    auto proxy =
        c->remoteObjectProxyWithErrorHandler([done](const fnd::Error& e) { done->set(e); });
    proxy->invoke(b.selector, b.args,
                  b.withReply ? ReplyHandler([](Arguments) {}) : ReplyHandler());
    EXPECT_EQ(await(done->future).code(), kNSXPCConnectionReplyInvalid) << b.selector;
  }
  EXPECT_TRUE(c->isValid());
  EXPECT_EQ(call(c, "echo:withReply:", {fnd::Value("x")}).reply, Arguments{fnd::Value("ok")});
  c->invalidate();
}

TEST_F(XpcConnection, MalformedAndHostileFramesEndTheServiceConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::optional<uint32_t> claimed;
  } cases[] = {
      {"zero length", {}, 0u},
      {"length over the limit, no body", {}, static_cast<uint32_t>(kMaxArchiveSize + 1)},
      {"garbage",
       {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
       std::nullopt},
      {"reply to nothing outstanding", envelope(2, "echo:withReply:", 7, {fnd::Value("x")}),
       std::nullopt},
      {"unknown kind", envelope(9, "echo:withReply:", 0, {}), std::nullopt},
      {"argument count out of bounds", envelope(1, "echo:withReply:", 1, Arguments(20)),
       std::nullopt},
      {"arguments do not fit the method", envelope(1, "echo:withReply:", 1, {}), std::nullopt},
      {"reply block where the method has none", envelope(1, "notify:", 3, {fnd::Value("x")}),
       std::nullopt},
      {"frame cut short", std::vector<uint8_t>(10, 'x'), 100u},
  };
  startService([](const Invocation&, ReplyHandler reply) {
    if (reply) reply({fnd::Value("ok")});
  });
  for (auto& c : cases) {
    auto ended = freshServiceEnded();
    int fd = rawConnect(path_);
    rawSend(fd, c.body, c.claimed);
    if (std::string(c.name) == "frame cut short") ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(await(ended->future)) << c.name;
    // The service closed its end.
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << c.name;
    ::close(fd);
  }
  EXPECT_TRUE(logged("refused, ending the connection"));
  // The listener still serves well-behaved clients.
  auto c = connect();
  EXPECT_EQ(call(c, "echo:withReply:", {fnd::Value("x")}).reply, Arguments{fnd::Value("ok")});
  c->invalidate();
}

TEST_F(XpcConnection, HalfFrameThatStallsEndsTheConnectionOnTheClock) {
  ManualClockScope time;
  startService([](const Invocation&, ReplyHandler reply) {
    if (reply) reply({fnd::Value("ok")});
  });
  auto whole = envelope(1, "echo:withReply:", 1, {fnd::Value("x")});

  // A slow sender within the limit is served.
  int slow = rawConnect(path_);
  rawSend(slow, std::vector<uint8_t>(whole.begin(), whole.begin() + 10),
          static_cast<uint32_t>(whole.size()));
  time.clock.advance(kFrameReadTimeout - 1s);
  ASSERT_EQ(::send(slow, whole.data() + 10, whole.size() - 10, MSG_NOSIGNAL),
            static_cast<ssize_t>(whole.size() - 10));
  uint32_t replyLength = 0;
  EXPECT_EQ(::recv(slow, &replyLength, 4, MSG_WAITALL), 4);
  EXPECT_GT(replyLength, 0u);
  ::close(slow);

  // A header alone, and a header with part of its body, then nothing.
  for (size_t sent : {size_t{0}, size_t{10}}) {
    auto ended = freshServiceEnded();
    int fd = rawConnect(path_);
    rawSend(fd, std::vector<uint8_t>(whole.begin(), whole.begin() + sent),
            static_cast<uint32_t>(whole.size()));
    EXPECT_TRUE(advanceUntil(time.clock, [&] {
      return ended->future.wait_for(0s) == std::future_status::ready;
    })) << sent;
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << sent;  // the service closed its end
    ::close(fd);
  }
  EXPECT_TRUE(logged("refused, ending the connection: frame stalled"));
}

TEST_F(XpcConnection, WriteToAPeerThatStopsReadingFailsOnTheClock) {
  ManualClockScope time;
  // A raw listener that accepts and never reads.
  const std::string path = dir_.path() + "/deaf";
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  auto c = Connection::initWithSocketPath(path, "com.test.deaf");
  c->setRemoteObjectInterface(Interface::interfaceWithProtocol(serviceProtocol()));
  c->resume();
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  auto failed = std::make_shared<Once<fnd::Error>>();
  std::thread sender([&] {
    auto proxy =
        c->remoteObjectProxyWithErrorHandler([failed](const fnd::Error& e) { failed->set(e); });
    // Far more than the socket buffers hold.
    proxy->invoke("notify:", {fnd::Value(fnd::Data{std::vector<uint8_t>(8u << 20, 1)})}, {});
  });
  // The sender fills the socket buffers, then waits for room.
  ASSERT_TRUE(time.clock.waitForWaiters(1));
  time.clock.advance(kWriteTimeout);
  EXPECT_TRUE(failed->future.wait_for(10s) == std::future_status::ready);
  sender.join();
  EXPECT_TRUE(logged("not delivered: write failed"));
  c->invalidate();
  ::close(accepted);
  ::close(server);
}

namespace {

// Clients that ask without reading what they are answered: each writes
// `ask` (a whole frame) again and again, as long as its socket takes it,
// until no socket has taken a byte for `quiet` (or each has asked `limit`
// times). The number of asks each wrote.
std::vector<long> askWithoutReading(const std::vector<int>& fds, const std::string& ask, long limit,
                                    std::chrono::milliseconds quiet) {
  std::vector<long> asked(fds.size(), 0);
  std::vector<size_t> at(fds.size(), 0);  // into the ask being written
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    std::vector<pollfd> polled;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (asked[i] < limit) polled.push_back({fds[i], POLLOUT, 0});
    }
    if (polled.empty() ||
        ::poll(polled.data(), polled.size(), static_cast<int>(quiet.count())) <= 0)
      return asked;
    for (size_t i = 0; i < fds.size(); ++i) {
      while (asked[i] < limit) {
        const ssize_t n =
            ::send(fds[i], ask.data() + at[i], ask.size() - at[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        at[i] += static_cast<size_t>(n);
        if (at[i] == ask.size()) {
          at[i] = 0;
          ++asked[i];
        }
      }
    }
  }
}

std::string framed(const std::vector<uint8_t>& body) {
  const auto length = static_cast<uint32_t>(body.size());  // little-endian host
  std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
  return frame.append(body.begin(), body.end());
}

}  // namespace

// Peers that ask and do not read their answers hold none of the service's
// threads, however many: each such connection stops being read once its
// outbox is full, and another client is answered meanwhile. The test clock
// stands still: a thread that waited for a slow reader would wait for good.
TEST_F(XpcConnection, PeersThatDoNotReadTheirRepliesHoldNoThread) {
  ManualClockScope time;
  startService([](const Invocation&, ReplyHandler reply) {
    if (reply) reply({fnd::Value(std::string(200, 'r'))});
  });
  const std::string ask = framed(envelope(1, "echo:withReply:", 1, {fnd::Value("x")}));
  constexpr long kLimit = 20000;
  for (int slow : {12, 32}) {
    SCOPED_TRACE(std::to_string(slow) + " slow peers");
    std::vector<int> fds;
    for (int i = 0; i < slow; ++i) fds.push_back(rawConnect(path_));
    const auto written = askWithoutReading(fds, ask, kLimit, 500ms);
    // Each stopped being read long before it had asked everything: the
    // socket's buffers and the outbox hold a few thousand answers at most.
    for (long w : written) EXPECT_LT(w, kLimit);

    auto c = connect();
    auto out = call(c, "echo:withReply:", {fnd::Value("x")});
    ASSERT_TRUE(out.reply) << (out.error ? out.error->description() : "no reply");
    EXPECT_EQ((*out.reply)[0], fnd::Value(std::string(200, 'r')));
    c->invalidate();
    for (int fd : fds) ::close(fd);
  }
}

// A frame must be taken whole within kWriteTimeout of its first byte: a
// client that reads a large answer a little at a time, every second of the
// clock, is cut off when the time is up, however steadily it reads, and
// the service says why.
TEST_F(XpcConnection, AFrameTakenALittleAtATimeEndsTheConnectionWhenItsTimeIsUp) {
  ManualClockScope time;
  startService([](const Invocation& inv, ReplyHandler reply) {
    if (reply) reply({*inv.arguments[0]});  // the 1 MiB back
  });
  auto ended = freshServiceEnded();
  int fd = rawConnect(path_);
  constexpr size_t kAnswer = 1u << 20;  // far more than the socket holds
  rawSend(fd, envelope(1, "echo:withReply:", 1,
                       {fnd::Value(fnd::Data{std::vector<uint8_t>(kAnswer, 7)})}));
  std::vector<char> buffer(16 * 1024);
  // The answer's first bytes: its time runs from here.
  ssize_t first = ::recv(fd, buffer.data(), buffer.size(), 0);
  ASSERT_GT(first, 0);
  size_t got = static_cast<size_t>(first);
  int seconds = 0;
  while (ended->future.wait_for(20ms) != std::future_status::ready && seconds < 60) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    time.clock.advance(1s);
    ++seconds;
  }
  EXPECT_EQ(ended->future.wait_for(0s), std::future_status::ready) << got << " bytes read";
  // Not before its time; and long before the whole answer could have been
  // read at this pace (about a minute of the clock). The read loop notices the time
  // within a few real milliseconds, during which the test may step on.
  EXPECT_GE(seconds, kWriteTimeout.count());
  EXPECT_LE(seconds, 20);
  EXPECT_LT(got, kAnswer);
  EXPECT_TRUE(logged("closed: the peer did not take a frame within 5 s of its first byte"));
  ::close(fd);
}

TEST_F(XpcConnection, OpenConnectionsCostNoThreadEach) {
  startService([](const Invocation&, ReplyHandler reply) {
    if (reply) reply({fnd::Value("ok")});
  });
  // Warm up: a read thread and a delivery worker exist from here on.
  auto first = connect();
  ASSERT_EQ(call(first, "echo:withReply:", {fnd::Value("x")}).reply, Arguments{fnd::Value("ok")});
  const int baseline = threadCount();
  std::vector<std::shared_ptr<Connection>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(connect());
    ASSERT_EQ(call(clients.back(), "echo:withReply:", {fnd::Value("x")}).reply,
              Arguments{fnd::Value("ok")});
  }
  // 200 client and 200 service connections, all open.
  EXPECT_LE(threadCount(), baseline + kTransportThreads);
  for (auto& c : clients) c->invalidate();
  first->invalidate();
}

TEST_F(XpcConnection, ListenerGuardsItsSocketPath) {
  korv::test::writeFile(path_, "not a socket");
  auto l = Listener::initWithSocketPath(path_);
  EXPECT_FALSE(l->resume());
  ::unlink(path_.c_str());

  startService([](const Invocation&, ReplyHandler reply) { reply({fnd::Value("ok")}); });
  auto second = Listener::initWithSocketPath(path_);
  EXPECT_FALSE(second->resume());  // someone is listening there
  EXPECT_TRUE(logged("another listener is active"));

  // A socket file left behind by a listener that is gone is replaced.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const std::string stalePath = dir_.path() + "/stale";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stalePath.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);
  auto replacement = Listener::initWithSocketPath(stalePath);
  EXPECT_TRUE(replacement->resume());
  replacement->invalidate();
  EXPECT_NE(::access(stalePath.c_str(), F_OK), 0);  // removed on invalidate
}

TEST(XpcPeerCredentials, PidfdPinsThePeerOnKernelsThatOfferIt) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  struct utsname u {};
  ::uname(&u);
  int major = 0, minor = 0;
  std::sscanf(u.release, "%d.%d", &major, &minor);
  if (major > 6 || (major == 6 && minor >= 5)) {
    EXPECT_TRUE(peerPidfdSupported(sv[0]));
  }
  auto token = auditTokenForSocket(sv[0]);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->pid(), ::getpid());
  EXPECT_EQ(token->pidVersion(),
            static_cast<uint32_t>(*korv::security::processStartTime(::getpid())));
  ::close(sv[0]);
  ::close(sv[1]);
}

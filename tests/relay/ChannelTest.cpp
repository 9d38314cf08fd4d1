// The native-messaging channel on real pipes: frames in (malformed and edge
// cases), frames out, the reader thread's stop and idle limits, memory that
// follows the bytes that arrive, and standard output kept for frames only.
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>

#include <gtest/gtest.h>

#include "events/KREvents.h"
#include "logging/KLogger.h"
#include "relay/RelayFixtures.h"

// GCC cannot see that the replaced operator new below hands out malloc'ed
// blocks, and warns about the matching free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counting seam: the largest single allocation made while counting is on.
static std::atomic<bool> gCountAllocations{false};
static std::atomic<size_t> gLargestAllocation{0};

// Every form of plain new and delete is replaced, so that each block is
// freed by the allocator that made it (std::stable_sort's buffer comes from
// the nothrow form).
static void* countedAllocation(size_t size) noexcept {
  if (gCountAllocations.load(std::memory_order_relaxed)) {
    size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  return std::malloc(size ? size : 1);
}
void* operator new(size_t size) {
  if (void* p = countedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return countedAllocation(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace korv::test;

std::string lengthPrefix(uint32_t length) {
  return std::string(reinterpret_cast<const char*>(&length), 4);
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "Captured log:\n" << log.dump();
  }
  LogCapture& log = LogCapture::instance();
};

struct FrameCase {
  const char* name;
  std::string bytes;  // written before the read
  bool closeAfter;    // close the input after writing
  std::string expected;
  std::string logLine;  // a line the read must log
  int logSeverity;
  int64_t event;  // 0: no event
};

TEST_F(ChannelTest, MalformedAndEdgeFramesTable) {
  const std::string body20 = "{\"text\":\"0123456\"}  ";
  const std::vector<FrameCase> cases = {
      {"good frame", frame("{\"a\":1}"), false, "{\"a\":1}", "KRumApp::readRumMessageOnThread Out",
       DBG, 0},
      {"closed input", "", true, "",
       "KRumApp::readRumMessageOnThread, end of line reached while reading message length 0. "
       "Extension channel has been closed.",
       WAR, 0},
      {"short length", lengthPrefix(20).substr(0, 2), true, "",
       "KRumApp::readRumMessageOnThread, end of line reached while reading message length 2. "
       "Extension channel has been closed.",
       WAR, 0},
      {"length 0", lengthPrefix(0), false, "", "KRumApp::readRumMessageOnThread empty message read",
       WAR, korv::events::na_rum_message_empty_read},
      {"body cut short", lengthPrefix(20) + body20.substr(0, 10), true, "",
       "KRumApp::readRumMessageOnThread, end of line reached while reading message body. Expected "
       "20 bytes, got 10.",
       ERR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    PipeRelay pipes;
    pipes.write(c.bytes);
    if (c.closeAfter) pipes.closeInput();
    EXPECT_EQ(pipes.relay->readRumMessageOnThread(), c.expected);
    EXPECT_TRUE(log.has(c.logLine, c.logSeverity));
    auto events = pipes.service->eventsCopy();
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].id, c.event);
      EXPECT_EQ(events[0].key, "id");
      EXPECT_EQ(events[0].data, "");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(ChannelTest, ReadFailureThatIsNotEndOfInput) {
  // Reading the write end of a pipe fails (EBADF) without end of input.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto service = std::make_shared<RecordingService>();
  auto relay = service->makeRelay(p[1], ::dup(p[1]));
  EXPECT_EQ(relay->readRumMessageOnThread(), "");
  EXPECT_TRUE(log.has(
      "KRumApp::readRumMessageOnThread, failed to read message length. Read 0 bytes instead of 4.",
      ERR));
  ::close(p[0]);
}

TEST_F(ChannelTest, OversizedFrameIsReportedRelayedAndKeepsTheFraming) {
  PipeRelay pipes;
  pipes.relay->max_payload_size = 16;
  const std::string big(40, 'x');
  pipes.write(frame(big) + frame("{\"next\":true}"));
  EXPECT_EQ(pipes.relay->readRumMessageOnThread(), big);
  EXPECT_TRUE(log.has("KRumApp::readRumMessageOnThread max payload size received", WAR));
  EXPECT_EQ(pipes.service->countEvents(korv::events::na_rum_max_payload_size_recevied), 1);
  EXPECT_EQ(pipes.relay->readRumMessageOnThread(), "{\"next\":true}");
  EXPECT_EQ(pipes.service->countEvents(korv::events::na_rum_max_payload_size_recevied), 1);

  // A threshold of 0 reports every non-empty frame.
  pipes.relay->max_payload_size = 0;
  pipes.write(frame("{}"));
  EXPECT_EQ(pipes.relay->readRumMessageOnThread(), "{}");
  EXPECT_EQ(pipes.service->countEvents(korv::events::na_rum_max_payload_size_recevied), 2);
}

TEST_F(ChannelTest, HugeClaimedLengthAllocatesOnlyWhatArrives) {
  PipeRelay pipes;
  const std::string bytes = lengthPrefix(0xFFFFFFF0u) + std::string(100000, 'y');
  gLargestAllocation = 0;
  gCountAllocations = true;
  std::thread writer([&] {
    pipes.write(bytes);
    pipes.closeInput();
  });
  const std::string result = pipes.relay->readRumMessageOnThread();
  gCountAllocations = false;
  writer.join();
  EXPECT_EQ(result, "");
  EXPECT_TRUE(log.has(
      "KRumApp::readRumMessageOnThread, end of line reached while reading message body. Expected "
      "-16 bytes, got 100000.",
      ERR));
  // 100000 bytes arrived: the body grew to at most twice that, never
  // towards the 4 GiB the prefix claimed.
  EXPECT_LE(gLargestAllocation.load(), 2u * 100000u + 4096u);
  EXPECT_EQ(pipes.service->countEvents(korv::events::na_rum_max_payload_size_recevied), 1);
}

TEST_F(ChannelTest, LargeFrameArrivesWholeAcrossManyReads) {
  PipeRelay pipes;
  std::string body(3 * 1024 * 1024 + 17, 'z');
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  pipes.relay->max_payload_size = body.size();
  std::thread writer([&] { pipes.write(frame(body)); });
  EXPECT_EQ(pipes.relay->readRumMessageOnThread(), body);
  writer.join();
}

TEST_F(ChannelTest, ReadRumMessageDeliversOneFrameThroughTheReaderThread) {
  SteppingClock clock;
  PipeRelay pipes(std::make_shared<RecordingService>(), &clock);
  pipes.write(frame("{\"a\":1}"));
  EXPECT_EQ(pipes.relay->readRumMessage(), "{\"a\":1}");
  EXPECT_TRUE(log.has("KRumApp::readRumMessage, Reading rum message is successful.", DBG));
  EXPECT_TRUE(log.has("KRumApp::readRumMessage, Thread stopped successfully.", DBG));
  EXPECT_EQ(log.countContaining("read operation timed out"), 0);
}

TEST_F(ChannelTest, StopWhileTheReaderWaitsEndsTheReadWithinAPass) {
  SteppingClock clock;
  PipeRelay pipes(std::make_shared<RecordingService>(), &clock);
  clock.schedule(std::chrono::seconds(5), [&] { pipes.relay->onServiceStop(); });
  EXPECT_EQ(pipes.relay->readRumMessage(), "");
  EXPECT_TRUE(log.has("KRumApp::readRumMessage, Native RPC server is shutting down.", DBG));
  EXPECT_TRUE(log.has("KRumApp::readRumMessage, Exit from read message thread.", DBG));
  // The reader is still blocked in its read: three join attempts of 2 s.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(log.has(
        "KRumApp::readRumMessage, read operation timed out " + std::to_string(attempt) + " pass",
        ERR));
  }
  EXPECT_LE(clock.seconds(), 5 + 1 + 3 * 2);
  // The abandoned reader ends with the input and writes only into its own
  // read result.
  pipes.closeInput();
}

TEST_F(ChannelTest, SilentExtensionTimesOutAfter1800Passes) {
  SteppingClock clock;
  PipeRelay pipes(std::make_shared<RecordingService>(), &clock);
  EXPECT_EQ(pipes.relay->readRumMessage(), "");
  EXPECT_TRUE(log.has(
      "KRumApp::readRumMessage, Native App didn't recieved msg within 1800 seconds, 1800 pass",
      ERR));
  auto events = pipes.service->eventsCopy();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, korv::events::na_rum_klumoapplication_idle_timeout);
  EXPECT_EQ(events[0].key, "id");
  EXPECT_GE(clock.seconds(), 1800);
  pipes.closeInput();
}

TEST_F(ChannelTest, SendWritesNativeOrderLengthThenBody) {
  PipeRelay pipes;
  const std::string answer(300, 'a');
  pipes.relay->sendMessageToExtension(answer);
  char head[4];
  ASSERT_EQ(::read(pipes.fromRelay, head, 4), 4);
  EXPECT_EQ(std::string(head, 4), std::string("\x2C\x01\x00\x00", 4));
  pipes.pending.clear();
  std::string rest;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(pipes.fromRelay, buffer, sizeof buffer)) > 0) rest.append(buffer, n);
  EXPECT_EQ(rest, answer);
  EXPECT_TRUE(log.has("KRumApp::sendMessageToExtension, message sent", DBG));
}

TEST_F(ChannelTest, SendingAnEmptyTextWritesFourZeroBytesOnly) {
  PipeRelay pipes;
  pipes.relay->sendMessageToExtension("");
  char buffer[16];
  EXPECT_EQ(::read(pipes.fromRelay, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  EXPECT_TRUE(log.has("KRumApp::sendMessageToExtension,message length is zero", ERR));
  EXPECT_FALSE(log.has("KRumApp::sendMessageToExtension, message sent"));
}

TEST_F(ChannelTest, WriteToAClosedChannelIsLoggedNotFatal) {
  PipeRelay pipes;
  ::close(pipes.fromRelay);
  pipes.fromRelay = ::open("/dev/null", O_RDONLY);
  pipes.relay->sendMessageToExtension("{}");
  EXPECT_TRUE(log.has(
      "KRumApp::sendMessageToExtension, error occurred while writing message length.", ERR));
}

// In a child whose standard output is a pipe: after the channel took the
// descriptor, every kind of stray print lands on standard error and only
// frames reach standard output.
TEST_F(ChannelTest, OnlyFramesReachStandardOutput) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    const int frames = KLUMONativeService::protectStandardOutput();
    if (frames < 0 || KLUMONativeService::protectStandardOutput() != frames) _exit(3);
    if ((::fcntl(frames, F_GETFD) & FD_CLOEXEC) == 0) _exit(4);
    std::printf("printf junk\n");
    std::puts("puts junk");
    std::fflush(stdout);
    (void)!::write(1, "raw junk\n", 9);
    std::cout << "iostream junk" << std::endl;
    // The logger's formatting-failure diagnostic: %lc of a character the C
    // locale cannot encode makes vsnprintf fail.
    KLogger::getInstance().logMessage(kLogLevelError, "%lc", static_cast<wint_t>(0x20AC));
    KLogger::getInstance().logMessage(kLogLevelError, "plain error record");
    auto relay =
        std::make_shared<RecordingService>()->makeRelay(::open("/dev/null", O_RDONLY), frames);
    relay->sendMessageToExtension("{\"ok\":1}");
    std::fflush(nullptr);
    _exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto drain = [](int fd) {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, n);
    ::close(fd);
    return s;
  };
  std::string stdoutBytes = drain(out[0]);
  std::string stderrBytes = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stdoutBytes, frame("{\"ok\":1}"));
  for (const char* junk : {"printf junk", "puts junk", "raw junk", "iostream junk"}) {
    EXPECT_NE(stderrBytes.find(junk), std::string::npos) << junk;
  }
}

}  // namespace

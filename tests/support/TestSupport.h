// Fixtures shared by the test programs: temporary directories, child
// processes on real pipes (run as an unprivileged user when the tests run as
// root, as a browser would start the host), and native-messaging frames.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korv::test {

// A directory removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Hands the directory to the unprivileged test user (when running as root).
  void giveToTestUser() const;

 private:
  std::string path_;
};

// The user and group that child processes run as when the tests run as root
// ("nobody" unless KORV_TEST_UID/KORV_TEST_GID say otherwise).
uid_t testUid();
gid_t testGid();
bool runningAsRoot();

// The system group the tests install set-group-id copies of a host to, as
// the host package installs the host to its own group: created (root only)
// when missing; nullopt when it neither exists nor can be made. CTest's
// fixture "host_group" removes it after the run.
inline constexpr const char* kTestHostGroup = "korvane-test-rum";
std::optional<gid_t> testHostGroup();
// A second unprivileged account, for tests where two users meet: created
// (root only, a system account without home or shell) when missing; CTest's
// fixture "host_group" removes it after the run.
inline constexpr const char* kSecondTestUser = "korvane-test-user2";
std::optional<std::pair<uid_t, gid_t>> secondTestUser();

// True in a build under AddressSanitizer or ThreadSanitizer, whose
// allocators and shadow memory make memory figures larger.
constexpr bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// A frame: 4-byte native-order length, then the body.
std::string frame(const std::string& body);

struct SpawnOptions {
  std::vector<std::string> args;                // argv[1..]
  std::map<std::string, std::string> env;       // the whole environment
  bool dropPrivileges = true;                   // become testUid()/testGid() when root
  std::optional<std::pair<uid_t, gid_t>> user;  // another user to become instead
  std::optional<std::string> workingDirectory;
  std::optional<std::string> argv0;  // argv[0], default: the path
};

// A child process with pipes on its standard input, output and error.
class Child {
 public:
  Child(const std::string& path, const SpawnOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes);
  void closeStdin();
  // Reads exactly n bytes of standard output; nullopt on end of file or time-out.
  std::optional<std::string> readStdout(size_t n, std::chrono::milliseconds timeout);
  // Reads one frame's body from standard output.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout);
  // Everything left on standard output / error until end of file.
  std::string drainStdout(std::chrono::milliseconds timeout);
  std::string drainStderr(std::chrono::milliseconds timeout);
  // Exit status (0-255), or -signal; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// The minimal environment a host needs: PATH and HOME (and the sanitizer
// settings *SAN_OPTIONS of the test run, when set).
std::map<std::string, std::string> baseEnvironment(const std::string& home);

// Polls (real time, 5 ms steps) until `done` holds; false when `timeout`
// passed first. For results that arrive on other threads or processes.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// How often `what` occurs in `text` (occurrences may overlap).
size_t countOf(const std::string& text, const std::string& what);
// The standard output of a shell command.
std::string runCommand(const std::string& command);
// A stream socket connected to the Unix socket at `path` (close-on-exec):
// its descriptor, or -1 when nothing there accepts.
int connectUnix(const std::string& path);
// True when the Unix stream socket at `path` accepts a connection.
bool connectable(const std::string& path);

// Threads the sanitizer runtime may start of its own, at a moment of its
// choosing (ThreadSanitizer's background thread): they may appear after a
// test took its baseline.
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kRuntimeThreads = 1;
#else
inline constexpr size_t kRuntimeThreads = 0;
#endif

// Threads of this process, from /proc/self/task.
size_t threadCount();
// Polls (real time, 5 ms steps) until the thread count is at most `limit`;
// false when `timeout` passed first.
bool threadsSettleAt(size_t limit, std::chrono::seconds timeout);

}  // namespace korv::test

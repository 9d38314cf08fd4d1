/*
 * Runs child programs on three pipes and supplies the users, files, sockets and polling helpers
 * that tests need around them. A test builds SpawnOptions, often from baseEnvironment, and the
 * Child constructor forks and executes the program. Bytes then go in through write and come back
 * through readFrame, readStdout or the drain calls, all of which poll against a real-time
 * deadline. Child::wait reaps the process and keeps its status, and the destructor relies on that
 * to decide whether there is still a process to kill.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korv::test {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the buffer itself, so the name is read back from tmpl afterwards.
// It creates the directory with mode 0700; widening that to 0755 lets a child running as the test
// user enter it.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "korv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::giveToTestUser() const {
  if (!runningAsRoot()) return;
  if (::chown(path_.c_str(), testUid(), testGid()) != 0) throw std::runtime_error("chown failed");
}

bool runningAsRoot() {
  return ::geteuid() == 0;
}

// The environment variable wins, then the account database, then the fixed number.
uid_t testUid() {
  if (const char* s = std::getenv("KORV_TEST_UID")) return static_cast<uid_t>(std::atoi(s));
  if (auto pw = ::getpwnam("nobody")) return pw->pw_uid;
  return 65534;
}

gid_t testGid() {
  if (const char* s = std::getenv("KORV_TEST_GID")) return static_cast<gid_t>(std::atoi(s));
  if (auto gr = ::getgrnam("nogroup")) return gr->gr_gid;
  return 65534;
}

// Looks up first, so an existing group is found without root; only a missing one leads to groupadd
// and a second lookup.
std::optional<gid_t> testHostGroup() {
  if (auto gr = ::getgrnam(kTestHostGroup)) return gr->gr_gid;
  if (!runningAsRoot()) return std::nullopt;
  // -f: another test program may create it at the same time.
  const std::string command = std::string("groupadd -f --system ") + kTestHostGroup;
  if (std::system(command.c_str()) != 0) return std::nullopt;
  if (auto gr = ::getgrnam(kTestHostGroup)) return gr->gr_gid;
  return std::nullopt;
}

std::optional<std::pair<uid_t, gid_t>> secondTestUser() {
  auto known = []() -> std::optional<std::pair<uid_t, gid_t>> {
    if (auto pw = ::getpwnam(kSecondTestUser)) return std::make_pair(pw->pw_uid, pw->pw_gid);
    return std::nullopt;
  };
  if (auto user = known()) return user;
  if (!runningAsRoot()) return std::nullopt;
  const std::string command = std::string("useradd --system --user-group --no-create-home ") +
                              "--shell /usr/sbin/nologin " + kSecondTestUser + " 2>/dev/null";
  // Another test program may have created it meanwhile: look again either way.
  (void)std::system(command.c_str());
  return known();
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner block closes the stream, and so flushes it, before the mode changes. The explicit
// chmod makes the mode exact whatever the umask, and also applies it to a file that already
// existed.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// Copies the length as it lies in memory. On a little-endian machine a 5-byte body gives 05 00 00
// 00 and then the body, 9 bytes in all.
std::string frame(const std::string& body) {
  uint32_t len = static_cast<uint32_t>(body.size());
  std::string out(reinterpret_cast<const char*>(&len), 4);
  return out + body;
}

std::map<std::string, std::string> baseEnvironment(const std::string& home) {
  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home}};
  // Sanitizer builds: the child processes run with the settings of the test
  // run (suppressions, leak checks, halt on error) rather than the defaults.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is not set stays absent rather than being passed on as empty.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

Child::Child(const std::string& path, const SpawnOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the executed program. The copies dup2 makes
  // on 0, 1 and 2 do not inherit the flag, so those survive.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // Everything that allocates or looks up accounts happens before the fork, because the child of a
  // threaded process may only make async-signal-safe calls until it executes. Each store is filled
  // completely before pointers into it are taken, since growing the vector could move the strings.
  std::vector<std::string> argvStore;
  argvStore.push_back(options.argv0.value_or(path));
  for (const auto& a : options.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool drop = options.dropPrivileges && runningAsRoot();
  const uid_t uid = options.user ? options.user->first : testUid();
  const gid_t gid = options.user ? options.user->second : testGid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Changes directory while still holding the parent's identity. The exit codes tell the failed
    // step: 126 here, 125 for dropping privileges, 127 for execve.
    if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0) _exit(126);
    if (drop) {
      // Groups go before the user: once the uid is no longer root, the process may not change its
      // groups. Setting the real, effective and saved ids together leaves no way back.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        _exit(125);
      }
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  // A status means wait() has already reaped the process and its pid may belong to another one, so
  // it must not be signalled. Otherwise the blocking waitpid after SIGKILL keeps a zombie from
  // staying behind.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Child::write(const std::string& bytes) {
  size_t off = 0;
  // A pipe may take only part of the bytes, so off advances by what was accepted. The call blocks
  // while the pipe is full, until the child reads.
  while (off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

void Child::closeStdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 keeps the destructor from closing the descriptor number a second time.
  in_ = -1;
}

namespace {
// One deadline covers all n bytes, however many pieces they arrive in. Bytes already read are
// dropped when the result is nullopt.
std::optional<std::string> readExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  out.reserve(n);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative value from reaching poll, which would wait without limit.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    // Never asks for more than is missing, so bytes of a following frame stay in the pipe for the
    // next call.
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Returns what has arrived on end of file, error or time-out alike; a quiet but open pipe holds it
// until the deadline.
std::string drain(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}
}  // namespace

std::optional<std::string> Child::readStdout(size_t n, std::chrono::milliseconds timeout) {
  return readExactly(out_, n, timeout);
}

// The timeout applies to the length and to the body separately, so 1 s can become nearly 2 s.
// After a body that failed, the length is already consumed and the stream no longer stands at a
// frame start.
std::optional<std::string> Child::readFrame(std::chrono::milliseconds timeout) {
  auto len = readExactly(out_, 4, timeout);
  if (!len) return std::nullopt;
  uint32_t n;
  std::memcpy(&n, len->data(), 4);
  return readExactly(out_, n, timeout);
}

std::string Child::drainStdout(std::chrono::milliseconds timeout) {
  return drain(out_, timeout);
}
std::string Child::drainStderr(std::chrono::milliseconds timeout) {
  return drain(err_, timeout);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::kill(int signal) {
  ::kill(pid_, signal);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool threadsSettleAt(size_t limit, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (threadCount() > limit) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The condition is tested before the clock, so even a zero timeout evaluates it once.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Yields an empty string when popen fails; the command's exit status is not reported.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

int connectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes a real connection and drops it at once, so the listener sees a client come and go.
bool connectable(const std::string& path) {
  const int fd = connectUnix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace korv::test

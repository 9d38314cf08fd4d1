/*
 * Runs the host and the service as real processes inside a temporary directory tree and lets tests
 * watch them from outside. Signed executables are made once per test program and copied into each
 * sandbox, so a test can choose what kind of parent starts the host. Sandbox lays out the files,
 * the policy and the environment, Process owns one child with its pipes and process group, and
 * Service adds the stderr file that tells when the service is ready. The host and the service meet
 * through the socket directory named in both environments. Results come back as frames on stdout,
 * exit statuses, the events file and the logs.
 */
#include "E2EFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RumPolicy.h"
#include "korv/BuildSettings.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace korv::e2e {

namespace {

constexpr const char* kServiceSocketName = "com.korvane.LUMOServiceController";
// The hardened-runtime flag the host demands of its service.
constexpr uint32_t kHardenedRuntime = 0x10000;

std::string sidecarOf(const std::string& executable) {
  return executable + ".codesig";
}

// The signature is a file of its own beside the executable, so a copy without it would count as
// unsigned. A source that has none, as for Parent::Unsigned, is copied bare.
void copyWithSidecar(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  if (fs::exists(sidecarOf(from))) {
    fs::copy_file(sidecarOf(from), sidecarOf(to), fs::copy_options::overwrite_existing);
    ::chmod(sidecarOf(to).c_str(), 0644);
  }
}

// Every directory on the way to `path` (inside the sandbox) must let the test
// user through, and the home must be the test user's own.
void giveToTestUser(const std::string& path) {
  // Without root the Process constructor does not switch users either, so the files already belong
  // to the user the children run as.
  if (!test::runningAsRoot()) return;
  if (::chown(path.c_str(), test::testUid(), test::testGid()) != 0) {
    throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
  }
}

// Signed executables made once per program and copied into each sandbox.
struct Templates {
  test::TempDir dir;
  std::map<std::string, std::string> made;  // name -> path
  std::string error;

  // Signs a copy of `from` as `name`; empty path (and `error`) on failure.
  std::string signedCopy(const std::string& name, const std::string& from,
                         const test::SignOptions& options) {
    // The name alone is the key, not the source path or the options. Callers that use one signing
    // for several launchers must put the difference into the name, as signedTemplate does with
    // "chrome-" and the launcher's file name.
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string path = dir.path() + "/" + name + "/" + fs::path(from).filename().string();
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(from, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    std::string why;
    if (!test::signExecutable(path, options, &why)) {
      error = name + ": " + why;
      return std::string();
    }
    // Recorded only after signing has succeeded, so a failed attempt is made again on the next
    // call.
    made[name] = path;
    return path;
  }
};

// One instance for the whole test program, made on first use; its temporary directory has to
// outlast the sandboxes that copy from it.
Templates& templates() {
  static Templates t;
  return t;
}

test::SignOptions browserSigning(const std::string& leaf, const std::string& identifier) {
  test::SignOptions o;
  o.leaf = leaf;
  o.identifier = identifier;
  o.info = {{"CFBundleIdentifier", identifier}, {"CFBundleShortVersionString", "120.0"}};
  return o;
}

std::string signedTemplate(Parent parent, const std::string& launcher) {
  auto& t = templates();
  switch (parent) {
    case Parent::Chrome:
    case Parent::AlteredAfterSigning:
      // AlteredAfterSigning starts from the same correctly signed template as Chrome.
      // parentExecutable changes the sandbox's copy, so the shared template stays as it was
      // signed.
      return t.signedCopy("chrome-" + fs::path(launcher).filename().string(), launcher,
                          browserSigning("google", "com.google.Chrome"));
    case Parent::Edge:
      return t.signedCopy("edge", launcher, browserSigning("microsoft", "com.microsoft.edgemac"));
    case Parent::OtherTeam:
      // Claims Chrome's identifier under another leaf certificate, so the signer is the one thing
      // that sets it apart from Parent::Chrome.
      return t.signedCopy("other-team", launcher, browserSigning("other", "com.google.Chrome"));
    case Parent::UntrustedChain: {
      auto o = browserSigning("untrusted", "com.google.Chrome");
      o.withChain = false;  // its issuer is the untrusted root itself
      return t.signedCopy("untrusted", launcher, o);
    }
    case Parent::Unsigned:
      return launcher;
    case Parent::Shell:
      return "/bin/sh";
  }
  return std::string();
}

std::string serviceTemplate(std::string* why) {
  test::SignOptions o;
  o.leaf = "maker";
  o.identifier = "com.korvane.LUMOServiceController";
  o.flags = kHardenedRuntime;
  o.info = {{"CFBundleIdentifier", "com.korvane.LUMOServiceController"},
            {"CFBundleShortVersionString", korv::build::kBundleShortVersion}};
  auto path = templates().signedCopy("service", KORV_SERVICE_BINARY, o);
  if (path.empty() && why) *why = templates().error;
  return path;
}

// Returns all n bytes or nothing. On a timeout, an error or end of file the bytes read so far are
// dropped, so the stream cannot be taken up again afterwards. For n = 0 the loop does not run and
// the result is an empty string, not nullopt.
std::optional<std::string> readExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  out.reserve(n);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buffer(1 << 16);
  while (out.size() < n) {
    // The time left is worked out anew on each turn from one fixed deadline, so neither a slow
    // trickle of bytes nor an interrupted call can stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    // Asks for no more than is still missing, so the start of the next frame stays in the pipe.
    // With n = 100000 and 65536 bytes read, the next call asks for at most 34464.
    ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out.append(buffer.data(), static_cast<size_t>(got));
  }
  return out;
}

std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  auto close = stat.rfind(')');
  // A process that has ended since it was listed leaves an empty text here, which has no
  // parenthesis.
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it. For "42 (a) b) S 7" the command is "a) b", and
  // the fields read are state S and parent 7.
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

}  // namespace

std::string originOf(const std::string& id) {
  return "chrome-extension://" + id + "/";
}

// The command is JSON inside JSON: the inner object is printed first and then becomes the string
// value of "text", so its quotes are escaped in the outer message.
std::string policyFetchBody(int version) {
  Poco::JSON::Object request;
  request.set("cmd", "policyfetch");
  request.set("version", version);
  std::ostringstream inner;
  request.stringify(inner);
  Poco::JSON::Object message;
  message.set("text", inner.str());
  std::ostringstream out;
  message.stringify(out);
  return out.str();
}

// rumData must already be valid JSON, because it goes in unquoted and unchecked. Escaping happens
// once, when the whole inner text becomes the value of "text".
std::string uploadBody(const std::string& rumData) {
  // Built by hand: the RUM data is spliced in as it is, so large bodies cost
  // one copy.
  std::string inner = "{\"cmd\":\"upload\",\"rum\":" + rumData + "}";
  Poco::JSON::Object message;
  message.set("text", inner);
  std::ostringstream out;
  message.stringify(out);
  return out.str();
}

const char* nameOf(Parent parent) {
  switch (parent) {
    case Parent::Chrome:
      return "Chrome";
    case Parent::Edge:
      return "Edge";
    case Parent::Shell:
      return "Shell";
    case Parent::Unsigned:
      return "Unsigned";
    case Parent::AlteredAfterSigning:
      return "AlteredAfterSigning";
    case Parent::OtherTeam:
      return "OtherTeam";
    case Parent::UntrustedChain:
      return "UntrustedChain";
  }
  return "?";
}

// --- Process ---------------------------------------------------------------

Process::Process(const std::string& path, const Options& options) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps these ends out of other children. The child here keeps only its dup2
  // copies, which lack the flag; a stray copy of the write end would stop closeStdin from
  // producing end of file.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Arguments and environment are prepared before the fork, because in a program with threads the
  // child may call only async-signal-safe functions until it execs, and allocating memory is not
  // one of them.
  std::vector<std::string> argvStore{options.argv0.value_or(path)};
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  // These pointers lead into argvStore, and those in envp into envStore; neither vector may change
  // between here and the execve.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Append mode lets processes that share a path, such as the hosts of one sandbox, add to the
  // file instead of writing over each other.
  const int err =
      ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (err < 0) throw std::runtime_error("cannot open " + options.stderrPath);
  const bool drop = options.asTestUser && test::runningAsRoot();
  const uid_t uid = test::testUid();
  const gid_t gid = test::testGid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A group of its own, so that the launcher's hosts go with it.
    ::setpgid(0, 0);
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(err, 2);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Exit code 125 marks a failure here, 127 a failed execve.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                 ::setresuid(uid, uid, uid) != 0)) {
      _exit(125);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    // _exit, not exit: the child must not run the test program's exit handlers or flush its copied
    // output buffers.
    _exit(127);
  }
  ::setpgid(pid_, pid_);  // also from here: no race with the first kill
  ::close(err);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

// The negative pid kills the whole group the constructor set up, so hosts started by a launcher
// end too, even if the launcher itself has already been reaped.
Process::~Process() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  ::kill(-pid_, SIGKILL);
  // A stored status means wait() has already reaped the child. Otherwise it is collected here, so
  // that no zombie is left for the rest of the test run.
  if (!status_) {
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// Blocks without a time limit while the pipe is full and the child does not read. A child that has
// closed its stdin shows up as false only where SIGPIPE is ignored; by default that signal ends
// the writer.
bool Process::write(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take fewer bytes than offered, so go on from the first one not taken.
    off += static_cast<size_t>(n);
  }
  return true;
}

void Process::closeStdin() {
  if (in_ >= 0) ::close(in_);
  // Marks the end as closed, so neither a second call nor the destructor closes a descriptor
  // number that may by then belong to something else.
  in_ = -1;
}

// A frame is a 4-byte length in the machine's byte order, followed by that many bytes. Both reads
// share one deadline. On a little-endian machine the bytes 5, 0, 0, 0 announce a body of five
// bytes.
std::optional<std::string> Process::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto head = readExactly(out_, 4, timeout);
  if (!head) return std::nullopt;
  uint32_t n = 0;
  std::memcpy(&n, head->data(), 4);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // At least 1 ms, because readExactly gives up at once with nothing left, even if the body is
  // already waiting in the pipe.
  return readExactly(out_, n, std::max(left, std::chrono::milliseconds(1)));
}

// Returns whatever came until end of file, an error or the timeout, without telling which. End of
// file needs all holders of the write end to be gone, so a host that outlives its launcher makes
// this last the full timeout.
std::string Process::drainStdout(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // The kernel hands out an exit status once; later calls have to be answered from the stored one.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Normal exits give 0 or more, deaths by signal a negative number: exit 3 becomes 3, SIGKILL
      // becomes -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a timeout of 0 still looks once; Service::stop and startService use
    // that as a plain "has it ended?".
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reaches this one process and not its group, unlike the kill in the destructor.
void Process::signal(int signalNumber) {
  ::kill(pid_, signalNumber);
}

std::optional<pid_t> Process::childPid(std::chrono::milliseconds timeout) const {
  std::optional<pid_t> found;
  // Scans /proc again and again until a direct child appears or the time runs out. With several
  // children the first one listed wins.
  waitUntil(
      [&] {
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return false;
        while (dirent* entry = ::readdir(proc)) {
          char* end = nullptr;
          long pid = std::strtol(entry->d_name, &end, 10);
          // Only names that are numbers throughout are processes; "self" or "meminfo" are passed
          // over.
          if (end == entry->d_name || *end != '\0') continue;
          // An empty optional compares unequal to any pid, so a process that vanished during the
          // scan is simply skipped.
          if (parentOf(static_cast<pid_t>(pid)) == pid_) {
            found = static_cast<pid_t>(pid);
            break;
          }
        }
        ::closedir(proc);
        return found.has_value();
      },
      timeout);
  return found;
}

// --- Service ---------------------------------------------------------------

std::string Service::diagnostics() const {
  return test::readFile(stderrPath_);
}

std::optional<int> Service::stop(std::chrono::milliseconds timeout) {
  // If the service has already ended, its status is returned and no signal is sent, since the
  // reaped pid could belong to another process. A nullopt from the last line means it is still
  // running; the Process destructor then kills it.
  if (auto status = process_->wait(0ms)) return status;
  process_->signal(SIGTERM);
  return process_->wait(timeout);
}

// --- Sandbox ---------------------------------------------------------------

Sandbox::Sandbox() {
  // mkdtemp writes the final name over the X characters, hence a string that can be changed.
  std::string tmpl = (fs::temp_directory_path() / "korv-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the directory for its owner alone; the mode set next lets the test user pass
  // through.
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  fs::create_directories(logDir());
  // Walks from the log directory up to the root, which is itself left out. The loop ends only
  // because logDir() lies below root_.
  for (auto p = fs::path(logDir()); p != fs::path(root_); p = p.parent_path()) {
    giveToTestUser(p.string());
  }
  fs::create_directories(socketDir());
  fs::create_directories(fs::path(servicePath()).parent_path());
  // A default policy is in place from the start; a test that needs another one calls writePolicy
  // before it starts the service.
  writePolicy(policyJson());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code form does not report a failed removal by throwing, which would end the program
  // from a destructor.
  fs::remove_all(root_, ec);
}

bool Sandbox::prerequisites(std::string* why) {
  try {
    test::TestPki::get();
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
  // This also does the costly signing ahead of time: the templates made here are reused by the
  // sandboxes that follow.
  if (serviceTemplate(why).empty()) return false;
  if (signedTemplate(Parent::Chrome, KORV_LAUNCHER_BINARY).empty()) {
    if (why) *why = templates().error;
    return false;
  }
  return true;
}

void Sandbox::writePolicy(const std::string& json) {
  test::writeFile(policyPath(), json, 0644);
}

std::string Sandbox::policyJson(int throttle, int maxPayloadKiB, int fetchInterval,
                                const std::vector<std::string>& allowed) {
  Poco::JSON::Object policy;
  Poco::JSON::Array ids;
  for (const auto& id : allowed) ids.add(id);
  policy.set("version", 3);
  policy.set("rum_allowed_extensions", ids);
  policy.set("rum_throttle_cnt", throttle);
  policy.set("max_payload_size", maxPayloadKiB);
  policy.set("rum_policy_fetch_interval", fetchInterval);
  std::ostringstream out;
  policy.stringify(out);
  return out.str();
}

// Uses the service's own policy class on the file as it is now, so the expectation follows
// writePolicy. An empty string means that no policy could be loaded.
std::string Sandbox::expectedAnswer() const {
  auto policy = korv::service::RumPolicy::fromFile(policyPath());
  return policy ? policy->answerText() : std::string();
}

std::unique_ptr<Service> Sandbox::startService(const std::vector<std::string>& extraArgs,
                                               std::string* why, std::optional<std::string> path,
                                               std::optional<std::string> socketDir) {
  const std::string from = serviceTemplate(why);
  if (from.empty()) return nullptr;
  const std::string exe = path.value_or(servicePath());
  // An executable already at that path is kept, so a restart runs the same file and a test can put
  // its own there beforehand.
  if (!fs::exists(exe)) copyWithSidecar(from, exe);
  const std::string dir = socketDir.value_or(this->socketDir());
  fs::create_directories(dir);

  Process::Options o;
  // The host binary of the build carries no signature; the service takes
  // RUM commands and events from it under this test switch.
  o.args = {"--policy", policyPath(), "--events", eventsPath(), "--allow-unsigned-hosts"};
  o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
  o.env = test::baseEnvironment(root_);
  o.env["KORV_SERVICE_SOCKET_DIR"] = dir;
  o.env["KORV_SERVICE_RUNTIME_DIR"] = this->socketDir();  // the pid file, whatever the socket
  // Names the sandbox's usual service path even when `path` starts the executable from somewhere
  // else.
  o.env["KORV_SERVICE_PATH"] = servicePath();
  o.env["SSL_CERT_FILE"] = test::TestPki::get().dir() + "/trusted.pem";
  o.env["SSL_CERT_DIR"] = test::TestPki::get().dir();
  o.asTestUser = false;  // the service is privileged
  o.argv0 = exe;         // absolute: how an unprivileged host finds a root process's path
  static int serial = 0;
  // A new file for each start: stderr is opened for appending, so with a shared file the search
  // for " ready" could find the line of an earlier service.
  const std::string stderrPath = root_ + "/service-" + std::to_string(++serial) + ".stderr";
  o.stderrPath = stderrPath;
  auto service = std::make_unique<Service>(std::make_unique<Process>(exe, o), stderrPath);

  // Ready once it says so (after both sockets are up).
  const bool ready = waitUntil(
      [&] {
        // An early exit ends the wait too, so a service that fails to start does not cost the full
        // ten seconds.
        return service->diagnostics().find(" ready") != std::string::npos ||
               service->process().wait(0ms).has_value();
      },
      10s);
  // The wait is also satisfied by an exit, so the status is looked at once more. Returning nullptr
  // destroys the Process, which kills a service that is merely too slow.
  if (!ready || service->process().wait(0ms).has_value()) {
    if (why) *why = "service did not come up: " + service->diagnostics();
    return nullptr;
  }
  return service;
}

std::string Sandbox::parentExecutable(Parent parent) {
  if (parent == Parent::Shell) return "/bin/sh";
  const std::string from = signedTemplate(parent, KORV_LAUNCHER_BINARY);
  if (from.empty()) throw std::runtime_error(templates().error);
  std::string path;
  switch (parent) {
    case Parent::Edge:
      path = root_ + "/Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
      break;
    case Parent::Chrome:
      path = root_ + "/Google Chrome.app/Contents/MacOS/Google Chrome";
      break;
    default:
      // These variants keep Chrome's bundle and file names, so that a test turns on the signature
      // and not on the name. The directory named after the variant keeps them apart.
      path = root_ + "/" + nameOf(parent) + "/Google Chrome.app/Contents/MacOS/Google Chrome";
      break;
  }
  // Reuse keeps the altered variant at exactly one extra byte, and avoids writing to an executable
  // that an earlier host's parent may still be running.
  if (fs::exists(path)) return path;
  copyWithSidecar(from, path);
  if (parent == Parent::AlteredAfterSigning) {
    // One byte more than what was signed; the sidecar still names the old bytes.
    std::ofstream(path, std::ios::binary | std::ios::app) << '\0';
  }
  return path;
}

// Socket directory, runtime directory and service path match the defaults of startService, which
// is how the host finds the service. The base environment is built on home(), while the service's
// is built on the sandbox root.
std::map<std::string, std::string> Sandbox::hostEnvironment() const {
  auto env = test::baseEnvironment(home());
  env["KORV_SERVICE_SOCKET_DIR"] = socketDir();
  env["KORV_SERVICE_RUNTIME_DIR"] = socketDir();
  env["KORV_SERVICE_PATH"] = servicePath();
  env["SSL_CERT_FILE"] = test::TestPki::get().dir() + "/trusted.pem";
  env["SSL_CERT_DIR"] = test::TestPki::get().dir();
  return env;
}

std::unique_ptr<Process> Sandbox::startHost(Parent parent, const std::string& origin) {
  Process::Options o;
  o.env = hostEnvironment();
  o.stderrPath = root_ + "/host.stderr";
  // With sh -c, the first word after the script becomes $0 and the next $1: here the host binary
  // and the origin.
  if (parent == Parent::Shell) {
    // The shell stays the host's parent: the host is not its last command.
    o.args = {"-c", "\"$0\" \"$1\"; exit $?", KORV_HOST_BINARY, origin};
    return std::make_unique<Process>("/bin/sh", o);
  }
  o.args = {KORV_HOST_BINARY, origin};
  return std::make_unique<Process>(parentExecutable(parent), o);
}

std::unique_ptr<Process> Sandbox::startTwoHosts(const std::string& origin) {
  const std::string from = signedTemplate(Parent::Chrome, KORV_PROFILES_LAUNCHER_BINARY);
  if (from.empty()) throw std::runtime_error(templates().error);
  const std::string exe = root_ + "/Profiles/Google Chrome.app/Contents/MacOS/Google Chrome";
  copyWithSidecar(from, exe);
  // An existing FIFO is accepted, so the method can be called twice in one sandbox. The mode is
  // set again afterwards because mkfifo reduces it by the umask.
  if (::mkfifo(secondHostInput().c_str(), 0666) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkfifo failed");
  }
  ::chmod(secondHostInput().c_str(), 0666);
  // The second host's output and status are written by the test user.
  test::writeFile(secondHostOutput(), "", 0666);
  test::writeFile(secondHostStatus(), "", 0666);
  giveToTestUser(secondHostOutput());
  giveToTestUser(secondHostStatus());
  Process::Options o;
  o.env = hostEnvironment();
  o.stderrPath = root_ + "/host.stderr";
  o.args = {KORV_HOST_BINARY, origin, secondHostInput(), secondHostOutput(), secondHostStatus()};
  return std::make_unique<Process>(exe, o);
}

int Sandbox::control(const std::string& command, std::optional<pid_t> pid, std::string* output) {
  Process::Options o;
  o.args = {"--control", command};
  if (pid) {
    o.args.push_back("--pid");
    o.args.push_back(std::to_string(*pid));
  }
  o.env = test::baseEnvironment(root_);
  o.env["KORV_SERVICE_SOCKET_DIR"] = socketDir();
  o.asTestUser = false;  // the operator is root
  o.stderrPath = root_ + "/control.stderr";
  // Runs the build's service binary directly as a command-line client, not the signed copy that
  // startService uses.
  Process p(KORV_SERVICE_BINARY, o);
  auto status = p.wait(30s);
  // control.stderr is opened for appending, so the text also holds what earlier control calls in
  // this sandbox wrote there.
  if (output) *output = p.drainStdout(1s) + test::readFile(o.stderrPath);
  // -1000 stands for a timeout. It cannot be mistaken for an exit code, which is 0 to 255, or for
  // a negated signal number.
  return status.value_or(-1000);
}

std::vector<Event> Sandbox::events() const {
  std::vector<Event> out;
  std::istringstream lines(test::readFile(eventsPath()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    try {
      Poco::JSON::Parser parser;
      auto object = parser.parse(line).extract<Poco::JSON::Object::Ptr>();
      Event e;
      // eventID is the one required field: without it getValue throws and the line is skipped,
      // while the others fall back to empty or 0.
      e.id = object->getValue<int64_t>("eventID");
      e.key = object->optValue<std::string>("eventKey", "");
      e.data = object->optValue<std::string>("eventData", "");
      e.name = object->optValue<std::string>("name", "");
      e.timeUs = object->optValue<int64_t>("eventTimeUs", 0);
      e.pid = object->optValue<int>("pid", 0);
      out.push_back(e);
    } catch (const std::exception&) {
      // A line being written is complete (one write(2)), so this is not
      // expected; skip rather than fail the reader.
    }
  }
  return out;
}

bool Sandbox::waitForEvents(const std::function<bool(const std::vector<Event>&)>& done,
                            std::chrono::milliseconds timeout, std::vector<Event>* last) const {
  std::vector<Event> seen;
  bool ok = waitUntil(
      [&] {
        // The file is read again from its start on each try, so `done` judges all events so far
        // and not just the new ones.
        seen = events();
        return done(seen);
      },
      timeout);
  // Filled on a timeout as well, so that a failing test can show what did arrive.
  if (last) *last = seen;
  return ok;
}

std::vector<int64_t> Sandbox::ids(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

std::vector<std::string> Sandbox::logFiles() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code, a missing log directory gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(logDir(), ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting gives tests a stable list and makes hostLog join the
  // files by name.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sandbox::hostLog() const {
  std::string text;
  for (const auto& name : logFiles()) {
    // Takes "a.log" but not "a.log.1", nor a file named just ".log".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
      text += test::readFile(logDir() + "/" + name);
    }
  }
  return text;
}

std::string Sandbox::hostStderr() const {
  return test::readFile(root_ + "/host.stderr");
}

std::optional<Memory> memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t value = 0;
    // A line such as "VmRSS: 5120 kB" gives 5120. Where the second field is not a number the value
    // becomes 0, which does no harm because only the two Vm keys are used.
    fields >> key >> value;
    if (key == "VmRSS:") m.rssKiB = value;
    if (key == "VmHWM:") m.peakKiB = value;
  }
  // A zombie still has a status file but no Vm lines, so it yields a Memory with its initial
  // values and not nullopt.
  return m;
}

}  // namespace korv::e2e

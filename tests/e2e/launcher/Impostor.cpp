// Plays the attacker in the identity end-to-end tests: an unprivileged
// process that tries to pass for the monitoring service or for the browser.
//
//   Impostor relay <listen socket> <upstream socket> <program> <argv0> [args...]
//     Listens on <listen socket> (mode 0666) and leaves a child that relays
//     every connection, byte for byte, to <upstream socket> (the genuine
//     service, so that requests get real answers). Then it replaces itself
//     with <program> run under the name <argv0>: the process that listened,
//     which SO_PEERCRED names to every client, now runs another program (a
//     set-user-id one, say) that claims to be the service.
//
//   Impostor replace-self <signed copy> <host> <origin>
//     Renames <signed copy> and its ".codesig" sidecar over its own
//     executable, which keeps running deleted, then starts the host as
//     BrowserLauncher does and stays its parent.
//
//   Impostor exec-away <program> <argv0> <host> <origin>
//     Starts the host as its child and replaces itself, before the host
//     begins, with <program> run under the name <argv0>: it stays the host's
//     parent while claiming to be the program argv0 names.
//
//   Impostor fork-around-exec <socket> <program> <speaker>
//     Connects to <socket>, then forks: this process replaces itself with
//     <program> (the signed host, say), whose standard input stays open
//     while the child lives; the child waits for that exec and then runs
//     <speaker> with the connected socket as descriptor 3 and
//     KORV_FAKEHOST_FD=3, on this process's standard input and output. The
//     service sees a connection whose process now runs <program>, while
//     <speaker> talks over it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: Impostor relay <listen> <upstream> <program> <argv0> [args...]\n"
               "       Impostor replace-self <signed copy> <host> <origin>\n"
               "       Impostor exec-away <program> <argv0> <host> <origin>\n"
               "       Impostor fork-around-exec <socket> <program> <speaker>\n");
  return 2;
}

bool socketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      const int to = fds[1 - i].fd;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buffer + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

[[noreturn]] void execAs(const char* program, const char* argv0, char** rest) {
  std::vector<char*> args{const_cast<char*>(argv0)};
  for (; *rest; ++rest) args.push_back(*rest);
  args.push_back(nullptr);
  ::execv(program, args.data());
  std::perror("execv");
  _exit(127);
}

int runRelay(int argc, char** argv) {
  if (argc < 6) return usage();
  sockaddr_un listenAddr{}, upstreamAddr{};
  if (!socketAddress(argv[2], &listenAddr) || !socketAddress(argv[3], &upstreamAddr))
    return usage();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::unlink(argv[2]);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr) != 0 ||
      ::chmod(argv[2], 0666) != 0 || ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  ::signal(SIGCHLD, SIG_IGN);  // relays reap themselves
  if (::fork() == 0) {
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      if (::fork() == 0) {
        int upstream = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&upstreamAddr),
                                       sizeof upstreamAddr) == 0) {
          relay(client, upstream);
        }
        _exit(0);
      }
      ::close(client);
    }
  }
  ::close(listener);
  execAs(argv[4], argv[5], argv + 6);
}

[[noreturn]] void startHostAndWait(char** hostArgs) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execv(hostArgs[0], hostArgs);
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

int runReplaceSelf(int argc, char** argv) {
  if (argc != 5) return usage();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  const std::string copy = argv[2];
  if (::rename((copy + ".codesig").c_str(), (std::string(self) + ".codesig").c_str()) != 0 ||
      ::rename(copy.c_str(), self) != 0) {
    std::perror("rename");
    return 1;
  }
  startHostAndWait(argv + 3);
}

int runExecAway(int argc, char** argv) {
  if (argc != 6) return usage();
  // The host waits until this process has exec'd: the write end closes then.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) > 0) {
    }
    char* hostArgs[] = {argv[4], argv[5], nullptr};
    ::execv(argv[4], hostArgs);
    _exit(127);
  }
  ::close(gate[0]);
  char* rest[] = {const_cast<char*>("600"), nullptr};
  execAs(argv[2], argv[3], rest);
}

}  // namespace

int runForkAroundExec(int argc, char** argv) {
  if (argc != 5) return usage();
  sockaddr_un address{};
  if (!socketAddress(argv[2], &address)) return usage();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  int execed[2];  // closes in the parent's exec
  int input[2];   // <program>'s standard input, held open by the child
  if (::pipe2(execed, O_CLOEXEC) != 0 || ::pipe(input) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) {
    ::close(input[1]);
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    ::close(fd);  // the child keeps the connection; the kernel keeps our credentials on it
    char* args[] = {argv[3], nullptr};
    ::execv(argv[3], args);
    std::perror("execv");
    _exit(127);
  }
  ::close(execed[1]);
  char byte;
  while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(input[0]);
  if (::dup2(fd, 3) != 3) return 1;
  ::setenv("KORV_FAKEHOST_FD", "3", 1);
  char* args[] = {argv[4], nullptr};
  ::execv(argv[4], args);
  std::perror("execv");
  _exit(127);
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "relay") return runRelay(argc, argv);
  if (mode == "replace-self") return runReplaceSelf(argc, argv);
  if (mode == "exec-away") return runExecAway(argc, argv);
  if (mode == "fork-around-exec") return runForkAroundExec(argc, argv);
  return usage();
}

// Plays the browser in end-to-end tests: starts the native-messaging host as
// a browser does, with the extension's origin as the first argument and this
// process's standard input and output as the host's channel, stays the host's
// parent for the whole run (the host verifies its parent's signature), and
// exits with the host's exit status.
//
//   BrowserLauncher [--start-on-input] <host binary> <origin> [more host arguments...]
//
// With --start-on-input it first reads one byte from standard input and
// starts the host only then, as a browser that has run a while does (a test
// can change the browser's files in the meantime); the host reads the
// frames that follow.
//
// Signed copies of this program stand in for Google Chrome or Microsoft Edge.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <host binary> [host arguments...]\n", argv[0]);
    return 2;
  }
  int first = 1;
  if (std::strcmp(argv[1], "--start-on-input") == 0) {
    first = 2;
    char go = 0;
    ssize_t n;
    while ((n = read(STDIN_FILENO, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return 2;
  }
  if (first >= argc) return 2;
  std::vector<char*> args(argv + first, argv + argc);
  args.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    execv(args[0], args.data());
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Plays the browser in end-to-end tests: starts the native-messaging host as
// a browser does, with the extension's origin as the first argument and this
// process's standard input and output as the host's channel, stays the host's
// parent for the whole run (the host verifies its parent's signature), and
// exits with the host's exit status.
//
//   BrowserLauncher <host binary> <origin> [more host arguments...]
//
// Signed copies of this program stand in for Google Chrome or Microsoft Edge.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <host binary> [host arguments...]\n", argv[0]);
    return 2;
  }
  std::vector<char*> args(argv + 1, argv + argc);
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

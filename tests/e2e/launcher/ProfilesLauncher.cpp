// Plays one browser process with two profiles, each starting the same
// native-messaging host: the service must refuse the second host of one
// parent. Signed copies of this program stand in for Google Chrome.
//
//   ProfilesLauncher <host binary> <origin> <second input> <second output> <second status>
//
// The first host gets this process's standard input and output. The second
// reads its frames from <second input> (a FIFO: the host's start blocks until
// the test opens it for writing, so the test decides when the second profile
// speaks) and writes its frames to <second output>; its exit status is
// written, in decimal, to <second status> when it ends. This process stays
// the parent of both and exits with the first host's status.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int statusOf(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <host binary> <origin> <second input> <second output> "
                 "<second status>\n",
                 argv[0]);
    return 2;
  }
  char* hostArgs[] = {argv[1], argv[2], nullptr};

  pid_t first = fork();
  if (first < 0) return 2;
  if (first == 0) {
    execv(argv[1], hostArgs);
    _exit(127);
  }

  pid_t second = fork();
  if (second < 0) return 2;
  if (second == 0) {
    int in = open(argv[3], O_RDONLY);  // blocks until the test opens the FIFO
    int out = open(argv[4], O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
    close(in);
    close(out);
    execv(argv[1], hostArgs);
    _exit(127);
  }

  int firstStatus = -1;
  for (int left = 2; left > 0;) {
    int raw = 0;
    pid_t done = waitpid(-1, &raw, 0);
    if (done < 0) break;
    if (done == first) {
      firstStatus = statusOf(raw);
      --left;
    } else if (done == second) {
      if (FILE* f = std::fopen(argv[5], "w")) {
        std::fprintf(f, "%d\n", statusOf(raw));
        std::fclose(f);
      }
      --left;
    }
  }
  return firstStatus < 0 ? 2 : firstStatus;
}

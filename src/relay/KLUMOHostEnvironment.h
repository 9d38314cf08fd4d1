// KLUMOHostEnvironment: what the relay asks of the system around it: the
// process that started the host (the browser whose code the caller check
// judges) and a watch on the monitoring service's process. The checks
// themselves are the relay's; the environment only names the processes.
// The process's environment is system() (getppid, KLUMOUtils' watch); unit
// tests of the loop give theirs.
//
// Threads: parentProcess and watchService are called on the main thread;
// the watch's block may run on any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

class KLUMOHostEnvironment {
 public:
  virtual ~KLUMOHostEnvironment() = default;
  virtual pid_t parentProcess() = 0;
  // Watches the service; `onServiceGone` runs once when it exits, or at
  // once on this thread when it is not running. True when a service process
  // is being watched.
  virtual bool watchService(std::function<void()> onServiceGone) = 0;

  static std::shared_ptr<KLUMOHostEnvironment> system();
};

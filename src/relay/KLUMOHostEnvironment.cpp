#include "relay/KLUMOHostEnvironment.h"

#include <unistd.h>

#include "relay/KLUMOUtils.h"

namespace {

// The host's own process: started by the browser, the service found and
// watched by KLUMOUtils.
class SystemEnvironment final : public KLUMOHostEnvironment {
 public:
  pid_t parentProcess() override { return ::getppid(); }
  bool watchService(std::function<void()> onServiceGone) override {
    return KLUMOUtils::sharedInstance().startORQMonitoring(std::move(onServiceGone));
  }
};

}  // namespace

std::shared_ptr<KLUMOHostEnvironment> KLUMOHostEnvironment::system() {
  return std::make_shared<SystemEnvironment>();
}

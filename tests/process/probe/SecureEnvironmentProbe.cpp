// Prints, one per line, the service locations this process would use: the
// socket path of a service named "probe", the runtime directory and the
// service executable. Run as a set-group-id copy, it shows what a host
// installed that way takes from its caller's environment.
#include <cstdio>

#include "platform/ipc/Connection.h"
#include "process/KRServiceLocation.h"

int main() {
  const auto socket = korv::ipc::Connection::socketPathForServiceName("probe");
  std::printf("%s\n%s\n%s\n", socket ? socket->c_str() : "-",
              KRServiceLocation::runtimeDirectory().c_str(),
              KRServiceLocation::executablePath().c_str());
  return 0;
}

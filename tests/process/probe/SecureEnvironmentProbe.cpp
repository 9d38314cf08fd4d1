// Prints, one per line, the service locations this process would use: the
// socket path of a service named "probe", the runtime directory and the
// service executable. Run as a set-group-id copy, it shows what a host
// installed that way takes from its caller's environment.
#include <cstdio>

#include "platform/ipc/Connection.h"
#include "process/KRServiceLocation.h"

// A set-group-id process is not dumpable: its /proc/self/environ is closed
// to it, so a sanitizer runtime cannot read its options from the
// environment, and LeakSanitizer, which inspects the process from a tracer
// at exit, fails there. The probe leaks nothing worth the check.
extern "C" int __lsan_is_turned_off() {
  return 1;
}

int main() {
  const auto socket = korv::ipc::Connection::socketPathForServiceName("probe");
  std::printf("%s\n%s\n%s\n", socket ? socket->c_str() : "-",
              KRServiceLocation::runtimeDirectory().c_str(),
              KRServiceLocation::executablePath().c_str());
  return 0;
}

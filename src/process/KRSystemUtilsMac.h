// A process's executable path from its process id.
// Thread safety: stateless class methods; any thread.
#pragma once

#include <cstdint>
#include <string>

class KRSystemUtilsMac {
 public:
  // The executable path of process `pid`, or "" when it does not exist, is
  // hidden from this process, or its path does not fit 1024 bytes.
  static std::string getPidPathWithPid(int32_t pid);
};

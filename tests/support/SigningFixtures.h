// Fixtures for code-signing tests: a throwaway PKI (scripts/make-test-pki),
// signing with the project's signing library (the code korv-codesign writes
// signatures with, without the tool's refusal of signers the host would
// refuse: tests make such signatures on purpose), copies of small system
// executables, and waiting for a spawned child to have exec'd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korv::test {

// The PKI is made once per test program, in a temporary directory removed at
// exit. Making it points SSL_CERT_FILE at its trusted root, so the default
// trust store of this process trusts "root-ca" and nothing of "untrusted-*".
class TestPki {
 public:
  static const TestPki& get();
  const std::string& dir() const { return dir_; }
  std::string certificate(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string chain() const { return dir_ + "/chain.pem"; }

 private:
  TestPki();
  std::string dir_;
};

struct SignOptions {
  std::string leaf = "maker";  // a leaf of TestPki (google, microsoft, maker, other, ...)
  bool withChain = true;       // embed the intermediate
  std::string identifier = "com.korvane.test";
  std::optional<std::string> team;  // code directory team (default: the leaf's OU)
  uint32_t flags = 0;
  std::map<std::string, std::string> info;  // Info dictionary; empty: none
};

// Signs `executable` with korv::security::signCode, expired, untrusted or
// mismatched signers included; false (with the reason in `error`) when
// signing fails.
bool signExecutable(const std::string& executable, const SignOptions& options,
                    std::string* error = nullptr);

// Copies `from` (default /bin/sleep) to dir/name with mode 0755.
std::string copyExecutable(const std::string& dir, const std::string& name,
                           const std::string& from = "/bin/sleep");

// Waits until /proc/<pid>/exe names `path`, i.e. the child has exec'd.
bool waitForExec(pid_t pid, const std::string& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Path of the korv-codesign tool of this build.
std::string codesignTool();

}  // namespace korv::test

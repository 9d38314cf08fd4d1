/*
 * Runs a shell script to make a directory of certificates and keys, then signs executables in this
 * process with the PEM files from it. The first signExecutable call creates the directory through
 * TestPki::get; later calls share it but read the files again. Creating it also changes this
 * process's SSL_CERT_FILE and SSL_CERT_DIR, so trust in its root depends on get having run.
 */
#include "support/SigningFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "korv/BuildSettings.h"
#include "platform/security/CodeSignature.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace korv::test {

namespace {

std::map<std::string, std::string> toolEnvironment() {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
}

}  // namespace

std::string codesignTool() {
  return std::string(KORV_BINARY_DIR) + "/tools/korv-codesign";
}

TestPki::TestPki() {
  static TempDir temp;  // removed when the program exits
  dir_ = temp.path() + "/pki";
  SpawnOptions options;
  options.args = {std::string(KORV_SOURCE_DIR) + "/scripts/make-test-pki", dir_,
                  korv::build::kTeamIdentifier};
  options.env = toolEnvironment();
  options.dropPrivileges = false;
  Child child("/bin/bash", options);
  auto status = child.wait(std::chrono::seconds(120));
  // Throwing here leaves the static in get uninitialized, so the next get call runs the script
  // again, in the same directory because temp already exists.
  if (status != 0) {
    throw std::runtime_error("make-test-pki failed: " + child.drainStderr(std::chrono::seconds(1)));
  }
  ::setenv("SSL_CERT_FILE", (dir_ + "/trusted.pem").c_str(), 1);
  // Only our root: the system's directory of roots stays out of the tests.
  ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  // Leaves and keys must be readable by a child that signs as another user.
  for (const auto& entry : fs::directory_iterator(dir_)) ::chmod(entry.path().c_str(), 0644);
  ::chmod(dir_.c_str(), 0755);
}

const TestPki& TestPki::get() {
  static TestPki pki;
  return pki;
}

bool signExecutable(const std::string& executable, const SignOptions& o, std::string* error) {
  const auto& pki = TestPki::get();
  korv::security::SigningRequest request;
  request.executablePath = executable;
  request.certificatePem = readFile(pki.certificate(o.leaf));
  request.privateKeyPem = readFile(pki.key(o.leaf));
  if (o.withChain) request.chainPem = readFile(pki.chain());
  request.identifier = o.identifier;
  request.teamIdentifier = o.team;
  request.flags = o.flags;
  // With no entries infoPlist stays unset, rather than holding an empty dictionary.
  if (!o.info.empty()) {
    request.infoPlist.emplace();
    for (const auto& [k, v] : o.info) (*request.infoPlist)[k] = fnd::Value(v);
  }
  auto signedCode = korv::security::signCode(request);
  if (signedCode) return true;
  if (error) *error = signedCode.error();
  return false;
}

std::string copyExecutable(const std::string& dir, const std::string& name,
                           const std::string& from) {
  const std::string to = dir + "/" + name;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

// Between fork and exec the link still names the parent's program, hence the polling. It holds the
// resolved file, so a path through a symlink never matches. Reading it before the clock gives even
// a zero timeout one look.
bool waitForExec(pid_t pid, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  for (;;) {
    // A failed read yields an empty path and counts as not yet.
    std::error_code ec;
    if (fs::read_symlink(link, ec) == path) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace korv::test

// Verifying the signature of a 200 MB executable, side by side with
// `openssl dgst -sha256` of the same file in the same run. Hashing dominates
// the verification; the goal is at most 1.1 times the time of that hash.
//
// The file sits in a temporary directory and stays in the page cache for
// both measurements (it is written, then read once before timing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "korv/BuildSettings.h"
#include "platform/security/CodeSignature.h"
#include "platform/security/Security.h"

namespace fs = std::filesystem;
using namespace korv::security;

namespace {

constexpr size_t kFileBytes = 200u << 20;  // the size the goal names

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 200 MB file signed with the test PKI's maker leaf.
struct Fixture {
  std::string dir;
  std::string exe;

  Fixture() {
    char tmpl[] = "/tmp/korv-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const std::string pki = dir + "/pki";
    const std::string command = "bash '" KORV_SOURCE_DIR "/scripts/make-test-pki' '" + pki + "' " +
                                korv::build::kTeamIdentifier + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-pki failed");
    exe = dir + "/big-app";
    {
      std::ofstream out(exe, std::ios::binary);
      std::mt19937_64 random(42);
      std::string block(1 << 20, '\0');
      for (size_t written = 0; written < kFileBytes; written += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
          uint64_t v = random();
          std::memcpy(&block[i], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    SigningRequest request;
    request.executablePath = exe;
    request.certificatePem = readAll(pki + "/maker.pem");
    request.privateKeyPem = readAll(pki + "/maker.key");
    request.chainPem = readAll(pki + "/chain.pem");
    request.identifier = "com.korvane.bench";
    if (auto signedCode = signCode(request); !signedCode) {
      throw std::runtime_error(signedCode.error());
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifySignature(benchmark::State& state) {
  const auto& f = fixture();
  SecStaticCodeRef code;
  if (SecStaticCodeCreateWithPath(fnd::URL{f.exe}, 0, &code) != errSecSuccess) {
    state.SkipWithError("no static code");
    return;
  }
  for (auto _ : state) {
    OSStatus status = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags);
    if (status != errSecSuccess) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

void BM_OpenSslDgstSha256(benchmark::State& state) {
  const auto& f = fixture();
  const std::string command = "openssl dgst -sha256 '" + f.exe + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}

// Real time: the reference runs in a child process.
BENCHMARK(BM_OpenSslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenSslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

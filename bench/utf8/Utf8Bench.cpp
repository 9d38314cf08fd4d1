// The UTF-8 rules of platform/foundation/Utf8.h over 1 MiB of text: all
// ASCII (an upload's JSON, the fast path), mostly ASCII with an accented
// letter every 64 bytes, and text of two-, three- and four-byte sequences
// only.
//
//   build/<dir>/bench/utf8/bench_utf8
#include <benchmark/benchmark.h>

#include <string>

#include "platform/foundation/Utf8.h"

namespace {

namespace fnd = korv::foundation;

constexpr size_t kSize = 1 << 20;

std::string text(int kind) {
  std::string s;
  s.reserve(kSize + 4);
  while (s.size() < kSize) {
    switch (kind) {
      case 0:
        s += "{\"url\":\"https://shop.example.test/catalog/item?ref=campaign\",\"ms\":125}";
        break;
      case 1:
        s += std::string(62, 'a') + "\xc3\xa9";
        break;
      default:
        s += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
        break;
    }
  }
  return s;
}

void BM_IsValidUtf8(benchmark::State& state) {
  const std::string s = text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fnd::isValidUtf8(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_Utf16Length(benchmark::State& state) {
  const std::string s = text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fnd::utf16Length(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_IsValidUtf8)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Utf16Length)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

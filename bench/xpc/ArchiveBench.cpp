// The keyed archive alone, without a connection: a RUM request's message
// (envelope, KRXPCRequest, info dictionary, payload string) archived and
// unarchived, next to libplist doing the least work for the same tree.
//
//   BM_ArchiveRequest      encodeEnvelope of a request built beforehand: our
//                          archiver and binary-plist writer.
//   BM_ArchiveLibplist     the same object tree built with plist_new_* and
//                          written with plist_to_bin (no checks): what the
//                          archiver did with libplist.
//   BM_UnarchiveRequest    the archive opened (structure check, plist_from_bin)
//                          and the request decoded under its allowed classes.
//   BM_UnarchiveLibplist   plist_from_bin of the same bytes alone.
//
// Payloads: 1 KiB, 128 KiB, 16 MiB.
//
//   build/<dir>/bench/xpc/bench_xpc_archive --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "RequestTree.h"
#include "platform/ipc/Envelope.h"
#include "platform/ipc/KeyedArchive.h"
#include "xpc/KRAXPCProtocol.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"

namespace {

using korv::ipc::Arguments;
using korv::ipc::EnvelopeKind;

constexpr const char* kSelector = "executeRequest:withResponseHandler:";

Arguments requestArguments(const std::string& payload) {
  fnd::Dictionary info;
  info.emplace(KRXPCRequestParamsKey, fnd::Value(payload));
  auto request = KRXPCRequest::initWithTarget(KRXPCTargetORQ, KRXPCActionNativeCommandRequest,
                                              std::move(info));
  return {fnd::Value(fnd::ObjectRef(request))};
}

void BM_ArchiveRequest(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'r');
  // The request as the connection receives it, built once.
  const Arguments arguments = requestArguments(payload);
  for (auto _ : state) {
    auto bytes = korv::ipc::encodeEnvelope(EnvelopeKind::Invocation, kSelector, 1, arguments);
    if (!bytes) std::abort();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ArchiveLibplist(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'r');
  for (auto _ : state) {
    plist_t tree =
        korv::bench::archiveTree(kSelector, KRXPCRequestParamsKey, payload, "KRXPCRequest");
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree, &bin, &length);
    plist_free(tree);
    if (!bin) std::abort();
    benchmark::DoNotOptimize(bin);
    plist_to_bin_free(bin);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_UnarchiveRequest(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'r');
  auto bytes =
      korv::ipc::encodeEnvelope(EnvelopeKind::Invocation, kSelector, 1, requestArguments(payload));
  if (!bytes) std::abort();
  const auto classes = KRXPCAllowedClasses();
  for (auto _ : state) {
    auto archive = korv::ipc::KeyedUnarchiver::open(bytes->data(), bytes->size());
    if (!archive) std::abort();
    auto request = (*archive)->decodeObjectOfClasses(classes, "arg0");
    if (!request) std::abort();
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_UnarchiveLibplist(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'r');
  auto bytes =
      korv::ipc::encodeEnvelope(EnvelopeKind::Invocation, kSelector, 1, requestArguments(payload));
  if (!bytes) std::abort();
  for (auto _ : state) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<uint32_t>(bytes->size()), &root);
    if (!root) std::abort();
    plist_free(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

#define KORV_SIZES(bm) \
  BENCHMARK(bm)->Arg(1 << 10)->Arg(128 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)
KORV_SIZES(BM_ArchiveRequest);
KORV_SIZES(BM_ArchiveLibplist);
KORV_SIZES(BM_UnarchiveRequest);
KORV_SIZES(BM_UnarchiveLibplist);

BENCHMARK_MAIN();

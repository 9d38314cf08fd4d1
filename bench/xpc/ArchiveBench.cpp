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

// The request's archive as libplist would build it: "$top" with the
// envelope, "$objects" with the selector, the record, its class, the info
// dictionary, its class, the key and the payload.
plist_t requestTree(const std::string& payload) {
  auto str = [](const std::string& s) { return plist_new_string(s.c_str()); };
  auto classEntry = [](const char* name) {
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string(name));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(name));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(cls, "$classes", classes);
    return cls;
  };
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, str("$null"));
  plist_array_append_item(objects, str(kSelector));  // 1
  plist_t record = plist_new_dict();                 // 2
  plist_dict_set_item(record, "$class", plist_new_uid(3));
  plist_dict_set_item(record, "TargetEncodingKey", plist_new_uint(0x20));
  plist_dict_set_item(record, "ActionEncodingKey", plist_new_uint(7000));
  plist_dict_set_item(record, "RequestInfoEncodingKey", plist_new_uid(4));
  plist_array_append_item(objects, record);
  plist_array_append_item(objects, classEntry("KRXPCRequest"));  // 3
  plist_t info = plist_new_dict();                               // 4
  plist_dict_set_item(info, "$class", plist_new_uid(5));
  plist_t keys = plist_new_array(), vals = plist_new_array();
  plist_array_append_item(keys, plist_new_uid(6));
  plist_array_append_item(vals, plist_new_uid(7));
  plist_dict_set_item(info, "NS.keys", keys);
  plist_dict_set_item(info, "NS.objects", vals);
  plist_array_append_item(objects, info);
  plist_array_append_item(objects, classEntry("NSDictionary"));  // 5
  plist_array_append_item(objects, str(KRXPCRequestParamsKey));  // 6
  plist_array_append_item(objects, str(payload));                // 7
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "kind", plist_new_uint(1));
  plist_dict_set_item(top, "selector", plist_new_uid(1));
  plist_dict_set_item(top, "replyNumber", plist_new_uint(1));
  plist_dict_set_item(top, "argumentCount", plist_new_uint(1));
  plist_dict_set_item(top, "arg0", plist_new_uid(2));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  return root;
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
    plist_t tree = requestTree(payload);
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

// A keyed archive that the archiver never writes, for the decoder's and the
// service's expansion tests and the service's memory benchmark: one
// dictionary of `entries` entries (distinct keys "k0", "k1", ..., every
// value the same text of `valueBytes` bytes) that an array names
// `references` times, and `fillers` integers in "$objects" that nothing
// refers to. Decoded in full it builds references × entries dictionary
// entries from a list that stores the dictionary once.
//
// "$top" holds the array under "root", and an executeRequest: invocation
// (the envelope's "kind", "selector", "replyNumber", "argumentCount",
// "arg0"): a RUM command whose request info carries a short message text
// under "KRXPCRequestParamsKey" and the array under "pad". Sent as a frame,
// it reaches the service's decoder as a host's request would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/BinaryPlistWriter.h"
#include "platform/ipc/KeyedArchive.h"

namespace korv::test {

struct ExpandingShape {
  size_t references = 0;
  size_t entries = 0;
  size_t valueBytes = 1;
  size_t fillers = 0;
};

inline std::vector<uint8_t> expandingArchive(const ExpandingShape& shape) {
  using korv::ipc::BinaryPlistWriter;
  using Ref = BinaryPlistWriter::Ref;
  BinaryPlistWriter w;
  const Ref root = w.reserve();
  const Ref objectsList = w.reserve();
  std::vector<Ref> objects{w.string("$null")};
  auto add = [&](Ref r) {
    objects.push_back(r);
    return static_cast<uint64_t>(objects.size() - 1);
  };
  auto dict = [&](const std::vector<std::pair<const char*, Ref>>& items) {
    const Ref d = w.reserve();
    std::vector<Ref> keys, values;
    for (const auto& [k, v] : items) {
      keys.push_back(w.key(k));
      values.push_back(v);
    }
    w.setDict(d, keys, values);
    return d;
  };
  auto array = [&](const std::vector<Ref>& items) {
    const Ref a = w.reserve();
    w.setArray(a, items);
    return a;
  };
  auto classEntry = [&](const char* name) {
    return add(dict({{"$classname", w.string(name)},
                     {"$classes", array({w.string(name), w.string("NSObject")})}}));
  };
  const uint64_t dictionaryClass = classEntry("NSDictionary");
  const uint64_t arrayClass = classEntry("NSArray");
  const uint64_t requestClass = classEntry("KRXPCRequest");

  const uint64_t value = add(w.string(std::string(shape.valueBytes, 'v')));
  std::vector<Ref> keyRefs, valueRefs;
  for (size_t i = 0; i < shape.entries; ++i) {
    keyRefs.push_back(w.uid(add(w.string("k" + std::to_string(i)))));
    valueRefs.push_back(w.uid(value));
  }
  const uint64_t shared = add(dict({{"$class", w.uid(dictionaryClass)},
                                    {"NS.keys", array(keyRefs)},
                                    {"NS.objects", array(valueRefs)}}));
  const uint64_t pad =
      add(dict({{"$class", w.uid(arrayClass)},
                {"NS.objects", array(std::vector<Ref>(shape.references, w.uid(shared)))}}));
  const uint64_t paramsKey = add(w.string("KRXPCRequestParamsKey"));
  const uint64_t padKey = add(w.string("pad"));
  const uint64_t text = add(w.string(R"({"cmd":"policyfetch","version":0})"));
  const uint64_t info = add(dict({{"$class", w.uid(dictionaryClass)},
                                  {"NS.keys", array({w.uid(paramsKey), w.uid(padKey)})},
                                  {"NS.objects", array({w.uid(text), w.uid(pad)})}}));
  const uint64_t request = add(dict({{"$class", w.uid(requestClass)},
                                     {"TargetEncodingKey", w.integer(0x20)},
                                     {"ActionEncodingKey", w.integer(7000)},
                                     {"RequestInfoEncodingKey", w.uid(info)}}));
  for (size_t i = 0; i < shape.fillers; ++i) add(w.integer(0));
  w.setArray(objectsList, objects);

  const Ref top = dict({{"root", w.uid(pad)},
                        {"kind", w.integer(1)},
                        {"selector", w.string("executeRequest:withResponseHandler:")},
                        {"replyNumber", w.integer(1)},
                        {"argumentCount", w.integer(1)},
                        {"arg0", w.uid(request)}});
  const Ref archiver = w.string("NSKeyedArchiver");
  const Ref version = w.integer(100000);
  w.setDict(
      root,
      std::vector<Ref>{w.key("$archiver"), w.key("$version"), w.key("$top"), w.key("$objects")},
      std::vector<Ref>{archiver, version, top, objectsList});
  auto bytes = w.finish(root, korv::ipc::kMaxArchiveSize);
  if (!bytes) return {};
  return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

}  // namespace korv::test

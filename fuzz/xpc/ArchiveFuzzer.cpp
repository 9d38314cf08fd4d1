// libFuzzer target for the keyed-archive decoder of the XPC stand-in: the
// structure check of the binary property list, the archive's own rules, the
// message envelope as a connection reads it, and the record decoders behind
// the nine allowed classes. Whatever decodes must encode again, and every
// list the check accepts must read in place as libplist reads it.
//
//   build/<dir>/fuzz/fuzz_xpc_archive fuzz/corpus/fuzz_xpc_archive -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/KeyedArchive.h"
#include "support/LibplistOracle.h"
#include "xpc/KRAXPCProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const korv::ipc::ClassSet classes = KRXPCAllowedClasses();
  if (auto v = korv::test::compareWithLibplist(data, size); !v.difference.empty()) {
    std::fprintf(stderr, "read in place unlike libplist: %s\n", v.difference.c_str());
    __builtin_trap();
  }
  auto opened = korv::ipc::KeyedUnarchiver::open(data, size);
  if (!opened) return 0;
  auto& archive = *opened;
  // The envelope, read the way a connection reads it.
  (void)archive->decodeInt64ForKey("kind");
  (void)archive->decodeStringForKey("selector");
  (void)archive->decodeInt64ForKey("replyNumber");
  for (const char* key : {"root", "arg0", "arg1"}) {
    auto value = archive->decodeObjectOfClasses(classes, key);
    if (archive->failed()) return 0;
    if (value) {
      (void)fnd::describe(*value);
      auto again = korv::ipc::KeyedArchiver::archivedDataWithRootObject(*value);
      if (again) {
        auto back = korv::ipc::KeyedUnarchiver::unarchivedObjectOfClasses(classes, again->data(),
                                                                          again->size());
        if (!back) __builtin_trap();  // what we wrote ourselves must read back
      }
    }
  }
  return 0;
}

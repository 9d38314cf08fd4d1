// A RUM request's keyed archive built with libplist alone, for the
// benchmarks that compare our archive path with libplist doing the least
// work for the same tree (bench_xpc's floor, bench_xpc_archive).
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>

namespace korv::bench {

// The keyed archive's shape, built with libplist alone: "$top" with the
// envelope's entries, "$objects" with the record, its dictionary and the
// strings. What a minimal writer of the same archive has to build.
inline plist_t archiveTree(const std::string& selector, const std::string& key,
                           const std::string& value, const char* recordClass) {
  auto uid = [](uint64_t v) { return plist_new_uid(v); };
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_array_append_item(objects, plist_new_string(selector.c_str()));  // 1
  plist_t record = plist_new_dict();                                     // 2
  plist_dict_set_item(record, "$class", uid(3));
  plist_dict_set_item(record, "TargetEncodingKey", plist_new_uint(0x20));
  plist_dict_set_item(record, "ActionEncodingKey", plist_new_uint(7000));
  plist_dict_set_item(record, "RequestInfoEncodingKey", uid(4));
  plist_array_append_item(objects, record);
  plist_t cls = plist_new_dict();  // 3
  plist_dict_set_item(cls, "$classname", plist_new_string(recordClass));
  plist_t classes = plist_new_array();
  plist_array_append_item(classes, plist_new_string(recordClass));
  plist_array_append_item(classes, plist_new_string("NSObject"));
  plist_dict_set_item(cls, "$classes", classes);
  plist_array_append_item(objects, cls);
  plist_t info = plist_new_dict();  // 4
  plist_dict_set_item(info, "$class", uid(5));
  plist_t keys = plist_new_array(), vals = plist_new_array();
  plist_array_append_item(keys, uid(6));
  plist_array_append_item(vals, uid(7));
  plist_dict_set_item(info, "NS.keys", keys);
  plist_dict_set_item(info, "NS.objects", vals);
  plist_array_append_item(objects, info);
  plist_t dcls = plist_new_dict();  // 5
  plist_dict_set_item(dcls, "$classname", plist_new_string("NSDictionary"));
  plist_array_append_item(objects, dcls);
  plist_array_append_item(objects, plist_new_string(key.c_str()));    // 6
  plist_array_append_item(objects, plist_new_string(value.c_str()));  // 7
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "kind", plist_new_uint(1));
  plist_dict_set_item(top, "selector", uid(1));
  plist_dict_set_item(top, "replyNumber", plist_new_uint(1));
  plist_dict_set_item(top, "argumentCount", plist_new_uint(1));
  plist_dict_set_item(top, "arg0", uid(2));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  return root;
}

}  // namespace korv::bench

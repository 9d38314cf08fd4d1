#include "platform/ipc/ClassSet.h"

namespace korv::ipc {

std::string_view foundationBaseClass(std::string_view archivedName) {
  // The mutable Foundation subclasses an archive may name, mapped to the
  // class whose layout they share. Fixed here: an archive's own "$classes"
  // list is never trusted for this.
  if (archivedName == "NSMutableArray") return kNSArray;
  if (archivedName == "NSMutableDictionary") return kNSDictionary;
  if (archivedName == "NSMutableString") return kNSString;
  if (archivedName == "NSMutableData") return kNSData;
  return archivedName;
}

ClassSet::ClassSet(std::initializer_list<ClassDescription> classes) {
  for (const auto& c : classes) insert(c);
}

void ClassSet::insert(ClassDescription description) {
  auto name = description.name;
  classes_.insert_or_assign(std::move(name), std::move(description));
}

const ClassDescription* ClassSet::find(std::string_view archivedName) const {
  auto it = classes_.find(archivedName);
  if (it == classes_.end()) it = classes_.find(foundationBaseClass(archivedName));
  return it == classes_.end() ? nullptr : &it->second;
}

bool ClassSet::allows(std::string_view archivedName) const {
  return find(archivedName) != nullptr;
}

std::vector<std::string> ClassSet::names() const {
  std::vector<std::string> out;
  out.reserve(classes_.size());
  for (const auto& [name, _] : classes_) out.push_back(name);
  return out;
}

}  // namespace korv::ipc

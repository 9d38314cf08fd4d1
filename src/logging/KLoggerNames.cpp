// Which files belong to a logger: its name prefixes and the digit rule.
// Several programs, and several loggers of one program, share a log
// directory; the maintenance touches only names that pass isOwnLogFile.
#include "logging/KLogger.h"

namespace {

bool digitAfter(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  const char next = name[prefix.size()];
  return next >= '0' && next <= '9';  // ASCII only, whatever the locale
}

}  // namespace

std::string KLogger::namePrefix() const {
  std::string result = prefix_ + "_";
  if (!extraName_.empty()) result += extraName_ + "_";
  return result;
}

std::string KLogger::govPrefix() const {
  return namePrefix() + "Gov_";
}

bool KLogger::isOwnLogFile(const std::string& fileName) const {
  return digitAfter(fileName, namePrefix()) || digitAfter(fileName, govPrefix());
}

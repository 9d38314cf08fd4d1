// ZIP compression of closed log files. Not built yet: nothing is compressed.
#include "logging/KLogger.h"

void KLogger::compressOldFilesIfAny() {}
void KLogger::filterLogFilesAndOperate(const std::set<std::string>&, const std::set<std::string>&,
                                       const std::function<void(const Poco::DirectoryIterator&)>&) {}
bool KLogger::createZipAndReplace(const std::string&) { return false; }
bool KLogger::createZipArchive(const std::string&, const std::list<std::string>&) { return false; }

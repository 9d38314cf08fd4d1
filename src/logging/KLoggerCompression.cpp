// ZIP compression of closed log files (monitor thread only).
//
// Each closed "<name>.log" of this logger becomes "<name>.log.zip" beside it:
// one deflate entry named like the file, stamped with the file's
// modification time (UTC). The source is deleted only once its archive was
// written in full with the source's records; any failure (a source that
// cannot be read included) leaves the source, and the next pass builds the
// archive again.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <Poco/DateTime.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include "logging/KLogger.h"
#include "logging/LogFileLock.h"
#include "utils/ExceptionLogOptions.h"
#include "utils/FileUtils.h"

namespace {

CMessageContext severity(int32_t value) {
  CMessageContext context;
  context.severity = value;
  return context;
}

void appendZip(std::string& name) {
  static const std::string kZip = ".zip";
  if (name.size() < kZip.size() || name.compare(name.size() - kZip.size(), kZip.size(), kZip) != 0)
    name += kZip;
}

// An archive left at `archivePath` by an earlier pass is deleted before a
// new one is written there; false (and logged) when it cannot be.
bool removeOldArchive(const std::string& archivePath) {
  try {
    Poco::File archive(archivePath);
    if (archive.exists()) {
      KRUtils::Logging::log(KRUtils::Logging::kInfo, "Deleting file %s", archivePath);
      archive.remove(false);
    }
  } catch (const Poco::Exception& e) {
    KRUtils::Logging::log(KRUtils::Logging::kError,
                          "KLogger::createZipArchive: Exception deleting %s: %s", archivePath,
                          e.displayText());
    return false;
  } catch (const std::exception& e) {
    KRUtils::Logging::log(KRUtils::Logging::kError,
                          "KLogger::createZipArchive: Exception deleting %s: %s", archivePath,
                          e.what());
    return false;
  }
  return true;
}

}  // namespace

void KLogger::compressOldFilesIfAny() {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(monitorSequence_);
  if (prefix_.empty()) return;
  const CMessageContext error = severity(KRUtils::Logging::kError);
  try {
    const std::string current = currentLogFileName();
    const korv::logging::LogNames own = names();
    KRUtils::FileUtils::findFilesAndOperate(
        logDirectory_, {own.namePrefix()}, {".log"}, {current},
        [&](const Poco::DirectoryIterator& it) {
          if (korv::logging::chosenForCompression(own, it.name(), current)) {
            createZipAndReplace(it.name());
          }
        },
        this);
    // The recorded names follow their archives, so that the cleanup's skip
    // rules keep protecting this run's first and previous files.
    korv::foundation::MutexLock lock(fileMutex_);
    if (!previousLogFiles_.empty()) {
      appendZip(initialLogFileName_);
      for (auto& name : previousLogFiles_) appendZip(name);
    }
  } catch (const std::runtime_error& e) {
    logMessagePF(error, "[compressOldFiles] Runtime error: %s", e.what());
    throw;
  } catch (const std::exception& e) {
    logMessagePF(error, "[compressOldFiles] Error occurred: %s", e.what());
  } catch (...) {
    logMessagePF(error, "[compressOldFiles] unable to infer error in logCleanup");
  }
}

bool KLogger::createZipAndReplace(const std::string& fileName) {
  const CMessageContext error = severity(KRUtils::Logging::kError);
  if (fileName.empty()) {
    logMessagePF(error, "[createZipAndReplace] Empty fileName.");
    return false;
  }
  const std::string path = logDirectory_ + "/" + fileName;
  Poco::Path parsed;
  if (!parsed.tryParse(path)) {
    logMessagePF(error, "[createZipAndReplace] FilePath %s not valid.", path);
    return false;
  }
  bool isFile = false;
  try {
    Poco::File file(path);
    isFile = file.exists() && file.isFile();
  } catch (...) {
    isFile = false;  // vanished or unreadable: reported as not a file
  }
  if (!isFile) {
    logMessagePF(error, "[createZipAndReplace] %s is not a file.", path);
    return false;
  }
  // Held until the source is deleted: no logger may write to it meanwhile.
  const korv::logging::FileHold hold(path);
  if (hold.state() == korv::logging::FileHold::State::InUse) {
    logMessagePF(severity(KRUtils::Logging::kDebugLow),
                 "[createZipAndReplace] Left %s alone: open in a running logger", path);
    return false;
  }
  if (!hold.mayTouch() && hold.state() != korv::logging::FileHold::State::Unverified) {
    logMessagePF(error, "[createZipAndReplace] %s is not a file.", path);
    return false;
  }
  const std::string archivePath = path + ".zip";
  if (!createZipArchive(archivePath, {path})) {
    logMessagePF(error, "[createZipAndReplace] Failed to zip %s file.", path);
    return false;
  }
  const auto guard = ExceptionLogOptions::swallowAll(
      "[createZipAndReplace]: ", ExceptionLogOptions::makeContext(fmt::sprintf("delete %s", path)),
      this);
  if (!runGuarded(guard, [&] { Poco::File(path).remove(false); })) return false;
  logMessagePF(severity(KRUtils::Logging::kDebugLow),
               "[createZipAndReplace] Successfully compressed %s to %s", path, archivePath);
  return true;
}

bool KLogger::createZipArchive(const std::string& archivePath,
                               const std::list<std::string>& files) {
  if (!removeOldArchive(archivePath)) return false;

  const auto guard = ExceptionLogOptions::swallowAll(
      "[createZipArchive]: ",
      ExceptionLogOptions::makeContext(fmt::sprintf("creating compressed file %s", archivePath)),
      this);
  bool opened = false;
  // Set when a listed file could not be read into the archive: an archive
  // without its records never counts as written, or the caller would
  // delete the only copy of them.
  bool inputMissing = false;
  const bool completed = runGuarded(guard, [&] {
    std::ofstream out(archivePath, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw Poco::CreateFileException(archivePath);
    opened = true;
    Poco::Zip::Compress compress(out, true, false);
    for (const auto& file : files) {
      if (file.empty() || file == archivePath) continue;
      // Set when an entry was started but not finished: the archive is then
      // damaged as a whole, not just missing that entry.
      bool entryBroken = false;
      const auto fileGuard = ExceptionLogOptions::swallowAll(
          "[createZipArchive]: ",
          ExceptionLogOptions::makeContext(fmt::sprintf("compressing %s", file)), this);
      const bool added = runGuarded(fileGuard, [&] {
        Poco::File source(file);
        if (!source.exists() || !source.isFile()) throw Poco::FileNotFoundException(file);
        std::ifstream in(file, std::ios::binary);
        if (!in.is_open()) throw Poco::OpenFileException(file);
        const Poco::DateTime modified(source.getLastModified());  // UTC
        entryBroken = true;
        // Streamed in POCO's 8 KiB chunks; the file is never read whole.
        compress.addFile(in, modified, Poco::Path(file).getFileName(),
                         Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
        entryBroken = in.bad() || !out.good();
      });
      if (entryBroken || !out.good()) throw Poco::WriteFileException(archivePath);
      if (!added) inputMissing = true;
    }
    compress.close();  // writes the central directory
    out.flush();
    out.close();
    // A full disk shows up here at the latest; a short archive must never
    // count as written, or its source would be deleted.
    if (out.fail()) throw Poco::WriteFileException(archivePath);
  });
  const bool written = completed && !inputMissing;
  if (!written && opened) {
    std::error_code ignored;
    std::filesystem::remove(archivePath, ignored);  // never leave a damaged archive behind
  }
  return written;
}

// Static and guest code objects, signing information and the validity check.
#include "platform/security/Security.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/libproc/Libproc.h"
#include "platform/security/AuditToken.h"
#include "platform/security/CodeSignature.h"
#include "platform/security/PathControl.h"

namespace korv::security {

namespace {

std::string nameEntry(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string oneLine(X509_NAME* name) {
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

bool startTimeMatches(pid_t pid, uint32_t pidVersion) {
  auto start = security::processStartTime(pid);
  return start && static_cast<uint32_t>(*start) == pidVersion;
}

// A directory held open for the time one code object is made (the
// descriptor owned as an executable's is; -1 when it cannot be opened).
FileHandle openDirectory(const std::string& path) {
  return FileHandle(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The directory part and the last component of a path ("" and the path for
// a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The sidecar `name` in `directory`, read once.
std::pair<OSStatus, std::shared_ptr<const ParsedSignature>> readSidecar(int directory,
                                                                        const std::string& name) {
  auto parsed = std::make_shared<ParsedSignature>();
  const OSStatus status = readSignatureAt(directory, name, parsed.get());
  if (status != errSecSuccess) return {status, nullptr};
  return {status, std::move(parsed)};
}

// The code object of the executable `name` in `directory`: the executable
// opened (with `openFlags` added) and its sidecar read, both relative to
// that one directory.
OSStatus staticCodeAt(int directory, const std::string& name, const std::string& path,
                      int openFlags, SecStaticCodeRef* staticCode) {
  if (name.empty()) return errSecCSStaticCodeNotFound;
  struct stat st {};
  auto image = openImageAt(directory, name, openFlags);
  if (image) {
    if (::fstat(image->fd(), &st) != 0) return errSecCSStaticCodeNotFound;
  } else {
    // Code this process may run but not read (mode 0711, say) is still
    // code; its bytes cannot be hashed, so it can never be valid.
    if (errno != EACCES && errno != EPERM) return errSecCSStaticCodeNotFound;
    const int statFlags = (openFlags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(directory, name.c_str(), &st, statFlags) != 0) return errSecCSStaticCodeNotFound;
  }
  if (!S_ISREG(st.st_mode)) return errSecCSBadObjectFormat;
  auto [status, signature] = readSidecar(directory, name + kSidecarSuffix);
  *staticCode =
      std::make_shared<const SecStaticCode>(path, std::move(image), status, std::move(signature));
  return errSecSuccess;
}

}  // namespace

// --- objects -------------------------------------------------------------

SecCertificate::SecCertificate(X509* x509) : x509_(x509) {
  X509_up_ref(x509_);
}

SecCertificate::~SecCertificate() {
  X509_free(x509_);
}

std::string SecCertificate::subjectSummary() const {
  std::string cn = nameEntry(X509_get_subject_name(x509_), NID_commonName);
  return cn.empty() ? oneLine(X509_get_subject_name(x509_)) : cn;
}

std::string SecCertificate::description() const {
  std::string issuer = nameEntry(X509_get_issuer_name(x509_), NID_commonName);
  return "<cert> s: " + subjectSummary() + " i: " + issuer;
}

SecCertificateRef certificateFromValue(const fnd::Value& value) {
  auto ref = std::get_if<fnd::ObjectRef>(&value.storage());
  if (!ref) return nullptr;
  return std::dynamic_pointer_cast<const SecCertificate>(*ref);
}

SecStaticCode::SecStaticCode(std::string path, std::shared_ptr<const FileHandle> image,
                             OSStatus signatureStatus,
                             std::shared_ptr<const ParsedSignature> signature)
    : path_(std::move(path)),
      image_(std::move(image)),
      signatureStatus_(signatureStatus),
      signature_(std::move(signature)) {}

std::string SecStaticCode::description() const {
  return "<SecStaticCode " + path_ + ">";
}

SecCode::SecCode(pid_t pid, std::string path, std::shared_ptr<const FileHandle> image)
    : pid_(pid), path_(std::move(path)), image_(std::move(image)) {}

std::string SecCode::description() const {
  return "<SecCode pid " + std::to_string(pid_) + " " + path_ + ">";
}

// --- code objects --------------------------------------------------------

OSStatus SecStaticCodeCreateWithPath(const fnd::URL& url, SecCSFlags flags,
                                     SecStaticCodeRef* staticCode) {
  if (!staticCode) return errSecCSObjectRequired;
  *staticCode = nullptr;
  if (url.path.empty()) return errSecCSStaticCodeNotFound;
  const auto [directory, name] = splitPath(url.path);
  if (directory.empty()) return staticCodeAt(AT_FDCWD, name, url.path, 0, staticCode);
  const FileHandle held = openDirectory(directory);
  if (held.fd() < 0) return errSecCSStaticCodeNotFound;
  // The executable may be reached through a symbolic link (the file it
  // names is opened); its sidecar may not.
  return staticCodeAt(held.fd(), name, url.path, 0, staticCode);
}

OSStatus SecStaticCodeCreateAt(int directory, const std::string& name, const std::string& path,
                               SecCSFlags flags, SecStaticCodeRef* staticCode) {
  if (!staticCode) return errSecCSObjectRequired;
  *staticCode = nullptr;
  if (directory < 0 || name.empty() || name.find('/') != std::string::npos) {
    return errSecCSStaticCodeNotFound;
  }
  return staticCodeAt(directory, name, path, O_NOFOLLOW, staticCode);
}

OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const fnd::Dictionary& attributes,
                                        SecCSFlags flags, SecCodeRef* guest) {
  if (!guest) return errSecCSObjectRequired;
  *guest = nullptr;
  if (host) return errSecCSNoSuchCode;  // only the system hosts guests here
  if (attributes.size() != 1) return errSecCSUnsupportedGuestAttributes;
  const fnd::Value* audit = fnd::find(attributes, kSecGuestAttributeAudit);
  if (!audit) return errSecCSUnsupportedGuestAttributes;
  if (!audit->data()) return errSecCSInvalidAttributeValues;
  auto token = security::AuditToken::fromBytes(audit->data()->bytes);
  if (!token) return errSecCSInvalidAttributeValues;
  const pid_t pid = token->pid();
  if (pid <= 0) return errSecCSNoSuchCode;
  // The start time in the pid-version word tells the process the token was
  // made for from a later one that got the same pid.
  if (!startTimeMatches(pid, token->pidVersion())) return errSecCSNoSuchCode;

  char path[PROC_PIDPATHINFO_MAXSIZE];
  std::string executable;
  if (proc_pidpath(pid, path, sizeof path) > 0) executable = path;
  // The image that really runs. Linux lets this process read it only for
  // its own user's processes (or when privileged); otherwise the guest has
  // no code this process can check (SecCodeCopyStaticCode says so).
  auto image = openImage("/proc/" + std::to_string(pid) + "/exe");
  // Checked again: what was read above must belong to the same process.
  if (!startTimeMatches(pid, token->pidVersion())) return errSecCSNoSuchCode;
  *guest = std::make_shared<const SecCode>(pid, std::move(executable), std::move(image));
  return errSecSuccess;
}

GuestCodeSource guestCodeSource(const GuestImageFacts& facts) {
  if (!facts.imageReadable || !facts.hasPath) return GuestCodeSource::NotFound;
  if (facts.pathNamesImage) return GuestCodeSource::RunningImage;
  if (facts.imageDeleted && facts.imageOwnedByRoot && facts.rootControlsPath &&
      facts.sameFileSystem) {
    return GuestCodeSource::FileAtPath;
  }
  return GuestCodeSource::Changed;
}

namespace {

// The code of the file that replaced a deleted image, opened through the
// directory the walk that proved root alone controls it holds; `changed`
// when the file opened is not the one the walk checked (renamed there
// since).
OSStatus installedStaticCode(const ControlledPath& installed, const std::string& path,
                             OSStatus changed, SecStaticCodeRef* staticCode) {
  SecStaticCodeRef file;
  const OSStatus status =
      staticCodeAt(installed.directory(), installed.name(), path, O_NOFOLLOW, &file);
  if (status != errSecSuccess) return status;
  struct stat opened {};
  if (!file->image() || ::fstat(file->image()->fd(), &opened) != 0 ||
      opened.st_dev != installed.status().st_dev || opened.st_ino != installed.status().st_ino) {
    return changed;
  }
  *staticCode = std::move(file);
  return errSecSuccess;
}

// SecCodeCopyStaticCode, and with `followInstalled` its variant for an
// image root replaced (SecCodeCopyInstalledStaticCode).
OSStatus copyGuestStaticCode(const SecCodeRef& code, bool followInstalled,
                             SecStaticCodeRef* staticCode) {
  if (!staticCode) return errSecCSObjectRequired;
  *staticCode = nullptr;
  if (!code) return errSecCSInvalidObjectRef;
  // No image: the process belongs to another user and its executable is
  // hidden. Nothing else names its code; the path it was started from, let
  // alone its arguments, may name any file.
  GuestImageFacts facts;
  struct stat running {};
  facts.imageReadable = code->image() && ::fstat(code->image()->fd(), &running) == 0;
  facts.hasPath = !code->path().empty();
  if (!facts.imageReadable || !facts.hasPath) return errSecCSStaticCodeNotFound;
  facts.imageDeleted = running.st_nlink == 0;
  facts.imageOwnedByRoot = running.st_uid == 0;
  // The signature beside the path describes the running image only while
  // the path still names that very file. The file at the path and the
  // sidecar are looked up in one directory, held open, so the sidecar read
  // is the one beside the file compared.
  const auto [directory, name] = splitPath(code->path());
  const FileHandle held = openDirectory(directory.empty() ? "." : directory);
  struct stat onDisk {};
  facts.pathNamesImage = !facts.imageDeleted && held.fd() >= 0 && !name.empty() &&
                         ::fstatat(held.fd(), name.c_str(), &onDisk, 0) == 0 &&
                         S_ISREG(onDisk.st_mode) && onDisk.st_dev == running.st_dev &&
                         onDisk.st_ino == running.st_ino;
  // A deleted image may have been replaced by root: the file at its path
  // then counts only through a walk that proves root alone controls it,
  // and is opened through the directory that walk holds.
  std::optional<ControlledPath> installed;
  if (followInstalled && facts.imageDeleted) {
    if (auto walked = openControlledPath(code->path(), FileKind::Regular, 0)) {
      facts.rootControlsPath = true;
      facts.sameFileSystem = walked->status().st_dev == running.st_dev;
      installed.emplace(std::move(*walked));
    }
  }
  const OSStatus changed = followInstalled ? errSecCSStaticCodeChanged : errSecCSStaticCodeNotFound;
  switch (guestCodeSource(facts)) {
    case GuestCodeSource::RunningImage: {
      auto [status, signature] = readSidecar(held.fd(), name + kSidecarSuffix);
      *staticCode = std::make_shared<const SecStaticCode>(code->path(), code->image(), status,
                                                          std::move(signature));
      return errSecSuccess;
    }
    case GuestCodeSource::FileAtPath:
      return installedStaticCode(*installed, code->path(), changed, staticCode);
    case GuestCodeSource::Changed:
      return changed;
    case GuestCodeSource::NotFound:
      break;
  }
  return errSecCSStaticCodeNotFound;
}

}  // namespace

OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                               SecStaticCodeRef* staticCode) {
  return copyGuestStaticCode(code, false, staticCode);
}

OSStatus SecCodeCopyInstalledStaticCode(const SecCodeRef& code, SecCSFlags flags,
                                        SecStaticCodeRef* staticCode) {
  return copyGuestStaticCode(code, true, staticCode);
}

OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                       fnd::Dictionary* information) {
  if (!information) return errSecCSObjectRequired;
  if (!code) return errSecCSInvalidObjectRef;
  fnd::Dictionary info{{kSecCodeInfoMainExecutable, fnd::Value(fnd::URL{code->path()})}};
  const OSStatus status = code->signatureStatus();
  if (status == errSecCSUnsigned) {
    *information = std::move(info);
    return errSecSuccess;
  }
  if (status != errSecSuccess) return status;
  if (!code->signature()) return errSecCSSignatureInvalid;

  const ParsedSignature& signature = *code->signature();
  const CodeDirectory& cd = signature.directory;
  info.emplace(kSecCodeInfoIdentifier, fnd::Value(cd.identifier));
  if (cd.infoPlist) info.emplace(kSecCodeInfoPList, fnd::Value(*cd.infoPlist));
  if (cd.entitlements) info.emplace(kSecCodeInfoEntitlementsDict, fnd::Value(*cd.entitlements));
  if (flags & kSecCSSigningInformation) {
    // The team is the signer's, as the platform's developer certificates
    // carry it; the code directory's own claim only counts in the validity
    // check.
    if (auto team = organisationalUnit(signature.certificates.front()->x509())) {
      info.emplace(kSecCodeInfoTeamIdentifier, fnd::Value(*team));
    }
    fnd::Array certificates;
    for (const auto& c : signature.certificates) certificates.emplace_back(fnd::ObjectRef(c));
    info.emplace(kSecCodeInfoCertificates, fnd::Value(std::move(certificates)));
  }
  if (flags & kSecCSDynamicInformation) {
    info.emplace(kSecCodeInfoFlags, fnd::Value(cd.flags));
  }
  *information = std::move(info);
  return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& code, SecCSFlags flags) {
  if (!code) return errSecCSInvalidObjectRef;
  OSStatus status = code->signatureStatus();
  if (status != errSecSuccess) return status;
  if (!code->signature()) return errSecCSSignatureInvalid;
  const ParsedSignature& signature = *code->signature();
  status = verifySignature(signature);
  if (status != errSecSuccess) return status;
  // The bytes of the descriptor opened with the code object, not of
  // whatever the path names by now.
  if (!code->image()) return errSecCSStaticCodeNotFound;
  auto sha = sha256OfFile(code->image()->fd());
  if (!sha) return errSecCSStaticCodeNotFound;
  return *sha == signature.directory.sha256 ? errSecSuccess : errSecCSSignatureFailed;
}

}  // namespace korv::security

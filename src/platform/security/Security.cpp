// Static and guest code objects, signing information and the validity check.
#include "platform/security/Security.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/libproc/Libproc.h"
#include "platform/security/AuditToken.h"
#include "platform/security/CodeSignature.h"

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

SecStaticCode::SecStaticCode(std::string path, std::shared_ptr<const FileHandle> image)
    : path_(std::move(path)), image_(std::move(image)) {}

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
  struct stat st {};
  if (::stat(url.path.c_str(), &st) != 0) return errSecCSStaticCodeNotFound;
  if (!S_ISREG(st.st_mode)) return errSecCSBadObjectFormat;
  *staticCode = std::make_shared<const SecStaticCode>(url.path, nullptr);
  return errSecSuccess;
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
  auto image = FileHandle::open("/proc/" + std::to_string(pid) + "/exe");
  // Checked again: what was read above must belong to the same process.
  if (!startTimeMatches(pid, token->pidVersion())) return errSecCSNoSuchCode;
  *guest = std::make_shared<const SecCode>(pid, std::move(executable), std::move(image));
  return errSecSuccess;
}

OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                               SecStaticCodeRef* staticCode) {
  if (!staticCode) return errSecCSObjectRequired;
  *staticCode = nullptr;
  if (!code) return errSecCSInvalidObjectRef;
  // No image: the process belongs to another user and its executable is
  // hidden. Nothing else names its code; the path it was started from, let
  // alone its arguments, may name any file.
  if (!code->image() || code->path().empty()) return errSecCSStaticCodeNotFound;
  // The signature beside the path describes the running image only while
  // the path still names that very file: a deleted image (no links left) or
  // another file renamed over the path has no signature of its own on disk.
  struct stat running {};
  struct stat onDisk {};
  if (::fstat(code->image()->fd(), &running) != 0 || running.st_nlink == 0) {
    return errSecCSStaticCodeNotFound;
  }
  if (::stat(code->path().c_str(), &onDisk) != 0 || !S_ISREG(onDisk.st_mode) ||
      onDisk.st_dev != running.st_dev || onDisk.st_ino != running.st_ino) {
    return errSecCSStaticCodeNotFound;
  }
  *staticCode = std::make_shared<const SecStaticCode>(code->path(), code->image());
  return errSecSuccess;
}

OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                       fnd::Dictionary* information) {
  if (!information) return errSecCSObjectRequired;
  if (!code) return errSecCSInvalidObjectRef;
  fnd::Dictionary info{{kSecCodeInfoMainExecutable, fnd::Value(fnd::URL{code->path()})}};
  ParsedSignature signature;
  OSStatus status = readSignature(code->path(), &signature);
  if (status == errSecCSUnsigned) {
    *information = std::move(info);
    return errSecSuccess;
  }
  if (status != errSecSuccess) return status;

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
  ParsedSignature signature;
  OSStatus status = readSignature(code->path(), &signature);
  if (status != errSecSuccess) return status;
  status = verifySignature(signature);
  if (status != errSecSuccess) return status;
  auto sha = code->image() ? sha256OfFile(code->image()->fd()) : sha256OfPath(code->path());
  if (!sha) return errSecCSStaticCodeNotFound;
  return *sha == signature.directory.sha256 ? errSecSuccess : errSecCSSignatureFailed;
}

}  // namespace korv::security

// The Security-framework stand-in: static and guest code objects, signing
// information, the static-code validity check and basic X.509 trust.
//
// A code signature is a sidecar file beside the executable, named after it
// with ".codesig" appended (CodeSignature.h describes its content). The team
// identifier is the signing certificate's organisational unit (subject OU).
//
//   SecStaticCodeCreateWithPath   existing regular file required; a file
//                                 without sidecar is unsigned code
//   SecStaticCodeCreateAt         the same for a name in a directory held
//                                 open (a path checked by PathControl.h)
//   SecCodeCopyGuestWithAttributes  {kSecGuestAttributeAudit: 32-byte token}
//                                 -> the running process, if the token's pid
//                                 still names the process it was made for
//   SecCodeCopyStaticCode         the guest's running image (/proc/<pid>/exe),
//                                 whose bytes are hashed; not found when that
//                                 image is hidden (another user's process),
//                                 deleted, or no longer the file at its path
//   SecCodeCopyInstalledStaticCode the same, except that an image deleted and
//                                 replaced by root under a path root alone
//                                 controls is judged by the file now there
//                                 (an update made while the process ran);
//                                 errSecCSStaticCodeChanged for any other
//                                 image that is no longer the file at its path
//   SecCodeCopySigningInformation by flags (0, kSecCSSigningInformation,
//                                 kSecCSDynamicInformation)
//   SecStaticCodeCheckValidity    CMS signature, code-signing EKU, SHA-256 of
//                                 the bytes now, team of the code directory
//   SecTrust*                     X509_verify_cert against the trust anchors
//                                 (trustAnchorsFile() when the build pins
//                                 one, else the default store, which honours
//                                 SSL_CERT_FILE / SSL_CERT_DIR); the
//                                 code-signing policy also demands the
//                                 code-signing usage along the chain
//
// A code object opens its executable and reads its sidecar once, when it is
// made, and answers every later question (signing information by any flags,
// the validity check, the certificates) from that one read: the bytes hashed
// are those of the descriptor opened then, and whatever is renamed over the
// executable or its sidecar afterwards changes no answer. A new code object
// reads them anew.
//
// Every function reports through its OSStatus; none throws.
// Thread safety: all objects are immutable after creation; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Value.h"
#include "platform/security/SecStatus.h"

typedef struct x509_st X509;

namespace korv::security {

using SecCSFlags = uint32_t;
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSSigningInformation = 2;
inline constexpr SecCSFlags kSecCSRequirementInformation = 4;
inline constexpr SecCSFlags kSecCSDynamicInformation = 8;

// Code-signature flags of a code directory.
inline constexpr uint32_t kSecCodeSignatureRuntime = 0x10000;  // hardened runtime

// Keys of the signing-information dictionary.
inline constexpr const char* kSecCodeInfoIdentifier = "identifier";
inline constexpr const char* kSecCodeInfoMainExecutable = "main-executable";
inline constexpr const char* kSecCodeInfoPList = "info-plist";
inline constexpr const char* kSecCodeInfoEntitlementsDict = "entitlements-dict";
inline constexpr const char* kSecCodeInfoTeamIdentifier = "teamid";
inline constexpr const char* kSecCodeInfoCertificates = "certificates";
inline constexpr const char* kSecCodeInfoFlags = "flags";

// Guest attributes.
inline constexpr const char* kSecGuestAttributeAudit = "audit";

// A certificate, shared with the X509 it wraps.
class SecCertificate final : public fnd::Object {
 public:
  // Takes one reference to `x509` (X509_up_ref); the object frees it.
  explicit SecCertificate(X509* x509);
  ~SecCertificate() override;
  SecCertificate(const SecCertificate&) = delete;
  SecCertificate& operator=(const SecCertificate&) = delete;

  X509* x509() const { return x509_; }
  std::string subjectSummary() const;  // the common name, else the one-line subject
  std::string className() const override { return "SecCertificate"; }
  std::string description() const override;

 private:
  X509* x509_;
};
using SecCertificateRef = std::shared_ptr<const SecCertificate>;

// The certificate a value holds, or nullptr.
SecCertificateRef certificateFromValue(const fnd::Value& value);

using foundation::FileHandle;  // an open executable image, shared by code objects
struct ParsedSignature;        // a sidecar as read (CodeSignature.h)

// Code on disk: an executable and its sidecar, both read when the object is
// made.
class SecStaticCode final : public fnd::Object {
 public:
  // `signatureStatus` is what reading the sidecar gave: errSecSuccess with
  // `signature`, errSecCSUnsigned, or the error that refused it.
  SecStaticCode(std::string path, std::shared_ptr<const FileHandle> image, OSStatus signatureStatus,
                std::shared_ptr<const ParsedSignature> signature);
  const std::string& path() const { return path_; }
  // The image whose bytes are hashed: the file opened when the object was
  // made (the running image, for a guest's code); nullptr when this process
  // may not read it.
  const std::shared_ptr<const FileHandle>& image() const { return image_; }
  OSStatus signatureStatus() const { return signatureStatus_; }
  // The sidecar as read; null unless signatureStatus() is errSecSuccess.
  const std::shared_ptr<const ParsedSignature>& signature() const { return signature_; }
  std::string className() const override { return "SecStaticCode"; }
  std::string description() const override;

 private:
  std::string path_;
  std::shared_ptr<const FileHandle> image_;
  OSStatus signatureStatus_;
  std::shared_ptr<const ParsedSignature> signature_;
};
using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;

// A running process, as named by an audit token.
class SecCode final : public fnd::Object {
 public:
  SecCode(pid_t pid, std::string path, std::shared_ptr<const FileHandle> image);
  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<const FileHandle>& image() const { return image_; }
  std::string className() const override { return "SecCode"; }
  std::string description() const override;

 private:
  pid_t pid_;
  std::string path_;
  std::shared_ptr<const FileHandle> image_;
};
using SecCodeRef = std::shared_ptr<const SecCode>;

OSStatus SecStaticCodeCreateWithPath(const fnd::URL& path, SecCSFlags flags,
                                     SecStaticCodeRef* staticCode);
// The code named `name` in the directory held by `directory` (an open
// descriptor, kept by the caller): the executable and its sidecar are both
// opened relative to it, neither through a symbolic link at its end.
// `path` is what the code object reports as its path.
OSStatus SecStaticCodeCreateAt(int directory, const std::string& name, const std::string& path,
                               SecCSFlags flags, SecStaticCodeRef* staticCode);
// `host` must be null (the system as host).
OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const fnd::Dictionary& attributes,
                                        SecCSFlags flags, SecCodeRef* guest);
OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                               SecStaticCodeRef* staticCode);

// Where the code of a running guest is read from, decided from what its
// image and the path it was started from show now.
enum class GuestCodeSource {
  RunningImage,  // the path names the running image: its bytes, the sidecar beside it
  FileAtPath,    // the image was replaced by root: the file now at the path stands for it
  Changed,       // the image is no longer the file at its path, and nothing speaks for it
  NotFound,      // no image this process may read, or no path
};
struct GuestImageFacts {
  bool imageReadable = false;   // this process holds the running image open
  bool hasPath = false;         // the path the image was started from is known
  bool pathNamesImage = false;  // that path names the running image's file itself
  bool imageDeleted = false;    // the image has no link left (st_nlink 0)
  bool imageOwnedByRoot = false;
  // Root alone controls the regular file at the path and every directory
  // above it (openControlledPath(path, FileKind::Regular, 0)).
  bool rootControlsPath = false;
  // That file lives on the image's file system, as a file renamed over the
  // image's name does.
  bool sameFileSystem = false;
};
// A deleted image counts as replaced by root only when it was root's own,
// and root alone controls the file that took its name on the same file
// system: then no unprivileged user can have put either there, and what runs
// is an earlier version of what root installed. Anything else that is no
// longer the file at its path is Changed.
GuestCodeSource guestCodeSource(const GuestImageFacts& facts);

// SecCodeCopyStaticCode for a process that may have outlived an update of
// its own executable (guestCodeSource): for FileAtPath the code object of
// the file at the path, opened with its sidecar through the directory the
// ownership check walked to and holds; errSecCSStaticCodeChanged for
// Changed; errSecCSStaticCodeNotFound for NotFound.
OSStatus SecCodeCopyInstalledStaticCode(const SecCodeRef& code, SecCSFlags flags,
                                        SecStaticCodeRef* staticCode);
OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                       fnd::Dictionary* information);
// No requirement argument: designated requirements are not part of the
// stand-in.
OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& code, SecCSFlags flags);

// A trust policy: basic X.509, or code signing (basic X.509 plus the
// code-signing extended key usage on the leaf, and no intermediate whose
// extended key usage excludes it).
class SecPolicy final : public fnd::Object {
 public:
  enum class Kind { BasicX509, CodeSigning };
  explicit SecPolicy(Kind kind = Kind::BasicX509) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string className() const override { return "SecPolicy"; }
  std::string description() const override {
    return kind_ == Kind::CodeSigning ? "Code Signing" : "Basic X.509";
  }

 private:
  Kind kind_;
};
using SecPolicyRef = std::shared_ptr<const SecPolicy>;

class SecTrust final : public fnd::Object {
 public:
  SecTrust(std::vector<SecCertificateRef> certificates, SecPolicyRef policy);
  const std::vector<SecCertificateRef>& certificates() const { return certificates_; }
  const SecPolicyRef& policy() const { return policy_; }
  std::string className() const override { return "SecTrust"; }
  std::string description() const override;

 private:
  std::vector<SecCertificateRef> certificates_;
  SecPolicyRef policy_;
};
using SecTrustRef = std::shared_ptr<const SecTrust>;

SecPolicyRef SecPolicyCreateBasicX509();
// The code-signing policy (the platform's kSecPolicyAppleCodeSigning).
SecPolicyRef SecPolicyCreateCodeSigning();
// `certificates`: one SecCertificate, or an array of them with the leaf
// first. errSecParam for anything else (an empty array, other kinds).
OSStatus SecTrustCreateWithCertificates(const fnd::Value& certificates, const SecPolicyRef& policy,
                                        SecTrustRef* trust);
// True when the chain is trusted at the current time; otherwise false and,
// when `error` is given, an error of the domain "NSOSStatusErrorDomain".
bool SecTrustEvaluateWithError(const SecTrustRef& trust, std::optional<fnd::Error>* error);

// The trust anchors SecTrustEvaluateWithError uses: the file the build pins
// (korv::build::kTrustAnchorsFile), or "" for the default store.
std::string trustAnchorsFile();
// SecTrustEvaluateWithError against the roots in `anchorsFile` alone (PEM),
// or against the default store when it is "".
bool evaluateTrustWithAnchors(const SecTrustRef& trust, const std::string& anchorsFile,
                              std::optional<fnd::Error>* error);

inline constexpr const char* kNSOSStatusErrorDomain = "NSOSStatusErrorDomain";

}  // namespace korv::security

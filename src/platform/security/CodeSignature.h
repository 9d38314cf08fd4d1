// The code-signature sidecar: "<executable>.codesig", a DER CMS SignedData
// with attached content. The content is the code directory, a JSON object:
//
//   {
//     "format": "korv-codesig-1",
//     "identifier": "com.google.Chrome",          code identifier
//     "teamIdentifier": "EQHXZ8M8AV",              must equal the signer's OU
//     "flags": 65536,                              code-signature flags
//     "sha256": "<64 lowercase hex digits>",       of the executable's bytes
//     "infoPlist": { "CFBundleIdentifier": ..., ... },   optional
//     "entitlements": { ... }                             optional
//   }
//
// The CMS embeds the signing certificate (the signer) and its intermediates.
// Parsing the sidecar does not verify it; verifySignature() does.
//
// Thread safety: stateless functions; an image's FileHandle is shared
// immutable and may be read from any thread (pread, no shared offset).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"
#include "platform/security/Security.h"

namespace korv::security {

inline constexpr const char* kCodeDirectoryFormat = "korv-codesig-1";
inline constexpr const char* kSidecarSuffix = ".codesig";
// Real sidecars are a few kilobytes (a code directory and three
// certificates); anything far larger is not ours and is not read.
inline constexpr size_t kMaxSidecarBytes = 1 << 20;

// An open, read-only executable image (a FileHandle shared by the code
// objects made from it); a code object hashes the bytes of this descriptor
// and never opens its path again.
using ImageHandle = std::shared_ptr<const FileHandle>;

// Opens `path` read-only; nullptr (errno set) when it cannot.
ImageHandle openImage(const std::string& path);
// Opens `name` in the directory `directory` read-only with `extraFlags`
// (O_NOFOLLOW, say); nullptr (errno set) when it cannot. Never blocks on a
// FIFO or a device.
ImageHandle openImageAt(int directory, const std::string& name, int extraFlags = 0);

struct CodeDirectory {
  std::string identifier;
  std::string teamIdentifier;
  uint32_t flags = 0;
  std::string sha256;  // lowercase hex
  std::optional<fnd::Dictionary> infoPlist;
  std::optional<fnd::Dictionary> entitlements;
};

// JSON of a code directory. Values of the dictionaries must be JSON kinds
// (null, number, string, array, dictionary); a failure when one is not.
korv::Result<std::string> encodeCodeDirectory(const CodeDirectory& directory);
korv::Result<CodeDirectory> decodeCodeDirectory(const std::string& json);

// A parsed, not yet verified signature.
struct ParsedSignature {
  std::string der;      // the sidecar's bytes
  std::string content;  // the code directory's JSON as embedded
  CodeDirectory directory;
  std::vector<SecCertificateRef> certificates;  // signer first
};

// Reads and parses the sidecar named `sidecarName` in the directory
// `directory` (a descriptor, or AT_FDCWD for a name relative to the working
// directory or absolute). The sidecar is opened once, without following a
// symbolic link at its end (O_NOFOLLOW), must be a regular file of at most
// kMaxSidecarBytes (fstat on the descriptor), and is read from that
// descriptor alone. errSecCSUnsigned when there is none,
// errSecCSSignatureInvalid when it is anything else than such a file, or
// unreadable or damaged.
OSStatus readSignatureAt(int directory, const std::string& sidecarName, ParsedSignature* signature);
// The same for the sidecar of `executablePath`.
OSStatus readSignature(const std::string& executablePath, ParsedSignature* signature);

// Verifies the CMS signature with its embedded signer, the signer's
// code-signing extended key usage and the team of the code directory.
// Does not hash the executable.
OSStatus verifySignature(const ParsedSignature& signature);

// The subject OU of a certificate, or nullopt.
std::optional<std::string> organisationalUnit(X509* certificate);
// True when the certificate's extended key usage includes code signing.
bool hasCodeSigningUsage(X509* certificate);

// SHA-256 (lowercase hex) of a file's bytes, read in large blocks.
std::optional<std::string> sha256OfFile(int fd);
std::optional<std::string> sha256OfPath(const std::string& path);

// What the signing command needs. signCode is defined in the signing
// library (korv_codesigning, src/codesigning), which the signing command,
// the tests and the benchmarks link and the host does not.
struct SigningRequest {
  std::string executablePath;
  std::string outputPath;      // default: executable + ".codesig"
  std::string certificatePem;  // the signer
  std::string privateKeyPem;
  std::string chainPem;  // intermediates, optional
  std::string identifier;
  std::optional<std::string> teamIdentifier;  // default: the signer's OU
  uint32_t flags = 0;
  std::optional<fnd::Dictionary> infoPlist;
  std::optional<fnd::Dictionary> entitlements;
};
// Writes the sidecar; a failure with its reason when any step fails.
korv::Result<void> signCode(const SigningRequest& request);

}  // namespace korv::security

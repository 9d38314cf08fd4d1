// Reading and verifying the code-signature sidecar (writing it is the
// signing library's: src/codesigning).
#include "platform/security/CodeSignature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/foundation/Json.h"
#include "platform/security/OpenSslPtr.h"

namespace korv::security {

namespace {

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0xaf becomes "af".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// An empty string passes, so callers must check the length themselves.
bool isLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads a whole small file from its descriptor; nullopt when it cannot or
// when it is larger than `limit`.
std::optional<std::string> readSmallFile(int fd, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counts the bytes actually read, since a file can grow after its size was checked. At most
    // one buffer beyond the limit is held before giving up.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

std::string cmsContent(CMS_ContentInfo* cms) {
  // The octet string still belongs to `cms`, so the text is copied out and may outlive it.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (!content || !*content) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                     static_cast<size_t>(ASN1_STRING_length(*content)));
}

CmsPtr parseCms(const std::string& der) {
  // The BIO reads `der` in place without copying it; it is gone by the time this function returns,
  // and the parsed structure does not point into `der`.
  BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  if (!in) return nullptr;
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  // CMS has other content types, such as enveloped data, that parse as well but are not
  // signatures.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  return cms;
}

}  // namespace

ImageHandle openImage(const std::string& path) {
  return openImageAt(AT_FDCWD, path);
}

ImageHandle openImageAt(int directory, const std::string& name, int extraFlags) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. O_NOCTTY keeps a terminal from
  // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // later.
  FileHandle fd(
      ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags));
  if (!fd) return nullptr;
  return std::make_shared<const FileHandle>(std::move(fd));
}

korv::Result<std::string> encodeCodeDirectory(const CodeDirectory& cd) {
  fnd::Dictionary d{
      {"format", fnd::Value(kCodeDirectoryFormat)},
      {"identifier", fnd::Value(cd.identifier)},
      {"teamIdentifier", fnd::Value(cd.teamIdentifier)},
      {"flags", fnd::Value(cd.flags)},
      {"sha256", fnd::Value(cd.sha256)},
  };
  // An absent dictionary leaves its key out, which decodeCodeDirectory reads back as nullopt.
  if (cd.infoPlist) d.emplace("infoPlist", fnd::Value(*cd.infoPlist));
  if (cd.entitlements) d.emplace("entitlements", fnd::Value(*cd.entitlements));
  std::string out;
  if (auto written = fnd::appendJson(out, fnd::Value(std::move(d))); !written) {
    return korv::Failure{std::move(written).error()};
  }
  return out;
}

korv::Result<CodeDirectory> decodeCodeDirectory(const std::string& json) {
  auto parsed = fnd::dictionaryFromJson(json);
  if (!parsed) return korv::Failure{std::move(parsed).error()};
  const auto& d = *parsed;
  auto fail = [](const char* text) -> korv::Result<CodeDirectory> { return korv::Failure{text}; };
  auto format = fnd::findString(d, "format");
  // Checked before the other fields, so that a directory in another format is not read by this
  // one's rules.
  if (!format || *format != kCodeDirectoryFormat) return fail("unknown code directory format");
  CodeDirectory cd;
  auto identifier = fnd::findString(d, "identifier");
  auto team = fnd::findString(d, "teamIdentifier");
  auto sha = fnd::findString(d, "sha256");
  auto flags = fnd::find(d, "flags");
  if (!identifier || !team || !sha || !flags) return fail("code directory lacks a required field");
  if (!flags->number() || !flags->number()->fitsUInt32())
    return fail("flags are not a 32-bit number");
  // 32 digest bytes make 64 digits. Uppercase is refused because sha256OfFile writes lowercase, so
  // that both forms compare as plain strings.
  if (sha->size() != 64 || !isLowerHex(*sha)) return fail("sha256 is not a SHA-256 digest");
  cd.identifier = *identifier;
  cd.teamIdentifier = *team;
  cd.flags = static_cast<uint32_t>(flags->number()->uint64Value());
  cd.sha256 = *sha;
  // A missing key is fine, but a present one of the wrong kind fails the whole directory.
  if (auto info = fnd::find(d, "infoPlist")) {
    if (!info->dictionary()) return fail("infoPlist is not a dictionary");
    cd.infoPlist = *info->dictionary();
  }
  if (auto ent = fnd::find(d, "entitlements")) {
    if (!ent->dictionary()) return fail("entitlements are not a dictionary");
    cd.entitlements = *ent->dictionary();
  }
  return cd;
}

OSStatus readSignature(const std::string& executablePath, ParsedSignature* signature) {
  // "/opt/app" is looked up as "/opt/app.codesig".
  return readSignatureAt(AT_FDCWD, executablePath + kSidecarSuffix, signature);
}

OSStatus readSignatureAt(int directoryFd, const std::string& sidecarName,
                         ParsedSignature* signature) {
  // One open, one descriptor: the checks below and the bytes read are of
  // the same file, whatever is renamed over the name meanwhile.
  auto file = openImageAt(directoryFd, sidecarName, O_NOFOLLOW);
  if (!file) {
    // Only a missing file or directory means unsigned. A symbolic link at the end (ELOOP) or a
    // denied open (EACCES) means that something is there, so it counts as an invalid signature.
    return errno == ENOENT || errno == ENOTDIR ? errSecCSUnsigned : errSecCSSignatureInvalid;
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return errSecCSSignatureInvalid;
  // The sign is tested before the cast, which would turn a negative size into a huge one. Exactly
  // 1048576 bytes still pass.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) {
    return errSecCSSignatureInvalid;
  }
  auto der = readSmallFile(file->fd(), kMaxSidecarBytes);
  if (!der) return errSecCSSignatureInvalid;

  CmsPtr cms = parseCms(*der);
  if (!cms) return errSecCSSignatureInvalid;
  // Exactly one signer: a second one would make "the" team ambiguous.
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return errSecCSSignatureInvalid;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);

  // get1 returns a stack with its own references, which X509StackPtr releases; `infos` and `si`
  // above are borrowed from `cms` and must not be freed.
  X509StackPtr certs(CMS_get1_certs(cms.get()));
  if (!certs) return errSecCSSignatureInvalid;
  X509* signer = nullptr;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    // Zero means that the certificate matches the signer identifier, which only finds the signer;
    // whether its key made the signature is left to verifySignature.
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), i)) == 0) {
      signer = sk_X509_value(certs.get(), i);
      break;
    }
  }
  if (!signer) return errSecCSSignatureInvalid;

  // Filled locally and moved out at the end, so a failure leaves the caller's `signature`
  // untouched.
  ParsedSignature out;
  out.content = cmsContent(cms.get());
  auto directory = decodeCodeDirectory(out.content);
  if (!directory) return errSecCSSignatureInvalid;
  out.directory = std::move(*directory);
  out.certificates.push_back(std::make_shared<const SecCertificate>(signer));
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    X509* c = sk_X509_value(certs.get(), i);
    // Comparing pointers is enough, as `signer` came from this same stack. With the signer second
    // of three, the resulting order is 2, 1, 3.
    if (c != signer) out.certificates.push_back(std::make_shared<const SecCertificate>(c));
  }
  out.der = std::move(*der);
  *signature = std::move(out);
  return errSecSuccess;
}

OSStatus verifySignature(const ParsedSignature& signature) {
  // Starts again from the raw bytes and ignores the parsed fields of `signature`, so a change to
  // those cannot affect the result.
  CmsPtr cms = parseCms(signature.der);
  if (!cms) return errSecCSSignatureInvalid;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return errSecAllocate;
  // The signer's chain is not checked here (trust is a separate question);
  // the signature must verify against the embedded signer certificate.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    // OpenSSL queues its errors per thread; left there, they could be taken for the failure of a
    // later call.
    ERR_clear_error();
    return errSecCSSignatureFailed;
  }
  // The stack is newly allocated but its certificates belong to `cms`. Hence sk_X509_free, which
  // frees the stack alone; freeing the certificates too would release them twice.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return errSecCSSignatureInvalid;
  }
  X509* signer = sk_X509_value(signers, 0);
  const bool codeSigning = hasCodeSigningUsage(signer);
  auto team = organisationalUnit(signer);
  sk_X509_free(signers);
  if (!codeSigning) return errSecCSSignatureNotVerifiable;

  // Decide on the content that verified, not on an earlier parse.
  char* data = nullptr;
  // `data` points into the memory BIO and is valid only while `out` lives; the string made from it
  // is a copy.
  long len = BIO_get_mem_data(out.get(), &data);
  auto directory = decodeCodeDirectory(std::string(data, static_cast<size_t>(len)));
  if (!directory) return errSecCSSignatureInvalid;
  // Whoever signs also chooses the content, so a valid signature alone says nothing about the
  // team. The name must match the one in the signer's certificate.
  if (directory->teamIdentifier != team.value_or("")) return errSecCSSignatureFailed;
  return errSecSuccess;
}

std::optional<std::string> organisationalUnit(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  // -1 starts the search before the first entry; if the subject has several OUs, the first one
  // counts.
  int index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // Certificates may store names in several string types; converting to UTF-8 gives one form to
  // compare. The call allocates `utf8`, which must be released with OPENSSL_free.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool hasCodeSigningUsage(X509* certificate) {
  // X509_get_extension_flags computes the cached extension data first.
  uint32_t flags = X509_get_extension_flags(certificate);
  if (flags & EXFLAG_INVALID) return false;
  // Needed before the next test: for a certificate without this extension OpenSSL reports all
  // usage bits set, which would pass as code signing.
  if (!(flags & EXFLAG_XKUSAGE)) return false;
  return (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

std::optional<std::string> sha256OfFile(int fd) {
  // Large reads: hashing is bound by SHA-256 itself, not by system calls.
  constexpr size_t kBlock = 4 << 20;
  // Four megabytes are too much for a thread's stack; nothrow turns a failed allocation into
  // nullopt instead of an exception.
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBlock]);
  if (!buf) return std::nullopt;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so several threads
    // can hash one shared image at once.
    ssize_t n = ::pread(fd, buf.get(), kBlock, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) return std::nullopt;
    // Advances by what was read, not by kBlock, so a short read skips nothing.
    offset += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1) return std::nullopt;
  return hex(md, mdLen);
}

std::optional<std::string> sha256OfPath(const std::string& path) {
  // `handle` must stay alive until the hash is done, as it keeps the descriptor open.
  auto handle = openImage(path);
  if (!handle) return std::nullopt;
  return sha256OfFile(handle->fd());
}

}  // namespace korv::security

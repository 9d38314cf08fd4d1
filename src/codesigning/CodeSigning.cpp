// Writing code signatures: the signing command's work (and that of tests
// and benchmarks), kept out of the host, which only reads signatures. The
// interface is declared with the sidecar format in
// platform/security/CodeSignature.h (SigningRequest, signCode).
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/foundation/FileHandle.h"
#include "platform/security/CodeSignature.h"
#include "platform/security/OpenSslPtr.h"

namespace korv::security {

namespace {

// Writes `data` to `target` through a fresh file beside it, created with
// O_EXCL (mkstemp), so no name anyone placed in the folder beforehand is
// opened or followed, made readable by every user whatever the umask (the
// host runs as each user and reads the signature), flushed, then renamed
// over the target, which replaces the name rather than following it: a
// reader sees the old signature or the new one, never a part.
korv::Result<void> writeReplacing(const std::string& target, const char* data, size_t size) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return korv::Failure{target +
                         " is not a regular file (a symbolic link is not written "
                         "through): remove it first"};
  }
  std::string temp = target + ".XXXXXX";
  korv::foundation::FileHandle fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd)
    return korv::Failure{"cannot create a file beside " + target + ": " + std::strerror(errno)};
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd.get(), data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == size && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  const int saved = errno;
  fd.reset();
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int reason = ok ? errno : saved;
    ::unlink(temp.c_str());
    return korv::Failure{"cannot write " + target + ": " + std::strerror(reason)};
  }
  return {};
}

// A failure of this signing; OpenSSL's queue of errors is emptied with it,
// so no later call reads them as its own.
korv::Failure signingFailure(const std::string& text) {
  ERR_clear_error();
  return korv::Failure{text};
}

// What signs: the certificate, its private key and the chain sent with
// them, read from the request's PEM texts.
struct SigningIdentity {
  X509Ptr cert;
  KeyPtr key;
  X509StackPtr chain;
};

korv::Result<SigningIdentity> readSigningIdentity(const SigningRequest& request) {
  const auto fail = signingFailure;
  BioPtr certBio(BIO_new_mem_buf(request.certificatePem.data(),
                                 static_cast<int>(request.certificatePem.size())));
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("cannot read the signing certificate");
  BioPtr keyBio(BIO_new_mem_buf(request.privateKeyPem.data(),
                                static_cast<int>(request.privateKeyPem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("cannot read the private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return fail("the private key does not belong to the certificate");
  }
  X509StackPtr chain(sk_X509_new_null());
  if (!request.chainPem.empty()) {
    BioPtr chainBio(
        BIO_new_mem_buf(request.chainPem.data(), static_cast<int>(request.chainPem.size())));
    while (X509* c = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
      sk_X509_push(chain.get(), c);
    }
    ERR_clear_error();  // the end of the PEM stream reads as an error
    if (sk_X509_num(chain.get()) == 0) return fail("no certificate in the chain file");
  }
  return SigningIdentity{std::move(cert), std::move(key), std::move(chain)};
}

}  // namespace

korv::Result<void> signCode(const SigningRequest& request) {
  auto fail = [](const std::string& text) -> korv::Result<void> { return signingFailure(text); };
  // The executable itself, not a link to it: the signature goes beside the
  // name that was signed, and a link's target may change under it.
  struct stat st {};
  if (::lstat(request.executablePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("not a regular file: " + request.executablePath +
                (S_ISLNK(st.st_mode) ? " is a symbolic link; sign the file it names" : ""));
  }
  auto identity = readSigningIdentity(request);
  if (!identity) return fail(identity.error());
  X509* cert = identity->cert.get();

  CodeDirectory cd;
  cd.identifier = request.identifier;
  cd.teamIdentifier =
      request.teamIdentifier ? *request.teamIdentifier : organisationalUnit(cert).value_or("");
  cd.flags = request.flags;
  cd.infoPlist = request.infoPlist;
  cd.entitlements = request.entitlements;
  auto sha = sha256OfPath(request.executablePath);
  if (!sha) return fail("cannot read " + request.executablePath);
  cd.sha256 = *sha;
  auto encoded = encodeCodeDirectory(cd);
  if (!encoded) return fail(encoded.error());
  const std::string& json = *encoded;

  BioPtr content(BIO_new_mem_buf(json.data(), static_cast<int>(json.size())));
  CmsPtr cms(CMS_sign(cert, identity->key.get(), identity->chain.get(), content.get(), CMS_BINARY));
  if (!cms) return fail("CMS signing failed");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) return fail("cannot encode the signature");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);

  const std::string target =
      request.outputPath.empty() ? request.executablePath + kSidecarSuffix : request.outputPath;
  if (auto written = writeReplacing(target, data, static_cast<size_t>(len)); !written) {
    return fail(written.error());
  }
  return {};
}

}  // namespace korv::security

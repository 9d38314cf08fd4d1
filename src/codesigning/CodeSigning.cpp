// Writing code signatures: the signing command's work (and that of tests
// and benchmarks), kept out of the host, which only reads signatures. The
// interface is declared with the sidecar format in
// platform/security/CodeSignature.h (SigningRequest, signCode).
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/security/CodeSignature.h"
#include "platform/security/OpenSslPtr.h"

namespace korv::security {

korv::Result<void> signCode(const SigningRequest& request) {
  auto fail = [](const std::string& text) -> korv::Result<void> {
    ERR_clear_error();
    return korv::Failure{text};
  };
  struct stat st {};
  if (::stat(request.executablePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("not a regular file: " + request.executablePath);
  }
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

  CodeDirectory cd;
  cd.identifier = request.identifier;
  cd.teamIdentifier = request.teamIdentifier ? *request.teamIdentifier
                                             : organisationalUnit(cert.get()).value_or("");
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
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_BINARY));
  if (!cms) return fail("CMS signing failed");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1) return fail("cannot encode the signature");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);

  const std::string target =
      request.outputPath.empty() ? request.executablePath + kSidecarSuffix : request.outputPath;
  // Written beside and renamed, so a reader never sees half a signature.
  const std::string temp = target + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(data, len);
    if (!file) return fail("cannot write " + temp);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail("cannot write " + target);
  }
  return {};
}

}  // namespace korv::security

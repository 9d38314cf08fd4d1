// Trust evaluation: basic X.509 or code signing, against the pinned anchors
// or the default trust store.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "korv/BuildSettings.h"
#include "platform/security/CodeSignature.h"
#include "platform/security/Security.h"

namespace korv::security {

namespace {

// The code-signing purpose along a verified chain (leaf first, anchor
// last): the leaf must name code signing among its extended key usages and,
// when it restricts its key usage, allow digital signatures; a CA that
// restricts its extended key usage must allow code signing (or any usage).
// OpenSSL 3.0 has no code-signing purpose to set, so it is checked here.
bool chainAllowsCodeSigning(STACK_OF(X509) * chain, X509** offender) {
  const int n = sk_X509_num(chain);
  for (int i = 0; i < n; ++i) {
    X509* c = sk_X509_value(chain, i);
    const uint32_t flags = X509_get_extension_flags(c);
    bool ok;
    if (i == 0) {
      ok = hasCodeSigningUsage(c) &&
           (!(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(c) & KU_DIGITAL_SIGNATURE));
    } else {
      ok = !(flags & EXFLAG_XKUSAGE) ||
           (X509_get_extended_key_usage(c) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
    }
    if (!ok) {
      *offender = c;
      return false;
    }
  }
  return true;
}

}  // namespace

SecTrust::SecTrust(std::vector<SecCertificateRef> certificates, SecPolicyRef policy)
    : certificates_(std::move(certificates)), policy_(std::move(policy)) {}

std::string SecTrust::description() const {
  return "<SecTrust " + std::to_string(certificates_.size()) + " certificates>";
}

SecPolicyRef SecPolicyCreateBasicX509() {
  return std::make_shared<const SecPolicy>(SecPolicy::Kind::BasicX509);
}

SecPolicyRef SecPolicyCreateCodeSigning() {
  return std::make_shared<const SecPolicy>(SecPolicy::Kind::CodeSigning);
}

std::string trustAnchorsFile() {
  return korv::build::kTrustAnchorsFile;
}

OSStatus SecTrustCreateWithCertificates(const fnd::Value& certificates, const SecPolicyRef& policy,
                                        SecTrustRef* trust) {
  if (!trust) return errSecParam;
  *trust = nullptr;
  if (!policy) return errSecParam;
  std::vector<SecCertificateRef> list;
  if (auto single = certificateFromValue(certificates)) {
    list.push_back(std::move(single));
  } else if (auto array = certificates.array()) {
    for (const auto& v : *array) {
      auto c = certificateFromValue(v);
      if (!c) return errSecParam;
      list.push_back(std::move(c));
    }
  }
  if (list.empty()) return errSecParam;
  *trust = std::make_shared<const SecTrust>(std::move(list), policy);
  return errSecSuccess;
}

bool SecTrustEvaluateWithError(const SecTrustRef& trust, std::optional<fnd::Error>* error) {
  return evaluateTrustWithAnchors(trust, trustAnchorsFile(), error);
}

bool evaluateTrustWithAnchors(const SecTrustRef& trust, const std::string& anchorsFile,
                              std::optional<fnd::Error>* error) {
  auto fail = [&](OSStatus status, const std::string& text) {
    if (error) *error = fnd::Error::withDescription(kNSOSStatusErrorDomain, status, text);
    ERR_clear_error();
    return false;
  };
  if (!trust || trust->certificates().empty()) return fail(errSecParam, "No trust object.");

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  // sk_X509_free is a macro; the stack only borrows the certificates.
  auto freeStack = [](STACK_OF(X509) * s) { sk_X509_free(s); };
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(), freeStack);
  if (!store || !ctx || !untrusted) return fail(errSecAllocate, "Failed to allocate memory.");
  if (!anchorsFile.empty()) {
    // The anchors the package ships, and nothing the environment names.
    if (X509_STORE_load_file(store.get(), anchorsFile.c_str()) != 1) {
      return fail(errSecNotTrusted, "the trust anchors in " + anchorsFile + " cannot be read");
    }
  } else {
    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR where set. A
    // missing default directory is not an error: the file may suffice.
    X509_STORE_set_default_paths(store.get());
  }
  ERR_clear_error();
  const auto& certs = trust->certificates();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i]->x509());
  X509* leaf = certs.front()->x509();
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return fail(errSecAllocate, "Failed to allocate memory.");
  }
  if (X509_verify_cert(ctx.get()) == 1) {
    X509* offender = nullptr;
    if (trust->policy() && trust->policy()->kind() == SecPolicy::Kind::CodeSigning &&
        !chainAllowsCodeSigning(X509_STORE_CTX_get0_chain(ctx.get()), &offender)) {
      SecCertificate named(offender);
      return fail(errSecInvalidExtendedKeyUsage,
                  "\"" + named.subjectSummary() + "\" certificate is not valid for code signing");
    }
    return true;
  }

  const int code = X509_STORE_CTX_get_error(ctx.get());
  X509* at = X509_STORE_CTX_get_current_cert(ctx.get());
  SecCertificate named(at ? at : leaf);
  const bool expired = code == X509_V_ERR_CERT_HAS_EXPIRED;
  const std::string text = "\"" + named.subjectSummary() + "\" certificate " +
                           (expired ? "has expired" : "is not trusted") + " (" +
                           X509_verify_cert_error_string(code) + ")";
  return fail(expired ? errSecCertificateExpired : errSecNotTrusted, text);
}

}  // namespace korv::security

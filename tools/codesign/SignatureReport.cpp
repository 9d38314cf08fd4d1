/*
 * Checks and prints the signature that a sidecar file holds for an executable. verifyCode() loads
 * the code and reads the sidecar, stopping if either fails, then runs the validity, chain and
 * requirement checks and gathers all their failures. displayCode() prints the same signature as
 * key=value lines, while signerProblems() and the expiry functions look at the signing certificate
 * alone. The host's classes log their reasons instead of returning them, so a capture is installed
 * as the shared logger around those calls, and the captured lines become notes and failure texts.
 */
#include "SignatureReport.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "logging/KRFoundationLogger.h"
#include "platform/security/CodeSignature.h"
#include "platform/security/OpenSslPtr.h"
#include "platform/security/Security.h"
#include "process/KRCertValidationUtil.h"
#include "process/KRProcessSigningInfo.h"
#include "relay/AcceptedBrowsers.h"

using namespace korv::security;

namespace korv::tools {

namespace {

// Collects the lines the host's code logs while one check runs.
class Capture final : public FoundationLoggerProtocol {
 public:
  void debug(const char* format, va_list args) override { add("DBG ", format, args); }
  void info(const char* format, va_list args) override { add("INF ", format, args); }
  void error(const char* format, va_list args) override { add("ERR ", format, args); }

  // Each line carries its level prefix, in the order logged; verifyCode() hands them out as notes.
  std::vector<std::string> lines;
  // The error lines again, without the prefix, so that their text can go straight into a failure
  // message.
  std::vector<std::string> errors;

 private:
  void add(const char* level, const char* format, va_list args) {
    // Host log lines are at most a few hundred bytes; a record is cut at
    // 4096 bytes, as the host's own logger cuts it.
    char buffer[4096];
    // A va_list can be walked only once, so the text is formatted a single time and both lists are
    // filled from the buffer. vsnprintf ends a cut record with a zero byte.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    lines.push_back(std::string(level) + buffer);
    // The first letter is enough to tell "ERR " from "DBG " and "INF ".
    if (level[0] == 'E') errors.emplace_back(buffer);
  }
};

// Installs a fresh capture for the length of one check.
class CaptureScope {
 public:
  CaptureScope() : capture_(std::make_shared<Capture>()) {
    KRFoundationLogger::setLoggerObject(capture_);
  }
  // Clears the logger and does not put back an earlier one. Scopes must therefore follow one
  // another and not nest: the end of an inner scope would leave the outer one capturing nothing.
  ~CaptureScope() { KRFoundationLogger::setLoggerObject(nullptr); }
  Capture& operator*() { return *capture_; }
  Capture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<Capture> capture_;
};

// The newest line is taken as the reason, with the fallback for a check that failed without
// logging.
std::string lastOr(const std::vector<std::string>& lines, const std::string& fallback) {
  return lines.empty() ? fallback : lines.back();
}

// The trust error's own words from the host's "Error evaluating trust: "
// line, which wraps them in the error's full description.
std::string trustReason(const std::vector<std::string>& errors) {
  const std::string line = lastOr(errors, "no reason given");
  const std::string key = "NSLocalizedDescription=";
  // The last occurrence is used, so when a description contains another one, the final message is
  // kept. For example "{NSLocalizedDescription=expired}" gives "expired" once the closing brace is
  // removed below. A line without the key is returned whole.
  auto at = line.rfind(key);
  if (at == std::string::npos) return line;
  std::string reason = line.substr(at + key.size());
  if (!reason.empty() && reason.back() == '}') reason.pop_back();
  return reason;
}

// Gives "?" when the time cannot be printed, so a report line still has a value.
std::string asn1Time(const ASN1_TIME* time) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "?";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

std::string oneLineName(X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The one-line format would escape every byte above 127. Without that flag, names with accents
  // or other scripts come out as readable text.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "?";
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// One line per key: the value's description with its line breaks folded.
std::string valueText(const fnd::Value& value) {
  std::string text = fnd::describe(value);
  std::string out;
  // Remembers a run of white space instead of writing it. One space is written just before the
  // next visible character, so leading and trailing runs vanish: "{\n    a = 1;\n}" becomes "{ a =
  // 1; }". White space inside string values is folded in the same way.
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Why the validity check failed, from the parts it is made of.
std::vector<std::string> explainInvalid(const std::string& executable, OSStatus status) {
  // The tests below run in a fixed order and the first that fails gives the single line returned.
  // The order matters, as nothing in the parsed signature can be used until readSignature() has
  // succeeded.
  ParsedSignature parsed;
  OSStatus read = readSignature(executable, &parsed);
  if (read == errSecCSUnsigned) {
    return {"signature: not signed (no " + executable + kSidecarSuffix + ")"};
  }
  if (read != errSecSuccess) {
    return {"signature: " + executable + kSidecarSuffix + " is damaged or not a signature (" +
            SecCopyErrorMessageString(read) + ")"};
  }
  X509* signer = parsed.certificates.front()->x509();
  if (!hasCodeSigningUsage(signer)) {
    return {
        "signature: the signing certificate is not for code signing (no codeSigning "
        "extended key usage)"};
  }
  auto ou = organisationalUnit(signer);
  // A certificate without an OU counts as an empty team, so it matches only a code directory whose
  // team is empty too.
  if (parsed.directory.teamIdentifier != ou.value_or("")) {
    return {"signature: the code directory names team '" + parsed.directory.teamIdentifier +
            "' but the signing certificate's OU is '" + ou.value_or("") + "'"};
  }
  // Done before the hash is compared, so that "changed after it was signed" is said only of a
  // signature that verifies.
  OSStatus cms = verifySignature(parsed);
  if (cms != errSecSuccess) {
    return {"signature: the signature does not verify (" + SecCopyErrorMessageString(cms) + ")"};
  }
  auto sha = sha256OfPath(executable);
  if (!sha) return {"executable hash: cannot read " + executable};
  if (*sha != parsed.directory.sha256) {
    // The first 16 characters of each hash are enough to see the difference and keep the line
    // short.
    return {"executable hash: the executable changed after it was signed (signed " +
            parsed.directory.sha256.substr(0, 16) + "..., now " + sha->substr(0, 16) + "...)"};
  }
  // Reached when each part passes on its own although the caller's check failed. The caller's
  // status is then the only reason left to give.
  return {"signature: invalid (" + SecCopyErrorMessageString(status) + ")"};
}

X509Ptr certificateFromPem(const std::string& pem) {
  // The BIO reads from the caller's string without copying it, so pem has to outlive it, as it
  // does here.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves entries in OpenSSL's error queue for this thread. They are cleared so
  // that a later call does not report them as its own. The caller learns of the failure from the
  // null pointer.
  ERR_clear_error();
  return cert;
}

std::string subjectCommonName(X509* certificate) {
  // The call writes at most 255 characters and a zero byte. It returns -1 when there is no common
  // name and 0 for an empty one, and in both cases the whole subject is used instead.
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof cn) >
      0) {
    return cn;
  }
  return oneLineName(X509_get_subject_name(certificate));
}

std::optional<std::string> expiryWarningFor(X509* certificate) {
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  int days = 0, seconds = 0;
  // From now to the end; negative once it has passed (the chain check says
  // that one).
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1) return std::nullopt;
  // Both parts need the sign test: a certificate that ended an hour ago gives 0 days and -3600
  // seconds. Days are whole days, so the last 24 hours read as "in 0 days".
  if (days < 0 || seconds < 0 || days >= korv::security::kRenewalWarningDays) return std::nullopt;
  return "the signing certificate \"" + subjectCommonName(certificate) + "\" expires on " +
         asn1Time(notAfter) + " (in " + std::to_string(days) + (days == 1 ? " day" : " days") +
         "): sign again with a renewed certificate before then, or the host refuses it";
}

}  // namespace

// The identifier must match exactly. No result means that the table sets no team for this bundle,
// not that the bundle is refused.
std::optional<std::string> acceptedBrowserTeam(const std::string& bundleIdentifier) {
  for (const auto& browser : korv::relay::kAcceptedBrowsers) {
    if (bundleIdentifier == browser.bundleIdentifier) return std::string(browser.teamIdentifier);
  }
  return std::nullopt;
}

std::vector<std::string> signerProblems(const std::string& certificatePem,
                                        const std::string& bundleIdentifier,
                                        const std::optional<std::string>& team) {
  X509Ptr cert = certificateFromPem(certificatePem);
  // The one problem that ends the function early. The others are gathered, so that a caller sees
  // all of them at once.
  if (!cert) return {"cannot read the signing certificate"};
  std::vector<std::string> problems;
  const std::string name = "the signing certificate \"" + subjectCommonName(cert.get()) + "\"";
  // X509_cmp_current_time returns 1 for a time still to come, -1 for one reached or passed, and 0
  // when it cannot read the time. Taking 0 as a problem in this test and the next means that an
  // unreadable date is reported and not passed over.
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) {
    problems.push_back(name + " is not valid before " + asn1Time(X509_get0_notBefore(cert.get())));
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
    problems.push_back(name + " expired on " + asn1Time(X509_get0_notAfter(cert.get())));
  }
  if (!hasCodeSigningUsage(cert.get())) {
    problems.push_back(name + " is not for code signing (no codeSigning extended key usage)");
  }
  // A team given by the caller wins over the certificate's OU; with neither it is empty, which
  // then differs from any non-empty team the table requires.
  const std::string signedTeam = team ? *team : organisationalUnit(cert.get()).value_or("");
  if (auto required = acceptedBrowserTeam(bundleIdentifier); required && *required != signedTeam) {
    problems.push_back("the host accepts " + bundleIdentifier + " only when signed by team " +
                       *required + ", and this signature's team would be '" + signedTeam + "'");
  }
  return problems;
}

// No result can mean a certificate far from its end, one already expired, or a signature that
// cannot be read, so this is no substitute for verifyCode().
std::optional<std::string> expiryWarning(const std::string& executable) {
  ParsedSignature parsed;
  if (readSignature(executable, &parsed) != errSecSuccess || parsed.certificates.empty()) {
    return std::nullopt;
  }
  return expiryWarningFor(parsed.certificates.front()->x509());
}

std::optional<std::string> expiryWarningForPem(const std::string& certificatePem) {
  X509Ptr cert = certificateFromPem(certificatePem);
  return cert ? expiryWarningFor(cert.get()) : std::nullopt;
}

std::string flagNames(uint32_t flags) {
  // The platform's code-signature flag names, as codesign prints them.
  static const std::pair<uint32_t, const char*> kNames[] = {
      {0x0001, "host"},        {0x0002, "adhoc"},
      {0x0100, "hard"},        {0x0200, "kill"},
      {0x0400, "expires"},     {0x0800, "restrict"},
      {0x1000, "enforcement"}, {0x2000, "library-validation"},
      {0x10000, "runtime"},    {0x20000, "linker-signed"},
  };
  std::string out;
  // Starts with all bits and loses each one that has a name. What remains is printed as a single
  // hex number, so no set bit goes unreported: 0x10041 gives "host,runtime,0x40".
  uint32_t rest = flags;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += ',';
    out += name;
    rest &= ~bit;
  }
  if (rest) {
    // The longest text is "0x", eight digits and the zero byte, 11 bytes in all.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", rest);
    if (!out.empty()) out += ',';
    out += hex;
  }
  return out.empty() ? "none" : out;
}

namespace {

// The log lines a check wrote while it ran, kept as notes of the result.
void keepNotes(VerifyResult& result, const Capture& capture) {
  result.notes.insert(result.notes.end(), capture.lines.begin(), capture.lines.end());
}

// The requirements the request names beyond a valid, trusted signature:
// the identifier, the team, the hardened runtime.
void checkRequirements(const VerifyRequest& request, const KRProcessSigningInfo& info,
                       VerifyResult& result) {
  // A requirement that the request leaves unset is skipped.
  if (request.identifier) {
    CaptureScope capture;
    auto bundle = info.bundleIdentifier();
    keepNotes(result, *capture);
    // Both sides are optional and the request's side is set here, so code without an identifier
    // also compares as different and fails.
    if (bundle != request.identifier) {
      result.failures.push_back("identifier: '" + bundle.value_or("(none)") + "' where '" +
                                *request.identifier + "' is required");
    }
  }
  if (request.team) {
    CaptureScope capture;
    auto team = info.teamIdentifier();
    keepNotes(result, *capture);
    if (team != request.team) {
      result.failures.push_back("team: '" + team.value_or("(none)") + "' where '" + *request.team +
                                "' is required");
    }
  }
  if (request.requireRuntime) {
    CaptureScope capture;
    auto dynamic = info.signingInfoUsing(kSecCSDynamicInformation);
    keepNotes(result, *capture);
    const fnd::Value* flags = dynamic ? fnd::find(*dynamic, kSecCodeInfoFlags) : nullptr;
    // Missing flags, a value that is not a number and a number too large for 32 bits all count as
    // 0. The runtime test below then fails, so flags that cannot be read never pass as a hardened
    // runtime.
    uint32_t bits = flags && flags->number() && flags->number()->fitsUInt32()
                        ? static_cast<uint32_t>(flags->number()->uint64Value())
                        : 0;
    if (!(bits & kSecCodeSignatureRuntime)) {
      result.failures.push_back("runtime: the hardened-runtime flag is not set (flags " +
                                flagNames(bits) + ")");
    }
  }
}

}  // namespace

VerifyResult verifyCode(const VerifyRequest& request) {
  VerifyResult result;
  std::shared_ptr<KRProcessSigningInfo> info;
  {
    CaptureScope capture;
    // Gives null when there is no code at the path; the reason is in the captured log, and nothing
    // further can be checked.
    info = KRProcessSigningInfo::initWithProcessPath(request.executable);
    keepNotes(result, *capture);
    if (!info) {
      result.failures.push_back("executable: " +
                                lastOr(capture->errors, "no code at " + request.executable));
      return result;
    }
  }
  // Without a readable sidecar (none, or not a signature) the other checks
  // have nothing to look at: one line says which.
  ParsedSignature parsed;
  OSStatus read = readSignature(request.executable, &parsed);
  if (read != errSecSuccess) {
    // The list is still empty at this point, so the assignment loses nothing.
    result.failures = explainInvalid(request.executable, read);
    return result;
  }

  OSStatus validity = SecStaticCodeCheckValidity(info->staticCode(), kSecCSDefaultFlags);
  if (validity != errSecSuccess) {
    // A failure here does not end the run: the chain and the requirements are still checked, so
    // one call can report several independent problems.
    for (auto& line : explainInvalid(request.executable, validity)) {
      result.failures.push_back(std::move(line));
    }
  }
  {
    // A fresh capture, so that trustReason() sees only errors logged by the chain check and cannot
    // pick up one from an earlier step.
    CaptureScope capture;
    const bool trusted =
        KRCertValidationUtil::validateCertificateChainForProcess(request.executable);
    keepNotes(result, *capture);
    if (!trusted) {
      result.failures.push_back("chain: not trusted for code signing: " +
                                trustReason(capture->errors));
    }
  }
  // The info pointer is known to be set, as the null case returned above. A run in which no check
  // failed returns with an empty failure list.
  checkRequirements(request, *info, result);
  return result;
}

korv::Result<std::string> displayCode(const std::string& executable) {
  // One capture serves the whole function, since both lookups through the info object may need the
  // last logged error as their failure text.
  CaptureScope capture;
  auto info = KRProcessSigningInfo::initWithProcessPath(executable);
  if (!info) return korv::Failure{lastOr(capture->errors, "no code at " + executable)};
  ParsedSignature parsed;
  // The sidecar is read directly as well, because the report prints fields of its code directory
  // and its certificates. Unsigned and damaged files are told apart so that each gets its own
  // message.
  OSStatus status = readSignature(executable, &parsed);
  if (status == errSecCSUnsigned) {
    return korv::Failure{executable + " is not signed (no " + executable + kSidecarSuffix + ")"};
  }
  if (status != errSecSuccess) {
    return korv::Failure{executable + kSidecarSuffix + " is damaged or not a signature (" +
                         SecCopyErrorMessageString(status) + ")"};
  }
  auto signing = info->signingInfoUsing(kSecCSSigningInformation | kSecCSDynamicInformation);
  if (!signing) return korv::Failure{lastOr(capture->errors, "no signing information")};
  const CodeDirectory& cd = parsed.directory;
  std::string out;
  // Appends to the report in call order, so the order of the calls below is the order of the
  // output.
  auto line = [&](const std::string& key, const std::string& value) {
    out += key + "=" + value + "\n";
  };
  line("Executable", executable);
  line("Signature", executable + kSidecarSuffix);
  line("Format", kCodeDirectoryFormat);
  line("Identifier", cd.identifier);
  line("TeamIdentifier", cd.teamIdentifier);
  char hex[16];
  // The number and the names are printed together: 0x10000 gives "0x10000(runtime)" and 0 gives
  // "0x0(none)".
  std::snprintf(hex, sizeof hex, "0x%x", cd.flags);
  line("Flags", std::string(hex) + "(" + flagNames(cd.flags) + ")");
  // Only a missing property list prints "none"; one that is present but empty adds no line.
  // Entitlements differ, as an empty set prints "none" too.
  if (cd.infoPlist) {
    for (const auto& [key, value] : *cd.infoPlist) line("Info." + key, valueText(value));
  } else {
    line("Info", "none");
  }
  if (cd.entitlements && !cd.entitlements->empty()) {
    for (const auto& [key, value] : *cd.entitlements) line("Entitlement." + key, valueText(value));
  } else {
    line("Entitlements", "none");
  }
  line("SHA256", cd.sha256);
  X509* signer = parsed.certificates.front()->x509();
  line("Signer", oneLineName(X509_get_subject_name(signer)));
  // Left out when there is no team, so a reader of the report cannot count on this key.
  if (auto team = info->teamIdentifier()) line("SignerTeam", *team);
  // The numbering starts at 0 with the signer's own certificate, so Chain.0.Subject repeats the
  // Signer line.
  for (size_t i = 0; i < parsed.certificates.size(); ++i) {
    X509* c = parsed.certificates[i]->x509();
    const std::string prefix = "Chain." + std::to_string(i) + ".";
    line(prefix + "Subject", oneLineName(X509_get_subject_name(c)));
    line(prefix + "Issuer", oneLineName(X509_get_issuer_name(c)));
    line(prefix + "NotBefore", asn1Time(X509_get0_notBefore(c)));
    line(prefix + "NotAfter", asn1Time(X509_get0_notAfter(c)));
  }
  return out;
}

}  // namespace korv::tools

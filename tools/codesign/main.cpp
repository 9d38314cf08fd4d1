// korv-codesign: signs an executable by writing its sidecar
// "<executable>.codesig" (see platform/security/CodeSignature.h).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/security/CodeSignature.h"

namespace {

const char* kUsage =
    "usage: korv-codesign --cert CERT.pem --key KEY.pem --identifier ID [options] EXECUTABLE\n"
    "\n"
    "Writes EXECUTABLE.codesig: a CMS signature over a code directory that holds\n"
    "the identifier, the team, the flags, the Info dictionary, the entitlements\n"
    "and the SHA-256 of EXECUTABLE.\n"
    "\n"
    "  --cert FILE          signing certificate (PEM); its subject OU is the team\n"
    "  --key FILE           the certificate's private key (PEM)\n"
    "  --chain FILE         intermediate certificates to embed (PEM, optional)\n"
    "  --identifier ID      code identifier, e.g. com.google.Chrome\n"
    "  --team TEAM          team written in the code directory (default: the\n"
    "                       certificate's OU; another team makes the signature invalid)\n"
    "  --flags N            code-signature flags, decimal or 0x hex (default 0)\n"
    "  --runtime            add the hardened-runtime flag 0x10000\n"
    "  --info FILE          Info dictionary as a JSON object\n"
    "  --info-entry K=V     one string entry of the Info dictionary (repeatable)\n"
    "  --entitlements FILE  entitlements as a JSON object\n"
    "  --output FILE        where to write (default: EXECUTABLE.codesig)\n";

bool readText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "korv-codesign: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  korv::security::SigningRequest request;
  std::string certPath, keyPath, chainPath, infoPath, entitlementsPath;
  fnd::Dictionary infoEntries;
  bool runtime = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--cert" && value(&certPath)) {
    } else if (arg == "--key" && value(&keyPath)) {
    } else if (arg == "--chain" && value(&chainPath)) {
    } else if (arg == "--identifier" && value(&request.identifier)) {
    } else if (arg == "--team" && value(&v)) {
      request.teamIdentifier = v;
    } else if (arg == "--flags" && value(&v)) {
      char* end = nullptr;
      unsigned long flags = std::strtoul(v.c_str(), &end, 0);
      if (v.empty() || *end != '\0' || flags > 0xFFFFFFFFul) return fail("bad --flags " + v);
      request.flags |= static_cast<uint32_t>(flags);
    } else if (arg == "--runtime") {
      runtime = true;
    } else if (arg == "--info" && value(&infoPath)) {
    } else if (arg == "--info-entry" && value(&v)) {
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return fail("bad --info-entry " + v);
      infoEntries[v.substr(0, eq)] = fnd::Value(v.substr(eq + 1));
    } else if (arg == "--entitlements" && value(&entitlementsPath)) {
    } else if (arg == "--output" && value(&request.outputPath)) {
    } else if (!arg.empty() && arg[0] != '-' && request.executablePath.empty()) {
      request.executablePath = arg;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (runtime) request.flags |= korv::security::kSecCodeSignatureRuntime;
  if (certPath.empty() || keyPath.empty() || request.identifier.empty() ||
      request.executablePath.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!readText(certPath, &request.certificatePem)) return fail("cannot read " + certPath);
  if (!readText(keyPath, &request.privateKeyPem)) return fail("cannot read " + keyPath);
  if (!chainPath.empty() && !readText(chainPath, &request.chainPem)) {
    return fail("cannot read " + chainPath);
  }
  std::string text, why;
  if (!infoPath.empty()) {
    if (!readText(infoPath, &text)) return fail("cannot read " + infoPath);
    request.infoPlist = korv::security::dictionaryFromJson(text, &why);
    if (!request.infoPlist) return fail(infoPath + ": " + why);
  }
  if (!infoEntries.empty()) {
    if (!request.infoPlist) request.infoPlist.emplace();
    for (auto& [key, value] : infoEntries) (*request.infoPlist)[key] = value;
  }
  if (!entitlementsPath.empty()) {
    if (!readText(entitlementsPath, &text)) return fail("cannot read " + entitlementsPath);
    request.entitlements = korv::security::dictionaryFromJson(text, &why);
    if (!request.entitlements) return fail(entitlementsPath + ": " + why);
  }
  if (!korv::security::signCode(request, &why)) return fail(why);
  return 0;
}

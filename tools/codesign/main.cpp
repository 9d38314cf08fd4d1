// korv-codesign: signs an executable by writing its sidecar
// "<executable>.codesig" (see platform/security/CodeSignature.h), checks a
// signature as the host does (--verify) and shows what it holds (--display).
//
// Signing refuses, before writing, a signer the host would refuse (outside
// its validity period, without the code-signing usage, or the wrong team
// for a browser's identifier), and checks what it wrote with the host's own
// code: a signature that would not pass is not kept (the previous one, if
// any, is put back).
//
// Exit statuses: 0 done (signed, or every check holds); 1 signing failed or
// a check failed; 2 bad arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SignatureReport.h"
#include "platform/foundation/Json.h"
#include "platform/security/CodeSignature.h"

namespace {

// parseArguments prints this text on standard output for --help, and usageError prints it on
// standard error for bad arguments. It is kept by hand, so a new option in parseArguments, another
// default or another exit status has to be written here as well.
const char* kUsage =
    "usage: korv-codesign --cert CERT.pem --key KEY.pem --identifier ID [options] EXECUTABLE\n"
    "       korv-codesign --verify [--identifier ID] [--team TEAM] [--require-runtime]\n"
    "                     [--verbose] EXECUTABLE\n"
    "       korv-codesign --display EXECUTABLE\n"
    "\n"
    "Writes EXECUTABLE.codesig: a CMS signature over a code directory that holds\n"
    "the identifier, the team, the flags, the Info dictionary, the entitlements\n"
    "and the SHA-256 of EXECUTABLE, readable by every user. It refuses a signer\n"
    "outside its validity period or without the code-signing usage, and a browser's\n"
    "identifier (com.google.Chrome, com.microsoft.edgemac) signed by another team\n"
    "than the host accepts for it; then it checks the signature as --verify does\n"
    "(the chain must be trusted) and keeps it only when it passes. It warns when\n"
    "the signing certificate ends within 30 days.\n"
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
    "  --output FILE        where to write (default: EXECUTABLE.codesig)\n"
    "\n"
    "--verify runs the checks the host runs: the signature verifies, the executable\n"
    "is unchanged since signing, the signer's chain is trusted for code signing by\n"
    "the system store (SSL_CERT_FILE / SSL_CERT_DIR override it), the code\n"
    "directory's team is the signer's OU; and the requirements given:\n"
    "  --identifier ID      the Info dictionary's CFBundleIdentifier is ID\n"
    "  --team TEAM          the signer's team is TEAM\n"
    "  --require-runtime    the hardened-runtime flag is set\n"
    "  --verbose            also print the checks' log lines\n"
    "It prints one line per failed check on standard error.\n"
    "\n"
    "--display prints the signature: identifier, team, flags, Info entries,\n"
    "entitlements, the executable's SHA-256, the signer and the chain with dates.\n"
    "--verify and --display warn on standard error when the signing certificate\n"
    "ends within 30 days.\n"
    "\n"
    "Exit status: 0 signed / every check holds; 1 signing or a check failed;\n"
    "2 bad arguments.\n";

// Reads the file as raw bytes and replaces what *out held. The result tells whether the file could
// be opened: an empty file gives an empty string and true, and on false *out keeps its old value.
bool readText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Hands back status 1 so that a caller can print the reason and leave in one return statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "korv-codesign: %s\n", message.c_str());
  return 1;
}

// Advice that leaves the exit status alone: runVerify and runDisplay call it after their own
// output, and it prints nothing when expiryWarning returns nothing.
void warnExpiry(const std::string& executable) {
  if (auto warning = korv::tools::expiryWarning(executable)) {
    std::fprintf(stderr, "%s: warning: %s\n", executable.c_str(), warning->c_str());
  }
}

// The bytes of the regular file at `path` (never through a link); nothing
// when there is none.
std::optional<std::string> readPrevious(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps it from hanging on a FIFO that has no writer; such a FIFO does open, and the fstat on
  // the descriptor then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Set before the loop so that an empty regular file comes back as an empty string rather than
    // nullopt. restorePrevious treats the two differently: it writes the first back as an empty
    // file and takes the second as an order to remove the new file.
    data.emplace();
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      data->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Puts back what was at `path` before signing (or removes the new file when
// there was nothing), through a fresh file renamed over it.
void restorePrevious(const std::string& path, const std::optional<std::string>& previous) {
  if (!previous) {
    ::unlink(path.c_str());
    return;
  }
  // mkostemp replaces the six X in place. The temporary file lies in the same directory as the
  // target, so the rename stays within one file system and swaps the content in a single step; a
  // reader does not meet a half-written signature.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  // A short write counts as failure. mkostemp creates the file with mode 0600, so without the
  // fchmod other users could not read the restored signature.
  const bool ok =
      ::write(fd, previous->data(), previous->size()) == static_cast<ssize_t>(previous->size()) &&
      ::fchmod(fd, 0644) == 0;
  ::close(fd);
  // A successful rename uses up the temporary name; otherwise it is unlinked here so that no stray
  // file stays beside the sidecar.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// What the host would find wrong with the signature just written at
// `sidecar` for `executable`.
std::vector<std::string> writtenProblems(const korv::security::SigningRequest& request,
                                         const std::string& sidecar,
                                         const std::string& bundleIdentifier) {
  std::vector<std::string> problems;
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link there counts as not written. With no
  // regular file the remaining checks have nothing to examine, hence the early return.
  if (::lstat(sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {sidecar + " was not written"};
  }
  // All three read bits must be set: 0644 passes, while 0640 masked with 0444 leaves 0440 and is
  // reported as mode 0640. The function goes on afterwards, so a bad mode and failed checks are
  // reported in one run.
  if ((st.st_mode & 0444) != 0444) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problems.push_back(sidecar + " is not readable by every user (mode " + mode + ")");
  }
  // --output writes elsewhere than where the host looks: only the file is
  // checked then.
  if (request.outputPath.empty() ||
      request.outputPath == request.executablePath + korv::security::kSidecarSuffix) {
    korv::tools::VerifyRequest verify{request.executablePath, std::nullopt, std::nullopt, false};
    // The identifier and team become requirements just for a browser identifier known to
    // acceptedBrowserTeam. For other code both stay unset and verifyCode gets no requirement on
    // them.
    if (auto team = korv::tools::acceptedBrowserTeam(bundleIdentifier)) {
      verify.identifier = bundleIdentifier;
      verify.team = *team;
    }
    // The loop's range binds to a member of the temporary VerifyResult, which keeps the whole
    // result alive until the loop ends, so moving the strings out of it is valid.
    for (auto& line : korv::tools::verifyCode(verify).failures) problems.push_back(std::move(line));
  }
  return problems;
}

// An empty message prints the usage text alone, which runSign uses when a required option is
// missing.
int usageError(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "korv-codesign: %s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Notes, failures and warnings go to standard error and the success lines to standard output, so a
// script can tell them apart. The expiry warning is printed for a failed check too; the status
// depends on result.ok() alone.
int runVerify(const korv::tools::VerifyRequest& request, bool verbose) {
  auto result = korv::tools::verifyCode(request);
  if (verbose) {
    for (const auto& note : result.notes) std::fprintf(stderr, "  %s\n", note.c_str());
  }
  for (const auto& line : result.failures) {
    std::fprintf(stderr, "%s: %s\n", request.executable.c_str(), line.c_str());
  }
  warnExpiry(request.executable);
  if (!result.ok()) return 1;
  std::printf("%s: valid on disk\n", request.executable.c_str());
  std::printf("%s: signed by a trusted chain\n", request.executable.c_str());
  if (request.identifier || request.team || request.requireRuntime) {
    std::printf("%s: satisfies its requirements\n", request.executable.c_str());
  }
  return 0;
}

int runDisplay(const std::string& executable) {
  auto text = korv::tools::displayCode(executable);
  if (!text) return fail(text.error());
  std::fputs(text->c_str(), stdout);
  warnExpiry(executable);
  return 0;
}

enum class Mode { Sign, Verify, Display };

// What the command line asks for.
struct CommandLine {
  // parseArguments writes the identifier, team, flags and paths straight into this request;
  // readSigningFiles later adds the contents of the files named below.
  korv::security::SigningRequest request;
  std::string certPath, keyPath, chainPath, infoPath, entitlementsPath;
  // Held apart from the request until the --info file has been read, so that an entry overrides
  // the file wherever it stands on the command line.
  fnd::Dictionary infoEntries;
  bool runtime = false;
  Mode mode = Mode::Sign;
  // modeGiven tells an explicit --verify or --display from the default Sign. signOption records
  // that a signing option was seen, so runCheck can refuse it whatever the order of the arguments.
  bool modeGiven = false, verbose = false, requireRuntime = false, signOption = false;
  // Set together with request.teamIdentifier: runCheck uses this one as a requirement, while
  // signing uses the one in the request.
  std::optional<std::string> team;
};

// Reads the arguments into `c`: -1 to go on, otherwise the exit status
// (help was printed, or the arguments are wrong).
int parseArguments(int argc, char** argv, CommandLine& c) {
  auto& request = c.request;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and advances i past it. When there is none it returns false, the
    // option's branch is not taken, and control falls through to the last else, which reports an
    // incomplete option.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    const bool signing = arg == "--cert" || arg == "--key" || arg == "--chain" ||
                         arg == "--flags" || arg == "--runtime" || arg == "--info" ||
                         arg == "--info-entry" || arg == "--entitlements" || arg == "--output";
    c.signOption = c.signOption || signing;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--verify" || arg == "--display") {
      Mode m = arg == "--verify" ? Mode::Verify : Mode::Display;
      // Repeating the same mode is accepted; just a different second one is an error.
      if (c.modeGiven && c.mode != m) {
        return usageError("--verify and --display exclude each other");
      }
      c.mode = m;
      c.modeGiven = true;
    } else if (arg == "--verbose") {
      c.verbose = true;
    } else if (arg == "--require-runtime") {
      c.requireRuntime = true;
    } else if (arg == "--cert" && value(&c.certPath)) {
    } else if (arg == "--key" && value(&c.keyPath)) {
    } else if (arg == "--chain" && value(&c.chainPath)) {
    } else if (arg == "--identifier" && value(&request.identifier)) {
    } else if (arg == "--team" && value(&v)) {
      request.teamIdentifier = v;
      c.team = v;
    } else if (arg == "--flags" && value(&v)) {
      char* end = nullptr;
      unsigned long flags = std::strtoul(v.c_str(), &end, 0);
      // strtoul leaves end at the terminator for an empty string as well, so emptiness is tested
      // separately. A rest such as the "x" of "12x" is refused, and so is a value beyond 32 bits.
      if (v.empty() || *end != '\0' || flags > 0xFFFFFFFFul) return usageError("bad --flags " + v);
      // Repeated options add up: --flags 0x1 --flags 0x2 gives 0x3.
      request.flags |= static_cast<uint32_t>(flags);
    } else if (arg == "--runtime") {
      c.runtime = true;
    } else if (arg == "--info" && value(&c.infoPath)) {
    } else if (arg == "--info-entry" && value(&v)) {
      // Splits at the first equals sign: "A=b=c" gives key "A" with value "b=c", and "A=" gives an
      // empty value. "=x" is refused because its key would be empty.
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return usageError("bad --info-entry " + v);
      c.infoEntries[v.substr(0, eq)] = fnd::Value(v.substr(eq + 1));
    } else if (arg == "--entitlements" && value(&c.entitlementsPath)) {
    } else if (arg == "--output" && value(&request.outputPath)) {
    } else if (!arg.empty() && arg[0] != '-' && request.executablePath.empty()) {
      request.executablePath = arg;
    } else {
      return usageError(arg.empty() || arg[0] != '-' ? "one executable at a time"
                                                     : "unknown or incomplete option " + arg);
    }
  }
  return -1;
}

// --verify and --display.
int runCheck(const CommandLine& c) {
  const auto& request = c.request;
  if (c.signOption) return usageError("signing options do not go with --verify or --display");
  if (request.executablePath.empty()) return usageError("no executable named");
  if (c.mode == Mode::Display) {
    // request.identifier is a plain string, so emptiness stands for "not given" here and in the
    // --verify path below.
    if (c.team || c.requireRuntime || !request.identifier.empty() || c.verbose) {
      return usageError("--display takes only the executable");
    }
    return runDisplay(request.executablePath);
  }
  korv::tools::VerifyRequest verify{request.executablePath, std::nullopt, c.team, c.requireRuntime};
  if (!request.identifier.empty()) verify.identifier = request.identifier;
  return runVerify(verify, c.verbose);
}

// Reads the files the command line names into the signing request: the
// certificate, key and chain, the Info dictionary (and its entries given
// one by one) and the entitlements. -1 when all were read, else the exit
// status.
int readSigningFiles(CommandLine& c) {
  auto& request = c.request;
  if (!readText(c.certPath, &request.certificatePem)) return fail("cannot read " + c.certPath);
  if (!readText(c.keyPath, &request.privateKeyPem)) return fail("cannot read " + c.keyPath);
  if (!c.chainPath.empty() && !readText(c.chainPath, &request.chainPem)) {
    return fail("cannot read " + c.chainPath);
  }
  std::string text;
  if (!c.infoPath.empty()) {
    if (!readText(c.infoPath, &text)) return fail("cannot read " + c.infoPath);
    auto info = fnd::dictionaryFromJson(text);
    if (!info) return fail(c.infoPath + ": " + info.error());
    request.infoPlist = std::move(*info);
  }
  if (!c.infoEntries.empty()) {
    // Entries without an --info file still need a dictionary to go into. With neither, infoPlist
    // stays unset.
    if (!request.infoPlist) request.infoPlist.emplace();
    for (auto& [key, value] : c.infoEntries) (*request.infoPlist)[key] = value;
  }
  if (!c.entitlementsPath.empty()) {
    if (!readText(c.entitlementsPath, &text)) return fail("cannot read " + c.entitlementsPath);
    auto entitlements = fnd::dictionaryFromJson(text);
    if (!entitlements) return fail(c.entitlementsPath + ": " + entitlements.error());
    request.entitlements = std::move(*entitlements);
  }
  return -1;
}

// The identifier the host compares: the Info dictionary's, else the code
// identifier.
std::string bundleIdentifierOf(const korv::security::SigningRequest& request) {
  // Call this after readSigningFiles, which fills infoPlist. A missing or non-string
  // CFBundleIdentifier falls back to the code identifier; with --identifier a.b and --info-entry
  // CFBundleIdentifier=c.d the result is c.d.
  if (request.infoPlist) {
    if (const fnd::Value* v = fnd::find(*request.infoPlist, "CFBundleIdentifier");
        v && v->string()) {
      return *v->string();
    }
  }
  return request.identifier;
}

int runSign(CommandLine& c) {
  auto& request = c.request;
  if (c.verbose || c.requireRuntime) {
    return usageError("--verbose and --require-runtime belong to --verify");
  }
  if (c.runtime) request.flags |= korv::security::kSecCodeSignatureRuntime;
  if (c.certPath.empty() || c.keyPath.empty() || request.identifier.empty() ||
      request.executablePath.empty()) {
    return usageError("");
  }
  // Zero or more is a final exit status; -1 means that the files were read and signing goes on.
  if (const int status = readSigningFiles(c); status >= 0) return status;
  const std::string bundleIdentifier = bundleIdentifierOf(request);
  auto refused =
      korv::tools::signerProblems(request.certificatePem, bundleIdentifier, request.teamIdentifier);
  if (!refused.empty()) {
    for (const auto& line : refused) {
      std::fprintf(stderr, "korv-codesign: %s: %s\n", request.executablePath.c_str(), line.c_str());
    }
    return fail("nothing was signed");
  }

  const std::string sidecar = request.outputPath.empty()
                                  ? request.executablePath + korv::security::kSidecarSuffix
                                  : request.outputPath;
  // Must come before signCode, which replaces the file at this path; afterwards there would be
  // nothing left to put back.
  const auto previous = readPrevious(sidecar);
  if (auto signedCode = korv::security::signCode(request); !signedCode) {
    return fail(signedCode.error());
  }
  auto problems = writtenProblems(request, sidecar, bundleIdentifier);
  if (!problems.empty()) {
    restorePrevious(sidecar, previous);
    for (const auto& line : problems) {
      std::fprintf(stderr, "korv-codesign: %s: %s\n", request.executablePath.c_str(), line.c_str());
    }
    return fail(std::string("the host would refuse this signature; ") +
                (previous ? "the previous signature was put back" : "it was removed"));
  }
  // Uses the certificate given rather than the sidecar, since --output may have put the signature
  // where a lookup by executable would not find it.
  if (auto warning = korv::tools::expiryWarningForPem(request.certificatePem)) {
    std::fprintf(stderr, "korv-codesign: %s: warning: %s\n", request.executablePath.c_str(),
                 warning->c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  // parseArguments returns 0 after --help and 2 for bad arguments; -1 lets the chosen mode run,
  // and its result becomes the exit status.
  if (const int status = parseArguments(argc, argv, c); status >= 0) return status;
  return c.mode == Mode::Sign ? runSign(c) : runCheck(c);
}

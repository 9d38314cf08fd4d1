/*
 * Maps a status number to a fixed English text through a single switch, without state, so equal
 * statuses give equal texts.
 */
#include "platform/security/SecStatus.h"

namespace korv::security {

std::string SecCopyErrorMessageString(OSStatus status) {
  // OSStatus is a plain integer, not an enum, so the compiler does not point out a constant that
  // has no case here; it falls to the default text.
  switch (status) {
    case errSecSuccess:
      return "No error.";
    case errSecParam:
      return "One or more parameters passed to a function were not valid.";
    case errSecAllocate:
      return "Failed to allocate memory.";
    // The code-signing texts begin in lower case and have no full stop, unlike the general and
    // trust texts, which are whole sentences.
    case errSecCSUnimplemented:
      return "unimplemented code signing feature";
    case errSecCSInvalidObjectRef:
      return "invalid API object reference";
    case errSecCSInvalidFlags:
      return "invalid or unsupported flags have been specified";
    case errSecCSObjectRequired:
      return "a required pointer argument was NULL";
    case errSecCSStaticCodeNotFound:
      return "cannot find code object on disk";
    case errSecCSUnsupportedGuestAttributes:
      return "unsupported type or number of guest attributes";
    case errSecCSInvalidAttributeValues:
      return "invalid attribute values (the audit token is malformed)";
    case errSecCSNoSuchCode:
      return "host has no guest with the requested attributes (no such process)";
    case errSecCSGuestInvalid:
      return "code entity is not valid";
    // SecCodeCopySigningInformation does not pass this status on: it succeeds with the
    // executable's path alone.
    case errSecCSUnsigned:
      return "code object is not signed at all";
    case errSecCSSignatureFailed:
      return "invalid signature (code or signature have been modified)";
    case errSecCSSignatureNotVerifiable:
      return "the code signature cannot be verified: its signer is not a code-signing certificate";
    case errSecCSBadObjectFormat:
      return "the code object is not a regular file";
    case errSecCSInternalError:
      return "internal error in code signing subsystem";
    case errSecCSSignatureInvalid:
      return "the code signature data is damaged or cannot be read";
    // Of the two guest lookups only SecCodeCopyInstalledStaticCode gives this for a changed image;
    // SecCodeCopyStaticCode answers errSecCSStaticCodeNotFound.
    case errSecCSStaticCodeChanged:
      return "the code on disk does not match what is running";
    case errSecCertificateExpired:
      return "An expired certificate was detected.";
    case errSecNotTrusted:
      return "The trust policy was not trusted.";
    case errSecInvalidExtendedKeyUsage:
      return "The extended key usage is not valid.";
    // The number is kept in decimal: -1 gives "OSStatus -1".
    default:
      return "OSStatus " + std::to_string(status);
  }
}

}  // namespace korv::security

// Status codes of the Security-framework stand-in and their texts.
//
// The numbers are the platform's own OSStatus values, so that log lines that
// print a status in decimal read the same as on the original platform. Only
// the statuses this stand-in can produce are listed.
//
// Thread safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korv::security {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;

// Code-signing statuses (the CSCommon range).
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSInvalidObjectRef = -67071;
inline constexpr OSStatus errSecCSInvalidFlags = -67070;
inline constexpr OSStatus errSecCSObjectRequired = -67069;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSUnsupportedGuestAttributes = -67067;
inline constexpr OSStatus errSecCSInvalidAttributeValues = -67066;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSSignatureNotVerifiable = -67060;
inline constexpr OSStatus errSecCSBadObjectFormat = -67049;
inline constexpr OSStatus errSecCSInternalError = -67048;
inline constexpr OSStatus errSecCSSignatureInvalid = -67045;
inline constexpr OSStatus errSecCSStaticCodeChanged = -67034;

// Trust statuses.
inline constexpr OSStatus errSecCertificateExpired = -67818;
inline constexpr OSStatus errSecNotTrusted = -67843;
inline constexpr OSStatus errSecInvalidExtendedKeyUsage = -67609;

// The text for a status: what SecCopyErrorMessageString(status, NULL) gives.
// Unknown statuses get a generic text naming the number.
std::string SecCopyErrorMessageString(OSStatus status);

}  // namespace korv::security

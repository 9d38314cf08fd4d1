// The numeric vocabulary of the request and response records: target bits,
// action codes, result codes, the error domain with its codes, and the
// record keys. These are wire contract with the monitoring service.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Value.h"

// Target bits (`xpcTarget` is a bit set).
enum KRXPCTarget : int32_t {
  KRXPCTargetUI = 0x1,
  KRXPCTargetService = 0x2,
  KRXPCTargetTunnel = 0x4,
  KRXPCTargetFirewall = 0x8,
  KRXPCTargetPreLogin = 0x10,
  KRXPCTargetORQ = 0x20,  // every request this program sends
  KRXPCTargetUpdater = 0x40,
  KRXPCTargetNativeHost = 0x80,  // requests the service sends to this program
};

// The action codes this program sends or handles. The other named codes
// are only printed (KRXPCActionName).
enum KRXPCAction : int32_t {
  KRXPCActionClearLogs = 50,
  KRXPCActionSendEventsToORQ = 72,
  KRXPCActionNativeCommandRequest = 7000,
  KRXPCActionNativeHostStop = 7001,
};

enum KRXPCResult : int32_t {
  KRXPCResultFailure = 0,
  KRXPCResultSuccess = 1,
  KRXPCResultRateLimit = 2,
};

inline constexpr const char* KRXPCErrorDomain = "KRXPCErrorDomain";
inline constexpr int64_t KRXPCErrorUnknownRequest = 11001;
inline constexpr int64_t KRXPCErrorUnsafeConnection = 11003;
inline constexpr int64_t KRXPCErrorConnectionTimeout = 11004;

// Conventional keys of `requestInfo` and `responseInfo`.
inline constexpr const char* KRXPCRequestParamsKey = "KRXPCRequestParamsKey";
inline constexpr const char* KRXPCResponseParamsKey = "KRXPCResponseParamsKey";

// "(" + the printed names of the set bits in the order 0x4, 0x1, 0x2, 0x8,
// 0x10, 0x20, 0x40, separated by ", " + ")". Other bits print nothing.
std::string KRXPCTargetDescription(int32_t target);
// The printed name of an action code, "unknown" for codes without one.
std::string KRXPCActionName(int32_t action);
// "Failure", "Success", "RateLimit", else "Unknown".
std::string KRXPCResultName(int32_t result);

// Errors of KRXPCErrorDomain with their fixed texts.
fnd::Error KRXPCUnknownRequestError();                              // 11001
fnd::Error KRXPCUnsafeConnectionError(const std::string& service);  // 11003
fnd::Error KRXPCConnectionTimeoutError();                           // 11004

#include "xpc/KRXPCCodes.h"

namespace {

// Printed names of the target bits, in the order the description prints them.
struct TargetName {
  int32_t bit;
  const char* name;
};
constexpr TargetName kTargetOrder[] = {
    {KRXPCTargetTunnel, "Tunnel"},     {KRXPCTargetUI, "UI"},
    {KRXPCTargetService, "Service"},   {KRXPCTargetFirewall, "Firewall"},
    {KRXPCTargetPreLogin, "PreLogin"}, {KRXPCTargetORQ, "ORQ"},
    {KRXPCTargetUpdater, "Updater"},
};

// Every action code the suite names. This program sends or handles only 50,
// 72 and 7000 (and 7001, which has no name); the others belong to other
// clients of the service and are printed, nothing more.
struct ActionName {
  int32_t action;
  const char* name;
};
constexpr ActionName kActionNames[] = {
    // service state, tunnel and proxy control
    {0, "getServiceStatus"},
    {1, "startTunnel"},
    {2, "stopTunnel"},
    {3, "restartTunnel"},
    {4, "getTunnelStatus"},
    {5, "setProxyConfiguration"},
    {6, "clearProxyConfiguration"},
    {7, "getProxyConfiguration"},
    // configuration updates
    {8, "updateConfiguration"},
    {9, "reloadConfiguration"},
    {10, "getConfiguration"},
    // certificate installation
    {11, "installCertificate"},
    {12, "removeCertificate"},
    {13, "getCertificateStatus"},
    // log and diagnostics collection
    {14, "collectLogs"},
    {15, "collectDiagnostics"},
    {16, "setLogLevel"},
    // packet capture
    {17, "startPacketCapture"},
    {18, "stopPacketCapture"},
    {19, "getPacketCaptureStatus"},
    // the monitoring product's start, stop and settings
    {20, "startMonitoring"},
    {21, "stopMonitoring"},
    {22, "getMonitoringSettings"},
    {23, "setMonitoringSettings"},
    // notification relay
    {24, "showNotification"},
    {25, "dismissNotification"},
    {26, "notificationResponse"},
    // event-policy handling
    {27, "updateEventPolicy"},
    {28, "getEventPolicy"},
    {29, "sendEvents"},
    // posture evaluation
    {30, "evaluatePosture"},
    {31, "getPostureStatus"},
    {32, "postureResult"},
    // firewall, pre-login, bypass lists, components, updates
    {33, "enableFirewall"},
    {34, "disableFirewall"},
    {35, "getFirewallStatus"},
    {36, "updateFirewallRules"},
    {37, "preLoginConnect"},
    {38, "preLoginDisconnect"},
    {39, "getPreLoginStatus"},
    {40, "updateBypassList"},
    {41, "getBypassList"},
    {42, "enableComponent"},
    {43, "disableComponent"},
    {44, "getComponentStatus"},
    {45, "checkForUpdates"},
    {46, "installUpdate"},
    {49, "uploadLogs"},
    {KRXPCActionClearLogs, "clearLogs"},
    {51, "clearDiagnostics"},
    {52, "startTrace"},
    {53, "stopTrace"},
    {54, "getTraceStatus"},
    {55, "exportCertificate"},
    {56, "renewCertificate"},
    {57, "verifyCertificate"},
    // session and system notifications
    {63, "userLoggedIn"},
    {64, "userLoggedOut"},
    {65, "networkChanged"},
    {66, "systemWillSleep"},
    {67, "systemDidWake"},
    {68, "getUserInfo"},
    {69, "setUserInfo"},
    {70, "getDeviceInfo"},
    {71, "sendEventPolicyToORQ"},
    {KRXPCActionSendEventsToORQ, "sendEventsToORQ"},
    {79, "relayNotificationToTray"},
    {80, "relayNotificationToORQ"},
    {KRXPCActionNativeCommandRequest, "nativeCommandRequest"},
    {10013, "restartMonitoringService"},
    {30034, "resetMonitoringSettings"},
};

}  // namespace

std::string KRXPCTargetDescription(int32_t target) {
  std::string text = "(";
  bool any = false;
  for (const auto& t : kTargetOrder) {
    if (target & t.bit) {
      text += t.name;
      text += ", ";
      any = true;
    }
  }
  if (any) text.resize(text.size() - 2);
  text += ")";
  return text;
}

std::string KRXPCActionName(int32_t action) {
  // A name is looked up only for a log line; the table is short.
  for (const auto& entry : kActionNames) {
    if (entry.action == action) return entry.name;
  }
  return "unknown";
}

std::string KRXPCResultName(int32_t result) {
  switch (result) {
    case KRXPCResultFailure:
      return "Failure";
    case KRXPCResultSuccess:
      return "Success";
    case KRXPCResultRateLimit:
      return "RateLimit";
    default:
      return "Unknown";
  }
}

fnd::Error KRXPCUnknownRequestError() {
  return fnd::Error::withDescription(KRXPCErrorDomain, KRXPCErrorUnknownRequest,
                                     "Unknown/unimplemented XPC request.");
}

fnd::Error KRXPCUnsafeConnectionError(const std::string& service) {
  return fnd::Error::withDescription(
      KRXPCErrorDomain, KRXPCErrorUnsafeConnection,
      "Not connecting to service " + service + " because its unsafe.");
}

fnd::Error KRXPCConnectionTimeoutError() {
  return fnd::Error::withDescription(KRXPCErrorDomain, KRXPCErrorConnectionTimeout,
                                     "Timedout connecting to XPC");
}

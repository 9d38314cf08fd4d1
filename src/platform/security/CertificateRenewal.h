// How long before its end a signing certificate is announced, by the
// signing command's report and by the service's daily look at the browsers:
// a browser signed with it fails the host's check from that day on.
#pragma once

namespace korv::security {

inline constexpr int kRenewalWarningDays = 30;

}  // namespace korv::security

// The browsers the host accepts as its parent: the Info dictionary's bundle
// identifier and the team identifier its maker signs with. Both must match;
// comparisons are exact and case-sensitive. The signing command reads the
// same table, so that it refuses to write a browser signature the host
// would refuse.
#pragma once

namespace korv::relay {

struct AcceptedBrowser {
  const char* bundleIdentifier;
  const char* teamIdentifier;
};

inline constexpr AcceptedBrowser kChrome{"com.google.Chrome", "EQHXZ8M8AV"};
inline constexpr AcceptedBrowser kEdge{"com.microsoft.edgemac", "UBF8T346G9"};
inline constexpr AcceptedBrowser kAcceptedBrowsers[] = {kChrome, kEdge};

}  // namespace korv::relay

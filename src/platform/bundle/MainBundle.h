// The main bundle's identity, compiled in from the build settings
// (cmake/BuildSettings.cmake): what NSBundle.mainBundle answers on macOS.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace korv::bundle {

class MainBundle {
 public:
  // "com.korvane.orq.rum.native.app"
  static std::string bundleIdentifier();
  // The Info dictionary: "CFBundleIdentifier", "CFBundleShortVersionString",
  // "CFBundleVersion" and "CFBundleName".
  static const fnd::Dictionary& infoDictionary();
  // A string value of the Info dictionary, or nullopt.
  static std::optional<std::string> infoString(const std::string& key);
};

// NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory,
// NSUserDomainMask, YES): $XDG_DATA_HOME, else $HOME/.local/share; an empty
// list when neither names a directory root.
std::vector<std::string> applicationSupportDirectories();

}  // namespace korv::bundle

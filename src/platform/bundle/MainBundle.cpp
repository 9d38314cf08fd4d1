/*
 * Answers identity questions from build constants and derives the user's data directory from the
 * environment. The directory is worked out anew on each call without looking at the disk, so it
 * may not exist.
 */
#include "platform/bundle/MainBundle.h"

#include <cstdlib>

#include "korv/BuildSettings.h"

namespace korv::bundle {

std::string MainBundle::bundleIdentifier() {
  return korv::build::kBundleIdentifier;
}

const fnd::Dictionary& MainBundle::infoDictionary() {
  // Built once, on the first call, and shared by every caller through the reference.
  static const fnd::Dictionary info{
      {"CFBundleIdentifier", fnd::Value(korv::build::kBundleIdentifier)},
      {"CFBundleShortVersionString", fnd::Value(korv::build::kBundleShortVersion)},
      {"CFBundleVersion", fnd::Value(korv::build::kBundleVersion)},
      {"CFBundleName", fnd::Value("KLumoApplication")},
  };
  return info;
}

std::optional<std::string> MainBundle::infoString(const std::string& key) {
  if (auto s = fnd::findString(infoDictionary(), key)) return *s;
  return std::nullopt;
}

std::vector<std::string> applicationSupportDirectories() {
  // XDG base directories are absolute by definition; a relative value is
  // ignored, as the XDG base-directory rules ask.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return {xdg};
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    std::string h(home);
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // "/home/u/" gives "/home/u/.local/share". The loop above leaves a lone "/" in place, which is
    // dropped here so the result does not start with "//".
    return {(h == "/" ? std::string() : h) + "/.local/share"};
  }
  return {};
}

}  // namespace korv::bundle

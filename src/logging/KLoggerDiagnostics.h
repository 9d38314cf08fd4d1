// Diagnostics of the logger about itself. They never go through the logger
// (a broken logger must still be able to say so) and never reach standard
// output, which carries the browser's native-messaging frames: every one of
// them is written to standard error.
//
// Thread safety: stateless; stderr is unbuffered, so each line leaves in one
// write and lines of different threads do not interleave mid-line.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include <Poco/Exception.h>

namespace korv::logging {

// "Logging error: <text>\n" on standard error.
inline void loggingError(const std::string& text) {
  std::fprintf(stderr, "Logging error: %s\n", text.c_str());
}

// A bare diagnostic line (the "unable to infer error" family, the
// re-initialisation notice, the formatting-failure line) on standard error,
// flushed at once.
inline void bareLine(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The text a caught exception contributes: POCO's display text ("System
// exception: cannot lock reader/writer lock") carries the message, which
// POCO's what() (the class name alone) does not.
inline std::string exceptionText(const std::exception& e) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
  return e.what();
}

}  // namespace korv::logging

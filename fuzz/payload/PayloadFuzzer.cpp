// Fuzz target for the extension payload check and rewrite: whatever the
// extension sends, validation never crashes, and a message it accepts is
// valid JSON whose "text" is an object with a string "cmd" the relay knows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "relay/KLUMONativeService.h"
#include "relay/RecordingService.h"
#include "utils/LoggingHooks.h"

namespace {

void silenceLogs() {
  KRUtils::Logging::ensureBootstrapped();
  KRUtils::Logging::installHooks([](const CMessageContext&) { return 1; },
                                 [](const CMessageContext&, const std::string&) { return 0; });
}

Poco::JSON::Object::Ptr parseObjectOrDie(const std::string& text) {
  try {
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr object = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    if (object) return object;
  } catch (...) {
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (silenceLogs(), true);
  (void)silenced;
  auto relay = std::make_shared<korv::test::RecordingService>()->makeRelay();
  std::string message(reinterpret_cast<const char*>(data), size);
  std::string command;
  if (!relay->validateAndParseExtensionPayload(message, command)) return 0;

  Poco::JSON::Object::Ptr outer = parseObjectOrDie(message);
  const Poco::Dynamic::Var text = outer->get("text");
  if (!text.isString()) std::abort();
  Poco::JSON::Object::Ptr request = parseObjectOrDie(text.extract<std::string>());
  const Poco::Dynamic::Var cmd = request->get("cmd");
  if (!cmd.isString() || cmd.extract<std::string>() != command) std::abort();
  if (command != "policyfetch" && command != "upload") std::abort();
  return 0;
}

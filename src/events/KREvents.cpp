/*
 * Holds the fixed table of raised events and looks entries up by identifier. nameOf goes through
 * find, which scans the table that definitions returns; nothing is modified, so calls need no
 * order or lock.
 */
#include "events/KREvents.h"

namespace korv::events {

const std::array<EventDefinition, 9>& definitions() {
  // The size is fixed at nine here and in the header: a tenth row fails to compile, while a
  // missing row leaves a zeroed entry that find(0) would match.
  static constexpr std::array<EventDefinition, 9> kDefinitions{{
      {na_rum_message_empty_read, "na_rum_message_empty_read",
       "Raises an event when rum message is empty", kKeyId},
      {na_rum_extension_id_validation_fail, "na_rum_extension_id_validation_fail",
       "Raises an event the caller ID is not allowed extensionID from policy", kKeyId},
      {na_rum_max_payload_size_recevied, "na_rum_max_payload_size_recevied",
       "Raises an event when Native App receives extension payload more than the maximum allowed",
       kKeyId},
      {na_rum_browser_trust_e_nosignature, "na_rum_browser_trust_e_nosignature",
       "Raises an event when browser doesn't have subject signature", kKeyId},
      {na_rum_browser_not_configured, "na_rum_browser_not_configured",
       "Raises an event when calling browser process is not configured(neither chrome nor edge)",
       kKeyId},
      {na_rum_browser_process_validation_fail, "na_rum_browser_process_validation_fail",
       "Raises an event when browser process verification fails", kKeyId},
      {na_rum_message_throttle, "na_rum_message_throttle",
       "Raises an event when rum messages get throttled", kKeyReason},
      {na_rum_klumoapplication_idle_timeout, "na_rum_klumoapplication_idle_timeout",
       "Raises an event when KLumoApplication doesn't recieve rum msg with in 30 mins ", kKeyId},
      {na_rum_klumoapplication_exit, "na_rum_klumoapplication_exit",
       "Raises an event when native application exits", kKeyNone},
  }};
  return kDefinitions;
}

const EventDefinition* find(int64_t id) {
  for (const auto& d : definitions()) {
    // The pointer refers to the static table, so it stays valid after return and must not be
    // freed.
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::string_view nameOf(int64_t id) {
  const EventDefinition* d = find(id);
  // For example, 2189313 gives "na_rum_message_empty_read", while 0 matches no row and gives
  // "unknown".
  return d ? d->name : std::string_view("unknown");
}

}  // namespace korv::events

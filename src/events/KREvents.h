// Event identifiers: the numbered notices this program reports to the
// monitoring service. An identifier packs three small numbers:
//
//   bits 16..23  number    running number within its category
//   bits  8..15  category  103 ORQStatus (status notice), 104 ORQError (error)
//   bits  0..7   source    1 KRALumo (the monitoring service's component)
//
//   id = number * 65536 + category * 256 + source
//
// The service holds the definitions and interprets them; the program only
// sends an identifier with a key and a data text. Names and descriptions are
// kept here so that logs, tests and tools can name what was raised.
//
// Thread safety: constants and read-only tables only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korv::events {

enum class Category : uint8_t { ORQStatus = 103, ORQError = 104 };
enum class Source : uint8_t { KRALumo = 1 };

constexpr int64_t makeEventId(uint8_t number, Category category, Source source) {
  return static_cast<int64_t>(number) * 65536 + static_cast<int64_t>(category) * 256 +
         static_cast<int64_t>(source);
}

// The events this program raises.
inline constexpr int64_t na_rum_message_empty_read =
    makeEventId(33, Category::ORQError, Source::KRALumo);
inline constexpr int64_t na_rum_extension_id_validation_fail =
    makeEventId(34, Category::ORQError, Source::KRALumo);
inline constexpr int64_t na_rum_max_payload_size_recevied =
    makeEventId(35, Category::ORQError, Source::KRALumo);
inline constexpr int64_t na_rum_browser_trust_e_nosignature =
    makeEventId(36, Category::ORQError, Source::KRALumo);
inline constexpr int64_t na_rum_browser_not_configured =
    makeEventId(42, Category::ORQError, Source::KRALumo);
inline constexpr int64_t na_rum_browser_process_validation_fail =
    makeEventId(43, Category::ORQError, Source::KRALumo);
inline constexpr int64_t na_rum_message_throttle =
    makeEventId(50, Category::ORQStatus, Source::KRALumo);
inline constexpr int64_t na_rum_klumoapplication_idle_timeout =
    makeEventId(53, Category::ORQStatus, Source::KRALumo);
inline constexpr int64_t na_rum_klumoapplication_exit =
    makeEventId(55, Category::ORQStatus, Source::KRALumo);

// The values shared with the service; a change in the layout above must not
// silently move them.
static_assert(na_rum_message_empty_read == 2189313 && na_rum_message_empty_read == 0x216801);
static_assert(na_rum_extension_id_validation_fail == 2254849);
static_assert(na_rum_max_payload_size_recevied == 2320385);
static_assert(na_rum_browser_trust_e_nosignature == 2385921);
static_assert(na_rum_browser_not_configured == 2779137);
static_assert(na_rum_browser_process_validation_fail == 2844673);
static_assert(na_rum_message_throttle == 3303169);
static_assert(na_rum_klumoapplication_idle_timeout == 3499777);
static_assert(na_rum_klumoapplication_exit == 3630849);

// The key each raising site passes with the identifier.
inline constexpr std::string_view kKeyId = "id";
inline constexpr std::string_view kKeyReason = "reason";
inline constexpr std::string_view kKeyNone = "";

struct EventDefinition {
  int64_t id;
  std::string_view name;
  std::string_view description;
  std::string_view key;
};

// All events of this program, in ascending identifier order.
const std::array<EventDefinition, 9>& definitions();
// The definition of `id`, or nullptr for an identifier this program never raises.
const EventDefinition* find(int64_t id);
// The name of `id`, or "unknown" (for log lines).
std::string_view nameOf(int64_t id);

}  // namespace korv::events

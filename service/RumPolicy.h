// The RUM policy the service hands to every host, and the answer text that
// carries it.
//
// Policy file (JSON object, every member optional):
//
//   {
//     "version": 3,                                   policy version, integer
//     "rum_allowed_extensions": ["abcdefgh", ...],    extension ids or
//                                                     "chrome-extension://<id>/"
//                                                     origins; a single
//                                                     comma-separated string works too
//     "rum_throttle_cnt": 20,                         messages per minute
//     "max_payload_size": 128,                        KiB
//     "rum_policy_fetch_interval": 20                 seconds (0: no limit)
//   }
//
// Defaults: version 1, no allowed extensions, 20 per minute, 128 KiB, 20 s:
// the host's own defaults, except that nothing is allowed until the operator
// names an extension. With an empty list the host takes over no policy and
// answers nobody, which is the safe failure for a service nobody configured.
//
// The answer is nested four levels deep; each inner level is a JSON text held
// as a string by the level above, because that is how the host reads it:
//
//   {"response": "<R>"}
//   R = {"policy": "<P>", "version": N}
//   P = {"rum": "<M>"}
//   M = {"max_payload_size": ..., "rum_allowed_extensions": "chrome-extension://a/,...",
//        "rum_policy_fetch_interval": ..., "rum_throttle_cnt": ...}
//
// Thread safety: plain values; a loaded policy is immutable and shared
// read-only by the connection queues (a reload replaces it whole).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace korv::service {

struct RumPolicy {
  int32_t version = 1;
  // Bare extension identifiers (without scheme and slash).
  std::vector<std::string> allowedExtensions;
  int32_t throttleCnt = 20;
  int32_t maxPayloadSizeKiB = 128;
  int32_t policyFetchInterval = 20;

  // The "rum_allowed_extensions" text: "chrome-extension://<id>/" entries
  // joined with commas (empty when nothing is allowed).
  std::string allowedExtensionsText() const;

  // The answer text for a RUM command (layout above).
  std::string answerText() const;

  // Parses a policy document, or says why it is not one.
  static korv::Result<RumPolicy> fromJson(const std::string& text);
  // Reads and parses a policy file, or says why it could not.
  static korv::Result<RumPolicy> fromFile(const std::string& path);
};

// What differs from `before` to `after`, one phrase each, for the reload's
// log line: "version 1 -> 2", "allowed extensions added: a, b",
// "allowed extensions removed: c", "allowed extensions reordered",
// "rum_throttle_cnt 20 -> 30", "max_payload_size 128 -> 64" (KiB),
// "rum_policy_fetch_interval 20 -> 0". Empty when nothing changed.
std::vector<std::string> policyChanges(const RumPolicy& before, const RumPolicy& after);

}  // namespace korv::service

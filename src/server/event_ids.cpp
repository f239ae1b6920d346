/*
 * Builds and parses event-stream ids that join the bus epoch and an event number.
 */
#include "server/event_ids.h"

#include "util/strings.h"

namespace zumi::server {

std::string EventId(const bus::EventBus& bus, uint64_t seq) {
  return bus.epoch() + "-" + std::to_string(seq);
}

std::optional<uint64_t> EventSeq(const bus::EventBus& bus, std::string_view id) {
  id = util::TrimSpace(id);
  // rfind lets the epoch itself contain dashes. The part before the last dash must equal the epoch
  // exactly.
  const size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || id.substr(0, dash) != bus.epoch()) return std::nullopt;
  const std::string_view digits = id.substr(dash + 1);
  // At most 19 digits keeps the value below 10^19, under the uint64_t maximum, so the loop cannot
  // overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace zumi::server

// The ids of the event stream's frames: "<bus epoch>-<event number>", so
// that an id from an earlier server process is never taken for one of this
// process's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bus/event_bus.h"

namespace zumi::server {

// The id of the bus's event `seq`.
std::string EventId(const bus::EventBus& bus, uint64_t seq);

// The number of an id EventId made for this bus; none for anything else.
std::optional<uint64_t> EventSeq(const bus::EventBus& bus, std::string_view id);

}  // namespace zumi::server

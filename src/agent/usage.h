// Token usage of the model's replies as the engine stores and reports it.
#pragma once

#include <optional>

#include "config/catalog.h"
#include "llm/types.h"
#include "session/message.h"
#include "util/json.h"

namespace zumi::agent {

// The counts of one reply, with its cost in US$ when `prices` (the catalog's
// per-million-token prices) give both an input and an output price. Cached
// input is charged at the input price: the catalog names no other.
session::TokenUsage TokenUsageOf(const llm::UsageCounts& counts,
                                 const std::optional<config::CostRaw>& prices);

// Adds `reply` to `total` (which starts absent); the cost stays known only
// while every reply's cost is.
void AddUsage(std::optional<session::TokenUsage>& total, const session::TokenUsage& reply);

// {"input", "output", "reasoning" (when > 0), "cacheReadInput" (when > 0),
// "cost" (when known)}: the "usage" member of the step-ended event.
util::Json UsageEventData(const session::TokenUsage& usage);

}  // namespace zumi::agent

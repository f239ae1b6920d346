/*
 * Turns one reply's token counts into stored usage with an optional cost, adds replies into a run
 * total, and renders the usage event's JSON.
 */
#include "agent/usage.h"

namespace zumi::agent {
namespace {

std::optional<double> PerMillion(const util::Json& price) {
  if (!price.is_number()) return std::nullopt;
  const double v = price.get<double>();
  // The negated comparison rejects NaN as well as negative prices.
  if (!(v >= 0)) return std::nullopt;
  return v;
}

}  // namespace

session::TokenUsage TokenUsageOf(const llm::UsageCounts& counts,
                                 const std::optional<config::CostRaw>& prices) {
  session::TokenUsage out;
  out.input = counts.input;
  out.output = counts.output;
  out.reasoning = counts.reasoning;
  out.cache_read_input = counts.cache_read_input;
  if (prices) {
    const auto in = PerMillion(prices->input);
    const auto of = PerMillion(prices->output);
    if (in && of) {
      // Prices are per million tokens: 1000 input tokens at 3 and 500 output tokens at 15 cost
      // (3000 + 7500) / 1e6 = 0.0105.
      out.cost =
          (static_cast<double>(counts.input) * *in + static_cast<double>(counts.output) * *of) /
          1e6;
    }
  }
  return out;
}

void AddUsage(std::optional<session::TokenUsage>& total, const session::TokenUsage& reply) {
  if (!total) {
    total = reply;
    return;
  }
  total->input += reply.input;
  total->output += reply.output;
  total->reasoning += reply.reasoning;
  total->cache_read_input += reply.cache_read_input;
  total->cache_write_input += reply.cache_write_input;
  if (total->cost && reply.cost) {
    *total->cost += *reply.cost;
  } else {
    // Once one reply lacks a cost, the total's cost is reset and stays unknown for every later
    // reply.
    total->cost.reset();
  }
}

util::Json UsageEventData(const session::TokenUsage& usage) {
  util::Json out = {{"input", usage.input}, {"output", usage.output}};
  if (usage.reasoning > 0) out["reasoning"] = usage.reasoning;
  if (usage.cache_read_input > 0) out["cacheReadInput"] = usage.cache_read_input;
  if (usage.cost) out["cost"] = *usage.cost;
  return out;
}

}  // namespace zumi::agent

// A model catalog shaped like the public one, for benchmarks that load it.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace {

using zumi::util::OrderedJson;

// A catalog shaped like the public one: ~100 providers, ~33 models each,
// with the members that catalog carries (most of them passed over on load).
inline std::string MakeCatalog(OrderedJson extra = OrderedJson::object()) {
  // A fixed seed gives the same bytes on every call. Each next() advances it, so adding or
  // reordering a draw changes every later value.
  uint64_t seed = 42;
  // A 64-bit linear congruential step that wraps on overflow, then the high bits taken modulo n,
  // giving a result in [0, n).
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const char* families[] = {"gpt",  "claude",   "gemini",  "llama",
                            "qwen", "deepseek", "mistral", "glm"};
  const int64_t contexts[] = {32768, 128000, 200000, 262144, 1000000};
  OrderedJson doc = OrderedJson::object();
  // 100 providers of 33 models each, 3,300 models in all.
  for (int p = 0; p < 100; ++p) {
    const std::string pid = "provider-" + std::to_string(p);
    OrderedJson provider = OrderedJson::object();
    provider["id"] = pid;
    provider["env"] = {"PROVIDER_" + std::to_string(p) + "_API_KEY"};
    provider["npm"] = "@ai-sdk/openai-compatible";
    provider["api"] = "https://api." + pid + ".example.com/v1";
    provider["name"] = "Provider " + std::to_string(p);
    provider["doc"] = "https://docs." + pid + ".example.com/models";
    OrderedJson models = OrderedJson::object();
    for (int m = 0; m < 33; ++m) {
      const std::string family = families[next(8)];
      // With family "qwen", m = 3, next(9) = 4 and next(50) = 1, the id is
      // "qwen-3.4-16b-instruct". m keeps ids unique within a provider, and the size runs from 8 to
      // 400.
      const std::string mid = family + "-" + std::to_string(m) + "." + std::to_string(next(9)) +
                              "-" + std::to_string(8 * (1 + next(50))) + "b-instruct";
      OrderedJson model = OrderedJson::object();
      model["id"] = mid;
      model["name"] = family + " " + std::to_string(m) + " Instruct";
      model["family"] = family;
      model["attachment"] = next(2) == 0;
      model["reasoning"] = next(2) == 0;
      model["tool_call"] = true;
      model["temperature"] = true;
      model["knowledge"] = "2024-" + std::to_string(1 + next(12));
      // Months are drawn from 1 to 9, so the fixed "0" prefix always gives a two-digit month.
      model["release_date"] = "2025-0" + std::to_string(1 + next(9)) + "-15";
      model["last_updated"] = "2025-06-01";
      model["modalities"] = {{"input", {"text", "image"}}, {"output", {"text"}}};
      model["open_weights"] = next(3) == 0;
      model["cost"] = {{"input", static_cast<double>(next(10000)) / 1000},
                       {"output", static_cast<double>(next(30000)) / 1000},
                       {"cache_read", 0.1}};
      model["limit"] = {{"context", contexts[next(5)]}, {"output", 32768}};
      // Roughly one model in five gets this member.
      if (next(5) == 0) model["interleaved"] = {{"field", "reasoning_content"}};
      models[mid] = std::move(model);
    }
    provider["models"] = std::move(models);
    doc[pid] = std::move(provider);
  }
  // Extra keys are written after the generated ones. A key equal to "provider-N" replaces that
  // provider; any other key adds one.
  for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
  return zumi::util::EncodeJson(doc);
}

// MakeCatalog with the provider "opencode" serving the default model from
// `base_url` (a scripted chat-completions server).
inline std::string MakeCatalogServing(const std::string& base_url) {
  // One provider, "opencode", with no environment keys and one model whose context limit is
  // 200,000.
  OrderedJson opencode = {
      {"opencode",
       {{"id", "opencode"},
        {"name", "OpenCode"},
        {"api", base_url + "/v1"},
        {"env", OrderedJson::array()},
        {"models",
         {{"deepseek-v4-flash-free",
           {{"id", "deepseek-v4-flash-free"}, {"limit", {{"context", 200000}}}}}}}}}};
  // No generated key is "opencode", so it becomes the 101st provider.
  return MakeCatalog(opencode);
}

}  // namespace

// The provider and model listing that the HTTP API serves to the browser
// (built by Catalog::BuildResponseWithContext, catalog.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/json.h"

namespace zumi::config {

// One selectable variant of a model.
struct VariantDef {
  std::string id;          // "id"
  std::string label;       // "label", left out when empty
  double temperature = 0;  // "temperature", left out when 0
};

// One listed model, members in this order.
struct ModelEntry {
  std::string id;                    // "id": the catalog model's own id member
  std::string name;                  // "name", left out when empty
  std::string description;           // "description", left out when empty
  std::string family;                // "family", left out when empty
  bool attachment = false;           // "attachment"
  bool reasoning = false;            // "reasoning"
  bool tool_call = false;            // "tool_call"
  bool temperature = false;          // "temperature"
  bool structured_output = false;    // "structured_output", left out when false
  int64_t context = 0;               // "context"
  int64_t output_max = 0;            // "outputMax"
  int64_t input_max = 0;             // "inputMax"
  std::string cost_input;            // "costInput", left out when empty
  std::string cost_output;           // "costOutput", left out when empty
  std::vector<VariantDef> variants;  // "variants", left out when empty
};

// One listed provider: exactly "id", "name", "api", "connected", "models".
struct ProviderEntry {
  std::string id;
  std::string name;
  std::string api;
  bool connected = false;
  std::map<std::string, ModelEntry> models;  // model id (the catalog's key) → entry
};

// Provider id → provider.
using Listing = std::map<std::string, ProviderEntry>;

util::OrderedJson ToJson(const VariantDef& variant);
util::OrderedJson ToJson(const ModelEntry& model);
util::OrderedJson ToJson(const ProviderEntry& provider);
// The listing object: provider ids in ascending order, records in field order.
util::OrderedJson ToJson(const Listing& listing);

// A price as the listing shows it: a number in its shortest round-trip form,
// plain from 0.0001 up to but excluding 1e6 and with a signed two-digit
// exponent outside (15, 0.15, 2.5e-05, 1.5e+06); a string unchanged; "true"
// or "false"; null (missing) as "<nil>"; objects and arrays as compact JSON.
std::string CostText(const util::Json& value);

}  // namespace zumi::config

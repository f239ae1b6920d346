/*
 * Turns the loaded catalog into a Listing of providers and their models, and renders a Listing, or
 * any entry of it, as ordered JSON. For each model, BuildResponseWithContext takes variants from
 * the first source that has any: the passed VariantSource, the catalog's own variants, the plugin
 * registry, then the model's effort options. Costs pass through CostText, so numbers appear as
 * short decimal text.
 */
#include "config/listing.h"

#include <charconv>
#include <cstdlib>

#include "config/catalog.h"
#include "config/variants.h"

namespace zumi::config {
namespace {

using util::Json;
using util::OrderedJson;

// A double as the listing writes it: the shortest digits that read back to
// the same value, with an exponent (sign and at least two digits) below 1e-4
// and from 1e6 on ("1e+06", "2.5e-05", "0.0001", "123456").
std::string NumberText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;  // inf or nan
  const int exp = std::atoi(text.c_str() + e + 1);
  // Trace: 0.5 is "5e-01", exponent -1, so the fixed form "0.5" is returned; 1e6 has exponent 6
  // and keeps "1e+06".
  if (exp < -4 || exp >= 6) return text;  // to_chars already writes e+06, e-05
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Effort options as a variant map: the first "effort" option with values.
std::optional<VariantMap> EffortVariants(const CatalogModel& model) {
  for (const auto& opt : model.reasoning_options) {
    // Only the first effort option with values counts; each value becomes a variant whose settings
    // are {"reasoningEffort": value}.
    if (opt.type != "effort" || opt.values.empty()) continue;
    VariantMap out;
    for (const auto& value : opt.values) out[value] = Json{{"reasoningEffort", value}};
    return out;
  }
  return std::nullopt;
}

std::vector<VariantDef> ToVariantDefs(const VariantMap& variants) {
  std::vector<VariantDef> out;
  for (const auto& [name, settings] : variants) {
    // Non-object settings are dropped. The name serves as both id and label, and temperature stays
    // 0 unless the settings hold a number under "temperature".
    if (!settings.is_object()) continue;
    VariantDef def{name, name, 0};
    auto t = settings.find("temperature");
    if (t != settings.end() && t->is_number()) def.temperature = t->get<double>();
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace

// Integers are read as double and written like floats, so 3 becomes "3"; arrays and objects fall
// through to their encoded JSON text.
std::string CostText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "<nil>";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return NumberText(value.get<double>());
    default:
      return util::EncodeJson(value);
  }
}

OrderedJson ToJson(const VariantDef& variant) {
  OrderedJson out = OrderedJson::object();
  out["id"] = variant.id;
  if (!variant.label.empty()) out["label"] = variant.label;
  // A temperature of exactly 0 is omitted, so it reads the same as none.
  if (variant.temperature != 0) out["temperature"] = variant.temperature;
  return out;
}

OrderedJson ToJson(const ModelEntry& m) {
  OrderedJson out = OrderedJson::object();
  out["id"] = m.id;
  if (!m.name.empty()) out["name"] = m.name;
  if (!m.description.empty()) out["description"] = m.description;
  if (!m.family.empty()) out["family"] = m.family;
  // Flags and limits are written even when false or zero; only structured_output and the text
  // members are left out when unset.
  out["attachment"] = m.attachment;
  out["reasoning"] = m.reasoning;
  out["tool_call"] = m.tool_call;
  out["temperature"] = m.temperature;
  if (m.structured_output) out["structured_output"] = true;
  out["context"] = m.context;
  out["outputMax"] = m.output_max;
  out["inputMax"] = m.input_max;
  if (!m.cost_input.empty()) out["costInput"] = m.cost_input;
  if (!m.cost_output.empty()) out["costOutput"] = m.cost_output;
  if (!m.variants.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& v : m.variants) list.push_back(ToJson(v));
    out["variants"] = std::move(list);
  }
  return out;
}

OrderedJson ToJson(const ProviderEntry& p) {
  OrderedJson out = OrderedJson::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["api"] = p.api;
  out["connected"] = p.connected;
  OrderedJson models = OrderedJson::object();
  for (const auto& [id, m] : p.models) models[id] = ToJson(m);
  out["models"] = std::move(models);
  return out;
}

OrderedJson ToJson(const Listing& listing) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [id, p] : listing) out[id] = ToJson(p);
  return out;
}

Listing Catalog::BuildResponseWithContext(const util::Context& ctx, const KeyMap& keys,
                                          const VariantSource& source) const {
  Listing listing;
  for (const auto& [provider_id, provider] : raw_) {
    ProviderEntry entry;
    entry.id = provider_id;
    entry.name = provider->name;
    entry.api = provider->api;
    auto key = keys.find(provider_id);
    // Connected when the key map holds a non-empty key for the provider, or when the provider's
    // `env` list is empty. For example, a provider with an empty `env` counts as connected with no
    // key at all.
    entry.connected = (key != keys.end() && !key->second.empty()) || provider->env.empty();

    for (const auto& [model_id, model] : provider->models) {
      ModelEntry m;
      m.id = model.id;
      m.name = model.name;
      m.description = model.description;
      m.family = model.family;
      m.attachment = model.attachment;
      m.reasoning = model.reasoning;
      m.tool_call = model.tool_call;
      m.temperature = model.temperature;
      m.structured_output = model.structured_output;
      // Without limits, context and the two max fields keep ModelEntry's defaults. Without cost,
      // the two texts stay empty and ToJson leaves them out.
      if (model.limit) {
        m.context = model.limit->context;
        m.output_max = model.limit->output_max;
        m.input_max = model.limit->input_max;
      }
      if (model.cost) {
        m.cost_input = CostText(model.cost->input);
        m.cost_output = CostText(model.cost->output);
      }

      std::optional<VariantMap> variants;
      // An empty map from an earlier source still stops the chain and yields a model with no
      // "variants" member.
      if (source) variants = source(provider_id, model_id);
      if (!variants) variants = model.variants;
      if (!variants && plugin_registry_) {
        variants = plugin_registry_->DiscoverVariants(ctx, provider_id, model_id);
      }
      if (!variants) variants = EffortVariants(model);
      if (variants) m.variants = ToVariantDefs(*variants);

      entry.models.emplace(model_id, std::move(m));
    }
    listing.emplace(provider_id, std::move(entry));
  }
  return listing;
}

}  // namespace zumi::config

/*
 * Finds a provider's API key in its stored slot or in the named environment variables, and formats
 * keys and key hints for lists and error texts.
 */
#include "config/provider_key.h"

#include <cstdlib>

namespace zumi::config {

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::string {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
  };
}

ProviderKey FindProviderKey(const std::string& provider, const std::vector<std::string>& variables,
                            const KeyMap& stored, const Environment& env) {
  ProviderKey out;
  for (const auto& name : variables) {
    // A null Environment reads as every variable unset. Every variable with a value is recorded,
    // but only the first sets the key: with A unset and B and C set, the key is B's and
    // set_variables is {B, C}.
    const std::string value = env ? env(name) : "";
    if (value.empty()) continue;
    out.set_variables.push_back(name);
    if (out.source == KeySource::kNone) {
      out.key = value;
      out.source = KeySource::kEnvironment;
      out.variable = name;
    }
  }
  // Checked after the loop, so a stored key replaces an environment key while set_variables still
  // lists the variables it overrides.
  if (auto it = stored.find(provider); it != stored.end() && !it->second.empty()) {
    out.key = it->second;
    out.source = KeySource::kStored;
    out.variable.clear();
  }
  return out;
}

std::string MaskKey(std::string_view key) {
  if (key.empty()) return "";
  std::vector<size_t> starts;  // where each character begins
  for (size_t i = 0; i < key.size(); ++i) {
    // Only bytes not of the form 10xxxxxx start a UTF-8 character, so the cuts below fall on
    // character boundaries.
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 8) return "…";
  // For "sk-abcd1234" (11 characters) this keeps the bytes before starts[3]=3 and those from
  // starts[7]=7: "sk-…1234".
  return std::string(key.substr(0, starts[3])) + "…" +
         std::string(key.substr(starts[starts.size() - 4]));
}

std::string KeyVariable(const std::vector<std::string>& variables) {
  return variables.empty() ? "" : variables.front();
}

std::string KeySetCommand(const std::string& provider) { return "zumi keys set " + provider; }

std::string KeyAdvice(const std::string& provider, const std::vector<std::string>& variables) {
  const std::string variable = KeyVariable(variables);
  if (variable.empty()) return "run: " + KeySetCommand(provider);
  return "set " + variable + " or run: " + KeySetCommand(provider);
}

}  // namespace zumi::config

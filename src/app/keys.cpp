/*
 * Wraps the startup's key store and catalog so callers can ask which key a provider runs with,
 * list every provider that has a key, and change providers.json.
 */
#include "app/keys.h"

#include <map>

namespace zumi::app {

std::string KeysFilePath(const Startup& app) { return app.home() + "/providers.json"; }

config::ProviderKey KeyOf(Startup& app, const std::string& provider) {
  auto found = app.catalog().FindProvider(provider);
  // A provider missing from the catalog is looked up with no environment variable names.
  static const std::vector<std::string> kNone;
  return config::FindProviderKey(provider, found ? found->env : kNone, app.keys()->Snapshot(),
                                 app.environment());
}

std::vector<ProviderKeyRow> ProvidersWithKeys(Startup& app) {
  const config::KeyMap stored = app.keys()->Snapshot();
  // The map keeps one row per provider id and returns the rows in id order.
  std::map<std::string, ProviderKeyRow> rows;
  for (const auto& [id, provider] : app.catalog().raw()) {
    if (!provider) continue;
    config::ProviderKey key = config::FindProviderKey(id, provider->env, stored, app.environment());
    if (key.source == config::KeySource::kNone) continue;
    rows[id] = ProviderKeyRow{id, provider->name, std::move(key)};
  }
  for (const auto& [id, key] : stored) {
    if (key.empty() || rows.count(id) > 0) continue;
    // Stored, non-empty keys not already listed, such as those of providers absent from the
    // catalog, get a row with an empty name and no environment names.
    rows[id] = ProviderKeyRow{id, "", config::FindProviderKey(id, {}, stored, app.environment())};
  }
  std::vector<ProviderKeyRow> out;
  for (auto& [id, row] : rows) out.push_back(std::move(row));
  return out;
}

Error StoreKey(Startup& app, const std::string& provider, const std::string& key) {
  app.keys()->SetKey(provider, key);
  return app.keys()->SaveToFile(KeysFilePath(app));
}

Error ForgetKey(Startup& app, const std::string& provider) {
  if (!app.keys()->RemoveKey(provider)) {
    return Error(ErrorKind::kNotFound, "no key stored for provider '" + provider + "'");
  }
  return app.keys()->SaveToFile(KeysFilePath(app));
}

}  // namespace zumi::app

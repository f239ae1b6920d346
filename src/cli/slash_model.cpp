/*
 * Backs "/modelo". With no argument it lists the current provider's catalog models; with a name,
 * Resolve turns the name into a model and provider, the conversation's ModelRef is replaced, and a
 * hint follows when that provider has no key. ProviderOf is the single rule for which provider a
 * ModelRef runs on, used when listing, resolving and deciding whether anything changed.
 * ModelCompletions reuses OrderOf and AllModelIds, so Tab and the close-name suggestions draw on
 * the same ids.
 */
#include "cli/slash_model.h"

#include <algorithm>
#include <optional>
#include <set>

#include "app/defaults.h"
#include "app/keys.h"
#include "app/model_choice.h"
#include "cli/terminal.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

// The provider that runs `model`: the one it names, else the catalog's.
std::string ProviderOf(const config::Catalog& catalog, const session::ModelRef& model) {
  return model.provider_id.empty() ? catalog.ProviderOffering(model.id) : model.provider_id;
}

// Uses the provider's model_order only when it has as many entries as models; otherwise falls back
// to the order in which provider.models iterates.
std::vector<std::string> OrderOf(const config::CatalogProvider& provider) {
  if (provider.model_order.size() == provider.models.size()) return provider.model_order;
  std::vector<std::string> ids;
  for (const auto& [id, model] : provider.models) ids.push_back(id);
  return ids;
}

void ListProviderModels(app::Startup& app, const session::ModelRef& current, std::ostream& out) {
  const std::string provider_id = ProviderOf(app.catalog(), current);
  auto provider = app.catalog().FindProvider(provider_id);
  if (!provider || provider->models.empty()) {
    out << "  " << (provider_id.empty() ? "El proveedor" : provider_id)
        << " no tiene modelos en el catálogo\n";
    return;
  }
  out << "  Modelos de " << provider_id << " (cambia con /modelo NOMBRE):\n";
  const std::vector<std::string> order = OrderOf(*provider);
  size_t width = 0;
  // Padding is measured in terminal columns, not bytes, so names line up after wide characters;
  // with ids of 5 and 9 columns, the first gets 6 spaces and the second 2.
  for (const auto& id : order) width = std::max(width, Columns(id));
  for (const auto& id : order) {
    const std::string& name = provider->models.at(id).name;
    out << (id == current.id ? "  ● " : "    ") << id;
    if (!name.empty()) out << std::string(width - Columns(id) + 2, ' ') << name;
    out << "\n";
  }
}

// The model `name` stands for, seen from `current`; none when no provider
// offers it.
std::optional<session::ModelRef> Resolve(const config::Catalog& catalog,
                                         const session::ModelRef& current,
                                         const std::string& name) {
  // The order of lookups matters: a bare id on the current provider wins over the same id
  // elsewhere, and an id that itself holds a '/' is first tried whole on the current provider
  // before being split as provider/model.
  const std::string here = ProviderOf(catalog, current);
  if (auto provider = catalog.FindProvider(here); provider && provider->models.count(name) > 0) {
    return session::ModelRef{name, here, ""};
  }
  if (const size_t slash = name.find('/'); slash != std::string::npos) {
    const std::string provider_id = name.substr(0, slash), model_id = name.substr(slash + 1);
    if (auto provider = catalog.FindProvider(provider_id);
        provider && provider->models.count(model_id) > 0) {
      return session::ModelRef{model_id, provider_id, ""};
    }
  }
  // Last resort: whichever provider the catalog says offers the bare name; an empty answer means
  // no provider does.
  if (std::string elsewhere = catalog.ProviderOffering(name); !elsewhere.empty()) {
    return session::ModelRef{name, elsewhere, ""};
  }
  return std::nullopt;
}

// Every model id of the catalog, each once.
std::vector<std::string> AllModelIds(const config::Catalog& catalog) {
  std::set<std::string> ids;
  // Null provider entries are skipped; the set both merges ids that several providers offer and
  // sorts them.
  for (const auto& [id, provider] : catalog.raw()) {
    if (!provider) continue;
    for (const auto& [model_id, model] : provider->models) ids.insert(model_id);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace

bool ModelSlashCommand(std::string_view arguments, app::Startup& app, session::ModelRef& current,
                       std::ostream& out) {
  const std::string name(util::TrimSpace(arguments));
  if (name.empty()) {
    ListProviderModels(app, current, out);
    return false;
  }
  auto chosen = Resolve(app.catalog(), current, name);
  if (!chosen) {
    // Suggestions come from every completable id (prefix ""), so a typo of another provider's
    // model can still be suggested.
    const auto close = app::CloseNames(name, ModelCompletions(app.catalog(), current, ""));
    out << "  ❌ modelo desconocido: " << name;
    if (!close.empty()) out << " (¿quisiste decir " << util::Join(close, ", ") << "?)";
    out << "\n";
    return false;
  }
  // Compared with the provider current actually runs on, so naming the same model on its implicit
  // provider explicitly does not count as a change.
  const bool changed =
      chosen->id != current.id || chosen->provider_id != ProviderOf(app.catalog(), current);
  current = *chosen;
  out << "  🤖 Modelo: " << current.id << " (" << current.provider_id << ")\n";
  // The switch stands; the first run would fail for want of a key, so say
  // how to give one now.
  auto provider = app.catalog().FindProvider(current.provider_id);
  // No hint for the default provider or for one missing from the catalog; otherwise only when no
  // key source was found.
  if (provider && current.provider_id != app::kDefaultProvider &&
      app::KeyOf(app, current.provider_id).source == config::KeySource::kNone) {
    out << "  ⚠ " << current.provider_id << " necesita una clave de API: /clave o "
        << config::KeySetCommand(current.provider_id);
    // The environment variable is mentioned only when the provider's env yields a non-empty name.
    if (const std::string variable = config::KeyVariable(provider->env); !variable.empty()) {
      out << ", o la variable " << variable;
    }
    out << "\n";
  }
  return changed;
}

std::vector<std::string> ModelCompletions(const config::Catalog& catalog,
                                          const session::ModelRef& current,
                                          std::string_view prefix) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // offer keeps prefix matches and uses the set to skip ids already offered, so the current
  // provider's ids keep their catalog order and do not appear again in the sorted list that
  // follows.
  auto offer = [&](const std::string& id) {
    if (id.starts_with(prefix) && seen.insert(id).second) out.push_back(id);
  };
  if (auto provider = catalog.FindProvider(ProviderOf(catalog, current))) {
    for (const auto& id : OrderOf(*provider)) offer(id);
  }
  for (const auto& id : AllModelIds(catalog)) offer(id);
  return out;
}

}  // namespace zumi::cli

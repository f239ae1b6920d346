/*
 * Resolves which provider "/clave" means (the typed name, else the model's own provider, else the
 * one the catalog says offers the model), rejects names the catalog lacks, then hands the hidden
 * reading and storing of the key to ReadAndStoreKey.
 */
#include "cli/slash_key.h"

#include <string>

#include "cli/keys_subcommand.h"
#include "util/strings.h"

namespace zumi::cli {

bool KeySlashCommand(std::string_view arguments, app::Startup& app,
                     const session::ModelRef& current, int input_fd, std::ostream& out) {
  std::string provider(util::TrimSpace(arguments));
  if (provider.empty()) {
    provider = current.provider_id.empty() ? app.catalog().ProviderOffering(current.id)
                                           : current.provider_id;
  }
  if (!app.catalog().FindProvider(provider)) {
    out << "  ❌ " << UnknownProviderText(app.catalog(), provider) << "\n";
    return false;
  }
  return ReadAndStoreKey(app, provider, input_fd, out, out) == 0;
}

}  // namespace zumi::cli

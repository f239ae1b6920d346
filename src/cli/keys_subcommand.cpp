/*
 * Backs the "zumi keys" commands and the key hints shown after a failed run. ListKeys prints each
 * provider's key, masked, with its source in aligned columns. SetKey checks that the provider is
 * in the catalogue and then ReadAndStoreKey reads the key with ReadSecretLine and stores it.
 * RemoveKey forgets a stored key and reports any environment key that still applies. KeyHint and
 * UnknownProviderText turn a failure into advice: the command or variable that would give a key,
 * or provider names close to a mistyped one.
 */
#include "cli/keys_subcommand.h"

#include <unistd.h>

#include <algorithm>

#include "agent/key_errors.h"
#include "app/defaults.h"
#include "app/keys.h"
#include "app/model_choice.h"
#include "cli/command_line.h"
#include "cli/prompt_run.h"
#include "cli/secret_input.h"
#include "cli/terminal.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

// Where a key comes from, as the list says it.
std::string SourceText(const config::ProviderKey& key) {
  // kNone gives "", so a row without a key has an empty source column.
  switch (key.source) {
    case config::KeySource::kStored:
      return "providers.json";
    case config::KeySource::kEnvironment:
      return "variable " + key.variable;
    case config::KeySource::kNone:
      break;
  }
  return "";
}

std::string Padded(const std::string& text, size_t columns) {
  // Pads by display columns rather than bytes, so rows containing multibyte text stay aligned;
  // text already as wide as `columns` or wider comes back unpadded.
  const size_t used = Columns(text);
  return used >= columns ? text : text + std::string(columns - used, ' ');
}

std::vector<std::string> ProviderIds(const config::Catalog& catalog) {
  std::vector<std::string> ids;
  // Only ids whose catalogue entry is non-null are offered as suggestions.
  for (const auto& [id, provider] : catalog.raw()) {
    if (provider) ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::string UnknownProviderText(const config::Catalog& catalog, const std::string& name) {
  const auto close = app::CloseNames(name, ProviderIds(catalog));
  if (close.empty()) return "proveedor desconocido: " + name + " (la lista: zumi models)";
  return "proveedor desconocido: " + name + " (¿quisiste decir " + util::Join(close, ", ") + "?)";
}

std::string KeyHint(app::Startup& app, const session::ModelRef& model,
                    const agent::RunResult& result) {
  // A hint only for a failed run that carries an error; any other result gives "".
  if (result.status != agent::RunStatus::kFailed || !result.error) return "";
  // A model without a provider id is charged to the provider the catalogue says offers it.
  const std::string provider_id =
      model.provider_id.empty() ? app.catalog().ProviderOffering(model.id) : model.provider_id;
  auto provider = app.catalog().FindProvider(provider_id);
  if (!provider) return "";
  std::string where = config::KeySetCommand(provider_id);
  if (const std::string variable = config::KeyVariable(provider->env); !variable.empty()) {
    where += " o la variable " + variable;
  }
  // A refused key takes precedence: the provider had a key, so the hint asks for another rather
  // than saying one is missing.
  if (agent::IsKeyRefusal(result.error)) {
    return "  🔑 " + provider_id + " rechazó la clave de API; guarda otra con " + where + "\n";
  }
  // The default provider never gets the missing-key hint; any other gets it only when neither a
  // stored nor an environment key is found.
  const bool needs_key = provider_id != app::kDefaultProvider;
  if (needs_key && app::KeyOf(app, provider_id).source == config::KeySource::kNone) {
    return "  🔑 " + provider_id + " necesita una clave de API: " + where + "\n";
  }
  return "";
}

int ListKeys(app::Startup& app, std::ostream& out) {
  const auto rows = app::ProvidersWithKeys(app);
  if (rows.empty()) {
    out << "  No hay claves de API. Guarda una con: zumi keys set PROVEEDOR\n";
    return 0;
  }
  // Widths are measured over all rows first so the columns line up; each column is then padded two
  // columns past its widest entry.
  size_t id_width = 0, mask_width = 0;
  for (const auto& row : rows) {
    id_width = std::max(id_width, Columns(row.provider));
    mask_width = std::max(mask_width, Columns(config::MaskKey(row.key.key)));
  }
  out << "  🔑 Claves de API (la guardada gana a la variable de entorno)\n";
  for (const auto& row : rows) {
    std::string line = "  " + Padded(row.provider, id_width + 2) +
                       Padded(config::MaskKey(row.key.key), mask_width + 2) + SourceText(row.key);
    // A stored key notes which environment variables also hold a key, since the stored one wins
    // over them.
    if (row.key.source == config::KeySource::kStored && !row.key.set_variables.empty()) {
      line += " (gana a " + util::Join(row.key.set_variables, ", ") + ")";
    }
    if (row.name.empty()) line += " (no está en el catálogo)";
    out << line << "\n";
  }
  out << "  Archivo: " << app::KeysFilePath(app) << "\n";
  return 0;
}

int ReadAndStoreKey(app::Startup& app, const std::string& provider, int input_fd, std::ostream& out,
                    std::ostream& err) {
  // The prompt and the newline after the input are written only on a terminal, so a key piped in
  // produces no prompt text.
  const bool terminal = ::isatty(input_fd) != 0;
  auto read = ReadSecretLine(input_fd, [&] {
    if (terminal) {
      out << "  🔑 Clave de API de " << provider << " (no se muestra al escribir): " << std::flush;
    }
  });
  if (terminal) out << "\n";
  if (read.err.kind == ErrorKind::kCancelled) {
    err << "  Cancelado: no se guardó ninguna clave\n";
    return kExitFailed;
  }
  // An error of kind kNotFound is not taken as a read failure; the value read is then checked like
  // any other, so an empty one is refused just below.
  if (read.err && read.err.kind != ErrorKind::kNotFound) {
    err << "  ❌ No se pudo leer la clave: " << read.err.message << "\n";
    return kExitFailed;
  }
  if (read.value.empty()) {
    err << "  ❌ La clave está vacía: no se guardó nada\n";
    return kExitFailed;
  }
  if (Error saved = app::StoreKey(app, provider, read.value)) {
    err << "  ❌ No se pudo guardar la clave en " << app::KeysFilePath(app) << ": " << saved.message
        << "\n";
    return kExitFailed;
  }
  // Read back after storing, to report the environment variables the new key now wins over.
  const config::ProviderKey now = app::KeyOf(app, provider);
  out << "  ✅ Clave de " << provider << " guardada (" << config::MaskKey(read.value) << ") en "
      << app::KeysFilePath(app) << "\n";
  if (!now.set_variables.empty()) {
    out << "  Gana a " << util::Join(now.set_variables, ", ") << ", que también tiene una\n";
  }
  return 0;
}

int SetKey(app::Startup& app, const std::string& provider, int input_fd, std::ostream& out,
           std::ostream& err) {
  // An unknown provider is a usage error found before any key is asked for.
  if (!app.catalog().FindProvider(provider)) {
    err << UnknownProviderText(app.catalog(), provider) << "\n";
    return kExitUsage;
  }
  return ReadAndStoreKey(app, provider, input_fd, out, err);
}

int RemoveKey(app::Startup& app, const std::string& provider, std::ostream& out,
              std::ostream& err) {
  // Forgets first and consults the catalogue only when nothing was stored, so a stored key for a
  // provider no longer in the catalogue can still be removed.
  const Error forgotten = app::ForgetKey(app, provider);
  if (forgotten.kind == ErrorKind::kNotFound) {
    if (!app.catalog().FindProvider(provider)) {
      err << UnknownProviderText(app.catalog(), provider) << "\n";
      return kExitUsage;
    }
    err << "  No hay clave guardada de " << provider << "\n";
    return kExitFailed;
  }
  if (forgotten) {
    err << "  ❌ No se pudo guardar " << app::KeysFilePath(app) << ": " << forgotten.message << "\n";
    return kExitFailed;
  }
  out << "  🗑 Clave de " << provider << " borrada de " << app::KeysFilePath(app) << "\n";
  // After removal an environment key may still apply, and the message says which variable holds
  // it.
  const config::ProviderKey left = app::KeyOf(app, provider);
  if (left.source == config::KeySource::kEnvironment) {
    out << "  Queda la de la variable " << left.variable << "\n";
  }
  return 0;
}

}  // namespace zumi::cli

// "zumi keys": the API keys from the command line. Listing shows each key
// masked with where it comes from; setting reads the key hidden on a
// terminal (one line from a pipe) and stores it in providers.json (0600);
// removing forgets the stored one.
#pragma once

#include <ostream>
#include <string>

#include "agent/run_observer.h"
#include "app/startup.h"
#include "session/model_ref.h"

namespace zumi::cli {

// "zumi keys": one line per provider with a key: its id, the key masked, and
// where it comes from ("providers.json" or "variable NAME"); a stored key
// that overrides a variable says so. With none, how to set one. Returns 0.
int ListKeys(app::Startup& app, std::ostream& out);

// "zumi keys set PROVIDER": `provider` must be in the catalog (else, on
// `err`, "proveedor desconocido" with close names and kExitUsage). Asks for
// the key on `out` when `input_fd` is a terminal, reads it (ReadSecretLine)
// and stores it. Returns 0; 1 when nothing was stored (an empty key, input
// cancelled or ended, the file could not be saved), with the reason on `err`.
int SetKey(app::Startup& app, const std::string& provider, int input_fd, std::ostream& out,
           std::ostream& err);

// "zumi keys rm PROVIDER": forgets the stored key. Returns 0; 1 with the
// reason on `err` when none was stored or the file could not be saved;
// kExitUsage for a provider neither stored nor in the catalog (as SetKey).
int RemoveKey(app::Startup& app, const std::string& provider, std::ostream& out, std::ostream& err);

// The refusal of a provider name the catalog lacks: "proveedor desconocido:
// NAME" and up to five close names ("¿quisiste decir …?"), or the hint to
// list them.
std::string UnknownProviderText(const config::Catalog& catalog, const std::string& name);

// After a failed run of `model` on a terminal: the Spanish line that says
// where the key goes when the provider had none or refused it ("  🔑 localp
// necesita una clave de API: zumi keys set localp o la variable
// LOCALP_API_KEY"); "" for any other outcome.
std::string KeyHint(app::Startup& app, const session::ModelRef& model,
                    const agent::RunResult& result);

// What "keys set" and "/clave" share: reads a key for `provider` from
// `input_fd` (asking on `out` when it is a terminal) and stores it; the
// outcome on `out`, problems on `err`. Returns 0, or 1 when nothing was
// stored.
int ReadAndStoreKey(app::Startup& app, const std::string& provider, int input_fd, std::ostream& out,
                    std::ostream& err);

}  // namespace zumi::cli

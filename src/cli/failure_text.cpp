/*
 * Words a failed model call from one table keyed by the failure's reason. RetryLine and
 * FailureSentence both look the reason up with Find and fill the chosen pattern with Fill, which
 * replaces the "{p}" and "{s}" placeholders. RetryLine adds the wait from Wait and the attempt
 * count, and FailureSentence names the provider from a ProviderPlace. HostOf trims an address down
 * to its host and port.
 */
#include "cli/failure_text.h"

#include <cstdlib>

namespace zumi::cli {
namespace {

// One row per failure reason. In `sentence`, "{p}" stands for the provider
// ("el proveedor OpenCode (api.x.com)") and "{s}" for the HTTP status.
struct FailureWords {
  std::string_view reason;
  std::string_view waiting;   // what the retry line says happened
  std::string_view sentence;  // the final error
};

// A reason missing from this table is handled by each caller: RetryLine falls back to a generic
// line and FailureSentence returns "".
constexpr FailureWords kWords[] = {
    {"rate_limit", "límite de peticiones del proveedor",
     "{p} sigue rechazando peticiones por límite de uso: espera un minuto y vuelve a intentarlo, "
     "o elige otro modelo con --model."},
    {"server_error", "el proveedor falló (error {s})",
     "{p} está fallando (error {s}): vuelve a intentarlo en unos minutos o elige otro proveedor "
     "con --provider."},
    {"connection", "sin conexión con el proveedor",
     "No se pudo conectar con {p}: ¿está en marcha? Comprueba su dirección y la conexión de red."},
    {"timeout", "el proveedor no responde a tiempo",
     "{p} no respondió a tiempo: vuelve a intentarlo o elige otro modelo con --model."},
};

const FailureWords* Find(std::string_view reason) {
  for (const auto& w : kWords) {
    if (w.reason == reason) return &w;
  }
  return nullptr;
}

// `pattern` filled in; a sentence starts with a capital letter.
std::string Fill(std::string_view pattern, std::string_view provider, std::string_view status,
                 bool sentence) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Near the end of the pattern, substr returns fewer than three characters, so the match simply
    // fails and nothing is read past the end; each placeholder consumes three characters (i += 2
    // plus the loop's ++i).
    if (pattern.substr(i, 3) == "{p}") {
      out += provider;
      i += 2;
    } else if (pattern.substr(i, 3) == "{s}") {
      // An empty status shows as "?": "el proveedor falló (error {s})" with status "" becomes "…
      // (error ?)".
      out += status.empty() ? "?" : status;
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  // Only an ASCII lowercase first letter is raised: "{p} está fallando" filled with "el proveedor"
  // begins "El proveedor".
  if (sentence && !out.empty() && out[0] >= 'a' && out[0] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  return out;
}

// "2 s" for 2000; below a second, "300 ms".
std::string Wait(std::string_view delay_ms) {
  const long ms = std::strtol(std::string(delay_ms).c_str(), nullptr, 10);
  // Negative delays show as "0 ms"; text strtol cannot read also parses as 0, giving "0 ms".
  if (ms < 1000) return std::to_string(ms < 0 ? 0 : ms) + " ms";
  // Seconds are rounded up: 1500 and 2000 give "2 s", 2001 gives "3 s".
  return std::to_string((ms + 999) / 1000) + " s";
}

}  // namespace

std::string HostOf(std::string_view address) {
  if (const size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find_first_of("/?#"));
  // rfind takes the last '@', so all of the user-info part is dropped even if it contains another
  // '@'.
  if (const size_t at = address.rfind('@'); at != std::string_view::npos) {
    address.remove_prefix(at + 1);  // never show credentials
  }
  return std::string(address);
}

std::string RetryLine(std::string_view reason, std::string_view status, std::string_view delay_ms,
                      std::string_view attempt, std::string_view attempts) {
  const FailureWords* words = Find(reason);
  // The waiting patterns use only "{s}", so the provider passed to Fill is empty.
  const std::string what =
      words ? Fill(words->waiting, "", status, false) : "falló la petición al proveedor";
  return "⏳ " + what + "; reintento en " + Wait(delay_ms) + " (" + std::string(attempt) + "/" +
         std::string(attempts) + ")";
}

std::string FailureSentence(std::string_view reason, std::string_view status,
                            const ProviderPlace& provider) {
  const FailureWords* words = Find(reason);
  if (!words) return "";
  // With name "OpenCode" and host "api.x.com" this builds "el proveedor OpenCode (api.x.com)";
  // with both empty it is just "el proveedor".
  std::string who = "el proveedor";
  if (!provider.name.empty()) who += " " + provider.name;
  if (!provider.host.empty()) who += " (" + provider.host + ")";
  return Fill(words->sentence, who, status, true);
}

}  // namespace zumi::cli

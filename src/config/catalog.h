// The model catalog: which providers exist, where their chat-completions API
// lives, which models they offer and how large a model's context window is.
//
// Loaded once at start-up from the cached copy of the public catalog, else
// downloaded, and completed with four built-in providers. After start-up it is
// read-only and shared by the runs, the HTTP threads and variant discovery;
// the provider records are shared, never copied, and must not be changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/listing.h"
#include "config/types.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/settings.h"

namespace zumi::config {

class PluginRegistry;
class ProviderPlugin;

struct ModalitiesRaw {
  std::vector<std::string> input;   // "input"
  std::vector<std::string> output;  // "output"
};

// Prices as the document gives them, usually numbers; null means absent.
struct CostRaw {
  util::Json input;   // "input"
  util::Json output;  // "output"
};

// Token counts; 0 means not given.
struct LimitRaw {
  int64_t context = 0;     // "context"
  int64_t output_max = 0;  // "output_max", else "output"
  int64_t input_max = 0;   // "input_max", else "input"
};

struct ReasoningOptionRaw {
  std::string type;                 // "type", e.g. "effort"
  std::vector<std::string> values;  // "values"
};

struct CatalogModel {
  std::string id;                           // "id" as the document states it (may be empty)
  std::string name;                         // "name"
  std::string description;                  // "description"
  std::string family;                       // "family", e.g. "gpt4"
  bool attachment = false;                  // "attachment"
  bool reasoning = false;                   // "reasoning"
  bool tool_call = false;                   // "tool_call"
  bool temperature = false;                 // "temperature"
  util::Json interleaved;                   // "interleaved", carried as is; null when absent
  bool structured_output = false;           // "structured_output"
  std::optional<ModalitiesRaw> modalities;  // "modalities"
  std::optional<CostRaw> cost;              // "cost"
  std::optional<LimitRaw> limit;            // "limit"
  std::string release_date;                 // "release_date"
  std::string knowledge;                    // "knowledge"
  bool open_weights = false;                // "open_weights"
  std::vector<ReasoningOptionRaw> reasoning_options;  // "reasoning_options"
  // "variants": the variants the catalog itself declares; an empty map that
  // the document gives is still an answer (the model has no variants).
  std::optional<VariantMap> variants;
};

struct CatalogProvider {
  std::string id;                              // "id" as the document states it
  std::string name;                            // "name"
  std::string api;                             // "api": base address of the chat-completions API
  std::string npm;                             // "npm", carried
  std::vector<std::string> env;                // "env": key variables; empty means no key needed
  std::string doc;                             // "doc", carried
  std::map<std::string, CatalogModel> models;  // "models": model id → model
  // The ids of `models` in the order the document lists them.
  std::vector<std::string> model_order;
};

// Provider id (the document's member name) → provider.
using ProviderMap = std::map<std::string, std::shared_ptr<const CatalogProvider>>;

// Where each provider's value lies in a catalog document: provider id →
// (byte offset, length).
using ProviderRanges = std::map<std::string, std::pair<size_t, size_t>>;

// Decodes a catalog document: an object of provider id → provider. Members
// this format does not name are passed over; a member of the wrong JSON kind
// anywhere makes the whole document unreadable. The document null, and
// entries whose value is null, read as nothing. With `ranges`, also tells
// where the value of each provider kept lies in `text`.
Result<ProviderMap> ParseCatalog(std::string_view text, ProviderRanges* ranges = nullptr);

// Decodes one provider's value (a range that ParseCatalog reported), by the
// same rules; `id` names it in error texts.
Result<std::shared_ptr<const CatalogProvider>> ParseCatalogProvider(std::string_view text,
                                                                    const std::string& id);

// The four built-in providers "opencode", "openai", "anthropic" and "google",
// fresh records on every call.
std::map<std::string, CatalogProvider> BuildBuiltinCatalog();

// Context window used for anything the catalog cannot tell.
inline constexpr int64_t kDefaultContextLimit = 128000;

class Catalog {
 public:
  // An empty catalog with the built-ins ready to merge; `cache_dir` holds
  // "catalog.json" and "variants-cache.json".
  explicit Catalog(std::string cache_dir);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Fills the catalog, before it is shared: from cache_dir/"catalog.json"
  // when that parses, else from one GET of `endpoint` + "/api.json" (10 s
  // overall), whose body is cached byte for byte when it parses. The
  // built-ins complete the result in every case. Errors: "reading response:
  // …" and "parsing catalog: …" when a download arrives but cannot be read or
  // parsed (the built-ins are merged then too, and nothing is cached). A
  // transport failure is no error: the catalog holds the built-ins.
  //
  // The cache is decoded lazily when cache_dir/"catalog.index" (see
  // catalog_index.h) matches it: FindProvider and ProviderOffering decode
  // only what they need, and the first call of raw() decodes the rest. A
  // whole decode of the cache writes that index for the next start.
  Error Load(std::string_view endpoint = settings::kCatalogEndpoint);

  // Adds each built-in provider whose id the catalog lacks. A provider the
  // catalog has is left exactly as loaded.
  void MergeBuiltins();

  // The model's context window in tokens, 128000 when unknown. An empty
  // provider id means whichever provider offers the model. The variant plays
  // no part.
  int64_t GetModelContextLimit(const std::string& model, const std::string& provider,
                               const std::string& variant) const;

  // Every provider (decoding the whole cache on the first call of a lazy
  // catalog).
  const ProviderMap& raw() const;
  // The provider under `id`, or null.
  std::shared_ptr<const CatalogProvider> FindProvider(const std::string& id) const;
  // The id of the first provider, in id order, whose models include `model`;
  // "" when none does.
  std::string ProviderOffering(const std::string& model) const;
  // Replaces the providers; for start-up code that assembles a catalog by hand.
  void SetRaw(ProviderMap raw);
  const std::map<std::string, CatalogProvider>& builtins() const { return builtins_; }
  const std::string& cache_dir() const { return cache_dir_; }

  // Variant discovery. RegisterPlugin runs at start-up, before discovery
  // starts: the first call creates the registry and loads the variant cache;
  // a plug-in replaces any earlier one for the same provider id.
  void RegisterPlugin(std::shared_ptr<ProviderPlugin> plugin);
  // One full discovery pass over this catalog, then the cache is saved. Does
  // nothing before the first RegisterPlugin.
  void DiscoverPluginVariants(const util::Context& ctx);
  // Null before the first RegisterPlugin.
  std::shared_ptr<PluginRegistry> plugin_registry() const { return plugin_registry_; }

  // The provider and model listing served to the browser. `keys` decides
  // "connected"; variants come from `source`, then the catalog model, then
  // discovery (with `ctx`), then the model's effort options. Safe on several
  // threads at once and beside a discovery pass.
  Listing BuildResponseWithContext(const util::Context& ctx, const KeyMap& keys,
                                   const VariantSource& source) const;

 private:
  struct LazyCache;
  // Decodes the whole cache into raw_ once (a lazy catalog only).
  void DecodeAll() const;

  mutable ProviderMap raw_;
  // Set while the cache is only indexed, not decoded; guarded inside.
  std::unique_ptr<LazyCache> lazy_;
  std::map<std::string, CatalogProvider> builtins_;
  std::string cache_dir_;
  std::shared_ptr<PluginRegistry> plugin_registry_;
};

// The start-up every front end performs: a catalog over `cache_dir`, Load
// (its error ignored: the catalog holds what it could get), the do-nothing
// plug-in for
// "opencode", and one discovery pass on a detached thread of its own, which
// keeps the catalog alive until it ends.
std::shared_ptr<Catalog> StartCatalog(const std::string& cache_dir,
                                      std::string_view endpoint = settings::kCatalogEndpoint);

}  // namespace zumi::config

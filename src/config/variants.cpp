/*
 * Caches discovered model variants under "provider/model" keys, backed by a JSON file loaded once
 * at construction, and asks per-provider plug-ins only for pairs the cache lacks. Get and Set work
 * on memory under the cache's reader-writer lock, and Save writes a snapshot back only while
 * dirty. DiscoverVariants serves one pair on demand, while DiscoverAll fills the cache for the
 * catalog models of registered providers and then saves.
 */
#include "config/variants.h"

#include <mutex>

#include "config/catalog.h"
#include "util/file.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/log.h"
#include "util/path.h"

namespace zumi::config {
namespace {

std::string CacheKey(const std::string& provider, const std::string& model) {
  return provider + "/" + model;
}

}  // namespace

VariantCache::VariantCache(const std::string& folder)
    : path_(util::JoinPath(folder, "variants-cache.json")) {
  Load();
}

std::shared_ptr<VariantCache> NewVariantCache(const std::string& folder) {
  return std::make_shared<VariantCache>(folder);
}

void VariantCache::Load() {
  auto read = util::ReadFile(path_);
  if (read.err) return;
  auto parsed = util::ReadJsonDocument(read.value);
  if (parsed.err || !parsed.value.is_object()) return;
  std::map<std::string, VariantMap> data;
  for (auto it = parsed.value.begin(); it != parsed.value.end(); ++it) {
    if (it.value().is_null()) continue;  // reads as no entry
    // One entry that is neither an object nor null rejects the whole file: the parsed map is
    // dropped and data_ keeps its previous contents.
    if (!it.value().is_object()) return;
    data[it.key()] = it.value().get<VariantMap>();
  }
  // The file is read and parsed without the lock; only the swap is guarded.
  std::unique_lock lock(mu_);
  data_ = std::move(data);
}

void VariantCache::Save() {
  std::string text;
  uint64_t saved_changes;
  {
    std::shared_lock lock(mu_);
    if (!dirty_) return;
    util::Json doc = util::Json::object();
    for (const auto& [key, variants] : data_) doc[key] = util::Json(variants);
    text = util::EncodeJsonIndented(doc);
    saved_changes = changes_;
  }
  // MkdirAll returns an error value, so the write runs only when the folder exists or was made.
  if (!util::MkdirAll(util::DirName(path_), 0700)) {
    (void)util::WriteFileAtomic(path_, text, 0644);
  }
  std::unique_lock lock(mu_);
  // A Set that came in while the file was written stays to be saved.
  if (changes_ == saved_changes) dirty_ = false;
}

std::optional<VariantMap> VariantCache::Get(const std::string& provider,
                                            const std::string& model) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(CacheKey(provider, model));
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void VariantCache::Set(const std::string& provider, const std::string& model, VariantMap variants) {
  std::unique_lock lock(mu_);
  data_[CacheKey(provider, model)] = std::move(variants);
  dirty_ = true;
  ++changes_;
}

void PluginRegistry::Register(std::shared_ptr<ProviderPlugin> plugin) {
  std::string id = plugin->ProviderID();
  // A second plug-in with the same id replaces the first.
  plugins_[std::move(id)] = std::move(plugin);
}

std::optional<VariantMap> PluginRegistry::DiscoverVariants(const util::Context& ctx,
                                                           const std::string& provider,
                                                           const std::string& model) {
  // A cached empty map is an answer too, so the plug-in is not asked again for that pair.
  if (auto cached = cache_->Get(provider, model)) return cached;
  auto it = plugins_.find(provider);
  if (it == plugins_.end()) return std::nullopt;
  auto found = it->second->DiscoverVariants(ctx, provider, model);
  // Errors and "no answer" are not cached, so the plug-in is asked again on the next call.
  if (found.err || !found.value) return std::nullopt;
  cache_->Set(provider, model, *found.value);
  return found.value;
}

void PluginRegistry::DiscoverAll(const util::Context& ctx, const Catalog* catalog) {
  if (catalog == nullptr) return;
  // Only providers with a plug-in are walked (in id order, as the catalog
  // holds them), so that a lazily decoded catalog decodes no other.
  for (const auto& [provider_id, plugin] : plugins_) {
    auto provider = catalog->FindProvider(provider_id);
    if (!provider) continue;
    for (const auto& [model_id, model] : provider->models) {
      if (cache_->Get(provider_id, model_id)) continue;
      auto found = plugin->DiscoverVariants(ctx, provider_id, model_id);
      if (found.err || !found.value) continue;
      // Read before the map is moved into the cache below.
      const size_t count = found.value->size();
      cache_->Set(provider_id, model_id, std::move(*found.value));
      util::Logf("[Plugin] discovered {} variants for {}/{}", count, provider_id, model_id);
    }
  }
  // One save after the whole walk; it writes nothing when no Set happened since the last save.
  cache_->Save();
}

}  // namespace zumi::config

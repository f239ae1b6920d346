// Variant discovery: provider plug-ins that find the variants of a model, and
// the cache file "variants-cache.json" that keeps every answer across starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/types.h"
#include "util/context.h"
#include "util/error.h"

namespace zumi::config {

class Catalog;

// Finds the variants of the models of one provider.
class ProviderPlugin {
 public:
  virtual ~ProviderPlugin() = default;
  // The model's variant map, or none (no error) when the plug-in knows none.
  virtual Result<std::optional<VariantMap>> DiscoverVariants(const util::Context& ctx,
                                                             const std::string& provider,
                                                             const std::string& model) = 0;
  virtual std::string ProviderID() const = 0;
};

// The plug-in that knows no variants.
class NoopPlugin : public ProviderPlugin {
 public:
  explicit NoopPlugin(std::string id) : id_(std::move(id)) {}
  Result<std::optional<VariantMap>> DiscoverVariants(const util::Context&, const std::string&,
                                                     const std::string&) override {
    return {};
  }
  std::string ProviderID() const override { return id_; }

 private:
  std::string id_;
};

// The discovered variants, keyed by "<provider>/<model>", backed by a JSON
// file (sorted members, two-space indentation, no final line break). All
// access is under one reader-writer lock; the file is written only when
// something changed since the last save.
class VariantCache {
 public:
  // A cache over folder/"variants-cache.json", loaded at once.
  explicit VariantCache(const std::string& folder);

  // Replaces the contents by the file's when it reads as an object of
  // objects; otherwise leaves them as they are.
  void Load();
  // Writes the file (creating its folder) when dirty; failures are silent
  // and clear the dirty mark all the same.
  void Save();
  std::optional<VariantMap> Get(const std::string& provider, const std::string& model) const;
  void Set(const std::string& provider, const std::string& model, VariantMap variants);

  const std::string& path() const { return path_; }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, VariantMap> data_;
  bool dirty_ = false;
  uint64_t changes_ = 0;  // counts Set calls, so that Save keeps later ones dirty
  std::string path_;
};

std::shared_ptr<VariantCache> NewVariantCache(const std::string& folder);

// One plug-in per provider id and the shared cache. Plug-ins are registered
// at start-up only; afterwards the registry is read by several threads.
class PluginRegistry {
 public:
  explicit PluginRegistry(std::shared_ptr<VariantCache> cache) : cache_(std::move(cache)) {}

  void Register(std::shared_ptr<ProviderPlugin> plugin);
  // The cached variants of the pair, else the plug-in's answer (cached when
  // it is a map), else none. Plug-ins are asked outside any lock.
  std::optional<VariantMap> DiscoverVariants(const util::Context& ctx, const std::string& provider,
                                             const std::string& model);
  // Asks the plug-ins about every catalog model whose pair is not cached yet,
  // logs "[Plugin] discovered <n> variants for <provider>/<model>" for each answer, then
  // saves the cache. Does nothing without a catalog.
  void DiscoverAll(const util::Context& ctx, const Catalog* catalog);

  const std::map<std::string, std::shared_ptr<ProviderPlugin>>& plugins() const { return plugins_; }
  const std::shared_ptr<VariantCache>& cache() const { return cache_; }

 private:
  std::map<std::string, std::shared_ptr<ProviderPlugin>> plugins_;
  std::shared_ptr<VariantCache> cache_;
};

}  // namespace zumi::config

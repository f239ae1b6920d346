#include "config/catalog.h"

#include <chrono>
#include <thread>

#include "config/http_get.h"
#include "config/variants.h"
#include "util/file.h"
#include "util/log.h"
#include "util/path.h"

namespace zumi::config {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{10};

CatalogModel BuiltinModel(std::string id, std::string name, std::string family, int64_t context,
                          int64_t output_max) {
  CatalogModel m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.family = std::move(family);
  m.attachment = true;
  m.tool_call = true;
  m.temperature = true;
  m.limit = LimitRaw{context, output_max, 0};
  return m;
}

CatalogProvider BuiltinProvider(std::string id, std::string name, std::vector<std::string> env,
                                std::string_view api, std::vector<CatalogModel> models) {
  CatalogProvider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.env = std::move(env);
  p.api = std::string(api);
  for (auto& m : models) {
    std::string key = m.id;
    p.models.emplace(std::move(key), std::move(m));
  }
  return p;
}

}  // namespace

std::map<std::string, CatalogProvider> BuildBuiltinCatalog() {
  std::map<std::string, CatalogProvider> out;

  CatalogModel deepseek =
      BuiltinModel("deepseek-v4-flash-free", "DeepSeek v4 Flash (Free)", "deepseek", 200000, 8192);
  deepseek.reasoning = true;
  out.emplace("opencode", BuiltinProvider("opencode", "OpenCode", {}, settings::kOpencodeAPIBase,
                                          {std::move(deepseek)}));

  CatalogModel gpt4o = BuiltinModel("gpt-4o", "GPT-4o", "gpt4", 128000, 4096);
  gpt4o.structured_output = true;
  CatalogModel gpt4o_mini = BuiltinModel("gpt-4o-mini", "GPT-4o Mini", "gpt4", 128000, 4096);
  gpt4o_mini.structured_output = true;
  out.emplace("openai",
              BuiltinProvider("openai", "OpenAI", {"OPENAI_API_KEY"}, settings::kOpenAIAPIBase,
                              {std::move(gpt4o), std::move(gpt4o_mini)}));

  out.emplace(
      "anthropic",
      BuiltinProvider("anthropic", "Anthropic", {"ANTHROPIC_API_KEY"}, settings::kAnthropicAPIBase,
                      {BuiltinModel("claude-sonnet-4", "Claude Sonnet 4", "claude", 200000, 8192),
                       BuiltinModel("claude-haiku-3", "Claude Haiku 3", "claude", 200000, 4096)}));

  CatalogModel gemini = BuiltinModel("gemini-2.5-pro", "Gemini 2.5 Pro", "gemini", 1000000, 8192);
  gemini.reasoning = true;
  out.emplace("google", BuiltinProvider("google", "Google AI", {"GEMINI_API_KEY"},
                                        settings::kGoogleAPIBase, {std::move(gemini)}));
  return out;
}

Catalog::Catalog(std::string cache_dir)
    : builtins_(BuildBuiltinCatalog()), cache_dir_(std::move(cache_dir)) {}

Catalog::~Catalog() = default;

Error Catalog::Load(std::string_view endpoint) {
  const std::string cache_file = util::JoinPath(cache_dir_, "catalog.json");
  if (auto cached = util::ReadFile(cache_file); !cached.err) {
    if (auto parsed = ParseCatalog(cached.value); !parsed.err) {
      raw_ = std::move(parsed.value);
      MergeBuiltins();
      util::Logf("[Catalog] loaded {} providers from cache", raw_.size());
      return {};
    }
  }

  auto got = detail::HttpGet(std::string(endpoint) + "/api.json", kDownloadTimeout);
  if (got.transport) {
    util::Logf("[Catalog] fetch failed: {}, using builtins", got.transport.message);
    raw_ = ProviderMap{};
    MergeBuiltins();
    return {};
  }
  // A download that arrives broken still leaves the built-ins, so that a run
  // can start; the caller learns why the catalog is short.
  if (got.body) {
    MergeBuiltins();
    return Wrap("reading response", got.body);
  }
  auto parsed = ParseCatalog(got.data);
  if (parsed.err) {
    MergeBuiltins();
    return Wrap("parsing catalog", parsed.err);
  }
  if (!util::MkdirAll(cache_dir_, 0700)) {
    (void)util::WriteFileAtomic(cache_file, got.data, 0644);
  }
  raw_ = std::move(parsed.value);
  MergeBuiltins();
  util::Logf("[Catalog] loaded {} providers from network", raw_.size());
  return {};
}

void Catalog::MergeBuiltins() {
  for (const auto& [id, provider] : builtins_) {
    if (raw_.count(id) == 0) raw_.emplace(id, std::make_shared<const CatalogProvider>(provider));
  }
}

int64_t Catalog::GetModelContextLimit(const std::string& model, const std::string& provider,
                                      const std::string& /*variant*/) const {
  std::string id = provider;
  if (id.empty()) {
    for (const auto& [pid, p] : raw_) {
      if (p->models.count(model) != 0) {
        id = pid;
        break;
      }
    }
  }
  auto p = raw_.find(id);
  if (p == raw_.end()) return kDefaultContextLimit;
  auto m = p->second->models.find(model);
  if (m == p->second->models.end()) return kDefaultContextLimit;
  if (m->second.limit && m->second.limit->context > 0) return m->second.limit->context;
  return kDefaultContextLimit;
}

std::shared_ptr<const CatalogProvider> Catalog::FindProvider(const std::string& id) const {
  auto it = raw_.find(id);
  return it == raw_.end() ? nullptr : it->second;
}

void Catalog::RegisterPlugin(std::shared_ptr<ProviderPlugin> plugin) {
  if (!plugin_registry_) {
    plugin_registry_ = std::make_shared<PluginRegistry>(NewVariantCache(cache_dir_));
  }
  if (plugin) plugin_registry_->Register(std::move(plugin));
}

void Catalog::DiscoverPluginVariants(const util::Context& ctx) {
  if (!plugin_registry_) return;
  plugin_registry_->DiscoverAll(ctx, this);
  plugin_registry_->cache()->Save();
}

std::shared_ptr<Catalog> StartCatalog(const std::string& cache_dir, std::string_view endpoint) {
  auto catalog = std::make_shared<Catalog>(cache_dir);
  (void)catalog->Load(endpoint);
  catalog->RegisterPlugin(std::make_shared<NoopPlugin>("opencode"));
  std::thread([catalog] { catalog->DiscoverPluginVariants(util::NewContext()); }).detach();
  return catalog;
}

}  // namespace zumi::config

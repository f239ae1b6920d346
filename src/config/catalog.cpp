/*
 * Holds the catalog of model providers: a few providers compiled in, plus a map read from an
 * on-disk cache or downloaded. Load uses the first source that works. A side index whose stamp
 * matches the cached JSON lets providers be decoded one at a time on demand; otherwise the cached
 * JSON is parsed whole; otherwise it is fetched over HTTP. Built-ins fill only the ids the loaded
 * data lacks. In lazy mode, lookups work from the index and per-provider byte ranges under a
 * mutex, until raw() decodes the whole file once and switches every lookup to the full map.
 */
#include "config/catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "config/catalog_index.h"
#include "config/http_get.h"
#include "config/variants.h"
#include "util/file.h"
#include "util/log.h"
#include "util/path.h"

namespace zumi::config {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{10};

// `length` bytes of the file at `path` from `offset`.
Result<std::string> ReadRange(const std::string& path, uint64_t offset, uint64_t length) {
  using R = Result<std::string>;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return R::Fail(util::PathError("open", path, errno));
  std::string out(length, '\0');
  size_t got = 0;
  // The buffer is sized to `length` up front and filled by repeated pread calls at offset+got,
  // since one call may return fewer bytes. EINTR retries; a return of 0 means the file ended
  // before the range did and is reported as EIO. The descriptor is closed on every exit.
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return R::Fail(util::PathError("read", path, code));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return {std::move(out), {}};
}

// Every built-in model claims attachments, tool calls and temperature, with the given context and
// output sizes and 0 for the limit's third field. Callers switch on reasoning or structured output
// afterwards.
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
  // model_order keeps the models in the order given, which the keyed map alone would lose. The id
  // is copied before the model is moved into the map.
  for (auto& m : models) {
    std::string key = m.id;
    p.model_order.push_back(key);
    p.models.emplace(std::move(key), std::move(m));
  }
  return p;
}

}  // namespace

// Four providers with one or two models each. The first names no environment variables; each of
// the other three names one API key variable.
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

// The cache while only its index is known: providers decoded one by one as
// they are asked for, until raw() decodes everything.
struct Catalog::LazyCache {
  LazyCache(std::string path, CatalogIndex idx)
      : json_path(std::move(path)), index(std::move(idx)) {}

  // Binary search by id, so index.providers must be sorted by id. The returned pointer points into
  // the const index and stays valid as long as the cache lives.
  const CatalogIndex::Provider* Find(const std::string& id) const {
    auto it = std::lower_bound(
        index.providers.begin(), index.providers.end(), id,
        [](const CatalogIndex::Provider& p, const std::string& key) { return p.id < key; });
    return it != index.providers.end() && it->id == id ? &*it : nullptr;
  }

  const std::string json_path;
  const CatalogIndex index;
  // all_once runs DecodeAll at most once. all_decoded becomes true at its end and tells lookups
  // that raw_ is complete and can be read without mu.
  std::once_flag all_once;
  std::atomic<bool> all_decoded{false};
  std::mutex mu;  // guards `decoded`
  std::map<std::string, std::shared_ptr<const CatalogProvider>> decoded;
};

Catalog::Catalog(std::string cache_dir)
    : builtins_(BuildBuiltinCatalog()), cache_dir_(std::move(cache_dir)) {}

Catalog::~Catalog() = default;

// Succeeds with any of the three sources, and also when the download cannot be made at all. An
// error is returned only when a response arrives with an unreadable body or JSON that does not
// parse.
Error Catalog::Load(std::string_view endpoint) {
  const std::string cache_file = util::JoinPath(cache_dir_, "catalog.json");
  const std::string index_file = util::JoinPath(cache_dir_, "catalog.index");
  const auto stamp = StampOf(cache_file);
  // Fast path: an index written for exactly this stamp of catalog.json avoids parsing at start-up.
  // A missing or unreadable index, or one made for another stamp, falls through to the full parse.
  if (stamp) {
    auto text = util::ReadFile(index_file);
    std::optional<CatalogIndex> index;
    if (!text.err) index = DecodeCatalogIndex(text.value);
    if (index && index->stamp == *stamp) {
      size_t count = index->providers.size();
      lazy_ = std::make_unique<LazyCache>(cache_file, std::move(*index));
      // The logged count adds the built-ins the index lacks. For example, 50 indexed providers
      // that include one of the four built-in ids give 50 + 3 = 53.
      for (const auto& [id, provider] : builtins_) count += lazy_->Find(id) == nullptr;
      util::Logf("[Catalog] loaded {} providers from cache", count);
      return {};
    }
  }
  if (auto cached = util::ReadFile(cache_file); !cached.err) {
    ProviderRanges ranges;
    if (auto parsed = ParseCatalog(cached.value, &ranges); !parsed.err) {
      // The index is written only for the version of the file just read.
      const auto after = StampOf(cache_file);
      // The stamp must be the same before and after the read, and its size must equal the bytes
      // read. Otherwise a file rewritten in between would get an index whose offsets point into
      // the wrong bytes.
      if (stamp && after && *after == *stamp && stamp->size == cached.value.size()) {
        (void)util::WriteFileAtomic(
            index_file, EncodeCatalogIndex(MakeCatalogIndex(*stamp, parsed.value, ranges)), 0644);
      }
      raw_ = std::move(parsed.value);
      MergeBuiltins();
      util::Logf("[Catalog] loaded {} providers from cache", raw_.size());
      return {};
    }
  }

  auto got = detail::HttpGet(std::string(endpoint) + "/api.json", kDownloadTimeout);
  // A failed download leaves raw_ holding just the built-ins, and Load still reports success.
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
  // The cache is written only when MkdirAll reports no error, and a failed write is ignored. No
  // index is written here; the next start parses the file whole and may write one then.
  if (!util::MkdirAll(cache_dir_, 0700)) {
    (void)util::WriteFileAtomic(cache_file, got.data, 0644);
  }
  raw_ = std::move(parsed.value);
  MergeBuiltins();
  util::Logf("[Catalog] loaded {} providers from network", raw_.size());
  return {};
}

// Copies in each built-in whose id is absent, so a provider from the cache or the network always
// wins over a built-in with the same id.
void Catalog::MergeBuiltins() {
  for (const auto& [id, provider] : builtins_) {
    if (raw_.count(id) == 0) raw_.emplace(id, std::make_shared<const CatalogProvider>(provider));
  }
}

// An empty provider resolves to the first provider, in id order, that offers the model; the
// variant is ignored. An unknown provider, an unknown model, no limit, or a context of 0 or less
// all give kDefaultContextLimit.
int64_t Catalog::GetModelContextLimit(const std::string& model, const std::string& provider,
                                      const std::string& /*variant*/) const {
  const std::string id = provider.empty() ? ProviderOffering(model) : provider;
  auto p = FindProvider(id);
  if (!p) return kDefaultContextLimit;
  auto m = p->models.find(model);
  if (m == p->models.end()) return kDefaultContextLimit;
  if (m->second.limit && m->second.limit->context > 0) return m->second.limit->context;
  return kDefaultContextLimit;
}

const ProviderMap& Catalog::raw() const {
  // The first call in lazy mode decodes the whole file; later calls return at once.
  if (lazy_) std::call_once(lazy_->all_once, [this] { DecodeAll(); });
  return raw_;
}

void Catalog::SetRaw(ProviderMap raw) {
  // Dropping the lazy cache first makes every later lookup read the new map instead of the index.
  lazy_.reset();
  raw_ = std::move(raw);
}

void Catalog::DecodeAll() const {
  auto text = util::ReadFile(lazy_->json_path);
  Result<ProviderMap> parsed =
      text.err ? Result<ProviderMap>::Fail(text.err) : ParseCatalog(text.value);
  if (parsed.err) {
    // Changed or spoiled behind the index since start-up: what is left are
    // the providers already decoded.
    util::Logf("[Catalog] cache no longer readable: {}", parsed.err.message);
    std::lock_guard<std::mutex> lock(lazy_->mu);
    raw_ = ProviderMap(lazy_->decoded.begin(), lazy_->decoded.end());
  } else {
    raw_ = std::move(parsed.value);
  }
  // The same merge as MergeBuiltins: a loaded provider keeps its place over the built-in with the
  // same id.
  for (const auto& [id, provider] : builtins_) {
    if (raw_.count(id) == 0) raw_.emplace(id, std::make_shared<const CatalogProvider>(provider));
  }
  // The release store publishes raw_. The acquire loads in FindProvider and ProviderOffering see
  // the complete map once they read true.
  lazy_->all_decoded.store(true, std::memory_order_release);
}

// In lazy mode, checks in order: already-decoded providers, then the indexed byte range of the
// file, then a built-in the index lacks. Whatever is found is cached under mu; an id found nowhere
// gives null.
std::shared_ptr<const CatalogProvider> Catalog::FindProvider(const std::string& id) const {
  if (!lazy_ || lazy_->all_decoded.load(std::memory_order_acquire)) {
    auto it = raw_.find(id);
    return it == raw_.end() ? nullptr : it->second;
  }
  {
    std::lock_guard<std::mutex> lock(lazy_->mu);
    if (auto it = lazy_->decoded.find(id); it != lazy_->decoded.end()) return it->second;
    std::shared_ptr<const CatalogProvider> found;
    if (const CatalogIndex::Provider* entry = lazy_->Find(id)) {
      auto text = ReadRange(lazy_->json_path, entry->offset, entry->length);
      if (!text.err) {
        auto parsed = ParseCatalogProvider(text.value, id);
        if (!parsed.err) found = std::move(parsed.value);
      }
      // A range that no longer decodes: the file changed behind the index.
    } else if (auto builtin = builtins_.find(id); builtin != builtins_.end()) {
      found = std::make_shared<const CatalogProvider>(builtin->second);
    } else {
      return nullptr;
    }
    if (found) {
      lazy_->decoded.emplace(id, found);
      return found;
    }
  }
  // The lock is released before this point because raw() runs DecodeAll, which takes mu itself.
  // Reaching here means an indexed range failed to decode, so the lookup is retried after a full
  // decode.
  const ProviderMap& all = raw();
  auto it = all.find(id);
  return it == all.end() ? nullptr : it->second;
}

// Returns the first id in map order whose provider offers the model, or an empty string if none
// does.
std::string Catalog::ProviderOffering(const std::string& model) const {
  if (!lazy_ || lazy_->all_decoded.load(std::memory_order_acquire)) {
    for (const auto& [id, provider] : raw_) {
      if (provider && provider->models.count(model) != 0) return id;
    }
    return "";
  }
  // The indexed providers and the built-ins the cache lacks, walked together
  // in id order as raw() would hold them.
  const auto& indexed = lazy_->index.providers;
  auto next = indexed.begin();
  auto builtin = builtins_.begin();
  // Merges two id-sorted sequences. For example, built-ins anthropic, google, openai, opencode
  // against an index holding anthropic and one id between google and openai visit: cached
  // anthropic, google, the indexed id, openai, opencode.
  while (next != indexed.end() || builtin != builtins_.end()) {
    if (builtin != builtins_.end() && (next == indexed.end() || builtin->first < next->id)) {
      if (builtin->second.models.count(model) != 0) return builtin->first;
      ++builtin;
      continue;
    }
    if (builtin != builtins_.end() && builtin->first == next->id) ++builtin;  // the cache's wins
    // Relies on each index entry's model_ids being sorted.
    if (std::binary_search(next->model_ids.begin(), next->model_ids.end(), model)) return next->id;
    ++next;
  }
  return "";
}

void Catalog::RegisterPlugin(std::shared_ptr<ProviderPlugin> plugin) {
  // The registry and its variant cache are created on the first call even when `plugin` is null; a
  // null plugin is then not registered.
  if (!plugin_registry_) {
    plugin_registry_ = std::make_shared<PluginRegistry>(NewVariantCache(cache_dir_));
  }
  if (plugin) plugin_registry_->Register(std::move(plugin));
}

void Catalog::DiscoverPluginVariants(const util::Context& ctx) {
  // Does nothing until RegisterPlugin has run; after discovery, the variant cache is saved.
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

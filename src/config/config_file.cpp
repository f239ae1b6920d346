/*
 * Reads "providers.json" strictly into a ConfigFile, writes a ConfigFile back as ordered JSON, and
 * holds the loaded tables in a Configuration whose API keys alone may change afterwards. Decoding
 * parses the text with a position-aware reader, then walks each known top-level member through the
 * Decoder, which stops at the first member of the wrong kind and keeps only that first error.
 * Edits to the file go through EditDocument: it follows a symbolic link, reads and parses the
 * current document, lets a callback change it, then writes the whole document back owner-only.
 * SalvageConfigFile reuses the strict decoder member by member to keep what still decodes.
 */
#include "config/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "util/file.h"
#include "util/json_reader.h"
#include "util/path.h"

namespace zumi::config {
namespace {

using util::Json;
using util::OrderedJson;

// The member `key` of `object`, or null when it has none: an absent member
// reads like one given as null.
const Json& MemberOrNull(const Json& object, const char* key) {
  // A function-local static lets a reference be returned for an absent member; a default Json is
  // null, so callers cannot tell it from an explicit null.
  static const Json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Strict decoding of the document's members. A JSON null leaves the target
// as it is, as for a missing member; any other kind than the expected one is
// the error of the whole document.
class Decoder {
 public:
  // Holds the first failure only; every later Fail returns false without replacing it, so the
  // message names the first bad member in decoding order.
  Error err;

  bool Fail(const std::string& where, const char* want, const Json& got) {
    // Example: a "version" given as "2" yields "\"version\" must be an integer, not " followed by
    // the kind name util::JsonKindName gives.
    if (!err) err = Error("\"" + where + "\" must be " + want + ", not " + util::JsonKindName(got));
    return false;
  }

  bool String(const Json& v, std::string& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_string()) return Fail(where, "a string", v);
    out = v.get<std::string>();
    return true;
  }

  bool Bool(const Json& v, bool& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return Fail(where, "a boolean", v);
    out = v.get<bool>();
    return true;
  }

  bool Int(const Json& v, int64_t& out, const std::string& where) {
    if (v.is_null()) return true;
    // Signed integers are taken as they are; an unsigned value fits only up to INT64_MAX, so
    // 9223372036854775808 fails, as does any float such as 1.0.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    return Fail(where, "an integer", v);
  }

  bool StringList(const Json& v, std::vector<std::string>& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_array()) return Fail(where, "a list of strings", v);
    // A list in the document replaces whatever the target held, rather than adding to it.
    out.clear();
    for (const auto& item : v) {
      out.emplace_back();
      // An item's error names the list with "[]", e.g. "agents.coder.tools[]"; a null item reads
      // as an empty string.
      if (!String(item, out.back(), where + "[]")) return false;
    }
    return true;
  }

  // Calls each(key, value, where) for every member of the object `v`.
  template <class F>
  bool Object(const Json& v, const std::string& where, F&& each) {
    if (v.is_null()) return true;
    if (!v.is_object()) return Fail(where, "an object", v);
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Each member's path grows by ".key", e.g. "mcpServers" becomes "mcpServers.fs", and the
      // first callback that returns false ends the walk.
      if (!each(it.key(), it.value(), where + "." + it.key())) return false;
    }
    return true;
  }

  bool StringMap(const Json& v, std::map<std::string, std::string>& out, const std::string& where) {
    return Object(v, where, [&](const std::string& key, const Json& value, const std::string& at) {
      std::string s;
      if (!String(value, s, at)) return false;
      // Unlike StringList, the map is not cleared: entries are added or overwritten. A null value
      // leaves `s` empty, so the key is stored as "".
      out[key] = std::move(s);
      return true;
    });
  }

  bool Agent(const Json& v, AgentDef& a, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_object()) return Fail(where, "an object", v);
    auto m = [&](const char* key) -> const Json& { return MemberOrNull(v, key); };
    // The && chain stops at the first member of the wrong kind, leaving the fields after it as
    // they were.
    return String(m("name"), a.name, where + ".name") &&
           String(m("description"), a.description, where + ".description") &&
           String(m("systemPrompt"), a.system_prompt, where + ".systemPrompt") &&
           String(m("model"), a.model, where + ".model") &&
           String(m("provider"), a.provider, where + ".provider") &&
           StringList(m("tools"), a.tools, where + ".tools") &&
           StringList(m("skills"), a.skills, where + ".skills") &&
           Bool(m("canDelegate"), a.can_delegate, where + ".canDelegate");
  }

  bool SkillTool(const Json& v, SkillToolDef& t, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_object()) return Fail(where, "an object", v);
    auto m = [&](const char* key) -> const Json& { return MemberOrNull(v, key); };
    if (!String(m("name"), t.name, where + ".name") ||
        !String(m("description"), t.description, where + ".description") ||
        !String(m("handler"), t.handler, where + ".handler") ||
        !String(m("command"), t.command, where + ".command") ||
        !String(m("command_template"), t.command_template, where + ".command_template")) {
      return false;
    }
    // A missing or null "parameters" keeps the default schema; a schema error keeps the schema
    // decoder's own message, prefixed with the member's path.
    const Json& params = m("parameters");
    if (params.is_null()) return true;
    auto schema = schema::SchemaFromJson(params);
    if (schema.err) {
      if (!err) err = Error("\"" + where + ".parameters\": " + schema.err.message);
      return false;
    }
    t.parameters = std::move(schema.value);
    return true;
  }

  bool Skill(const Json& v, SkillDef& s, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_object()) return Fail(where, "an object", v);
    auto m = [&](const char* key) -> const Json& { return MemberOrNull(v, key); };
    if (!String(m("name"), s.name, where + ".name") ||
        !String(m("description"), s.description, where + ".description")) {
      return false;
    }
    // Each listed tool is appended to s.tools, after any it already holds.
    const Json& list = m("tools");
    if (list.is_null()) return true;
    if (!list.is_array()) return Fail(where + ".tools", "a list", list);
    for (const auto& item : list) {
      s.tools.emplace_back();
      if (!SkillTool(item, s.tools.back(), where + ".tools[]")) return false;
    }
    return true;
  }

  bool Sandbox(const Json& v, sandbox::Settings& s, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_object()) return Fail(where, "an object", v);
    auto m = [&](const char* key) -> const Json& { return MemberOrNull(v, key); };
    return StringList(m("writable"), s.writable, where + ".writable") &&
           StringList(m("hidden"), s.hidden, where + ".hidden") &&
           Bool(m("network"), s.network, where + ".network");
  }

  bool Server(const Json& v, MCPServerConfig& s, const std::string& where) {
    // No null check here: the only caller skips null entries before calling, so a null reaching
    // this point is reported as an error.
    if (!v.is_object()) return Fail(where, "an object", v);
    auto m = [&](const char* key) -> const Json& { return MemberOrNull(v, key); };
    return String(m("command"), s.command, where + ".command") &&
           StringList(m("args"), s.args, where + ".args") &&
           StringMap(m("env"), s.env, where + ".env") && String(m("cwd"), s.cwd, where + ".cwd") &&
           String(m("url"), s.url, where + ".url") &&
           StringMap(m("headers"), s.headers, where + ".headers");
  }
};

// Rebuilds a generic value as OrderedJson, recursively, with object members in the order `v`
// iterates them; kinds other than those listed become null.
OrderedJson ToOrdered(const Json& v) {
  if (v.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToOrdered(it.value());
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(ToOrdered(e));
    return out;
  }
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

// The file that a write to `path` should replace: the target of a symbolic
// link, so that a linked configuration stays linked.
std::string WriteTarget(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself; a plain file, or a path that cannot be examined, is written as
  // named.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath resolves the whole chain of links and allocates the result, hence the free; when it
  // fails, as for a dangling link, the link's own path is used.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// The document as a generic value. The file is edited by hand: a syntax
// error says where it is.
Result<Json> ParseDocument(std::string_view text) {
  util::JsonReader reader(text);
  Json doc;
  // ExpectEnd makes anything after the first value a syntax error too; the reader's byte offset is
  // turned into a 1-based line and column for the message.
  if (!reader.ReadAny(doc) || !reader.ExpectEnd()) {
    const util::TextPosition at = util::PositionOf(text, reader.offset());
    return Result<Json>::Fail(
        Error(ErrorKind::kInvalidArgument, "line " + std::to_string(at.line) + ", column " +
                                               std::to_string(at.column) + ": " + reader.error()));
  }
  return {std::move(doc), {}};
}

}  // namespace

Result<ConfigFile> DecodeConfigFile(std::string_view text) {
  auto parsed = ParseDocument(text);
  if (parsed.err) return Result<ConfigFile>::Fail(parsed.err);
  return DecodeConfigDocument(parsed.value);
}

Result<ConfigFile> DecodeConfigDocument(const Json& doc) {
  ConfigFile file;
  // A null document is the default ConfigFile, version 0 and every table empty.
  if (doc.is_null()) return {std::move(file), {}};
  Decoder d;
  if (!doc.is_object()) {
    d.Fail("configuration", "an object", doc);
    return Result<ConfigFile>::Fail(d.err);
  }
  auto m = [&](const char* key) -> const Json& { return MemberOrNull(doc, key); };
  // Members are decoded in this order; the first failure stops the chain and its error is the
  // document's.
  const bool ok =
      d.Int(m("version"), file.version, "version") &&
      d.String(m("approval"), file.approval, "approval") &&
      d.StringMap(m("apiKeys"), file.api_keys, "apiKeys") &&
      d.Object(m("modelVariants"), "modelVariants",
               [&](const std::string& provider, const Json& models, const std::string& at) {
                 // The provider's table is created before its value is checked, so a provider
                 // given as null still gets an empty table.
                 auto& table = file.model_variants[provider];
                 return d.Object(
                     models, at,
                     [&](const std::string& model, const Json& variants, const std::string& at2) {
                       // A model given as null gets no entry at all, unlike a provider given as
                       // null.
                       if (variants.is_null()) return true;  // no table for this model
                       auto& vt = table[model];
                       return d.Object(
                           variants, at2,
                           [&](const std::string& name, const Json& value, const std::string&) {
                             // Variant values are stored as generic JSON without any check of
                             // their kind.
                             vt[name] = value;
                             return true;
                           });
                     });
               }) &&
      d.Object(m("agents"), "agents",
               [&](const std::string& id, const Json& v, const std::string& at) {
                 return d.Agent(v, file.agents[id], at);
               }) &&
      d.Object(m("skills"), "skills",
               [&](const std::string& id, const Json& v, const std::string& at) {
                 return d.Skill(v, file.skills[id], at);
               }) &&
      d.Object(m("mcpServers"), "mcpServers",
               [&](const std::string& name, const Json& v, const std::string& at) {
                 // A null entry is dropped, as if the server were not listed.
                 if (v.is_null()) return true;
                 MCPServerConfig server;
                 if (!d.Server(v, server, at)) return false;
                 // The name comes from the entry's key, set after decoding because the entry's
                 // JSON never carries it.
                 server.name = name;
                 file.mcp_servers[name] = std::move(server);
                 return true;
               }) &&
      d.Sandbox(m("sandbox"), file.sandbox, "sandbox");
  if (!ok) return Result<ConfigFile>::Fail(d.err);
  return {std::move(file), {}};
}

OrderedJson ToJson(const AgentDef& agent) {
  OrderedJson out = OrderedJson::object();
  // Name and description are always written, even when empty; the other members only when set.
  out["name"] = agent.name;
  out["description"] = agent.description;
  if (!agent.system_prompt.empty()) out["systemPrompt"] = agent.system_prompt;
  if (!agent.model.empty()) out["model"] = agent.model;
  if (!agent.provider.empty()) out["provider"] = agent.provider;
  if (!agent.tools.empty()) out["tools"] = agent.tools;
  if (!agent.skills.empty()) out["skills"] = agent.skills;
  if (agent.can_delegate) out["canDelegate"] = true;
  return out;
}

OrderedJson ToJson(const SkillToolDef& tool) {
  OrderedJson out = OrderedJson::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  // Parameters and handler are always written, so a round trip keeps an empty handler as "".
  out["parameters"] = schema::ToJson(tool.parameters);
  out["handler"] = tool.handler;
  if (!tool.command.empty()) out["command"] = tool.command;
  if (!tool.command_template.empty()) out["command_template"] = tool.command_template;
  return out;
}

OrderedJson ToJson(const SkillDef& skill) {
  OrderedJson out = OrderedJson::object();
  out["name"] = skill.name;
  out["description"] = skill.description;
  OrderedJson list = OrderedJson::array();
  for (const auto& t : skill.tools) list.push_back(ToJson(t));
  out["tools"] = std::move(list);
  return out;
}

OrderedJson ToJson(const MCPServerConfig& server) {
  OrderedJson out = OrderedJson::object();
  // A remote server has no command to write.
  if (server.url.empty() || !server.command.empty()) {
    out["command"] = server.command;
    out["args"] = server.args.empty() ? OrderedJson::array() : OrderedJson(server.args);
  }
  if (!server.env.empty()) out["env"] = server.env;
  if (!server.cwd.empty()) out["cwd"] = server.cwd;
  if (!server.url.empty()) out["url"] = server.url;
  if (!server.headers.empty()) out["headers"] = server.headers;
  return out;
}

OrderedJson ToJson(const ConfigFile& file) {
  OrderedJson out = OrderedJson::object();
  // Version and apiKeys are always written, the latter as {} when there are no keys.
  out["version"] = file.version;
  out["apiKeys"] = file.api_keys.empty() ? OrderedJson::object() : OrderedJson(file.api_keys);
  if (!file.model_variants.empty()) {
    OrderedJson mv = OrderedJson::object();
    for (const auto& [provider, models] : file.model_variants) {
      OrderedJson pm = OrderedJson::object();
      for (const auto& [model, variants] : models) {
        OrderedJson vm = OrderedJson::object();
        for (const auto& [name, value] : variants) vm[name] = ToOrdered(value);
        pm[model] = std::move(vm);
      }
      mv[provider] = std::move(pm);
    }
    out["modelVariants"] = std::move(mv);
  }
  auto table = [](const auto& map) {
    OrderedJson t = OrderedJson::object();
    for (const auto& [id, rec] : map) t[id] = ToJson(rec);
    return t;
  };
  if (!file.agents.empty()) out["agents"] = table(file.agents);
  if (!file.skills.empty()) out["skills"] = table(file.skills);
  if (!file.mcp_servers.empty()) out["mcpServers"] = table(file.mcp_servers);
  const sandbox::Settings& sb = file.sandbox;
  // The sandbox member is written only when something differs from the defaults; when written it
  // carries all three members.
  if (!sb.writable.empty() || !sb.hidden.empty() || sb.network) {
    OrderedJson box = OrderedJson::object();
    box["writable"] = sb.writable.empty() ? OrderedJson::array() : OrderedJson(sb.writable);
    box["hidden"] = sb.hidden.empty() ? OrderedJson::array() : OrderedJson(sb.hidden);
    box["network"] = sb.network;
    out["sandbox"] = std::move(box);
  }
  if (!file.approval.empty()) out["approval"] = file.approval;
  return out;
}

// The file's version is not kept; everything else is moved into the configuration.
Configuration::Configuration(ConfigFile file)
    : api_keys_(std::move(file.api_keys)),
      model_variants_(std::move(file.model_variants)),
      agents_(std::move(file.agents)),
      skills_(std::move(file.skills)),
      mcp_servers_(std::move(file.mcp_servers)),
      sandbox_(std::move(file.sandbox)),
      approval_(std::move(file.approval)) {}

void Configuration::SetKey(const std::string& provider, const std::string& key) {
  // Writers take the lock exclusively; Snapshot, GetVariants and GetSkillTools share it.
  std::unique_lock lock(mu_);
  api_keys_[provider] = key;
}

bool Configuration::RemoveKey(const std::string& provider) {
  std::unique_lock lock(mu_);
  return api_keys_.erase(provider) > 0;
}

KeyMap Configuration::Snapshot() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so callers can use the keys after the lock is released.
  return api_keys_;
}

namespace {

// Reads the document at `path` (a missing file is the empty object), lets
// `edit` change it, and writes it back in place of the file.
Error EditDocument(const std::string& path, const std::function<Error(Json&)>& edit) {
  // The link is resolved before reading so that the file read is the same one the atomic write
  // replaces.
  const std::string target = WriteTarget(path);
  Json doc = Json::object();
  auto read = util::ReadFile(target);
  if (read.err) {
    struct stat st {};
    // Only a file that does not exist counts as the empty document; any other read failure, e.g. a
    // permission error, aborts before anything is written.
    const bool missing = ::stat(target.c_str(), &st) != 0 && errno == ENOENT;
    if (!missing) return Wrap("reading " + path, read.err);
  } else {
    auto parsed = ParseDocument(read.value);
    if (parsed.err) return Wrap("parsing " + path, parsed.err);
    // An object replaces the starting empty object, and a null document is treated as empty; any
    // other kind stops the edit and leaves the file untouched.
    if (parsed.value.is_object()) {
      doc = std::move(parsed.value);
    } else if (!parsed.value.is_null()) {
      return Error("parsing " + path + ": the document is " + util::JsonKindName(parsed.value) +
                   ", not an object");
    }
  }
  // An error from the edit returns before any write, so the file stays as it was.
  if (Error err = edit(doc)) return err;
  // It may hold API keys: owner-only whatever mode the file had.
  if (Error err = util::WritePrivateFileAtomic(target, util::EncodeJsonIndented(doc))) {
    return Wrap("writing " + path, err);
  }
  return {};
}

}  // namespace

Error Configuration::SaveToFile(const std::string& path) const {
  // The snapshot is taken inside the save lock, so that the save that runs
  // last also writes the newest keys.
  std::lock_guard save_lock(save_mu_);
  // Locks are always taken save_mu_ then mu_; SetKey and RemoveKey take only mu_, so keys may
  // change while a save waits for its turn.
  const KeyMap keys = Snapshot();
  return EditDocument(path, [&keys](Json& doc) -> Error {
    Json api = Json::object();
    // The whole member is replaced: a key removed in memory disappears from the file, and other
    // members are kept as parsed.
    for (const auto& [provider, key] : keys) api[provider] = key;
    doc["apiKeys"] = std::move(api);
    return {};
  });
}

Error SaveMCPServer(const std::string& path, const MCPServerConfig& server) {
  return EditDocument(path, [&](Json& doc) -> Error {
    // A missing or non-object "mcpServers" becomes an empty object before the entry is added, so a
    // non-object value is lost.
    if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) {
      doc["mcpServers"] = Json::object();
    }
    // Encoding the ordered form and parsing it again turns it into the generic Json kind the
    // document uses.
    doc["mcpServers"][server.name] = Json::parse(util::EncodeJson(ToJson(server)));
    return {};
  });
}

Error RemoveMCPServer(const std::string& path, const std::string& name) {
  return EditDocument(path, [&](Json& doc) -> Error {
    // erase returns how many members it removed; zero means no entry of that name, reported as
    // kNotFound and nothing written.
    if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object() ||
        doc["mcpServers"].erase(name) == 0) {
      return Error(ErrorKind::kNotFound, "no MCP server named \"" + name + "\"");
    }
    return {};
  });
}

const ModelVariantDef* Configuration::GetVariants(const std::string& provider,
                                                 const std::string& model) const {
  std::shared_lock lock(mu_);
  auto p = model_variants_.find(provider);
  if (p == model_variants_.end()) return nullptr;
  auto m = p->second.find(model);
  if (m == p->second.end()) return nullptr;
  // The pointer stays valid after the lock is released because model_variants_ is never changed
  // after construction.
  return &m->second;
}

std::vector<ToolLike> Configuration::GetSkillTools(const std::vector<std::string>& skills) const {
  std::shared_lock lock(mu_);
  std::vector<ToolLike> out;
  for (const auto& id : skills) {
    auto it = skills_.find(id);
    // Unknown skill names are skipped, so the result can be shorter than the list asked for.
    if (it == skills_.end()) continue;
    for (const auto& tool : it->second.tools) {
      out.push_back(ToolLike{tool.name, tool.description, tool.parameters});
    }
  }
  return out;
}

ConfigFile SalvageConfigFile(std::string_view text) {
  auto parsed = util::ReadJsonDocument(text);
  // Unreadable text or a document that is not an object salvages nothing: the default ConfigFile.
  if (parsed.err || !parsed.value.is_object()) return {};
  Json kept = Json::object();
  for (auto& [member, value] : parsed.value.items()) {
    // A copy, so that pruning "apiKeys" does not touch the parsed document being iterated.
    Json candidate = value;
    if (member == "apiKeys" && candidate.is_object()) {
      // One key of the wrong kind should not cost the others.
      for (auto it = candidate.begin(); it != candidate.end();) {
        // erase hands back the next member, so the walk neither skips nor repeats; strings and
        // nulls stay, all other kinds are dropped.
        it = it->is_string() || it->is_null() ? std::next(it) : candidate.erase(it);
      }
    }
    // Each member is tried alone, wrapped as a one-member document; e.g. {"version": "2",
    // "agents": {…}} keeps "agents" and drops "version".
    if (!DecodeConfigDocument(Json{{member, candidate}}).err) kept[member] = std::move(candidate);
  }
  // Members decode into separate fields and each one passed on its own, so their union decodes too
  // and the value is taken without checking.
  return DecodeConfigDocument(kept).value;
}

Result<std::shared_ptr<Configuration>> LoadConfiguration(const std::string& path) {
  using R = Result<std::shared_ptr<Configuration>>;
  auto read = util::ReadFile(path);
  // A missing file is an error here, unlike EditDocument, which treats it as empty.
  if (read.err) return R::Fail(Wrap("reading " + path, read.err));
  auto file = DecodeConfigFile(read.value);
  if (file.err) return R::Fail(Wrap("parsing " + path, file.err));
  return {std::make_shared<Configuration>(std::move(file.value)), {}};
}

std::shared_ptr<Configuration> NewEmptyKeys(const std::string& home) {
  const std::string path = util::JoinPath(home, "_empty_keys.json");
  (void)util::WriteFile(path, std::string(kEmptyConfigText), 0644);
  auto loaded = LoadConfiguration(path);
  // A failed load gives null rather than an error.
  if (loaded.err) return nullptr;
  return loaded.value;
}

}  // namespace zumi::config

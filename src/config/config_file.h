// The configuration file "providers.json" (API keys, model variants, agents,
// skills, MCP servers) and the in-memory configuration the front ends share
// with the engine and the HTTP handlers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/types.h"
#include "sandbox/policy.h"
#include "schema/tool_schema.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::config {

// Variant name → settings, for one model.
using ModelVariantDef = VariantMap;
// Model id → variants, for one provider.
using ProviderVariantDef = std::map<std::string, ModelVariantDef>;

struct AgentDef {
  std::string name;                 // "name"
  std::string description;          // "description"
  std::string system_prompt;        // "systemPrompt", left out when empty
  std::string model;                // "model", left out when empty
  std::string provider;             // "provider", left out when empty
  std::vector<std::string> tools;   // "tools", left out when empty
  std::vector<std::string> skills;  // "skills", left out when empty
  bool can_delegate = false;        // "canDelegate", left out when false
};

// A tool of a skill. `handler`, `command` and `command_template` are kept in
// the file; nothing runs them.
struct SkillToolDef {
  std::string name;              // "name"
  std::string description;       // "description"
  schema::ToolSchema parameters;  // "parameters"
  std::string handler;           // "handler", e.g. "bash"
  std::string command;           // "command", left out when empty
  std::string command_template;  // "command_template", left out when empty
};

struct SkillDef {
  std::string name;                 // "name"
  std::string description;          // "description"
  std::vector<SkillToolDef> tools;  // "tools"
};

// One MCP server: a program zumi starts and talks to over its standard
// streams (`command`), or a server reached over HTTP (`url`).
struct MCPServerConfig {
  std::string name;                        // the entry's key; never read from or written to JSON
  std::string command;                     // "command"
  std::vector<std::string> args;           // "args"
  std::map<std::string, std::string> env;  // "env", left out when empty
  std::string cwd;                         // "cwd", left out when empty: the work folder
  std::string url;                         // "url", left out when empty
  std::map<std::string, std::string> headers;  // "headers", left out when empty
};

// The document. Members it does not name are ignored when decoding.
struct ConfigFile {
  int64_t version = 0;                                       // "version"
  KeyMap api_keys;                                           // "apiKeys"
  std::map<std::string, ProviderVariantDef> model_variants;  // "modelVariants"
  std::map<std::string, AgentDef> agents;                    // "agents"
  std::map<std::string, SkillDef> skills;                    // "skills"
  std::map<std::string, MCPServerConfig> mcp_servers;        // "mcpServers"
  // "sandbox": {"writable": [...], "hidden": [...], "network": false}; left
  // out when it holds nothing but the defaults.
  zumi::sandbox::Settings sandbox;
  // "approval": the approval mode of every face ("ask", "auto", "full"),
  // left out when empty; kept as written, the faces judge it.
  std::string approval;
};

// Strict decoding: a syntax error or a member of the wrong JSON kind (a
// "version" that is not an integer, a key that is not a string) fails the
// whole document. A syntax error's text begins with where it is: "line 3,
// column 1: invalid character '}' …". The document null is an empty configuration; a null key
// reads as ""; null variant tables and MCP entries read as absent.
Result<ConfigFile> DecodeConfigFile(std::string_view text);
// The same rules for a document already parsed.
Result<ConfigFile> DecodeConfigDocument(const util::Json& doc);

// What can still be used of a document DecodeConfigFile refuses: every
// top-level member that decodes on its own, and of "apiKeys" every key that
// is a string. Nothing of a text that is not a JSON object.
ConfigFile SalvageConfigFile(std::string_view text);

// The document form, records in field order, empty optional members left out.
util::OrderedJson ToJson(const AgentDef& agent);
util::OrderedJson ToJson(const SkillToolDef& tool);
util::OrderedJson ToJson(const SkillDef& skill);
util::OrderedJson ToJson(const MCPServerConfig& server);
util::OrderedJson ToJson(const ConfigFile& file);

// Adds the MCP server entry `server` (under server.name) to the document at
// `path`, or replaces the entry of that name, and leaves every other member
// as the file holds it; a missing file becomes {"mcpServers": {…}}. Written
// like SaveToFile.
Error SaveMCPServer(const std::string& path, const MCPServerConfig& server);

// Removes the MCP server entry `name` from the document at `path`, leaving
// everything else; ErrorKind::kNotFound when it has no such entry.
Error RemoveMCPServer(const std::string& path, const std::string& name);

// One skill tool as GetSkillTools hands it out (the engine builds its
// handler).
struct ToolLike {
  std::string name;
  std::string description;
  schema::ToolSchema parameters;
};

// The in-memory configuration. Only the API keys change after loading, under
// a reader-writer lock; the other tables are fixed at construction and may be
// read without it.
class Configuration {
 public:
  // An empty configuration, kept in memory only.
  Configuration() = default;
  explicit Configuration(ConfigFile file);
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Stores `key` for `provider`; an empty key is kept as an empty slot.
  void SetKey(const std::string& provider, const std::string& key);

  // Forgets `provider`'s key, slot and all; true when there was one.
  bool RemoveKey(const std::string& provider);

  // A copy of the keys.
  KeyMap Snapshot() const;

  // Replaces the "apiKeys" member of the document at `path` by the keys in
  // memory and leaves every other member as the file holds it; a missing file
  // becomes {"apiKeys": …}. Written sorted with two-space indentation, no
  // final line break, through a temporary file renamed over the target (a
  // symbolic link is written through). The file ends up 0600 whatever mode it
  // had: it holds secrets. Saves are serialised with each other, and each
  // writes the keys as they are when its turn comes. Errors: "reading <path>: …",
  // "parsing <path>: …" (the file is not a JSON object, a syntax error with its
  // line and column as DecodeConfigFile says it; the file is left untouched),
  // "writing <path>: …".
  Error SaveToFile(const std::string& path) const;

  // The variants of (provider, model), or null. The table lives as long as
  // this object and never changes.
  const ModelVariantDef* GetVariants(const std::string& provider, const std::string& model) const;

  // The tools of the named skills, skill by skill in the order given and each
  // skill's tools in their order; unknown names are skipped.
  std::vector<ToolLike> GetSkillTools(const std::vector<std::string>& skills) const;

  const std::map<std::string, ProviderVariantDef>& model_variants() const {
    return model_variants_;
  }
  const std::map<std::string, AgentDef>& agents() const { return agents_; }
  const std::map<std::string, SkillDef>& skills() const { return skills_; }
  const std::map<std::string, MCPServerConfig>& mcp_servers() const { return mcp_servers_; }
  // What the model's commands and the file tools may touch, besides the
  // defaults (sandbox::DefaultPolicy).
  const sandbox::Settings& sandbox_settings() const { return sandbox_; }
  // The file's "approval", as written; "" when it names none.
  const std::string& approval() const { return approval_; }

 private:
  mutable std::shared_mutex mu_;  // guards api_keys_
  KeyMap api_keys_;
  std::map<std::string, ProviderVariantDef> model_variants_;
  std::map<std::string, AgentDef> agents_;
  std::map<std::string, SkillDef> skills_;
  std::map<std::string, MCPServerConfig> mcp_servers_;
  sandbox::Settings sandbox_;
  std::string approval_;
  mutable std::mutex save_mu_;  // one SaveToFile at a time
};

// Reads and decodes the document at `path`. Errors: "reading <path>: …" (a
// missing file included) and "parsing <path>: …".
Result<std::shared_ptr<Configuration>> LoadConfiguration(const std::string& path);

// The empty configuration's file text (85 bytes, no line break).
inline constexpr std::string_view kEmptyConfigText =
    R"({"version":1,"apiKeys":{},"modelVariants":{},"agents":{},"skills":{},"mcpServers":{}})";

// Writes kEmptyConfigText to home/"_empty_keys.json" (0644; an existing file
// is replaced; a write failure is ignored) and loads it back. Null when that
// load fails; callers then use `std::make_shared<Configuration>()`.
std::shared_ptr<Configuration> NewEmptyKeys(const std::string& home);

}  // namespace zumi::config

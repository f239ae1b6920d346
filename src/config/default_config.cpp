/*
 * Assembles the built-in configuration document as ordered JSON: agents, one API-key slot per
 * provider id, model variants, one git skill and a version number. DefaultProvidersJSON encodes it
 * once to indented text. DefaultModelVariants parses that text back and keeps only its
 * "modelVariants" member. LookupVariants reads one provider and model out of such a table, and
 * ConfiguredOrDefaultVariants wraps a configuration and a table in a lookup that prefers the
 * configuration. Every cached value is a function-local static, built on first use, so the
 * variants table always comes from the same text the JSON function returns.
 */
#include "config/default_config.h"

#include <vector>

#include "config/agent_prompts.h"
#include "config/default_prompt.h"

namespace zumi::config {
namespace {

using util::OrderedJson;

// Three-way flag so AgentJson can leave "canDelegate" out entirely (kUnset) instead of writing
// true or false.
enum class Delegate { kUnset, kYes, kNo };

struct DefaultAgent {
  // Key of the agent in the "agents" object. It must be unique, because a repeated id would
  // overwrite the earlier entry there. The id "zumi" also selects the built-in system prompt.
  const char* id;
  const char* name;
  const char* description;
  // Tool and skill names, copied into JSON arrays; an empty list leaves the member out of the
  // agent's JSON.
  std::vector<const char*> tools;
  std::vector<const char*> skills;
  Delegate delegate;
  // When true, AgentJson adds fixed "model" and "provider" members; when false, the agent names
  // neither.
  bool names_model;  // model "deepseek-v4-flash-free" at provider "opencode-go"
};

// Built once on first call and kept for the program's life; BuildDocument inserts the agents in
// this order.
const std::vector<DefaultAgent>& DefaultAgents() {
  static const std::vector<DefaultAgent> agents = {
      {"build",
       "Build Agent",
       "Agent for build and deployment tasks",
       {"bash", "read", "glob", "grep"},
       {},
       Delegate::kUnset,
       false},
      {"chat", "Chat", "Simple chat without tools", {}, {}, Delegate::kUnset, false},
      {"zumi",
       "ZUMI Agent",
       "Primary coding agent",
       {"delegate", "task", "read", "write", "edit", "bash", "glob", "grep", "search_symbol",
        "trace_imports"},
       {"git"},
       Delegate::kYes,
       false},
      {"prototyper",
       "Prototyper",
       "Genera ideas disruptivas y prototipos rápidos. Experimental, audaz, veloz.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag", "search_symbol",
        "trace_imports"},
       {},
       Delegate::kYes,
       true},
      {"builder",
       "Builder",
       "Lleva prototipos a producción. Sólido, escalable, confiable.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag", "search_symbol",
        "trace_imports", "delegate"},
       {"git"},
       Delegate::kYes,
       true},
      {"sweeper",
       "Sweeper",
       "Limpia, simplifica y optimiza. Elimina bloat, refactoriza, mejora rendimiento.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag", "search_symbol",
        "trace_imports"},
       {},
       Delegate::kNo,
       true},
      {"grower",
       "Grower",
       "Itera productos para encontrar encaje mercado. Métricas, feedback, mejora continua.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag"},
       {},
       Delegate::kNo,
       true},
      {"maintainer",
       "Maintainer",
       "Cuida sistemas maduros. Seguridad, confiabilidad, rendimiento a escala.",
       {"bash", "read", "glob", "grep", "code_rag"},
       {"git"},
       Delegate::kNo,
       true},
      {"mason",
       "Mason",
       "Construye cimientos sólidos. Arquitectura fundamental, infraestructura base, sistemas que "
       "soportan todo lo demás.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag", "search_symbol",
        "trace_imports", "delegate"},
       {"git", "effect"},
       Delegate::kYes,
       true},
      {"gardener",
       "Gardener",
       "Cultiva crecimiento y experimentación. Explora posibilidades, descubre oportunidades, "
       "prospera en la incertidumbre.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag"},
       {},
       Delegate::kNo,
       true},
      {"blacksmith",
       "Blacksmith",
       "Restaura durabilidad. Repara deuda técnica, fortalece sistemas desgastados, pone orden "
       "donde hay caos.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag", "search_symbol",
        "trace_imports"},
       {"git"},
       Delegate::kNo,
       true},
      {"bear-killer",
       "Bear Killer",
       "Maneja crisis y amenazas existenciales. Bugs críticos, incendios en producción, "
       "emergencias.",
       {"bash", "read", "grep", "glob", "code_rag"},
       {"git"},
       Delegate::kNo,
       true},
      {"chef",
       "Chef",
       "Crea cohesión e integración. Une partes dispares, ve el cuadro completo, armoniza el "
       "sistema.",
       {"bash", "read", "write", "edit", "glob", "grep", "code_rag", "search_symbol",
        "trace_imports", "delegate"},
       {"git"},
       Delegate::kYes,
       true},
      {"teacher",
       "Teacher",
       "Explica cualquier concepto a cualquier nivel. Adaptativo, paciente, claro.",
       {"read", "glob", "grep", "code_rag"},
       {},
       Delegate::kNo,
       true},
      {"philosopher",
       "Philosopher",
       "Debate propósito, ética, visión y dirección. No construye código, construye pensamiento.",
       {},
       {},
       Delegate::kNo,
       true},
      {"guide",
       "Guide",
       "Onboarding y orientación. Para quienes no saben por dónde empezar.",
       {},
       {},
       Delegate::kYes,
       true},
      {"designer",
       "Designer",
       "Diseño UI/UX, CSS, identidad visual, experiencia de usuario.",
       {"bash", "read", "write", "edit", "glob", "grep"},
       {},
       Delegate::kNo,
       true},
      {"writer",
       "Writer",
       "Documentación técnica, copy, comunicación. Claridad escrita.",
       {"read", "glob", "grep", "code_rag"},
       {},
       Delegate::kNo,
       true},
  };
  return agents;
}

// Builds one agent's JSON. For example, "sweeper" yields name, description, systemPrompt, model,
// provider, its nine tools and canDelegate false, with no skills member. "chat" yields only name,
// description and systemPrompt.
OrderedJson AgentJson(const DefaultAgent& a) {
  OrderedJson out = OrderedJson::object();
  out["name"] = a.name;
  out["description"] = a.description;
  const std::string_view id = a.id;
  // Only the "zumi" agent gets the shared built-in prompt; every other id asks
  // detail::AgentPrompt, and either result is copied into an owned string.
  out["systemPrompt"] = std::string(id == "zumi" ? DefaultSystemPrompt() : detail::AgentPrompt(id));
  if (a.names_model) {
    out["model"] = "deepseek-v4-flash-free";
    out["provider"] = "opencode-go";
  }
  if (!a.tools.empty()) {
    OrderedJson tools = OrderedJson::array();
    for (const char* t : a.tools) tools.push_back(t);
    out["tools"] = std::move(tools);
  }
  if (!a.skills.empty()) {
    OrderedJson skills = OrderedJson::array();
    for (const char* s : a.skills) skills.push_back(s);
    out["skills"] = std::move(skills);
  }
  if (a.delegate != Delegate::kUnset) out["canDelegate"] = a.delegate == Delegate::kYes;
  return out;
}

// Parameter schema for tools that take no arguments: an object type with no properties.
OrderedJson EmptySchema() {
  return OrderedJson{{"type", "object"}, {"properties", OrderedJson::object()}};
}

// One bash-handled skill tool. `command_member` picks the key the command is stored under: git
// tools pass "command" for a fixed line and "command_template" for one with placeholders.
OrderedJson SkillTool(const char* name, const char* description, OrderedJson parameters,
                      const char* command_member, const char* command) {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["description"] = description;
  out["parameters"] = std::move(parameters);
  out["handler"] = "bash";
  out[command_member] = command;
  return out;
}

// The single built-in skill: four git tools, of which only git_log takes a parameter.
OrderedJson GitSkill() {
  OrderedJson log_params = OrderedJson::object();
  log_params["type"] = "object";
  OrderedJson count = OrderedJson::object();
  count["type"] = "number";
  count["description"] = "Number of commits to show";
  // The schema's only property is "count", the same name as the {count} placeholder in git_log's
  // template.
  log_params["properties"] = OrderedJson{{"count", std::move(count)}};

  OrderedJson tools = OrderedJson::array();
  tools.push_back(
      SkillTool("git_status", "Show working tree status", EmptySchema(), "command", "git status"));
  tools.push_back(SkillTool("git_log", "Show commit log", std::move(log_params), "command_template",
                            "git log --oneline -{count}"));
  tools.push_back(
      SkillTool("git_diff", "Show unstaged diff", EmptySchema(), "command", "git diff"));
  tools.push_back(
      SkillTool("git_branches", "List local branches", EmptySchema(), "command", "git branch"));

  OrderedJson skill = OrderedJson::object();
  skill["name"] = "Git";
  skill["description"] = "Git operations for repository management";
  skill["tools"] = std::move(tools);
  return skill;
}

// Model tables for two providers, each model mapping variant names to empty settings objects.
// Because there are no settings, the listing turns each one into a variant with only an id and a
// label.
OrderedJson ModelVariantsJson() {
  // Turns a list of names into an object of name → {} pairs, e.g. {"high", "none"} → {"high": {},
  // "none": {}}.
  auto variants = [](std::initializer_list<const char*> names) {
    OrderedJson out = OrderedJson::object();
    for (const char* n : names) out[n] = OrderedJson::object();
    return out;
  };
  OrderedJson opencode = OrderedJson::object();
  opencode["deepseek-v4-flash-free"] = variants({"high", "low", "max", "medium"});
  opencode["hy3-free"] = variants({"high", "low", "medium"});
  opencode["mimo-v2.5-free"] = variants({"high", "low", "medium"});
  opencode["nemotron-3-ultra-free"] = variants({"high", "low", "medium"});
  opencode["north-mini-code-free"] = variants({"high", "none"});
  OrderedJson go = OrderedJson::object();
  go["deepseek-v4-flash"] = variants({"high", "low", "max", "medium"});
  OrderedJson out = OrderedJson::object();
  out["opencode"] = std::move(opencode);
  out["opencode-go"] = std::move(go);
  return out;
}

// Top-level document: agents keyed by id, an API-key slot with no key for each listed provider id,
// the variants table, the git skill under "skills.git", and version 2.
OrderedJson BuildDocument() {
  OrderedJson agents = OrderedJson::object();
  for (const auto& a : DefaultAgents()) agents[a.id] = AgentJson(a);

  OrderedJson keys = OrderedJson::object();
  for (const char* id :
       {"anthropic", "google", "openai", "opencode", "opencode-go", "requesty", "test"}) {
    keys[id] = "";
  }

  OrderedJson doc = OrderedJson::object();
  doc["agents"] = std::move(agents);
  doc["apiKeys"] = std::move(keys);
  doc["modelVariants"] = ModelVariantsJson();
  doc["skills"] = OrderedJson{{"git", GitSkill()}};
  doc["version"] = 2;
  return doc;
}

}  // namespace

// Encoded once on first call; the reference stays valid and the text never changes afterwards.
const std::string& DefaultProvidersJSON() {
  static const std::string text = util::EncodeJsonIndented(BuildDocument());
  return text;
}

// Round-trips through the encoded text, so the table is a util::Json parsed from exactly what
// DefaultProvidersJSON returns. A parse error, a non-object document, or a missing or non-object
// "modelVariants" each leave a null value, and lookups on null find nothing.
const util::Json& DefaultModelVariants() {
  static const util::Json table = [] {
    auto doc = util::ParseJson(DefaultProvidersJSON());
    if (doc.err || !doc.value.is_object()) return util::Json();
    auto it = doc.value.find("modelVariants");
    if (it == doc.value.end() || !it->is_object()) return util::Json();
    return *it;
  }();
  return table;
}

// Two-level lookup that returns none at the first level that is absent or not an object, so a null
// table, an unknown provider and an unknown model all give the same result. A found model's object
// is converted whole into a VariantMap.
std::optional<VariantMap> LookupVariants(const util::Json& table, const std::string& provider,
                                         const std::string& model) {
  if (!table.is_object()) return std::nullopt;
  auto p = table.find(provider);
  if (p == table.end() || !p->is_object()) return std::nullopt;
  auto m = p->find(model);
  if (m == p->end() || !m->is_object()) return std::nullopt;
  return m->get<VariantMap>();
}

// The returned callable owns both arguments. The shared pointer keeps the configuration alive as
// long as the source, and `defaults` is taken by value and moved in, so later changes to the
// caller's table do not reach it.
VariantSource ConfiguredOrDefaultVariants(std::shared_ptr<const Configuration> keys,
                                          util::Json defaults) {
  return [keys = std::move(keys), defaults = std::move(defaults)](
             const std::string& provider, const std::string& model) -> std::optional<VariantMap> {
    // A null configuration skips straight to the defaults. A non-null pointer from GetVariants
    // ends the search, even when the configured table is empty.
    if (keys) {
      if (const ModelVariantDef* own = keys->GetVariants(provider, model)) return *own;
    }
    return LookupVariants(defaults, provider, model);
  };
}

}  // namespace zumi::config

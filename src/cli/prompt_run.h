// One-shot runs of a prompt: open the program's database and configuration,
// create a session, store the prompt, run the agent engine to its end and
// show the result live (plain) or as one JSON object.
#pragma once

#include <memory>
#include <string>

#include "config/config_file.h"
#include "llm/openai_client.h"
#include "util/settings.h"

namespace zumi::cli {

// The fixed values of a direct run.
inline constexpr const char* kDirectModel = "deepseek-v4-flash-free";
inline constexpr const char* kDirectAgentName = "zumi-cli";
inline constexpr const char* kReportedProvider = "opencode";

// Where a run finds its files and its outside services. Defaults are the
// program's: the home folder of ZumiHome() and the public catalog endpoint.
struct PromptRunOptions {
  std::string home;  // "": ZumiHome()
  std::string catalog_endpoint = std::string(settings::kCatalogEndpoint);
};

// Plain output: the printer shows the run live and, unless `quiet`, the line
// "\n  ✨ <elapsed>\n\n" closes it. A database that cannot be opened or a
// session that cannot be created ends the process with a fatal line.
int ExecutePrompt(const std::string& text, bool quiet, const PromptRunOptions& options = {});

// JSON output: one object {"error","latency","model","provider","response"}
// and a line break; the two failure objects have no line break. Status 0.
int ExecutePromptJSON(const std::string& text, const PromptRunOptions& options = {});

// The configuration of a front end: `home`/providers.json, else the empty
// configuration of `home`/_empty_keys.json, else an empty one in memory.
// `loaded` tells whether providers.json was used; `error` why it was not.
struct LoadedConfig {
  std::shared_ptr<config::ProviderKeys> keys;
  bool loaded = false;
  Error error;
};
LoadedConfig LoadConfiguration(const std::string& home);

}  // namespace zumi::cli

#include "cli/prompt_run.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "agent/agent.h"
#include "cli/command_line.h"
#include "cli/printer.h"
#include "config/catalog.h"
#include "db/database.h"
#include "session/store.h"
#include "sse/event_bus.h"
#include "tools/registry.h"
#include "util/duration.h"
#include "util/file.h"
#include "util/libcurl.h"
#include "util/log.h"

namespace zumi::cli {
namespace {

using Clock = std::chrono::steady_clock;

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Elapsed(Clock::time_point start) { return util::FormatDuration(Clock::now() - start); }

// What both entries share after the session exists: catalog, client,
// configuration and the run itself, on the calling thread.
void RunAgent(const std::string& home, const std::string& session_id, session::Store& store,
              sse::EventBus& bus, const PromptRunOptions& options) {
  auto catalog = config::StartCatalog(home + "/cache", options.catalog_endpoint);
  llm::OpenAILLMClient client;
  LoadedConfig config = LoadConfiguration(home);
  agent::Agent agent;
  agent.id = "zumi-cli";
  agent.name = "ZUMI CLI";
  agent.Run(session_id, store, bus, client, *catalog, config.keys->Snapshot(),
            session::ModelRef{kDirectModel, "", ""}, config.keys.get());
}

}  // namespace

LoadedConfig LoadConfiguration(const std::string& home) {
  LoadedConfig out;
  auto loaded = config::LoadProviderKeys(home + "/providers.json");
  if (!loaded.err) {
    out.keys = loaded.value;
    out.loaded = true;
    return out;
  }
  out.error = loaded.err;
  out.keys = config::NewEmptyKeys(home);
  // Even the empty configuration file could not be written and read back:
  // the run still needs a configuration, and an empty one in memory serves.
  if (!out.keys) out.keys = std::make_shared<config::ProviderKeys>();
  return out;
}

int ExecutePrompt(const std::string& text, bool quiet, const PromptRunOptions& options) {
  util::PreloadLibcurl();  // loads while the database and the catalog open
  const auto start = Clock::now();
  const std::string home = options.home.empty() ? ZumiHome() : options.home;
  util::MkdirAll(home, 0700);  // a failure shows up when the database opens
  tools::Init();

  auto opened = db::NewDatabase(home + "/data/zumi.db");
  if (opened.err) util::Fatal("  ❌ " + opened.err.message);
  std::shared_ptr<db::Database> database = opened.value;
  session::SQLiteSessionStore store(database);
  sse::EventBus bus;
  CLIPrinter printer(bus);

  auto created = store.Create(kDirectAgentName, session::ModelRef{kDirectModel, "", ""}, "");
  if (!created) util::Fatal("  ❌ Error al crear sesión");
  store.AddMessage(created->id, "user", text);
  RunAgent(home, created->id, store, bus, options);

  printer.Finish();
  if (!quiet) WriteOut(fmt::format("\n  ✨ {}\n\n", Elapsed(start)));
  database->Close();
  return 0;
}

int ExecutePromptJSON(const std::string& text, const PromptRunOptions& options) {
  util::PreloadLibcurl();  // loads while the database and the catalog open
  const auto start = Clock::now();
  const std::string home = options.home.empty() ? ZumiHome() : options.home;
  util::MkdirAll(home, 0700);
  tools::Init();

  auto opened = db::NewDatabase(home + "/data/zumi.db");
  if (opened.err) {
    WriteOut("{\"response\":null,\"error\":\"" + util::EscapeJsonString(opened.err.message) +
             "\"}");
    return 0;
  }
  std::shared_ptr<db::Database> database = opened.value;
  session::SQLiteSessionStore store(database);
  sse::EventBus bus;

  auto created = store.Create(kDirectAgentName, session::ModelRef{kDirectModel, "", ""}, "");
  if (!created) {
    WriteOut("{\"response\":null,\"error\":\"Error al crear sesión\"}");
    database->Close();
    return 0;
  }
  store.AddMessage(created->id, "user", text);
  RunAgent(home, created->id, store, bus, options);

  const std::string latency = Elapsed(start);
  std::string response;
  const auto messages = store.GetMessages(created->id);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant" && !it->content.empty()) {
      response = it->content;
      break;
    }
  }
  util::Json result = {{"error", nullptr},
                       {"latency", latency},
                       {"model", kDirectModel},
                       {"provider", kReportedProvider},
                       {"response", response}};
  WriteOut(util::EncodeJson(result) + "\n");
  database->Close();
  return 0;
}

}  // namespace zumi::cli

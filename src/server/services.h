// What the handlers share for the life of the server: the parts that the
// start-up opened (agent/startup.h) under short names, and the default
// variants of the model listing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/startup.h"
#include "config/catalog.h"
#include "config/config_file.h"
#include "llm/client.h"
#include "session/store.h"
#include "sse/event_bus.h"
#include "util/json.h"

namespace zumi::server {

// The model of a session created here, and of a prompt run whose session
// names none.
inline constexpr const char* kDefaultModel = "deepseek-v4-flash-free";
// The agent name stored with sessions created here.
inline constexpr const char* kSessionAgent = "zumi-cli";

struct Services {
  explicit Services(agent::Startup& opened)
      : home(opened.home()),
        store(&opened.store()),
        bus(opened.bus()),
        catalog(&opened.catalog()),
        keys(opened.keys()),
        run_environment(opened.RunEnvironment()),
        opened_(opened) {}

  // The model client, made on first use (see Startup::client).
  llm::Client& client() { return opened_.client(); }

  const std::string& home;  // the program's home folder
  session::SQLiteSessionStore* store;
  sse::EventBus& bus;
  config::Catalog* catalog;
  // Only its keys change while serving, under its own lock.
  std::shared_ptr<config::ProviderKeys> keys;
  // provider id → model id → variants; null when there are none.
  util::Json default_variants;
  agent::RunEnvironment run_environment;
  // How long an idle event stream waits before its ": ping".
  std::chrono::milliseconds event_ping_interval{15000};

  std::string ProvidersPath() const { return home + "/providers.json"; }

 private:
  agent::Startup& opened_;
};

}  // namespace zumi::server

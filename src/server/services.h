// What the handlers share for the life of the server: the store, the bus,
// the catalog, the model client, the configuration and the default variants.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "config/catalog.h"
#include "config/config_file.h"
#include "db/database.h"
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
  // The model client, built on first use from `make_client`: building it
  // initialises the TLS library, which costs an idle server about 2 MB of
  // resident memory and is needed only once a prompt runs.
  llm::Client& client() {
    std::call_once(client_once_, [this] { client_ = make_client(); });
    return *client_;
  }
  std::function<std::unique_ptr<llm::Client>()> make_client;

  std::string home;  // the program's home folder
  std::shared_ptr<db::Database> database;
  std::unique_ptr<session::SQLiteSessionStore> store;
  sse::EventBus bus;
  std::shared_ptr<config::Catalog> catalog;
  // Only its keys change while serving, under its own lock.
  std::shared_ptr<config::ProviderKeys> keys;
  // provider id → model id → variants; null when there are none.
  util::Json default_variants;
  agent::RunEnvironment run_environment;

  std::string ProvidersPath() const { return home + "/providers.json"; }

 private:
  std::once_flag client_once_;
  std::unique_ptr<llm::Client> client_;
};

}  // namespace zumi::server

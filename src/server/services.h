// What the handlers share for the life of the server: what the start-up
// opened (app/startup.h), the default variants of the model listing and the
// event streams' ping interval.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "app/startup.h"
#include "config/catalog.h"
#include "config/config_file.h"
#include "llm/client.h"
#include "session/store.h"
#include "bus/event_bus.h"
#include "util/json.h"

namespace zumi::server {

struct Services {
  explicit Services(app::Startup& opened) : opened(opened) {}

  // Everything a run needs: the store, the bus, the catalog, the keys (which
  // only change while serving, under their own lock), the model client and
  // the run environment.
  app::Startup& opened;
  // provider id → model id → variants; null when there are none.
  util::Json default_variants;
  // How long an idle event stream waits before its ": ping".
  std::chrono::milliseconds event_ping_interval{15000};

  std::string ProvidersPath() const { return opened.home() + "/providers.json"; }
};

}  // namespace zumi::server

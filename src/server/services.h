// What the handlers share for the life of the server: what the start-up
// opened (app/startup.h), the default variants of the model listing, the
// event streams' ping interval and the results of key checks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "app/startup.h"
#include "bus/event_bus.h"
#include "config/catalog.h"
#include "config/config_file.h"
#include "config/key_check.h"
#include "llm/client.h"
#include "session/store.h"
#include "util/json.h"

namespace zumi::server {

// The latest check of each provider's stored key, kept in memory: after a
// restart every key is only stored again.
class KeyChecks {
 public:
  struct Entry {
    config::KeyCheck check;
    int64_t at = 0;  // Unix ms
  };
  void Record(const std::string& provider, Entry entry) {
    std::lock_guard<std::mutex> lock(mu_);
    by_provider_[provider] = std::move(entry);
  }
  // The key changed or went: what was known of the old one no longer holds.
  void Forget(const std::string& provider) {
    std::lock_guard<std::mutex> lock(mu_);
    by_provider_.erase(provider);
  }
  std::optional<Entry> Find(const std::string& provider) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_provider_.find(provider);
    if (it == by_provider_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> by_provider_;
};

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
  KeyChecks key_checks;

  std::string ProvidersPath() const { return opened.home() + "/providers.json"; }
};

}  // namespace zumi::server

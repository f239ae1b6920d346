// The sessions a terminal conversation can take up again: those of the work
// folder, each with what a list needs to tell them apart, and the totals of
// one session.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/startup.h"
#include "session/message.h"
#include "session/session.h"
#include "util/error.h"

namespace zumi::app {

struct SessionOverview {
  session::Session session;
  std::string first_message;  // the first user message as stored; "" when none
  size_t messages = 0;        // every message it holds
};

// The root sessions of the run environment's work folder, most recently
// updated first, at most `limit` of them.
Result<std::vector<SessionOverview>> RecentSessionsOfFolder(Startup& app, size_t limit);

// The session `id`; kNotFound "no existe la sesión <id>" when there is none.
Result<session::Session> FindSession(Startup& app, const std::string& id);

// The tokens of every answer of the session added up, and their cost: the
// sum of the known costs, none when no answer had a known price.
Result<session::TokenUsage> SessionUsage(Startup& app, const std::string& session_id);

}  // namespace zumi::app

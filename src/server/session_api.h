// The session routes and the event stream:
//   "/api/session"   GET lists the root sessions, POST creates one
//   "/api/session/"  {id}: GET, PATCH, DELETE; {id}/archive, {id}/fork,
//                    {id}/message, {id}/prompt
//   "/api/event"     every run event as "data: <json>\n\n", live
#pragma once

#include <chrono>

#include "server/http.h"
#include "server/prompt_runs.h"
#include "server/router.h"
#include "server/services.h"

namespace zumi::server {

// Installs the three patterns above on `router`.
void InstallSessionRoutes(Router& router, Services& services, PromptRuns& runs);

// The event stream: subscribes to the bus and holds back the status line and
// headers until the first event, then sends them with it; every later event
// is written and flushed on its own. While no event comes it sleeps. Ends,
// unsubscribing, when the client hangs up (also while no event flows), a
// write fails, or the bus drops the subscriber for not keeping up (then the
// connection is shut down at once, even under a blocked write).
void ServeEventStream(sse::EventBus& bus, Response& response, Stream& stream);

}  // namespace zumi::server

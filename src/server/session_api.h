// The session routes and the event stream:
//   "/api/session"   GET lists a page of the root sessions, newest first
//                    (with ?include=forks every session; ?limit, ?before,
//                    ?q), POST creates one
//   "/api/session/"  {id}: GET, PATCH (title, model), DELETE; {id}/archive,
//                    {id}/fork, {id}/message (a page: ?limit, ?before),
//                    {id}/prompt, {id}/cancel
//   "/api/run"       GET: the ids of the sessions whose run is going
//   "/api/event"     every run event as "data: <json>\n\n", live
#pragma once

#include <chrono>

#include "server/http.h"
#include "server/prompt_runs.h"
#include "server/router.h"
#include "server/services.h"

namespace zumi::server {

// The pages of the lists: the size when the client names none, and the
// largest it may ask for.
inline constexpr size_t kSessionPage = 50;
inline constexpr size_t kMaxSessionPage = 200;
inline constexpr size_t kMessagePage = 100;
inline constexpr size_t kMaxMessagePage = 1000;

// How long an event stream stays silent before it sends a ": ping" comment,
// so that proxies and browsers keep an idle stream open.
inline constexpr std::chrono::milliseconds kEventPingInterval{15000};

// Installs the patterns above on `router`.
void InstallSessionRoutes(Router& router, Services& services, PromptRuns& runs);

// The event stream: subscribes to the bus, then sends the status line and
// headers at once with the comment ": connected" (so that a browser knows the
// stream is open before any run publishes); every event is written and
// flushed on its own as "data: <json>\n\n", and ": ping" follows every
// `ping_interval` without an event; otherwise it sleeps. Ends,
// unsubscribing, when the client hangs up (also while no event flows), a
// write fails, or the bus drops the subscriber for not keeping up (then the
// connection is shut down at once, even under a blocked write).
void ServeEventStream(bus::EventBus& bus, Response& response, Stream& stream,
                      std::chrono::milliseconds ping_interval = kEventPingInterval);

}  // namespace zumi::server

// The session routes and the event stream:
//   "/api/session"   GET lists a page of the root sessions, newest first
//                    (with ?include=forks every session; ?limit, ?before,
//                    ?q, ?archived=only|exclude), POST creates one
//   "/api/session/"  {id}: GET, PATCH (title, model, approval, archived),
//                    DELETE; {id}/archive, {id}/fork (messageId, title),
//                    {id}/message (a page: ?limit, ?before, ?after),
//                    {id}/run (the going run's snapshot), {id}/prompt,
//                    {id}/cancel
//   "/api/run"       GET: the ids of the sessions whose run is going
//   "/api/event"     every run event as "id: <id>\ndata: <json>\n\n", live,
//                    resuming after "Last-Event-ID" (or ?after=<id>)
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

// The event that opens a resumed stream when the events after the client's
// last one are not all kept (or its id is from another server process):
// {"type":"stream_reset","data":{"lastEventId":<the id it sent>}}. The
// client reloads what it shows; the stream goes on live.
inline constexpr const char* kEventStreamReset = "stream_reset";

// The event stream: subscribes to the bus, then sends the status line and
// headers at once with the comment ": connected" (so that a browser knows the
// stream is open before any run publishes); every event is written and
// flushed on its own as "id: <id>\ndata: <json>\n\n", and ": ping" follows
// every `ping_interval` without an event; otherwise it sleeps. When the
// request names the last event its client saw ("Last-Event-ID", else the
// query's "after"), the kept events after it come first, right after the
// greeting; when some are no longer kept, a kEventStreamReset event comes
// instead. Ends, unsubscribing, when the client hangs up (also while no
// event flows), a write fails, or the bus drops the subscriber for not
// keeping up (then the connection is shut down at once, even under a blocked
// write).
void ServeEventStream(bus::EventBus& bus, const Request& request, Response& response,
                      Stream& stream, std::chrono::milliseconds ping_interval = kEventPingInterval);

}  // namespace zumi::server

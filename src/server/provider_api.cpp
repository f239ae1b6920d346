/*
 * Serves the provider, key, model and MCP routes from the shared Services, and answers the agent,
 * skill and workspace routes with fixed JSON. The key routes read a snapshot of the key store,
 * change it through SetKey and then save providers.json. Key checks are kept in
 * services.key_checks; they are forgotten whenever a key changes and recorded only for the stored
 * key, so the provider list reports on the key it shows. Model listings are flattened into one
 * sorted array for the page.
 */
#include "server/provider_api.h"

#include <algorithm>
#include <vector>

#include "app/defaults.h"
#include "config/default_config.h"
#include "config/provider_key.h"
#include "mcp/manager.h"
#include "server/query.h"
#include "server/responses.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace zumi::server {
namespace {

using util::Json;

// Used both to register the agent-id route and as the offset where AgentById cuts the path.
constexpr std::string_view kAgentPrefix = "/api/agent/";

void MethodNotAllowed(Response& response) { WriteError(response, 405, "method not allowed"); }

Json Status(const char* status) { return Json{{"status", status}}; }

Json EmptyData() { return Json{{"data", Json::array()}}; }

Json BuiltinAgents() {
  return Json::array({
      {{"id", "zumi"}, {"name", "ZUMI"}, {"description", "Agente de ingeniería por defecto"}},
      {{"id", "general"}, {"name", "General"}, {"description", "Agente de propósito general"}},
  });
}

// Byte offsets of the UTF-8 characters of `s`.
const std::string& StringMember(const Json& object, const char* name) {
  // A function-local static, so the returned reference stays valid when the member is missing or
  // not a string; callers then get an empty string.
  static const std::string kEmpty;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

Json CheckJson(const KeyChecks::Entry& entry) {
  // A status of 0 is written as null rather than as a number.
  return Json{{"result", entry.check.result},
              {"status", entry.check.status != 0 ? Json(entry.check.status) : Json(nullptr)},
              {"message", entry.check.message},
              {"at", entry.at}};
}

// "keyState": "none" (no key stored), "stored" (never checked, or the check
// could not tell), "verified" or "rejected"; "keyCheck": the latest check of
// the stored key, when there was one.
void Providers(Services& services, Response& response) {
  const config::KeyMap keys = services.opened.keys()->Snapshot();
  Json list = Json::array();
  for (const auto& [id, provider] : services.opened.catalog().raw()) {
    auto key = keys.find(id);
    const std::string stored = key == keys.end() ? "" : key->second;
    // A provider whose env list is empty counts as connected even without a stored key.
    Json entry{{"apiKey", MaskKey(stored)},
               {"connected", !stored.empty() || provider->env.empty()},
               {"id", id},
               {"name", provider->name},
               {"keyState", stored.empty() ? "none" : "stored"}};
    // keyState takes the check's result, such as "verified" or "rejected", except for
    // "unreachable", which leaves "stored"; with no stored key, neither keyState nor keyCheck
    // comes from a remembered check.
    if (auto check = services.key_checks.Find(id); check && !stored.empty()) {
      if (check->check.result != "unreachable") entry["keyState"] = check->check.result;
      entry["keyCheck"] = CheckJson(*check);
    }
    list.push_back(std::move(entry));
  }
  WriteJSON(response, Json{{"data", std::move(list)}});
}

// {"provider": string, "apiKey": string}; missing or null members are
// empty, anything else fails.
bool DecodeKeyBody(const std::string& body, std::string& provider, std::string& key) {
  auto parsed = util::ReadJsonDocument(body, {.strict_utf8 = true});
  if (parsed.err) return false;
  const Json& doc = parsed.value;
  // A body of JSON null decodes with both members left empty.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  // Each pair points at the out-parameter its member fills; an absent or null member leaves that
  // out-parameter as the caller passed it, which is empty in both callers.
  for (auto [name, out] : {std::pair{"provider", &provider}, std::pair{"apiKey", &key}}) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

// POST {"provider", "apiKey"} stores a key; DELETE {"provider"} (or
// ?provider=<id>) empties its slot.
void SetKey(Services& services, const Request& request, Response& response) {
  if (request.method != "POST" && request.method != "DELETE") return MethodNotAllowed(response);
  const bool remove = request.method == "DELETE";
  std::string provider, key;
  // A DELETE with no body skips decoding and takes the provider from the query string; any other
  // body must decode, for either method.
  if (!(remove && request.body.empty()) && !DecodeKeyBody(request.body, provider, key)) {
    return WriteError(response, 400, "invalid JSON");
  }
  if (remove) {
    // A provider named in the body takes precedence over ?provider=.
    if (provider.empty()) provider = QueryParam(request.query, "provider").value_or("");
    if (provider.empty()) return WriteError(response, 400, "missing provider");
    // Any apiKey in a DELETE body is ignored; the slot is set to an empty key.
    key.clear();
  }
  services.opened.keys()->SetKey(provider, key);
  // The remembered check describes the previous key, so it is dropped as soon as the key changes.
  services.key_checks.Forget(provider);
  // A failed save keeps the key in memory until the next save succeeds, but
  // the caller learns that it is not on the disk.
  if (Error err = services.opened.keys()->SaveToFile(services.ProvidersPath())) {
    return WriteFailure(response, Wrap("saving the key", err));
  }
  WriteJSON(response, Status(remove ? "deleted" : "ok"));
}

// POST {"provider", "apiKey"?}: asks the provider whether it accepts the key
// (the stored one when the body names none) with one GET of its model list.
// The answer: {"result", "status", "message"}. The check of the stored key
// is remembered for the provider list.
void TestKey(Services& services, const Request& request, Response& response) {
  if (request.method != "POST") return MethodNotAllowed(response);
  std::string provider, key;
  if (!DecodeKeyBody(request.body, provider, key)) return WriteError(response, 400, "invalid JSON");
  const auto& providers = services.opened.catalog().raw();
  auto found = providers.find(provider);
  if (found == providers.end()) return WriteError(response, 404, "unknown provider: " + provider);
  if (found->second->api.empty()) {
    return WriteError(response, 400, "provider " + provider + " has no API address");
  }
  const config::KeyMap keys = services.opened.keys()->Snapshot();
  auto stored_it = keys.find(provider);
  const std::string stored = stored_it == keys.end() ? "" : stored_it->second;
  // With no key in the body, the stored key is tested; {"provider":"x"} with nothing stored for x
  // gets 400.
  if (key.empty()) key = stored;
  if (key.empty()) return WriteError(response, 400, "no key to test for " + provider);
  KeyChecks::Entry entry{config::CheckKey(found->second->api, key), util::NowMillis()};
  // Only a check of the stored key is recorded; testing another key from the body leaves the
  // remembered check as it was, since the provider list reports on the stored key.
  if (key == stored) services.key_checks.Record(provider, entry);
  Json out = CheckJson(entry);
  // The timestamp is kept for the provider list only; the direct answer leaves it out.
  out.erase("at");
  WriteJSON(response, out);
}

void Models(Services& services, Response& response) {
  auto ctx = util::NewContext();  // never cancelled
  const config::Listing listing = services.opened.catalog().BuildResponseWithContext(
      ctx, services.opened.keys()->Snapshot(),
      config::ConfiguredOrDefaultVariants(services.opened.keys(), services.default_variants));
  // The listing is encoded and parsed again to get the util::Json that FlattenModels walks; a
  // value that is not an object gives an empty list.
  auto generic = util::ParseJson(util::EncodeJson(config::ToJson(listing)));
  // The page starts on the default model.
  WriteJSON(response,
            Json{{"data", FlattenModels(generic.value)},
                 {"default", {{"id", app::kDefaultModel}, {"providerId", app::kDefaultProvider}}}});
}

void AgentById(const Request& request, Response& response) {
  const auto segments =
      util::Split(std::string_view(request.path).substr(kAgentPrefix.size()), "/");
  // For "/api/agent/foo" the remainder is "foo", one segment; "/api/agent/foo/bar" has two and
  // gets 404, as does an empty remainder.
  if (segments.size() != 1 || segments[0].empty()) return WriteError(response, 404, "not found");
  const std::string& id = segments[0];
  if (request.method == "GET") {
    // GET echoes the id as the name, with an empty skill list.
    WriteJSON(response, Json{{"id", id}, {"name", id}, {"skills", Json::array()}});
  } else if (request.method == "DELETE") {
    WriteJSON(response, Status("deleted"));
  } else {
    MethodNotAllowed(response);
  }
}

}  // namespace

// Delegates to config::MaskKey, so the provider list masks keys the same way the config code does.
std::string MaskKey(std::string_view key) { return config::MaskKey(key); }

Json FlattenModels(const Json& listing) {
  Json list = Json::array();
  if (!listing.is_object()) return list;
  for (const auto& [provider_id, provider] : listing.items()) {
    if (!provider.is_object()) continue;
    auto models = provider.find("models");
    if (models == provider.end() || !models->is_object()) continue;
    for (const auto& [key, model] : models->items()) {
      if (!model.is_object()) continue;
      Json entry = model;
      auto id = entry.find("id");
      // An "id" that is missing or an empty string is filled from the model's key; an id of
      // another type is kept as it is.
      if (id == entry.end() || (id->is_string() && id->get_ref<const std::string&>().empty())) {
        entry["id"] = key;
      }
      // providerId is set after the copy, so it overrides any providerId member the model had.
      entry["providerId"] = provider_id;
      list.push_back(std::move(entry));
    }
  }
  // Example: provider "b" with model key "m1", and provider "a" with model key "k" whose id is "",
  // give [{id "k", providerId "a"}, {id "m1", providerId "b"}]. Members that are not strings
  // compare as empty, and stable_sort keeps ties in listing order.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    const std::string& pa = StringMember(a, "providerId");
    const std::string& pb = StringMember(b, "providerId");
    if (pa != pb) return pa < pb;
    return StringMember(a, "id") < StringMember(b, "id");
  });
  return list;
}

void InstallProviderRoutes(Router& router, Services& services) {
  // Every handler ignores the Stream, and the handlers capture Services by reference, so it must
  // outlive the router.
  router.Handle("/api/providers", [&services](const Request&, Response& resp, Stream&) {
    Providers(services, resp);
  });
  router.Handle("/api/provider/apikey", [&services](const Request& req, Response& resp, Stream&) {
    SetKey(services, req, resp);
  });
  router.Handle(
      "/api/provider/apikey/test",
      [&services](const Request& req, Response& resp, Stream&) { TestKey(services, req, resp); });
  router.Handle("/api/model",
                [&services](const Request&, Response& resp, Stream&) { Models(services, resp); });
  router.Handle("/api/agent/list", [](const Request&, Response& resp, Stream&) {
    WriteJSON(resp, Json{{"data", BuiltinAgents()}});
  });
  router.Handle("/api/agent", [](const Request& req, Response& resp, Stream&) {
    if (req.method == "GET") return WriteJSON(resp, BuiltinAgents());
    // POST answers with a fixed "custom" agent whatever the body holds.
    if (req.method == "POST") return WriteJSON(resp, Json{{"id", "custom"}, {"status", "created"}});
    MethodNotAllowed(resp);
  });
  router.Handle(std::string(kAgentPrefix),
                [](const Request& req, Response& resp, Stream&) { AgentById(req, resp); });
  router.Handle("/api/agent/zumi/skill",
                [](const Request&, Response& resp, Stream&) { WriteJSON(resp, EmptyData()); });
  router.Handle("/api/skill", [](const Request& req, Response& resp, Stream&) {
    if (req.method != "GET") return MethodNotAllowed(resp);
    WriteJSON(resp, EmptyData());
  });
  // The MCP servers of providers.json as they stand; they start with the
  // first run, so before it every one is "not started".
  router.Handle("/api/mcp", [&services](const Request& req, Response& resp, Stream&) {
    if (req.method != "GET") return MethodNotAllowed(resp);
    Json list = Json::array();
    // Each tool server becomes one entry, its state named through mcp::StateName.
    for (const auto& s : services.opened.tool_servers().Status()) {
      list.push_back(Json{{"name", s.name},
                          {"transport", s.transport},
                          {"state", mcp::StateName(s.state)},
                          {"toolCount", s.tool_count},
                          {"lastError", s.last_error}});
    }
    WriteJSON(resp, Json{{"data", std::move(list)}});
  });
  router.Handle("/api/workspace", [&services](const Request& req, Response& resp, Stream&) {
    // GET uses services.opened.home() as the workspace id; PUT answers "ok" without reading the
    // body.
    if (req.method == "GET")
      return WriteJSON(resp, Json{{"id", services.opened.home()}, {"name", "Home"}});
    if (req.method == "PUT") return WriteJSON(resp, Status("ok"));
    MethodNotAllowed(resp);
  });
  router.Handle("/api/workspace/list",
                [](const Request&, Response& resp, Stream&) { WriteJSON(resp, EmptyData()); });
  router.Handle("/api/workspace/add", [](const Request& req, Response& resp, Stream&) {
    if (req.method != "POST") return MethodNotAllowed(resp);
    WriteJSON(resp, Status("ok"));
  });
  router.Handle("/api/workspace/", [](const Request& req, Response& resp, Stream&) {
    // Only DELETE is accepted here, and it is answered with "deleted".
    if (req.method != "DELETE") return MethodNotAllowed(resp);
    WriteJSON(resp, Status("deleted"));
  });
}

}  // namespace zumi::server

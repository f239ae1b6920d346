// The client program that the protocol's conformance suite runs: zumi's MCP
// client against the suite's server at the URL given as the last argument,
// doing what the scenario named in MCP_CONFORMANCE_SCENARIO asks for. It
// answers elicitations by accepting with every field left to its default.
//
// Exit status 0 when every step succeeded, 1 otherwise (the step's error on
// standard error).
#include "mcp/client.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "mcp/http_transport.h"
#include "util/settings.h"

namespace {

using zumi::util::Json;

// The tool each scenario calls, with its arguments.
const std::map<std::string, std::pair<std::string, Json>> kCalls = {
    {"tools_call", {"add_numbers", {{"a", 5}, {"b", 3}}}},
    {"sse-retry", {"test_reconnection", Json::object()}},
    {"elicitation-sep1034-client-defaults", {"test_client_elicitation_defaults", Json::object()}},
};

int Fail(const std::string& step, const zumi::Error& error) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), error.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVER_URL\n", argv[0]);
    return 2;
  }
  const char* named = std::getenv("MCP_CONFORMANCE_SCENARIO");
  const std::string scenario = named != nullptr ? named : "";
  zumi::mcp::ClientOptions options;
  options.server_name = "conformance";
  options.client_version = std::string(zumi::settings::kVersion);
  options.elicit = [](const zumi::mcp::ElicitRequest&) {
    return zumi::mcp::ElicitAnswer{"accept", Json::object()};
  };
  zumi::mcp::Client client(std::make_unique<zumi::mcp::HttpTransport>(
                               zumi::mcp::HttpEndpoint{argv[argc - 1], {}}, "[MCP conformance]"),
                           options);
  auto info = client.Initialize();
  if (info.err) return Fail("initialize", info.err);
  auto tools = client.ListTools();
  if (tools.err) return Fail("tools/list", tools.err);
  auto call = kCalls.find(scenario);
  if (call != kCalls.end()) {
    zumi::mcp::RequestOptions request;
    request.timeout = std::chrono::seconds(20);
    auto result = client.CallTool(call->second.first, call->second.second, request);
    if (result.err) return Fail("tools/call", result.err);
    std::printf("%s\n", zumi::util::EncodeJson(result.value).c_str());
  }
  client.Close();
  return 0;
}

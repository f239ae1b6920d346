// Values that the design leaves to the implementer, in one place. Code that
// needs another value in tests takes it as a parameter whose default is the
// setting here.
#pragma once

#include <string>
#include <string_view>

namespace zumi::settings {

inline constexpr std::string_view kVersion = "0.1.0";

// MCP servers: how long one tools/call may take, how long a server may take
// to answer initialize, and how long a run waits for servers still starting
// before it goes on without their tools.
inline constexpr int kMcpCallTimeoutMs = 60000;
inline constexpr int kMcpInitializeTimeoutMs = 10000;
inline constexpr int kMcpStartWaitMs = 10000;

// The public model catalog; the catalog document is GET kCatalogEndpoint +
// "/api.json".
inline constexpr std::string_view kCatalogEndpoint = "https://models.dev";

// API bases of the four built-in providers.
inline constexpr std::string_view kOpencodeAPIBase = "https://opencode.ai/zen/v1";
inline constexpr std::string_view kOpenAIAPIBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicAPIBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kGoogleAPIBase = "https://generativelanguage.googleapis.com/v1beta/openai";

// The key that the "opencode" service accepts for use without an account.
inline constexpr std::string_view kOpencodeAnonymousKey = "public";

// The product's web address, shown in the about box.
inline constexpr std::string_view kProductWebAddress = "https://zumi.dev";

// The browser front end's page for a server on `port`; its origin is the one
// origin the HTTP API accepts. For now the server's own address.
inline std::string FrontendPageAddress(std::string_view port) {
  return "http://localhost:" + std::string(port) + "/";
}

}  // namespace zumi::settings

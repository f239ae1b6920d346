#include "llm/client.h"

namespace zumi::llm {

Result<std::shared_ptr<ChunkQueue>> Client::CallWithTools(const std::string& api_base,
                                                          const std::string& api_key,
                                                          const std::string& model,
                                                          const std::vector<ChatMessage>& messages,
                                                          const std::vector<ToolDefinition>& tools,
                                                          std::optional<double> temperature) {
  return CallWithToolsContext(util::NewContext(), api_base, api_key, model, messages, tools,
                              temperature);
}

Result<std::shared_ptr<TextQueue>> Client::CallStreamingContext(
    const util::Context&, const std::string&, const std::string&, const std::string&,
    const std::vector<ChatMessage>&, const std::string&) {
  return Result<std::shared_ptr<TextQueue>>::Fail("text-only streaming is not supported");
}

Result<std::shared_ptr<TextQueue>> Client::CallStreaming(const std::string& api_base,
                                                         const std::string& api_key,
                                                         const std::string& model,
                                                         const std::vector<ChatMessage>& messages,
                                                         const std::string& extra) {
  return CallStreamingContext(util::NewContext(), api_base, api_key, model, messages, extra);
}

}  // namespace zumi::llm

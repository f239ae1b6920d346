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

}  // namespace zumi::llm

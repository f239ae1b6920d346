/*
 * Supplies the default CallWithTools: the context-taking call with a fresh context.
 */
#include "llm/client.h"

namespace zumi::llm {

Result<std::shared_ptr<ChunkQueue>> Client::CallWithTools(const ModelCall& call) {
  return CallWithToolsContext(util::NewContext(), call);
}

}  // namespace zumi::llm

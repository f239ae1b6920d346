// code_rag: the code search tool over the work directory's index.
#pragma once

#include <string>

#include "codesearch/code_search.h"
#include "sandbox/policy.h"
#include "tools/workspace.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// query (required): the best chunks of the work directory's code for the
// query, "Found <n> chunk(s) for '<query>':\n\n" and, per chunk, its path
// relative to the work directory with its line range and its text in a
// fenced block; the whole cut at 50000 bytes with "\n...(truncated at 50000
// chars)". "No code found for '<query>'" when nothing matches. A note about
// the index (built, rebuilt, not writable) follows on a line of its own.
// A work directory inside zumi's private folder is refused: "path '<dir>' is
// outside allowed directories". With `sandbox`, chunks of hidden files are
// left out.
Result<std::string> CodeRagHandler(codesearch::CodeSearch& search, const Workspace& ws,
                                   const util::Json& args,
                                   const sandbox::Policy* sandbox = nullptr);

}  // namespace zumi::tools

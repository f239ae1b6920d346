// The built-in tools as the model sees them: names, descriptions and
// parameters, word for word.
#include <functional>

#include "tools/code_rag.h"
#include "tools/file_tools.h"
#include "tools/registry.h"
#include "tools/search.h"
#include "tools/shell.h"

namespace zumi::tools {
namespace {

using Handler = Result<std::string> (*)(const Workspace&, const util::Json&,
                                        const sandbox::Policy*);

Tool Make(const Workspace& ws, std::string name, std::string description,
          std::map<std::string, schema::ToolProperty> properties, std::vector<std::string> required,
          Handler handler) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters.type = "object";
  t.parameters.properties = std::move(properties);
  t.parameters.required = std::move(required);
  const Workspace* w = &ws;
  if (handler != nullptr) {
    t.handler = [w, handler](const util::Json& args, const CallContext& call) {
      return handler(*w, args, call.sandbox);
    };
  }
  return t;
}

schema::ToolProperty Str(std::string description) { return {"string", std::move(description), {}}; }
schema::ToolProperty Num(std::string description) { return {"number", std::move(description), {}}; }
schema::ToolProperty Bool(std::string description) { return {"boolean", std::move(description), {}}; }

}  // namespace

void RegisterBuiltinTools(Registry& registry, const Workspace& ws, codesearch::CodeSearch& code_search) {
  registry.Register(
      Make(ws, "read",
           "Read the contents of a file. Returns the file content or an error message. Use for "
           "configuration files, source code, logs, etc.",
           {{"filePath", Str("The absolute path to the file to read")},
            {"offset", Num("Starting line number (1-indexed, optional)")},
            {"limit", Num("Max lines to read (optional, default 2000)")}},
           {"filePath"}, ReadHandler));
  registry.Register(Make(
      ws, "write",
      "Write content to a file (creates or overwrites). Use for creating new files or complete "
      "rewrites of small files.",
      {{"filePath", Str("The absolute path to the file to write")},
       {"content", Str("The content to write to the file")}},
      {"filePath", "content"}, WriteHandler));
  registry.Register(Make(
      ws, "edit",
      "Apply a surgical string replacement to an existing file. Use for targeted changes instead "
      "of rewriting entire files.",
      {{"filePath", Str("The absolute path to the file to edit")},
       {"oldString", Str("The exact text to search for (must exist in the file)")},
       {"newString", Str("The replacement text")},
       {"replaceAll", Bool("When true, replace ALL occurrences of oldString; when false "
                           "(default), only replace the first occurrence")}},
      {"filePath", "oldString", "newString"}, EditHandler));
  Tool bash = Make(
      ws, "bash",
      "Execute a bash command in the workspace directory. Returns stdout and stderr. Timeout is "
      "120 seconds by default.",
      {{"command", Str("The bash command to execute")},
       {"description", Str("A short description of what this command does (for logging)")},
       {"timeout", Num("Timeout in milliseconds (optional, default 120000 = 2 minutes)")},
       {"workdir",
        Str("Working directory for the command (optional, defaults to workspace root)")}},
      {"command"}, nullptr);
  // Only bash runs long enough to need the run's interruption.
  bash.handler = [w = &ws](const util::Json& args, const CallContext& call) {
    return BashHandler(*w, args, call.stop, call.sandbox);
  };
  registry.Register(std::move(bash));
  registry.Register(Make(
      ws, "glob",
      "Fast file pattern matching. Find files by glob patterns (e.g. '**/*.ts', 'src/**/*.go').",
      {{"pattern", Str("The glob pattern to match files against (e.g. '**/*.ts')")},
       {"path", Str("The directory to search in (optional, defaults to workspace)")}},
      {"pattern"}, GlobHandler));
  registry.Register(
      Make(ws, "grep",
           "Fast content search using regex patterns. Searches file contents and returns matching "
           "lines.",
           {{"pattern", Str("The regex pattern to search for in file contents")},
            {"path", Str("The directory to search in (optional, defaults to workspace)")},
            {"include", Str("File pattern to include (e.g. '*.ts', optional)")}},
           {"pattern"}, GrepHandler));
  Tool code_rag =
      Make(ws, "code_rag",
           "Search the codebase using semantic code search. Returns relevant code chunks with file "
           "paths and line numbers.",
           {{"query", Str("The search query (natural language or keywords)")}}, {"query"}, nullptr);
  code_rag.handler = [w = &ws, search = &code_search](const util::Json& args,
                                                      const CallContext& call) {
    return CodeRagHandler(*search, *w, args, call.sandbox);
  };
  registry.Register(std::move(code_rag));
}

}  // namespace zumi::tools

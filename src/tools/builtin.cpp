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

// A built-in tool as the model sees it.
struct Shape {
  std::string name{};
  std::string description{};
  // A std::map, so properties iterate in key order, not in the order they are written in
  // RegisterBuiltinTools.
  std::map<std::string, schema::ToolProperty> properties{};
  std::vector<std::string> required{};
};

// Builds a Tool whose parameter schema is always an object with the given properties and required
// names. A non-null handler is wrapped so it receives the workspace and the call's sandbox. With a
// null handler, t.handler is not set here, and the caller attaches its own.
Tool Make(const Workspace& ws, Shape shape, Handler handler) {
  Tool t;
  t.name = std::move(shape.name);
  t.description = std::move(shape.description);
  t.parameters.type = "object";
  t.parameters.properties = std::move(shape.properties);
  t.parameters.required = std::move(shape.required);
  // The lambda captures a pointer, not a copy, so `ws` must outlive every registered tool.
  const Workspace* w = &ws;
  if (handler != nullptr) {
    t.handler = [w, handler](const util::Json& args, const CallContext& call) {
      return handler(*w, args, call.sandbox);
    };
  }
  return t;
}

// Each helper builds a property of one JSON type with the given description, leaving the third
// member default-constructed.
schema::ToolProperty Str(std::string description) { return {"string", std::move(description), {}}; }
schema::ToolProperty Num(std::string description) { return {"number", std::move(description), {}}; }
schema::ToolProperty Bool(std::string description) { return {"boolean", std::move(description), {}}; }

}  // namespace

// Registers seven tools in this order: read, write, edit, bash, glob, grep, code_rag. Both `ws`
// and `code_search` are captured by pointer in handlers, so both must outlive the registry's use
// of these tools.
void RegisterBuiltinTools(Registry& registry, const Workspace& ws, codesearch::CodeSearch& code_search) {
  registry.Register(
      Make(ws,
           {.name = "read",
            .description = "Read the contents of a file. Returns the file content or an error "
                           "message. Use for configuration files, source code, logs, etc.",
            .properties = {{"filePath", Str("The absolute path to the file to read")},
                           {"offset", Num("Starting line number (1-indexed, optional)")},
                           {"limit", Num("Max lines to read (optional, default 2000)")}},
            .required = {"filePath"}},
           ReadHandler));
  registry.Register(
      Make(ws,
           {.name = "write",
            .description = "Write content to a file (creates or overwrites). Use for creating new "
                           "files or complete rewrites of small files.",
            .properties = {{"filePath", Str("The absolute path to the file to write")},
                           {"content", Str("The content to write to the file")}},
            .required = {"filePath", "content"}},
           WriteHandler));
  // replaceAll is read with BoolArg, so only a JSON true switches to replacing every occurrence.
  registry.Register(Make(
      ws,
      {.name = "edit",
       .description = "Apply a surgical string replacement to an existing file. Use for targeted "
                      "changes instead of rewriting entire files.",
       .properties = {{"filePath", Str("The absolute path to the file to edit")},
                      {"oldString", Str("The exact text to search for (must exist in the file)")},
                      {"newString", Str("The replacement text")},
                      {"replaceAll", Bool("When true, replace ALL occurrences of oldString; when "
                                          "false (default), only replace the first occurrence")}},
       .required = {"filePath", "oldString", "newString"}},
      EditHandler));
  // Made without a handler because BashHandler also needs call.stop, which the Handler signature
  // cannot pass.
  Tool bash = Make(
      ws,
      {.name = "bash",
       .description = "Execute a bash command in the workspace directory. Returns stdout and "
                      "stderr. Timeout is 120 seconds by default.",
       .properties =
           {{"command", Str("The bash command to execute")},
            {"description", Str("A short description of what this command does (for logging)")},
            {"timeout", Num("Timeout in milliseconds (optional, default 120000 = 2 minutes)")},
            {"workdir",
             Str("Working directory for the command (optional, defaults to workspace root)")}},
       .required = {"command"}},
      nullptr);
  // Only bash runs long enough to need the run's interruption.
  bash.handler = [w = &ws](const util::Json& args, const CallContext& call) {
    return BashHandler(*w, args, call.stop, call.sandbox);
  };
  registry.Register(std::move(bash));
  registry.Register(Make(
      ws,
      {.name = "glob",
       .description = "Fast file pattern matching. Find files by glob patterns (e.g. '**/*.ts', "
                      "'src/**/*.go').",
       .properties = {{"pattern", Str("The glob pattern to match files against (e.g. '**/*.ts')")},
                      {"path",
                       Str("The directory to search in (optional, defaults to workspace)")}},
       .required = {"pattern"}},
      GlobHandler));
  registry.Register(Make(
      ws,
      {.name = "grep",
       .description = "Fast content search using regex patterns. Searches file contents and "
                      "returns matching lines.",
       .properties = {{"pattern", Str("The regex pattern to search for in file contents")},
                      {"path", Str("The directory to search in (optional, defaults to workspace)")},
                      {"include", Str("File pattern to include (e.g. '*.ts', optional)")}},
       .required = {"pattern"}},
      GrepHandler));
  // Likewise made without a handler: CodeRagHandler needs the CodeSearch instance, which the
  // Handler signature cannot carry.
  Tool code_rag =
      Make(ws,
           {.name = "code_rag",
            .description = "Search the codebase using semantic code search. Returns relevant code "
                           "chunks with file paths and line numbers.",
            .properties = {{"query", Str("The search query (natural language or keywords)")}},
            .required = {"query"}},
           nullptr);
  // Captures code_search by pointer; Search runs on that shared, non-const instance for every
  // call.
  code_rag.handler = [w = &ws, search = &code_search](const util::Json& args,
                                                      const CallContext& call) {
    return CodeRagHandler(*search, *w, args, call.sandbox);
  };
  registry.Register(std::move(code_rag));
}

}  // namespace zumi::tools

// The tool registry: tools by name, listed in registration order, executed by
// name. There is no process-wide instance: app::Startup (app/startup.h) builds the one a
// front end's runs share (the built-ins over the process's work directory);
// tests and benchmarks build their own over a temporary folder.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codesearch/code_search.h"
#include "tools/tool.h"
#include "tools/workspace.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

class Registry {
 public:
  // Adds `tool` under tool.name, or replaces the tool of that name whole
  // (description, parameters, handler) keeping its place in the order.
  void Register(Tool tool);

  // Removes the tool registered under `name`, if any; the others keep their
  // order. Calls already running finish with the handler they started with.
  void Unregister(const std::string& name);

  // Copies of every tool in registration order (a replaced tool keeps the
  // place of the one it replaced).
  std::vector<Tool> GetAllTools() const;

  // Runs the handler registered under `name` with `args` and `call` and
  // returns exactly what it returns; "tool '<name>' not found" for an unknown
  // name. No lock is held while the handler runs, so a handler may call back
  // into the registry. Exceptions that escape the handler are not caught here.
  Result<std::string> ExecuteTool(const std::string& name, const util::Json& args,
                                  const CallContext& call = {}) const;

  // A handler that forwards to the handler registered under `name` now (a
  // later replacement of that entry does not change it); when nothing is
  // registered under `name`, a handler that always fails with
  // "skill references unknown tool '<name>'".
  ToolHandler BuildSkillBuiltinHandler(const std::string& name) const;

 private:
  std::shared_ptr<const Tool> Find(const std::string& name) const;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Tool>> tools_;  // registration order
  std::unordered_map<std::string, size_t> index_;   // name -> place in tools_
};

// Registers read, write, edit, bash, glob, grep and code_rag, in this order,
// working in `workspace`; code_rag searches through `code_search`. Both must
// outlive the registry's use of them.
void RegisterBuiltinTools(Registry& registry, const Workspace& workspace,
                          codesearch::CodeSearch& code_search);

}  // namespace zumi::tools

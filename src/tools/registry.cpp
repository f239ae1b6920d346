/*
 * Keeps tools as shared immutable entries in registration order, with a name-to-place map, behind
 * a shared mutex. Register and Unregister lock it exclusively, and readers lock it shared.
 * ExecuteTool and BuildSkillBuiltinHandler take an entry through Find and call its handler after
 * the lock is released. The handler stays alive through its shared_ptr even if the entry is
 * replaced or removed meanwhile.
 */
#include "tools/registry.h"

#include <mutex>

#include "util/file.h"

namespace zumi::tools {

void Registry::Register(Tool tool) {
  // The entry is built before locking, so the move runs outside the lock.
  auto entry = std::make_shared<const Tool>(std::move(tool));
  std::unique_lock lock(mu_);
  // Inserts only for a new name; tools_.size() is the place the new entry will take.
  auto [it, added] = index_.emplace(entry->name, tools_.size());
  if (added) {
    tools_.push_back(std::move(entry));
  } else {
    tools_[it->second] = std::move(entry);
  }
}

void Registry::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = index_.find(name);
  if (it == index_.end()) return;
  const size_t place = it->second;
  // Erasing shifts later entries down by one, so their places drop too: removing place 1 from
  // [a,b,c] moves c from 2 to 1.
  tools_.erase(tools_.begin() + static_cast<std::ptrdiff_t>(place));
  index_.erase(it);
  for (auto& [other, at] : index_) {
    if (at > place) --at;
  }
}

std::vector<Tool> Registry::GetAllTools() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& t : tools_) out.push_back(*t);
  return out;
}

std::shared_ptr<const Tool> Registry::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : tools_[it->second];
}

Result<std::string> Registry::ExecuteTool(const std::string& name, const util::Json& args,
                                          const CallContext& call) const {
  std::shared_ptr<const Tool> tool = Find(name);
  if (!tool)
    return Result<std::string>::Fail(Error(ErrorKind::kNotFound, "tool '" + name + "' not found"));
  // A tool without a handler fails with its own message, separate from the not-found case.
  if (!tool->handler) return Result<std::string>::Fail("tool '" + name + "' has no handler");
  return tool->handler(args, call);
}

ToolHandler Registry::BuildSkillBuiltinHandler(const std::string& name) const {
  std::shared_ptr<const Tool> tool = Find(name);
  if (!tool || !tool->handler) {
    return [name](const util::Json&, const CallContext&) {
      return Result<std::string>::Fail("skill references unknown tool '" + name + "'");
    };
  }
  // Keep the captured entry alive: its handler stays valid whatever later
  // registrations do.
  return
      [tool](const util::Json& args, const CallContext& call) { return tool->handler(args, call); };
}

}  // namespace zumi::tools

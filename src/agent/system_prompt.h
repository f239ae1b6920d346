// The system prompt of a run: the agent's base prompt, a context block that
// says where, when, as whom and with which tools the model works and in which
// state the git repository is.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "session/store.h"

namespace zumi::agent {

// Git state of a work directory, as three git commands print it.
struct GitProbe {
  bool repository = false;  // work_dir/.git exists and is a folder
  std::string branch;       // git rev-parse --abbrev-ref HEAD
  std::string status;       // git status --short
  std::string last_commit;  // git log --oneline -1
};

// Runs the three commands (at once, each waited for; no time-out) with
// "-C work_dir", keeping each one's standard output trimmed. A command that
// fails gives what it printed; one that cannot start gives "".
GitProbe ProbeGit(const std::string& work_dir);

struct PromptInputs {
  std::string agent_prompt;  // empty: the default system prompt
  std::string agent_name;
  std::string agent_id;
  std::vector<std::string> tool_names;  // offered tools, in offer order
  std::string work_dir;
  std::chrono::system_clock::time_point now;
};

// "## Contexto actual\n", then the workspace, date ("YYYY-MM-DD HH:MM",
// local), agent, tools and git lines, joined by line feeds.
std::string BuildContextBlock(const PromptInputs& in, const GitProbe& git);

// base + "\n\n" + context block.
std::string BuildSystemPrompt(const PromptInputs& in);

// The content of the last message with role "user", or "".
std::string LastUserMessage(const std::vector<session::Message>& messages);

}  // namespace zumi::agent

/*
 * Builds a run's system prompt from the agent's prompt, or the built-in default, followed by a
 * markdown context block of workspace, local date, agent, tools and git state. The git state comes
 * from three git commands spawned together. Each has standard input and error on /dev/null and
 * standard output on a pipe. CollectAll drains every pipe with poll until each reaches end of
 * file, and only then reaps the children, so no child sits blocked on a full pipe while another is
 * being waited for. A command that cannot be spawned leaves its output empty.
 */
#include "agent/system_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "config/default_prompt.h"
#include "util/clock.h"
#include "util/strings.h"

extern char** environ;

namespace zumi::agent {
namespace {

// A child whose standard output is read through a pipe.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  std::string out;
};

// Returns a Child with pid -1 and out_fd -1 when the pipe or the spawn fails; CollectAll skips
// such a child and ProbeGit reads its output as empty. Both pipe ends are close-on-exec, but the
// dup2 onto descriptor 1 gives the child a copy without that flag, so only its stdout stays open
// across exec.
Child SpawnCapturingStdout(const std::vector<std::string>& argv) {
  Child child;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read end would never see end of file and CollectAll
  // would wait forever.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return child;
  }
  child.pid = pid;
  child.out_fd = fds[0];
  return child;
}

// Reads every child's output to its end, then reaps them all.
void CollectAll(std::vector<Child>& children) {
  while (true) {
    std::vector<pollfd> fds;
    std::vector<Child*> owners;
    for (auto& c : children) {
      if (c.out_fd >= 0) {
        fds.push_back({c.out_fd, POLLIN, 0});
        owners.push_back(&c);
      }
    }
    // Ends once every pipe is closed; a poll error other than EINTR also ends the loop, and the
    // close below handles any pipes left open.
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        owners[i]->out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(owners[i]->out_fd);
        owners[i]->out_fd = -1;
      }
    }
  }
  for (auto& c : children) {
    if (c.out_fd >= 0) close(c.out_fd);
    if (c.pid > 0) {
      int status;
      // Retries waitpid only while a signal interrupts it; the exit status is never looked at.
      while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinLines(const std::vector<std::string>& lines) { return util::Join(lines, "\n"); }

}  // namespace

GitProbe ProbeGit(const std::string& work_dir) {
  GitProbe probe;
  // A ".git" file (a linked work tree) does not count as a repository here.
  probe.repository = IsFolder(work_dir + "/.git");
  if (!probe.repository) return probe;
  std::vector<Child> children = {
      SpawnCapturingStdout({"git", "-C", work_dir, "rev-parse", "--abbrev-ref", "HEAD"}),
      SpawnCapturingStdout({"git", "-C", work_dir, "status", "--short"}),
      SpawnCapturingStdout({"git", "-C", work_dir, "log", "--oneline", "-1"}),
  };
  CollectAll(children);
  probe.branch = std::string(util::TrimSpace(children[0].out));
  probe.status = std::string(util::TrimSpace(children[1].out));
  probe.last_commit = std::string(util::TrimSpace(children[2].out));
  return probe;
}

std::string BuildContextBlock(const PromptInputs& in, const GitProbe& git) {
  std::vector<std::string> lines = {
      "## Contexto actual\n",
      "- **Workspace**: `" + in.work_dir + "`",
      "- **Fecha**: " + util::LocalDateMinute(in.now),
      "- **Agente**: " + in.agent_name + " (" + in.agent_id + ")",
      "- **Tools disponibles**: " + util::Join(in.tool_names, ", "),
  };
  if (git.repository) {
    lines.push_back("- **Git**: sí");
    lines.push_back("  - Branch: `" + git.branch + "`");
    // Any non-empty trimmed `git status --short` output, such as "M main.cpp", marks the
    // repository "dirty".
    lines.push_back(std::string("  - Status: ") + (git.status.empty() ? "clean" : "dirty"));
    if (!git.last_commit.empty()) lines.push_back("  - Último commit: `" + git.last_commit + "`");
  } else {
    lines.push_back("- **Git**: no (no es un repositorio git)");
  }
  return JoinLines(lines);
}

std::string LastUserMessage(const std::vector<session::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return "";
}

std::string BuildSystemPrompt(const PromptInputs& in) {
  std::string prompt =
      in.agent_prompt.empty() ? std::string(config::DefaultSystemPrompt()) : in.agent_prompt;
  prompt += "\n\n";
  prompt += BuildContextBlock(in, ProbeGit(in.work_dir));
  return prompt;
}

}  // namespace zumi::agent

#include "tools/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sandbox/confinement.h"
#include "sandbox/support.h"
#include "tools/args.h"
#include "util/file.h"
#include "util/strings.h"

extern char** environ;

namespace zumi::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int64_t kDefaultTimeoutMs = 120000;
constexpr int64_t kMaxTimeoutMs = 300000;
constexpr size_t kResultLimit = 50000;
// The returned text is at most 50000 bytes, so more than this per stream only
// matters behind a huge run of leading white space.
constexpr size_t kCaptureLimit = 4 << 20;
// How long output held by background processes is still read after the shell
// ended, and after a time-out kill.
constexpr milliseconds kExitGrace{250};
constexpr milliseconds kKillGrace{50};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One output stream: its first kCaptureLimit bytes, and whether anything but
// white space came after them.
class Capture {
 public:
  void Append(const char* data, size_t n) {
    total_ += n;
    if (head_.empty()) {
      // Leading white space is trimmed anyway; not keeping it means any
      // amount of it costs nothing.
      while (n > 0 && IsAsciiSpace(*data)) ++data, --n;
    }
    size_t keep = std::min(n, kCaptureLimit - std::min(kCaptureLimit, head_.size()));
    head_.append(data, keep);
    for (size_t i = keep; i < n && !dropped_text_; ++i) dropped_text_ = !IsAsciiSpace(data[i]);
  }
  bool Empty() const { return total_ == 0; }

  // The stream with white space trimmed at both ends.
  std::string Trimmed() const {
    if (!dropped_text_) return std::string(util::TrimSpace(head_));
    // The real end lies in the dropped part and is not white space: only the
    // start can be trimmed.
    std::string_view all(head_);
    std::string_view trimmed = util::TrimSpace(all);
    return std::string(all.substr(static_cast<size_t>(trimmed.data() - all.data())));
  }

 private:
  std::string head_;
  uint64_t total_ = 0;
  bool dropped_text_ = false;
};

// Go-like lower-case names, as the exit texts use them.
const char* const kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// Looks `name` up in $PATH as a shell would, skipping relative entries (a
// program of the workspace must not stand in for the real one).
std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const std::string& dir : util::Split(path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Moves a descriptor to 3 or above: a program started with standard streams
// closed hands out 0, 1 or 2 to our pipes, and dup2 onto the same number
// would leave them marked close-on-exec.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Starts `path` with `argv` through posix_spawn (a vfork-like clone, so the
// cost does not grow with this process's memory): its own process group,
// every signal at its default disposition and none blocked, standard streams
// from `in`, `out` and `err`, every other descriptor closed, in `workdir`
// when not empty. Returns 0 or the error number of the failed step.
int Spawn(const std::string& path, const char* const argv[], const std::string& workdir, int in,
          int out, int err, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0 && !workdir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) {
    rc = posix_spawn(pid, path.c_str(), &actions, &attr, const_cast<char* const*>(argv), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// posix_spawn gives one error number for the change of folder and the exec.
// A folder that cannot be entered is what a caller can act on, so it is
// looked for first and named as the failed step.
std::string SpawnFailureText(int spawn_errno, const std::string& bash, const std::string& workdir) {
  if (!workdir.empty()) {
    struct stat st {};
    int dir_errno = 0;
    if (::stat(workdir.c_str(), &st) != 0) {
      dir_errno = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      dir_errno = ENOTDIR;
    } else if (::faccessat(AT_FDCWD, workdir.c_str(), X_OK, AT_EACCESS) != 0) {
      dir_errno = errno;
    }
    if (dir_errno != 0) return "chdir " + workdir + ": " + util::ErrnoText(dir_errno);
  }
  return "fork/exec " + bash + ": " + util::ErrnoText(spawn_errno);
}

// Whether process group `pgid` still has a member that is not a zombie. A
// member orphaned when its shell died is reaped by whoever adopted it, maybe
// late or never (a container's first process need not reap): a zombie has
// ended all the same.
bool GroupHasLiveMember(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool live = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    auto read = util::ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    if (read.err) continue;
    const std::string& stat = read.value;
    // "pid (comm) state ppid pgrp …"; comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

}  // namespace

std::string SignalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

CommandRun RunCommand(const std::string& command, const std::string& workdir, milliseconds timeout,
                      std::stop_token stop, const sandbox::Policy* sandbox) {
  CommandRun run;
  const auto start = Clock::now();
  const auto deadline = start + timeout;

  const std::string bash = LookPath("bash");
  if (bash.empty()) {
    run.failure = "exec: \"bash\": executable file not found in $PATH";
    return run;
  }
  // exec and chdir would stop at a NUL byte and run something else.
  if (command.find('\0') != std::string::npos) {
    run.failure = "fork/exec " + bash + ": " + util::ErrnoText(EINVAL);
    return run;
  }
  if (workdir.find('\0') != std::string::npos) {
    run.failure = "chdir " + workdir + ": " + util::ErrnoText(EINVAL);
    return run;
  }
  if (stop.stop_requested()) {  // interrupted before it began: nothing to start
    run.interrupted = true;
    run.failure = "not started";
    return run;
  }
  std::unique_ptr<sandbox::Confinement> confinement;
  if (sandbox != nullptr && !sandbox->commands_unconfined) {
    auto prepared = sandbox::Confinement::Prepare(*sandbox, sandbox::Probe());
    if (prepared.err) {
      run.refused = prepared.err;
      return run;
    }
    confinement = std::move(prepared.value);
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    run.failure = util::PathError("open", "/dev/null", errno).message;
    return run;
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.failure = "pipe: " + util::ErrnoText(errno);
    for (int fd : {devnull, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return run;
  }
  for (int* fd : {&devnull, &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
    *fd = AboveStandardStreams(*fd);
  }

  const char* argv[] = {"bash", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int spawn_errno = 0;
  if (confinement) {
    sandbox::SpawnFailure failure;
    pid = sandbox::SpawnConfined(
        *confinement, {bash, {"bash", "-c", command}, workdir, devnull, out_pipe[1], err_pipe[1]},
        failure);
    if (pid < 0 && failure.step == "chdir") {
      run.failure = "chdir " + workdir + ": " + util::ErrnoText(failure.error);
    } else if (pid < 0 && failure.step == "exec") {
      run.failure = "fork/exec " + bash + ": " + util::ErrnoText(failure.error);
    } else if (pid < 0) {
      run.refused = Error("sandbox: " + failure.step + ": " + util::ErrnoText(failure.error));
    }
    spawn_errno = pid < 0 ? -1 : 0;
  } else {
    spawn_errno = Spawn(bash, argv, workdir, devnull, out_pipe[1], err_pipe[1], &pid);
    if (spawn_errno != 0) run.failure = SpawnFailureText(spawn_errno, bash, workdir);
  }
  for (int fd : {devnull, out_pipe[1], err_pipe[1]}) ::close(fd);
  if (spawn_errno != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
  }
  run.started = true;

  // A stop wakes the loop below through this descriptor; the loop itself
  // sends the signals, so that no other thread signals a group it has reaped.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::stop_callback on_stop(stop, [wake] {
    const uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });

  Capture out, err;
  int pidfd = OpenPidFd(pid);
  int fds[2] = {out_pipe[0], err_pipe[0]};
  Capture* captures[2] = {&out, &err};
  bool exited = false;
  int status = 0;
  auto stop_at = deadline;    // when reading ends once the shell is gone
  Clock::time_point kill_at;  // once stopped: when SIGKILL follows SIGTERM
  std::string buf(64 * 1024, '\0');

  auto reap = [&](int flags) {
    int st;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      status = st;
    }
    return r == pid;
  };

  while (true) {
    auto now = Clock::now();
    if (!run.interrupted && stop.stop_requested()) {
      // Even after the shell ended: what it left running in the group goes too.
      run.interrupted = true;
      ::kill(-pid, SIGTERM);
      if (!exited) ::kill(pid, SIGTERM);
      kill_at = now + kStopGrace;
    }
    if (run.interrupted) {
      if (exited && !GroupHasLiveMember(pid)) break;
      if (now >= kill_at) {
        ::kill(-pid, SIGKILL);
        if (!exited) {
          ::kill(pid, SIGKILL);
          reap(0);
        }
        break;
      }
    } else if (!exited && now >= deadline) {
      if (reap(WNOHANG)) {
        stop_at = now + kExitGrace;  // ended on its own, just in time
      } else {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(0);
        // The shell may still have ended on its own just before the kill.
        run.timed_out = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        stop_at = Clock::now() + kKillGrace;
      }
    }
    if (!run.interrupted && exited && ((fds[0] < 0 && fds[1] < 0) || now >= stop_at)) break;

    pollfd pfds[4];
    int n = 0;
    int slot_of[4] = {-1, -1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        slot_of[n] = i;
        pfds[n++] = {fds[i], POLLIN, 0};
      }
    }
    const bool watch_pid = !exited && pidfd >= 0;
    if (watch_pid) pfds[n++] = {pidfd, POLLIN, 0};
    if (wake >= 0 && !run.interrupted) pfds[n++] = {wake, POLLIN, 0};
    auto limit = run.interrupted ? kill_at : exited ? stop_at : deadline;
    auto wait = std::chrono::duration_cast<milliseconds>(limit - now).count() + 1;
    // Without a pidfd the shell's end, and after a stop the end of the rest
    // of its group, can only be looked for now and then.
    if ((!exited && pidfd < 0) || (run.interrupted && exited)) wait = std::min<int64_t>(wait, 10);
    if (wake < 0 && stop.stop_possible()) wait = std::min<int64_t>(wait, 50);
    int ready = ::poll(pfds, static_cast<nfds_t>(n), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n && ready > 0; ++k) {
      if (pfds[k].revents == 0) continue;
      if (slot_of[k] < 0) continue;  // the pidfd or the wake-up, handled above and below
      const int i = slot_of[k];
      ssize_t r = ::read(fds[i], buf.data(), buf.size());
      if (r > 0) {
        captures[i]->Append(buf.data(), static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (!exited && reap(WNOHANG)) stop_at = Clock::now() + kExitGrace;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!exited) {  // only if polling itself failed: do not wait on the shell
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(0);
  }
  if (wake >= 0) ::close(wake);

  run.out = out.Trimmed();
  run.err = err.Trimmed();
  run.any_err = !err.Empty();
  if (!run.timed_out) run.failure = ExitText(status);
  run.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                  : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                        : status;
  return run;
}

int64_t EffectiveTimeoutMs(const util::Json& args) {
  int64_t timeout = NumberArg(args, "timeout").value_or(kDefaultTimeoutMs);
  if (timeout <= 0) return kDefaultTimeoutMs;
  return std::min(timeout, kMaxTimeoutMs);
}

Result<std::string> BashHandler(const Workspace& ws, const util::Json& args, std::stop_token stop,
                                const sandbox::Policy* sandbox) {
  auto command = GetStringArg(args, "command");
  if (command.err) return command;
  const int64_t timeout = EffectiveTimeoutMs(args);
  const std::string workdir = OptionalStringArg(args, "workdir").value_or(ws.WorkDir());

  CommandRun run =
      RunCommand(command.value, workdir, milliseconds(timeout), std::move(stop), sandbox);
  if (run.refused) return Result<std::string>::Fail(run.refused);
  if (run.timed_out) {
    return Result<std::string>::Fail(
        Error(ErrorKind::kTimeout, "command timed out after " + std::to_string(timeout) + "ms"));
  }
  std::string text = run.out;
  if (run.any_err) {
    if (!text.empty()) text += '\n';
    text += "STDERR:\n";
    text += run.err;
  }
  if (run.interrupted) {
    std::string message = "command interrupted by user";
    if (!text.empty()) message += "; output so far:\n" + text;
    return Result<std::string>::Fail(Error(ErrorKind::kCancelled, std::move(message)));
  }
  if (!run.failure.empty()) text += "\n\nExit code: " + run.failure;
  if (text.size() > kResultLimit) {
    text.resize(kResultLimit);
    text += "\n...(truncated at 50000 chars)";
  }
  if (run.failure.empty()) return {std::move(text), {}};
  if (sandbox != nullptr) text += "\n\n" + sandbox::LimitsNote(*sandbox);
  if (!run.started) return Result<std::string>::Fail(Error(std::move(text)));
  return Result<std::string>::Fail(Error(ErrorKind::kExitStatus, std::move(text), run.exit_code));
}

}  // namespace zumi::tools

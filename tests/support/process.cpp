/*
 * Starts a child with its standard streams on three pipes, writes all of stdin_text and closes the
 * child's input, then collects stdout and stderr by polling until both pipes reach end of file.
 * RunProcess does all of this under one deadline. BackgroundProcess keeps the pipes open and
 * builds up output across calls to Out, Err, WaitForOutput, Wait and Stop. Finish is where Wait
 * and Stop drain the rest, close the pipes and set done_, after the child has been reaped. The
 * group helpers scan /proc to tell whether a process group still has live members.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace zumi::testing {
namespace {

std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  // Unset names are removed before the overrides are applied, so a name in both unset_env and env
  // ends up with its env value. The result is sorted by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts the child with three pipes; returns its pid.
pid_t Spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int* in_fd,
            int* out_fd, int* err_fd) {
  int in[2], out[2], err[2];
  // The pipes are close-on-exec, so after execve the child keeps only the copies dup2 placed on 0,
  // 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  std::vector<std::string> env = BuildEnv(options);
  // The pointer arrays are built before fork, so between fork and execve the child only duplicates
  // descriptors, changes folder and execs.
  std::vector<char*> argv_c, env_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // When merged, both streams share one pipe and reach `out` in write order. The child then
    // holds no write end of the err pipe, so that pipe reaches end of file at once.
    dup2(options.merge_stderr ? out[1] : err[1], 2);
    // A failed chdir or execve shows up as exit code 127.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(argv_c[0], argv_c.data(), env_c.data());
    _exit(127);
  }
  // The parent closes the child's ends so that its read ends see end of file once the child side
  // closes them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  *in_fd = in[1];
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

void WriteAll(int fd, const std::string& text) {
  // With SIGPIPE ignored, writing to a child that closed its input fails with an error instead of
  // killing the test process. The rest of the text is dropped.
  signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Reads whatever is available on the two pipes for up to timeout_ms; closes a
// pipe (sets it to -1) at end of file.
void ReadSome(int& out_fd, int& err_fd, std::string& out, std::string& err, int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
  if (n == 0) return;
  // A time-out, or any poll failure, returns with nothing read.
  if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // A hang-up with no data still leads to a read. That read returns 0, and the pipe is closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    // The ready descriptor is matched by value to find which caller variable to reset to -1.
    int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
    std::string& dst = fds[i].fd == out_fd ? out : err;
    if (got > 0) {
      dst.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
}

void FillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult r;
  int in_fd, out_fd, err_fd;
  pid_t pid = Spawn(argv, options, &in_fd, &out_fd, &err_fd);
  WriteAll(in_fd, options.stdin_text);
  close(in_fd);
  // The deadline is checked between polls of at most 50 ms, so a time-out can overshoot by about
  // that much.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    ReadSome(out_fd, err_fd, r.out, r.err, 50);
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  // Both pipes can reach end of file before the child exits, so this blocking wait reaps the
  // child. After a kill it reaps the killed child.
  waitpid(pid, &status, 0);
  FillStatus(status, r);
  // FillStatus records the kill signal, and exit_code is forced to -1 so a time-out never looks
  // like a normal exit.
  if (r.timed_out) r.exit_code = -1;
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  int in_fd;
  pid_ = Spawn(argv, options, &in_fd, &out_fd_, &err_fd_);
  WriteAll(in_fd, options.stdin_text);
  close(in_fd);
}

BackgroundProcess::~BackgroundProcess() {
  // Stop also returns at once when Finish has already reaped the child.
  if (!done_) Stop(SIGKILL);
}

void BackgroundProcess::Drain(int timeout_ms) {
  ReadSome(out_fd_, err_fd_, out_, err_, timeout_ms);
}

std::string BackgroundProcess::Out() {
  // Drain(0) polls once and reads at most 64 KiB per ready pipe, so output already written may not
  // all appear yet.
  Drain(0);
  return out_;
}

std::string BackgroundProcess::Err() {
  Drain(0);
  return err_;
}

bool BackgroundProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole output collected so far is searched, so text printed before this call also counts.
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Once both pipes are closed no more output can come, so waiting longer cannot help.
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    Drain(20);
  }
  return true;
}

ProcessResult BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  // After the child has been reaped, further calls return a default result with exit_code -1.
  if (done_) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      r.out = out_;
      r.err = err_;
      // The child is left running and done_ stays false, so a later Stop or the destructor kills
      // it.
      return r;
    }
    Drain(20);
    // With both pipes closed Drain returns immediately, so this sleep keeps the wait loop from
    // spinning.
    if (out_fd_ < 0 && err_fd_ < 0) usleep(20000);
  }
  return Finish(status);
}

ProcessResult BackgroundProcess::Stop(int sig) {
  ProcessResult r;
  if (done_) return r;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  return Finish(status);
}

ProcessResult BackgroundProcess::Finish(int status) {
  ProcessResult r;
  // Leftover output is read for up to 20 rounds of 10 ms. Pipes still open after that, for example
  // because a grandchild holds them, are closed anyway.
  for (int i = 0; i < 20 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) Drain(10);
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
  done_ = true;
  FillStatus(status, r);
  r.out = out_;
  r.err = err_;
  return r;
}

std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> live;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* entry = ::readdir(proc)) {
    // Only entries whose names start with a nonzero digit are process ids.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces or ')', so state, parent and group are
    // parsed after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // States Z and X are treated as ended, so a zombie waiting to be reaped does not keep the
    // group alive.
    if (pgrp == pgid && state != 'Z' && state != 'X') live.push_back(std::atoi(entry->d_name));
  }
  ::closedir(proc);
  return live;
}

bool WaitForGroupGone(pid_t pgid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!LiveGroupMembers(pgid).empty()) {
    // Checks every 10 ms. It can return false as soon as the deadline passes, even if the group is
    // just about to end.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zumi::testing

/*
 * Runs an MCP server as a child process and carries newline-delimited JSON over pipes to its
 * standard input and from its standard output, copying its standard error to the log. Start checks
 * the folder, makes three close-on-exec pipes, spawns the child in a process group of its own,
 * then starts one reader thread per output pipe. ReadOutput turns each line into a JSON object for
 * on_message and calls on_closed when the stream ends, unless Close has begun. Send writes whole
 * lines under write_mu_. Close shuts the input, waits, signals the group, then stops and joins the
 * readers. WaitExit, under wait_mu_, is the only place the child is reaped, and it keeps the
 * status in exit_status_.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/file.h"
#include "util/log.h"

// The process's environment as POSIX defines it; Environment reads it to build the child's.
extern char** environ;

namespace zumi::mcp {
namespace {

// Longest single poll: readers recheck stop_readers_ at least this often, so Close waits roughly
// this long for them after setting it.
constexpr auto kPollStep = std::chrono::milliseconds(100);

// This process's environment with `extra` added over it.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  // Inherited entries whose name appears in `extra` are dropped, so the child sees one value per
  // name. With PATH in `extra`, the inherited PATH goes and extra's is appended. An entry without
  // '=' uses its whole text as the name.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into the strings of `words`, which must stay alive and unchanged while they
// are used. The trailing null ends argv and envp as posix_spawn expects.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is there (waiting up to kPollStep): the bytes, or false at the
// end of the stream or when `stop` is set.
bool ReadSome(int fd, std::string& buffer, const std::atomic<bool>& stop) {
  // Poll timeouts and EINTR loop back, so `stop` is rechecked every kPollStep. One successful read
  // of up to 64 KiB is appended before returning true. A read of 0 (end of file, also after a
  // hang-up) or any other error returns false.
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

// Status as waitpid gives it. Exit code 1 gives "exited with status 1"; death by SIGKILL gives
// "killed by signal 9".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

StdioTransport::StdioTransport(StdioCommand command, std::string log_tag)
    : command_(std::move(command)), log_tag_(std::move(log_tag)) {}

// Close here means the child and the reader threads never outlive the object.
StdioTransport::~StdioTransport() { Close(); }

Error StdioTransport::Start(MessageHandler on_message, ClosedHandler on_closed) {
  // posix_spawn gives one error for the change of folder and the exec; the
  // folder is the one a user can fix, so it is named.
  if (!command_.cwd.empty()) {
    struct stat st {};
    int e = 0;
    if (::stat(command_.cwd.c_str(), &st) != 0) {
      e = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      e = ENOTDIR;
    }
    if (e != 0) {
      return Error(ErrorKind::kNotFound, "starting " + command_.command + ": chdir " +
                                             command_.cwd + ": " + util::ErrnoText(e));
    }
  }
  // For each pipe, [0] is the read end and [1] the write end. The child reads in[0] and writes
  // out[1] and err[1]; this process keeps the other ends. The adddup2 copies onto 0–2 are made
  // without close-on-exec, so only those reach the program.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error(ErrorKind::kIO, "pipe: " + util::ErrnoText(errno));
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Error(ErrorKind::kIO, "pipe: " + util::ErrnoText(e));
  }
  std::vector<std::string> argv_words = {command_.command};
  argv_words.insert(argv_words.end(), command_.args.begin(), command_.args.end());
  std::vector<std::string> env_words = Environment(command_.env);
  std::vector<char*> argv = Pointers(argv_words);
  std::vector<char*> envp = Pointers(env_words);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Every signal is reset to its default and the mask is emptied in the child, so dispositions or
  // blocked signals of this process do not carry over. Process group 0 makes the child the leader
  // of a new group with its pid as id, which is what kill(-pid_) in Close and StopGroup address.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Each step runs only while rc is 0, so rc ends holding the first failure as an errno value.
  int rc = posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0 && !command_.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, command_.cwd.c_str());
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Closes every descriptor from 3 up in the child, so only the three standard streams are
  // inherited. Like addchdir_np, this is a non-standard extension.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) {
    // posix_spawnp looks the command up on PATH when it has no slash and returns an errno value
    // rather than setting errno.
    rc = posix_spawnp(&pid_, command_.command.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in the parent on both paths. After a successful spawn, only the
  // child holds them, so its exit ends this process's reads with end of file.
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return Error(ErrorKind::kNotFound, "starting " + command_.command + ": " + util::ErrnoText(rc));
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // on_message and on_closed are moved into the output thread, the only thread that calls them.
  // The lambda captures `this`, which Close relies on by joining the thread (or detaching it when
  // Close runs on it).
  out_thread_ = std::thread(
      [this, on_message = std::move(on_message), on_closed = std::move(on_closed)]() mutable {
        ReadOutput(std::move(on_message), std::move(on_closed));
      });
  err_thread_ = std::thread([this] { ReadErrors(); });
  return {};
}

void StdioTransport::ReadOutput(MessageHandler on_message, ClosedHandler on_closed) {
  std::string buffer;
  while (ReadSome(out_, buffer, stop_readers_)) {
    size_t start = 0;
    // Consumes every complete line. The unfinished tail stays in the buffer for the next read: for
    // "{\"a\":1}\n{\"b", one message is delivered and "{\"b" is kept. A trailing carriage return
    // is dropped, blank lines are skipped, and non-object lines are logged (first 200 bytes) and
    // dropped.
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      auto parsed = util::ParseJson(line);
      if (parsed.err || !parsed.value.is_object()) {
        util::LogLine(log_tag_ + " skipped a line of output that is not a JSON-RPC message: " +
                      std::string(line.substr(0, 200)));
        continue;
      }
      on_message(std::move(parsed.value));
    }
    buffer.erase(0, start);
  }
  // closing_ is set before Close shuts the input, so an end of file caused by Close is never
  // reported.
  if (closing_.load()) return;
  // The server closed its output: usually it has exited; say how.
  std::string why = "the server closed its output";
  // Gives the child half a second to be reaped, so that the error reads, for example, "the server
  // exited with status 1".
  if (WaitExit(std::chrono::milliseconds(500))) why = "the server " + ExitText(exit_status_);
  on_closed(Error(ErrorKind::kConnection, why));
}

void StdioTransport::ReadErrors() {
  std::string buffer;
  // Logs each complete stderr line with the tag, skipping empty lines. With `all`, it also logs an
  // unfinished tail, as the final flush does at end of file.
  auto flush = [&](bool all) {
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) util::LogLine(log_tag_ + " " + buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
    if (all && !buffer.empty()) {
      util::LogLine(log_tag_ + " " + buffer);
      buffer.clear();
    }
  };
  while (ReadSome(err_, buffer, stop_readers_)) {
    flush(false);
    // A line without an end is logged in pieces rather than held forever.
    if (buffer.size() > 16384) flush(true);
  }
  flush(true);
}

Error StdioTransport::Send(const util::Json& message) {
  std::string line = util::EncodeJson(message);
  line += '\n';
  int failed = 0;
  {
    // Holding write_mu_ for the whole line keeps concurrent sends from interleaving, and keeps
    // Close from closing in_ mid-write.
    std::lock_guard<std::mutex> lock(write_mu_);
    if (in_ < 0) return Error(ErrorKind::kConnection, "the server is closed");
    // A server that exited makes the write raise SIGPIPE: blocked on this
    // thread for the write, and taken back if it came, so that it never
    // ends the whole program.
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    size_t done = 0;
    // Short writes resume where they stopped until the whole line is written; a full pipe blocks
    // here.
    while (done < line.size()) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // A SIGPIPE raised by the failed write is still pending while blocked. Taking it with a zero
    // timeout keeps it from being delivered when the old mask is restored.
    if (failed == EPIPE) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (failed == 0) return {};
  // EPIPE means nothing reads the child's input any more, usually because it exited. A short reap
  // lets the error name the exit.
  if (failed == EPIPE && WaitExit(std::chrono::milliseconds(500))) {
    return Error(ErrorKind::kConnection, "the server " + ExitText(exit_status_));
  }
  return Error(ErrorKind::kConnection, "writing to the server: " + util::ErrnoText(failed));
}

bool StdioTransport::WaitExit(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(wait_mu_);
  // Once reaped, the cached status answers every later call without calling waitpid again.
  if (exit_status_ >= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    int status = 0;
    // WNOHANG polling every 10 ms, so `wait` of 0 checks exactly once. ECHILD (no such child to
    // wait for) is taken as status 0, which ExitText shows as "exited with status 0".
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      exit_status_ = got == pid_ ? status : 0;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The process has gone or is going: what it started may still run in its
// group. SIGTERM first, SIGKILL after two seconds.
void StdioTransport::StopGroup() {
  // Signal 0 to -pid_ sends nothing; it succeeds while any process of the group still exists.
  auto group_alive = [this] { return ::kill(-pid_, 0) == 0; };
  if (!group_alive()) return;
  ::kill(-pid_, SIGTERM);
  // After SIGTERM, the group gets two seconds, checked every 20 ms; the leader is reaped along the
  // way. Whatever remains then gets SIGKILL.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    WaitExit(std::chrono::milliseconds(0));
    if (!group_alive()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
}

void StdioTransport::Close() {
  // The session's thread and whoever stops it may both close: one does it.
  std::lock_guard<std::mutex> closing(close_mu_);
  // A negative pid_ means never started, failed to start or already closed, so a second Close
  // returns here.
  if (pid_ < 0) return;
  closing_ = true;
  {
    // Shutting the child's input is the request to exit. Setting in_ to -1 under write_mu_ makes
    // later Sends fail with "the server is closed".
    std::lock_guard<std::mutex> lock(write_mu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Escalation for the leader: one second after end of input, then SIGTERM to the group with two
  // seconds to exit, then SIGKILL with up to five seconds to be reaped.
  if (!WaitExit(std::chrono::seconds(1))) {
    ::kill(-pid_, SIGTERM);
    if (!WaitExit(std::chrono::seconds(2))) {
      ::kill(-pid_, SIGKILL);
      WaitExit(std::chrono::seconds(5));
    }
  }
  // Handles processes the leader started that are still in its group.
  StopGroup();
  // Readers are told to stop only once the group is gone, so output written up to then can still
  // be read.
  stop_readers_ = true;
  // When Close runs on the output thread itself (from a handler it called), joining would wait on
  // itself, so that thread is detached instead.
  if (out_thread_.joinable() && out_thread_.get_id() != std::this_thread::get_id()) {
    out_thread_.join();
  } else if (out_thread_.joinable()) {
    out_thread_.detach();
  }
  if (err_thread_.joinable()) err_thread_.join();
  ::close(out_);
  ::close(err_);
  out_ = err_ = -1;
  pid_ = -1;
}

}  // namespace zumi::mcp

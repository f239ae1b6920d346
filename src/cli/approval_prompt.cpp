/*
 * Reads permission answers line by line from a descriptor. A self-pipe, which poll watches beside
 * the input, wakes the read as soon as the run's stop token fires. Ask repeats the question until
 * a line is recognized. After a denial it reads one more line as the message for the model. End of
 * input or a stop counts as a denial.
 */
#include "cli/approval_prompt.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "util/strings.h"

namespace zumi::cli {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of a multibyte UTF-8 character such as "í" pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A pipe whose read end becomes readable when `stop` is requested.
class StopPipe {
 public:
  explicit StopPipe(std::stop_token stop) {
    // If the pipe fails, both ends are -1. The callback then writes nothing, and ReadLine polls
    // the input alone.
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    callback_.emplace(stop, [this] {
      if (fds_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
      }
    });
  }
  ~StopPipe() {
    // The callback is removed before the descriptors close, so a stop arriving during destruction
    // cannot write to a closed or reused descriptor.
    callback_.reset();  // no write after the close
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace

std::optional<agent::Answer> ParsePermissionAnswer(std::string_view line) {
  const std::string a = Lower(util::TrimSpace(line));
  if (a == "s" || a == "si" || a == "sí" || a == "y" || a == "yes") return agent::Answer::kOnce;
  if (a == "t" || a == "todo") return agent::Answer::kSession;
  if (a == "n" || a == "no") return agent::Answer::kDeny;
  return std::nullopt;
}

std::optional<std::string> TerminalApprover::ReadLine(std::stop_token stop) {
  StopPipe woken(stop);
  while (true) {
    // Lines buffered by an earlier read are returned before any new poll, so several lines read at
    // once are handed out one per call.
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (stop.stop_requested()) return std::nullopt;
    pollfd fds[2] = {{in_, POLLIN, 0}, {woken.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, woken.fd() >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;  // Ctrl+C: the stop says whether to end
    if (ready < 0 || (fds[1].revents & POLLIN)) return std::nullopt;
    char buf[256];
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At end of input, a last line without a break is still returned once; the next call gets
    // none.
    if (n <= 0) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, "");
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

agent::Decision TerminalApprover::Ask(const agent::PermissionRequest&,
                                      const std::function<void()>& announce, std::stop_token stop) {
  announce();  // the printer shows the request and the question
  while (true) {
    auto line = ReadLine(stop);
    if (!line) return {agent::Answer::kDeny, ""};
    auto answer = ParsePermissionAnswer(*line);
    if (!answer) {
      write_(kPermissionQuestion);
      continue;
    }
    if (*answer != agent::Answer::kDeny) return {*answer, ""};
    write_(kDenialMessageQuestion);
    auto message = ReadLine(stop);
    return {agent::Answer::kDeny, std::string(util::TrimSpace(message.value_or("")))};
  }
}

}  // namespace zumi::cli

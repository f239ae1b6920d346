#include "cli/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "util/file.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7f;
constexpr char kEscape = 0x1b;

// Puts the terminal back as it was when this was made.
class TerminalModeGuard {
 public:
  TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TerminalModeGuard() { tcsetattr(fd_, TCSANOW, &saved_); }
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

 private:
  int fd_;
  termios saved_;
};

// One byte; false at the end of input or on a failure (errno says which).
bool ReadByte(int fd, char& c) {
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    return false;
  }
}

Result<std::string> Finished(std::string line) { return {std::string(util::TrimSpace(line)), {}}; }

Result<std::string> ReadFailed() {
  return Result<std::string>::Fail(
      Error(ErrorKind::kIO, "read standard input: " + util::ErrnoText(errno)));
}

Result<std::string> ReadFromPipe(int fd) {
  std::string line;
  char c;
  bool any = false;
  while (ReadByte(fd, c)) {
    any = true;
    if (c == '\n') return Finished(std::move(line));
    line += c;
  }
  if (errno != 0) return ReadFailed();
  if (!any) return Result<std::string>::Fail(Error(ErrorKind::kNotFound, "no input"));
  return Finished(std::move(line));
}

// Drops the last UTF-8 character of `line`.
void DropLastCharacter(std::string& line) {
  while (!line.empty()) {
    const auto byte = static_cast<unsigned char>(line.back());
    line.pop_back();
    if ((byte & 0xC0) != 0x80) return;
  }
}

Result<std::string> ReadFromTerminal(int fd, const termios& saved,
                                     const std::function<void()>& ask) {
  termios hidden = saved;
  // No echo, no line editing by the terminal (so that each byte arrives as
  // typed), no signals: Ctrl+C arrives as a byte and cancels here, with the
  // terminal given back.
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  hidden.c_iflag |= ICRNL;
  hidden.c_cc[VMIN] = 1;
  hidden.c_cc[VTIME] = 0;
  // TCSANOW: what was typed ahead is kept, not thrown away.
  if (tcsetattr(fd, TCSANOW, &hidden) != 0) return ReadFailed();
  TerminalModeGuard restore(fd, saved);
  if (ask) ask();

  std::string line;
  char c;
  while (ReadByte(fd, c)) {
    if (c == '\n' || c == '\r') return Finished(std::move(line));
    if (c == kCtrlC || (c == kCtrlD && line.empty())) {
      return Result<std::string>::Fail(Error(ErrorKind::kCancelled, "cancelled"));
    }
    if (c == kBackspace || c == kDelete) {
      DropLastCharacter(line);
    } else if (c == kEscape) {
      // A bracketed paste's "\x1b[200~" and "\x1b[201~", or a key's escape
      // sequence: none of it is part of a key.
      while (ReadByte(fd, c) && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~')) {
      }
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      line += c;
    }
  }
  if (errno != 0) return ReadFailed();
  return Finished(std::move(line));
}

}  // namespace

Result<std::string> ReadSecretLine(int fd, const std::function<void()>& ask) {
  termios saved{};
  if (::isatty(fd) && tcgetattr(fd, &saved) == 0) return ReadFromTerminal(fd, saved, ask);
  if (ask) ask();
  return ReadFromPipe(fd);
}

}  // namespace zumi::cli

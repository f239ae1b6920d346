/*
 * Reads everything piped on a descriptor into a string, and appends accepted text to a prompt as a
 * fenced block. ReadPipedInput refuses input that passes the byte limit or is not valid UTF-8
 * text, with a Spanish message fit to show. WithPipedInput takes that text and the user's prompt.
 * The fence it picks is long enough that no backtick run inside the text can close it.
 */
#include "cli/piped_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/strings.h"
#include "util/utf8.h"

namespace zumi::cli {
namespace {

// Walks whole UTF-8 sequences; a NUL byte anywhere rejects the text.
bool IsText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    const size_t n = util::ValidUtf8Length(s, i);
    // A length of 0 at `i` is taken as invalid UTF-8, which also keeps the loop from stalling on a
    // bad byte.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// "1 MB" for whole megabytes, else the bytes.
std::string SizeText(size_t bytes) {
  // 1048576 gives "1 MB", while 1500000 gives "1500000 bytes" and 0 gives "0 bytes".
  if (bytes > 0 && bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> ReadPipedInput(int fd, size_t limit) {
  using R = Result<std::string>;
  struct stat st {};
  // A terminal, or a descriptor fstat rejects, yields empty text with no error, so the run goes on
  // without piped input.
  if (::fstat(fd, &st) != 0 || ::isatty(fd)) return {"", {}};
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return R::Fail(Error(ErrorKind::kIO, std::string("no se pudo leer la entrada estándar: ") +
                                               std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops once the limit is passed; text of exactly `limit`
    // bytes is accepted.
    if (text.size() > limit) {
      return R::Fail(Error(ErrorKind::kInvalidArgument,
                           "la entrada estándar pasa de " + SizeText(limit) +
                               "; no se envió nada (pasa un extracto, o nombra el "
                               "archivo en el mensaje)"));
    }
  }
  if (!IsText(text)) {
    return R::Fail(Error(ErrorKind::kInvalidArgument,
                         "la entrada estándar no es texto (UTF-8); no se envió nada"));
  }
  return {std::move(text), {}};
}

std::string WithPipedInput(std::string_view prompt, std::string_view piped) {
  if (util::TrimSpace(piped).empty()) return std::string(prompt);
  size_t longest = 0, run = 0;
  for (char c : piped) {
    // `run` counts consecutive backticks. Text holding "```" gives longest 3 and a fence of four,
    // so the inner fence cannot close the block.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::string out(prompt);
  out += "\n\n" + fence + "\n";
  out += piped;
  // `piped` is not empty here, because the trim check above returned for blank input, so back() is
  // valid.
  if (piped.back() != '\n') out += '\n';
  out += fence;
  return out;
}

}  // namespace zumi::cli

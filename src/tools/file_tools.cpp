/*
 * Implements read, write and edit over whole files held in memory. Each handler reads its string
 * arguments, confines the path with Workspace::SafePath, and asks SandboxRefusal whether the tool
 * may go on. It then does its file work through ReadWholeFile, MkdirAll and WriteFile. Errors
 * carry the tool name as a prefix, and a path containing a NUL byte becomes an EINVAL error before
 * any system call sees it.
 */
#include "tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "tools/args.h"
#include "util/file.h"
#include "util/path.h"
#include "util/utf8.h"

namespace zumi::tools {
namespace {

constexpr size_t kReadLimit = 50000;

std::string Num(int64_t n) { return std::to_string(n); }

// The system calls would stop at a NUL byte and reach another file; refuse
// such a path the way the calls refuse other bad names.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The sandbox's word on `path` (accepted by SafePath): "" when `tool` may go
// on, else its error.
std::string SandboxRefusal(const sandbox::Policy* sandbox, const char* tool,
                           const std::string& path, const std::string& as_sent, bool writes) {
  if (sandbox == nullptr) return "";
  if (sandbox::Hides(*sandbox, path)) {
    return std::string(tool) + ": " + sandbox::HiddenRefusal(as_sent);
  }
  if (writes && !sandbox::AllowsWrite(*sandbox, path)) {
    return std::string(tool) + ": " + sandbox::WriteRefusal(*sandbox, as_sent);
  }
  return "";
}

}  // namespace

Error ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  if (HasNul(path)) return util::PathError("open", path, EINVAL);
  // O_NONBLOCK lets opening a FIFO with no writer return at once instead of waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::PathError("open", path, errno);
  struct stat st {};
  // 64 KiB is the first guess when fstat fails, the file is not regular, or it reports size zero.
  size_t want = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size) + 1;  // +1 sees the end in one read
  }
  size_t used = 0;
  out.resize(want);
  while (true) {
    // The buffer doubles when full, so a file longer than its reported size is still read to the
    // end; a 64 KiB guess grows to 128 KiB, then 256 KiB.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO with nothing more to give
      int err = errno;
      ::close(fd);
      out.clear();
      return util::PathError("read", path, err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  // Trims the buffer to the bytes actually read.
  out.resize(used);
  return {};
}

Result<std::string> ReadHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox) {
  auto file_path = GetStringArg(args, "filePath");
  if (file_path.err) return file_path;
  const int64_t offset = NumberArg(args, "offset").value_or(0);
  const int64_t limit = NumberArg(args, "limit").value_or(0);

  auto safe = ws.SafePath(file_path.value);
  if (safe.err) return Result<std::string>::Fail(Wrap("read", safe.err));
  const std::string& path = safe.value;
  if (auto refused = SandboxRefusal(sandbox, "read", path, file_path.value, false);
      !refused.empty()) {
    return Result<std::string>::Fail(std::move(refused));
  }

  struct stat st {};
  // The NUL check comes first because c_str() would end the name at the NUL and stat a different
  // path.
  if (HasNul(path) || ::stat(path.c_str(), &st) != 0) {
    const int err = HasNul(path) ? EINVAL : errno;
    return Result<std::string>::Fail(Wrap("read", util::PathError("stat", path, err)));
  }
  if (S_ISDIR(st.st_mode)) {
    // The message quotes the path as sent, not the resolved one.
    return Result<std::string>::Fail("read: '" + file_path.value + "' is a directory, not a file");
  }
  std::string content;
  if (Error err = ReadWholeFile(path, content)) return Result<std::string>::Fail(Wrap("read", err));

  // Line starts: piece i runs from starts[i] to the next "\n" (or the end).
  std::vector<size_t> starts{0};
  // Pieces are counted by newlines, so a trailing newline adds an empty last piece: "a\nb\n" gives
  // starts {0,2,4} and a total of 3.
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') starts.push_back(i + 1);
  }
  const int64_t total = static_cast<int64_t>(starts.size());
  int64_t first = 1;
  if (offset > 0) {
    // An offset equal to total is accepted and selects only the last piece, which may be the empty
    // one after a final newline.
    if (offset > total) {
      return Result<std::string>::Fail("read: offset " + Num(offset) + " exceeds file length " +
                                       Num(total));
    }
    first = offset;
  }
  // For example, total 3, offset 2 and no limit give first 2 and count 2.
  int64_t count = total - first + 1;
  if (limit > 0 && limit < count) count = limit;

  const size_t begin = starts[static_cast<size_t>(first - 1)];
  const size_t last =
      static_cast<size_t>(first - 1 + count);  // index of the piece after the selection
  // The end stops before the newline that ends the selection. For "a\nb\nc" with limit 2: last is
  // 2, end is starts[2]-1 = 3, and the text is "a\nb". Reaching the final piece uses the content's
  // end.
  const size_t end = last < starts.size() ? starts[last] - 1 : content.size();
  std::string_view text(content.data() + begin, end - begin);

  std::string out = "File: " + path + " (" + Num(total) + " lines, showing " + Num(count) + ")\n\n";
  if (text.size() > kReadLimit) {
    out.append(text.substr(0, kReadLimit));
    out += "\n... (truncated at 50000 chars)";
  } else {
    out.append(text);
  }
  return {std::move(out), {}};
}

Result<std::string> WriteHandler(const Workspace& ws, const util::Json& args,
                                 const sandbox::Policy* sandbox) {
  auto file_path = GetStringArg(args, "filePath");
  if (file_path.err) return file_path;
  auto content = GetStringArg(args, "content");
  if (content.err) return content;

  auto safe = ws.SafePath(file_path.value);
  if (safe.err) return Result<std::string>::Fail(Wrap("write", safe.err));
  const std::string& path = safe.value;
  if (auto refused = SandboxRefusal(sandbox, "write", path, file_path.value, true);
      !refused.empty()) {
    return Result<std::string>::Fail(std::move(refused));
  }

  // Reports the error the later step would give: mkdir when the NUL lies in the parent folder,
  // open otherwise.
  if (HasNul(path)) {
    const std::string dir = util::DirName(path);
    return Result<std::string>::Fail(
        HasNul(dir) ? Wrap("write: create parent dir", util::PathError("mkdir", dir, EINVAL))
                    : Wrap("write", util::PathError("open", path, EINVAL)));
  }
  if (Error err = util::MkdirAll(util::DirName(path), 0755)) {
    return Result<std::string>::Fail(Wrap("write: create parent dir", err));
  }
  if (Error err = util::WriteFile(path, content.value, 0644)) {
    return Result<std::string>::Fail(Wrap("write", err));
  }
  return {
      "Successfully wrote " + Num(static_cast<int64_t>(content.value.size())) + " bytes to " + path,
      {}};
}

Result<std::string> EditHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox) {
  auto file_path = GetStringArg(args, "filePath");
  if (file_path.err) return file_path;
  auto old_string = GetStringArg(args, "oldString");
  if (old_string.err) return old_string;
  auto new_string = GetStringArg(args, "newString");
  if (new_string.err) return new_string;
  const bool replace_all = BoolArg(args, "replaceAll");

  auto safe = ws.SafePath(file_path.value);
  if (safe.err) return Result<std::string>::Fail(Wrap("edit", safe.err));
  const std::string& path = safe.value;
  if (auto refused = SandboxRefusal(sandbox, "edit", path, file_path.value, true);
      !refused.empty()) {
    return Result<std::string>::Fail(std::move(refused));
  }

  std::string content;
  // Edit reads the file directly, so a missing file fails here and no file is created.
  if (Error err = ReadWholeFile(path, content)) {
    return Result<std::string>::Fail(Wrap("edit: read", err));
  }
  const std::string& from = old_string.value;
  const std::string& to = new_string.value;
  size_t first = content.find(from);
  if (first == std::string::npos) {
    return Result<std::string>::Fail("edit: oldString not found in file '" + file_path.value + "'");
  }

  std::string updated;
  int64_t edits = 0;
  // Without replaceAll only the first occurrence changes; an empty oldString then inserts
  // newString at the very start.
  if (!replace_all) {
    updated = content;
    updated.replace(first, from.size(), to);
    edits = 1;
  } else if (from.empty()) {
    // The empty text occurs before every character and at the end.
    updated.reserve(content.size() + (content.size() + 1) * to.size());
    // Stepping by UTF-8 sequence length keeps multibyte characters whole: "é" with newString "-"
    // gives "-é-" and two edits.
    size_t i = 0;
    while (i < content.size()) {
      size_t n = util::Utf8SequenceLength(content, i);
      updated += to;
      updated.append(content, i, n);
      i += n;
      ++edits;
    }
    updated += to;
    ++edits;
  } else {
    size_t pos = 0;
    // The search resumes after each match, so matches never overlap: "aaa" with oldString "aa"
    // gives one edit.
    for (size_t hit = first; hit != std::string::npos; hit = content.find(from, pos)) {
      updated.append(content, pos, hit - pos);
      updated += to;
      pos = hit + from.size();
      ++edits;
    }
    // Copies the tail after the last match.
    updated.append(content, pos, std::string::npos);
  }

  // The file is rewritten even when newString equals oldString and the content is unchanged.
  if (Error err = util::WriteFile(path, updated, 0644)) {
    return Result<std::string>::Fail(Wrap("edit: write", err));
  }
  return {"Applied " + Num(edits) + " edit(s) to " + path, {}};
}

}  // namespace zumi::tools

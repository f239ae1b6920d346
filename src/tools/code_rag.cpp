/*
 * Runs a code search over the work directory and formats the hits as fenced blocks. It refuses a
 * work directory that the workspace calls private, asks for up to eight chunks, and drops hits the
 * sandbox hides. It then writes a header and, per hit, the path, line range and fenced text,
 * stopping and cutting at 50000 bytes. The search's note is appended last.
 */
#include "tools/code_rag.h"

#include <algorithm>
#include <string_view>

#include "tools/args.h"
#include "util/path.h"

namespace zumi::tools {
namespace {

constexpr size_t kMaxChunks = 8;
constexpr size_t kTextLimit = 50000;

// The fence's language tag for a file name, "" when unknown.
std::string_view FenceLanguage(std::string_view path) {
  const size_t dot = path.rfind('.');
  // A dot followed later by a slash belongs to a directory name, as in "a.b/Makefile", so the file
  // gets no tag.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  const std::string_view ext = path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
      {"c", "c"},         {"h", "cpp"},         {"cc", "cpp"},         {"cpp", "cpp"},
      {"hpp", "cpp"},     {"cxx", "cpp"},       {"py", "python"},      {"go", "go"},
      {"rs", "rust"},     {"js", "javascript"}, {"mjs", "javascript"}, {"ts", "typescript"},
      {"tsx", "tsx"},     {"jsx", "jsx"},       {"java", "java"},      {"kt", "kotlin"},
      {"rb", "ruby"},     {"sh", "bash"},       {"md", "markdown"},    {"json", "json"},
      {"yaml", "yaml"},   {"yml", "yaml"},      {"toml", "toml"},      {"sql", "sql"},
      {"html", "html"},   {"css", "css"},       {"cmake", "cmake"},    {"cs", "csharp"},
      {"swift", "swift"}, {"php", "php"},       {"lua", "lua"},        {"txt", ""},
  };
  for (const auto& [e, lang] : kLanguages) {
    // The match is exact and case-sensitive, so an "H" extension gets no tag.
    if (e == ext) return lang;
  }
  return "";
}

// A fence longer than any run of backticks in the text.
std::string Fence(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // Text containing a run of four backticks gets a five-backtick fence; text with none still gets
  // three.
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

}  // namespace

Result<std::string> CodeRagHandler(codesearch::CodeSearch& search, const Workspace& ws,
                                   const util::Json& args, const sandbox::Policy* sandbox) {
  auto query = GetStringArg(args, "query");
  if (query.err) return query;
  if (ws.IsPrivate(ws.WorkDir())) {
    return Result<std::string>::Fail("path '" + ws.WorkDir() + "' is outside allowed directories");
  }
  codesearch::CodeAnswer answer = search.Search(ws.WorkDir(), query.value, kMaxChunks);
  // Hit paths are relative to the work directory, so they are joined to it before the sandbox
  // check.
  if (sandbox != nullptr) {
    std::erase_if(answer.hits, [&](const codesearch::CodeHit& hit) {
      return sandbox::Hides(*sandbox, util::JoinPath(ws.WorkDir(), hit.path));
    });
  }
  std::string out;
  if (answer.hits.empty()) {
    out = "No code found for '" + query.value + "'";
  } else {
    out =
        "Found " + std::to_string(answer.hits.size()) + " chunk(s) for '" + query.value + "':\n\n";
    for (const codesearch::CodeHit& hit : answer.hits) {
      const std::string fence = Fence(hit.text);
      out += hit.path + ":" + std::to_string(hit.first_line) + "-" + std::to_string(hit.last_line) +
             "\n";
      out += fence;
      out += FenceLanguage(hit.path);
      out += '\n';
      out += hit.text;
      if (hit.text.empty() || hit.text.back() != '\n') out += '\n';
      out += fence + "\n\n";
      // Stops adding hits once past the limit; the block that crossed it is cut just below.
      if (out.size() > kTextLimit) break;
    }
    out.pop_back();  // one line break after the last block
    if (out.size() > kTextLimit) {
      out.resize(kTextLimit);
      out += "\n...(truncated at 50000 chars)";
    }
  }
  // Either way the note is set off by one blank line. "No code found" has no trailing newline, so
  // it gets two; a block list ends in one newline, so it gets one more; after the truncation
  // marker it gets two.
  if (!answer.note.empty()) out += (out.back() == '\n' ? "\n" : "\n\n") + answer.note;
  return {std::move(out), {}};
}

}  // namespace zumi::tools

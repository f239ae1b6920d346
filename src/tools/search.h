// glob and grep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/policy.h"
#include "tools/workspace.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// pattern (required), path (optional; the work directory when absent, joined
// to it when relative, not confined). Every entry below the root whose path
// relative to the root matches the wildcard pattern (folders included), as
// full paths in byte order: "Found <n> file(s) matching '<pattern>':\n" and one
// path per line, or "No files matched pattern '<pattern>' in <path as sent>".
// Like grep's, the text stays within about 50000 bytes: the paths that do not
// fit are counted on a last line, "… <n> más". With `sandbox`, a hidden root
// is refused ("<path> is hidden from this run …") and hidden paths below the
// root are left out.
Result<std::string> GlobHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox = nullptr);

// pattern (required RE2 expression), path (optional, confined by SafePath),
// include (optional wildcard on file names). Every line of every file below
// the root holding a match, in walk order: "Found <n> match(es) for
// '<pattern>':\n\n" and "<relative path>:<line>: <trimmed line>\n" per hit
// (a single-file root is "."), cut at 50000 bytes with
// "\n...(truncated at 50000 chars)"; "No matches for '<pattern>' in <root>".
// Errors: "grep: invalid path: ...", "grep: invalid regex: ...". With
// `sandbox`, as glob: a hidden root refused, hidden paths below it skipped.
Result<std::string> GrepHandler(const Workspace& ws, const util::Json& args,
                                const sandbox::Policy* sandbox = nullptr);

// The search behind grep, for callers that already hold a root.
struct TreeSearchRequest {
  std::string root{};
  std::string pattern{};                // a regular expression
  std::string include{};                // a file-name pattern; "": every file
  size_t body_limit = 0;                // bytes of matching lines wanted (at least)
  std::vector<std::string> excluded{};  // paths left out (see TreeWalker)
  unsigned threads = 0;                 // 0: one per core, at most 4
};
struct GrepResult {
  uint64_t count = 0;
  std::string body;
};
// The number of matching lines and the first `body_limit` bytes (at least)
// of their "<rel>:<line>: <trimmed>\n" lines. Fails only on an invalid
// expression.
Result<GrepResult> SearchTree(const TreeSearchRequest& request);

}  // namespace zumi::tools

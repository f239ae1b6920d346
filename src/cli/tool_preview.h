// What a tool did, shown under its marker on a terminal: the first and last
// lines of its output, or the coloured difference a write or an edit made to
// its file. The whole output stays available for a pager (cli/pager.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zumi::cli {

// Output previews show up to this many lines; longer output shows its
// first and last halves with "… N líneas más" between them.
inline constexpr size_t kOutputPreviewLines = 6;
// A file change's diff is shown up to this many lines.
inline constexpr size_t kDiffPreviewLines = 20;
// Files larger than this are not read to show a change.
inline constexpr size_t kMaxDiffedFileBytes = 4 << 20;

// The preview of a tool's output (trailing blank lines dropped): each line
// made visible, tabs expanded, cut to `width` columns after its indent,
// dimmed when `color`; each ends in a line break. "" for empty output.
std::string OutputPreview(std::string_view output, size_t width, bool color);

// The unified diff of a file from `before` to `after`, as shown under the
// marker: without its "---"/"+++" header, each line cut to `width`,
// removals red, additions green and hunk headers cyan when `color`, at most
// kDiffPreviewLines lines and then "… N líneas más". "" when equal.
std::string DiffPreview(std::string_view before, std::string_view after, size_t width, bool color);

// The content of the regular file at `path` to compare later; none when it
// does not exist, is not a regular file or is larger than
// kMaxDiffedFileBytes.
std::optional<std::string> ReadForDiff(const std::string& path);

}  // namespace zumi::cli

// Text piped to a one-shot run, added to its prompt:
// `git diff | zumi "revisa esto"` sends the prompt and the diff after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zumi::cli {

// The most piped text a prompt takes.
inline constexpr size_t kMaxPipedInput = size_t{1} << 20;

// What is piped on `fd`: "" when it is a terminal or not open; otherwise
// everything up to its end (a pipe nobody closes is waited for, as any
// filter does). kInvalidArgument, with a Spanish sentence fit to show, when
// it holds more than `limit` bytes or is not text (a NUL byte or invalid
// UTF-8); kIO when reading fails.
Result<std::string> ReadPipedInput(int fd, size_t limit = kMaxPipedInput);

// `prompt` with `piped` after a blank line as a fenced block, the fence
// longer than any run of backticks inside; `prompt` alone when `piped` is
// only white space.
std::string WithPipedInput(std::string_view prompt, std::string_view piped);

}  // namespace zumi::cli

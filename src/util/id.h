// Identifiers: a type prefix, "_" and lowercase hex digits drawn from the
// operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zumi::util {

// `bytes` random bytes as 2*bytes lowercase hex digits, high nibble first.
std::string RandomHex(size_t bytes);

// prefix + "_" + 24 hex digits (12 random bytes): "ses_…", "msg_…".
std::string NewID(std::string_view prefix);

}  // namespace zumi::util

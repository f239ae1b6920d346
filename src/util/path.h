// Lexical path helpers ("/" separated), with the usual cleaning rules.
#pragma once

#include <string>
#include <string_view>

namespace zumi::util {

// Lexical normalisation: repeated "/" collapse, "." elements go, ".." removes
// the element before it (at the root it is dropped), a trailing "/" goes.
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

bool IsAbsPath(std::string_view path);

// All but the last element ("." when there is no "/"), cleaned.
std::string DirName(std::string_view path);

// The last element after removing trailing "/" ("/" for the root, "." for "").
std::string BaseName(std::string_view path);

}  // namespace zumi::util

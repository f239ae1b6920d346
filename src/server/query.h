// Reading the parameters of a request's query ("limit=50&q=hola%20mundo").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zumi::server {

// The value of the first parameter `name` in `query` (the text after "?"),
// percent-decoded, with "+" read as a space; none when it is absent. A "%"
// that does not start an escape is kept as it is.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name);

}  // namespace zumi::server

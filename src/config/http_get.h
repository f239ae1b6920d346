// One plain HTTP GET with libcurl, for the catalog download.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/error.h"

namespace zumi::config::detail {

struct HttpGetResult {
  // Set when no response arrived (no connection, time-out, any transport
  // failure before the response headers).
  Error transport;
  // Set when the response arrived but its body could not be read whole.
  Error body;
  long status = 0;
  std::string data;
};

// GET `url` with the header lines `headers` ("Name: value"), following
// redirects, within `timeout` overall. Any status is a response.
HttpGetResult HttpGet(const std::string& url, std::chrono::milliseconds timeout,
                      const std::vector<std::string>& headers = {});

}  // namespace zumi::config::detail

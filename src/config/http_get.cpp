/*
 * Runs one blocking GET through a libcurl easy handle. OnBody appends each body chunk to a
 * Transfer, and OnHeader watches the header blocks to note when the final response's headers have
 * arrived. After a failed transfer, HttpGet uses that flag to report the failure as a body error
 * instead of a transport error.
 */
#include "config/http_get.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "util/libcurl.h"
#include "util/settings.h"

namespace zumi::config::detail {
namespace {

// Shared by both callbacks through their user pointers; lives on HttpGet's stack for one transfer.
struct Transfer {
  CURL* handle = nullptr;
  std::string data;
  bool location_seen = false;  // in the current header block
  bool headers_done = false;   // the final response's headers have arrived
};

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->data.append(ptr, size * nmemb);
  return size * nmemb;
}

// libcurl passes each header line, status line and closing blank line, for every response
// including each redirect hop. Example: a 302 block with Location is skipped, then a 200 block
// ends with headers_done set; a 100 block is skipped because its code is below 200.
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(ptr, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->location_seen = false;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    const bool followed_redirect = t->location_seen && (code == 301 || code == 302 || code == 303 ||
                                                        code == 307 || code == 308);
    if (code >= 200 && !followed_redirect) t->headers_done = true;
  }
  return n;
}

}  // namespace

HttpGetResult HttpGet(const std::string& url, std::chrono::milliseconds timeout,
                      const std::vector<std::string>& headers) {
  static std::once_flag init_once;
  // Global libcurl setup runs once per process, whichever thread calls first.
  std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpGetResult out;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    const std::string why = util::LibcurlError();
    out.transport =
        Error("Get \"" + url + "\": " + (why.empty() ? "cannot start an HTTP request" : why));
    return out;
  }
  Transfer t;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string agent = "zumi/" + std::string(settings::kVersion);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Only http and https are allowed, both for the first URL and for every redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_slist* header_list = nullptr;
  for (const auto& line : headers) header_list = curl_slist_append(header_list, line.c_str());
  if (header_list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);

  // The status is read even after a failure and stays 0 when no response came. The header list is
  // freed only after the handle is cleaned up.
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(header_list);
  if (rc != CURLE_OK) {
    const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // The final response's headers already arrived, so the failure happened while reading the
    // body.
    if (t.headers_done) {
      out.body = Error(reason);
    } else {
      out.transport = Error(ErrorKind::kTransport, "Get \"" + url + "\": " + reason);
    }
    return out;
  }
  out.data = std::move(t.data);
  return out;
}

}  // namespace zumi::config::detail

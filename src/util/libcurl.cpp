/*
 * Defines, with C linkage, the libcurl entry points the program calls, so they take the place of
 * the library's own at link time, and reaches the real library only through dlopen. Every wrapper
 * first calls Get, which runs Open under a std::once_flag. Open resolves each symbol into a local
 * table and publishes it to g_api and g_loaded only when every lookup succeeded; otherwise it
 * keeps the first failure's text in g_error. Without a published table, wrappers return null or a
 * failure code, and text entry points return that text. Variadic setopt calls are re-issued with
 * their one argument read at the type the option implies.
 */
#include "util/libcurl.h"

// The definitions below replace the libcurl symbols at link time, so the
// gcc type-checking macros must not rename them.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <system_error>
#include <thread>

namespace zumi::util {
namespace {

// The SONAME of the libcurl the headers belong to.
constexpr const char kLibrary[] = "libcurl.so.4";

using GenericFunction = void (*)();

// One function pointer per forwarded entry point, filled from the opened library. Most slots take
// their type from the header declaration through decltype, so a forwarding call that does not
// match the header's signature fails to compile; the variadic ones are spelled out by hand.
struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

// State shared by every wrapper: g_api and g_loaded are written only inside Open, which g_once
// guards, so a caller past call_once reads them without a further lock. While g_loaded is false,
// g_api stays all null.
std::once_flag g_once;
Api g_api;
bool g_loaded = false;
// Never destroyed: a preloading thread may still write it while the process
// runs its exit handlers.
std::string& g_error = *new std::string;

template <typename F>
bool Bind(void* lib, const char* name, F& slot) {
  // dlsym on the library's own handle searches that library and its dependencies, so it finds the
  // real curl_* definitions, not the ones in this file. Once g_error holds a name, later failed
  // lookups leave it unchanged.
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (slot == nullptr && g_error.empty()) g_error = std::string(kLibrary) + ": missing " + name;
  return slot != nullptr;
}

void Open() {
  // RTLD_NOW resolves every reference of the library while opening it, so an unresolvable one
  // fails here rather than in the middle of a request.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    // dlerror can return null, so a fixed text stands in to leave a reason in g_error.
    g_error = why != nullptr ? why : std::string(kLibrary) + ": cannot open";
    return;
  }
  // Binds into a local table, so g_api is published whole or not at all. The lookups are joined
  // with & rather than &&, so each one runs even after another fails; g_error still names the
  // first missing symbol in the listed order.
  Api a;
  bool ok = Bind(lib, "curl_global_init", a.global_init) & Bind(lib, "curl_easy_init", a.easy_init) &
            Bind(lib, "curl_easy_setopt", a.easy_setopt) & Bind(lib, "curl_easy_perform", a.easy_perform) &
            Bind(lib, "curl_easy_cleanup", a.easy_cleanup) & Bind(lib, "curl_easy_getinfo", a.easy_getinfo) &
            Bind(lib, "curl_easy_reset", a.easy_reset) & Bind(lib, "curl_easy_strerror", a.easy_strerror) &
            Bind(lib, "curl_free", a.free) & Bind(lib, "curl_multi_init", a.multi_init) &
            Bind(lib, "curl_multi_add_handle", a.multi_add_handle) &
            Bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &
            Bind(lib, "curl_multi_perform", a.multi_perform) & Bind(lib, "curl_multi_cleanup", a.multi_cleanup) &
            Bind(lib, "curl_multi_info_read", a.multi_info_read) & Bind(lib, "curl_multi_poll", a.multi_poll) &
            Bind(lib, "curl_multi_wakeup", a.multi_wakeup) & Bind(lib, "curl_multi_strerror", a.multi_strerror) &
            Bind(lib, "curl_multi_setopt", a.multi_setopt) & Bind(lib, "curl_share_init", a.share_init) &
            Bind(lib, "curl_share_setopt", a.share_setopt) & Bind(lib, "curl_share_cleanup", a.share_cleanup) &
            Bind(lib, "curl_slist_append", a.slist_append) &
            Bind(lib, "curl_slist_free_all", a.slist_free_all) & Bind(lib, "curl_url", a.url) &
            Bind(lib, "curl_url_cleanup", a.url_cleanup) & Bind(lib, "curl_url_get", a.url_get) &
            Bind(lib, "curl_url_set", a.url_set) & Bind(lib, "curl_url_strerror", a.url_strerror);
  if (!ok) return;  // the library stays open: it may be in use elsewhere in the process
  g_api = a;
  g_loaded = true;
}

// The API when libcurl is usable, else null.
const Api* Get() {
  // call_once makes concurrent callers wait until the running Open returns, including one started
  // by PreloadLibcurl's thread. A normally returning Open counts as done, so a failed attempt is
  // not repeated and later calls see the same g_loaded.
  std::call_once(g_once, Open);
  return g_loaded ? &g_api : nullptr;
}

// What a text-returning entry point answers without the library: the reason
// it could not be opened (fixed once the one attempt is over).
const char* Unavailable() { return g_error.c_str(); }

// Passes on a setopt call's one value. Its type follows from the option's
// number range, exactly as libcurl reads it back; easy and multi options share
// the ranges.
template <typename Code, typename Handle, typename Option>
Code ForwardOption(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list ap) {
  // va_arg must name the type the caller passed, and long and curl_off_t can differ in size, so
  // each range reads its own type. Below CURLOPTTYPE_OBJECTPOINT (10000) the value is a long; up
  // to CURLOPTTYPE_FUNCTIONPOINT it is a data pointer; then a function pointer; then curl_off_t;
  // from CURLOPTTYPE_BLOB on, a pointer again. CURLOPT_URL, 10002, thus goes through the second
  // branch as void*.
  if (option < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(ap, GenericFunction));
  if (option < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(ap, curl_off_t));
  return set(handle, option, va_arg(ap, void*));
}

}  // namespace

Error LoadLibcurl() {
  // Get starts the load attempt, or waits for one already running, so the reason read next is
  // final. The fixed text covers an empty reason.
  if (Get() != nullptr) return {};
  const std::string why = LibcurlError();
  return Error(why.empty() ? std::string(kLibrary) + ": cannot open" : why);
}

void PreloadLibcurl() {
  // Detached: the process may end first, in which case exit waits for the
  // loader to finish and nothing else is lost.
  try {
    // Because Get goes through call_once, a request thread that arrives while this thread is still
    // loading waits for it instead of opening the library a second time.
    std::thread([] { Get(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first request opens the library itself.
  }
}

std::string LibcurlError() {
  // Calling Get first means the text is read only after the load attempt has finished, so an
  // untried library is tried here rather than reported with an empty reason.
  Get();
  return g_error;
}

}  // namespace zumi::util

using zumi::util::GenericFunction;
using zumi::util::ForwardOption;
using zumi::util::Get;
using zumi::util::Unavailable;

extern "C" {

// Every wrapper below has one shape: fetch the table and forward the call unchanged. Without the
// table it returns its own result type's failure value (null, CURLE_FAILED_INIT,
// CURLM_INTERNAL_ERROR and so on) and leaves the arguments untouched.
CURLcode curl_global_init(long flags) {
  const auto* api = Get();
  return api ? api->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto* api = Get();
  return api ? api->easy_init() : nullptr;
}

// The real curl_easy_setopt is variadic too and takes no va_list, so ForwardOption reads the
// caller's single value out and passes it on as a plain argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto* api = Get();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = ForwardOption(api->easy_setopt, curl, option, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto* api = Get();
  return api ? api->easy_perform(curl) : CURLE_FAILED_INIT;
}

// Without the library, curl_easy_init has returned null to every caller, so there is no handle
// from it to release and the call does nothing.
void curl_easy_cleanup(CURL* curl) {
  if (const auto* api = Get()) api->easy_cleanup(curl);
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto* api = Get();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api->easy_getinfo(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_reset(CURL* curl) {
  if (const auto* api = Get()) api->easy_reset(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* api = Get();
  return api ? api->easy_strerror(code) : Unavailable();
}

void curl_free(void* p) {
  if (const auto* api = Get()) api->free(p);
}

CURLM* curl_multi_init() {
  const auto* api = Get();
  return api ? api->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const auto* api = Get();
  return api ? api->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const auto* api = Get();
  return api ? api->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* api = Get();
  return api ? api->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* api = Get();
  return api ? api->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const auto* api = Get();
  return api ? api->multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  const auto* api = Get();
  return api ? api->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto* api = Get();
  return api ? api->multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  const auto* api = Get();
  return api ? api->multi_strerror(code) : Unavailable();
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const auto* api = Get();
  if (api == nullptr) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc = ForwardOption(api->multi_setopt, multi, option, ap);
  va_end(ap);
  return rc;
}

CURLSH* curl_share_init() {
  const auto* api = Get();
  return api ? api->share_init() : nullptr;
}

// Share options use their own numbering, not the CURLOPTTYPE ranges, so the argument type is
// chosen by name. CURLSHOPT_SHARE and CURLSHOPT_UNSHARE carry a curl_lock_data value, read as int.
// The lock and unlock callbacks are function pointers. Any other option, such as user data, is
// read as a data pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* api = Get();
  if (api == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = api->share_setopt(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = api->share_setopt(share, option, va_arg(ap, GenericFunction));
      break;
    default:
      rc = api->share_setopt(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* api = Get();
  return api ? api->share_cleanup(share) : CURLSHE_INVALID;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const auto* api = Get();
  return api ? api->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const auto* api = Get()) api->slist_free_all(list);
}

CURLU* curl_url() {
  const auto* api = Get();
  return api ? api->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto* api = Get()) api->url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  const auto* api = Get();
  return api ? api->url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  const auto* api = Get();
  return api ? api->url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  const auto* api = Get();
  return api ? api->url_strerror(code) : Unavailable();
}

}  // extern "C"

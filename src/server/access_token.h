// The per-server access token: only someone who can read the user's own
// files may use the API. The token lives in `<home>/server.token` (mode
// 0600), and the server always checks requests against what that file holds:
// a private file's token is kept across restarts, so that a browser tab goes
// on working; a missing file is created once, exclusively, so that servers
// started together on a new home all take the one token written first; an
// unsafe file (readable by others, a link, not this user's, not a token) is
// replaced by a new token, since the old one may have leaked.
//
// Every "/api/" request but "/api/health" and the exchange of a one-time
// link code (server/link_codes.h) must carry "Authorization: Bearer
// <token>". No cookie is ever accepted: a cookie for localhost reaches every
// server on every port of the machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/http.h"
#include "util/error.h"

namespace zumi::server {

inline constexpr std::string_view kTokenFileName = "server.token";

// Where the server with the home folder `home` keeps its token:
// home/server.token.
std::string TokenPathIn(const std::string& home);

// 32 random bytes (256 bits) as 64 lowercase hex digits.
std::string NewAccessToken();

// What a token file holds, as far as it may be trusted.
struct TokenFile {
  enum State {
    kMissing,  // no file at the path
    kUnsafe,   // a file, but not a private one of this user holding a token
    kPrivate,  // a regular file of this user, not a link, readable by nobody
               // else, holding a token of NewAccessToken's form
  };
  State state = kMissing;
  std::string token;  // kPrivate only
};
TokenFile ReadTokenFile(const std::string& path);

// Creates `path` holding `token` (0600) unless something is there already.
// The token is written to a temporary file first and linked into place, so
// a reader sees either no file or the whole token. Returns whether it
// created the file; false when one was there.
Result<bool> CreateTokenFile(const std::string& path, const std::string& token);

// Whether `given` equals `expected`; the time taken depends only on the
// length of `expected`, not on where the two differ.
bool SameToken(std::string_view expected, std::string_view given);

// Whether `path` (as requested, not yet cleaned) needs the token: every path
// whose clean form is under "/api/" except "/api/health" and
// "/api/auth/code".
bool NeedsToken(std::string_view path);

// The value of `request`'s "Authorization: Bearer" header; "" when it has
// none.
std::string BearerOf(const Request& request);

// The answer to a request without a valid token: 401, a JSON error body and
// "WWW-Authenticate: Bearer".
void WriteUnauthorized(Response& response);

// The token requests are checked against, kept equal to its file. Safe for
// concurrent use.
class AccessToken {
 public:
  explicit AccessToken(std::string path) : path_(std::move(path)) {}

  // Makes this token and the file agree, in this order of cases:
  //   - a private file: its token is taken;
  //   - no file: it is created with the current token (a new one when there
  //     is none yet); when another process created it first, its token is
  //     taken;
  //   - an unsafe file: it is replaced by a new private one, whose token is
  //     then taken.
  // The file is read again after every write, so that a process writing at
  // the same moment cannot leave this one with a token the file does not
  // hold. When the file cannot be written the token in memory stays (a new
  // one at first) and the cause is returned.
  Error Sync();

  std::string Current() const;
  const std::string& path() const { return path_; }

  // Whether `request` carries the current token as a bearer token.
  bool Admits(const Request& request) const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_; "" before the first Sync
};

// Keeps an AccessToken and its file in step while the server runs: a file
// deleted, or replaced by an unsafe one, is written again within one
// `interval`, and a token written into the file by its owner is taken. A
// failure is logged once ("  ⚠ No se pudo escribir el token: <cause>"), and
// again only when its cause changes.
class TokenWatch {
 public:
  TokenWatch(AccessToken& token, std::chrono::milliseconds interval);
  ~TokenWatch();  // stops and joins its thread
  TokenWatch(const TokenWatch&) = delete;
  TokenWatch& operator=(const TokenWatch&) = delete;

 private:
  void Loop();

  AccessToken& token_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// The warning logged when the token file cannot be written; the server goes
// on with its token in memory, which a one-time link still hands to the page.
void LogTokenFileError(const Error& err);

}  // namespace zumi::server

#include "server/access_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/router.h"
#include "util/file.h"
#include "util/id.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"

namespace zumi::server {

std::string TokenPathIn(const std::string& home) {
  return home + "/" + std::string(kTokenFileName);
}

std::string NewAccessToken() { return util::RandomHex(32); }

namespace {

bool IsTokenText(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

TokenFile ReadTokenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Anything there that cannot be opened (a link, a file without read
    // permission) is unsafe; only absence is missing.
    return {errno == ENOENT ? TokenFile::kMissing : TokenFile::kUnsafe, ""};
  }
  struct stat st {};
  char buf[80];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    n = ::read(fd, buf, sizeof buf);
  }
  ::close(fd);
  if (n < 0) return {TokenFile::kUnsafe, ""};
  std::string_view text(buf, static_cast<size_t>(n));
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!IsTokenText(text)) return {TokenFile::kUnsafe, ""};
  return {TokenFile::kPrivate, std::string(text)};
}

Result<bool> CreateTokenFile(const std::string& path, const std::string& token) {
  const std::string tmp =
      util::DirName(path) + "/." + util::BaseName(path) + ".tmp-" + util::RandomHex(6);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Result<bool>::Fail(util::PathError("open", tmp, errno));
  const std::string data = token + "\n";
  Error err;
  const ssize_t n = ::write(fd, data.data(), data.size());
  if (n != static_cast<ssize_t>(data.size())) {
    // A short write of so few bytes means the disk is full.
    err = util::PathError("write", tmp, n < 0 ? errno : ENOSPC);
  }
  if (!err && ::fsync(fd) != 0) err = util::PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = util::PathError("close", tmp, errno);
  // link, unlike rename, never replaces what is there: of servers racing to
  // create the file, exactly one wins.
  bool created = false;
  if (!err) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      err = util::PathError("link", path, errno);
    }
  }
  ::unlink(tmp.c_str());
  if (err) return Result<bool>::Fail(err);
  return {created, {}};
}

bool SameToken(std::string_view expected, std::string_view given) {
  // Every byte of `expected` is compared, whatever differs first.
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ g);
  }
  return !expected.empty() && diff == 0;
}

bool NeedsToken(std::string_view path) {
  const std::string clean = CleanRequestPath(path);
  if (clean == "/api/health" || clean == "/api/auth/code") return false;
  return clean == "/api" || clean.rfind("/api/", 0) == 0;
}

std::string BearerOf(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (util::ToLowerAscii(name) != "authorization") continue;
    std::string_view v = util::TrimSpace(value);
    if (v.size() > 7 && util::ToLowerAscii(v.substr(0, 7)) == "bearer ") {
      return std::string(util::TrimSpace(v.substr(7)));
    }
  }
  return "";
}

void WriteUnauthorized(Response& response) {
  response.status = 401;
  response.SetHeader("Content-Type", "application/json");
  response.SetHeader("WWW-Authenticate", "Bearer");
  response.body = util::EncodeJson(util::Json{{"error", "missing or invalid access token"}}) + "\n";
}

Error AccessToken::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  // Each round either takes the file's token or writes the file and reads it
  // again; only other processes writing all the while make it go round more
  // than twice.
  for (int round = 0; round < 8; ++round) {
    TokenFile file = ReadTokenFile(path_);
    if (file.state == TokenFile::kPrivate) {
      token_ = std::move(file.token);
      return {};
    }
    if (file.state == TokenFile::kMissing) {
      // A file deleted while serving gets the token already in use back, so
      // that open tabs and every server sharing the file go on working.
      const std::string candidate = token_.empty() ? NewAccessToken() : token_;
      auto created = CreateTokenFile(path_, candidate);
      if (created.err) {
        token_ = candidate;
        return created.err;
      }
      if (created.value) {
        token_ = candidate;
        return {};
      }
      continue;  // another process created it first: its token is read next
    }
    // Unsafe: whatever token it showed may have been read by others.
    const std::string fresh = NewAccessToken();
    if (Error err = util::WritePrivateFileAtomic(path_, fresh + "\n")) {
      if (token_.empty()) token_ = fresh;
      return err;
    }
  }
  if (token_.empty()) token_ = NewAccessToken();
  return Error(ErrorKind::kIO, "token file " + path_ + " keeps changing");
}

std::string AccessToken::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}

bool AccessToken::Admits(const Request& request) const {
  const std::string given = BearerOf(request);
  std::lock_guard<std::mutex> lock(mu_);
  return SameToken(token_, given);
}

TokenWatch::TokenWatch(AccessToken& token, std::chrono::milliseconds interval)
    : token_(token), interval_(interval), thread_([this] { Loop(); }) {}

TokenWatch::~TokenWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TokenWatch::Loop() {
  std::string last_failure;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    Error err = token_.Sync();
    if (err && err.message != last_failure) LogTokenFileError(err);
    last_failure = err.message;
    lock.lock();
  }
}

void LogTokenFileError(const Error& err) {
  util::LogLine("  ⚠ No se pudo escribir el token: " + err.message);
}

}  // namespace zumi::server

// Errors travel as values between modules: a result and an error, never an
// exception across a module boundary. An error carries its text, shown and
// stored as is, and a kind that callers decide on; they never read the text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace zumi {

// What is known about the cause of an error.
enum class ErrorKind {
  kOther,            // nothing more is known
  kInvalidArgument,  // the caller's input was refused
  kNotFound,         // the named thing does not exist
  kIO,               // reading or writing a file, a pipe or the database failed
  kNoSpace,          // a write failed because the disk (or the quota) is full
  kHttpStatus,       // a server answered with a failure status: Error::code holds it
  kConnection,       // the connection was refused, reset, or closed before a reply
  kTransport,        // any other network failure (name lookup, TLS, protocol)
  kTimeout,          // a time limit ran out
  kCancelled,        // the caller cancelled the work
  kExitStatus,       // a command ran and ended with a failure status: Error::code holds
                     // it (128 + N for a command ended by signal N, as shells report it)
};

// An error message; the empty message means "no error".
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  int code = 0;  // kHttpStatus: the HTTP status; kExitStatus: the exit status; 0 otherwise
  // kHttpStatus: the wait the server asked for before a new attempt
  // (Retry-After); zero when it named none.
  std::chrono::milliseconds retry_after{0};

  Error() = default;
  Error(std::string m) : message(std::move(m)) {}  // NOLINT: implicit by design
  Error(const char* m) : message(m ? m : "") {}    // NOLINT
  Error(ErrorKind k, std::string m, int c = 0) : message(std::move(m)), kind(k), code(c) {}
  explicit operator bool() const { return !message.empty(); }

  // An HTTP status failure with its number.
  static Error Status(int status, std::string m) {
    return Error(ErrorKind::kHttpStatus, std::move(m), status);
  }
};

// Wraps `cause` in the words of the caller: Wrap("read", e) gives "read: <e>".
// The kind, code and wait of the cause are kept.
inline Error Wrap(std::string_view what, const Error& cause) {
  Error out = cause;
  out.message = std::string(what) + ": " + cause.message;
  return out;
}

// A value together with the error that may have prevented it.
template <class T>
struct Result {
  T value{};
  Error err;

  static Result Fail(Error e) {  // NOLINT(performance-unnecessary-value-param): moved
    Result r;
    r.err = std::move(e);
    return r;
  }
  explicit operator bool() const { return !err; }
  // The value, as for std::optional; meaningful only when there is no error.
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

}  // namespace zumi

// Errors travel as values between modules: a result and an error, never an
// exception across a module boundary.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zumi {

// An error message; the empty message means "no error".
struct Error {
  std::string message;

  Error() = default;
  Error(std::string m) : message(std::move(m)) {}         // NOLINT: implicit by design
  Error(const char* m) : message(m ? m : "") {}            // NOLINT
  explicit operator bool() const { return !message.empty(); }
};

// Wraps `cause` in the words of the caller: Wrap("read", e) gives "read: <e>".
inline Error Wrap(std::string_view what, const Error& cause) {
  return Error(std::string(what) + ": " + cause.message);
}

// A value together with the error that may have prevented it.
template <class T>
struct Result {
  T value{};
  Error err;

  static Result Fail(Error e) {
    Result r;
    r.err = std::move(e);
    return r;
  }
  explicit operator bool() const { return !err; }
};

}  // namespace zumi

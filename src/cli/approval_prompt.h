// The terminal's answers to a run's permission requests: the printer shows
// the request (cli/printer.h), this reads the user's answer from the
// terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/approval.h"

namespace zumi::cli {

// The question after a request's preview.
inline constexpr const char* kPermissionQuestion =
    "  ¿Permitir? [s]í / [n]o / [t]odo en esta sesión ";
// After "n": the words the model reads with the refusal.
inline constexpr const char* kDenialMessageQuestion = "  Mensaje para el modelo (opcional): ";

// What one answer line means: "s"/"si"/"sí"/"y"/"yes" once, "t"/"todo"
// session, "n"/"no" deny (case and surrounding blanks ignored); none for
// anything else.
std::optional<agent::Answer> ParsePermissionAnswer(std::string_view line);

// Reads answers from the descriptor `in` (the terminal, in its line mode),
// writing its questions through `write`. The end of the input denies. A
// stopped run ends the wait at once.
class TerminalApprover : public agent::Approver {
 public:
  TerminalApprover(int in, std::function<void(std::string_view)> write)
      : in_(in), write_(std::move(write)) {}

  agent::Decision Ask(const agent::PermissionRequest& request,
                      const std::function<void()>& announce, std::stop_token stop) override;

 private:
  // One line without its line break; none at the end of the input or when
  // `stop` is requested.
  std::optional<std::string> ReadLine(std::stop_token stop);

  int in_;
  std::function<void(std::string_view)> write_;
  std::string pending_;  // read past the last line's break
};

}  // namespace zumi::cli

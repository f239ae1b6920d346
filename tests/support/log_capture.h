// Collects the process log lines while alive (they do not reach stderr then).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace zumi::testing {

class LogCapture {
 public:
  LogCapture() {
    prev_ = util::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { util::SetLogSink(std::move(prev_)); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // True when some line starts with `prefix`.
  bool HasLineStartingWith(const std::string& prefix) const {
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  util::LogSink prev_;
};

}  // namespace zumi::testing

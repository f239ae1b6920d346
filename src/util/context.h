// Cancellation shared between a run and the work it starts (model calls,
// timers): a std::stop_source that can also be waited on. Any thread may
// cancel; work that must react at once registers a std::stop_callback on
// token(), the rest looks at Cancelled() when it chooses to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zumi::util {

class CancelContext {
 public:
  // Marks the context cancelled; the callbacks registered on token() run
  // once, on the calling thread. Later calls do nothing.
  void Cancel();

  bool Cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

  // Waits up to `timeout` for cancellation; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::stop_source source_;
  std::mutex mu_;
  std::condition_variable cv_;
};

using Context = std::shared_ptr<CancelContext>;

inline Context NewContext() { return std::make_shared<CancelContext>(); }

}  // namespace zumi::util

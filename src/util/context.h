// Cancellation shared between a run and the work it starts (model calls,
// timers). Any thread may cancel; the owner looks at it when it chooses to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zumi::util {

class CancelContext {
 public:
  // Marks the context cancelled and runs the registered callbacks once, on the
  // calling thread. Later calls do nothing.
  void Cancel();

  bool Cancelled() const;

  // Runs `fn` when the context is cancelled (at once when it already is).
  // Returns an id for RemoveOnCancel; callbacks must not block.
  int OnCancel(std::function<void()> fn);
  void RemoveOnCancel(int id);

  // Waits up to `timeout` for cancellation; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  int next_id_ = 0;
  std::map<int, std::function<void()>> callbacks_;
};

using Context = std::shared_ptr<CancelContext>;

inline Context NewContext() { return std::make_shared<CancelContext>(); }

}  // namespace zumi::util

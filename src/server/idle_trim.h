// Gives freed heap memory back to the system once a burst of requests is
// over. Under concurrent load glibc's malloc keeps what many connection
// threads freed (in several arenas, and above the mmap threshold, which grows
// with the largest freed block); without a trim a server that served one
// burst keeps its peak resident size for good.
//
//   IdleTrimmer trimmer(std::chrono::milliseconds(500));
//   ... once every answer is written: trimmer.Touch();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace zumi::server {

// Bounds the number of malloc arenas for a process that serves many
// connection threads on few cores: more arenas than cores buy little
// throughput and each one keeps its own free memory. Process-wide; called
// once by the serving mode, before its threads start.
void BoundMallocArenas();

class IdleTrimmer {
 public:
  // Trims once `quiet` has passed without a Touch after the last one,
  // calling `before_trim` first (on the trimming thread) to let go of what
  // is kept only for bursts.
  explicit IdleTrimmer(std::chrono::milliseconds quiet, std::function<void()> before_trim = {});
  ~IdleTrimmer();  // stops and joins its thread
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

  // Marks activity: an answer was written, and what it held freed. Cheap;
  // wakes the trimming thread only on the first touch after a trim.
  void Touch();

  // How many times memory was trimmed (for tests).
  uint64_t trims() const;

 private:
  void Loop();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> before_trim_;
  std::atomic<uint64_t> touches_{0};
  std::atomic<bool> dirty_{false};
  std::atomic<uint64_t> trims_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace zumi::server

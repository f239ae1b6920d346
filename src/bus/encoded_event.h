// One event in its JSON text, shared read-only by every subscriber.
//
// A handle with an intrusive count. When the last holder lets go, the
// storage goes back to a free list that publishers reuse, so a steady stream
// of events costs no allocation, and a reader on another thread never frees
// into the publisher's allocator arena (the lock contention that halved the
// bus's throughput).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zumi::bus {

class EncodedEvent {
 public:
  EncodedEvent() = default;
  EncodedEvent(std::nullptr_t) {}  // NOLINT: reads like a pointer
  EncodedEvent(const EncodedEvent& other) : block_(other.block_) { Retain(); }
  EncodedEvent(EncodedEvent&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  EncodedEvent& operator=(EncodedEvent other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~EncodedEvent() { Release(); }

  // An event holding `text` (copied into pooled storage) and its place
  // `seq` in the bus's order of publication (0 when it has none).
  static EncodedEvent Make(std::string_view text, uint64_t seq = 0);

  uint64_t seq() const { return block_->seq; }
  const std::string& operator*() const { return block_->text; }
  const std::string* operator->() const { return &block_->text; }
  const std::string* get() const { return block_ ? &block_->text : nullptr; }
  explicit operator bool() const { return block_ != nullptr; }
  friend bool operator==(const EncodedEvent& e, std::nullptr_t) { return e.block_ == nullptr; }

  struct Block {
    std::atomic<int> refs{1};
    std::string text;
    uint64_t seq = 0;
    Block* next = nullptr;  // in a free list
  };

 private:
  explicit EncodedEvent(Block* block) : block_(block) {}
  void Retain() {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release();

  Block* block_ = nullptr;
};

}  // namespace zumi::bus

#include "bus/encoded_event.h"

namespace zumi::bus {
namespace {

using Block = EncodedEvent::Block;

// Storage larger than this is freed rather than kept (a tool's whole output
// may travel in one event).
constexpr size_t kMaxPooledCapacity = 4096;
// Blocks a thread keeps in its own list; the rest go back to the allocator.
constexpr size_t kMaxLocalBlocks = 8192;

// Blocks released by any thread. Pushes use compare-and-swap; a publisher
// takes the whole list at once with one exchange, so no ABA problem arises.
std::atomic<Block*> g_returned{nullptr};

struct LocalList {
  Block* head = nullptr;
  size_t size = 0;
  ~LocalList() {
    while (head) {
      Block* next = head->next;
      delete head;
      head = next;
    }
  }
};
thread_local LocalList t_free;

Block* TakeBlock() {
  if (t_free.head == nullptr) {
    Block* all = g_returned.exchange(nullptr, std::memory_order_acquire);
    while (all) {
      Block* next = all->next;
      if (t_free.size < kMaxLocalBlocks) {
        all->next = t_free.head;
        t_free.head = all;
        ++t_free.size;
      } else {
        delete all;
      }
      all = next;
    }
  }
  if (Block* b = t_free.head) {
    t_free.head = b->next;
    --t_free.size;
    b->next = nullptr;
    b->refs.store(1, std::memory_order_relaxed);
    return b;
  }
  return new Block;
}

void ReturnBlock(Block* b) {
  if (b->text.capacity() > kMaxPooledCapacity) {
    delete b;
    return;
  }
  Block* head = g_returned.load(std::memory_order_relaxed);
  do {
    b->next = head;
  } while (!g_returned.compare_exchange_weak(head, b, std::memory_order_release,
                                             std::memory_order_relaxed));
}

}  // namespace

EncodedEvent EncodedEvent::Make(std::string_view text, uint64_t seq) {
  Block* b = TakeBlock();
  b->text.assign(text.data(), text.size());
  b->seq = seq;
  return EncodedEvent(b);
}

void EncodedEvent::Release() {
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ReturnBlock(block_);
  block_ = nullptr;
}

}  // namespace zumi::bus

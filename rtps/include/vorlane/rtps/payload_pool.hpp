#pragma once
// Sample-sized byte buffers kept for reuse. A large sample that gets a fresh allocation every time
// is mapped, faulted in page by page and unmapped again by the allocator, which costs far more than
// copying it; a buffer that comes back is already mapped and warm.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorlane::rtps {

// Owned by one endpoint and used under its lock. A buffer serves a sample when nobody else holds it
// and its capacity is at least the sample's size and at most twice that, so a pool never pins much
// more memory than the samples that pass through it.
class PayloadPool {
 public:
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

  explicit PayloadPool(std::size_t capacity) : capacity_(capacity) { buffers_.reserve(capacity); }

  // A kept buffer of `size` bytes (contents unspecified), taken out of the pool; none when no free
  // buffer fits.
  Buffer take(std::size_t size) {
    const auto it = best_fit(size);
    if (it == buffers_.end()) return nullptr;
    Buffer b = std::move(*it);
    buffers_.erase(it);
    prepare(*b, size);
    return b;
  }

  // A buffer of `size` bytes that the pool keeps a reference to and reuses once every other holder
  // has let go, so buffers handed on (delivered samples) come back by themselves.
  Buffer lend(std::size_t size) {
    if (const auto it = best_fit(size); it != buffers_.end()) {
      prepare(**it, size);
      return *it;
    }
    auto b = std::make_shared<std::vector<std::uint8_t>>(size);
    keep(b);
    return b;
  }

  // Keeps a buffer for a later take.
  void give_back(Buffer b) {
    if (b) keep(std::move(b));
  }

  // Lets go of every kept buffer; those still in use elsewhere stay alive there.
  void clear() { buffers_.clear(); }

  std::size_t size() const { return buffers_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Bytes the kept buffers hold, in use or not.
  std::size_t held_bytes() const {
    std::size_t n = 0;
    for (const auto& b : buffers_) n += b->capacity();
    return n;
  }

 private:
  // A count of one is only the pool: no datagram, reader or application still looks at the bytes,
  // and nobody can take a new reference while the owner's lock is held.
  static bool is_free(const Buffer& b) { return b.use_count() == 1; }

  std::vector<Buffer>::iterator best_fit(std::size_t size) {
    auto best = buffers_.end();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
      const std::size_t cap = (*it)->capacity();
      if (!is_free(*it) || cap < size || cap / 2 > size) continue;
      if (best == buffers_.end() || cap < (*best)->capacity()) best = it;
    }
    return best;
  }

  // A full pool makes room by dropping its oldest free buffer, so it follows changing sample sizes.
  void keep(Buffer b) {
    if (buffers_.size() < capacity_) {
      buffers_.push_back(std::move(b));
      return;
    }
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
      if (!is_free(*it)) continue;
      buffers_.erase(it);
      buffers_.push_back(std::move(b));
      return;
    }
  }

  static void prepare(std::vector<std::uint8_t>& b, std::size_t size) {
    // use_count() is a relaxed read: order our writes after the last holder's release of the bytes.
    std::atomic_thread_fence(std::memory_order_acquire);
    b.resize(size);
  }

  std::size_t capacity_;
  std::vector<Buffer> buffers_;
};

}  // namespace vorlane::rtps

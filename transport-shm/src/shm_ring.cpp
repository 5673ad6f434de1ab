#include "vorlane/transport/shm_ring.hpp"

#include <atomic>
#include <cstring>

namespace vorlane::transport {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'S', 'H', 'M'};

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

ShmRing::ShmRing(std::byte* base, std::uint64_t capacity, std::uint64_t max_datagram)
    : base_(base), capacity_(capacity), max_datagram_(max_datagram) {}

void ShmRing::write_header() {
  std::memcpy(base_ + kMagicAt, kMagic, 4);
  const std::uint32_t version = kVersion;
  std::memcpy(base_ + kVersionAt, &version, 4);
  std::atomic_ref<std::uint64_t>(*word(kCapacityAt)).store(capacity_, std::memory_order_release);
}

bool ShmRing::header_matches() const {
  std::uint32_t version = 0;
  std::memcpy(&version, base_ + kVersionAt, 4);
  return std::memcmp(base_ + kMagicAt, kMagic, 4) == 0 && version == kVersion &&
         header_capacity() == capacity_;
}

std::uint64_t ShmRing::header_capacity() const {
  return std::atomic_ref<std::uint64_t>(*word(kCapacityAt)).load(std::memory_order_acquire);
}

void ShmRing::record_process(std::size_t pid_at, std::size_t start_at, std::size_t ns_at, const Owner& p) {
  std::atomic_ref<std::uint64_t>(*word(start_at)).store(p.start, std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>(*word(ns_at)).store(p.pid_ns, std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + pid_at))
      .store(p.pid, std::memory_order_release);
}

ShmRing::Owner ShmRing::process(std::size_t pid_at, std::size_t start_at, std::size_t ns_at) const {
  std::atomic_ref<std::uint32_t> pid(*reinterpret_cast<std::uint32_t*>(base_ + pid_at));
  Owner o;
  o.pid = pid.load(std::memory_order_acquire);
  o.start = std::atomic_ref<std::uint64_t>(*word(start_at)).load(std::memory_order_relaxed);
  o.pid_ns = std::atomic_ref<std::uint64_t>(*word(ns_at)).load(std::memory_order_relaxed);
  // A new side writing its record meanwhile: report none rather than a mix of two records.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (pid.load(std::memory_order_relaxed) != o.pid) o.pid = 0;
  return o;
}

void ShmRing::record_owner(const Owner& owner) {
  record_process(kOwnerPidAt, kOwnerStartAt, kOwnerPidNsAt, owner);
}

ShmRing::Owner ShmRing::owner() const {
  return process(kOwnerPidAt, kOwnerStartAt, kOwnerPidNsAt);
}

void ShmRing::record_consumer(const Owner& consumer) {
  record_process(kConsumerPidAt, kConsumerStartAt, kConsumerPidNsAt, consumer);
}

ShmRing::Owner ShmRing::consumer() const {
  return process(kConsumerPidAt, kConsumerStartAt, kConsumerPidNsAt);
}

void ShmRing::set_consumer_attached(bool attached) {
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + kConsumerAttachedAt))
      .store(attached ? 1 : 0, std::memory_order_release);
}

bool ShmRing::consumer_attached() const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + kConsumerAttachedAt))
             .load(std::memory_order_acquire) != 0;
}

std::uint64_t ShmRing::write_position() const {
  return std::atomic_ref<std::uint64_t>(*word(kWriteAt)).load(std::memory_order_acquire);
}

std::uint64_t ShmRing::read_position() const {
  return std::atomic_ref<std::uint64_t>(*word(kReadAt)).load(std::memory_order_acquire);
}

bool ShmRing::closed() const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + kClosedAt))
             .load(std::memory_order_acquire) != 0;
}

void ShmRing::close() {
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + kClosedAt))
      .store(1, std::memory_order_release);
  signal();
}

void ShmRing::signal() {
  std::atomic_ref<std::uint32_t>(*futex_word()).fetch_add(1, std::memory_order_acq_rel);
}

std::uint32_t* ShmRing::futex_word() const {
  return reinterpret_cast<std::uint32_t*>(base_ + kWakeAt);
}

std::uint32_t* ShmRing::room_word() const {
  return reinterpret_cast<std::uint32_t*>(base_ + kRoomAt);
}

std::atomic_ref<std::uint32_t> ShmRing::flag(std::size_t at) const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + at));
}

// Each side stores its announcement, then (after a full fence) looks at what the other side stored; the
// other side does the same in the opposite order. With both fences in one total order, at least one of
// the two sees the other's store: either the sleeper sees the frame (or the room), or the waker sees the
// sleeper.
bool ShmRing::signal_sleeper() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (flag(kConsumerSleepsAt).load(std::memory_order_relaxed) == 0) return false;
  signal();
  return true;
}

bool ShmRing::begin_sleep(std::uint32_t& seen) {
  flag(kConsumerSleepsAt).store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // After the fence: an owner that saw the announcement moves the word after this read (the sleep then
  // ends at once), or before it, and then the push it made is visible to the look below.
  seen = std::atomic_ref<std::uint32_t>(*futex_word()).load(std::memory_order_acquire);
  const std::uint64_t w = std::atomic_ref<std::uint64_t>(*word(kWriteAt)).load(std::memory_order_acquire);
  const std::uint64_t r = std::atomic_ref<std::uint64_t>(*word(kReadAt)).load(std::memory_order_relaxed);
  return w == r && !closed();
}

void ShmRing::end_sleep() {
  flag(kConsumerSleepsAt).store(0, std::memory_order_relaxed);
}

void ShmRing::begin_room_wait() {
  flag(kOwnerWaitsAt).store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ShmRing::end_room_wait() {
  flag(kOwnerWaitsAt).store(0, std::memory_order_relaxed);
}

bool ShmRing::release_room() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  auto waits = flag(kOwnerWaitsAt);
  if (waits.load(std::memory_order_relaxed) == 0) return false;
  const std::uint64_t w = std::atomic_ref<std::uint64_t>(*word(kWriteAt)).load(std::memory_order_acquire);
  const std::uint64_t r = std::atomic_ref<std::uint64_t>(*word(kReadAt)).load(std::memory_order_relaxed);
  // Until the ring is half free or empty the consumer goes on popping without waking anyone, and the
  // ring does empty while the owner waits and pushes nothing. Half the ring takes any frame that does not
  // have to wrap (capacity holds two of the largest); an owner that still finds no room announces again
  // and is woken when the ring is empty, which takes a frame even where it has to wrap.
  const std::uint64_t used = w - r;
  if (used != 0 && used > capacity_ / 2) return false;
  if (waits.exchange(0, std::memory_order_relaxed) == 0) return false;
  std::atomic_ref<std::uint32_t>(*room_word()).fetch_add(1, std::memory_order_release);
  return true;
}

std::expected<void, SendError> ShmRing::push(std::span<const std::uint8_t> payload, int checks) {
  const std::uint64_t length = payload.size();
  // The marker value must never appear as a length.
  if (length >= kWrapMarker) return std::unexpected(SendError::payload_too_large(length, max_datagram_));
  const std::uint64_t need = length + 4;
  std::atomic_ref<std::uint64_t> write(*word(kWriteAt));
  std::atomic_ref<std::uint64_t> read(*word(kReadAt));
  std::string_view last_failure;
  int failures = 0;
  for (;;) {
    const std::uint64_t w = write.load(std::memory_order_relaxed);
    const std::uint64_t r = read.load(std::memory_order_acquire);
    // A consumer that reports having read more than was written gets no room at all.
    const std::uint64_t used = w - r;
    const std::uint64_t free = used > capacity_ ? 0 : capacity_ - used;
    if (free < need) {
      last_failure = kFull;
    } else {
      const std::uint64_t f = w % capacity_;
      const std::uint64_t tail = capacity_ - f;
      if (tail >= need) {
        const std::uint32_t l32 = static_cast<std::uint32_t>(length);
        std::memcpy(ring() + f, &l32, 4);
        if (length != 0) std::memcpy(ring() + f + 4, payload.data(), length);
        write.store(w + need, std::memory_order_release);
        return {};
      }
      if (free >= tail + need) {
        if (tail >= 4) {
          const std::uint32_t marker = kWrapMarker;
          std::memcpy(ring() + f, &marker, 4);
        }
        write.store(w + tail, std::memory_order_release);
        continue;
      }
      last_failure = kFullAtWrap;
    }
    if (++failures >= checks) return std::unexpected(SendError::io(last_failure));
    cpu_pause();
  }
}

ShmRing::Pop ShmRing::pop(std::vector<std::uint8_t>& out) {
  std::atomic_ref<std::uint64_t> write(*word(kWriteAt));
  std::atomic_ref<std::uint64_t> read(*word(kReadAt));
  // Every field is read once into a local: the producer may change the shared copy at any time.
  const std::uint64_t w = write.load(std::memory_order_acquire);
  std::uint64_t r = read.load(std::memory_order_relaxed);
  // Each skip below shrinks w - r, so this ends; the bound only documents that.
  for (int step = 0; step < 8; ++step) {
    if (w == r) return Pop::Empty;
    const std::uint64_t used = w - r;
    if (used > capacity_) return Pop::Broken;
    const std::uint64_t f = r % capacity_;
    const std::uint64_t tail = capacity_ - f;
    std::uint32_t length = 0;
    if (tail >= 4) {
      if (used < 4) return Pop::Broken;
      std::memcpy(&length, ring() + f, 4);
    }
    if (tail < 4 || length == kWrapMarker || length > max_datagram_) {
      // The rest of this lap is unused (or holds a frame no sender may write): skip to the ring's start,
      // which a well-behaved producer has already passed.
      if (used < tail) return Pop::Broken;
      r += tail;
      read.store(r, std::memory_order_release);
      continue;
    }
    const std::uint64_t need = std::uint64_t{length} + 4;
    if (need > tail || need > used) return Pop::Broken;
    // One copy straight out of the ring, without zero-filling the buffer first.
    const std::uint8_t* frame = ring() + f + 4;
    out.assign(frame, frame + length);
    read.store(r + need, std::memory_order_release);
    return Pop::Frame;
  }
  return Pop::Broken;
}

}  // namespace vorlane::transport

#pragma once
// The single-producer, single-consumer byte ring that lives in one shared-memory segment. It only
// touches the memory it is given, so the same code serves the mapped segment, tests and fuzzing.
//
// The other process can write anything into the segment. The producer therefore never writes outside
// the ring whatever the positions say, and the consumer validates every position and length before it
// reads, reporting a segment it cannot make sense of as broken instead of following it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vorlane/transport/transport.hpp"

namespace vorlane::transport {

class ShmRing {
 public:
  static constexpr std::size_t kHeaderSize = 128;
  // 2: consumers sleep on a wake word that every push and the close move, not on the write position.
  // 3: the owner records who it is, so that consumers can tell when it died without closing.
  // 4: a consumer marks itself attached, so that an owner does not push into a ring nobody drains.
  // 5: the consumer records who it is too, so that an owner can tell a dead consumer from a slow one.
  // 6: a consumer announces that it is about to sleep, and only then is it woken; an owner that found
  //    the ring full announces that it waits for room, and the consumer wakes it once there is some.
  static constexpr std::uint32_t kVersion = 6;
  static constexpr std::uint32_t kWrapMarker = 0xFFFFFFFEu;
  static constexpr int kPushChecks = 1025;
  // Header offsets.
  static constexpr std::size_t kMagicAt = 0, kVersionAt = 4, kCapacityAt = 8, kWriteAt = 16, kReadAt = 24,
                               kClosedAt = 32, kWakeAt = 36, kOwnerPidAt = 40, kOwnerStartAt = 48,
                               kOwnerPidNsAt = 56, kConsumerAttachedAt = 64, kConsumerPidAt = 68,
                               kConsumerStartAt = 72, kConsumerPidNsAt = 80, kConsumerSleepsAt = 88,
                               kOwnerWaitsAt = 92, kRoomAt = 96;
  // Why a push found no room; anything else a push reports is not about room.
  static constexpr std::string_view kFull = "shm ring full, reader too slow";
  static constexpr std::string_view kFullAtWrap = "shm ring full near wraparound";
  static bool full(const SendError& e) {
    return e.kind == SendError::Kind::Io && (e.text == kFull || e.text == kFullAtWrap);
  }

  // A process on one side of the segment, the owner's or the consumer's: its pid, its start time (clock ticks
  // after boot, as in /proc/<pid>/stat, so that a reused pid is not taken for it) and the inode of its pid
  // namespace (a pid means something only inside that namespace). pid 0 means that no such side has attached
  // yet.
  struct Owner {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
    std::uint64_t pid_ns = 0;
    bool operator==(const Owner&) const = default;
  };

  // base points at kHeaderSize + capacity bytes aligned to 8; capacity must be non-zero.
  ShmRing(std::byte* base, std::uint64_t capacity, std::uint64_t max_datagram);

  // Creator only, on zero-filled memory.
  void write_header();
  // Magic, version and the capacity this side expects.
  bool header_matches() const;
  std::uint64_t header_capacity() const;

  // Appends one frame, spinning briefly while the ring is full; never sleeps and never wakes anyone.
  std::expected<void, SendError> push(std::span<const std::uint8_t> payload, int checks = kPushChecks);

  enum class Pop { Frame, Empty, Broken };
  // Takes the next frame into out (resized to its length). Empty when nothing is ready; Broken when the
  // positions or a length cannot have been written by a well-behaved producer.
  Pop pop(std::vector<std::uint8_t>& out);

  std::uint64_t write_position() const;
  std::uint64_t read_position() const;
  bool closed() const;
  // Marks the ring closed and moves the wake word, so that a consumer that found it open just before
  // does not go to sleep on a value nothing will change again. Callers then wake the word's sleepers.
  void close();
  // Moves the wake word unconditionally; callers then wake its sleepers. For a close or a local wake.
  void signal();
  // Owner, after a push: moves the wake word only when a consumer announced that it sleeps, and says
  // whether it did, so that callers make the wake-up system call only then. A consumer that keeps up
  // costs the owner no system call per frame.
  bool signal_sleeper();
  // The word consumers sleep on: read it before looking at the ring, sleep only while it still holds
  // that value.
  std::uint32_t* futex_word() const;

  // Consumer, after a pop found nothing: announces that it is going to sleep on the wake word, reads the
  // word into `seen` and looks at the ring once more. True when it may sleep on `seen` (still nothing to
  // take, not closed); either way the announcement stands until end_sleep. The second look is what keeps
  // a wake-up from being lost: an owner that pushed before the announcement is seen by it, one that
  // pushed after sees the announcement and moves the word.
  bool begin_sleep(std::uint32_t& seen);
  void end_sleep();

  // Owner, with no room for a frame: announces that it waits for room on room_word. Read the word after
  // this and try the push again before sleeping on it, as a consumer does with begin_sleep.
  void begin_room_wait();
  void end_room_wait();
  std::uint32_t* room_word() const;
  // Consumer, after a pop: when the owner waits for room and there is enough now (half the ring, or all
  // of it), withdraws the owner's announcement, moves the room word and says so; callers then wake it.
  // Waking once per announcement, not per frame, keeps a full ring of small frames from costing the
  // consumer a system call each.
  bool release_room();
  std::uint64_t capacity() const { return capacity_; }

  // Consumer only: set at open, cleared at close. An owner reads it to decide whether frames it pushes
  // will be taken out by anyone.
  void set_consumer_attached(bool attached);
  bool consumer_attached() const;
  // Consumer only, at open and before it marks itself attached: a consumer killed without closing
  // leaves the mark set, and only its record lets the owner find out.
  void record_consumer(const Owner& consumer);
  Owner consumer() const;

  // Owner only, at open: the start time and namespace are published before the pid.
  void record_owner(const Owner& owner);
  // Whatever the other process last wrote; a pid that changed while the record was read comes back as 0.
  Owner owner() const;

 private:
  std::uint8_t* ring() const { return reinterpret_cast<std::uint8_t*>(base_) + kHeaderSize; }
  std::uint64_t* word(std::size_t at) const { return reinterpret_cast<std::uint64_t*>(base_ + at); }
  std::atomic_ref<std::uint32_t> flag(std::size_t at) const;
  void record_process(std::size_t pid_at, std::size_t start_at, std::size_t ns_at, const Owner& p);
  Owner process(std::size_t pid_at, std::size_t start_at, std::size_t ns_at) const;

  std::byte* base_;
  std::uint64_t capacity_;
  std::uint64_t max_datagram_;
};

}  // namespace vorlane::transport

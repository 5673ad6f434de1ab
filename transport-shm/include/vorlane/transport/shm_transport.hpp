#pragma once
// One direction of same-host traffic through a POSIX shared-memory segment: the Owner pushes frames
// into the segment's ring, the Consumer takes them out. Both processes may open in either order; a lock
// file serialises creation against attachment.
//
// The segment, its link file and its lock file live in a directory only this user can write; every
// name, and every directory on the way to it, is opened without following links and checked to belong
// to us before it is used. Each side removes the names it is responsible for when it closes.
//
// The other process may die without closing or shrink the segment under us; neither takes this process
// down: a consumer notices a dead owner (recv then says "shm owner terminated"), and a truncated segment
// makes both sides fail their calls with "shm segment truncated".

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/transport/shm_ring.hpp"
#include "vorlane/transport/transport.hpp"

namespace vorlane::transport {

struct PosixShmConfig {
  std::filesystem::path flink_dir;
  // Longest wait of one recv; absent waits until a frame arrives or the owner ends (closes, or dies:
  // a waiting consumer looks after the owner process every kOwnerCheckInterval).
  std::optional<std::chrono::nanoseconds> recv_timeout;
  std::uint64_t capacity = 1048576;
  std::uint64_t max_datagram = 65536;
  // Longest wait for the lock file, so a process that hangs while holding it cannot stall every open.
  std::chrono::milliseconds lock_timeout{2000};
};

enum class ShmRole : std::uint8_t { Owner = 0, Consumer = 1 };

struct PosixShmError {
  enum class Kind { Segment, Io, HeaderMismatch, Invalid };
  Kind kind = Kind::Io;
  std::string_view text;  // the step (Segment, Io) or the fixed message (Invalid)
  int error_number = 0;   // Segment, Io

  std::string message() const;
  bool operator==(const PosixShmError&) const = default;
};

using ShmId = std::array<std::uint8_t, 16>;

// The names one pair of ids uses: N = hex(owner) + "-" + hex(consumer).
struct ShmNames {
  std::string base;         // N
  std::string link_file;    // N + ".shm"
  std::string lock_file;    // N + ".lock"
  std::string object_name;  // "/vr-" + N

  static ShmNames of(const ShmId& owner, const ShmId& consumer);
};

// Removes a shared-memory object by name; the result is not reported.
void shm_unlink_by_os_id(std::string_view name);

class PosixShmTransport final : public Transport {
 public:
  using Result = std::expected<PosixShmTransport, PosixShmError>;

  static constexpr std::chrono::milliseconds kOwnerCheckInterval{100};

  static Result open(const ShmId& owner_id, const ShmId& consumer_id, const PosixShmConfig& config,
                     ShmRole role);

  PosixShmTransport(PosixShmTransport&& o) noexcept;
  PosixShmTransport& operator=(PosixShmTransport&&) = delete;
  PosixShmTransport(const PosixShmTransport&) = delete;
  ~PosixShmTransport() override;

  // Owner only: callers check the role (send does). Fails when the ring still has no room after
  // `checks` looks (spinning in between).
  std::expected<void, SendError> push_frame(std::span<const std::uint8_t> bytes,
                                            int checks = ShmRing::kPushChecks);
  // Owner only: like push_frame, but a full ring makes it sleep until the consumer makes room. It gives up
  // (with the full ring's error) once the consumer has taken nothing for `patience`, or has detached, and
  // at once (with "shm push cancelled") when `cancel` is set and wake_room called: the calling thread is
  // blocked meanwhile, so it must be one that may wait.
  std::expected<void, SendError> push_frame_waiting(std::span<const std::uint8_t> bytes,
                                                    std::chrono::nanoseconds patience,
                                                    const std::atomic<bool>& cancel);
  // Ends an owner's wait in push_frame_waiting, so that it looks at its cancel flag.
  void wake_room();

  std::expected<void, SendError> send(const rtps::Locator& destination,
                                      std::span<const std::uint8_t> bytes) override;
  std::expected<ReceivedDatagram, RecvError> recv() override;
  // Like recv, into a buffer the caller keeps from one frame to the next: no allocation per frame.
  std::expected<void, RecvError> recv_into(std::vector<std::uint8_t>& frame);
  rtps::Locator local_locator() const override { return local_; }

  // Owner: whether a consumer has the segment open now. One that died without closing still counts
  // here; consumer_gone tells it apart.
  bool consumer_attached() const;
  // Owner: the consumer marked itself attached, and the process it recorded has ended since (or the
  // record cannot be believed). Looks at /proc on every call: callers pace it.
  bool consumer_gone() const;
  // Ends a consumer's wait in recv at once (it returns a timeout when nothing came), so that a thread
  // blocked there can be joined without waiting out its timeout.
  void wake();

  rtps::Locator peer_locator() const { return peer_; }
  ShmRole role() const { return role_; }
  bool created() const { return created_; }
  const ShmNames& names() const { return names_; }

 private:
  enum class OwnerState : std::uint8_t { Running, Ended, Invalid };

  PosixShmTransport(void* mapping, std::size_t mapped, int guard, int dir_fd, ShmNames names,
                    const PosixShmConfig& config, ShmRole role, bool created, const ShmId& owner,
                    const ShmId& consumer, std::uint64_t object_ino);

  // Pauses of the spin before a waiting push sleeps: about as long as the consumer takes for a frame.
  static constexpr int kSpinChecks = 256;

  bool truncated() const;
  // Whether the object our name leads to is still the one mapped here.
  bool named_object_is_ours() const;
  // Consumer: whether the owner closed or died, looking at its process at most every kOwnerCheckInterval.
  OwnerState owner_state();
  // Whether the process a side recorded still runs, judged only within our own pid namespace.
  OwnerState judge(const ShmRing::Owner& record) const;

  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  int guard_ = -1;   // the mapping's slot in the SIGBUS guard
  int dir_fd_ = -1;  // the checked directory; names are removed relative to it
  ShmNames names_;
  PosixShmConfig config_;
  ShmRole role_;
  bool created_;
  std::uint64_t object_ino_ = 0;
  bool broken_ = false;       // the consumer found positions or an owner record it cannot trust
  std::uint64_t pid_ns_ = 0;  // inode of this process's pid namespace, 0 when unknown
  std::chrono::steady_clock::time_point next_owner_check_{};
  OwnerState owner_seen_ = OwnerState::Running;
  std::atomic<bool> wake_requested_{false};
  rtps::Locator local_;
  rtps::Locator peer_;
  ShmRing ring_;
};

}  // namespace vorlane::transport

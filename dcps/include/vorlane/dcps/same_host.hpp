#pragma once
// Writers and readers of our own participants on this host exchange user data through shared memory:
// one segment per (writer, reader) pair, the writer's side owning it. The tracker holds each pair's
// state; the network path stays whenever a pair is not bound, so a pair that fails only costs speed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"
#include "vorlane/transport/shm_transport.hpp"

namespace vorlane::dcps {

// One open side of a pair's segment. Pushes are serialised here; the writer's send order already
// serialises them per writer, this only keeps a second caller from corrupting the ring.
//
// The owner's pushes come from whoever sends (a writing thread, the tick, a receive thread answering an
// ACKNACK), often under an endpoint's lock, so they never wait on the consumer: a frame goes straight into
// the ring while it has room and nothing queued before it, else into the segment's backlog, and a thread
// of the segment's own ("vrln-shm-push", started the first time the ring is full) moves the backlog into
// the ring as the consumer makes room, sleeping meanwhile. A consumer that takes nothing for
// kPushPatience, or a backlog beyond its bounds, fails the pushes from then on and the pair goes back to
// the network; reliability repairs what the backlog held.
class ShmSegment {
 public:
  // Long enough for a reader's process that is busy, swapped out or briefly stopped; one that died is
  // found sooner (consumer_gone).
  static constexpr std::chrono::milliseconds kPushPatience{10000};
  static constexpr std::size_t kBacklogFrames = 65536;
  static constexpr std::size_t kBacklogBytes = 64u << 20;

  explicit ShmSegment(transport::PosixShmTransport t) : t_(std::move(t)) {}
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  transport::ShmRole role() const { return t_.role(); }
  bool consumer_attached() const { return t_.consumer_attached(); }
  // Owner: the consumer that marked itself attached has died without closing.
  bool consumer_gone() const { return t_.consumer_gone(); }
  std::expected<void, transport::SendError> push(std::span<const std::uint8_t> bytes);
  // The same, taking the bytes only when they go into the backlog; on an error they are left as they were.
  std::expected<void, transport::SendError> push(std::vector<std::uint8_t>&& bytes);
  // Owner: why the backlog could not be moved into the ring, after which every push fails.
  std::optional<transport::SendError> push_failure() const;
  // Owner: frames waiting in the backlog (or being pushed from it).
  std::size_t backlog() const;
  // Consumer side, from one thread at a time.
  std::expected<transport::ReceivedDatagram, transport::RecvError> recv();
  std::expected<void, transport::RecvError> recv_into(std::vector<std::uint8_t>& frame);
  void wake() { t_.wake(); }
  // Whether a frame has gone through since the segment was opened: a pair that carried anything worked,
  // and its next failure starts the backoff afresh.
  bool carried() const { return carried_.load(std::memory_order_relaxed); }

 private:
  // Pushes straight into the ring when nothing is queued and it has room; else queues make() (the bytes
  // to keep), made outside the lock when it `copies`.
  template <typename Make>
  std::expected<void, transport::SendError> push_or_queue(std::span<const std::uint8_t> bytes, bool copies,
                                                          Make&& make);
  void drain_backlog();

  mutable std::mutex push_mutex_;
  std::condition_variable backlog_ready_;
  std::deque<std::vector<std::uint8_t>> backlog_;
  std::size_t backlog_bytes_ = 0;
  bool pushing_ = false;  // the thread holds a frame it took from the backlog
  bool stopping_ = false;
  std::optional<transport::SendError> failed_;
  std::atomic<bool> cancel_{false};
  std::thread pusher_;
  std::atomic<bool> carried_{false};
  transport::PosixShmTransport t_;
};

// Times are the runtime's clock (time since it started): the tracker never reads a clock itself.
using ShmClock = std::chrono::nanoseconds;

struct ShmPending {};
struct ShmBound {
  std::shared_ptr<ShmSegment> segment;
  transport::ShmRole role = transport::ShmRole::Owner;
};
struct ShmFailed {
  std::string reason;
  ShmClock retry_at{};  // when the pair is opened again
};
using ShmPairState = std::variant<ShmPending, ShmBound, ShmFailed>;

// How long a pair stays on the network after its n-th failure in a row (n >= 1): 1 s, doubling up to 30 s.
ShmClock shm_retry_delay(std::uint32_t failures_in_a_row);

// What a pair went through, kept across its retries.
struct ShmPairHistory {
  std::uint32_t failures_in_a_row = 0;  // since it last carried a frame
  std::uint64_t failures = 0;           // over its whole life
  std::string last_failure;
};

struct ShmPairKey {
  rtps::Guid writer;
  rtps::Guid reader;
  auto operator<=>(const ShmPairKey&) const = default;
};

struct ShmPairEntry {
  ShmPairKey key;
  ShmPairState state;
};

class SameHostTracker {
 public:
  // False when the pair is already known, in whatever state.
  bool register_pending(const rtps::Guid& writer, const rtps::Guid& reader);
  // Only a pending pair moves on; false for one that is unknown (removed meanwhile) or already decided.
  bool mark_bound(const rtps::Guid& writer, const rtps::Guid& reader, std::shared_ptr<ShmSegment> segment,
                  transport::ShmRole role);
  // Any known pair can fail; its segment, if any, is dropped here. It is due for another try at
  // now + shm_retry_delay(its failures in a row); a segment that carried frames resets that count first.
  bool mark_failed(const rtps::Guid& writer, const rtps::Guid& reader, std::string reason, ShmClock now);
  // Failed pairs whose retry time has come move back to pending; the caller opens each one again.
  std::vector<ShmPairKey> take_due_retries(ShmClock now);
  bool remove(const rtps::Guid& writer, const rtps::Guid& reader);
  // Every pair with this endpoint on either side; returns how many went.
  std::size_t remove_endpoint(const rtps::Guid& endpoint);
  // Every pair with an endpoint of this participant.
  std::size_t remove_participant(const rtps::GuidPrefix& prefix);
  void clear();

  std::optional<ShmPairState> state_of(const rtps::Guid& writer, const rtps::Guid& reader) const;
  // The segment of a bound pair whose consumer has attached: where a writer sends instead of the network.
  std::shared_ptr<ShmSegment> ready_owner_segment(const rtps::Guid& writer, const rtps::Guid& reader) const;
  std::optional<ShmPairHistory> history_of(const rtps::Guid& writer, const rtps::Guid& reader) const;
  std::vector<ShmPairEntry> snapshot() const;
  std::size_t size() const;

 private:
  struct Entry {
    ShmPairState state;
    ShmPairHistory history;
  };
  // Segments leave the table under the lock but are closed after it, so that a close waiting for the
  // pair's lock file never holds up senders.
  mutable std::shared_mutex mutex_;
  std::map<ShmPairKey, Entry> pairs_;
};

// ---- pairing -------------------------------------------------------------------------------------

// Equal first four prefix bytes mean the same host (see make_participant_guid_prefix).
bool same_host_prefix(const rtps::GuidPrefix& a, const rtps::GuidPrefix& b);
// What a pair's segment looks like; `lookup` reads TMPDIR and VORLANE_SHM_MAX_DATAGRAM.
using ShmEnvLookup = std::optional<std::string_view> (*)(std::string_view name, void* context);
transport::PosixShmConfig same_host_shm_config(const rtps::GuidPrefix& own, ShmEnvLookup lookup,
                                               void* context);
transport::PosixShmConfig same_host_shm_config(const rtps::GuidPrefix& own);
// VORLANE_SHM_MAX_DATAGRAM: a decimal count with an optional leading "+"; anything else is 65536.
std::uint64_t parse_shm_max_datagram(std::optional<std::string_view> value);

struct ShmPairError {
  // "shm: flink_dir create failed", "shm: open_owner failed" or "shm: open_consumer failed".
  std::string_view text;
  std::string cause;  // what the segment said
};

// Opens the pair's segment, the writer's side as owner, the reader's as consumer; ids are the two
// GUIDs in wire order.
std::expected<std::shared_ptr<ShmSegment>, ShmPairError> open_pair_segment(
    const rtps::Guid& writer, const rtps::Guid& reader, transport::ShmRole role,
    const transport::PosixShmConfig& config);

}  // namespace vorlane::dcps

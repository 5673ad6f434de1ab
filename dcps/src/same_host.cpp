/*
 * Carries frames between a writer and a reader on one host over a shared-memory segment, and
 * tracks each writer/reader pair's state. ShmSegment writes a frame straight into its ring when
 * nothing is queued. Otherwise it keeps the frame in a bounded backlog that a lazily started
 * thread pushes out in order, and that thread's first failure is stored and refuses every later
 * push. SameHostTracker holds one entry per pair. The entry moves from pending to bound or failed
 * and, once a failed pair's backoff has passed, back to pending for another try. The free
 * functions build the per-host segment configuration from the environment and open a pair's
 * segment.
 */
#include "vorlane/dcps/same_host.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace vorlane::dcps {

ShmSegment::~ShmSegment() {
  {
    // stopping_ is set under push_mutex_, so drain_backlog cannot miss it between its check and
    // its wait on backlog_ready_.
    std::lock_guard lock(push_mutex_);
    stopping_ = true;
  }
  // cancel_ is the flag drain_backlog passes to push_frame_waiting, and it is set only after
  // stopping_.
  cancel_.store(true, std::memory_order_release);
  backlog_ready_.notify_all();
  // The thread exists only if some frame ever had to be queued, since push_or_queue starts it
  // lazily.
  if (pusher_.joinable()) {
    t_.wake_room();
    pusher_.join();
  }
}

// The bytes are copied only if the frame must be queued; a frame that goes straight into the ring
// is never copied.
std::expected<void, transport::SendError> ShmSegment::push(std::span<const std::uint8_t> bytes) {
  return push_or_queue(bytes, /*copies=*/true,
                       [&] { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

// The vector is moved from only when the frame is queued; a direct push or a refusal leaves the
// caller's vector as it was.
std::expected<void, transport::SendError> ShmSegment::push(std::vector<std::uint8_t>&& bytes) {
  return push_or_queue(bytes, /*copies=*/false, [&] { return std::move(bytes); });
}

// Order is kept by writing directly into the ring only when nothing is queued or in flight in
// drain_backlog; otherwise a new frame would overtake older ones. A full ring sends the frame to
// the backlog, and any other ring error goes back to the caller without queuing.
template <typename Make>
std::expected<void, transport::SendError> ShmSegment::push_or_queue(std::span<const std::uint8_t> bytes,
                                                                    bool copies, Make&& make) {
  std::unique_lock lock(push_mutex_);
  // refuse returns the stored failure, or a full backlog: adding this frame would make more than
  // kBacklogFrames frames or more than kBacklogBytes bytes.
  auto refuse = [&]() -> std::optional<transport::SendError> {
    if (failed_) return failed_;
    if (backlog_.size() >= kBacklogFrames || backlog_bytes_ + bytes.size() > kBacklogBytes)
      return transport::SendError::io("shm backlog full, reader too slow");
    return std::nullopt;
  };
  if (failed_) return std::unexpected(*failed_);
  if (backlog_.empty() && !pushing_) {
    // No spin: a full ring is the backlog's business, not the caller's.
    auto r = t_.push_frame(bytes, 1);
    if (r) {
      // carried_ records that the segment has moved at least one frame; mark_failed reads it to
      // restart the run of consecutive failures.
      carried_.store(true, std::memory_order_relaxed);
      return r;
    }
    if (!transport::ShmRing::full(r.error())) return r;
  }
  if (auto refused = refuse()) return std::unexpected(*refused);
  // The draining thread starts with the first frame that has to be queued. If the thread cannot be
  // created, the frame is refused rather than left in a backlog nothing drains.
  if (!pusher_.joinable()) {
    try {
      pusher_ = std::thread([this] { drain_backlog(); });
    } catch (const std::system_error&) {
      return std::unexpected(transport::SendError::io("shm: push thread failed"));
    }
  }
  std::vector<std::uint8_t> kept;
  if (copies) {
    // A copy of 64 KiB made under the lock would hold up the thread that drains the backlog. Another
    // caller may queue meanwhile, or the thread fail: the checks again, and a refusal drops only the copy.
    lock.unlock();
    kept = make();
    lock.lock();
    if (auto refused = refuse()) return std::unexpected(*refused);
  } else {
    // Taken only now that nothing can refuse it any more.
    kept = make();
  }
  // backlog_bytes_ is the sum of the queued frame sizes; drain_backlog subtracts each frame as it
  // takes it.
  backlog_bytes_ += kept.size();
  backlog_.push_back(std::move(kept));
  lock.unlock();
  // Notified after unlocking, so the woken thread does not block at once on push_mutex_.
  backlog_ready_.notify_one();
  return {};
}

// Pushes queued frames one at a time until the destructor sets stopping_, sleeping on
// backlog_ready_ while the backlog is empty.
void ShmSegment::drain_backlog() {
  pthread_setname_np(pthread_self(), "vrln-shm-push");
  std::unique_lock lock(push_mutex_);
  while (!stopping_) {
    if (backlog_.empty()) {
      backlog_ready_.wait(lock);
      continue;
    }
    std::vector<std::uint8_t> frame = std::move(backlog_.front());
    backlog_.pop_front();
    backlog_bytes_ -= frame.size();
    // pushing_ marks a frame taken off the backlog but not yet in the ring, so push_or_queue keeps
    // queuing behind it and backlog() still counts it. The lock is released for the waiting push
    // so that callers can queue meanwhile.
    pushing_ = true;
    lock.unlock();
    auto r = t_.push_frame_waiting(frame, kPushPatience, cancel_);
    lock.lock();
    pushing_ = false;
    if (r) {
      carried_.store(true, std::memory_order_relaxed);
      continue;
    }
    // What is left goes with the pair: the writer repairs it over the network.
    failed_ = r.error();
    backlog_.clear();
    backlog_bytes_ = 0;
  }
}

std::optional<transport::SendError> ShmSegment::push_failure() const {
  std::lock_guard lock(push_mutex_);
  return failed_;
}

std::size_t ShmSegment::backlog() const {
  std::lock_guard lock(push_mutex_);
  // Includes the frame drain_backlog is pushing, so 0 means nothing is left to send.
  return backlog_.size() + (pushing_ ? 1 : 0);
}

// Any frame received also marks the segment as having carried traffic.
std::expected<void, transport::RecvError> ShmSegment::recv_into(std::vector<std::uint8_t>& frame) {
  auto r = t_.recv_into(frame);
  if (r) carried_.store(true, std::memory_order_relaxed);
  return r;
}

std::expected<transport::ReceivedDatagram, transport::RecvError> ShmSegment::recv() {
  auto r = t_.recv();
  if (r) carried_.store(true, std::memory_order_relaxed);
  return r;
}

// The delay doubles from one second with each consecutive failure, capped at 30 s. For example, 0
// or 1 failures give 1 s, 3 give 4 s, 5 give 16 s, and 6 or more give 30 s. The loop stops at the
// cap, so huge counts cost at most five doublings.
ShmClock shm_retry_delay(std::uint32_t failures_in_a_row) {
  constexpr ShmClock kFirst = std::chrono::seconds(1), kLongest = std::chrono::seconds(30);
  ShmClock d = kFirst;
  for (std::uint32_t i = 1; i < failures_in_a_row && d < kLongest; ++i) d *= 2;
  return std::min(d, kLongest);
}

// ---- tracker -------------------------------------------------------------------------------------

bool SameHostTracker::register_pending(const rtps::Guid& writer, const rtps::Guid& reader) {
  // Adds the pair as pending; returns false and leaves the entry untouched if the pair is already
  // known, whatever its state.
  std::unique_lock lock(mutex_);
  return pairs_.try_emplace(ShmPairKey{writer, reader}, Entry{ShmPending{}, {}}).second;
}

bool SameHostTracker::mark_bound(const rtps::Guid& writer, const rtps::Guid& reader,
                                 std::shared_ptr<ShmSegment> segment, transport::ShmRole role) {
  std::unique_lock lock(mutex_);
  auto it = pairs_.find(ShmPairKey{writer, reader});
  // Only a pending pair can be bound; for an unknown, bound or failed pair nothing changes and
  // false is returned.
  if (it == pairs_.end() || !std::holds_alternative<ShmPending>(it->second.state)) return false;
  it->second.state = ShmBound{std::move(segment), role};
  return true;
}

bool SameHostTracker::mark_failed(const rtps::Guid& writer, const rtps::Guid& reader, std::string reason,
                                  ShmClock now) {
  ShmPairState old;
  {
    std::unique_lock lock(mutex_);
    auto it = pairs_.find(ShmPairKey{writer, reader});
    if (it == pairs_.end()) return false;
    auto& e = it->second;
    // A bound segment that carried traffic counts as a success, so the run restarts and this
    // failure waits only the first delay of 1 s.
    if (const auto* b = std::get_if<ShmBound>(&e.state); b && b->segment->carried())
      e.history.failures_in_a_row = 0;
    // Saturates long after the delay has: the count only says how long to wait.
    if (e.history.failures_in_a_row < UINT32_MAX) ++e.history.failures_in_a_row;
    ++e.history.failures;
    e.history.last_failure = reason;
    const ShmClock retry_at = now + shm_retry_delay(e.history.failures_in_a_row);
    // The previous state may hold the last reference to a segment. It goes into old and is
    // destroyed after mutex_ is released, so the segment's destructor, which joins its push
    // thread, does not run under the tracker's lock.
    old = std::exchange(e.state, ShmFailed{std::move(reason), retry_at});
  }
  return true;
}

std::vector<ShmPairKey> SameHostTracker::take_due_retries(ShmClock now) {
  std::vector<ShmPairKey> due;
  std::unique_lock lock(mutex_);
  for (auto& [k, e] : pairs_) {
    // Each failed pair whose retry time has come returns to pending and is reported once; later
    // calls skip it until it fails again.
    if (const auto* f = std::get_if<ShmFailed>(&e.state); f && f->retry_at <= now) {
      e.state = ShmPending{};
      due.push_back(k);
    }
  }
  return due;
}

bool SameHostTracker::remove(const rtps::Guid& writer, const rtps::Guid& reader) {
  ShmPairState old;
  std::unique_lock lock(mutex_);
  auto it = pairs_.find(ShmPairKey{writer, reader});
  if (it == pairs_.end()) return false;
  // Destroyed after the unlock, for the same reason as in mark_failed.
  old = std::move(it->second.state);
  pairs_.erase(it);
  lock.unlock();
  return true;
}

namespace {
template <typename Map, typename Pred>
std::size_t erase_where(std::shared_mutex& mutex, Map& pairs, Pred pred) {
  // Erased states collect here and are destroyed only after the lock is released; the count of
  // erased pairs is returned.
  std::vector<ShmPairState> gone;
  std::unique_lock lock(mutex);
  for (auto it = pairs.begin(); it != pairs.end();) {
    if (pred(it->first)) {
      gone.push_back(std::move(it->second.state));
      it = pairs.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  return gone.size();
}
}  // namespace

std::size_t SameHostTracker::remove_endpoint(const rtps::Guid& endpoint) {
  // Erases every pair in which the endpoint is either the writer or the reader.
  return erase_where(mutex_, pairs_,
                     [&](const ShmPairKey& k) { return k.writer == endpoint || k.reader == endpoint; });
}

std::size_t SameHostTracker::remove_participant(const rtps::GuidPrefix& prefix) {
  return erase_where(mutex_, pairs_, [&](const ShmPairKey& k) {
    return k.writer.prefix == prefix || k.reader.prefix == prefix;
  });
}

void SameHostTracker::clear() {
  (void)erase_where(mutex_, pairs_, [](const ShmPairKey&) { return true; });
}

std::optional<ShmPairState> SameHostTracker::state_of(const rtps::Guid& writer,
                                                      const rtps::Guid& reader) const {
  std::shared_lock lock(mutex_);
  auto it = pairs_.find(ShmPairKey{writer, reader});
  if (it == pairs_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<ShmPairHistory> SameHostTracker::history_of(const rtps::Guid& writer,
                                                          const rtps::Guid& reader) const {
  std::shared_lock lock(mutex_);
  auto it = pairs_.find(ShmPairKey{writer, reader});
  if (it == pairs_.end()) return std::nullopt;
  return it->second.history;
}

std::shared_ptr<ShmSegment> SameHostTracker::ready_owner_segment(const rtps::Guid& writer,
                                                                 const rtps::Guid& reader) const {
  std::shared_lock lock(mutex_);
  auto it = pairs_.find(ShmPairKey{writer, reader});
  if (it == pairs_.end()) return nullptr;
  const auto* bound = std::get_if<ShmBound>(&it->second.state);
  // A segment is returned only to the owner side of a bound pair whose segment reports
  // consumer_attached(); otherwise the result is nullptr.
  if (!bound || bound->role != transport::ShmRole::Owner || !bound->segment->consumer_attached())
    return nullptr;
  return bound->segment;
}

std::vector<ShmPairEntry> SameHostTracker::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<ShmPairEntry> out;
  out.reserve(pairs_.size());
  // Each state is copied, so a bound segment's shared_ptr in the snapshot keeps that segment alive
  // after the lock is released.
  for (const auto& [k, e] : pairs_) out.push_back(ShmPairEntry{k, e.state});
  return out;
}

std::size_t SameHostTracker::size() const {
  std::shared_lock lock(mutex_);
  return pairs_.size();
}

// ---- pairing -------------------------------------------------------------------------------------

bool same_host_prefix(const rtps::GuidPrefix& a, const rtps::GuidPrefix& b) {
  // Compares the first four bytes of each prefix only; same_host_shm_config names the per-host
  // directory after the same four bytes.
  return std::equal(a.bytes.begin(), a.bytes.begin() + 4, b.bytes.begin());
}

// A leading '+' is accepted. An absent, empty, negative, zero, non-numeric, trailing-text or
// overflowing value gives the default of 65536. For example, "+4096" gives 4096, while "4096k"
// gives 65536.
std::uint64_t parse_shm_max_datagram(std::optional<std::string_view> value) {
  constexpr std::uint64_t kDefault = 65536;
  if (!value) return kDefault;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc{} || ptr != v.data() + v.size() || n == 0) return kDefault;
  return n;
}

transport::PosixShmConfig same_host_shm_config(const rtps::GuidPrefix& own, ShmEnvLookup lookup,
                                               void* context) {
  // Lower-case hex of the first four prefix bytes, two digits each, so participants whose prefixes
  // agree there share one directory.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string host;
  for (int i = 0; i < 4; ++i) {
    host.push_back(kDigits[own.bytes[i] >> 4]);
    host.push_back(kDigits[own.bytes[i] & 0xF]);
  }
  const auto tmp = lookup("TMPDIR", context);
  // An unset or empty TMPDIR falls back to /tmp.
  const std::filesystem::path base = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : "/tmp";
  transport::PosixShmConfig c;
  c.flink_dir = base / "vorlane-shm" / host;
  c.max_datagram = parse_shm_max_datagram(lookup("VORLANE_SHM_MAX_DATAGRAM", context));
  constexpr std::uint64_t kTwoMiB = 2ULL * 1024 * 1024;
  // Absurd sizes stay absurd here; the segment refuses them at open and the pair stays on the network.
  const std::uint64_t need =
      c.max_datagram > (UINT64_MAX - 4096) / 2 ? UINT64_MAX : 2 * c.max_datagram + 4096;
  c.capacity = std::max(need, kTwoMiB);
  // Consumer threads wake on every push and on the owner's end, and a shutdown wakes them itself, so
  // the timeout only bounds how long a thread goes without looking at its pair.
  c.recv_timeout = std::chrono::seconds(1);
  return c;
}

namespace {
// Reads the process environment; the context pointer is ignored.
std::optional<std::string_view> process_env(std::string_view name, void*) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

transport::PosixShmConfig same_host_shm_config(const rtps::GuidPrefix& own) {
  return same_host_shm_config(own, &process_env, nullptr);
}

std::expected<std::shared_ptr<ShmSegment>, ShmPairError> open_pair_segment(
    const rtps::Guid& writer, const rtps::Guid& reader, transport::ShmRole role,
    const transport::PosixShmConfig& config) {
  const auto w = writer.to_bytes();
  const auto r = reader.to_bytes();
  auto t = transport::PosixShmTransport::open(w, r, config, role);
  if (!t) {
    const auto& e = t.error();
    // The transport's error text selects which of three fixed descriptions the pair error carries,
    // and the full message goes alongside it.
    const bool dir = e.text.find("flink_dir") != std::string_view::npos;
    std::string_view text = dir                                 ? "shm: flink_dir create failed"
                            : role == transport::ShmRole::Owner ? "shm: open_owner failed"
                                                                : "shm: open_consumer failed";
    return std::unexpected(ShmPairError{text, e.message()});
  }
  return std::make_shared<ShmSegment>(std::move(*t));
}

}  // namespace vorlane::dcps

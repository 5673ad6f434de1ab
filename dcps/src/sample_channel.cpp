/*
 * Passes UserSample values from SampleSender instances to one SampleReceiver through a shared,
 * mutex-guarded ChannelState. Each sender adds itself to the state's sender count and removes
 * itself on release, so the receiver reports Closed only once all senders are gone and the queue
 * is empty. Senders drop the oldest samples when the queue passes its sample or byte limit. The
 * receiver moves samples in batches into its own local_ deque and serves from there without
 * locking.
 */
#include "vorlane/dcps/sample_channel.hpp"

#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::dcps {

// A null state makes an inert sender: send returns false and dropped returns 0.
SampleSender::SampleSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

SampleSender::SampleSender(const SampleSender& other) : SampleSender(other.state_) {}

SampleSender& SampleSender::operator=(const SampleSender& other) {
  if (this != &other) {
    // The copy adds to the count for other's state before the move below releases this sender's
    // old state, so a shared count never dips to zero in between.
    SampleSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SampleSender& SampleSender::operator=(SampleSender&& other) noexcept {
  if (this != &other) {
    // The moved-from sender is left with a null state, so the count passes from it to this sender
    // unchanged.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SampleSender::~SampleSender() {
  release();
}

void SampleSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // Notifies after unlocking; a receiver in recv_timeout wakes to check whether the sender count
  // has reached zero.
  state_->ready.notify_all();
  state_.reset();
}

bool SampleSender::send(UserSample sample) const {
  if (!state_) return false;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    auto& st = *state_;
    // A sample's size is counted as range_end - range_start. For example, with max_samples 2 and
    // two samples queued, a third send drops the oldest and adds one to dropped.
    st.queued_bytes += sample.range_end - sample.range_start;
    st.queue.push_back(std::move(sample));
    // The newest sample always stays, even when it alone exceeds the byte limit.
    while (st.queue.size() > 1 &&
           (st.queue.size() > st.limits.max_samples || st.queued_bytes > st.limits.max_bytes)) {
      st.queued_bytes -= st.queue.front().range_end - st.queue.front().range_start;
      st.queue.pop_front();
      ++dropped;
    }
    if (dropped != 0) st.dropped += dropped;
  }
  // The metric is updated outside the lock.
  if (dropped != 0) monitor::rtps_metrics().samples_dropped_history_limit->add(dropped);
  state_->ready.notify_one();
  return true;
}

std::uint64_t SampleSender::dropped() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

SampleReceiver& SampleReceiver::operator=(SampleReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    local_ = std::move(other.local_);
  }
  return *this;
}

SampleReceiver::~SampleReceiver() {
  release();
}

void SampleReceiver::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // With the receiver marked gone, every later send returns false without queuing.
  state_->receiver_alive = false;
  state_->queued_bytes = 0;
  state_->queue.clear();  // nobody will read them; free the payloads now
  state_.reset();
  local_.clear();
}

// Served without the lock, since local_ belongs to this receiver alone.
bool SampleReceiver::take_local(UserSample& out) {
  if (local_.empty()) return false;
  out = std::move(local_.front());
  local_.pop_front();
  return true;
}

namespace {
// What one lock acquisition moves to the consumer: enough that a consumer keeping up takes the lock
// rarely, little enough that what it holds beside the channel's limits stays small.
constexpr std::size_t kLocalSamples = 64;
constexpr std::size_t kLocalBytes = 256 * 1024;
}  // namespace

// The caller holds the state's mutex. Takes up to kLocalSamples samples, always at least one, and
// stops once kLocalBytes is reached. With 100 KiB samples it takes three, because the third brings
// the total to 300 KiB.
void SampleReceiver::move_to_local() {
  auto& st = *state_;
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < kLocalSamples && !st.queue.empty() && (n == 0 || bytes < kLocalBytes); ++n) {
    const std::size_t b = st.queue.front().range_end - st.queue.front().range_start;
    bytes += b;
    st.queued_bytes -= b;
    local_.push_back(std::move(st.queue.front()));
    st.queue.pop_front();
  }
}

SampleReceiver::Status SampleReceiver::recv_timeout(std::chrono::milliseconds timeout, UserSample& out) {
  if (take_local(out)) return Status::Sample;
  if (!state_) return Status::Closed;
  std::unique_lock lock(state_->mutex);
  // Wakes for a queued sample or for the last sender leaving; samples still queued are handed out
  // before Closed is reported.
  state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (!state_->queue.empty()) {
    move_to_local();
    lock.unlock();
    take_local(out);
    return Status::Sample;
  }
  // Closed only when the queue is empty and no sender is left; otherwise the wait ran out and the
  // result is Timeout.
  return state_->senders == 0 ? Status::Closed : Status::Timeout;
}

std::optional<UserSample> SampleReceiver::try_recv() {
  UserSample s;
  if (take_local(s)) return s;
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    move_to_local();
  }
  take_local(s);
  return s;
}

std::uint64_t SampleReceiver::dropped() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

std::pair<SampleSender, SampleReceiver> make_sample_channel(ChannelLimits limits) {
  auto state = std::make_shared<detail::ChannelState>();
  state->limits = limits;
  return {SampleSender(state), SampleReceiver(state)};
}

}  // namespace vorlane::dcps

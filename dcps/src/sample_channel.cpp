#include "vorlane/dcps/sample_channel.hpp"

#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::dcps {

SampleSender::SampleSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

SampleSender::SampleSender(const SampleSender& other) : SampleSender(other.state_) {}

SampleSender& SampleSender::operator=(const SampleSender& other) {
  if (this != &other) {
    SampleSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SampleSender& SampleSender::operator=(SampleSender&& other) noexcept {
  if (this != &other) {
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
  }
  return *this;
}

SampleReceiver::~SampleReceiver() {
  release();
}

void SampleReceiver::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queued_bytes = 0;
  state_->queue.clear();  // nobody will read them; free the payloads now
  state_.reset();
}

SampleReceiver::Status SampleReceiver::recv_timeout(std::chrono::milliseconds timeout, UserSample& out) {
  if (!state_) return Status::Closed;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (!state_->queue.empty()) {
    out = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->queued_bytes -= out.range_end - out.range_start;
    return Status::Sample;
  }
  return state_->senders == 0 ? Status::Closed : Status::Timeout;
}

std::optional<UserSample> SampleReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  UserSample s = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->queued_bytes -= s.range_end - s.range_start;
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

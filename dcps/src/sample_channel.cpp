#include "vorlane/dcps/sample_channel.hpp"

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
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(sample));
  }
  state_->ready.notify_one();
  return true;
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
  return s;
}

std::pair<SampleSender, SampleReceiver> make_sample_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {SampleSender(state), SampleReceiver(state)};
}

}  // namespace vorlane::dcps

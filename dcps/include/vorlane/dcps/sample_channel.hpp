#pragma once
// What a local reader receives, and the unbounded FIFO that carries it to the reader's consumer.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::dcps {

struct UserSample {
  rtps::SharedBytes data;
  std::size_t range_start = 0;
  std::size_t range_end = 0;
  std::array<std::uint8_t, 16> writer_guid{};
  std::int32_t strength = 0;
  bool xcdr2 = false;
  std::array<std::uint8_t, 16> key_hash{};
  std::optional<rtps::Time> source_timestamp;
  rtps::SequenceNumber sequence_number{};
  // 0 alive; 2 disposed, 3 unregistered, 4 both: such samples carry no payload.
  std::uint8_t sample_state = 0;

  // The payload exactly as the writer's caller passed it.
  std::span<const std::uint8_t> payload() const {
    return data.span().subspan(range_start, range_end - range_start);
  }
};

// A consumer slower than its producers keeps the newest samples within these limits; the oldest go.
struct ChannelLimits {
  std::size_t max_samples = 16384;
  std::size_t max_bytes = 64 * 1024 * 1024;  // payload bytes queued
};

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<UserSample> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped = 0;
  ChannelLimits limits;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// Copies share one channel; the channel closes for the receiver when the last sender is gone.
class SampleSender {
 public:
  SampleSender() = default;
  explicit SampleSender(std::shared_ptr<detail::ChannelState> state);
  SampleSender(const SampleSender& other);
  SampleSender& operator=(const SampleSender& other);
  SampleSender(SampleSender&&) noexcept = default;
  SampleSender& operator=(SampleSender&& other) noexcept;
  ~SampleSender();

  // False when the receiver has been dropped; the sample is then discarded. A full channel drops its
  // oldest samples to make room.
  bool send(UserSample sample) const;
  // Samples the channel dropped to make room, since it was made.
  std::uint64_t dropped() const;

 private:
  void release();
  std::shared_ptr<detail::ChannelState> state_;
};

class SampleReceiver {
 public:
  enum class Status { Sample, Timeout, Closed };

  SampleReceiver() = default;
  explicit SampleReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  SampleReceiver(SampleReceiver&&) noexcept = default;
  SampleReceiver& operator=(SampleReceiver&& other) noexcept;
  SampleReceiver(const SampleReceiver&) = delete;
  SampleReceiver& operator=(const SampleReceiver&) = delete;
  ~SampleReceiver();

  // Waits up to timeout for the next sample; Closed once every sender is gone and the queue is drained.
  Status recv_timeout(std::chrono::milliseconds timeout, UserSample& out);
  std::optional<UserSample> try_recv();
  // Samples dropped because the channel was full.
  std::uint64_t dropped() const;

 private:
  void release();
  bool take_local(UserSample& out);
  void move_to_local();  // under the channel's lock
  std::shared_ptr<detail::ChannelState> state_;
  // Samples already taken off the channel in one go: a consumer that keeps up would otherwise take
  // the channel's lock, and contend with the receive thread for it, once per sample.
  std::deque<UserSample> local_;
};

std::pair<SampleSender, SampleReceiver> make_sample_channel(ChannelLimits limits = {});

}  // namespace vorlane::dcps

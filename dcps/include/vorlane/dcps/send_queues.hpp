#pragma once
// Outbound user datagrams, one FIFO per destination. Producers enqueue while they still hold the lock
// under which they produced the datagrams, which fixes the order (a write's fragments before the
// heartbeat that announces them), and send after letting go of it.
//
// Who sends: a destination whose transport cannot stall (UDP) is drained by the thread that enqueued,
// unless another thread is already draining it; every other destination (TCP, shared memory) has a
// thread of its own, so a peer that stops reading holds up only its own queue, never the writer, the
// tick, the CoAP receive thread or another peer. A queue that stays full drops its oldest datagrams;
// reliability repairs them later, as it would a datagram lost on the network.
//
// Whoever drains a queue that holds several datagrams joins them into datagrams of up to
// `coalesce_bytes` (rtps::MessageCoalescer): the fragments of one sample, a round of repairs, or the
// samples of batched writes (defer) then cost one system call and one receive per datagram, not per
// message.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "vorlane/rtps/coalesce.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/transport/transport.hpp"

namespace vorlane::dcps {

struct SendQueueLimits {
  std::size_t max_datagrams = 65536;
  std::size_t max_bytes = 32u << 20;
  // Largest datagram made by joining queued ones (0: never join).
  std::size_t coalesce_bytes = rtps::kDefaultCoalesceLimit;
};

class SendQueues {
 public:
  using SendFn = std::function<std::expected<void, transport::SendError>(const rtps::Locator&,
                                                                         std::span<const std::uint8_t>)>;
  using ErrorFn = std::function<void(const rtps::Locator&, const transport::SendError&)>;
  // Several datagrams to one destination in one go, failures reported by position.
  using SendManyFn = std::function<void(const rtps::Locator&, std::span<const std::span<const std::uint8_t>>,
                                        transport::SendFailureSink)>;

  // send: the transport set; on_error: a failed send, called on the sending thread. With send_many, an
  // inline destination that holds several datagrams when drained sends them with one call.
  SendQueues(SendFn send, ErrorFn on_error, SendQueueLimits limits = {}, SendManyFn send_many = {});
  ~SendQueues();
  SendQueues(const SendQueues&) = delete;
  SendQueues& operator=(const SendQueues&) = delete;

  // Appends each datagram to the queue of each of its targets that `wanted` accepts, in order. Cheap and
  // free of I/O: callers may hold their own locks. Returns the destinations the caller should flush.
  class Batch;
  // The datagrams' bytes are moved out, to be shared by every destination instead of copied.
  void enqueue(std::span<rtps::OutboundDatagram> datagrams, bool (*wanted)(rtps::LocatorKind), Batch& batch);
  // Sends what the batch's inline destinations hold, unless another thread is already at it; wakes the
  // threads of the others. Call without holding locks.
  void flush(Batch& batch);
  // Batched writes: like flush for destinations that cannot stall once they hold a full datagram's
  // worth, else they wait for flush_deferred, so that the samples of back-to-back writes share
  // datagrams. Call without holding locks.
  void defer(Batch& batch);
  // Sends what deferred destinations hold.
  void flush_deferred();

  // Stops and joins the destination threads; later enqueues are dropped.
  void stop();

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t threaded_destinations() const;

  struct Destination;
  // The destinations one producer touched; a handful in the common case, kept without allocating.
  class Batch {
   public:
    void clear() {
      count_ = 0;
      more_.clear();
    }
    bool empty() const { return count_ == 0 && more_.empty(); }

   private:
    friend class SendQueues;
    void add(Destination* d) {
      if (std::find(inline_.begin(), inline_.begin() + count_, d) != inline_.begin() + count_) return;
      if (count_ < inline_.size()) {
        inline_[count_++] = d;
      } else if (std::find(more_.begin(), more_.end(), d) == more_.end()) {
        more_.push_back(d);
      }
    }
    template <typename F>
    void each(F&& f) const {
      for (std::size_t i = 0; i < count_; ++i) f(inline_[i]);
      for (auto* d : more_) f(d);
    }
    std::array<Destination*, 8> inline_{};
    std::size_t count_ = 0;
    std::vector<Destination*> more_;
  };

 private:
  Destination& destination(const rtps::Locator& locator);
  void drain(Destination& d);
  void run_thread(Destination& d);

  SendFn send_;
  SendManyFn send_many_;
  ErrorFn on_error_;
  SendQueueLimits limits_;
  std::mutex deferred_mutex_;
  std::vector<Destination*> deferred_;  // each at most once (Destination::deferred)
  mutable std::mutex map_mutex_;
  std::map<rtps::Locator, std::unique_ptr<Destination>> destinations_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace vorlane::dcps

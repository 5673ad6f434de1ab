#pragma once
// The tick thread's event queue: other threads raise events through a handle; the tick thread
// keeps them in a min-heap by instant and runs whatever has come due.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

namespace vorlane::dcps {

enum class TickEvent : std::uint8_t { Iteration = 0, Housekeep = 1 };

// A monotonic instant and the event due then. Nanoseconds of 1000000000 mark the stop message.
struct RaiseMsg {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  TickEvent event = TickEvent::Iteration;

  static constexpr std::uint32_t kStopMarker = 1000000000;
  static RaiseMsg at(std::chrono::steady_clock::time_point when, TickEvent event);
  static RaiseMsg stop() { return RaiseMsg{0, kStopMarker, TickEvent::Iteration}; }
  bool is_stop() const { return nanoseconds == kStopMarker; }
  std::chrono::steady_clock::time_point instant() const;
};

namespace detail {
struct RaiseChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RaiseMsg> queue;
  std::size_t senders = 0;
};
}  // namespace detail

// The sending end kept by the runtime; copies share the channel.
class SchedulerHandle {
 public:
  SchedulerHandle() = default;
  explicit SchedulerHandle(std::shared_ptr<detail::RaiseChannel> channel);
  SchedulerHandle(const SchedulerHandle& other) : SchedulerHandle(other.channel_) {}
  SchedulerHandle& operator=(const SchedulerHandle&) = delete;
  SchedulerHandle(SchedulerHandle&& other) noexcept : channel_(std::move(other.channel_)) {}
  SchedulerHandle& operator=(SchedulerHandle&&) = delete;
  ~SchedulerHandle();

  void send(const RaiseMsg& msg) const;

 private:
  std::shared_ptr<detail::RaiseChannel> channel_;
};

class Scheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kIdleWait{250};

  Scheduler();

  SchedulerHandle handle() const { return SchedulerHandle(channel_); }

  // Moves every waiting message onto the heap without blocking; true on the stop message or when no
  // sender is left.
  bool drain_channel();
  // Pops, in heap order, every entry due at `now` and returns their events (stop markers discarded).
  std::vector<TickEvent> drain_due(TimePoint now);
  // Blocks until a message arrives, the earliest pending instant passes (the idle wait when nothing
  // is pending) or the channel closes; a received message goes onto the heap. False when closed.
  bool wait(TimePoint now);
  // The tick thread scheduling its own next events.
  void schedule(TimePoint when, TickEvent event);

  std::size_t pending() const { return heap_.size(); }
  // Entries of one kind waiting in the heap; the tick thread keeps one periodic entry per kind.
  std::size_t pending(TickEvent event) const { return counts_[static_cast<std::size_t>(event)]; }
  std::optional<TimePoint> earliest() const;

 private:
  struct Entry {
    TimePoint when;
    std::uint64_t sequence;
    TickEvent event;
    bool stop;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : sequence > o.sequence; }
  };
  void push(const RaiseMsg& msg);

  std::shared_ptr<detail::RaiseChannel> channel_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  std::uint64_t next_sequence_ = 1;
  std::size_t counts_[2] = {0, 0};
};

}  // namespace vorlane::dcps

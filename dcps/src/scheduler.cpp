/*
 * Keeps a time-ordered heap of TickEvent values, fed through a channel of RaiseMsg messages that
 * SchedulerHandle instances send from other threads. A RaiseMsg carries its instant as seconds and
 * nanoseconds, and the Scheduler turns each message into a heap entry. drain_due hands back the
 * events whose time has passed. wait sleeps on the channel until the earliest entry is due, a
 * message arrives or every handle is gone; stop messages and a closed channel tell the owner to
 * end.
 */
#include "vorlane/dcps/scheduler.hpp"

namespace vorlane::dcps {

RaiseMsg RaiseMsg::at(std::chrono::steady_clock::time_point when, TickEvent event) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Splits the time into whole seconds and nanoseconds in [0, 1e9). For example, -1.5 s gives -2 s
  // and 500000000 ns, because integer division truncates toward zero.
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return RaiseMsg{secs, static_cast<std::uint32_t>(rem), event};
}

std::chrono::steady_clock::time_point RaiseMsg::instant() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::nanoseconds(nanoseconds)));
}

SchedulerHandle::SchedulerHandle(std::shared_ptr<detail::RaiseChannel> channel)
    : channel_(std::move(channel)) {
  // Each handle counts itself as a sender; the destructor lowers the count and wakes all waiters
  // so that wait and drain_channel see the channel close.
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

SchedulerHandle::~SchedulerHandle() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
  channel_->ready.notify_all();
}

void SchedulerHandle::send(const RaiseMsg& msg) const {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->queue.push_back(msg);
  }
  channel_->ready.notify_one();
}

Scheduler::Scheduler() : channel_(std::make_shared<detail::RaiseChannel>()) {}

void Scheduler::push(const RaiseMsg& msg) {
  if (msg.is_stop()) {
    // A stop entry is stamped with the clock's epoch so that it is due at once; drain_due discards
    // it, and it never touches counts_.
    heap_.push(Entry{TimePoint{}, next_sequence_++, msg.event, true});
    return;
  }
  schedule(msg.instant(), msg.event);
}

void Scheduler::schedule(TimePoint when, TickEvent event) {
  heap_.push(Entry{when, next_sequence_++, event, false});
  // counts_ is indexed by the low bit of the event value, and drain_due undoes each increment when
  // the event comes due.
  ++counts_[static_cast<std::size_t>(event) & 1];
}

bool Scheduler::drain_channel() {
  std::deque<RaiseMsg> taken;
  bool closed;
  {
    std::lock_guard lock(channel_->mutex);
    taken.swap(channel_->queue);
    closed = channel_->senders == 0;
  }
  // Every taken message is pushed even when the channel is closed or holds a stop; a true result
  // tells the owner to stop.
  bool stop = closed;
  for (const auto& m : taken) {
    stop = stop || m.is_stop();
    push(m);
  }
  return stop;
}

std::vector<TickEvent> Scheduler::drain_due(TimePoint now) {
  std::vector<TickEvent> due;
  while (!heap_.empty() && heap_.top().when <= now) {
    const Entry e = heap_.top();
    heap_.pop();
    if (e.stop) continue;
    --counts_[static_cast<std::size_t>(e.event) & 1];
    due.push_back(e.event);
  }
  return due;
}

std::optional<Scheduler::TimePoint> Scheduler::earliest() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().when;
}

bool Scheduler::wait(TimePoint now) {
  // With nothing scheduled the wait lasts kIdleWait; otherwise it lasts until the earliest entry
  // is due.
  const TimePoint until = heap_.empty() ? now + kIdleWait : heap_.top().when;
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait_until(lock, until, [&] { return !channel_->queue.empty() || channel_->senders == 0; });
  if (!channel_->queue.empty()) {
    const RaiseMsg m = channel_->queue.front();
    channel_->queue.pop_front();
    lock.unlock();
    push(m);
    return true;
  }
  // Takes at most one queued message per call. Returns false only when the channel is empty and no
  // handle remains, so a plain timeout returns true.
  return channel_->senders != 0;
}

}  // namespace vorlane::dcps

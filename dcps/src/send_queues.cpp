#include "vorlane/dcps/send_queues.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace vorlane::dcps {

namespace {
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

// Datagrams an inline drain takes from its queue per send_many call: a 64 KiB sample's fragments to one
// reader in one or two system calls, while the queue lock is let go of between them.
constexpr std::size_t kInlineBatch = 64;
// Bytes one round takes off a queue: what the draining thread copies into joined datagrams stays small.
constexpr std::size_t kRoundBytes = 256 * 1024;

// The joined datagrams of one round, back to back in one buffer that each draining thread keeps, so
// that a round allocates nothing once warm and a thread holds at most about a round's bytes. A thread
// drains one destination at a time.
struct Joined {
  std::vector<std::uint8_t> bytes;
  // Where each datagram of the round is: joined (offset and length in `bytes`) or sent as it came.
  std::array<std::size_t, kInlineBatch> offset;
  std::array<std::span<const std::uint8_t>, kInlineBatch> views;
  std::array<bool, kInlineBatch> in_bytes;
};
thread_local Joined t_joined;

// UDP hands a datagram to the kernel or fails at once; everything else may wait on its peer.
bool sends_inline(rtps::LocatorKind kind) {
  return kind == rtps::LocatorKind::UdpV4 || kind == rtps::LocatorKind::UdpV6;
}

const char* thread_name(rtps::LocatorKind kind) {
  switch (kind) {
    case rtps::LocatorKind::Tcpv4:
    case rtps::LocatorKind::Tcpv6:
      return "vrln-send-tcp";
    case rtps::LocatorKind::Shm:
      return "vrln-send-shm";
    default:
      return "vrln-send";
  }
}
}  // namespace

struct SendQueues::Destination {
  rtps::Locator locator;
  bool threaded = false;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Payload> queue;
  std::size_t bytes = 0;
  bool busy = false;      // a thread is sending from this queue
  bool deferred = false;  // listed in SendQueues::deferred_ (guarded by deferred_mutex_)
  bool stop = false;
  std::thread worker;
};

SendQueues::SendQueues(SendFn send, ErrorFn on_error, SendQueueLimits limits, SendManyFn send_many)
    : send_(std::move(send)),
      send_many_(std::move(send_many)),
      on_error_(std::move(on_error)),
      limits_(limits) {}

SendQueues::~SendQueues() {
  stop();
}

void SendQueues::stop() {
  stopping_.store(true);
  std::vector<Destination*> all;
  {
    std::lock_guard lock(map_mutex_);
    for (auto& [l, d] : destinations_) all.push_back(d.get());
  }
  for (auto* d : all) {
    {
      std::lock_guard lock(d->mutex);
      d->stop = true;
    }
    d->ready.notify_all();
  }
  for (auto* d : all)
    if (d->worker.joinable()) d->worker.join();
}

std::size_t SendQueues::threaded_destinations() const {
  std::lock_guard lock(map_mutex_);
  return static_cast<std::size_t>(std::count_if(destinations_.begin(), destinations_.end(),
                                                [](const auto& e) { return e.second->threaded; }));
}

SendQueues::Destination& SendQueues::destination(const rtps::Locator& locator) {
  std::lock_guard lock(map_mutex_);
  auto& slot = destinations_[locator];
  if (!slot) {
    slot = std::make_unique<Destination>();
    slot->locator = locator;
    slot->threaded = !sends_inline(locator.kind);
    if (slot->threaded && !stopping_.load()) {
      Destination* d = slot.get();
      slot->worker = std::thread([this, d] { run_thread(*d); });
    }
  }
  return *slot;
}

void SendQueues::enqueue(std::span<rtps::OutboundDatagram> datagrams, bool (*wanted)(rtps::LocatorKind),
                         Batch& batch) {
  if (stopping_.load(std::memory_order_relaxed)) return;
  for (auto& datagram : datagrams) {
    if (!datagram.targets || datagram.targets->empty()) continue;
    Payload payload;
    for (const auto& target : *datagram.targets) {
      if (!wanted(target.kind)) continue;
      if (!payload) payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(datagram.bytes));
      auto& d = destination(target);
      {
        std::lock_guard lock(d.mutex);
        d.queue.push_back(payload);
        d.bytes += payload->size();
        // Full: the oldest go, as a congested network would lose them; reliability sends them again.
        while (d.queue.size() > 1 &&
               (d.queue.size() > limits_.max_datagrams || d.bytes > limits_.max_bytes)) {
          d.bytes -= d.queue.front()->size();
          d.queue.pop_front();
          dropped_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      batch.add(&d);
    }
  }
}

void SendQueues::flush(Batch& batch) {
  batch.each([this](Destination* d) {
    if (d->threaded) {
      d->ready.notify_one();
    } else {
      drain(*d);
    }
  });
  batch.clear();
}

void SendQueues::flush_deferred() {
  // Swapped with the list, so that both keep their capacity: the CoAP loop calls this once per batch of
  // received requests and the tick once per iteration, and neither should allocate for it.
  thread_local std::vector<Destination*> due;
  due.clear();
  {
    std::lock_guard lock(deferred_mutex_);
    due.swap(deferred_);
    for (auto* d : due) d->deferred = false;
  }
  for (auto* d : due) drain(*d);
}

void SendQueues::defer(Batch& batch) {
  batch.each([this](Destination* d) {
    if (d->threaded) {
      d->ready.notify_one();
      return;
    }
    std::size_t queued;
    {
      std::lock_guard lock(d->mutex);
      queued = d->bytes;
    }
    if (limits_.coalesce_bytes == 0 || queued >= limits_.coalesce_bytes) {
      drain(*d);
      return;
    }
    std::lock_guard lock(deferred_mutex_);
    if (!d->deferred) {
      d->deferred = true;
      deferred_.push_back(d);
    }
  });
  batch.clear();
}

void SendQueues::drain(Destination& d) {
  std::unique_lock lock(d.mutex);
  if (d.busy) return;  // whoever sends now also sends what we added
  d.busy = true;
  std::array<Payload, kInlineBatch> taken;
  Joined& joined = t_joined;
  rtps::MessageCoalescer coalescer(limits_.coalesce_bytes);
  while (!d.queue.empty() && !d.stop) {
    std::size_t n = 0;
    std::size_t bytes = 0;
    for (; n < kInlineBatch && !d.queue.empty() && (n == 0 || bytes < kRoundBytes); ++n) {
      taken[n] = std::move(d.queue.front());
      d.queue.pop_front();
      d.bytes -= taken[n]->size();
      bytes += taken[n]->size();
    }
    lock.unlock();
    // Runs of joinable messages become one datagram; the rest go as they are, without a copy.
    joined.bytes.clear();
    std::size_t out = 0;
    bool open = false;  // the datagram out - 1 takes more
    for (std::size_t i = 0; i < n; ++i) {
      const std::span<const std::uint8_t> m = *taken[i];
      if (open && coalescer.append(joined.bytes, m)) continue;
      open = limits_.coalesce_bytes != 0 && i + 1 < n && m.size() < limits_.coalesce_bytes;
      joined.in_bytes[out] = open;
      joined.offset[out] = joined.bytes.size();
      joined.views[out] = m;
      if (open) open = coalescer.start(joined.bytes, m);
      ++out;
    }
    // Spans into `bytes` only now that it has stopped growing; each copied datagram ends where the
    // next copied one begins.
    std::size_t end = joined.bytes.size();
    for (std::size_t i = out; i-- > 0;) {
      if (!joined.in_bytes[i]) continue;
      joined.views[i] =
          std::span<const std::uint8_t>(joined.bytes).subspan(joined.offset[i], end - joined.offset[i]);
      end = joined.offset[i];
    }
    if (!d.threaded && send_many_ && out > 1) {
      send_many_(d.locator, std::span(joined.views.data(), out),
                 [&](std::size_t, const transport::SendError& e) { on_error_(d.locator, e); });
    } else {
      for (std::size_t i = 0; i < out; ++i)
        if (auto r = send_(d.locator, joined.views[i]); !r) on_error_(d.locator, r.error());
    }
    for (std::size_t i = 0; i < n; ++i) taken[i].reset();
    lock.lock();
  }
  d.busy = false;
}

void SendQueues::run_thread(Destination& d) {
  pthread_setname_np(pthread_self(), thread_name(d.locator.kind));
  std::unique_lock lock(d.mutex);
  while (!d.stop) {
    d.ready.wait(lock, [&] { return d.stop || !d.queue.empty(); });
    lock.unlock();
    drain(d);
    lock.lock();
  }
}

}  // namespace vorlane::dcps

/*
 * Wraps byte transports so that the DCPS layer sees one transport with several legs, and adds
 * traffic counters to some of them. counted() puts a CountedTransport around TCP and shared-memory
 * transports, which forwards every call and updates that kind's metrics. LayeredUserTransport
 * keeps its legs in preference order and sends each datagram through the first leg whose locator
 * kind matches the destination. On the first recv() it starts one thread for each distinct
 * transport, and those threads feed a single bounded queue that recv() drains.
 * preferred_locators() uses the same leg order to choose which of a peer's announced locators to
 * use.
 */
#include "vorlane/dcps/layered_transport.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::dcps {

namespace {
// Datagrams waiting for recv(); beyond this a leg drops, as a full socket buffer would.
constexpr std::size_t kInboundLimit = 4096;

// Decorator that forwards every call to inner_ and records packet, byte and error counts in the
// metrics set it was given.
class CountedTransport final : public transport::Transport {
 public:
  CountedTransport(std::shared_ptr<transport::Transport> inner, const monitor::TransportMetrics& m)
      : inner_(std::move(inner)), m_(m) {}

  // Only a successful send counts packets and bytes, and any failure counts one send error; the
  // result is passed back unchanged.
  std::expected<void, transport::SendError> send(const rtps::Locator& destination,
                                                 std::span<const std::uint8_t> bytes) override {
    auto r = inner_->send(destination, bytes);
    if (r) {
      m_.packets_sent->inc();
      m_.bytes_sent->add(bytes.size());
    } else {
      m_.send_errors->inc();
    }
    return r;
  }
  // A failed receive, such as a timeout, updates no counter; a successful one counts one packet
  // and the bytes of its payload.
  std::expected<transport::ReceivedDatagram, transport::RecvError> recv() override {
    auto r = inner_->recv();
    if (r) {
      m_.packets_received->inc();
      m_.bytes_received->add(r->data.size());
    }
    return r;
  }
  rtps::Locator local_locator() const override { return inner_->local_locator(); }
  std::vector<rtps::Locator> local_locators() const override { return inner_->local_locators(); }

 private:
  std::shared_ptr<transport::Transport> inner_;
  // Held by reference, so the metrics object must outlive this wrapper.
  const monitor::TransportMetrics& m_;
};

}  // namespace

std::shared_ptr<transport::Transport> counted(std::shared_ptr<transport::Transport> inner) {
  // The kind of the inner transport's first local locator decides which metrics family is used;
  // TCP over IPv4 and IPv6 share the "tcp" counters.
  switch (inner->local_locator().kind) {
    case rtps::LocatorKind::Tcpv4:
    case rtps::LocatorKind::Tcpv6:
      return std::make_shared<CountedTransport>(std::move(inner), monitor::transport_metrics("tcp"));
    case rtps::LocatorKind::Shm:
      return std::make_shared<CountedTransport>(std::move(inner), monitor::transport_metrics("shm"));
    // Any other kind is returned as it is, without the counting wrapper.
    default:
      return inner;
  }
}

// Each leg's kind comes from its transport's first local locator, and the order of the vector sets
// the preference rank used by rank_of and preferred_locators.
LayeredUserTransport::LayeredUserTransport(std::vector<std::shared_ptr<transport::Transport>> legs) {
  legs_.reserve(legs.size());
  for (auto& t : legs) {
    const auto kind = t->local_locator().kind;
    legs_.push_back(Leg{std::move(t), kind});
  }
}

LayeredUserTransport::LayeredUserTransport(std::vector<Leg> legs) : legs_(std::move(legs)) {}

// One transport may back several legs; duplicates are dropped while first-seen order is kept, so
// receivers and locators are produced once per transport.
std::vector<transport::Transport*> LayeredUserTransport::transports() const {
  std::vector<transport::Transport*> out;
  for (const auto& l : legs_)
    if (std::find(out.begin(), out.end(), l.transport.get()) == out.end()) out.push_back(l.transport.get());
  return out;
}

// The receive threads check stop_ only between recv() calls, so join waits until each leg's
// current recv() returns.
LayeredUserTransport::~LayeredUserTransport() {
  stop_.store(true);
  for (auto& t : receivers_) t.join();
}

transport::Transport* LayeredUserTransport::leg_for(rtps::LocatorKind kind) const {
  for (const auto& l : legs_)
    if (l.kind == kind) return l.transport.get();
  return nullptr;
}

// Returns the index of the first leg of that kind, or legs_.size() when no leg has it, so a
// smaller number means a more preferred kind.
std::size_t LayeredUserTransport::rank_of(rtps::LocatorKind kind) const {
  for (std::size_t i = 0; i < legs_.size(); ++i)
    if (legs_[i].kind == kind) return i;
  return legs_.size();
}

std::expected<void, transport::SendError> LayeredUserTransport::send(const rtps::Locator& destination,
                                                                     std::span<const std::uint8_t> bytes) {
  if (auto* t = leg_for(destination.kind)) return t->send(destination, bytes);
  return std::unexpected(transport::SendError::unsupported_locator());
}

void LayeredUserTransport::send_many(const rtps::Locator& destination,
                                     std::span<const std::span<const std::uint8_t>> datagrams,
                                     transport::SendFailureSink failed) {
  if (auto* t = leg_for(destination.kind)) return t->send_many(destination, datagrams, failed);
  for (std::size_t i = 0; i < datagrams.size(); ++i) failed(i, transport::SendError::unsupported_locator());
}

// Starts one thread per distinct transport. Each thread blocks in its leg's recv() and appends
// successful datagrams to inbound_ under inbound_mutex_.
void LayeredUserTransport::start_receivers() {
  const auto all = transports();
  for (std::size_t i = 0; i < all.size(); ++i) {
    receivers_.emplace_back([this, i, t = all[i]] {
      const std::string name = "vrln-layered-recv-" + std::to_string(i);
      // Linux thread names hold at most 15 characters plus the terminator, so longer names are
      // cut.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      auto& leg = *t;
      while (!stop_.load(std::memory_order_relaxed)) {
        auto got = leg.recv();
        // Receive errors are dropped and the loop calls recv() again.
        if (!got) continue;
        std::lock_guard lock(inbound_mutex_);
        // When kInboundLimit datagrams are already waiting, the new datagram is discarded rather
        // than blocking this leg.
        if (inbound_.size() >= kInboundLimit) continue;
        inbound_.push_back(std::move(*got));
        inbound_ready_.notify_one();
      }
    });
  }
}

std::expected<transport::ReceivedDatagram, transport::RecvError> LayeredUserTransport::recv() {
  // Receivers start lazily on the first recv(), and call_once makes sure that happens only once
  // even when recv() is called from several threads.
  std::call_once(receivers_started_, [this] { start_receivers(); });
  std::unique_lock lock(inbound_mutex_);
  // Waits at most one second, so that a caller polling recv() regains control regularly even when
  // no leg delivers anything.
  if (!inbound_ready_.wait_for(lock, std::chrono::seconds(1), [&] { return !inbound_.empty(); }))
    return std::unexpected(transport::RecvError::timeout());
  auto out = std::move(inbound_.front());
  inbound_.pop_front();
  return out;
}

rtps::Locator LayeredUserTransport::local_locator() const {
  // With no legs this is a default-constructed Locator; otherwise it is the first leg's locator.
  return legs_.empty() ? rtps::Locator{} : legs_.front().transport->local_locator();
}

std::vector<rtps::Locator> LayeredUserTransport::local_locators() const {
  std::vector<rtps::Locator> out;
  for (auto* t : transports()) out.push_back(t->local_locator());
  return out;
}

// Picks the best-ranked kind among the peer's locators and returns every announced locator of that
// kind. For example, with legs [Shm, Tcpv4] and announced [tcp A, shm B, shm C], best is 0 and the
// result is [B, C]. It is empty when no announced kind has a leg.
std::vector<rtps::Locator> preferred_locators(const LayeredUserTransport& legs,
                                              std::span<const rtps::Locator> announced) {
  std::size_t best = legs.legs().size();
  for (const auto& l : announced) best = std::min(best, legs.rank_of(l.kind));
  std::vector<rtps::Locator> out;
  if (best == legs.legs().size()) return out;
  const auto kind = legs.legs()[best].kind;
  for (const auto& l : announced)
    if (l.kind == kind) out.push_back(l);
  return out;
}

}  // namespace vorlane::dcps

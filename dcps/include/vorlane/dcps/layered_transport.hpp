#pragma once
// The runtime's user transports, one leg per locator kind: a destination goes out on the leg of its
// kind, so a runtime can be reached over UDP and TCP (or shared memory) at once. The runtime drives
// each leg's receive side itself, without a queue in between; recv() here serves other callers.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vorlane/transport/transport.hpp"

namespace vorlane::dcps {

struct Leg {
  std::shared_ptr<transport::Transport> transport;
  rtps::LocatorKind kind = rtps::LocatorKind::Invalid;
};

class LayeredUserTransport final : public transport::Transport {
 public:
  // Each leg's kind is its transport's local locator kind; legs keep the order given, which is also the
  // order of preference when a peer can be reached on several kinds.
  explicit LayeredUserTransport(std::vector<std::shared_ptr<transport::Transport>> legs);
  // Legs with their kinds given: one transport may serve two kinds (a dual-stack UDPv6 socket also sends
  // to UDPv4), and is then read once.
  explicit LayeredUserTransport(std::vector<Leg> legs);
  // Each transport once, in leg order: what the receive threads read.
  std::vector<transport::Transport*> transports() const;
  ~LayeredUserTransport() override;
  LayeredUserTransport(const LayeredUserTransport&) = delete;
  LayeredUserTransport& operator=(const LayeredUserTransport&) = delete;

  std::expected<void, transport::SendError> send(const rtps::Locator& destination,
                                                 std::span<const std::uint8_t> bytes) override;
  void send_many(const rtps::Locator& destination, std::span<const std::span<const std::uint8_t>> datagrams,
                 transport::SendFailureSink failed) override;
  // Waits up to a second for a datagram of any leg. The first call starts one receive thread per leg.
  std::expected<transport::ReceivedDatagram, transport::RecvError> recv() override;
  rtps::Locator local_locator() const override;
  std::vector<rtps::Locator> local_locators() const override;

  const std::vector<Leg>& legs() const { return legs_; }
  transport::Transport* leg_for(rtps::LocatorKind kind) const;
  // Position of a kind in the order of preference; legs().size() when no leg has it.
  std::size_t rank_of(rtps::LocatorKind kind) const;

 private:
  void start_receivers();

  std::vector<Leg> legs_;
  std::once_flag receivers_started_;
  std::atomic<bool> stop_{false};
  std::mutex inbound_mutex_;
  std::condition_variable inbound_ready_;
  std::deque<transport::ReceivedDatagram> inbound_;
  std::vector<std::thread> receivers_;
};

// A transport that does not count its own datagrams (TCP, shared memory), counted under its kind's
// dds_transport_* series; UDP counts itself and is returned unchanged.
std::shared_ptr<transport::Transport> counted(std::shared_ptr<transport::Transport> inner);

// Of the locators a remote endpoint announced, those of the kind it shares with `legs` that comes first
// in their order: a peer reachable over UDP and TCP gets each datagram once, not once per kind.
std::vector<rtps::Locator> preferred_locators(const LayeredUserTransport& legs,
                                              std::span<const rtps::Locator> announced);

}  // namespace vorlane::dcps

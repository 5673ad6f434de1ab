#pragma once
// Shared memory as a user transport of its own (the SHM kind of user_transports): a runtime is reached
// at a locator carrying its identity, and every peer that sends to it owns one segment towards it.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vorlane/dcps/same_host.hpp"
#include "vorlane/transport/shm_transport.hpp"
#include "vorlane/transport/transport.hpp"

namespace vorlane::dcps {

// GuidPrefix, then the domain id big-endian.
transport::ShmId shm_identity(const rtps::GuidPrefix& prefix, std::uint32_t domain_id);

// Which of a datagram's locators the same-host path served already (see DcpsRuntime::shm_divert).
struct ShmDivert {
  bool served = false;
  bool skips(const rtps::Locator&) const { return served; }
};

class ShmUserTransport final : public transport::Transport {
 public:
  ShmUserTransport(const rtps::GuidPrefix& prefix, std::uint32_t domain_id, transport::PosixShmConfig config);
  ~ShmUserTransport() override;
  ShmUserTransport(const ShmUserTransport&) = delete;
  ShmUserTransport& operator=(const ShmUserTransport&) = delete;

  // Opens (once) the segment we own towards the peer the locator names, and the one it owns towards us.
  std::expected<void, transport::SendError> send(const rtps::Locator& destination,
                                                 std::span<const std::uint8_t> bytes) override;
  // Waits up to a second for a frame of any peer.
  std::expected<transport::ReceivedDatagram, transport::RecvError> recv() override;
  rtps::Locator local_locator() const override { return local_; }

  // A participant announced this locator: take its frames from now on. Other kinds are ignored.
  void add_peer(const rtps::Locator& peer);
  // Stops the receive threads; recv() then only drains what is queued.
  void close();
  std::size_t peers_receiving() const;

 private:
  struct Receiver {
    std::shared_ptr<ShmSegment> segment;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void receive_from(std::shared_ptr<ShmSegment> segment, std::shared_ptr<std::atomic<bool>> done);

  transport::ShmId identity_;
  rtps::Locator local_;
  transport::PosixShmConfig config_;
  std::mutex owners_mutex_;
  std::map<transport::ShmId, std::shared_ptr<ShmSegment>> owners_;
  mutable std::mutex receivers_mutex_;
  std::map<transport::ShmId, Receiver> receivers_;
  bool closed_ = false;  // under receivers_mutex_
  std::atomic<bool> stop_{false};
  std::mutex inbound_mutex_;
  std::condition_variable inbound_ready_;
  std::deque<transport::ReceivedDatagram> inbound_;
};

}  // namespace vorlane::dcps

#pragma once
// The I/O loop around one CoapEndpoint: one thread, one UDP socket, batched receives and sends, the
// endpoint's timers, and the DDS readers of its paths, which wake it instead of keeping a thread each.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorlane/bridge/daemon/dtls_layer.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/dcps/runtime.hpp"

namespace vorlane::bridge {

// A path's DDS reader as the loop takes its samples.
struct LoopReader {
  std::size_t topic = 0;  // index into the endpoint's topics
  dcps::SampleReceiver samples;
  std::shared_ptr<dcps::AsyncWaker> waker;
};

struct LoopOptions {
  std::uint64_t max_message_size = 1152;
  // Tell datagrams sent to a multicast group from unicast ones (the socket has joined a group)...
  bool detect_multicast = false;
  // ...and hand them to the endpoint; with several loops on one port only one answers discovery.
  bool answer_multicast = false;
  // The participant the endpoint publishes through: the DDS writes of one batch of received requests
  // leave together, in shared datagrams, before the batch's answers (none: each write leaves at once).
  dcps::DcpsRuntime* batch_writes = nullptr;
};

class CoapLoop {
 public:
  using LogFn = std::function<void(const RequestFailure&)>;

  // Takes ownership of the bound socket; fails with the system error text. A loop without readers gets
  // its samples from the loop that has them (deliver), so that every loop's observers are notified.
  // With a DTLS layer the socket carries coaps://: every datagram passes through the layer both ways.
  static std::expected<std::unique_ptr<CoapLoop>, std::string> create(int socket,
                                                                      std::unique_ptr<CoapEndpoint> endpoint,
                                                                      std::vector<LoopReader> readers,
                                                                      LoopOptions options, LogFn log,
                                                                      std::unique_ptr<DtlsLayer> dtls = {});
  ~CoapLoop();
  CoapLoop(const CoapLoop&) = delete;
  CoapLoop& operator=(const CoapLoop&) = delete;

  // Serves until stop() is called.
  void run();
  // From any thread: run returns soon after.
  void stop();
  // Loops that get a copy of every sample this loop takes from its readers.
  void forward_to(std::vector<CoapLoop*> siblings) { siblings_ = std::move(siblings); }
  // From another loop's thread: a sample for this loop's observers.
  void deliver(std::size_t topic, const dcps::UserSample& sample);

 private:
  struct Wake;
  CoapLoop() = default;
  void receive_batch(Outbox& out);
  void take_samples(Outbox& out);
  void flush(Outbox& out);
  void send(Outbox& out);
  std::optional<Clock::time_point> next_deadline() const;
  void arm_wakers();

  int socket_ = -1;
  int epoll_ = -1;
  std::shared_ptr<Wake> wake_;
  std::unique_ptr<CoapEndpoint> endpoint_;
  std::unique_ptr<DtlsLayer> dtls_;
  Outbox wire_;  // ciphertext, with a DTLS layer
  std::vector<LoopReader> readers_;
  LogFn log_;
  LoopOptions options_;
  std::vector<CoapLoop*> siblings_;
  std::mutex inbox_mutex_;
  std::vector<std::pair<std::size_t, dcps::UserSample>> inbox_;
  std::vector<std::pair<std::size_t, dcps::UserSample>> inbox_taken_;
  std::vector<std::uint8_t> control_;
  std::atomic<bool> stopping_{false};
  std::size_t buffer_size_ = 0;
  std::vector<std::uint8_t> buffers_;
};

}  // namespace vorlane::bridge

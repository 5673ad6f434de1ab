#pragma once
// The I/O loop around one CoapEndpoint: one thread, one UDP socket, batched receives and sends, the
// endpoint's timers, and the DDS readers of its paths, which wake it instead of keeping a thread each.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/dcps/runtime.hpp"

namespace vorlane::bridge {

// A path's DDS reader as the loop takes its samples.
struct LoopReader {
  std::size_t topic = 0;  // index into the endpoint's topics
  dcps::SampleReceiver samples;
  std::shared_ptr<dcps::AsyncWaker> waker;
};

class CoapLoop {
 public:
  using LogFn = std::function<void(const RequestFailure&)>;

  // Takes ownership of the bound socket; fails with the system error text.
  static std::expected<std::unique_ptr<CoapLoop>, std::string> create(int socket, std::unique_ptr<CoapEndpoint> endpoint,
                                                                     std::vector<LoopReader> readers,
                                                                     std::uint64_t max_message_size, LogFn log);
  ~CoapLoop();
  CoapLoop(const CoapLoop&) = delete;
  CoapLoop& operator=(const CoapLoop&) = delete;

  // Serves until stop() is called.
  void run();
  // From any thread: run returns soon after.
  void stop();

 private:
  struct Wake;
  CoapLoop() = default;
  void receive_batch(Outbox& out);
  void take_samples(Outbox& out);
  void flush(Outbox& out);
  void arm_wakers();

  int socket_ = -1;
  int epoll_ = -1;
  std::shared_ptr<Wake> wake_;
  std::unique_ptr<CoapEndpoint> endpoint_;
  std::vector<LoopReader> readers_;
  LogFn log_;
  std::atomic<bool> stopping_{false};
  std::size_t buffer_size_ = 0;
  std::vector<std::uint8_t> buffers_;
};

}  // namespace vorlane::bridge

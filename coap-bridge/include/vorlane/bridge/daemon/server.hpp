#pragma once
// The running bridge: one CoAP I/O loop, one DCPS runtime and the service threads around them.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlane/bridge/daemon/bridge_metrics.hpp"
#include "vorlane/bridge/daemon/coap_loop.hpp"
#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/bridge/daemon/daemon_error.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/bridge/daemon/socket_address.hpp"
#include "vorlane/bridge/message.hpp"
#include "vorlane/bridge_security/ctx.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/foundation/thread.hpp"

namespace vorlane::bridge {

struct BridgeState;

class DaemonHandle {
 public:
  DaemonHandle() = default;
  DaemonHandle(DaemonHandle&&) noexcept;
  DaemonHandle& operator=(DaemonHandle&&) noexcept;
  ~DaemonHandle();

  // Stops and joins every bridge thread; idempotent.
  void shutdown();

  const std::string& local_address() const { return local_address_; }
  const std::optional<std::string>& admin_address() const { return admin_address_; }
  std::shared_ptr<std::atomic<bool>> stop_flag() const { return stop_; }
  std::shared_ptr<std::atomic<bool>> reload_flag() const { return reload_; }
  std::shared_ptr<std::atomic<bool>> ready_flag() const { return ready_; }
  const BridgeMetrics& metrics() const { return metrics_; }
  std::shared_ptr<dcps::DcpsRuntime> runtime() const { return runtime_; }

 private:
  friend std::expected<DaemonHandle, DaemonError> start(DaemonConfig config);

  std::string local_address_;
  std::optional<std::string> admin_address_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> reload_;
  std::shared_ptr<std::atomic<bool>> ready_;
  std::vector<std::shared_ptr<CoapLoop>> loops_;
  std::vector<foundation::JoinHandle> loop_threads_;
  std::optional<foundation::JoinHandle> admin_thread_;
  std::optional<foundation::JoinHandle> otlp_thread_;
  // Raised only once the CoAP loops have ended, so that the flush thread's last flush carries the
  // last requests.
  std::shared_ptr<std::atomic<bool>> otlp_stop_;
  BridgeMetrics metrics_;
  std::shared_ptr<dcps::DcpsRuntime> runtime_;
};

std::expected<DaemonHandle, DaemonError> start(DaemonConfig config);

}  // namespace vorlane::bridge

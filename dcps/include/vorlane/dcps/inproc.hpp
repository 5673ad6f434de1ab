#pragma once
// Runtimes of one process that peer without a socket between them (RuntimeConfig::inproc_peering):
// each finds the others of its domain and SPDP group here, learns their participant and endpoints
// straight from their objects and receives their user datagrams through its own queue. The network
// path stays as it is; what arrives twice the reliable readers and writers take once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vorlane/dcps/runtime_config.hpp"

namespace vorlane::dcps {
class DcpsRuntime;
}

namespace vorlane::dcps::inproc {

// What the runtimes' own threads reach a peer through, closed at the start of the peer's shutdown.
// A thread holding a peer's shared_ptr could end up with the last reference and run the peer's
// destructor; that destructor looks up its own peers, may in turn end the last reference to the
// runtime of the very thread it runs on, and that runtime's destructor would then join its own thread.
class Gate {
 public:
  explicit Gate(DcpsRuntime* runtime) : runtime_(runtime) {}
  // Runs f on the runtime unless it has closed; shutdown waits for calls in flight.
  template <typename F>
  void with(F&& f) {
    std::shared_lock lock(mutex_);
    if (runtime_ != nullptr) f(*runtime_);
  }
  void close() {
    std::unique_lock lock(mutex_);
    runtime_ = nullptr;
  }

 private:
  std::shared_mutex mutex_;
  DcpsRuntime* runtime_;
};

struct Entry {
  std::weak_ptr<DcpsRuntime> runtime;
  std::uint32_t domain_id = 0;
  Ipv4 spdp_multicast_group{};
  std::shared_ptr<Gate> gate;
};

// Adds a started runtime; it stays listed until it is destroyed (entries of dead runtimes are pruned
// by the next look-up).
void register_runtime(const std::shared_ptr<DcpsRuntime>& runtime, std::uint32_t domain_id,
                      const Ipv4& spdp_multicast_group, std::shared_ptr<Gate> gate);

// The live runtimes of the domain and group other than `self`. The registry's lock is held only while
// the list is copied: the runtimes are locked, and used, after it is released, so that a runtime whose
// destruction a caller's reference ends may look up its peers again.
std::vector<std::shared_ptr<DcpsRuntime>> peers(std::uint32_t domain_id, const Ipv4& spdp_multicast_group,
                                                const DcpsRuntime* self = nullptr);
// The gates of the same runtimes, for the runtimes' own threads.
std::vector<std::shared_ptr<Gate>> gates(std::uint32_t domain_id, const Ipv4& spdp_multicast_group,
                                         const Gate* self);

}  // namespace vorlane::dcps::inproc

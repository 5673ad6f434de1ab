#pragma once
// Runtimes of one process that peer without a socket between them (RuntimeConfig::inproc_peering):
// each finds the others of its domain and SPDP group here, learns their participant and endpoints
// straight from their objects and receives their user datagrams through its own queue. The network
// path stays as it is; what arrives twice the reliable readers and writers take once.

#include <cstdint>
#include <memory>
#include <vector>

#include "vorlane/dcps/runtime_config.hpp"

namespace vorlane::dcps {
class DcpsRuntime;
}

namespace vorlane::dcps::inproc {

struct Entry {
  std::weak_ptr<DcpsRuntime> runtime;
  std::uint32_t domain_id = 0;
  Ipv4 spdp_multicast_group{};
};

// Adds a started runtime; it stays listed until it is destroyed (entries of dead runtimes are pruned
// by the next look-up).
void register_runtime(const std::shared_ptr<DcpsRuntime>& runtime, std::uint32_t domain_id,
                      const Ipv4& spdp_multicast_group);

// The live runtimes of the domain and group other than `self`. The registry's lock is held only while
// the list is copied: the runtimes are locked, and used, after it is released, so that a runtime whose
// destruction a caller's reference ends may look up its peers again.
std::vector<std::shared_ptr<DcpsRuntime>> peers(std::uint32_t domain_id, const Ipv4& spdp_multicast_group,
                                                const DcpsRuntime* self = nullptr);

}  // namespace vorlane::dcps::inproc

#pragma once
// The configuration the runtime tests start participants with: loopback only, unicast discovery to
// the given metatraffic ports, quick initial announcements.

#include <chrono>
#include <cstdint>
#include <vector>

#include "vorlane/dcps/runtime.hpp"

namespace vorlane::dcps::test {

inline RuntimeConfig loopback(const std::vector<std::uint16_t>& peer_ports = {}) {
  RuntimeConfig c;
  c.interface = {127, 0, 0, 1};
  c.multicast_enabled = false;
  c.initial_announce_period = std::chrono::milliseconds(50);
  for (auto p : peer_ports) c.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, p));
  return c;
}

}  // namespace vorlane::dcps::test

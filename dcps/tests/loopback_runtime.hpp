#pragma once
// The configuration the runtime tests start participants with: loopback only, unicast discovery to
// the given metatraffic ports, quick initial announcements.

#include <chrono>
#include <cstdint>
#include <vector>

#include "vorlane/dcps/sample_channel.hpp"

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

// A prefix whose host bytes (0-3) differ between values, so that two test participants are never taken
// for the same host.
inline rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  p.bytes[0] = 0xAB;
  return p;
}

// n bytes that differ with the seed and along the buffer, so a shifted or mixed-up sample shows.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}

// Up to n samples, waiting at most `limit` in all.
inline std::vector<UserSample> receive(SampleReceiver& rx, std::size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<UserSample> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    UserSample s;
    if (rx.recv_timeout(std::chrono::milliseconds(100), s) == SampleReceiver::Status::Sample)
      out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vorlane::dcps::test

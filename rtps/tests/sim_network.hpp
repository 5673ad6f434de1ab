#pragma once
// A deterministic lossy network for protocol tests: a writer and readers exchange the datagrams
// their operations return through a seeded channel that drops, duplicates, reorders and delays,
// driven by a simulated clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/reliable_reader.hpp"
#include "vorlane/rtps/reliable_writer.hpp"

namespace vorlane::rtps::sim {

using namespace std::chrono_literals;

struct ChannelProfile {
  double drop = 0.0;       // probability a datagram is lost
  double duplicate = 0.0;  // probability it arrives twice
  double reorder = 0.0;    // probability it is held back by up to max_extra_delay
  std::chrono::nanoseconds base_delay = 1ms;
  std::chrono::nanoseconds max_extra_delay = 20ms;
};

// Seeds to run per scenario: VORLANE_SIM_SEEDS raises it (long runs), VORLANE_SIM_SEED replays one.
struct SeedRange {
  std::uint64_t first = 1;
  std::uint64_t count = 1000;
};
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The sanitizer build runs a tenth of the seeds: it hunts memory errors, the optimised build
// covers the protocol with the full count.
inline SeedRange seeds(std::uint64_t default_count) {
  if (kSanitized) default_count = std::max<std::uint64_t>(1, default_count / 10);
  if (const char* one = std::getenv("VORLANE_SIM_SEED")) return {std::strtoull(one, nullptr, 10), 1};
  SeedRange r{1, default_count};
  if (const char* n = std::getenv("VORLANE_SIM_SEEDS"))
    r.count = std::max<std::uint64_t>(1, std::strtoull(n, nullptr, 10));
  return r;
}

inline Locator port_locator(std::uint32_t port) {
  return Locator::udp_v4({127, 0, 0, 1}, port);
}

// Endpoint i listens on port 1000 + i; the writer is endpoint 0.
class Network {
 public:
  Network(std::uint64_t seed, ChannelProfile profile) : rng_(seed), profile_(profile) {}

  void set_profile(std::size_t to_endpoint, ChannelProfile p) { per_endpoint_[to_endpoint] = p; }

  void send(const OutboundDatagram& d, MonotonicTime now) {
    // One shared copy however many targets and duplicates it has.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    for (const Locator& l : *d.targets) {
      const std::size_t to = l.port - 1000;
      const ChannelProfile& p = profile_for(to);
      ++sent_;
      if (chance(p.drop)) {
        ++dropped_;
        continue;
      }
      const int copies = chance(p.duplicate) ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        auto delay = p.base_delay;
        if (chance(p.reorder))
          delay += std::chrono::nanoseconds(
              std::uniform_int_distribution<std::int64_t>(0, p.max_extra_delay.count())(rng_));
        if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>(d.bytes);
        queue_.push(InFlight{now + delay, order_++, to, bytes});
      }
    }
  }

  // Datagrams due at or before now, in arrival order.
  template <typename Deliver>
  void deliver_due(MonotonicTime now, Deliver&& deliver) {
    while (!queue_.empty() && queue_.top().at <= now) {
      InFlight f = queue_.top();
      queue_.pop();
      deliver(f.to, *f.bytes);
    }
  }

  std::optional<MonotonicTime> next_arrival() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().at;
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t dropped() const { return dropped_; }
  std::mt19937_64& rng() { return rng_; }

 private:
  struct InFlight {
    MonotonicTime at;
    std::uint64_t order;
    std::size_t to;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  struct Later {
    bool operator()(const InFlight& a, const InFlight& b) const {
      return a.at != b.at ? a.at > b.at : a.order > b.order;
    }
  };

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  const ChannelProfile& profile_for(std::size_t to) const {
    auto it = per_endpoint_.find(to);
    return it == per_endpoint_.end() ? profile_ : it->second;
  }

  std::mt19937_64 rng_;
  ChannelProfile profile_;
  std::map<std::size_t, ChannelProfile> per_endpoint_;
  std::priority_queue<InFlight, std::vector<InFlight>, Later> queue_;
  std::uint64_t order_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
};

inline GuidPrefix prefix_of(std::uint8_t id) {
  GuidPrefix p;
  p.bytes.fill(0);
  p.bytes[0] = 0x56;
  p.bytes[11] = id;
  return p;
}

inline Guid writer_guid(std::uint8_t participant = 0) {
  return {prefix_of(participant), EntityId{{0, 0, 1}, EntityKind::UserWriterNoKey}};
}
inline Guid reader_guid(std::uint8_t participant) {
  return {prefix_of(participant), EntityId{{0, 0, 2}, EntityKind::UserReaderNoKey}};
}

// Everything on the simulated network was built by our own writer and reader, so a datagram that
// does not decode is a codec fault, never loss: it fails the test instead of vanishing.
inline std::optional<DecodedDatagram> decode_or_fail(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_datagram(bytes);
  if (decoded) return std::move(*decoded);
  ADD_FAILURE() << "undecodable datagram of " << bytes.size()
                << " bytes on the simulated network: " << decoded.error().message();
  return std::nullopt;
}

// Hands every submessage of a datagram to a reader, applying INFO_TS to the DATA that follows.
inline ReliableReader::Samples feed_reader(ReliableReader& reader, std::span<const std::uint8_t> bytes,
                                           MonotonicTime now, std::uint64_t* gaps_seen = nullptr) {
  ReliableReader::Samples out;
  auto decoded = decode_or_fail(bytes);
  if (!decoded) return out;
  const GuidPrefix& prefix = decoded->header.guid_prefix;
  std::optional<Time> ts;
  auto append = [&out](ReliableReader::Samples s) {
    for (auto& x : s) out.push_back(std::move(x));
  };
  for (const auto& sub : decoded->submessages) {
    if (const auto* t = std::get_if<InfoTimestamp>(&sub)) {
      ts = t->timestamp;
    } else if (const auto* d = std::get_if<DataSubmessage>(&sub)) {
      append(reader.handle_data(prefix, *d, ts));
    } else if (const auto* f = std::get_if<DataFragSubmessage>(&sub)) {
      append(reader.handle_data_frag(prefix, *f, now, ts));
    } else if (const auto* h = std::get_if<HeartbeatSubmessage>(&sub)) {
      append(reader.handle_heartbeat(prefix, *h, now));
    } else if (const auto* g = std::get_if<GapSubmessage>(&sub)) {
      if (gaps_seen) ++*gaps_seen;
      append(reader.handle_gap(prefix, *g));
    }
  }
  return out;
}

// Hands the ACKNACKs and NACK_FRAGs of a datagram to a writer.
inline void feed_writer(ReliableWriter& writer, std::span<const std::uint8_t> bytes) {
  auto decoded = decode_or_fail(bytes);
  if (!decoded) return;
  const GuidPrefix& prefix = decoded->header.guid_prefix;
  for (const auto& sub : decoded->submessages) {
    if (const auto* a = std::get_if<AckNackSubmessage>(&sub)) {
      if (a->writer_id != writer.guid().entity_id) continue;
      const auto requested = acknack_requested(a->reader_sn_state);
      writer.handle_acknack(Guid{prefix, a->reader_id}, a->reader_sn_state.bitmap_base, requested);
    } else if (const auto* n = std::get_if<NackFragSubmessage>(&sub)) {
      writer.handle_nackfrag(prefix, *n);
    }
  }
}

// Payload bytes that identify their sample, so a mixed-up delivery cannot pass unnoticed.
inline std::vector<std::uint8_t> payload_for(std::uint64_t seed, std::int64_t sn, std::size_t size) {
  std::vector<std::uint8_t> p(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(sn) + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) p[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  return p;
}

}  // namespace vorlane::rtps::sim

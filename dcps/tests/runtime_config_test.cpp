/*
 * Tests how RuntimeConfig reads its settings through a name lookup, here backed by an in-memory
 * map instead of the process environment. One group checks the defaults, explicit overrides, and
 * values that fail to parse and so keep their defaults. The others check the address parser and
 * the peer-list and peer-count parsers directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vorlane/dcps/runtime_config.hpp"

namespace vorlane::dcps {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup is a plain function pointer plus a context pointer, so the map travels through ctx.
// The const_cast is only needed to fit the void* parameter: the callback casts it back to const
// and never modifies the map. Each returned view points into env, which outlives the call.
RuntimeConfig from(const Env& env) {
  return RuntimeConfig::from_lookup(
      [](std::string_view name, void* ctx) -> std::optional<std::string_view> {
        const auto& e = *static_cast<const Env*>(ctx);
        // The transparent comparator std::less<> lets find take the string_view directly.
        auto it = e.find(name);
        if (it == e.end()) return std::nullopt;
        return std::string_view(it->second);
      },
      const_cast<Env*>(&env));
}

// An empty map means every lookup misses, so each field shows its default; 16777216 is 16 MiB and
// 1073741824 is 1 GiB.
TEST(RuntimeConfig, Defaults) {
  const auto c = from({});
  EXPECT_EQ(c.data_representation_offer, (std::vector<std::int16_t>{2}));
  EXPECT_EQ(c.max_sample_bytes, 16777216u);
  EXPECT_EQ(c.writer_history_budget_bytes, 1073741824u);
  EXPECT_EQ(c.tick_period, std::chrono::milliseconds(5));
  EXPECT_EQ(c.initial_announce_count, 10u);
  EXPECT_EQ(c.spdp_multicast_group, (Ipv4{239, 255, 0, 1}));
  EXPECT_TRUE(c.multicast_enabled);
  EXPECT_TRUE(c.scheduler_tick);
  EXPECT_TRUE(c.consider_all_representations);
  EXPECT_EQ(c.lease_duration, std::chrono::seconds(100));
  EXPECT_FALSE(c.inproc_peering);
}

TEST(RuntimeConfig, EnvironmentOverrides) {
  // Shows what the parsers accept. A leading plus on a number gives a zero tick period. Allowlist
  // entries are trimmed, and the unparsable "bogus" is dropped while its neighbours stay. "yes"
  // works for VORLANE_NO_MULTICAST and "FALSE" for the scheduler tick. The name xcdr1 maps to 0
  // beside the numeral 2, in the order given.
  const auto c = from({{"VORLANE_TICK_PERIOD_MS", "+0"},
                       {"VORLANE_INITIAL_ANNOUNCE_COUNT", "3"},
                       {"VORLANE_INITIAL_ANNOUNCE_PERIOD_MS", "50"},
                       {"VORLANE_SPDP_MC_GROUP", "239.1.2.3"},
                       {"VORLANE_INTERFACE", "127.0.0.1"},
                       {"VORLANE_MULTICAST_ALLOWLIST", " 10.0.0.1 ,bogus, 10.0.0.2"},
                       {"VORLANE_NO_MULTICAST", "yes"},
                       {"VORLANE_DISCOVERY_SERVER", "1"},
                       {"VORLANE_MAX_SAMPLE_BYTES", "1024"},
                       {"VORLANE_WRITER_HISTORY_BUDGET_BYTES", "2048"},
                       {"VORLANE_SECURE_SPDP", "1"},
                       {"VORLANE_DATA_REPR_OFFER", " xcdr1 , 2"},
                       {"VORLANE_SCHEDULER_TICK", "FALSE"},
                       {"VORLANE_INPROC_PEERING", "1"}});
  EXPECT_EQ(c.tick_period, std::chrono::nanoseconds(0));
  EXPECT_EQ(c.initial_announce_count, 3u);
  EXPECT_EQ(c.initial_announce_period, std::chrono::milliseconds(50));
  EXPECT_EQ(c.spdp_multicast_group, (Ipv4{239, 1, 2, 3}));
  EXPECT_EQ(c.interface, (Ipv4{127, 0, 0, 1}));
  EXPECT_EQ(c.multicast_allowlist, (std::vector<Ipv4>{{10, 0, 0, 1}, {10, 0, 0, 2}}));
  EXPECT_FALSE(c.multicast_enabled);
  EXPECT_TRUE(c.discovery_server);
  EXPECT_EQ(c.max_sample_bytes, 1024u);
  EXPECT_EQ(c.writer_history_budget_bytes, 2048u);
  EXPECT_TRUE(c.secure_spdp);
  EXPECT_EQ(c.data_representation_offer, (std::vector<std::int16_t>{0, 2}));
  EXPECT_FALSE(c.scheduler_tick);
  EXPECT_TRUE(c.inproc_peering);
}

TEST(RuntimeConfig, ValuesThatDoNotParseKeepTheirDefaults) {
  // Each value is malformed for its key. -1 is negative, 4294967296 is 2^32, 256 exceeds an octet,
  // and 18446744073709551616 is 2^64. "1 GiB" carries a unit, and "true", "no" and "yes" are
  // spellings these keys do not take. The last key only starts with a real name, so its "1" must
  // not reach the tick period.
  const auto c = from({{"VORLANE_TICK_PERIOD_MS", "-1"},
                       {"VORLANE_INITIAL_ANNOUNCE_COUNT", "4294967296"},
                       {"VORLANE_SPDP_MC_GROUP", "239.255.000.0001"},
                       {"VORLANE_INTERFACE", "256.0.0.1"},
                       {"VORLANE_NO_MULTICAST", ""},
                       {"VORLANE_MAX_SAMPLE_BYTES", "18446744073709551616"},
                       {"VORLANE_WRITER_HISTORY_BUDGET_BYTES", "1 GiB"},
                       {"VORLANE_SECURE_SPDP", "true"},
                       {"VORLANE_DATA_REPR_OFFER", "XCDR2,XML"},
                       {"VORLANE_SCHEDULER_TICK", "no"},
                       {"VORLANE_INPROC_PEERING", "yes"},
                       {"VORLANE_TICK_PERIOD_MS\xff", "1"}});
  const auto d = from({});
  EXPECT_EQ(c.tick_period, d.tick_period);
  EXPECT_EQ(c.initial_announce_count, d.initial_announce_count);
  EXPECT_EQ(c.spdp_multicast_group, d.spdp_multicast_group);
  EXPECT_EQ(c.interface, d.interface);
  // An empty value for VORLANE_NO_MULTICAST leaves multicast on.
  EXPECT_TRUE(c.multicast_enabled);
  EXPECT_EQ(c.max_sample_bytes, d.max_sample_bytes);
  EXPECT_EQ(c.writer_history_budget_bytes, d.writer_history_budget_bytes);
  EXPECT_FALSE(c.secure_spdp);
  EXPECT_EQ(c.data_representation_offer, d.data_representation_offer);
  EXPECT_TRUE(c.scheduler_tick);
  EXPECT_FALSE(c.inproc_peering);
}

TEST(RuntimeConfig, Ipv4Parsing) {
  // Exactly four dot-separated decimal octets from 0 to 255 are accepted, with no empty part, sign
  // or surrounding space.
  EXPECT_EQ(parse_ipv4("1.2.3.4"), (Ipv4{1, 2, 3, 4}));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), (Ipv4{255, 255, 255, 255}));
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1..3.4", "a.b.c.d", "1.2.3.4 ", "1.2.3.256", "+1.2.3.4"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorlane::dcps

namespace vorlane::dcps {
namespace {

TEST(PeerList, EntriesTable) {
  struct Case {
    const char* value;
    std::uint32_t domain;
    std::uint32_t max;
    std::vector<std::uint32_t> ports;
  };
  // Ports are 7410 plus 2 per participant index for domain 0, so max 10 gives ten ports. Domain
  // 232 starts at 7410 + 250 × 232 = 65410 and stops at 65534, 63 ports, before reaching max 120.
  // Host names, empty entries and a port above 65535 yield nothing, while the valid entries beside
  // them are kept.
  const Case cases[] = {
      {"127.0.0.1", 0, 10, {7410, 7412, 7414, 7416, 7418, 7420, 7422, 7424, 7426, 7428}},
      {"127.0.0.1:7777", 0, 10, {7777}},
      {"localhost:7777, ,bad", 0, 10, {}},
      {" 127.0.0.1:1 , 10.0.0.1:70000", 0, 10, {1}},
      {"127.0.0.1", 232, 120, {65410, 65412, 65414, 65416, 65418, 65420, 65422, 65424, 65426, 65428, 65430,
                               65432, 65434, 65436, 65438, 65440, 65442, 65444, 65446, 65448, 65450, 65452,
                               65454, 65456, 65458, 65460, 65462, 65464, 65466, 65468, 65470, 65472, 65474,
                               65476, 65478, 65480, 65482, 65484, 65486, 65488, 65490, 65492, 65494, 65496,
                               65498, 65500, 65502, 65504, 65506, 65508, 65510, 65512, 65514, 65516, 65518,
                               65520, 65522, 65524, 65526, 65528, 65530, 65532, 65534}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> ports;
    for (const auto& l : parse_peer_list(c.value, c.domain, c.max)) ports.push_back(l.port);
    EXPECT_EQ(ports, c.ports) << c.value;
  }
}

TEST(PeerList, MaxPeerParticipants) {
  // A missing value gives 10, 0 is raised to 1, 500 is capped at 120, non-numeric text falls back
  // to 10, and a leading plus is accepted.
  EXPECT_EQ(parse_max_peer_participants(std::nullopt), 10u);
  EXPECT_EQ(parse_max_peer_participants("0"), 1u);
  EXPECT_EQ(parse_max_peer_participants("500"), 120u);
  EXPECT_EQ(parse_max_peer_participants("abc"), 10u);
  EXPECT_EQ(parse_max_peer_participants("+20"), 20u);
}

}  // namespace
}  // namespace vorlane::dcps

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vorlane/dcps/runtime_config.hpp"

namespace vorlane::dcps {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

RuntimeConfig from(const Env& env) {
  return RuntimeConfig::from_lookup(
      [](std::string_view name, void* ctx) -> std::optional<std::string_view> {
        const auto& e = *static_cast<const Env*>(ctx);
        auto it = e.find(name);
        if (it == e.end()) return std::nullopt;
        return std::string_view(it->second);
      },
      const_cast<Env*>(&env));
}

TEST(RuntimeConfig, Defaults) {
  const auto c = from({});
  EXPECT_EQ(c.data_representation_offer, (std::vector<std::int16_t>{2}));
  EXPECT_EQ(c.max_sample_bytes, 16777216u);
  EXPECT_EQ(c.tick_period, std::chrono::milliseconds(5));
  EXPECT_EQ(c.initial_announce_count, 10u);
  EXPECT_EQ(c.spdp_multicast_group, (Ipv4{239, 255, 0, 1}));
  EXPECT_TRUE(c.multicast_enabled);
  EXPECT_TRUE(c.scheduler_tick);
  EXPECT_TRUE(c.consider_all_representations);
  EXPECT_EQ(c.lease_duration, std::chrono::seconds(100));
}

TEST(RuntimeConfig, EnvironmentOverrides) {
  const auto c = from({{"VORLANE_TICK_PERIOD_MS", "+0"},
                       {"VORLANE_INITIAL_ANNOUNCE_COUNT", "3"},
                       {"VORLANE_INITIAL_ANNOUNCE_PERIOD_MS", "50"},
                       {"VORLANE_SPDP_MC_GROUP", "239.1.2.3"},
                       {"VORLANE_INTERFACE", "127.0.0.1"},
                       {"VORLANE_MULTICAST_ALLOWLIST", " 10.0.0.1 ,bogus, 10.0.0.2"},
                       {"VORLANE_NO_MULTICAST", "yes"},
                       {"VORLANE_DISCOVERY_SERVER", "1"},
                       {"VORLANE_MAX_SAMPLE_BYTES", "1024"},
                       {"VORLANE_SECURE_SPDP", "1"},
                       {"VORLANE_DATA_REPR_OFFER", " xcdr1 , 2"},
                       {"VORLANE_SCHEDULER_TICK", "FALSE"}});
  EXPECT_EQ(c.tick_period, std::chrono::nanoseconds(0));
  EXPECT_EQ(c.initial_announce_count, 3u);
  EXPECT_EQ(c.initial_announce_period, std::chrono::milliseconds(50));
  EXPECT_EQ(c.spdp_multicast_group, (Ipv4{239, 1, 2, 3}));
  EXPECT_EQ(c.interface, (Ipv4{127, 0, 0, 1}));
  EXPECT_EQ(c.multicast_allowlist, (std::vector<Ipv4>{{10, 0, 0, 1}, {10, 0, 0, 2}}));
  EXPECT_FALSE(c.multicast_enabled);
  EXPECT_TRUE(c.discovery_server);
  EXPECT_EQ(c.max_sample_bytes, 1024u);
  EXPECT_TRUE(c.secure_spdp);
  EXPECT_EQ(c.data_representation_offer, (std::vector<std::int16_t>{0, 2}));
  EXPECT_FALSE(c.scheduler_tick);
}

TEST(RuntimeConfig, ValuesThatDoNotParseKeepTheirDefaults) {
  const auto c = from({{"VORLANE_TICK_PERIOD_MS", "-1"},
                       {"VORLANE_INITIAL_ANNOUNCE_COUNT", "4294967296"},
                       {"VORLANE_SPDP_MC_GROUP", "239.255.000.0001"},
                       {"VORLANE_INTERFACE", "256.0.0.1"},
                       {"VORLANE_NO_MULTICAST", ""},
                       {"VORLANE_MAX_SAMPLE_BYTES", "18446744073709551616"},
                       {"VORLANE_SECURE_SPDP", "true"},
                       {"VORLANE_DATA_REPR_OFFER", "XCDR2,XML"},
                       {"VORLANE_SCHEDULER_TICK", "no"},
                       {"VORLANE_TICK_PERIOD_MS\xff", "1"}});
  const auto d = from({});
  EXPECT_EQ(c.tick_period, d.tick_period);
  EXPECT_EQ(c.initial_announce_count, d.initial_announce_count);
  EXPECT_EQ(c.spdp_multicast_group, d.spdp_multicast_group);
  EXPECT_EQ(c.interface, d.interface);
  EXPECT_TRUE(c.multicast_enabled);
  EXPECT_EQ(c.max_sample_bytes, d.max_sample_bytes);
  EXPECT_FALSE(c.secure_spdp);
  EXPECT_EQ(c.data_representation_offer, d.data_representation_offer);
  EXPECT_TRUE(c.scheduler_tick);
}

TEST(RuntimeConfig, Ipv4Parsing) {
  EXPECT_EQ(parse_ipv4("1.2.3.4"), (Ipv4{1, 2, 3, 4}));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), (Ipv4{255, 255, 255, 255}));
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1..3.4", "a.b.c.d", "1.2.3.4 ", "1.2.3.256", "+1.2.3.4"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorlane::dcps

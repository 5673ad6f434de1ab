/*
 * Unit tests for the endpoint-matching helpers, each built on hand-made inputs with no runtime or
 * network. They check the instance-handle hash of a GUID, the counting and saturation of the
 * incompatible-QoS status, partition matching and its wildcards, the order in which QoS policies
 * are checked, and the ignore filter's separate sets.
 */
#include <gtest/gtest.h>

#include "vorlane/dcps/matching.hpp"

namespace vorlane::dcps {
namespace {

TEST(Matching, InstanceHandleIsFnv1aOfTheGuidBytes) {
  // The expected hash is computed by hand over the 16 bytes of a default GUID; since every byte is
  // zero, each round's XOR changes nothing and only the multiply acts.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 16; ++i) {
    h ^= 0;
    h *= 0x100000001b3ULL;
  }
  EXPECT_EQ(instance_handle(rtps::Guid{}), h);
  rtps::Guid g;
  g.prefix.bytes[0] = 1;
  EXPECT_NE(instance_handle(g), instance_handle(rtps::Guid{}));
}

TEST(Matching, IncompatibleStatusCountsPerPolicyAndSaturates) {
  IncompatibleQosStatus s;
  s.record(2);
  s.record(2);
  s.record(11);
  EXPECT_EQ(s.total_count, 3);
  EXPECT_EQ(s.last_policy_id, 11);
  // One (policy id, count) entry per distinct id: the two records of 2 collapse into {2, 2}.
  EXPECT_EQ(s.policies, (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 2}, {11, 1}}));
  // Starting at INT32_MAX, one more record must leave the total there rather than wrap it
  // negative.
  s.total_count = 0x7FFFFFFF;
  s.record(2);
  EXPECT_EQ(s.total_count, 0x7FFFFFFF);
  EXPECT_EQ(policy_name(23), "TYPE_CONSISTENCY_ENFORCEMENT");
  EXPECT_EQ(policy_name(99), "OTHER");
}

TEST(Matching, PartitionTable) {
  using V = std::vector<std::string>;
  struct Case {
    V a, b;
    bool match;
  };
  // An empty list behaves like {""}, and "*" or "?" match on either side; "*" even matches an
  // empty list.
  const Case cases[] = {
      {{}, {}, true},
      {{}, {""}, true},
      {{"x"}, {}, false},
      {{"x"}, {"x"}, true},
      {{"x", "y"}, {"y"}, true},
      {{"sens*"}, {"sensors"}, true},
      {{"sensors"}, {"s?nsors"}, true},
      {{"a*"}, {"b*"}, false},
      {{"*"}, {}, true},
      {{"left"}, {"right"}, false},
  };
  // Each row runs in both argument orders, so partition matching must not depend on which side is
  // the writer.
  for (const auto& c : cases) {
    EXPECT_EQ(partitions_match(c.a, c.b), c.match);
    EXPECT_EQ(partitions_match(c.b, c.a), c.match);
  }
}

TEST(Matching, PolicyOrderTable) {
  const auto tce = types::TypeConsistencyEnforcement{};
  struct Case {
    const char* name;
    MatchQos w, r;
    std::optional<std::int32_t> policy;
  };
  // Builds a default MatchQos with only the field set by f changed.
  auto q = [](auto f) {
    MatchQos m;
    f(m);
    return m;
  };
  const auto plain = MatchQos{};
  // The last row has both durability and reliability failing, and expects durability, so
  // durability is checked first.
  const Case cases[] = {
      {"defaults match", plain, plain, std::nullopt},
      {"durability", plain, q([](MatchQos& m) { m.durability = 1; }), policy::kDurability},
      {"transient-local writer serves volatile reader", q([](MatchQos& m) { m.durability = 1; }), plain,
       std::nullopt},
      {"deadline 1s vs 500ms", q([](MatchQos& m) { m.deadline_ns = 1000000000; }),
       q([](MatchQos& m) { m.deadline_ns = 500000000; }), policy::kDeadline},
      {"no deadline offered vs requested", plain, q([](MatchQos& m) { m.deadline_ns = 500000000; }),
       policy::kDeadline},
      {"deadline 100ms vs 500ms", q([](MatchQos& m) { m.deadline_ns = 100000000; }),
       q([](MatchQos& m) { m.deadline_ns = 500000000; }), std::nullopt},
      {"liveliness kind", plain, q([](MatchQos& m) { m.liveliness_kind = 1; }), policy::kLiveliness},
      {"ownership", q([](MatchQos& m) { m.ownership = 1; }), plain, policy::kOwnership},
      {"partition", q([](MatchQos& m) { m.partition = {"a"}; }), plain, policy::kPartition},
      {"best effort writer, reliable reader", q([](MatchQos& m) { m.reliable = false; }), plain,
       policy::kReliability},
      {"reliable writer, best-effort reader", plain, q([](MatchQos& m) { m.reliable = false; }),
       std::nullopt},
      {"durability before reliability", q([](MatchQos& m) { m.reliable = false; }),
       q([](MatchQos& m) { m.durability = 1; }), policy::kDurability},
  };
  for (const auto& c : cases) EXPECT_EQ(first_incompatible_policy(c.w, c.r, tce), c.policy) << c.name;
}

TEST(Matching, IgnoreFilterAnswersMembership) {
  // Each kind of handle has its own set: 6 ignored as a publication is not ignored as a
  // subscription.
  IgnoreFilter f;
  f.ignore_participant(5);
  f.ignore_publication(6);
  EXPECT_TRUE(f.is_participant_ignored(5));
  EXPECT_FALSE(f.is_participant_ignored(6));
  EXPECT_TRUE(f.is_publication_ignored(6));
  EXPECT_FALSE(f.is_subscription_ignored(6));
  EXPECT_FALSE(f.is_topic_ignored(5));
}

}  // namespace
}  // namespace vorlane::dcps

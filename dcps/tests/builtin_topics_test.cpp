// The builtin-topic records, their encoding and keys, the queues, and what discovery feeds them.

#include "vorlane/dcps/builtin_topics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/sedp.hpp"
#include "vorlane/discovery/spdp.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;

// Packs two 64-bit values into a 16-byte key, each least significant byte first. For example, a =
// 0x0102 puts 0x02 in k[0] and 0x01 in k[1].
BuiltinKey le_pair(std::uint64_t a, std::uint64_t b) {
  BuiltinKey k{};
  for (std::size_t i = 0; i < 8; ++i) {
    k[i] = static_cast<std::uint8_t>(a >> (8 * i));
    k[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  return k;
}

TEST(BuiltinTopicKey, SameNameAndTypeAlwaysGiveTheSameKey) {
  EXPECT_EQ(topic_key("Temperature", "sensors::Temp"), topic_key("Temperature", "sensors::Temp"));
}

TEST(BuiltinTopicKey, DifferentTypesOfOneTopicGetDifferentKeys) {
  const auto a = topic_key("Temperature", "sensors::Temp");
  const auto b = topic_key("Temperature", "sensors::TempV2");
  EXPECT_NE(a, b);
  // The first half hashes the name alone.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));
  // Both pairs run together as "abc", so the second half alone would match. Only the name-only
  // first half tells them apart.
  EXPECT_NE(topic_key("ab", "c"), topic_key("a", "bc")) << "the halves tell name and type apart";
}

TEST(BuiltinTopicKey, KnownFnvVectors) {
  // FNV-1a 64 of "" is the offset basis, of "a" 0xaf63dc4c8601ec8c, of "foobar" 0x85944171f73967e8.
  EXPECT_EQ(topic_key("", ""), le_pair(0xcbf29ce484222325ULL, 0xcbf29ce484222325ULL));
  EXPECT_EQ(topic_key("a", ""), le_pair(0xaf63dc4c8601ec8cULL, 0xaf63dc4c8601ec8cULL));
  // The second value continues from the first: the hash of name and type written one after the other.
  EXPECT_EQ(topic_key("foo", "bar"), le_pair(0xdcb27518fed9d577ULL, 0x85944171f73967e8ULL));
}

TEST(BuiltinTopicEncoding, LengthsBeyondThirtyTwoBitsAreRefusedWithTheirKindsMessage) {
  constexpr std::size_t kTooLong = std::size_t{1} << 32;
  // Each length kind fails with its own message once the size reaches 2^32.
  EXPECT_EQ(builtin_length(kTooLong, BuiltinLength::String).error(), "builtin-topic string > 4 GiB");
  EXPECT_EQ(builtin_length(kTooLong, BuiltinLength::Bytes).error(), "builtin-topic bytes > 4 GiB");
  EXPECT_EQ(builtin_length(kTooLong, BuiltinLength::Sequence).error(), "builtin-topic seq len > 4 GiB");
  // 2^32 − 1 is the largest length accepted, and a length of zero is accepted too.
  EXPECT_EQ(builtin_length(kTooLong - 1, BuiltinLength::String).value(), 0xFFFFFFFFu);
  EXPECT_EQ(builtin_length(0, BuiltinLength::Bytes).value(), 0u);
}

TEST(BuiltinTopicEncoding, TopicIsKeyNameTypeAndTwoKinds) {
  TopicBuiltinTopicData t;
  t.key = topic_key("T", "ty");
  t.name = "T";
  t.type_name = "ty";
  t.durability = 1;
  t.reliability = 2;
  const auto bytes = t.encode();
  ASSERT_TRUE(bytes);
  std::vector<std::uint8_t> expected(t.key.begin(), t.key.end());
  // After the 16-byte key comes a 4-byte little-endian length and the string bytes, with no
  // terminator and no padding. Durability and reliability then follow as one byte each.
  expected.insert(expected.end(), {1, 0, 0, 0, 'T', 2, 0, 0, 0, 't', 'y', 1, 2});
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(TopicBuiltinTopicData::decode(*bytes), t);
}

TEST(BuiltinTopicEncoding, ParticipantStartsWithKeyAndUserData) {
  rtps::ParticipantBuiltinTopicData wire;
  wire.participant_guid =
      rtps::Guid{rtps::GuidPrefix{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, rtps::entity_ids::kParticipant};
  wire.user_data = {0xAA, 0xBB};
  wire.vendor_id = rtps::VendorId{{0x01, 0x10}};
  wire.lease_duration = rtps::Duration{10, 0};
  wire.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7410);
  const auto p = ParticipantBuiltinTopicData::from_wire(wire);
  const auto bytes = p.encode();
  ASSERT_TRUE(bytes);
  // The key is the GUID's 12 prefix bytes and then the four entity-id bytes of `kParticipant`.
  // Next comes the user data as a 4-byte little-endian length of 2 and its two bytes.
  std::vector<std::uint8_t> prefix = {1,  2, 3, 4, 5,    6, 7, 8, 9, 10,   11,
                                      12, 0, 0, 1, 0xC1, 2, 0, 0, 0, 0xAA, 0xBB};
  ASSERT_GE(bytes->size(), prefix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes->begin()));
  const auto back = ParticipantBuiltinTopicData::decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // Only the metatraffic unicast locator was set on the wire record, so exactly one locator comes
  // through.
  EXPECT_EQ(back->locators.size(), 1u);
}

rtps::PublicationBuiltinTopicData wire_publication() {
  rtps::PublicationBuiltinTopicData p;
  p.participant_guid =
      rtps::Guid{rtps::GuidPrefix{{9, 9, 9, 9, 1, 1, 1, 1, 2, 2, 2, 2}}, rtps::entity_ids::kParticipant};
  p.endpoint_guid =
      rtps::Guid{p.participant_guid.prefix, rtps::EntityId{{0, 0, 7}, rtps::EntityKind::UserWriterNoKey}};
  p.topic_name = "Blob";
  p.type_name = "peers::Blob";
  p.durability = rtps::DurabilityKind::TransientLocal;
  p.partition = {"a", "b*"};
  p.deadline = rtps::Duration{2, 0};
  p.user_data = {1, 2, 3};
  // The non-trivial fields, partitions, user data and a negative ownership strength among them,
  // give the round trip below something to lose.
  p.data_representation = {0, 2};
  p.type_identifier =
      types::TypeIdentifier::minimal(types::EquivalenceHash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  p.unicast_locators = {rtps::Locator::udp_v4({127, 0, 0, 1}, 7411)};
  p.ownership_strength = -3;
  return p;
}

TEST(BuiltinTopicEncoding, PublicationAndSubscriptionRoundTrip) {
  // The record's key is the endpoint GUID's bytes and `participant_key` is the participant GUID's
  // bytes. The minimal type identifier becomes a type hash of the minimal kind.
  const auto pub = PublicationBuiltinTopicData::from_wire(wire_publication());
  EXPECT_EQ(pub.key, wire_publication().endpoint_guid.to_bytes());
  EXPECT_EQ(pub.participant_key, wire_publication().participant_guid.to_bytes());
  ASSERT_TRUE(pub.type_hash);
  EXPECT_EQ(pub.type_hash_kind, types::ti::kMinimalHash);
  const auto bytes = pub.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(PublicationBuiltinTopicData::decode(*bytes), pub);
  // Every cut short is refused, never read past its end.
  for (std::size_t n = 0; n < bytes->size(); ++n)
    EXPECT_FALSE(PublicationBuiltinTopicData::decode(std::span(*bytes).first(n))) << n;

  rtps::SubscriptionBuiltinTopicData wire_sub;
  // Copies only the shared endpoint part of the publication into the subscription record.
  static_cast<rtps::EndpointBuiltinTopicData&>(wire_sub) = wire_publication();
  wire_sub.type_identifier.reset();
  const auto sub = SubscriptionBuiltinTopicData::from_wire(wire_sub);
  EXPECT_FALSE(sub.type_hash) << "no type hash until one is known";
  const auto sub_bytes = sub.encode();
  ASSERT_TRUE(sub_bytes);
  EXPECT_EQ(SubscriptionBuiltinTopicData::decode(*sub_bytes), sub);

  const auto topic = TopicBuiltinTopicData::from_publication(pub);
  EXPECT_EQ(topic.key, topic_key("Blob", "peers::Blob"));
  // Durability comes from `TransientLocal`. Reliability is never set in `wire_publication`, so its
  // value comes from the wire record's default.
  EXPECT_EQ(topic.durability, 1);
  EXPECT_EQ(topic.reliability, 2);
  // A topic key depends only on name and type, so the publication and the subscription yield the
  // same one.
  EXPECT_EQ(TopicBuiltinTopicData::from_subscription(sub).key, topic.key);
}

TEST(BuiltinSinks, PushesSamplesAndLifecycleEntriesInOrder) {
  BuiltinSinks sinks;
  const auto pub = PublicationBuiltinTopicData::from_wire(wire_publication());
  ASSERT_TRUE(sinks.push_publication(pub));
  // The dispose entry goes into the same publication queue after the sample, and `take_all`
  // returns both in push order.
  ASSERT_TRUE(sinks.push_lifecycle(BuiltinQueueKind::Publication, pub.key));
  // Pushing a publication only fills the publication queue, not the topic queue.
  EXPECT_EQ(sinks.topic->size(), 0u);
  auto entries = sinks.publication->take_all();
  ASSERT_EQ(entries.size(), 2u);
  const auto* sample = std::get_if<UserSample>(&entries[0]);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->key_hash, pub.key);
  EXPECT_EQ(PublicationBuiltinTopicData::decode(sample->payload()), pub);
  const auto* gone = std::get_if<BuiltinLifecycle>(&entries[1]);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->key, pub.key);
  EXPECT_EQ(gone->state, kBuiltinDisposed);
  // `take_all` leaves the queue empty.
  EXPECT_EQ(sinks.publication->size(), 0u);
}

TEST(BuiltinSinks, APoisonedQueueRefusesPushes) {
  BuiltinSinks sinks;
  // Poisoning one queue makes pushes to it fail with `precondition_not_met`.
  sinks.topic->poison();
  const auto r = sinks.push_topic(TopicBuiltinTopicData{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DdsError::precondition_not_met("builtin sink mutex poisoned"));
  EXPECT_TRUE(sinks.push_participant(ParticipantBuiltinTopicData{})) << "the other queues go on";
}

// ---- fed from discovery ----

rtps::GuidPrefix peer_prefix() {
  return rtps::GuidPrefix{{0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12}};
}

// Dereferences the result without a check, so the announcement is expected to serialize.
std::vector<std::uint8_t> peer_announcement(discovery::SpdpBeacon& beacon) {
  return *beacon.serialize();
}

rtps::ParticipantBuiltinTopicData peer_data() {
  rtps::ParticipantBuiltinTopicData pd;
  pd.participant_guid = rtps::Guid{peer_prefix(), rtps::entity_ids::kParticipant};
  pd.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7999);
  pd.default_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7998);
  pd.builtin_endpoint_set = 0x3F;
  pd.vendor_id = rtps::VendorId{{0x01, 0x10}};
  return pd;
}

// The total over all four queues, so any feed into any of them shows up.
std::size_t queued(const BuiltinSinks& s) {
  return s.participant->size() + s.topic->size() + s.publication->size() + s.subscription->size();
}

// The sinks are never handed to the runtime. Discovery still records the peer, but the runtime has
// no sinks and the local queues stay empty.
TEST(BuiltinFeed, WithoutSinksDiscoveringAParticipantChangesNoQueue) {
  DcpsRuntime rt(0, rtps::GuidPrefix{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, RuntimeConfig::default_config());
  rt.start_offline_discovery();
  BuiltinSinks unused;
  discovery::SpdpBeacon beacon(peer_data(), rtps::VendorId{{0x01, 0x10}});
  rt.handle_metatraffic_datagram(peer_announcement(beacon), 1s);
  EXPECT_EQ(rt.discovered_participants().size(), 1u);
  EXPECT_FALSE(rt.builtin_sinks_snapshot());
  EXPECT_EQ(queued(unused), 0u);
}

TEST(BuiltinFeed, ParticipantsAndEndpointsComeAndGoThroughTheQueues) {
  DcpsRuntime rt(0, rtps::GuidPrefix{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}}, RuntimeConfig::default_config());
  rt.start_offline_discovery();
  BuiltinSinks sinks;
  // The runtime holds the same queues as `sinks`, so what discovery pushes can be taken here.
  rt.set_builtin_sinks(sinks);
  ASSERT_TRUE(rt.builtin_sinks_snapshot());
  EXPECT_EQ(rt.builtin_sinks_snapshot()->participant, sinks.participant) << "the same queues, shared";

  const auto pd = peer_data();
  discovery::SpdpBeacon beacon(pd, rtps::VendorId{{0x01, 0x10}});
  rt.handle_metatraffic_datagram(peer_announcement(beacon), 1s);
  auto participants = sinks.participant->take_all();
  ASSERT_EQ(participants.size(), 1u);
  const auto* sample = std::get_if<UserSample>(&participants[0]);
  ASSERT_NE(sample, nullptr);
  const auto participant = ParticipantBuiltinTopicData::decode(sample->payload());
  ASSERT_TRUE(participant);
  EXPECT_EQ(participant->key, pd.participant_guid.to_bytes());
  EXPECT_EQ(participant->vendor, pd.vendor_id);

  // Plays the peer's SEDP, so that its publication announcement reaches the runtime as real
  // datagrams.
  discovery::SedpStack sedp(peer_prefix(), rtps::VendorId{{0x01, 0x10}});
  // An offline runtime announces no endpoints of its own: its SEDP readers are what the peer needs to know.
  auto us = rt.participant_data();
  us.builtin_endpoint_set = 0x3F;
  us.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7997);
  sedp.on_participant_discovered(us);
  auto pub = wire_publication();
  pub.participant_guid = pd.participant_guid;
  pub.endpoint_guid.prefix = peer_prefix();
  const auto announced = sedp.announce_publication(pub);
  ASSERT_TRUE(announced);
  ASSERT_FALSE(announced->empty());
  // All announced datagrams go in, since the publication may take more than one to arrive.
  for (const auto& d : *announced) rt.handle_metatraffic_datagram(d.bytes, 2s);
  auto publications = sinks.publication->take_all();
  ASSERT_EQ(publications.size(), 1u);
  const auto* pub_sample = std::get_if<UserSample>(&publications[0]);
  ASSERT_NE(pub_sample, nullptr);
  const auto record = PublicationBuiltinTopicData::decode(pub_sample->payload());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->key, pub.endpoint_guid.to_bytes());
  EXPECT_EQ(record->topic_name, "Blob");
  auto topics = sinks.topic->take_all();
  ASSERT_EQ(topics.size(), 1u);
  // The first matched publication also yields a topic record keyed by its name and type.
  EXPECT_EQ(std::get<UserSample>(topics[0]).key_hash, topic_key("Blob", "peers::Blob"));

  // The participant says goodbye: its publication and then itself are disposed.
  rt.handle_metatraffic_datagram(*beacon.serialize_dispose(), 3s);
  publications = sinks.publication->take_all();
  ASSERT_EQ(publications.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<BuiltinLifecycle>(publications[0]));
  EXPECT_EQ(std::get<BuiltinLifecycle>(publications[0]).key, pub.endpoint_guid.to_bytes());
  participants = sinks.participant->take_all();
  ASSERT_EQ(participants.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<BuiltinLifecycle>(participants[0]));
  EXPECT_EQ(std::get<BuiltinLifecycle>(participants[0]).key, pd.participant_guid.to_bytes());
  EXPECT_EQ(sinks.topic->size(), 0u) << "topics outlive their endpoints";

  // Uninstalled, the queues hear nothing more.
  rt.set_builtin_sinks(std::nullopt);
  rt.handle_metatraffic_datagram(peer_announcement(beacon), 4s);
  EXPECT_EQ(rt.discovered_participants().size(), 1u);
  EXPECT_EQ(queued(sinks), 0u);
}

TEST(BuiltinFeed, AnIgnoredParticipantIsNotReported) {
  DcpsRuntime rt(0, rtps::GuidPrefix{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3}}, RuntimeConfig::default_config());
  rt.start_offline_discovery();
  BuiltinSinks sinks;
  rt.set_builtin_sinks(sinks);
  const auto pd = peer_data();
  // The ignore is set before the peer is heard, so its first announcement never reaches the
  // participant queue.
  rt.ignore_filter_snapshot()->ignore_participant(instance_handle(pd.participant_guid));
  discovery::SpdpBeacon beacon(pd, rtps::VendorId{{0x01, 0x10}});
  rt.handle_metatraffic_datagram(peer_announcement(beacon), 1s);
  EXPECT_EQ(sinks.participant->size(), 0u);
}

}  // namespace
}  // namespace vorlane::dcps

/*
 * Exercises the participant discovery pieces. SpdpBeacon numbers and encodes announcements and
 * disposes. SpdpReader turns whole datagrams or single submessages back into a
 * DiscoveredParticipant or a ParticipantGone. unicast_target picks where to reach a peer.
 * DiscoveredParticipantsCache admits participants up to a cap and expires them by lease; leases
 * are renewed by announcements or by any datagram traceable to a known participant.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vorlane/discovery/spdp.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/parameter_list.hpp"

namespace vorlane::discovery {
namespace {

using namespace std::chrono_literals;
namespace ids = rtps::entity_ids;

rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  return p;
}

// lease_s sets the lease in seconds, and expiry tests measure from the time of the last insert or
// renewal. The default unicast port is 7411 + b, one above metatraffic.
rtps::ParticipantBuiltinTopicData participant(std::uint8_t b, std::int32_t lease_s = 10) {
  rtps::ParticipantBuiltinTopicData d;
  d.participant_guid = rtps::Guid{prefix(b), ids::kParticipant};
  d.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7410 + b);
  d.default_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7411 + b);
  d.builtin_endpoint_set = 0x3F;
  d.domain_id = 0;
  d.lease_duration = rtps::Duration{lease_s, 0};
  return d;
}

TEST(SpdpBeacon, AnnouncementsCountFromOneAndParseBack) {
  SpdpBeacon beacon(participant(7), rtps::kOwnVendorId);
  // Each serialize takes the next sequence number from 1 upward, and each result must decode as
  // one DATA from the SPDP writer to the SPDP reader.
  for (std::int64_t expected : {1, 2, 3}) {
    auto bytes = beacon.serialize();
    ASSERT_TRUE(bytes);
    auto decoded = rtps::decode_datagram(*bytes);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->submessages.size(), 1u);
    const auto& data = std::get<rtps::DataSubmessage>(decoded->submessages[0]);
    EXPECT_EQ(data.writer_sn.value, expected);
    EXPECT_EQ(data.writer_id, ids::kSpdpWriter);
    EXPECT_EQ(data.reader_id, ids::kSpdpReader);
    // The announcement parses back to the same participant data, with sender prefix and vendor
    // taken from the header.
    auto heard = SpdpReader::parse_datagram(*bytes);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->participant_data, participant(7));
    EXPECT_EQ(heard->sender_prefix, prefix(7));
    EXPECT_EQ(heard->sender_vendor, rtps::kOwnVendorId);
  }
}

TEST(SpdpBeacon, SequenceExhaustionIsAnErrorAndSendsNothing) {
  SpdpBeacon beacon(participant(1), rtps::kOwnVendorId);
  // The next number is int64 max, so the beacon cannot advance.
  beacon.set_next_sequence({std::numeric_limits<std::int64_t>::max()});
  auto bytes = beacon.serialize();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text, "spdp beacon sequence overflow");
  // The dispose fails too, so it must draw on the same exhausted sequence.
  EXPECT_FALSE(beacon.serialize_dispose());
}

TEST(SpdpReader, DisposeNamesTheParticipantAndIsNotAnAnnouncement) {
  SpdpBeacon beacon(participant(3), rtps::kOwnVendorId);
  auto bytes = beacon.serialize_dispose();
  ASSERT_TRUE(bytes);
  auto msg = SpdpReader::parse(*bytes);
  ASSERT_TRUE(msg);
  ASSERT_TRUE(std::holds_alternative<ParticipantGone>(*msg));
  EXPECT_EQ(std::get<ParticipantGone>(*msg).prefix, prefix(3));
  // parse gives a ParticipantGone, but parse_datagram returns only announcements, so it reports
  // NoParticipantData for the same bytes.
  EXPECT_EQ(SpdpReader::parse_datagram(*bytes).error().kind, rtps::WireError::Kind::NoParticipantData);
}

// Every entry uses sequence number 1 and the unknown reader; an empty payload is left unset, so
// such an entry carries inline QoS only.
rtps::DataDatagramEntry entry(rtps::EntityId writer, std::vector<std::uint8_t> payload,
                              std::optional<rtps::ParameterList> qos = std::nullopt) {
  rtps::DataDatagramEntry e;
  e.data.reader_id = ids::kUnknown;
  e.data.writer_id = writer;
  e.data.writer_sn = {1};
  e.data.inline_qos = std::move(qos);
  if (!payload.empty()) e.data.serialized_payload = rtps::SharedBytes(std::move(payload));
  return e;
}

TEST(SpdpReader, WalksPastOtherDataToTheAnnouncement) {
  const auto payload = *participant(9).to_pl_cdr_le();
  struct Case {
    const char* name;
    std::vector<rtps::DataDatagramEntry> entries;
    bool found;
  };
  std::vector<std::uint8_t> cdr_le = payload;
  cdr_le[1] = 0x01;  // CDR_LE instead of PL_CDR_LE
  // The reader skips a DATA from another writer or with an unsupported encapsulation and takes the
  // next SPDP one. The secure SPDP writer counts as an announcer.
  const Case cases[] = {
      {"other writer first",
       {entry(ids::kSedpPublicationsWriter, {0, 3, 0, 0, 1, 0, 0, 0}), entry(ids::kSpdpWriter, payload)},
       true},
      {"secure SPDP writer", {entry(ids::kSecureSpdpWriter, payload)}, true},
      {"unsupported encapsulation only", {entry(ids::kSpdpWriter, cdr_le)}, false},
      {"unsupported then good", {entry(ids::kSpdpWriter, cdr_le), entry(ids::kSpdpWriter, payload)}, true},
  };
  for (const auto& c : cases) {
    auto bytes = rtps::encode_data_datagram(rtps::RtpsHeader{{2, 3}, {{1, 15}}, prefix(9)}, c.entries);
    ASSERT_TRUE(bytes) << c.name;
    auto heard = SpdpReader::parse_datagram(*bytes);
    EXPECT_EQ(heard.has_value(), c.found) << c.name;
    if (heard) {
      EXPECT_EQ(heard->participant_data.participant_guid.prefix, prefix(9)) << c.name;
      EXPECT_EQ(heard->sender_vendor, (rtps::VendorId{{1, 15}})) << c.name;
    }
  }
}

// With no key hash in the QoS, the departed participant is taken from the header prefix, 4 here.
TEST(SpdpReader, QosOnlyDisposeWithoutKeyHashMeansTheSender) {
  rtps::ParameterList qos;
  qos.push(rtps::pid::kStatusInfo, {0, 0, 0, 3});
  std::vector<rtps::DataDatagramEntry> entries{entry(ids::kSpdpWriter, {}, qos)};
  auto bytes = rtps::encode_data_datagram(rtps::RtpsHeader{{2, 3}, {{1, 15}}, prefix(4)}, entries);
  ASSERT_TRUE(bytes);
  auto msg = SpdpReader::parse(*bytes);
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<ParticipantGone>(*msg).prefix, prefix(4));
}

TEST(SpdpReader, OneSubmessageNamesTheSenderOfTheReceiverState) {
  rtps::ParticipantBuiltinTopicData pd;
  pd.participant_guid = rtps::Guid{prefix(5), ids::kParticipant};
  rtps::ReceiverState state;
  state.source_prefix = prefix(6);  // relayed behind INFO_SRC
  state.source_vendor = {{1, 16}};
  rtps::DataSubmessage d;
  d.writer_id = ids::kSpdpWriter;
  d.writer_sn = {1};
  d.serialized_payload = rtps::SharedBytes(*pd.to_pl_cdr_le());
  // The participant comes from the payload (5), but sender_prefix and sender_vendor come from the
  // state (6, vendor 1.16), as with INFO_SRC.
  auto msg = SpdpReader::parse_submessage(state, d);
  ASSERT_TRUE(msg);
  const auto& heard = std::get<DiscoveredParticipant>(*msg);
  EXPECT_EQ(heard.participant_data.participant_guid.prefix, prefix(5));
  EXPECT_EQ(heard.sender_prefix, prefix(6));
  EXPECT_EQ(heard.sender_vendor, (rtps::VendorId{{1, 16}}));

  d.writer_id = ids::kSedpPublicationsWriter;
  // A DATA from an SEDP writer is not an announcement, even with the same payload.
  EXPECT_EQ(SpdpReader::parse_submessage(state, d).error().kind, rtps::WireError::Kind::NoParticipantData);
  d.writer_id = ids::kSpdpWriter;
  d.serialized_payload = rtps::SharedBytes(std::vector<std::uint8_t>{});
  rtps::ParameterList qos;
  qos.push(rtps::pid::kStatusInfo, {0, 0, 0, 3});
  d.inline_qos = qos;
  auto gone = SpdpReader::parse_submessage(state, d);
  ASSERT_TRUE(gone);
  // With no key hash, both prefixes of the ParticipantGone come from the state.
  EXPECT_EQ(std::get<ParticipantGone>(*gone), (ParticipantGone{prefix(6), prefix(6)}));
}

TEST(SpdpReader, GarbageIsAnError) {
  const std::vector<std::uint8_t> junk{'R', 'T', 'P', 'X', 1, 2, 3};
  EXPECT_FALSE(SpdpReader::parse(junk));
}

TEST(UnicastTarget, MetatrafficFirstThenDefaultThenNothing) {
  // Metatraffic is preferred. Without it the default locator is used, and a Reserved kind counts
  // as no locator.
  auto p = participant(1);
  EXPECT_EQ(unicast_target(p), p.metatraffic_unicast_locator);
  p.metatraffic_unicast_locator.reset();
  EXPECT_EQ(unicast_target(p), p.default_unicast_locator);
  p.default_unicast_locator->kind = rtps::LocatorKind::Reserved;
  EXPECT_EQ(unicast_target(p), std::nullopt);
  p.default_unicast_locator.reset();
  EXPECT_EQ(unicast_target(p), std::nullopt);
}

TEST(DiscoveredParticipantsCache, NewRefreshedFullAndLeaseExpiry) {
  DiscoveredParticipantsCache cache(2);
  // The lease runs from the last insert, so the refresh at 5 s sets prefix 1 to expire at 15 s.
  EXPECT_EQ(cache.insert({participant(1, 10), prefix(1), {}}, 0s), DiscoveredParticipantsCache::Insert::New);
  EXPECT_EQ(cache.insert({participant(1, 10), prefix(1), {}}, 5s),
            DiscoveredParticipantsCache::Insert::Refreshed);
  auto forever = participant(2);
  forever.lease_duration = rtps::Duration::infinite();
  EXPECT_EQ(cache.insert({forever, prefix(2), {}}, 0s), DiscoveredParticipantsCache::Insert::New);
  // The cache already holds 2 participants, so a new one gets Full, counts as refused and leaves
  // the size unchanged.
  EXPECT_EQ(cache.insert({participant(3), prefix(3), {}}, 0s), DiscoveredParticipantsCache::Insert::Full);
  EXPECT_EQ(cache.refused(), 1u);
  EXPECT_EQ(cache.size(), 2u);

  // Heard at 5 s with a 10 s lease: still there at 14.9 s, gone at 15 s; the infinite lease stays.
  EXPECT_TRUE(cache.expire(14900ms).empty());
  EXPECT_EQ(cache.expire(15s), std::vector<rtps::GuidPrefix>{prefix(1)});
  EXPECT_EQ(cache.find(prefix(1)), nullptr);
  EXPECT_NE(cache.find(prefix(2)), nullptr);
  // An infinite lease never expires, even at 1,000,000 s.
  EXPECT_TRUE(cache.expire(1000000s).empty());
  EXPECT_TRUE(cache.remove(prefix(2)));
  EXPECT_FALSE(cache.remove(prefix(2)));
  EXPECT_EQ(cache.size(), 0u);
}

// A datagram from `sender` (HEARTBEAT of a user writer), optionally speaking for `source` via INFO_SRC.
std::vector<std::uint8_t> heartbeat_datagram(const rtps::GuidPrefix& sender,
                                             std::optional<rtps::GuidPrefix> source,
                                             bool little_endian = true) {
  std::vector<std::uint8_t> out;
  // The header always names sender with vendor 1.16; INFO_SRC, when present, can name another
  // source.
  rtps::RtpsHeader{rtps::kOwnProtocolVersion, rtps::VendorId{{1, 16}}, sender}.write_to(out);
  if (source) {
    // Flags bit 1 selects the byte order, and the length 20 is written in that order. Then come
    // the 4 unused bytes, version 2.5 and vendor 1.16.
    out.insert(out.end(), {rtps::submessage_id::kInfoSrc, static_cast<std::uint8_t>(little_endian ? 1 : 0),
                           little_endian ? std::uint8_t{20} : std::uint8_t{0},
                           little_endian ? std::uint8_t{0} : std::uint8_t{20}, 0, 0, 0, 0, 2, 5, 1, 16});
    out.insert(out.end(), source->bytes.begin(), source->bytes.end());
  }
  rtps::HeartbeatSubmessage hb;
  hb.writer_id = rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey};
  hb.first_sn = rtps::SequenceNumber{1};
  hb.last_sn = rtps::SequenceNumber{3};
  // The HEARTBEAT body and its length are always little-endian, whatever order the INFO_SRC uses.
  const auto body = hb.write_body(true);
  out.push_back(rtps::submessage_id::kHeartbeat);
  out.push_back(body.flags);
  out.push_back(static_cast<std::uint8_t>(body.body.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(body.body.size() >> 8));
  out.insert(out.end(), body.body.begin(), body.body.end());
  return out;
}

// A peer whose announcements are lost (8 s period, 10 s lease) but whose data still flows stays.
TEST(DiscoveredParticipantsCache, AnyDatagramFromAKnownParticipantRenewsItsLease) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t renewed;
  };
  const std::vector<std::uint8_t> not_rtps(64, 0x52);
  auto truncated = heartbeat_datagram(prefix(9), prefix(1));
  // Cutting 3 bytes breaks only the HEARTBEAT, so an INFO_SRC that was already read still
  // identifies the source.
  truncated.resize(truncated.size() - 3);
  const Case cases[] = {
      {"header prefix", heartbeat_datagram(prefix(1), std::nullopt), 1},
      {"INFO_SRC, little-endian", heartbeat_datagram(prefix(9), prefix(1)), 1},
      {"INFO_SRC, big-endian", heartbeat_datagram(prefix(9), prefix(1), false), 1},
      {"INFO_SRC before a truncated tail", truncated, 1},
      {"unknown sender", heartbeat_datagram(prefix(9), std::nullopt), 0},
      {"unknown INFO_SRC", heartbeat_datagram(prefix(9), prefix(8)), 0},
      {"not RTPS", not_rtps, 0},
  };
  // Prefix 1 enters at 0 s with a 10 s lease, and each case's datagram arrives at 8 s.
  for (const auto& c : cases) {
    DiscoveredParticipantsCache cache;
    ASSERT_EQ(cache.insert({participant(1, 10), prefix(1), {}}, 0s),
              DiscoveredParticipantsCache::Insert::New);
    EXPECT_EQ(cache.renew_from_datagram(c.bytes, 8s), c.renewed) << c.name;
    // Nothing but a participant's own announcement adds it.
    EXPECT_EQ(cache.size(), 1u) << c.name;
    // Without renewal, the lease from 0 s ends at 10 s.
    if (c.renewed == 0) {
      EXPECT_EQ(cache.expire(10s), std::vector<rtps::GuidPrefix>{prefix(1)}) << c.name;
      continue;
    }
    // A renewal at 8 s moves the end to 18 s: still present at 17 s, gone at 18 s.
    EXPECT_TRUE(cache.expire(17s).empty()) << c.name;
    EXPECT_EQ(cache.expire(18s), std::vector<rtps::GuidPrefix>{prefix(1)}) << c.name;
  }
}

TEST(DiscoveredParticipantsCache, ALateDatagramDoesNotShortenTheLease) {
  DiscoveredParticipantsCache cache;
  ASSERT_EQ(cache.insert({participant(1, 10), prefix(1), {}}, 5s), DiscoveredParticipantsCache::Insert::New);
  // The renewal at 2 s is earlier than the insert at 5 s, so the lease keeps its end at 15 s and
  // 14 s finds nothing. The call still returns true because prefix 1 is known.
  EXPECT_TRUE(cache.renew(prefix(1), 2s));
  EXPECT_TRUE(cache.expire(14s).empty());
  // An unknown prefix is not renewed and not added.
  EXPECT_FALSE(cache.renew(prefix(2), 2s));
}

}  // namespace
}  // namespace vorlane::discovery

// Datagrams captured on loopback from Cyclone DDS 0.10.2 and Fast DDS 2.9.1 (blob_pub / blob_sub,
// topics "Tcc" and "Tff", type "peers::Blob"); the expected values are what those peers announced.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/subscription_data.hpp"

namespace vorlane::rtps {
namespace {

using namespace test;

// Vendor ids that each capture's header and parsed participant data are compared against. They are
// also passed to the endpoint and liveliness parsers below as the sender's vendor.
constexpr VendorId kCyclone{{0x01, 0x10}};
constexpr VendorId kFastDds{{0x01, 0x0F}};

// Reads a capture and decodes it. A missing or empty file and a decode error are non-fatal
// failures naming the file. A default DecodedDatagram is returned instead, so later count
// assertions in the caller fail cleanly rather than dereferencing an error result.
DecodedDatagram decode_fixture(const std::string& name) {
  Bytes b = read_fixture(name);
  // An empty read means the fixture was not found or holds nothing; decoding still runs so its own
  // error is reported too.
  EXPECT_FALSE(b.empty()) << name;
  auto d = decode_datagram(b);
  // The ternary reads error() only when decoding failed.
  EXPECT_TRUE(d) << name << ": " << (d ? "" : d.error().message());
  return d ? std::move(*d) : DecodedDatagram{};
}

// Checks each capture's header (protocol version, vendor, GUID prefix) and its sequence of
// submessage kinds. Judging by the expectations, shape() names known submessages and writes
// unknown ids as "?" plus the hex id.
TEST(PeerFixtures, EveryCaptureDecodesWithItsHeaderAndShape) {
  struct Case {
    const char* file;
    ProtocolVersion version;
    VendorId vendor;
    const char* prefix;
    // Space-separated submessage names in wire order, compared as one string, so an extra, missing
    // or reordered submessage fails the case.
    const char* shape;
  };
  // Files that share a prefix came from the same participant, since the header prefix identifies
  // the sending participant.
  const Case cases[] = {
      {"cyclone_spdp.bin", {2, 1}, kCyclone, "0110712a3100ca61e5986723", "INFO_TS DATA"},
      {"cyclone_sedp_publication.bin", {2, 1}, kCyclone, "01103fff15051cdc73f0bed4", "?0e INFO_TS DATA"},
      {"cyclone_sedp_subscription.bin",
       {2, 1},
       kCyclone,
       "0110712a3100ca61e5986723",
       "?0e INFO_TS DATA INFO_TS DATA HB HB"},
      {"cyclone_sedp_dispose.bin", {2, 1}, kCyclone, "011052b4b035ef1c899198cc", "INFO_TS DATA"},
      {"cyclone_data_heartbeat.bin", {2, 1}, kCyclone, "011052b4b035ef1c899198cc", "INFO_TS DATA HB"},
      {"cyclone_heartbeat.bin", {2, 1}, kCyclone, "011052b4b035ef1c899198cc", "?0e HB"},
      {"cyclone_acknack.bin", {2, 1}, kCyclone, "0110712a3100ca61e5986723", "?0e ACKNACK"},
      {"cyclone_data_frag_heartbeat_frag.bin",
       {2, 1},
       kCyclone,
       "01103fff15051cdc73f0bed4",
       "INFO_TS DATA_FRAG HB_FRAG"},
      // Fast DDS ends every message with its vendor submessage 0x80; below 2.5 that is not a HeaderExtension.
      {"fastdds_spdp.bin", {2, 3}, kFastDds, "010f7f01e6187d6e00000000", "INFO_TS DATA ?80"},
      {"fastdds_sedp_publication.bin", {2, 3}, kFastDds, "010f7f01ed18af4b00000000", "?0e INFO_TS DATA ?80"},
      {"fastdds_sedp_subscription.bin", {2, 3}, kFastDds, "010f7f01e6187d6e00000000", "?0e INFO_TS DATA ?80"},
      {"fastdds_sedp_dispose.bin", {2, 3}, kFastDds, "010f7f01ed18af4b00000000", "?0e INFO_TS DATA ?80"},
      {"fastdds_data.bin", {2, 3}, kFastDds, "010f7f01ed18af4b00000000", "?0e INFO_TS DATA ?80"},
      {"fastdds_heartbeat.bin", {2, 3}, kFastDds, "010f7f01ed18af4b00000000", "?0e HB ?80"},
      {"fastdds_acknack.bin", {2, 3}, kFastDds, "010f7f01e6187d6e00000000", "?0e ACKNACK ?80"},
      {"fastdds_data_frag_heartbeat.bin",
       {2, 3},
       kFastDds,
       "010f7f01ec1841a900000000",
       "?0e INFO_TS DATA_FRAG HB ?80"},
      // A keyed instance's lifecycle: the dispose carries a HEARTBEAT, the unregister a GAP.
      {"fastdds_keyed_write.bin", {2, 3}, kFastDds, "010f7f01321f744b00000000", "?0e INFO_TS DATA ?80"},
      {"fastdds_keyed_dispose.bin", {2, 3}, kFastDds, "010f7f01321f744b00000000", "?0e INFO_TS DATA HB ?80"},
      {"fastdds_keyed_unregister.bin",
       {2, 3},
       kFastDds,
       "010f7f01321f744b00000000",
       "?0e GAP INFO_TS DATA ?80"},
  };
  // Every check is an EXPECT tagged with the file name, so one bad capture does not hide failures
  // in the others.
  for (const auto& c : cases) {
    DecodedDatagram d = decode_fixture(c.file);
    EXPECT_EQ(d.header.version, c.version) << c.file;
    EXPECT_EQ(d.header.vendor_id, c.vendor) << c.file;
    EXPECT_EQ(d.header.guid_prefix, prefix(c.prefix)) << c.file;
    EXPECT_EQ(shape(d), c.shape) << c.file;
  }
}

// Decodes the one SPDP DATA in each participant capture and checks every announced field,
// including fields only one vendor sends.
TEST(PeerFixtures, ParticipantAnnouncements) {
  struct Case {
    const char* file;
    const char* guid;
    ProtocolVersion version;
    VendorId vendor;
    Duration lease;
    std::uint32_t builtin_endpoints;
    // nullopt means no domain id was announced. Comparing optionals makes presence part of the
    // check, so an announced 0 and an absent id are different results.
    std::optional<std::uint32_t> domain;
    // Ports of the default and metatraffic unicast locators, both expected on 127.0.0.1.
    std::uint32_t default_port, metatraffic_port;
    // Compared as a whole vector, so the order and count of properties must match the announcement
    // exactly.
    std::vector<WireProperty> properties;
  };
  const Case cases[] = {
      {"cyclone_spdp.bin",
       "0110712a3100ca61e5986723000001c1",
       {2, 1},
       kCyclone,
       {10, 0},
       0x0000fc3f,
       0u,
       7411,
       7410,
       {{"__ProcessName", "blob_sub"}, {"__Pid", "6261"}, {"__Hostname", "vm"}}},
      {"fastdds_spdp.bin",
       "010f7f01e6187d6e00000000000001c1",
       {2, 3},
       kFastDds,
       {20, 0},
       0x0c3f0c3f,
       std::nullopt,
       7411,
       7410,
       {{"PARTICIPANT_TYPE", "SIMPLE"},
        {"fastdds.physical_data.host", "vm:107806561077755904"},
        {"fastdds.physical_data.user", "root"},
        {"fastdds.physical_data.process", "6374"}}},
  };
  for (const auto& c : cases) {
    DecodedDatagram d = decode_fixture(c.file);
    // all_of gathers every submessage of the given type in order. Expecting exactly one DATA also
    // rules out a second announcement in the datagram.
    auto data = all_of<DataSubmessage>(d);
    ASSERT_EQ(data.size(), 1u) << c.file;
    EXPECT_EQ(data[0]->writer_id, entity_ids::kSpdpWriter);
    EXPECT_EQ(data[0]->writer_sn, SequenceNumber{1});
    // Unlike the endpoint parsers below, the participant parser takes no vendor argument.
    auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(data[0]->serialized_payload.span());
    ASSERT_TRUE(p) << c.file << ": " << p.error().message();
    EXPECT_EQ(p->participant_guid, guid(c.guid)) << c.file;
    EXPECT_EQ(p->protocol_version, c.version);
    EXPECT_EQ(p->vendor_id, c.vendor);
    EXPECT_EQ(p->lease_duration, c.lease) << c.file;
    EXPECT_EQ(p->builtin_endpoint_set, c.builtin_endpoints) << c.file;
    EXPECT_EQ(p->domain_id, c.domain) << c.file;
    EXPECT_EQ(p->default_unicast_locator, Locator::udp_v4({127, 0, 0, 1}, c.default_port)) << c.file;
    EXPECT_EQ(p->metatraffic_unicast_locator, Locator::udp_v4({127, 0, 0, 1}, c.metatraffic_port)) << c.file;
    // The captures were unicast on loopback, so both multicast locators must be absent, not merely
    // empty.
    EXPECT_FALSE(p->default_multicast_locator);
    EXPECT_FALSE(p->metatraffic_multicast_locator);
    EXPECT_EQ(p->properties.properties, c.properties) << c.file;
  }
}

// Parses SEDP endpoint announcements from both vendors and checks names, GUIDs, QoS and locators.
// Each parser is given the sender's vendor id.
TEST(PeerFixtures, PublicationsAndSubscriptions) {
  {
    // Cyclone leaves out the participant GUID and every QoS equal to the default.
    DecodedDatagram d = decode_fixture("cyclone_sedp_publication.bin");
    auto data = all_of<DataSubmessage>(d);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->writer_id, entity_ids::kSedpPublicationsWriter);
    EXPECT_EQ(data[0]->reader_id, entity_ids::kSedpPublicationsReader);
    auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(data[0]->serialized_payload.span(), kCyclone);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(pub->topic_name, "Tcc");
    EXPECT_EQ(pub->type_name, "peers::Blob");
    EXPECT_EQ(pub->endpoint_guid, guid("01103fff15051cdc73f0bed400000203"));
    // This has the endpoint GUID's first twelve bytes and the participant entity id seen in the
    // SPDP cases. The parse must therefore produce a participant GUID here.
    EXPECT_EQ(pub->participant_guid, guid("01103fff15051cdc73f0bed4000001c1"));
    EXPECT_EQ(pub->reliability.kind, ReliabilityKind::Reliable);
    EXPECT_EQ(pub->durability, DurabilityKind::Volatile);
    // A default-constructed LivelinessQos is expected, matching a QoS left at its default.
    EXPECT_EQ(pub->liveliness, LivelinessQos{});
    // This announcement carries no endpoint-specific unicast locator.
    EXPECT_TRUE(pub->unicast_locators.empty());
    // Vector comparison, so the order of the representations matters as well as their presence.
    EXPECT_EQ(pub->data_representation,
              (std::vector<std::int16_t>{data_representation::kXcdr1, data_representation::kXcdr2}));
  }
  {
    DecodedDatagram d = decode_fixture("cyclone_sedp_subscription.bin");
    auto data = all_of<DataSubmessage>(d);
    // Two DATA are expected: the subscription itself and the liveliness message checked below.
    ASSERT_EQ(data.size(), 2u);
    auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(data[0]->serialized_payload.span(), kCyclone);
    ASSERT_TRUE(sub) << sub.error().message();
    EXPECT_EQ(sub->topic_name, "Tcc");
    EXPECT_EQ(sub->type_name, "peers::Blob");
    EXPECT_EQ(sub->endpoint_guid, guid("0110712a3100ca61e598672300000204"));
    EXPECT_EQ(sub->reliability.kind, ReliabilityKind::Reliable);
    ASSERT_TRUE(sub->type_information);  // idlc's XTypes TypeInformation travels as raw bytes
    EXPECT_FALSE(sub->type_identifier);  // 0x8002 is not ours to read from Cyclone
    // The second DATA is Cyclone's automatic liveliness message in the standard layout.
    EXPECT_EQ(data[1]->writer_id, entity_ids::kParticipantMessageWriter);
    auto pmd = ParticipantMessageData::from_cdr(data[1]->serialized_payload.span(), kCyclone);
    ASSERT_TRUE(pmd) << pmd.error().message();
    EXPECT_EQ(pmd->participant_guid, guid("0110712a3100ca61e5986723000001c1"));
    EXPECT_EQ(pmd->kind, 1u);
    EXPECT_EQ(pmd->data, (Bytes{0x00}));
    // The datagram carries two heartbeats. Only the first, from the SEDP subscriptions writer, is
    // checked: it announces exactly sequence number 1 as available.
    auto hbs = all_of<HeartbeatSubmessage>(d);
    ASSERT_EQ(hbs.size(), 2u);
    EXPECT_EQ(hbs[0]->writer_id, entity_ids::kSedpSubscriptionsWriter);
    EXPECT_EQ(hbs[0]->first_sn, SequenceNumber{1});
    EXPECT_EQ(hbs[0]->last_sn, SequenceNumber{1});
  }
  // One table drives both the publication and the subscription through the same checks, using
  // their common EndpointBuiltinTopicData base.
  struct FastCase {
    const char* file;
    bool publication;
    const char* endpoint;
    const char* participant;
    std::uint32_t port;
  };
  const FastCase fast[] = {
      {"fastdds_sedp_publication.bin", true, "010f7f01ed18af4b0000000000000103",
       "010f7f01ed18af4b00000000000001c1", 7413},
      {"fastdds_sedp_subscription.bin", false, "010f7f01e6187d6e0000000000000104",
       "010f7f01e6187d6e00000000000001c1", 7411},
  };
  for (const auto& c : fast) {
    DecodedDatagram d = decode_fixture(c.file);
    auto data = all_of<DataSubmessage>(d);
    ASSERT_EQ(data.size(), 1u);
    // pub and sub are declared outside the branch so that e still points to a live object after
    // it. The shared fields are then checked through the base pointer.
    const EndpointBuiltinTopicData* e = nullptr;
    PublicationBuiltinTopicData pub;
    SubscriptionBuiltinTopicData sub;
    if (c.publication) {
      auto r = PublicationBuiltinTopicData::from_pl_cdr_le(data[0]->serialized_payload.span(), kFastDds);
      ASSERT_TRUE(r) << c.file << ": " << r.error().message();
      // Copied out because r ends with the branch.
      pub = *r;
      e = &pub;
      // Lifespan is checked only for the publication case.
      EXPECT_EQ(pub.lifespan, Duration::infinite());
    } else {
      auto r = SubscriptionBuiltinTopicData::from_pl_cdr_le(data[0]->serialized_payload.span(), kFastDds);
      ASSERT_TRUE(r) << c.file << ": " << r.error().message();
      sub = *r;
      e = &sub;
    }
    EXPECT_EQ(e->topic_name, "Tff") << c.file;
    EXPECT_EQ(e->type_name, "peers::Blob");
    EXPECT_EQ(e->endpoint_guid, guid(c.endpoint));
    EXPECT_EQ(e->participant_guid, guid(c.participant));
    EXPECT_EQ(e->reliability.kind, ReliabilityKind::Reliable);
    EXPECT_EQ(e->durability, DurabilityKind::Volatile);
    EXPECT_EQ(e->ownership, OwnershipKind::Shared);
    EXPECT_EQ(e->liveliness, LivelinessQos{});
    EXPECT_EQ(e->deadline, Duration::infinite());
    // Each kFastDds endpoint announces its own loopback locator, unlike the kCyclone publication
    // above, whose list is empty.
    EXPECT_EQ(e->unicast_locators, (std::vector<Locator>{Locator::udp_v4({127, 0, 0, 1}, c.port)}));
  }
}

TEST(PeerFixtures, UserDataHeartbeatsAndAcknowledgements) {
  {
    DecodedDatagram d = decode_fixture("cyclone_data_heartbeat.bin");
    auto data = all_of<DataSubmessage>(d);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->writer_id, entity_ids::make(0, 0, 2, EntityKind::UserWriterNoKey));
    // kUnknown as reader id addresses the DATA to every matched reader rather than one.
    EXPECT_EQ(data[0]->reader_id, entity_ids::kUnknown);
    EXPECT_EQ(data[0]->writer_sn, SequenceNumber{1});
    // The 13-byte sample (length, 5 bytes, 4-byte sequence number) is padded to 16 and the options say so.
    EXPECT_EQ(data[0]->serialized_payload.span().size(), 20u);
    // strip_payload_padding splits off the encapsulation header and options. Here it drops the 3
    // padding bytes the options announce, leaving the 13 sample bytes.
    auto view = strip_payload_padding(data[0]->serialized_payload.span());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->encapsulation, encapsulation::kCdrLe);
    EXPECT_EQ(Bytes(view->data.begin(), view->data.end()), hex("09000000 cafebabe01 00000000"));
    auto ts = all_of<InfoTimestamp>(d);
    ASSERT_EQ(ts.size(), 1u);
    // The INFO_TS carries a real timestamp rather than invalidating it.
    EXPECT_TRUE(ts[0]->timestamp);
  }
  {
    DecodedDatagram d = decode_fixture("fastdds_data.bin");
    auto data = all_of<DataSubmessage>(d);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->writer_id, entity_ids::make(0, 0, 1, EntityKind::UserWriterNoKey));
    EXPECT_EQ(data[0]->reader_id, entity_ids::make(0, 0, 1, EntityKind::UserReaderNoKey));
    auto view = strip_payload_padding(data[0]->serialized_payload.span());
    ASSERT_TRUE(view);
    // Fast DDS pads too but leaves the options 0, so the padding stays part of the data.
    EXPECT_EQ(view->options, (std::array<std::uint8_t, 2>{0, 0}));
    EXPECT_EQ(Bytes(view->data.begin(), view->data.end()), hex("09000000 cafebabe01 00000000 000000"));
  }
  // first 1 and last 0 means last = first - 1, the RTPS form for "no samples available".
  struct HbCase {
    const char* file;
    EntityId writer;
    std::int64_t first, last;
  };
  const HbCase hbs[] = {
      {"cyclone_heartbeat.bin", entity_ids::make(0, 0, 2, EntityKind::UserWriterNoKey), 1, 0},
      {"fastdds_heartbeat.bin", entity_ids::make(0, 0, 1, EntityKind::UserWriterNoKey), 1, 0}};
  for (const auto& c : hbs) {
    DecodedDatagram d = decode_fixture(c.file);
    auto hb = all_of<HeartbeatSubmessage>(d);
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0]->writer_id, c.writer) << c.file;
    EXPECT_EQ(hb[0]->first_sn, SequenceNumber{c.first});
    EXPECT_EQ(hb[0]->last_sn, SequenceNumber{c.last});
    // Neither heartbeat carries the optional group information.
    EXPECT_FALSE(hb[0]->group_info);
  }
  struct AckCase {
    const char* file;
    EntityId reader, writer;
  };
  const AckCase acks[] = {
      {"cyclone_acknack.bin", entity_ids::make(0, 0, 2, EntityKind::UserReaderNoKey),
       entity_ids::make(0, 0, 2, EntityKind::UserWriterNoKey)},
      {"fastdds_acknack.bin", entity_ids::make(0, 0, 1, EntityKind::UserReaderNoKey),
       entity_ids::make(0, 0, 1, EntityKind::UserWriterNoKey)},
  };
  for (const auto& c : acks) {
    DecodedDatagram d = decode_fixture(c.file);
    auto a = all_of<AckNackSubmessage>(d);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->reader_id, c.reader) << c.file;
    EXPECT_EQ(a[0]->writer_id, c.writer);
    // A set based at 1 with no members acknowledges nothing and requests nothing. count 1 makes
    // this each reader's first ACKNACK, and the final flag tells the writer no reply is required.
    EXPECT_EQ(a[0]->reader_sn_state, SequenceNumberSet::empty_at(SequenceNumber{1}));
    EXPECT_EQ(a[0]->count, 1u);
    EXPECT_TRUE(a[0]->final_flag);
  }
}

TEST(PeerFixtures, Fragments) {
  {
    DecodedDatagram d = decode_fixture("cyclone_data_frag_heartbeat_frag.bin");
    auto f = all_of<DataFragSubmessage>(d);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->writer_sn, SequenceNumber{1});
    EXPECT_EQ(f[0]->fragment_starting_num, 1u);
    // 10 fragments of 1344 bytes give the 13440 bytes checked below, out of a 40008-byte sample.
    EXPECT_EQ(f[0]->fragments_in_submessage, 10);
    EXPECT_EQ(f[0]->fragment_size, 1344);
    EXPECT_EQ(f[0]->sample_size, 40008u);
    EXPECT_EQ(f[0]->fragment_bytes.size(), 13440u);
    EXPECT_EQ(Bytes(f[0]->fragment_bytes.data(), f[0]->fragment_bytes.data() + 8), hex("00010000 409c0000"));
    auto hbf = all_of<HeartbeatFragSubmessage>(d);
    ASSERT_EQ(hbf.size(), 1u);
    EXPECT_EQ(hbf[0]->writer_sn, SequenceNumber{1});
    EXPECT_EQ(hbf[0]->last_fragment_num, 10u);
    EXPECT_EQ(hbf[0]->count, 1u);
  }
  {
    DecodedDatagram d = decode_fixture("fastdds_data_frag_heartbeat.bin");
    auto f = all_of<DataFragSubmessage>(d);
    ASSERT_EQ(f.size(), 1u);
    // The 40008-byte sample needs ceil(100008 / 65324) = 2 fragments at this size, so fragment 2
    // is the last one.
    EXPECT_EQ(f[0]->fragment_starting_num, 2u);
    EXPECT_EQ(f[0]->fragments_in_submessage, 1);
    EXPECT_EQ(f[0]->fragment_size, 65324);
    EXPECT_EQ(f[0]->sample_size, 100008u);
    // The last fragment holds only the remainder, 100008 - 65324 = 34684 bytes, which is shorter
    // than fragment_size.
    EXPECT_EQ(f[0]->fragment_bytes.size(), 100008u - 65324u);
    auto hb = all_of<HeartbeatSubmessage>(d);
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0]->last_sn, SequenceNumber{1});
  }
}

TEST(PeerFixtures, RepairRequestsAndGaps) {
  const EntityId reader = entity_ids::make(0, 0, 2, EntityKind::UserReaderNoKey);
  const EntityId writer = entity_ids::make(0, 0, 2, EntityKind::UserWriterNoKey);
  {
    DecodedDatagram d = decode_fixture("cyclone_acknack_nack_frag.bin");
    auto ack = all_of<AckNackSubmessage>(d);
    ASSERT_EQ(ack.size(), 1u);
    // count 2 makes this the reader's second ACKNACK. Its set at 1 is empty, while the NACK_FRAG
    // in the same datagram asks for pieces of sample 1.
    EXPECT_EQ(ack[0]->count, 2u);
    EXPECT_EQ(ack[0]->reader_sn_state, SequenceNumberSet::empty_at(SequenceNumber{1}));
    auto nack = all_of<NackFragSubmessage>(d);
    ASSERT_EQ(nack.size(), 1u);
    EXPECT_EQ(nack[0]->reader_id, reader);
    EXPECT_EQ(nack[0]->writer_id, writer);
    EXPECT_EQ(nack[0]->writer_sn, SequenceNumber{1});
    EXPECT_EQ(nack[0]->count, 1u);
    std::vector<FragmentNumber> missing;
    // The expected request is every fragment number from 1 to 20, with the bitmap based at 1.
    for (FragmentNumber f = 1; f <= 20; ++f) missing.push_back(f);
    EXPECT_EQ(nack[0]->fragment_number_state.bitmap_base, 1u);
    EXPECT_EQ(nack[0]->fragment_number_state.members(), missing);
  }
  {
    DecodedDatagram d = decode_fixture("cyclone_gap_heartbeat.bin");
    auto gap = all_of<GapSubmessage>(d);
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0]->reader_id, reader);
    EXPECT_EQ(gap[0]->writer_id, writer);
    // A GAP covers gap_start up to bitmap_base - 1, plus the bitmap members. Here that marks 43
    // and 45 as irrelevant, while 44 still stays outstanding.
    EXPECT_EQ(gap[0]->gap_start, SequenceNumber{43});
    EXPECT_EQ(gap[0]->gap_list.bitmap_base, SequenceNumber{44});
    EXPECT_EQ(gap[0]->gap_list.members(), (std::vector<SequenceNumber>{SequenceNumber{45}}));
    EXPECT_FALSE(gap[0]->group_info);
    EXPECT_FALSE(gap[0]->filtered_count);
    auto hb = all_of<HeartbeatSubmessage>(d);
    ASSERT_EQ(hb.size(), 1u);
    // first_sn equal to last_sn means only sample 50 is still available. count 8 is that writer's
    // heartbeat counter.
    EXPECT_EQ(hb[0]->first_sn, SequenceNumber{50});
    EXPECT_EQ(hb[0]->last_sn, SequenceNumber{50});
    EXPECT_EQ(hb[0]->count, 8u);
  }
}

// Both vendors' SEDP disposals must come out as dispose plus unregister for the same endpoint,
// whether the key arrives as payload or only as inline QoS.
TEST(PeerFixtures, DisposalsAreRecognisedWithOrWithoutTheKeyFlag) {
  struct Case {
    const char* file;
    bool key_flag;
    const char* endpoint;
  };
  // Cyclone sets K and sends the key as payload; Fast DDS sends inline QoS only (key hash and status).
  const Case cases[] = {{"cyclone_sedp_dispose.bin", true, "011052b4b035ef1c899198cc00000203"},
                        {"fastdds_sedp_dispose.bin", false, "010f7f01ed18af4b0000000000000103"}};
  for (const auto& c : cases) {
    DecodedDatagram d = decode_fixture(c.file);
    auto data = all_of<DataSubmessage>(d);
    ASSERT_EQ(data.size(), 1u) << c.file;
    EXPECT_EQ(data[0]->writer_id, entity_ids::kSedpPublicationsWriter);
    EXPECT_EQ(data[0]->key_flag, c.key_flag) << c.file;
    // Both announcements set the disposed and unregistered status bits together.
    EXPECT_EQ(data[0]->status_info(), kStatusInfoDisposed | kStatusInfoUnregistered) << c.file;
    // Without the K flag the payload is empty, and the inline key hash must equal the endpoint
    // GUID's 16 bytes.
    if (!c.key_flag) {
      EXPECT_TRUE(data[0]->serialized_payload.empty());
      auto kh = data[0]->key_hash();
      ASSERT_TRUE(kh);
      Bytes expected = hex(c.endpoint);
      EXPECT_EQ(Bytes(kh->begin(), kh->end()), expected);
    } else {
      // subspan(4) skips the 4-byte encapsulation header before parsing the key as a parameter
      // list.
      auto key = ParameterList::from_bytes(data[0]->serialized_payload.span().subspan(4), true);
      ASSERT_TRUE(key);
      // ASSERT_NE stops the case before the next line dereferences a missing parameter.
      ASSERT_NE(key->find(pid::kEndpointGuid), nullptr);
      EXPECT_EQ(key->find(pid::kEndpointGuid)->value, hex(c.endpoint));
    }
  }
}

}  // namespace
}  // namespace vorlane::rtps

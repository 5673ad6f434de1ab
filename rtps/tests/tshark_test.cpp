// Our encodings as seen by an independent decoder: Wireshark's RTPS dissector (tshark).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/subscription_data.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::rtps {
namespace {

using namespace test;

const GuidPrefix kOwn = prefix("01f00a0b0c0d0e0f10111213");
const GuidPrefix kPeer = prefix("0110712a3100ca61e5986723");
const EntityId kWriter = entity_ids::make(0, 0, 2, EntityKind::UserWriterNoKey);
const EntityId kReader = entity_ids::make(0, 0, 7, EntityKind::UserReaderNoKey);

void put_be16(Bytes& b, std::uint16_t v) {
  wire::put_u16(b, v, false);
}

// Classic pcap with raw IPv4 frames: 127.0.0.1:7411 -> 127.0.0.1:7410, one UDP datagram per message.
Bytes pcap_of(const std::vector<Bytes>& messages) {
  Bytes out;
  wire::put_u32(out, 0xa1b2c3d4, true);
  wire::put_u16(out, 2, true);
  wire::put_u16(out, 4, true);
  wire::put_u32(out, 0, true);
  wire::put_u32(out, 0, true);
  wire::put_u32(out, 262144, true);
  wire::put_u32(out, 228, true);  // LINKTYPE_IPV4
  std::uint32_t second = 1;
  for (const auto& m : messages) {
    Bytes ip{0x45, 0};
    put_be16(ip, static_cast<std::uint16_t>(20 + 8 + m.size()));
    ip.insert(ip.end(), {0, 1, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    put_be16(ip, 7411);
    put_be16(ip, 7410);
    put_be16(ip, static_cast<std::uint16_t>(8 + m.size()));
    put_be16(ip, 0);  // no UDP checksum
    ip.insert(ip.end(), m.begin(), m.end());
    wire::put_u32(out, second++, true);
    wire::put_u32(out, 0, true);
    wire::put_u32(out, static_cast<std::uint32_t>(ip.size()), true);
    wire::put_u32(out, static_cast<std::uint32_t>(ip.size()), true);
    out.insert(out.end(), ip.begin(), ip.end());
  }
  return out;
}

struct Message {
  std::string name;
  Bytes bytes;
  std::string expected_ids;  // rtps.sm.id as tshark lists them
};

Bytes build(std::initializer_list<std::pair<std::uint8_t, EncodedBody>> parts, bool addressed = false) {
  auto targets = std::make_shared<const std::vector<Locator>>();
  MessageBuilder b =
      addressed ? MessageBuilder(65000, targets, kOwn, kPeer) : MessageBuilder(65000, targets, kOwn);
  auto ts = encode_info_ts(Time{1765620000, 0x40000000});
  EXPECT_TRUE(std::holds_alternative<MessageBuilder::Added>(
      b.try_add_submessage_split(submessage_id::kInfoTs, 0x01, std::span(ts).subspan(4))));
  for (const auto& [id, body] : parts)
    EXPECT_TRUE(std::holds_alternative<MessageBuilder::Added>(b.try_add(id, body)));
  return std::move(b).finish()->bytes;
}

std::vector<Message> our_messages() {
  std::vector<Message> out;

  ParticipantBuiltinTopicData spdp;
  spdp.participant_guid = Guid{kOwn, entity_ids::kParticipant};
  spdp.default_unicast_locator = Locator::udp_v4({127, 0, 0, 1}, 7411);
  spdp.metatraffic_unicast_locator = Locator::udp_v4({127, 0, 0, 1}, 7410);
  spdp.domain_id = 0;
  spdp.builtin_endpoint_set = 0x0c3f;
  spdp.user_data = hex("0102");
  spdp.properties = {{{"__ProcessName", "vorlane-coap-bridged"}}};
  DataSubmessage spdp_data{.writer_id = entity_ids::kSpdpWriter,
                           .writer_sn = SequenceNumber{1},
                           .serialized_payload = SharedBytes(*spdp.to_pl_cdr_le())};
  out.push_back(
      {"SPDP announcement", build({{submessage_id::kData, spdp_data.write_body(true)}}), "0x09,0x15"});

  PublicationBuiltinTopicData pub;
  pub.endpoint_guid = Guid{kOwn, kWriter};
  pub.participant_guid = Guid{kOwn, entity_ids::kParticipant};
  pub.topic_name = "sensors";
  pub.type_name = "peers::Blob";
  pub.durability = DurabilityKind::TransientLocal;
  pub.partition = {"p1"};
  pub.data_representation = {data_representation::kXcdr1};
  pub.unicast_locators = {Locator::udp_v4({127, 0, 0, 1}, 7411)};
  DataSubmessage sedp_pub{.reader_id = entity_ids::kSedpPublicationsReader,
                          .writer_id = entity_ids::kSedpPublicationsWriter,
                          .writer_sn = SequenceNumber{1},
                          .serialized_payload = SharedBytes(*pub.to_pl_cdr_le())};
  out.push_back({"SEDP publication", build({{submessage_id::kData, sedp_pub.write_body(true)}}, true),
                 "0x0e,0x09,0x15"});

  SubscriptionBuiltinTopicData sub;
  sub.endpoint_guid = Guid{kOwn, kReader};
  sub.participant_guid = Guid{kOwn, entity_ids::kParticipant};
  sub.topic_name = "sensors";
  sub.type_name = "peers::Blob";
  sub.reliability.kind = ReliabilityKind::Reliable;
  sub.unicast_locators = {Locator::udp_v4({127, 0, 0, 1}, 7411)};
  DataSubmessage sedp_sub{.reader_id = entity_ids::kSedpSubscriptionsReader,
                          .writer_id = entity_ids::kSedpSubscriptionsWriter,
                          .writer_sn = SequenceNumber{2},
                          .serialized_payload = SharedBytes(*sub.to_pl_cdr_le())};
  out.push_back({"SEDP subscription", build({{submessage_id::kData, sedp_sub.write_body(true)}}, true),
                 "0x0e,0x09,0x15"});

  DataSubmessage user{.reader_id = kReader,
                      .writer_id = kWriter,
                      .writer_sn = SequenceNumber{5},
                      .serialized_payload = SharedBytes(
                          build_padded_payload(encapsulation::kCdrLe, hex("0500000068656c6c6f")))};
  HeartbeatSubmessage hb{.reader_id = kReader,
                         .writer_id = kWriter,
                         .first_sn = SequenceNumber{1},
                         .last_sn = SequenceNumber{5},
                         .count = 3};
  out.push_back({"DATA and HEARTBEAT",
                 build({{submessage_id::kData, user.write_body(true)},
                        {submessage_id::kHeartbeat, hb.write_body(true)}},
                       true),
                 "0x0e,0x09,0x15,0x07"});

  Bytes sample = build_padded_payload(encapsulation::kCdrLe, Bytes(3000, 0x5A));
  DataFragSubmessage frag{.reader_id = kReader,
                          .writer_id = kWriter,
                          .writer_sn = SequenceNumber{6},
                          .fragment_starting_num = 1,
                          .fragments_in_submessage = 2,
                          .fragment_size = 1024,
                          .sample_size = static_cast<std::uint32_t>(sample.size()),
                          .fragment_bytes = SharedBytes(std::span(sample).first(2048))};
  HeartbeatFragSubmessage hbf{.reader_id = kReader,
                              .writer_id = kWriter,
                              .writer_sn = SequenceNumber{6},
                              .last_fragment_num = 2,
                              .count = 1};
  out.push_back({"DATA_FRAG and HEARTBEAT_FRAG",
                 build({{submessage_id::kDataFrag, frag.write_body(true)},
                        {submessage_id::kHeartbeatFrag, hbf.write_body(true)}}),
                 "0x09,0x16,0x13"});

  AckNackSubmessage ack{.reader_id = kReader,
                        .writer_id = kWriter,
                        .reader_sn_state = SequenceNumberSet::empty_at(SequenceNumber{3}),
                        .count = 2};
  ack.reader_sn_state.insert(SequenceNumber{3});
  ack.reader_sn_state.insert(SequenceNumber{40});
  out.push_back(
      {"ACKNACK", *wrap_to_writer(kOwn, kPeer, submessage_id::kAckNack, ack.write_body(true)), "0x0e,0x06"});

  NackFragSubmessage nack{
      .reader_id = kReader,
      .writer_id = kWriter,
      .writer_sn = SequenceNumber{6},
      .fragment_number_state = FragmentNumberSet::from_missing(1, std::vector<FragmentNumber>{2, 3}),
      .count = 1};
  out.push_back({"NACK_FRAG", *wrap_to_writer(kOwn, kPeer, submessage_id::kNackFrag, nack.write_body(true)),
                 "0x0e,0x12"});

  GapSubmessage gap{.reader_id = kReader,
                    .writer_id = kWriter,
                    .gap_start = SequenceNumber{2},
                    .gap_list = SequenceNumberSet::empty_at(SequenceNumber{4})};
  gap.gap_list.insert(SequenceNumber{5});
  out.push_back({"GAP", build({{submessage_id::kGap, gap.write_body(true)}}, true), "0x0e,0x09,0x08"});

  HeartbeatSubmessage final_hb = hb;
  final_hb.final_flag = true;
  final_hb.liveliness_flag = true;
  out.push_back({"big-endian HEARTBEAT",
                 *wrap_to_writer(kOwn, kPeer, submessage_id::kHeartbeat, final_hb.write_body(false)),
                 "0x0e,0x07"});
  return out;
}

std::string run(const std::vector<std::string>& argv) {
  auto r = testing::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string complaints(const std::string& pcap_path) {
  return run({"tshark", "-n", "-r", pcap_path, "-Y", "_ws.malformed || _ws.expert.severity >= 0x00800000",
              "-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
}

TEST(TsharkDecodesOurMessages, NoMalformedPacketsNoExpertErrors) {
  VORLANE_REQUIRE_PROGRAM("tshark");
  const auto messages = our_messages();
  {
    // Control: the same check does flag a participant announcement cut short inside its parameter list.
    Bytes broken = messages[0].bytes;
    broken.resize(broken.size() - 40);
    testing::TempDir dir;
    Bytes pcap = pcap_of({broken});
    EXPECT_NE(complaints(dir.write("broken.pcap", std::string(pcap.begin(), pcap.end()))), "");
  }
  for (const auto& m : messages) ASSERT_TRUE(decode_datagram(m.bytes)) << m.name;  // sanity: we read our own
  std::vector<Bytes> raw;
  for (const auto& m : messages) raw.push_back(m.bytes);
  testing::TempDir dir;
  Bytes pcap = pcap_of(raw);
  const std::string path = dir.write("ours.pcap", std::string(pcap.begin(), pcap.end()));

  std::istringstream ids(run({"tshark", "-n", "-r", path, "-T", "fields", "-e", "rtps.sm.id"}));
  std::string line;
  for (const auto& m : messages) {
    ASSERT_TRUE(std::getline(ids, line)) << m.name;
    EXPECT_EQ(line, m.expected_ids) << m.name << ": not dissected as intended";
  }
  const std::string bad = complaints(path);
  EXPECT_EQ(bad, "") << "frames tshark calls malformed or erroneous:\n"
                     << bad << run({"tshark", "-n", "-r", path, "-V", "-Y", "_ws.malformed || _ws.expert"});
}

TEST(TsharkDecodesOurMessages, DecodedValuesMatchWhatWeEncoded) {
  VORLANE_REQUIRE_PROGRAM("tshark");
  const auto messages = our_messages();
  std::vector<Bytes> raw;
  for (const auto& m : messages) raw.push_back(m.bytes);
  testing::TempDir dir;
  Bytes pcap = pcap_of(raw);
  const std::string path = dir.write("ours.pcap", std::string(pcap.begin(), pcap.end()));
  std::istringstream out(run({"tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=|", "-e",
                              "rtps.guidPrefix", "-e", "rtps.vendorId", "-e", "rtps.param.topicName", "-e",
                              "rtps.param.typeName", "-e", "rtps.sm.seqNumber"}));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(out, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), messages.size());
  EXPECT_EQ(lines[0].substr(0, 31), "01f00a0b0c0d0e0f10111213|0x01f0");
  EXPECT_NE(lines[1].find("|sensors|peers::Blob|1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("|sensors|peers::Blob|2"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("|sensors,sensors|peers::Blob,peers::Blob|5,1,5"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("|6,6"), std::string::npos) << lines[4];
  EXPECT_NE(lines[7].find("|2,4"), std::string::npos) << lines[7];
}

}  // namespace
}  // namespace vorlane::rtps

/*
 * Checks the discovery encodings of publication and subscription data. It covers the order of
 * parameters written by to_pl_cdr_le, round trips through from_pl_cdr_le, the defaults and
 * leniency of decoding, the parameters read only from the own vendor, and the errors for missing
 * required fields. Helpers build payloads by hand, as a 4-byte encapsulation header followed by a
 * ParameterList, so single parameters can be given odd values. Further tests cover partition and
 * content filter encodings, appending a shared-memory locator to an encoded payload, the
 * 65532-byte limit on parameter values, and data representation negotiation.
 */
#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/subscription_data.hpp"

namespace vorlane::rtps {
namespace {

using namespace test;

constexpr VendorId kForeign{{0x01, 0x0F}};

// Sets every optional field, so one round trip covers each parameter the encoder can write.
PublicationBuiltinTopicData full_publication() {
  PublicationBuiltinTopicData p;
  p.participant_guid = guid("0102030405060708090a0b0c000001c1");
  p.endpoint_guid = guid("0102030405060708090a0b0c00000102");
  p.topic_name = "sensors/temp";
  p.type_name = "peers::Blob";
  p.durability = DurabilityKind::TransientLocal;
  p.reliability = {ReliabilityKind::Reliable, {1, 0}};
  p.ownership = OwnershipKind::Exclusive;
  p.ownership_strength = -7;
  p.liveliness = {LivelinessKind::ManualByTopic, {2, 0}};
  p.deadline = {3, 0};
  p.lifespan = {4, 0};
  p.partition = {"a", "part*"};
  p.user_data = hex("01");
  p.topic_data = hex("0203");
  p.group_data = hex("040506");
  p.type_information = hex("01020304");
  p.security_info = EndpointSecurityInfo{1, 2};
  p.service_instance_name = "svc";
  p.related_entity_guid = guid("0102030405060708090a0b0c00000202");
  p.topic_aliases = std::vector<std::string>{"alias"};
  p.type_identifier =
      types::TypeIdentifier::sequence({}, 5, types::TypeIdentifier::primitive(types::ti::kUint8));
  p.data_representation = {data_representation::kXcdr2, data_representation::kXcdr1};
  p.unicast_locators = {Locator::udp_v4({127, 0, 0, 1}, 7411), Locator::udp_v4({127, 0, 0, 2}, 7413)};
  p.multicast_locators = {Locator::udp_v4({239, 255, 0, 1}, 7401)};
  p.shm_locator = hex("0a0b0c");
  return p;
}

std::vector<std::uint16_t> pids_of(const Bytes& payload) {
  std::vector<std::uint16_t> out;
  // Skips the 4-byte encapsulation header and parses the rest as a little-endian ParameterList.
  auto list = ParameterList::from_bytes(std::span(payload).subspan(4), true);
  EXPECT_TRUE(list);
  if (list)
    for (const auto& p : list->parameters) out.push_back(p.pid);
  return out;
}

TEST(PublicationBuiltinTopicData, RoundTripInTableOrder) {
  PublicationBuiltinTopicData p = full_publication();
  auto bytes = p.to_pl_cdr_le();
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The encoder writes parameters in this fixed order, and any reordering, addition or loss fails
  // here.
  EXPECT_EQ(pids_of(*bytes),
            (std::vector<std::uint16_t>{0x50, 0x5A, 0x05,   0x07, 0x1D, 0x1A, 0x1F, 0x06,   0x1B,
                                        0x23, 0x2B, 0x29,   0x2C, 0x2E, 0x2D, 0x75, 0x1004, 0x80,
                                        0x81, 0x82, 0x8002, 0x73, 0x2F, 0x2F, 0x30, 0x8001}));
  auto back = PublicationBuiltinTopicData::from_pl_cdr_le(*bytes, kOwnVendorId);
  ASSERT_TRUE(back) << back.error().message();
  PublicationBuiltinTopicData expected = p;
  expected.shm_locator = hex("0a0b0c00");  // received parameter values keep their padding
  EXPECT_EQ(*back, expected);
}

TEST(SubscriptionBuiltinTopicData, RoundTripWithContentFilter) {
  SubscriptionBuiltinTopicData s;
  // Assigning through the base reference copies only the shared endpoint fields from the full
  // publication.
  static_cast<EndpointBuiltinTopicData&>(s) = full_publication();
  s.endpoint_guid = guid("0102030405060708090a0b0c00000107");
  // Without a shm locator there is no padded value to differ, so the decoded data must equal s
  // exactly.
  s.shm_locator.reset();
  s.content_filter = ContentFilterProperty{"cft", "sensors/temp", "DDSSQL", "x > %0", {"5"}};
  auto bytes = s.to_pl_cdr_le();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(pids_of(*bytes), (std::vector<std::uint16_t>{0x50, 0x5A, 0x05, 0x07,   0x1D, 0x1A, 0x1F, 0x1B,
                                                         0x23, 0x29, 0x2C, 0x2E,   0x2D, 0x75, 0x35, 0x1004,
                                                         0x80, 0x81, 0x82, 0x8002, 0x73, 0x2F, 0x2F, 0x30}));
  auto back = SubscriptionBuiltinTopicData::from_pl_cdr_le(*bytes, kOwnVendorId);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

Bytes endpoint_payload(const std::vector<Parameter>& params, bool le = true) {
  // le picks the encapsulation header and the byte order of the parameter list.
  Bytes out = le ? hex("00030000") : hex("00020000");
  ParameterList l;
  for (const auto& p : params) l.push(p);
  l.append_to(out, le);
  return out;
}

const Bytes kEndpoint = hex("0102030405060708090a0b0c00000102");

std::vector<Parameter> base_params() {
  // Endpoint GUID, topic name and type name are the three parameters decoding requires, as the
  // error cases below show.
  return {{pid::kEndpointGuid, kEndpoint},
          {pid::kTopicName, *encode_cdr_string_le("T")},
          {pid::kTypeName, *encode_cdr_string_le("X")}};
}

std::vector<Parameter> with(std::vector<Parameter> ps) {
  auto b = base_params();
  b.insert(b.end(), ps.begin(), ps.end());
  return b;
}

TEST(EndpointData, DecodingDefaultsAndErrors) {
  auto pub = [](const Bytes& b, VendorId v = kOwnVendorId) {
    return PublicationBuiltinTopicData::from_pl_cdr_le(b, v);
  };
  auto sub = [](const Bytes& b, VendorId v = kOwnVendorId) {
    return SubscriptionBuiltinTopicData::from_pl_cdr_le(b, v);
  };
  Bytes ti;
  {
    cdr::BufferWriter w(8, 0, true);
    ASSERT_TRUE(types::TypeIdentifier::primitive(types::ti::kInt32).encode_into(w));
    ti = std::move(w).take();
  }
  {
    SCOPED_TRACE("writer and reader defaults differ for reliability");
    auto p = pub(endpoint_payload(base_params()));
    ASSERT_TRUE(p);
    // A publication defaults to Reliable and a subscription to BestEffort, both with the same max
    // blocking time.
    EXPECT_EQ(p->reliability, (ReliabilityQos{ReliabilityKind::Reliable, {0, 0x19999999}}));
    // When no participant GUID is sent, it is derived from the 12-byte prefix of the endpoint
    // GUID.
    EXPECT_EQ(p->participant_guid, guid("0102030405060708090a0b0c000001c1"));
    EXPECT_EQ(p->durability, DurabilityKind::Volatile);
    EXPECT_EQ(p->liveliness, LivelinessQos{});
    EXPECT_EQ(p->deadline, Duration::infinite());
    EXPECT_EQ(p->lifespan, Duration::infinite());
    auto s = sub(endpoint_payload(base_params()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reliability, (ReliabilityQos{ReliabilityKind::BestEffort, {0, 0x19999999}}));
  }
  {
    SCOPED_TRACE("short or odd QoS values");
    // Each value here is malformed or unusual in its own way, and decoding keeps going instead of
    // failing. Durability, liveliness kind and ownership come out as Volatile, Automatic and
    // Shared. The 8-byte reliability is skipped. The data representation count is cut to the two
    // elements present.
    auto p = pub(endpoint_payload(with({{pid::kReliability, hex("02000000 01000000")},
                                        {pid::kDurability, hex("07000000")},
                                        {pid::kLiveliness, hex("05000000 01000000 00000000")},
                                        {pid::kOwnership, hex("02000000")},
                                        {pid::kDataRepresentation, hex("09000000 0200 0100")}})));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->reliability.kind, ReliabilityKind::Reliable);  // 8 bytes: ignored, the writer default stays
    EXPECT_EQ(p->durability, DurabilityKind::Volatile);
    EXPECT_EQ(p->liveliness.kind, LivelinessKind::Automatic);
    // The lease duration is still read even though the liveliness kind fell back.
    EXPECT_EQ(p->liveliness.lease_duration, (Duration{1, 0}));
    EXPECT_EQ(p->ownership, OwnershipKind::Shared);
    EXPECT_EQ(p->data_representation,
              (std::vector<std::int16_t>{2, 1}));  // count capped by the bytes present
    // A 12-byte reliability value is read, here giving BestEffort.
    auto best = pub(endpoint_payload(with({{pid::kReliability, hex("01000000 00000000 00000000")}})));
    EXPECT_EQ(best->reliability.kind, ReliabilityKind::BestEffort);
  }
  {
    SCOPED_TRACE("vendor parameters are only ours to read");
    // The same two vendor parameters are decoded once under the own vendor id and once under a
    // foreign one.
    auto params = with({{pid::kTypeIdentifier, ti}, {pid::kShmLocator, hex("01020304")}});
    auto own = pub(endpoint_payload(params));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->type_identifier, types::TypeIdentifier::primitive(types::ti::kInt32));
    EXPECT_EQ(own->shm_locator, hex("01020304"));
    // Under another vendor id both parameters are ignored instead of being misread.
    auto foreign = sub(endpoint_payload(params), kForeign);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->type_identifier);
    EXPECT_FALSE(foreign->shm_locator);
    // A type identifier that fails to decode is dropped, and the rest of the data still decodes.
    auto broken = pub(endpoint_payload(with({{pid::kTypeIdentifier, hex("0e000000")}})));
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->type_identifier);
  }
  {
    SCOPED_TRACE("big-endian payloads decode their QoS and locators");
    Bytes loc;
    // Written big-endian to match the payload; the strings and durability below are big-endian
    // too.
    wire::put_locator(loc, Locator::udp_v4({127, 0, 0, 1}, 7411), false);
    auto p = pub(endpoint_payload({{pid::kEndpointGuid, kEndpoint},
                                   {pid::kTopicName, hex("00000002 54000000")},
                                   {pid::kTypeName, hex("00000002 58000000")},
                                   {pid::kDurability, hex("00000001")},
                                   {pid::kUnicastLocator, loc}},
                                  false));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->topic_name, "T");
    EXPECT_EQ(p->durability, DurabilityKind::TransientLocal);
    EXPECT_EQ(p->unicast_locators, (std::vector<Locator>{Locator::udp_v4({127, 0, 0, 1}, 7411)}));
  }
  struct ErrCase {
    const char* name;
    Bytes payload;
    WireError error;
  };
  // Both decoders must give the same error for each payload. A topic string claiming 5 bytes with
  // only 4 after its length fails as eof(5, 4). A 1-byte payload cannot hold the 4-byte
  // encapsulation header.
  const ErrCase errors[] = {
      {"no endpoint guid", endpoint_payload({{pid::kTopicName, *encode_cdr_string_le("T")}}),
       WireError::out_of_range("ENDPOINT_GUID missing or wrong length")},
      {"no topic", endpoint_payload({{pid::kEndpointGuid, kEndpoint}}),
       WireError::out_of_range("TOPIC_NAME missing")},
      {"no type",
       endpoint_payload({{pid::kEndpointGuid, kEndpoint}, {pid::kTopicName, *encode_cdr_string_le("T")}}),
       WireError::out_of_range("TYPE_NAME missing")},
      {"malformed topic",
       endpoint_payload({{pid::kEndpointGuid, kEndpoint}, {pid::kTopicName, hex("05000000 54000000")}}),
       WireError::eof(5, 4)},
      {"wrong encapsulation", hex("00010000"), WireError::unsupported_encapsulation(0, 1)},
      {"short", hex("00"), WireError::eof(4, 0)},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(pub(c.payload).error(), c.error) << c.name;
    EXPECT_EQ(sub(c.payload).error(), c.error) << c.name;
  }
}

TEST(EndpointData, PartitionAndContentFilterEncodings) {
  const std::string names[] = {"a", "bcd"};
  auto p = encode_partition_le(names);
  ASSERT_TRUE(p);
  // The encoding is a count, then each string with a length that counts its NUL, padded to 4
  // bytes. "a" takes a length of 2 plus 4 bytes; "bcd" takes a length of 4 plus 4 bytes.
  EXPECT_EQ(*p, hex("02000000 02000000 61000000 04000000 62636400"));
  EXPECT_EQ(decode_partition(*p, true), (std::vector<std::string>{"a", "bcd"}));
  // Fewer strings than the count, an impossible count, or a string cut short all give nullopt
  // instead of a partial list.
  EXPECT_EQ(decode_partition(hex("02000000 02000000 61000000"), true), std::nullopt);
  EXPECT_EQ(decode_partition(hex("ffffffff"), true), std::nullopt);
  EXPECT_EQ(decode_partition(hex("01000000 02000000 6161"), true), std::nullopt);
  ContentFilterProperty cf{"c", "t", "DDSSQL", "x = 1", {}};
  auto e = encode_content_filter_property_le(cf);
  ASSERT_TRUE(e);
  EXPECT_EQ(decode_content_filter_property(*e, true), cf);
  // Dropping the last 4 bytes makes the whole property undecodable.
  Bytes cut(e->begin(), e->end() - 4);
  EXPECT_EQ(decode_content_filter_property(cut, true), std::nullopt);
}

TEST(EndpointData, InjectSharedMemoryLocator) {
  PublicationBuiltinTopicData p;
  p.endpoint_guid = guid("0102030405060708090a0b0c00000102");
  p.topic_name = "T";
  p.type_name = "X";
  Bytes payload = *p.to_pl_cdr_le();
  const std::size_t before = payload.size();
  // The 5-byte value is padded to 8 and inserted, with its 4-byte parameter header, before the
  // trailing sentinel, hence 12 more bytes.
  ASSERT_TRUE(inject_pid_shm_locator(payload, hex("0102030405")));
  EXPECT_EQ(payload.size(), before + 4 + 8);
  EXPECT_EQ(Bytes(payload.end() - 16, payload.end()), hex("0180 0800 0102030405000000 0100 0000"));
  auto back = PublicationBuiltinTopicData::from_pl_cdr_le(payload, kOwnVendorId);
  ASSERT_TRUE(back);
  // The decoded value keeps its 3 padding bytes.
  EXPECT_EQ(back->shm_locator, hex("0102030405000000"));

  Bytes wrong_trailer = hex("00030000 01000400");
  EXPECT_EQ(inject_pid_shm_locator(wrong_trailer, hex("01")).error(),
            WireError::out_of_range("inject_pid_shm_locator: missing PID_SENTINEL trailer"));
  Bytes tiny = hex("0100");
  EXPECT_EQ(inject_pid_shm_locator(tiny, hex("01")).error(),
            WireError::out_of_range("inject_pid_shm_locator: bytes too short"));
  Bytes ok = hex("01000000");
  // 65533 bytes would pad to 65536, beyond the 16-bit length. The payload is left unchanged on
  // failure.
  EXPECT_EQ(inject_pid_shm_locator(ok, Bytes(65533, 0)).error(),
            WireError::out_of_range("inject_pid_shm_locator: locator > u16::MAX"));
  EXPECT_EQ(ok, hex("01000000"));
}

// A value longer than 65532 bytes would go out with a wrapped u16 length, and receivers would read the
// rest of the value as parameters: the encoders refuse it instead.
TEST(EndpointData, EncodersRefuseValuesTheLengthFieldCannotCarry) {
  // 65532 is the largest multiple of 4 that fits a 16-bit length, so any value that pads past it
  // is refused.
  const WireError too_long = WireError::out_of_range("parameter value exceeds 65532 bytes");
  struct Case {
    const char* name;
    std::function<WireResult<Bytes>()> encode;
    bool fits;
  };
  auto publication = [](auto edit) {
    return [edit] {
      PublicationBuiltinTopicData p = full_publication();
      edit(p);
      return p.to_pl_cdr_le();
    };
  };
  auto participant = [](auto edit) {
    return [edit] {
      ParticipantBuiltinTopicData p;
      edit(p);
      return p.to_pl_cdr_le();
    };
  };
  // Sequences carry a 4-byte length prefix. So 65530 topic data octets become 65534 bytes and pad
  // to 65536, and 65529 participant user data octets pad to 65536 the same way.
  const Case cases[] = {
      {"type information of 65532 bytes", publication([](auto& p) { p.type_information = Bytes(65532, 7); }),
       true},
      {"type information of 65533 bytes", publication([](auto& p) { p.type_information = Bytes(65533, 7); }),
       false},
      {"topic data whose octet sequence needs 65536 bytes",
       publication([](auto& p) { p.topic_data = Bytes(65530, 7); }), false},
      {"long topic name", publication([](auto& p) { p.topic_name = std::string(70000, 't'); }), false},
      {"many partitions", publication([](auto& p) { p.partition.assign(9000, "part"); }), false},
      {"subscription user data",
       [] {
         SubscriptionBuiltinTopicData s;
         s.user_data = Bytes(66000, 1);
         return s.to_pl_cdr_le();
       },
       false},
      {"participant user data", participant([](auto& p) { p.user_data = Bytes(65529, 1); }), false},
      {"participant identity token", participant([](auto& p) { p.identity_token = Bytes(65536, 1); }), false},
      {"participant properties", participant([](auto& p) {
         p.properties.properties.assign(2, {std::string(40000, 'n'), "v"});
       }),
       false},
  };
  for (const auto& c : cases) {
    auto r = c.encode();
    if (c.fits) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The fitting case must also decode back unchanged.
      auto back = PublicationBuiltinTopicData::from_pl_cdr_le(*r, kOwnVendorId);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(back->type_information, Bytes(65532, 7)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), too_long) << c.name;
    }
  }
}

TEST(EndpointData, DataRepresentationNegotiation) {
  using data_representation::negotiate;
  using data_representation::Negotiated;
  struct Case {
    std::vector<std::int16_t> writer, reader;
    bool consider_all;
    Negotiated expected;
  };
  // Each row gives the writer list, the reader list, consider_all, and then the expected
  // Negotiated value.
  const Case cases[] = {
      {{}, {1}, false, {false, 0}},      {{}, {}, false, {true, 0}},      {{2, 1}, {1}, true, {true, 1}},
      {{2, 1}, {1}, false, {false, 2}},  {{2, 0}, {3}, true, {false, 0}}, {{2}, {}, true, {false, 2}},
      {{0, 2}, {2, 0}, true, {true, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.writer, c.reader, c.consider_all), c.expected);
}

}  // namespace
}  // namespace vorlane::rtps

/*
 * Exercises the RTPS parameter-list codec and the values carried inside it: the ParameterList wire
 * form and decoding limits, must-understand filtering, CDR string, octet-sequence and locator
 * values, WirePropertyList, ParticipantBuiltinTopicData and ParticipantMessageData. Most tests are
 * table-driven and expect either a decoded result or an exact WireError. The helpers
 * full_participant, participant_payload and locator_value build the inputs for the participant
 * tests. In each eof case here, the first number matches the bytes that were needed and the second
 * the offset where they were sought.
 */
#include "vorlane/rtps/parameter_list.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/property_list.hpp"

namespace vorlane::rtps {
namespace {

using namespace test;

TEST(ParameterList, WireForm) {
  ParameterList l;
  l.push(pid::kTopicName, hex("0200000041"));  // 5 bytes -> padded to 8
  l.push(pid::kDomainId, hex("07000000"));
  l.push(pid::kDomainId, hex("08000000"));  // duplicates are kept in order
  // Each header is a 16-bit pid and a 16-bit length in the chosen byte order. The trailing pid
  // 0x0001 with length 0 is the sentinel. The sizes are 4+8, 4+4, 4+4 and 4, which makes the 32
  // bytes checked below.
  EXPECT_EQ(l.to_bytes(true),
            hex("0500 0800 0200000041000000 0f00 0400 07000000 0f00 0400 08000000 0100 0000"));
  // Only the header fields change byte order; the values are written exactly as pushed.
  EXPECT_EQ(l.to_bytes(false),
            hex("0005 0008 0200000041000000 000f 0004 07000000 000f 0004 08000000 0001 0000"));
  auto back = ParameterList::parse(l.to_bytes(false), false);
  ASSERT_TRUE(back);
  // consumed counts the sentinel too, so a caller can find where the bytes after the list begin.
  EXPECT_EQ(back->consumed, 32u);
  ASSERT_EQ(back->list.size(), 3u);
  EXPECT_EQ(back->list.parameters[0].value, hex("0200000041000000"));  // received values keep their padding
  EXPECT_EQ(back->list.parameters[2].value, hex("08000000"));
  // With duplicate pids, find returns the first one in list order.
  EXPECT_EQ(back->list.find(pid::kDomainId)->value, hex("07000000"));
}

TEST(ParameterList, DecodingRules) {
  // Builds kMaxParameters + 1 empty 0x000f parameters and then a sentinel, which is one over the
  // cap.
  Bytes too_many;
  for (std::size_t i = 0; i <= ParameterList::kMaxParameters; ++i)
    too_many.insert(too_many.end(), {0x0f, 0, 0, 0});
  too_many.insert(too_many.end(), {1, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes bytes;
    // Holds either the expected parameter count or the exact expected error.
    std::expected<std::size_t, WireError> count;
  };
  // Decoding stops at the sentinel, so its length field and any later bytes are never read. Pid
  // 0x3f03 is dropped while 0x000f is kept, which gives a count of 1.
  const Case cases[] = {
      {"sentinel only", hex("0100 0000"), 0u},
      {"sentinel length ignored, bytes after it too", hex("0100 0800 ffff"), 0u},
      {"empty", {}, std::unexpected(WireError::eof(4, 0))},
      {"no sentinel", hex("0f00 0400 07000000"), std::unexpected(WireError::eof(4, 8))},
      {"length 6", hex("0f00 0600 070000000000 0100 0000"),
       std::unexpected(WireError::out_of_range("ParameterList length not 4-byte aligned"))},
      {"length beyond data", hex("0f00 0800 07000000"), std::unexpected(WireError::eof(8, 4))},
      {"0x3f03 skipped", hex("033f 0400 00000000 0f00 0400 07000000 0100 0000"), 1u},
      {"4097 parameters", too_many,
       std::unexpected(WireError::out_of_range("ParameterList exceeds MAX_PARAMETERS cap"))},
  };
  for (const auto& c : cases) {
    auto l = ParameterList::from_bytes(c.bytes, true);
    // A failed result prints its message, so a broken case shows why it was rejected.
    if (c.count) {
      ASSERT_TRUE(l) << c.name << ": " << l.error().message();
      EXPECT_EQ(l->size(), *c.count) << c.name;
    } else {
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error(), c.count.error()) << c.name;
    }
  }
}

TEST(ParameterList, MustUnderstandValidation) {
  struct Case {
    std::uint16_t pid;
    bool accepted;
  };
  // Without 0x4000, and with 0x8000 also set, a pid passes. With only 0x4000 set, only the
  // specific ids marked true here pass. For example, 0x4005 is accepted while its neighbour 0x4004
  // is not.
  const Case cases[] = {{0x4005, true}, {0x4004, false}, {0x4000, false}, {0x8004, true},  {0xC004, true},
                        {0x0004, true}, {0x4070, true},  {0x4071, true},  {0x4076, false}, {0x7003, false},
                        {0x7F03, true}, {0x5001, true},  {0x5014, false}, {0x4083, true},  {0x4084, false}};
  for (const auto& c : cases) {
    ParameterList l;
    // An empty value is enough, because only the pid decides acceptance.
    l.push(c.pid, {});
    EXPECT_EQ(validate_must_understand_in_data_pipeline(l).has_value(), c.accepted) << std::hex << c.pid;
  }
}

TEST(ValueEncodings, StringsOctetsAndLocators) {
  // The length counts the NUL terminator, so "" has length 1 and "abc" has length 4. Each result
  // is padded to a 4-byte boundary.
  EXPECT_EQ(*encode_cdr_string_le(""), hex("01000000 00000000"));
  EXPECT_EQ(*encode_cdr_string_le("abc"), hex("04000000 61626300"));
  EXPECT_EQ(*encode_octet_seq_le(hex("0102")), hex("02000000 01020000"));
  EXPECT_EQ(decode_octet_seq(hex("02000000 01020000"), true), hex("0102"));
  // A declared length of 9 with only 2 bytes behind it fails, and so does a buffer shorter than
  // the 4-byte length field.
  EXPECT_EQ(decode_octet_seq(hex("09000000 0102"), true), std::nullopt);
  EXPECT_EQ(decode_octet_seq(hex("0200"), true), std::nullopt);

  struct Case {
    const char* name;
    Bytes bytes;
    std::expected<std::string, WireError> text;
  };
  // Reading a big-endian length as little-endian gives 0x04000000, far past the data. A length of
  // 0 is rejected because the terminator must be counted. "no NUL" has length 3 ending on 'c', and
  // 0xff is not valid UTF-8.
  const Case cases[] = {
      {"plain", hex("04000000 61626300"), "abc"},
      {"big-endian", hex("00000004 61626300"), std::unexpected(WireError::eof(0x04000000, 4))},
      {"short", hex("0400"), std::unexpected(WireError::eof(4, 0))},
      {"zero length", hex("00000000"),
       std::unexpected(WireError::out_of_range("CDR string length 0 (missing null terminator)"))},
      {"beyond", hex("09000000 61"), std::unexpected(WireError::eof(9, 4))},
      {"no NUL", hex("03000000 616263"),
       std::unexpected(WireError::out_of_range("CDR string missing null terminator"))},
      {"bad utf8", hex("03000000 ff6100"),
       std::unexpected(WireError::out_of_range("CDR string is not valid UTF-8"))},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_cdr_string(c.bytes, true), c.text) << c.name;

  ParameterList l;
  const Locator locs[] = {Locator::udp_v4({127, 0, 0, 1}, 1), Locator::udp_v4({127, 0, 0, 2}, 2)};
  // Pushes one parameter per locator, in array order.
  encode_locator_params(l, pid::kUnicastLocator, locs);
  l.push(pid::kUnicastLocator, Bytes(20, 0));  // wrong length: skipped
  // The value is set in place through parameters.back(), after the push.
  l.push(pid::kUnicastLocator, Bytes{});
  l.parameters.back().value = hex("03000000 00000000");
  l.parameters.back().value.resize(24, 0);  // unknown kind: skipped
  // Only the two well-formed 24-byte locators come back, in push order. The short value and the
  // unknown kind are dropped without an error.
  EXPECT_EQ(collect_locator_params(l, pid::kUnicastLocator),
            std::vector<Locator>(std::begin(locs), std::end(locs)));
}

TEST(WirePropertyList, EncodingAndCaps) {
  // An empty list is two zero counts, one for properties and one for binary properties.
  EXPECT_EQ(*WirePropertyList{}.encode(true), Bytes(8, 0));
  WirePropertyList p{{{"a", "bc"}, {"dds.sec.x", ""}}};
  Bytes enc = *p.encode(true);
  // The counts are 2 and then 0 binary. "a" has length 2 and is padded to 4, "bc" has length 3 and
  // is padded to 4. "dds.sec.x" has length 10 and is padded to 12, and "" has length 1 and is
  // padded to 4.
  EXPECT_EQ(
      enc,
      hex("02000000 02000000 61000000 03000000 62630000 0a000000 6464732e7365632e7800 0000 01000000 00000000 "
          "00000000"));
  EXPECT_EQ(*WirePropertyList::decode(enc, true), p);
  // Big-endian encoding must round-trip as well.
  EXPECT_EQ(*WirePropertyList::decode(*p.encode(false), false), p);

  WirePropertyList many;
  // 1025 default-constructed properties are one more than the cap the error names.
  many.properties.resize(1025);
  EXPECT_EQ(many.encode(true).error(), WireError::out_of_range("PropertyList: exceeds MAX_PROPERTIES"));
  EXPECT_EQ((WirePropertyList{{{std::string("a\0b", 3), "x"}}}).encode(true).error(),
            WireError::out_of_range("PropertyList: string contains inner null byte"));
  EXPECT_EQ((WirePropertyList{{{std::string(65537, 'x'), "x"}}}).encode(true).error(),
            WireError::out_of_range("PropertyList: string exceeds MAX_PROPERTY_STRING_LEN"));

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<WireError> error;
  };
  // A list that ends after the plain properties, with no binary count, is accepted. Binary
  // properties are decoded, and only success is checked for them. 0x401 is 1025 and 0x00010001 is
  // 65537, both over their caps.
  const Case cases[] = {
      {"no binary sequence", hex("01000000 02000000 61000000 02000000 62000000"), {}},
      {"binary property checked and dropped",
       hex("00000000 01000000 02000000 61000000 02000000 01020000"),
       {}},
      {"count too large", hex("01040000"),
       WireError::out_of_range("PropertyList: count exceeds MAX_PROPERTIES")},
      {"binary count too large", hex("00000000 01040000"),
       WireError::out_of_range("PropertyList: binary count exceeds MAX_PROPERTIES")},
      {"binary value too large", hex("00000000 01000000 02000000 61000000 01000100"),
       WireError::out_of_range("PropertyList: binary value exceeds cap")},
      {"zero-length name", hex("01000000 00000000"),
       WireError::out_of_range("CDR string length 0 (missing null terminator)")},
      {"huge name", hex("01000000 01000100"),
       WireError::out_of_range("CDR string exceeds MAX_PROPERTY_STRING_LEN")},
      {"name without NUL", hex("01000000 02000000 6161"),
       WireError::out_of_range("CDR string missing null terminator")},
      {"truncated", hex("0100"), WireError::eof(4, 0)},
      {"value missing", hex("01000000 02000000 61000000"), WireError::eof(4, 12)},
  };
  for (const auto& c : cases) {
    auto r = WirePropertyList::decode(c.bytes, true);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
}

// Every optional field is set, so the round trip below covers each parameter the encoder can
// write.
ParticipantBuiltinTopicData full_participant() {
  ParticipantBuiltinTopicData p;
  p.participant_guid = guid("0102030405060708090a0b0c000001c1");
  p.default_unicast_locator = Locator::udp_v4({127, 0, 0, 1}, 7411);
  p.default_multicast_locator = Locator::udp_v4({239, 255, 0, 1}, 7401);
  p.metatraffic_unicast_locator = Locator::udp_v4({127, 0, 0, 1}, 7410);
  p.metatraffic_multicast_locator = Locator::udp_v4({239, 255, 0, 1}, 7400);
  p.domain_id = 3;
  p.builtin_endpoint_set = 0xfc3f;
  p.lease_duration = {30, 5};
  p.user_data = hex("010203");
  p.identity_token = hex("aabbccdd");
  p.permissions_token = hex("11223344");
  p.identity_status_token = hex("55667788");
  p.participant_security_info = {{1, 2}};
  p.digital_signature_algorithm_info = {{1, 2, 3, 4}};
  p.key_establishment_algorithm_info = {{5, 6}};
  p.symmetric_cipher_algorithm_info = {{7, 8, 9, 10}};
  p.properties = {{{"dds.sys_info.hostname", "vm"}}};
  return p;
}

TEST(ParticipantBuiltinTopicData, RoundTripAndParameterOrder) {
  ParticipantBuiltinTopicData p = full_participant();
  auto bytes = p.to_pl_cdr_le();
  ASSERT_TRUE(bytes);
  // The payload starts with the encapsulation header 0x0003, which is PL_CDR_LE.
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), hex("00030000"));
  auto back = ParticipantBuiltinTopicData::from_pl_cdr_le(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  // The parameters start after that 4-byte header.
  auto list = ParameterList::from_bytes(std::span(*bytes).subspan(4), true);
  std::vector<std::uint16_t> pids;
  for (const auto& x : list->parameters) pids.push_back(x.pid);
  // This pins the exact order in which the encoder writes the parameters, not just the set of
  // pids.
  EXPECT_EQ(pids,
            (std::vector<std::uint16_t>{0x15, 0x16, 0x50, 0x31, 0x48, 0x32, 0x33, 0x0F, 0x58, 0x02, 0x2C,
                                        0x1001, 0x1002, 0x1006, 0x1005, 0x1010, 0x1011, 0x1012, 0x59}));
  ParticipantBuiltinTopicData minimal;
  minimal.participant_guid = p.participant_guid;
  auto min_bytes = minimal.to_pl_cdr_le();
  // With only the GUID set, the encoder still writes 5 parameters, and the result must decode back
  // to the same value.
  EXPECT_EQ(ParameterList::from_bytes(std::span(*min_bytes).subspan(4), true)->size(), 5u);
  EXPECT_EQ(*ParticipantBuiltinTopicData::from_pl_cdr_le(*min_bytes), minimal);
}

Bytes participant_payload(const std::vector<Parameter>& params, bool le = true) {
  // The header picks PL_CDR_LE or PL_CDR_BE to match the byte order used for the list.
  Bytes out = le ? hex("00030000") : hex("00020000");
  ParameterList l;
  for (const auto& p : params) l.push(p);
  l.append_to(out, le);
  return out;
}

Bytes locator_value(std::array<std::uint8_t, 4> ip, std::uint32_t port, bool le = true) {
  Bytes b;
  // The locator is written in the requested byte order, so big-endian payloads can be built.
  wire::put_locator(b, Locator::udp_v4(ip, port), le);
  return b;
}

TEST(ParticipantBuiltinTopicData, DefaultsAndLocatorChoice) {
  const Bytes g = hex("0102030405060708090a0b0c000001c1");
  struct Case {
    const char* name;
    Bytes payload;
    std::function<void(const WireResult<ParticipantBuiltinTopicData>&)> check;
  };
  // A payload with only the GUID gets default values: protocol 2.5, a 100-second lease, an
  // endpoint set of 0 and no domain id. A 169.254 unicast address yields to a routable one, but it
  // is kept when it is the only one.
  const Case cases[] = {
      {"guid only: defaults", participant_payload({{pid::kParticipantGuid, g}}),
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->protocol_version, (ProtocolVersion{2, 5}));
         EXPECT_EQ(r->vendor_id, VendorId{});
         EXPECT_EQ(r->lease_duration, (Duration{100, 0}));
         EXPECT_EQ(r->builtin_endpoint_set, 0u);
         EXPECT_FALSE(r->domain_id);
       }},
      {"link-local unicast loses to a routable one",
       participant_payload({{pid::kParticipantGuid, g},
                            {pid::kDefaultUnicastLocator, locator_value({169, 254, 1, 2}, 1)},
                            {pid::kDefaultUnicastLocator, locator_value({10, 0, 0, 5}, 2)}}),
       [](const auto& r) {
         EXPECT_EQ(r->default_unicast_locator, Locator::udp_v4({10, 0, 0, 5}, 2));
       }},
      {"only link-local: taken anyway",
       participant_payload({{pid::kParticipantGuid, g},
                            {pid::kMetatrafficUnicastLocator, locator_value({169, 254, 1, 2}, 1)}}),
       [](const auto& r) {
         EXPECT_EQ(r->metatraffic_unicast_locator, Locator::udp_v4({169, 254, 1, 2}, 1));
       }},
      {"a malformed duplicate is passed over",
       participant_payload({{pid::kParticipantGuid, g},
                            {pid::kParticipantLeaseDuration, Bytes(12, 1)},
                            {pid::kParticipantLeaseDuration, hex("05000000 00000000")},
                            {pid::kDomainId, hex("01000000 00000000")},
                            {pid::kDomainId, hex("02000000")}}),
       [](const auto& r) {
         EXPECT_EQ(r->lease_duration, (Duration{5, 0}));
         EXPECT_EQ(r->domain_id, 2u);
       }},
      {"lease of 12 bytes ignored",
       participant_payload({{pid::kParticipantGuid, g}, {pid::kParticipantLeaseDuration, Bytes(12, 1)}}),
       [](const auto& r) {
         EXPECT_EQ(r->lease_duration, (Duration{100, 0}));
       }},
      {"broken property list ignored",
       participant_payload({{pid::kParticipantGuid, g}, {pid::kPropertyList, hex("05000000")}}),
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->properties.properties.empty());
       }},
      {"big-endian locators and lease in their own byte order",
       participant_payload({{pid::kParticipantGuid, g},
                            {pid::kParticipantLeaseDuration, hex("0000000a 00000000")},
                            {pid::kDefaultUnicastLocator, locator_value({127, 0, 0, 1}, 7411, false)}},
                           false),
       [](const auto& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->lease_duration, (Duration{10, 0}));
         EXPECT_EQ(r->default_unicast_locator, Locator::udp_v4({127, 0, 0, 1}, 7411));
       }},
      {"guid missing", participant_payload({}),
       [](const auto& r) {
         EXPECT_EQ(r.error(), WireError::out_of_range("PARTICIPANT_GUID missing or wrong length"));
       }},
      {"guid short", participant_payload({{pid::kParticipantGuid, Bytes(12, 0)}}),
       [](const auto& r) {
         EXPECT_EQ(r.error(), WireError::out_of_range("PARTICIPANT_GUID missing or wrong length"));
       }},
      {"CDR_LE is not a parameter list", hex("00010000 01000000"),
       [](const auto& r) { EXPECT_EQ(r.error(), WireError::unsupported_encapsulation(0, 1)); }},
      {"short", hex("0003"), [](const auto& r) { EXPECT_EQ(r.error(), WireError::eof(4, 0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ParticipantBuiltinTopicData::from_pl_cdr_le(c.payload));
  }
}

TEST(ParticipantMessageData, StandardLayoutBothByteOrders) {
  // Prefix, kind as four octets in wire order (automatic liveliness 0x00000001 either way), then
  // the data length in the payload's byte order and the data, unpadded.
  struct Case {
    bool le;
    Bytes wire;
  };
  const Case cases[] = {
      {true, hex("00010000 0102030405060708090a0b0c 00000001 02000000 0a0b")},
      {false, hex("00000000 0102030405060708090a0b0c 00000001 00000002 0a0b")},
  };
  // Kind 1 is written as the octets 00 00 00 01 in both byte orders. Only the length field is
  // swapped.
  const ParticipantMessageData m{guid("0102030405060708090a0b0c000001c1"), 1, hex("0a0b")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.le ? "little-endian" : "big-endian");
    auto b = m.to_cdr(c.le);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, c.wire);
    auto back = ParticipantMessageData::from_cdr(c.wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
    // The sender's vendor changes nothing: there is one layout.
    EXPECT_EQ(*ParticipantMessageData::from_cdr(c.wire, kOwnVendorId), m);
  }
  // Only the prefix travels: any entity id comes back as the participant's.
  const ParticipantMessageData other{guid("0102030405060708090a0b0c00000102"), 0x02000000, {}};
  // Kind 0x02000000 round-trips unchanged, which shows the kind is not byte-swapped with the
  // payload order.
  auto back = ParticipantMessageData::from_cdr(*other.to_cdr(true));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->participant_guid, guid("0102030405060708090a0b0c000001c1"));
  EXPECT_EQ(back->kind, 0x02000000u);
  // A 24-byte body is the standard layout with four data bytes, not a 16-byte GUID.
  auto four =
      ParticipantMessageData::from_cdr(hex("00010000 0102030405060708090a0b0c 00000002 04000000 deadbeef"));
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(four->participant_guid, guid("0102030405060708090a0b0c000001c1"));
  EXPECT_EQ(four->kind, 2u);
  EXPECT_EQ(four->data, hex("deadbeef"));
  // The 0x0007 header value is accepted here too, with a length of 0 and empty data.
  EXPECT_TRUE(ParticipantMessageData::from_cdr(hex("00070000 0102030405060708090a0b0c 00000001 00000000")));
}

TEST(ParticipantMessageData, Limits) {
  // A payload of 4097 bytes is refused on encode, while exactly 4096 is accepted.
  ParticipantMessageData big{{}, 0, Bytes(4097, 0)};
  EXPECT_EQ(big.to_cdr(true).error(),
            WireError::out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
  big.data.resize(4096);
  auto at_cap = big.to_cdr(true);
  ASSERT_TRUE(at_cap);
  // The size is 4 header + 12 prefix + 4 kind + 4 length bytes, plus the data.
  EXPECT_EQ(at_cap->size(), 24u + 4096u);
  EXPECT_EQ(ParticipantMessageData::from_cdr(*at_cap)->data.size(), 4096u);

  struct Case {
    const char* name;
    Bytes bytes;
    WireError error;
  };
  // PL_CDR_LE is refused for this type. 0x00001001 is 4097, one over the cap. A length of 5 with 4
  // bytes left fails at offset 24, which is 4 + 20.
  const Case cases[] = {
      {"short", hex("0001"), WireError::eof(4, 0)},
      {"bad encapsulation", hex("00030000"), WireError::unsupported_encapsulation(0, 3)},
      {"body under 20", hex("00010000 0102030405060708090a0b0c 000000"), WireError::eof(20, 4)},
      {"data over cap", hex("00010000 0102030405060708090a0b0c 00000001 01100000"),
       WireError::out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN")},
      {"data beyond body", hex("00010000 0102030405060708090a0b0c 00000001 05000000 aabbccdd"),
       WireError::eof(5, 24)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParticipantMessageData::from_cdr(c.bytes).error(), c.error) << c.name;
}

}  // namespace
}  // namespace vorlane::rtps

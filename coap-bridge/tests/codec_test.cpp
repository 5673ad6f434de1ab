/*
 * Tests for the CoAP codec. `decode` turns a datagram into a `CoapMessage` or a `CodecError`
 * carrying a kind, a number and a message text. `encode` turns a message back into bytes, writing
 * the options in number order. Failure cases are checked one table row at a time. Well-formed
 * datagrams are checked field by field, including real client captures loaded from hex fixtures,
 * which must re-encode to the same bytes. `OptionValue` tests check each variant's wire bytes, its
 * size and the Block1 packing.
 */
#include <gtest/gtest.h>

#include "coap_test_util.hpp"
#include "vorlane/bridge/codec.hpp"

namespace vorlane::bridge {
namespace {
using test::bytes;
using test::fixture;
using test::from_hex;

// One expected rejection: the datagram in hex, the error kind, the number the error carries (the
// version or token length, otherwise 0) and the exact text `message()` must produce.
struct DecodeFailure {
  const char* hex;
  CodecError::Kind kind;
  std::uint32_t value;
  const char* text;
};

// Each row is a short datagram that trips one check. "c9010001" has version 3 and token length 9,
// and only the version is reported. "d1" and "e100" stop before the one or two delta extension
// bytes that nibbles 13 and 14 need. "bd00" announces 13 + 0 value bytes and supplies none.
TEST(CoapDecode, RejectsMalformedDatagramsWithTheFirstFailingCheck) {
  using K = CodecError::Kind;
  const DecodeFailure cases[] = {
      {"", K::HeaderTooShort, 0, "header < 4 bytes"},
      {"400100", K::HeaderTooShort, 0, "header < 4 bytes"},
      {"80010001", K::UnsupportedVersion, 2, "unsupported CoAP version 2"},
      {"00010001", K::UnsupportedVersion, 0, "unsupported CoAP version 0"},
      {"c9010001", K::UnsupportedVersion, 3, "unsupported CoAP version 3"},  // version wins over TKL
      {"49010001", K::ReservedTokenLength, 9, "reserved token length 9"},
      {"4f010001", K::ReservedTokenLength, 15, "reserved token length 15"},
      {"440100010102", K::TokenTruncated, 0, "token truncated"},
      {"40010001d1", K::OptionHeaderTruncated, 0, "option header truncated"},
      {"40010001e100", K::OptionHeaderTruncated, 0, "option header truncated"},
      {"40010001"
       "1d",
       K::OptionHeaderTruncated, 0, "option header truncated"},  // length extension missing
      {"40010001"
       "dd00",
       K::OptionHeaderTruncated, 0, "option header truncated"},
      // 65535 + 1 passes the option number limit.
      {"40010001"
       "e0feff"
       "10",
       K::OptionHeaderTruncated, 0, "option header truncated"},
      {"40010001f0", K::OptionDeltaReserved, 0, "option delta 15 (reserved)"},
      {"40010001ff", K::PayloadMarkerEmpty, 0, "payload marker with zero-length payload"},
      {"40010001"
       "bf",
       K::OptionLengthReserved, 0, "option length 15 (reserved)"},
      {"40010001"
       "b3"
       "6162",
       K::OptionValueTruncated, 0, "option value truncated"},
      {"40010001"
       "bd"
       "00",
       K::OptionValueTruncated, 0, "option value truncated"},  // 13 bytes announced
      {"40010001"
       "b1"
       "61"
       "ff",
       K::PayloadMarkerEmpty, 0, "payload marker with zero-length payload"},
  };
  // SCOPED_TRACE tags any failure with the row's hex, because every row runs in the same loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto r = decode(from_hex(c.hex));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().value, c.value);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(CoapDecode, HeaderFieldsTokenOptionsAndPayload) {
  auto m = decode(from_hex("40010001"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->message_type, kTypeCon);
  EXPECT_EQ(m->code_class, 0);
  EXPECT_EQ(m->code_detail, kMethodGet);
  EXPECT_EQ(m->message_id, 1);
  EXPECT_EQ(m->version, 1);
  EXPECT_TRUE(m->token.empty());
  EXPECT_TRUE(m->options.empty());
  EXPECT_TRUE(m->payload.empty());

  // NON 2.05, mid 0xBEEF, 3-byte token, options 11 "a", 11 "b", 11 "" and a payload.
  m =
      decode(from_hex("5345beef"
                      "010203"
                      "b161"
                      "0162"
                      "00"
                      "ff"
                      "4869"));
  // 0x53 gives type 1 (NON) and a 3-byte token, and 0x45 gives 2.05. Options after "b1" use delta
  // 0, so all three keep number 11. The final "00" is a zero-length value that still counts as an
  // option.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->message_type, kTypeNon);
  EXPECT_EQ(m->code_class, 2);
  EXPECT_EQ(m->code_detail, 5);
  EXPECT_EQ(m->message_id, 0xBEEF);
  EXPECT_EQ(m->token, from_hex("010203"));
  ASSERT_EQ(m->options.size(), 3u);
  EXPECT_EQ(m->options[0], (CoapOption{OptionValue::opaque(bytes("a")), 11}));
  EXPECT_EQ(m->options[1], (CoapOption{OptionValue::opaque(bytes("b")), 11}));
  EXPECT_EQ(m->options[2], (CoapOption{OptionValue::opaque(Bytes{}), 11}));
  EXPECT_EQ(m->payload, bytes("Hi"));

  // Extended delta and length forms, and the largest option number; values stay raw bytes.
  Bytes big(300, 0x5A);
  // "d100": delta nibble 13 plus extension 0 gives option 13 with one value byte. "ee 00fe 001f":
  // delta 14 gives 269 + 254, added to 13. Length 14 gives 269 + 31 = 300, which the appended
  // `big` bytes fill.
  Bytes dg = from_hex(
      "60000007"
      "d100"
      "07"
      "ee"
      "00fe"
      "001f");
  dg.insert(dg.end(), big.begin(), big.end());
  m = decode(dg);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->message_type, kTypeAck);
  ASSERT_EQ(m->options.size(), 2u);
  EXPECT_EQ(m->options[0].number, 13);
  EXPECT_EQ(m->options[0].value, OptionValue::opaque(from_hex("07")));
  EXPECT_EQ(m->options[1].number, 13 + 269 + 254);
  EXPECT_EQ(m->options[1].value, OptionValue::opaque(big));

  // 0x70 is type 3 (RST). Delta nibble 14 with extension 0xfef2 (65266) gives 65266 + 269 = 65535,
  // and length nibble 0 means an empty value.
  m =
      decode(from_hex("70000009"
                      "e0fef2"));  // delta 65535 in one step, empty value
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->message_type, kTypeRst);
  ASSERT_EQ(m->options.size(), 1u);
  EXPECT_EQ(m->options[0].number, 65535);
}

// Datagrams captured from coap-client-notls 4.3.1 on a loopback socket.
TEST(CoapDecode, RealClientDatagrams) {
  // An unset optional means the option must be absent. `Bytes{}` for observe means present with an
  // empty value. Expected values are compared as opaque bytes, because decoding never interprets
  // option values.
  struct Case {
    const char* file;
    std::uint8_t detail;
    std::vector<std::string> path;
    std::optional<Bytes> observe;
    std::optional<Bytes> block1;
    std::optional<std::string> auth;
    std::string payload;
  };
  const Case cases[] = {
      {"get_uri_path.hex", kMethodGet, {"sensors", "room1", "temp", "now"}, {}, {}, {}, ""},
      {"observe_register.hex", kMethodGet, {"a", "b", "c", "d"}, Bytes{}, {}, {}, ""},
      {"block1_post_first.hex", kMethodPost, {"up"}, {}, from_hex("08"), {}, "0123456789abcdef"},
      {"auth_option_put.hex", kMethodPut, {"t"}, {}, {}, "Bearer s3cr3t-test", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes dg = fixture(c.file);
    ASSERT_FALSE(dg.empty());
    const auto m = decode(dg);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->message_type, kTypeCon);
    EXPECT_EQ(m->code_class, 0);
    EXPECT_EQ(m->code_detail, c.detail);
    std::vector<std::string> path;
    // Uri-Path segments come back in wire order. `std::get<Bytes>` relies on decoded values
    // holding the opaque byte variant.
    for (const auto* o : m->options_with(kOptionUriPath)) {
      const auto& v = std::get<Bytes>(o->value.data);
      path.emplace_back(v.begin(), v.end());
    }
    EXPECT_EQ(path, c.path);
    const auto* obs = m->find_option(kOptionObserve);
    EXPECT_EQ(obs != nullptr, c.observe.has_value());
    if (obs && c.observe) {
      EXPECT_EQ(obs->value, OptionValue::opaque(*c.observe));
    }
    const auto* blk = m->find_option(kOptionBlock1);
    EXPECT_EQ(blk != nullptr, c.block1.has_value());
    if (blk && c.block1) {
      EXPECT_EQ(blk->value, OptionValue::opaque(*c.block1));
    }
    const auto* auth = m->find_option(kOptionAuthToken);
    EXPECT_EQ(auth != nullptr, c.auth.has_value());
    if (auth && c.auth) {
      EXPECT_EQ(auth->value, OptionValue::opaque(bytes(*c.auth)));
    }
    EXPECT_EQ(m->payload, bytes(c.payload));
    // The options come back out in the same wire order, so the whole datagram re-encodes byte for byte.
    const auto again = encode(*m);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dg);
  }
}

// Options are given out of number order and must come out sorted. The header byte 0x62 is version
// 1, type 2 (ACK) and token length 2, and 0x44 is code 2.04.
TEST(CoapEncode, HeaderSortedOptionsAndExtendedForms) {
  CoapMessage m;
  m.message_type = kTypeAck;
  m.code_class = 2;
  m.code_detail = 4;
  m.message_id = 0x1234;
  m.token = from_hex("aabb");
  // `uint(0)` writes no value bytes, so option 12 appears as the single byte "10".
  m.options = {CoapOption{OptionValue::opaque(from_hex("06")), 27}, CoapOption{OptionValue::string("x"), 11},
               CoapOption{OptionValue::string("y"), 11}, CoapOption{OptionValue::uint(0), 12}};
  auto out = encode(m);
  ASSERT_TRUE(out);
  // Deltas 11, 0, 1 and 15 (13-form with extension 2); equal numbers keep their order.
  EXPECT_EQ(*out, from_hex("6244"
                           "1234"
                           "aabb"
                           "b178"
                           "0179"
                           "10"
                           "d10206"));

  m = CoapMessage{};
  // A 300-byte value in option 1 needs the 14-form length with a two-byte extension.
  m.options = {CoapOption{OptionValue::opaque(Bytes(300, 1)), 1}};
  m.payload = bytes("p");
  out = encode(m);
  ASSERT_TRUE(out);
  // Size: 4 header bytes, 3 option header bytes, 300 value bytes, then the 0xFF marker and the
  // payload byte.
  ASSERT_EQ(out->size(), 4u + 3 + 300 + 2);
  EXPECT_EQ(Bytes(out->begin() + 4, out->begin() + 7), from_hex("1e001f"));  // length nibble 14, 300 - 269
  EXPECT_EQ(Bytes(out->end() - 2, out->end()), from_hex("ff70"));

  // An empty payload writes no marker; delta 269 takes the 14-form.
  m = CoapMessage{};
  // 269 is the first delta past the 13-form range (13..268), so it takes nibble 14 with extension
  // 0. The next delta is 65535 - 269 = 65266, whose extension is 65266 - 269 = 64997 = 0xfde5.
  m.options = {CoapOption{OptionValue::empty(), 269}, CoapOption{OptionValue::empty(), 65535}};
  out = encode(m);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, from_hex("40000000"
                           "e00000"
                           "e0fde5"));

  m = CoapMessage{};
  // The token length has four bits on the wire. Nine bytes are rejected, eight are the largest
  // accepted.
  m.token = Bytes(9, 0);
  EXPECT_EQ(encode(m).error().message(), "token length > 8");
  m.token = Bytes(8, 0);
  EXPECT_TRUE(encode(m));

  // Out-of-range header fields must not corrupt the version or the code detail.
  m = CoapMessage{};
  m.message_type = 7;
  m.code_class = 9;
  m.code_detail = 0xFF;
  out = encode(m);
  ASSERT_TRUE(out);
  // The version bits stay 01. The code byte 0x3F equals class 9 cut to its low 3 bits (1) and
  // detail 0xFF cut to its low 5 bits (31).
  EXPECT_EQ((*out)[0] >> 6, 1);
  EXPECT_EQ((*out)[1], 0x3F);

  // A value the length field cannot express would corrupt the datagram.
  m = CoapMessage{};
  // One byte over `kMaxOptionValueLength` fails with `OptionValueTooLong`. Exactly the limit
  // encodes, and decoding gives back a value of that size.
  m.options = {CoapOption{OptionValue::opaque(Bytes(kMaxOptionValueLength + 1, 0)), 1}};
  EXPECT_EQ(encode(m).error(), CodecError{CodecError::Kind::OptionValueTooLong});
  m.options = {CoapOption{OptionValue::opaque(Bytes(kMaxOptionValueLength, 0)), 1}};
  out = encode(m);
  ASSERT_TRUE(out);
  EXPECT_EQ(decode(*out)->options.at(0).value.wire_size(), kMaxOptionValueLength);
}

// Unsigned values are written as minimal big-endian bytes, so 0 takes no bytes and 65000 takes
// two. Strings are written as their raw bytes.
TEST(CoapOptionValue, WireBytesPerVariant) {
  const std::pair<OptionValue, Bytes> cases[] = {
      {OptionValue::empty(), {}},
      {OptionValue::opaque(from_hex("00ff")), from_hex("00ff")},
      {OptionValue::uint(0), {}},
      {OptionValue::uint(1), from_hex("01")},
      {OptionValue::uint(255), from_hex("ff")},
      {OptionValue::uint(256), from_hex("0100")},
      {OptionValue::uint(65000), from_hex("fde8")},
      {OptionValue::uint(0x10000), from_hex("010000")},
      {OptionValue::uint(~std::uint64_t{0}), from_hex("ffffffffffffffff")},
      {OptionValue::string("Bearer x"), bytes("Bearer x")},
  };
  for (const auto& [value, wire] : cases) {
    EXPECT_EQ(value.to_wire_bytes(), wire);
    EXPECT_EQ(value.wire_size(), wire.size());
  }
  // The tag tells apart values whose wire bytes can all be empty: the empty value, empty opaque
  // bytes, uint 0 and the empty string.
  EXPECT_EQ(OptionValue::empty().tag(), OptionValue::Tag::Empty);
  EXPECT_EQ(OptionValue::opaque(Bytes{}).tag(), OptionValue::Tag::Opaque);
  EXPECT_EQ(OptionValue::uint(3).tag(), OptionValue::Tag::Uint);
  EXPECT_EQ(OptionValue::string("").tag(), OptionValue::Tag::String);
}

// The Block1 value is num << 4 | more << 3 | szx, written minimal big-endian. For example, 16,
// true, 2 gives 256 + 8 + 2 = 266 = 0x010a. An szx above 6 or a num of 2^20 or more yields an
// empty opaque value.
TEST(CoapOptionValue, Block1Values) {
  struct Case {
    std::uint32_t num;
    bool more;
    std::uint8_t szx;
    const char* hex;
  };
  const Case cases[] = {
      {0, false, 6, "06"},        {0, true, 0, "08"},           {15, true, 6, "fe"},
      {16, true, 2, "010a"},      {4095, false, 1, "fff1"},     {4096, false, 0, "010000"},
      {5000, false, 0, "013880"}, {0xFFFFF, true, 6, "fffffe"}, {1, true, 7, ""},
      {1u << 20, false, 0, ""},   {0, false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num);
    const auto o = CoapOption::block1(c.num, c.more, c.szx);
    EXPECT_EQ(o.number, kOptionBlock1);
    EXPECT_EQ(o.value, OptionValue::opaque(from_hex(c.hex)));
  }
}

}  // namespace
}  // namespace vorlane::bridge

/*
 * Checks the generic-message and token encoders and decoders against byte layouts written by hand.
 * A small little-endian CDR builder writes expected encodings and malformed bodies without using
 * the code under test. Table-driven cases probe each size cap at its limit and one past it. Other
 * tests cover every truncation of a valid encoding and the encapsulation envelope, and check that
 * each encoder refuses the same inputs as its decoder. Error texts are compared word for word, so
 * changing a decoder message means updating the matching case here.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorlane/discovery/security_messages.hpp"

namespace vorlane::discovery {
namespace {

namespace ids = rtps::entity_ids;

// Little-endian CDR written by hand, independent of the encoder under test.
struct Cdr {
  // The bytes written so far; every alignment is measured from its start.
  std::vector<std::uint8_t> b;
  // Pads with zeros up to the next multiple of n from the start of b. For generic messages the
  // builder holds only the body, so alignment counts from the body and not from the encapsulation
  // header.
  Cdr& align(std::size_t n) {
    while (b.size() % n != 0) b.push_back(0);
    return *this;
  }
  // Least significant byte first: u32(0x01020304) appends 04 03 02 01.
  Cdr& u32(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Shifts through the unsigned value so negative numbers encode well; i64(-1) appends eight 0xFF
  // bytes.
  Cdr& i64(std::int64_t v) {
    align(8);
    for (int i = 0; i < 8; ++i)
      b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Cdr& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Cdr& fill(std::size_t n, std::uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
  // A CDR string: a u32 length that counts the NUL, then the characters and the NUL. str("ab")
  // gives 03 00 00 00 61 62 00, with no padding until the next aligned field.
  Cdr& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  // A byte sequence: a u32 count, then n copies of v.
  Cdr& octets(std::size_t n, std::uint8_t v) {
    u32(static_cast<std::uint32_t>(n));
    return fill(n, v);
  }
  // Two identities and three GUIDs: everything before the class id (96 bytes).
  Cdr& header() {
    fill(16, 0x11).i64(7);
    fill(16, 0x22).i64(-1);
    return fill(48, 0x33);
  }
  // A data holder with the given class id and zero properties and zero binary properties.
  Cdr& empty_holder(std::string_view class_id = "h") { return str(class_id).u32(0).u32(0); }
};

std::string chars(std::size_t n) {
  return std::string(n, 'c');
}

rtps::Guid guid(std::uint8_t b, rtps::EntityId e) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  return rtps::Guid{p, e};
}

// Uses every field and several edge values: a negative related sequence number, a multi-byte UTF-8
// value, an empty property name and value, an empty binary value, a 33-byte one and a second
// holder with nothing in it.
ParticipantGenericMessage sample_message() {
  ParticipantGenericMessage m;
  m.message_identity = {guid(1, ids::kParticipant), 42};
  m.related_message_identity = {guid(2, ids::kParticipant), -3};
  m.destination_participant_guid = guid(2, ids::kParticipant);
  m.destination_endpoint_guid = guid(2, ids::kParticipantVolatileMessageSecureReader);
  m.source_endpoint_guid = guid(1, ids::kParticipantVolatileMessageSecureWriter);
  m.message_class_id = "dds.sec.auth";
  DataHolder h;
  h.class_id = "DDS:Auth:PKI-DH:1.0+Req";
  h.properties = {{"dds.sec.ident", "caf\xc3\xa9"}, {"", ""}};
  h.binary_properties = {
      {"c.id", {1, 2, 3}}, {"challenge1", {}}, {"dh1", std::vector<std::uint8_t>(33, 0xAB)}};
  m.message_data = {h, DataHolder{"second", {}, {}}};
  return m;
}

// ---- generic message ---------------------------------------------------------------------------

TEST(GenericMessage, RoundTripsThroughTheEncoder) {
  const auto m = sample_message();
  const auto bytes = encode_generic_message(m);
  ASSERT_TRUE(bytes) << bytes.error().text;
  // decode_generic_payload takes the 4-byte encapsulation header plus the body, as the encoder
  // emits them.
  const auto back = decode_generic_payload(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, m);
}

TEST(GenericMessage, LayoutCountsAlignmentFromTheBody) {
  ParticipantGenericMessage m;
  m.message_identity = {guid(0x11, ids::kParticipant), 0x0102030405060708};
  m.message_class_id = "ab";
  m.message_data = {DataHolder{"x", {}, {{"n", {9}}}}};
  const auto bytes = *encode_generic_message(m);
  Cdr expect;
  // Encapsulation header: kind 00 01 and two option bytes; EnvelopeChecks shows that any other
  // kind is refused.
  expect.raw({0x00, 0x01, 0x00, 0x00});
  Cdr body;
  const auto g = m.message_identity.source_guid.to_bytes();
  body.b.insert(body.b.end(), g.begin(), g.end());
  // Only message_identity is set, so the related identity is a zero GUID with sequence 0, and the
  // three endpoint GUIDs are zero.
  body.i64(0x0102030405060708).fill(16, 0).i64(0).fill(48, 0);
  // Class id "ab" ends at offset 103, so one pad byte comes before the holder count at 104. Then
  // comes one holder "x" with no properties and one binary property "n" that holds the single byte
  // 9.
  body.str("ab").u32(1).str("x").u32(0).u32(1).str("n").octets(1, 9);
  expect.b.insert(expect.b.end(), body.b.begin(), body.b.end());
  EXPECT_EQ(bytes, expect.b);
  // The first sequence number starts right after the 16-byte GUID: offset 16 of the body is aligned.
  EXPECT_EQ(bytes[4 + 16], 0x08);
}

// One decoder input: body bytes without the encapsulation header, and the exact error text
// expected, or nullptr when it must decode.
struct Case {
  const char* name;
  std::vector<std::uint8_t> body;
  const char* error;  // nullptr: accepted
};

// The cases come in pairs around each limit. Strings are capped at 256 characters, not counting
// the NUL. A message may hold at most 64 holders, and the body may be at most kMaxBody bytes long.
std::vector<Case> generic_cases() {
  std::vector<Case> c;
  c.push_back({"minimal", Cdr().header().str("").u32(0).b, nullptr});
  c.push_back({"class id 256", Cdr().header().str(chars(256)).u32(0).b, nullptr});
  c.push_back({"class id 257", Cdr().header().str(chars(257)).u32(0).b,
               "generic_message: message_class_id exceeds 256 bytes"});
  // A length of zero leaves no room for the NUL, so it is refused even though no cap is exceeded.
  c.push_back({"class id zero length", Cdr().header().u32(0).u32(0).b,
               "generic_message: zero-length string (no NUL)"});
  c.push_back({"holder class id 256", Cdr().header().str("c").u32(1).empty_holder(chars(256)).b, nullptr});
  c.push_back({"holder class id 257", Cdr().header().str("c").u32(1).empty_holder(chars(257)).b,
               "generic_message: string > cap"});
  c.push_back({"property value 257",
               Cdr().header().str("c").u32(1).str("h").u32(1).str("n").str(chars(257)).b,
               "generic_message: string > cap"});
  // The property name's length is 0; the eight zeros that follow stand where the rest of the
  // property would be.
  c.push_back({"property name zero length",
               Cdr().header().str("c").u32(1).str("h").u32(1).u32(0).fill(8, 0).b,
               "generic_message: zero-length string (no NUL)"});
  {
    Cdr d;
    d.header().str("c").u32(64);
    for (int i = 0; i < 64; ++i) d.empty_holder();
    c.push_back({"64 holders", d.b, nullptr});
  }
  {
    Cdr d;
    d.header().str("c").u32(65);
    for (int i = 0; i < 65; ++i) d.empty_holder();
    c.push_back({"65 holders", d.b, "generic_message: message_data sequence too long"});
  }
  {
    Cdr d;
    d.header().str("c").u32(0);
    // Pads with zeros to exactly kMaxBody bytes. Bytes after the last field are accepted, so only
    // the total size decides between this case and the next.
    d.fill(generic_message_limits::kMaxBody - d.b.size(), 0);
    c.push_back({"body at the cap", d.b, nullptr});
    d.fill(1, 0);
    c.push_back({"body one past the cap", d.b, "generic_message: payload exceeds DoS cap"});
  }
  {
    Cdr d;
    // Length 3 covers 'a', 'b', 'c' and nothing more, so the missing terminator is caught without
    // any overrun.
    d.header().u32(3).raw({'a', 'b', 'c'});
    c.push_back({"class id without NUL", d.b, "generic_message: missing terminating NUL"});
  }
  c.push_back({"class id not utf8", Cdr().header().u32(3).raw({0xC3, 0x28, 0}).u32(0).b,
               "generic_message: non-utf8"});
  c.push_back({"property not utf8",
               Cdr().header().str("c").u32(1).str("h").u32(1).str("n").u32(2).raw({0xFF, 0}).b,
               "generic_message: non-utf8"});
  // A length of 20 claims more bytes than the datagram holds.
  c.push_back({"class id overruns", Cdr().header().u32(20).raw({'a', 0}).b, "generic_message: truncated"});
  // A count this large with no bytes behind it is reported with the same truncated text as any
  // other overrun.
  c.push_back({"property count beyond the bytes", Cdr().header().str("c").u32(1).str("h").u32(0x10000000).b,
               "generic_message: truncated"});
  // Binary property "n" declares 9 bytes, and none follow.
  c.push_back({"binary beyond the bytes",
               Cdr().header().str("c").u32(1).str("h").u32(0).u32(1).str("n").u32(9).b,
               "generic_message: truncated"});
  return c;
}

TEST(GenericMessage, LimitsAtTheBoundary) {
  for (const auto& c : generic_cases()) {
    SCOPED_TRACE(c.name);
    const auto r = decode_generic_message(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// Every shorter prefix of a valid body, from empty to one byte short, must fail with the truncated
// error in particular, while the whole body still decodes.
TEST(GenericMessage, EveryTruncationIsRefused) {
  const auto full = *encode_generic_message(sample_message());
  // Skips the 4-byte encapsulation header, because decode_generic_message reads the bare body.
  const std::span<const std::uint8_t> body(full.data() + 4, full.size() - 4);
  for (std::size_t n = 0; n < body.size(); ++n) {
    const auto r = decode_generic_message(body.first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text, "generic_message: truncated") << n;
  }
  EXPECT_TRUE(decode_generic_message(body));
}

TEST(GenericMessage, EnvelopeChecks) {
  const auto full = *encode_generic_message(sample_message());
  for (std::size_t n = 0; n < 4; ++n)
    EXPECT_EQ(decode_generic_payload(std::span(full).first(n)).error().text,
              "generic_message: encapsulation-header truncated");
  // Any kind other than 00 01 in the first two bytes is refused, whether the second byte or the
  // first is changed.
  for (std::uint8_t kind : {0x00, 0x02, 0x03}) {
    auto other = full;
    other[1] = kind;
    const auto r = decode_generic_payload(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "generic_message: only CDR_LE encapsulation supported");
  }
  auto first_byte = full;
  first_byte[0] = 0x01;
  EXPECT_EQ(decode_generic_payload(first_byte).error().text,
            "generic_message: only CDR_LE encapsulation supported");
  // The options bytes carry nothing the decoder needs.
  auto options = full;
  options[2] = options[3] = 0xFF;
  EXPECT_TRUE(decode_generic_payload(options));
  // The cap counts the body, not the header.
  Cdr at_cap;
  at_cap.header().str("c").u32(0);
  at_cap.fill(generic_message_limits::kMaxBody - at_cap.b.size(), 0);
  // The header is put in front after the body has been sized, so the whole payload is kMaxBody + 4
  // bytes and still passes.
  at_cap.b.insert(at_cap.b.begin(), {0x00, 0x01, 0x00, 0x00});
  EXPECT_TRUE(decode_generic_payload(at_cap.b));
}

// Every limit the decoder enforces is checked again on the encoding side with the same error text,
// so a message that would be refused on receipt is refused before it is sent.
TEST(GenericMessage, EncoderRefusesWhatTheDecoderWould) {
  auto m = sample_message();
  m.message_class_id = chars(256);
  EXPECT_TRUE(encode_generic_message(m));
  m.message_class_id = chars(257);
  EXPECT_EQ(encode_generic_message(m).error().text, "generic_message: message_class_id exceeds 256 bytes");

  m = sample_message();
  // resize(64) keeps the sample's holders and default-builds the rest. Setting every class id to
  // "h" leaves only the count under test.
  m.message_data.resize(64);
  for (auto& h : m.message_data) h.class_id = "h";
  EXPECT_TRUE(encode_generic_message(m));
  m.message_data.resize(65, DataHolder{"h", {}, {}});
  EXPECT_EQ(encode_generic_message(m).error().text, "generic_message: message_data sequence too long");

  m = sample_message();
  m.message_data[0].properties.emplace_back("n", chars(257));
  EXPECT_EQ(encode_generic_message(m).error().text, "generic_message: string > cap");
  m = sample_message();
  m.message_data[0].class_id = "\xff";
  EXPECT_EQ(encode_generic_message(m).error().text, "generic_message: non-utf8");
  m = sample_message();
  // A single binary value of kMaxBody bytes pushes the whole body past the cap.
  m.message_data[0].binary_properties.push_back(
      {"big", std::vector<std::uint8_t>(generic_message_limits::kMaxBody)});
  EXPECT_EQ(encode_generic_message(m).error().text, "generic_message: payload exceeds DoS cap");
}

// ---- token -------------------------------------------------------------------------------------

TEST(Token, RoundTripsThroughTheEncoder) {
  const DataHolder h = sample_message().message_data[0];
  const auto bytes = encode_token(h);
  ASSERT_TRUE(bytes) << bytes.error().text;
  const auto back = decode_token(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, h);
  // No encapsulation header: the class id's length comes first.
  EXPECT_EQ((*bytes)[0], h.class_id.size() + 1);
}

// Token caps: 8192 bytes per string counting the NUL, 256 properties, 256 binary properties, 8192
// bytes per binary value, and kMaxToken for the whole token.
std::vector<Case> token_cases() {
  std::vector<Case> c;
  // The smallest valid token: an empty class id, then zero properties and zero binary properties.
  c.push_back({"minimal", Cdr().str("").u32(0).u32(0).b, nullptr});
  c.push_back({"string field 8192", Cdr().str(chars(8191)).u32(0).u32(0).b, nullptr});
  c.push_back({"string field 8193", Cdr().str(chars(8192)).u32(0).u32(0).b, "token: string exceeds cap"});
  c.push_back({"property value field 8193", Cdr().str("c").u32(1).str("n").str(chars(8192)).u32(0).b,
               "token: string exceeds cap"});
  {
    Cdr d;
    d.str("c").u32(256);
    for (int i = 0; i < 256; ++i) d.str("n").str("v");
    // Each property is a name string and then a value string; d.u32(0) ends the token with zero
    // binary properties.
    c.push_back({"256 properties", d.u32(0).b, nullptr});
  }
  {
    Cdr d;
    d.str("c").u32(257);
    for (int i = 0; i < 257; ++i) d.str("n").str("v");
    c.push_back({"257 properties", d.u32(0).b, "token: property count exceeds cap"});
  }
  {
    Cdr d;
    d.str("c").u32(0).u32(256);
    for (int i = 0; i < 256; ++i) d.str("n").octets(1, 7);
    c.push_back({"256 binary properties", d.b, nullptr});
  }
  {
    Cdr d;
    d.str("c").u32(0).u32(257);
    for (int i = 0; i < 257; ++i) d.str("n").octets(1, 7);
    c.push_back({"257 binary properties", d.b, "token: binary_property count exceeds cap"});
  }
  c.push_back({"binary value 8192", Cdr().str("c").u32(0).u32(1).str("n").octets(8192, 1).b, nullptr});
  c.push_back({"binary value 8193", Cdr().str("c").u32(0).u32(1).str("n").octets(8193, 1).b,
               "token: binary value exceeds cap"});
  {
    Cdr d;
    d.str("c").u32(0).u32(0);
    // Zero padding after the fields makes the token exactly kMaxToken bytes long. Bytes after the
    // last field are accepted here too.
    d.fill(token_limits::kMaxToken - d.b.size(), 0);
    c.push_back({"token at the cap", d.b, nullptr});
    d.fill(1, 0);
    c.push_back({"token one past the cap", d.b, "token: payload exceeds DoS cap"});
  }
  c.push_back({"empty", {}, "token: truncated u32"});
  c.push_back({"no property count", Cdr().str("c").b, "token: truncated u32"});
  // Only two bytes where the class id's four-byte length should be.
  c.push_back({"short length field", Cdr().raw({4, 0}).b, "token: truncated u32"});
  c.push_back({"string overruns", Cdr().u32(9).raw({'a', 'b', 0}).b, "token: truncated string"});
  c.push_back({"binary overruns", Cdr().str("c").u32(0).u32(1).str("n").u32(8).raw({1, 2}).b,
               "token: truncated binary"});
  c.push_back({"zero-length string", Cdr().u32(0).u32(0).u32(0).b, "token: string missing trailing NUL"});
  // Length 2 covers 'a' and 'b' with no terminator; align(4) pads so that the two counts sit at
  // aligned offsets.
  c.push_back({"string without NUL", Cdr().u32(2).raw({'a', 'b'}).align(4).u32(0).u32(0).b,
               "token: string missing trailing NUL"});
  c.push_back({"string not utf8", Cdr().u32(3).raw({0xED, 0xA0, 0}).align(4).u32(0).u32(0).b,
               "token: string not UTF-8"});
  return c;
}

TEST(Token, LimitsAtTheBoundary) {
  for (const auto& c : token_cases()) {
    SCOPED_TRACE(c.name);
    const auto r = decode_token(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// The token decoder names the read that ran out, so any of the three truncation texts is accepted,
// depending on where the cut falls.
TEST(Token, EveryTruncationIsRefused) {
  const auto full = *encode_token(sample_message().message_data[0]);
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto r = decode_token(std::span(full).first(n));
    ASSERT_FALSE(r) << n;
    const auto t = r.error().text;
    EXPECT_TRUE(t == "token: truncated u32" || t == "token: truncated string" ||
                t == "token: truncated binary")
        << n << ": " << t;
  }
}

TEST(Token, EncoderRefusesWhatTheDecoderWould) {
  DataHolder h{"c", {}, {}};
  h.properties.assign(257, {"n", "v"});
  EXPECT_EQ(encode_token(h).error().text, "token: property count exceeds cap");
  h.properties.clear();
  h.binary_properties.assign(257, {"n", {}});
  EXPECT_EQ(encode_token(h).error().text, "token: binary_property count exceeds cap");
  h.binary_properties = {{"n", std::vector<std::uint8_t>(8193)}};
  EXPECT_EQ(encode_token(h).error().text, "token: binary value exceeds cap");
  h.binary_properties.clear();
  // 8192 characters plus the NUL makes 8193 bytes, one past the string cap.
  h.class_id = chars(8192);
  EXPECT_EQ(encode_token(h).error().text, "token: string exceeds cap");
  h.class_id = "\xc0\x80";
  EXPECT_EQ(encode_token(h).error().text, "token: string not UTF-8");
  // Nine values at the cap each, with their names, pass 64 KiB.
  h.class_id = "c";
  // Each value stays within its own 8192-byte cap, so only the whole-token cap can fire.
  h.binary_properties.assign(9, {"n", std::vector<std::uint8_t>(8192)});
  EXPECT_EQ(encode_token(h).error().text, "token: payload exceeds DoS cap");
}

}  // namespace
}  // namespace vorlane::discovery

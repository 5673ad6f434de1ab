/*
 * Checks how TypeIdentifier is written and read back. Encoding uses a fresh writer, and decoding
 * calls decode_with_depth starting from depth 0. One table gives the expected octets of each
 * discriminator kind and round-trips every entry. Further tests cover the nesting cap, malformed
 * input and the checks encode_into makes before writing.
 */
#include "vorlane/types/type_identifier.hpp"

#include <gtest/gtest.h>

namespace vorlane::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const TypeIdentifier& t) {
  cdr::BufferWriter w(8, 0, true);
  // A failed encode is recorded as a test failure, but whatever bytes were written are still
  // returned.
  EXPECT_TRUE(t.encode_into(w));
  return std::move(w).take();
}

std::expected<TypeIdentifier, cdr::CdrDecodeError> decode(const Bytes& b) {
  cdr::BufferReader r(b, 8, 0, true);
  // Starting at depth 0 means the nesting cap counts from the outermost identifier.
  return TypeIdentifier::decode_with_depth(r, 0);
}

EquivalenceHash hash_of(std::uint8_t seed) {
  EquivalenceHash h;
  // The bytes run seed, seed+1, ..., so each position differs and a misordered hash shows up in
  // the comparison.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}

TEST(TypeIdentifier, EncodingsOfEachKindRoundTrip) {
  // In the expected octets this header appears as 0xF1 followed by 1, 0.
  const PlainCollectionHeader hdr{0xF1, 0x0001};
  TypeIdentifier map_small{.discriminator = ti::kMapSmall,
                           .bound = 7,
                           .header = hdr,
                           .element = TypeIdentifier::primitive(ti::kFloat64),
                           .key_flags = 0x0002,
                           .key = TypeIdentifier::string8(0)};
  TypeIdentifier scc{.discriminator = ti::kStronglyConnectedComponent,
                     .hash = hash_of(1),
                     .scc_equiv_kind = ti::kCompleteHash,
                     .scc_length = 3,
                     .scc_index = 2};
  // The component id is a hash union: equivalence kind, 14 bytes, then length and index aligned to 4.
  Bytes scc_bytes{0xB0, 0xF2};
  for (auto b : hash_of(1)) scc_bytes.push_back(b);
  for (std::uint8_t b : {3, 0, 0, 0, 2, 0, 0, 0}) scc_bytes.push_back(b);
  struct Case {
    const char* name;
    TypeIdentifier value;
    Bytes expected;  // empty: only the round trip is checked
  };
  Bytes minimal{0xF1};
  for (auto b : hash_of(0x10)) minimal.push_back(b);
  const Case cases[] = {
      {"none", TypeIdentifier{}, {0x00}},
      {"int32", TypeIdentifier::primitive(ti::kInt32), {0x04}},
      {"char16", TypeIdentifier::primitive(ti::kChar16), {0x11}},
      {"string small 10", TypeIdentifier::string8(10), {0x70, 0x0A}},
      {"string large", TypeIdentifier::string8(1000), {0x71, 0, 0, 0, 0xE8, 0x03, 0, 0}},
      {"sequence small of int32",
       TypeIdentifier::sequence({0xF1, 0}, 5, TypeIdentifier::primitive(ti::kInt32)),
       {0x80, 0xF1, 0, 0, 0x05, 0x04}},
      {"sequence large",
       TypeIdentifier::sequence(hdr, 300, TypeIdentifier::primitive(ti::kUint8)),
       {0x81, 0xF1, 1, 0, 0x2C, 1, 0, 0, 0x0D}},
      {"array small 2x3",
       TypeIdentifier::array(hdr, {2, 3}, TypeIdentifier::primitive(ti::kByte)),
       {0x90, 0xF1, 1, 0, 2, 0, 0, 0, 2, 3, 0x02}},
      {"array large",
       TypeIdentifier::array(hdr, {70000}, TypeIdentifier::primitive(ti::kByte)),
       {0x91, 0xF1, 1, 0, 1, 0, 0, 0, 0x70, 0x11, 1, 0, 0x02}},
      {"map small", map_small, {0xA0, 0xF1, 1, 0, 7, 0x0A, 2, 0, 0x70, 0}},
      {"minimal hash (15 bytes)", TypeIdentifier::minimal(hash_of(0x10)), minimal},
      {"complete hash", TypeIdentifier::complete(hash_of(0x20)), {}},
      {"scc", scc, scc_bytes},
  };
  // Expected octets are compared only when given, but every case must decode back to an equal
  // value.
  for (const auto& c : cases) {
    Bytes got = encode(c.value);
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    auto back = decode(got);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.value) << c.name;
  }
}

// Fifteen nested sequences round-trip. The sixteenth level is refused with declared 16, at the
// offset of the last octet.
TEST(TypeIdentifier, NestingIsCappedAtSixteenLevels) {
  auto nest = [](int levels) {
    TypeIdentifier t = TypeIdentifier::primitive(ti::kInt32);
    for (int i = 0; i < levels; ++i) t = TypeIdentifier::sequence({}, 5, std::move(t));
    return t;
  };
  auto ok = decode(encode(nest(15)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, nest(15));
  Bytes deep = encode(nest(16));
  auto bad = decode(deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, cdr::CdrDecodeError::Kind::LengthExceedsRemaining);
  EXPECT_EQ(bad.error().declared, 16u);
  EXPECT_EQ(bad.error().offset, deep.size() - 1);  // fails on the innermost int32
}

// Covers empty input, unassigned discriminators, a short hash, counts and elements missing from
// the data, an SCC with equivalence kind 0, and an SCC cut after its hash.
TEST(TypeIdentifier, RejectsBadInput) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"discriminator 0x0E", {0x0E}},
      {"discriminator 0x0F", {0x0F}},
      {"discriminator 0x12", {0x12}},
      {"discriminator 0x6F", {0x6F}},
      {"discriminator 0xF3", {0xF3}},
      {"hash with 13 bytes", {0xF1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"array count beyond data", {0x91, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"sequence without element", {0x80, 0, 0, 0, 5}},
      {"map without key", {0xA0, 0, 0, 0, 5, 0x04, 0, 0}},
      {"scc with equivalence kind 0",
       {0xB0, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"scc cut after the hash", {0xB0, 0xF1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.name;
}

// An SCC index must be below its length and not negative, and it needs a valid equivalence kind. A
// small string bound of 256 is also refused. The empty writer at the end shows that none of these
// failed encodes wrote anything.
TEST(TypeIdentifier, EncodeLimits) {
  cdr::BufferWriter w(8, 0, true);
  TypeIdentifier scc{.discriminator = ti::kStronglyConnectedComponent,
                     .scc_equiv_kind = ti::kMinimalHash,
                     .scc_length = 3,
                     .scc_index = 3};
  EXPECT_EQ(scc.encode_into(w).error().text, "SCC scc_length/scc_index invalid");
  scc.scc_length = -1;
  scc.scc_index = -2;
  EXPECT_EQ(scc.encode_into(w).error().text, "SCC scc_length/scc_index invalid");
  scc = {.discriminator = ti::kStronglyConnectedComponent, .scc_length = 3, .scc_index = 1};
  EXPECT_EQ(scc.encode_into(w).error().text, "SCC equivalence kind invalid");
  TypeIdentifier small{.discriminator = ti::kString8Small, .bound = 256};
  EXPECT_FALSE(small.encode_into(w));
  EXPECT_TRUE(w.bytes().empty());
}

}  // namespace
}  // namespace vorlane::types

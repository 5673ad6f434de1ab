/*
 * Round-trips the four type lookup messages through the CDR writer and reader, and pins down their
 * exact wire layout, the size limit on continuation points and the context string each decode
 * failure reports. encode and decode build the writer and reader with the same arguments, so any
 * message that encodes should decode back equal. Every test goes through these two helpers.
 */
#include "vorlane/types/type_lookup.hpp"

#include <gtest/gtest.h>

namespace vorlane::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes encode(const T& v) {
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal assertions only compile inside
  // functions returning void.
  cdr::BufferWriter w(8, 0, true);
  EXPECT_TRUE(v.encode_into(w));
  return std::move(w).take();
}

template <typename T>
LookupResult<T> decode(const Bytes& b) {
  cdr::BufferReader r(b, 8, 0, true);
  return T::decode_from(r);
}

// Every byte of the hash equals the seed, so different seeds give different, easily recognised
// hashes.
EquivalenceHash hash_of(std::uint8_t seed) {
  EquivalenceHash h{};
  h.fill(seed);
  return h;
}

TEST(TypeLookup, MessagesRoundTrip) {
  // One identifier of each form (minimal hash, complete hash and primitive), so the encoded
  // sequences mix record shapes.
  const std::vector<TypeIdentifier> ids{TypeIdentifier::minimal(hash_of(1)),
                                        TypeIdentifier::complete(hash_of(2)),
                                        TypeIdentifier::primitive(ti::kInt32)};
  GetTypesRequest req{ids};
  auto r1 = decode<GetTypesRequest>(encode(req));
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, req);

  GetTypesReply reply{
      {TypeObject{MinimalTypeObject{MinimalAliasType{.body = {.related_type = ids[2]}}}},
       TypeObject{CompleteTypeObject{CompleteEnumeratedType{.header = {.detail = {.type_name = "E"}}}}}}};
  auto r2 = decode<GetTypesReply>(encode(reply));
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(*r2, reply);

  GetTypeDependenciesRequest dreq{ids, {{1, 2, 3}}};
  auto r3 = decode<GetTypeDependenciesRequest>(encode(dreq));
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, dreq);

  // The 32-byte continuation point is the largest one the limits test below accepts.
  GetTypeDependenciesReply drep{{{ids[0], 40}, {ids[1], 72}}, {Bytes(32, 0xAB)}};
  auto r4 = decode<GetTypeDependenciesReply>(encode(drep));
  ASSERT_TRUE(r4);
  EXPECT_EQ(*r4, drep);
}

TEST(TypeLookup, SequencesOfRecordsAreDelimited) {
  // DHEADER 19, count 1, minimal hash, pad to 4, then an empty continuation point.
  GetTypeDependenciesRequest req{{TypeIdentifier::minimal(hash_of(7))}, {}};
  Bytes expected{19, 0, 0, 0, 1, 0, 0, 0, 0xF1};
  for (auto b : hash_of(7)) expected.push_back(b);
  // The five zeros are one pad byte and the four-byte zero length of the continuation point. The
  // DHEADER's 19 covers only the identifier sequence: 4 for the count, 1 for 0xF1 and 14 for the
  // hash.
  for (std::uint8_t b : {0, 0, 0, 0, 0}) expected.push_back(b);
  EXPECT_EQ(encode(req), expected);
  // The identifier with its size is appendable: its own DHEADER precedes it.
  TypeIdentifierWithSize s{TypeIdentifier::primitive(ti::kInt16), 9};
  // The DHEADER 8 covers the kind byte 0x03, three pad bytes that reach four-byte alignment, and
  // the size 9.
  EXPECT_EQ(encode(s), (Bytes{8, 0, 0, 0, 0x03, 0, 0, 0, 9, 0, 0, 0}));
}

TEST(TypeLookup, ContinuationPointLimits) {
  auto cp = [](std::uint32_t len, std::size_t data) {
    // Builds a little-endian length from the low two bytes of len, followed by data bytes of 0x5A,
    // so the declared length and the bytes present can disagree.
    Bytes b{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), 0, 0};
    b.resize(4 + data, 0x5A);
    return decode<ContinuationPoint>(b);
  };
  ASSERT_TRUE(cp(32, 32));
  EXPECT_EQ(cp(32, 32)->bytes.size(), 32u);
  // A declared length of 33 fails as "decode" even when 33 bytes are present. This is kept
  // distinct from the "eof" reported when the length runs past the data.
  EXPECT_EQ(cp(33, 33).error().context, "decode");
  EXPECT_EQ(cp(10, 9).error().context, "eof");
  cdr::BufferWriter w(8, 0, true);
  // The writer refuses an oversized point as well, so one cannot be produced by encoding either.
  EXPECT_EQ(ContinuationPoint{Bytes(33)}.encode_into(w).error().text, "continuation point exceeds 32 bytes");
}

TEST(TypeLookup, DecodeErrorsNameWhatFailed) {
  struct Case {
    const char* name;
    // Selects which message type the switch below decodes the bytes as.
    int message;  // 0 GetTypesRequest, 1 GetTypesReply, 2 GetTypeDependenciesRequest, 3
                  // GetTypeDependenciesReply
    Bytes bytes;
    std::string_view context;
  };
  // Each case breaks the input at a different place: in the count, in an identifier, inside a type
  // object, at a missing continuation point, or inside a dependency entry. The expected context
  // names that place.
  const Case cases[] = {
      {"empty request", 0, {}, "eof"},
      {"count beyond the data", 0, {4, 0, 0, 0, 9, 0, 0, 0}, "eof"},
      {"bad identifier", 0, {5, 0, 0, 0, 1, 0, 0, 0, 0x0E}, "type_id"},
      {"reply with equivalence kind 0xF3", 1, {10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xF3, 0x30}, "decode"},
      {"reply with type kind 0x63", 1, {10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xF1, 0x63}, "decode"},
      {"dependencies request without continuation point", 2, {4, 0, 0, 0, 0, 0, 0, 0}, "eof"},
      {"dependency entry with bad identifier",
       3,
       {12, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x0F, 0, 0, 0},
       "ti_size"},
  };
  for (const auto& c : cases) {
    std::string_view got;
    switch (c.message) {
      case 0:
        got = decode<GetTypesRequest>(c.bytes).error().context;
        break;
      case 1:
        got = decode<GetTypesReply>(c.bytes).error().context;
        break;
      case 2:
        got = decode<GetTypeDependenciesRequest>(c.bytes).error().context;
        break;
      default:
        got = decode<GetTypeDependenciesReply>(c.bytes).error().context;
        break;
    }
    // The check is non-fatal and tagged with the case name, so one failing case does not hide the
    // others.
    EXPECT_EQ(got, c.context) << c.name;
  }
}

TEST(TypeLookup, HugeCountsDoNotReserveHugeMemory) {
  // Four billion claimed identifiers in eight bytes: the decoder must run out of data, not of memory.
  auto r = decode<GetTypesRequest>(Bytes{4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "eof");
}

}  // namespace
}  // namespace vorlane::types

/*
 * Checks the type object codec against idlc's fixture output and against hand-built objects.
 * parse_type_map splits a fixture's type map into identifier, object and original byte slice. The
 * fixture tests then require byte-identical re-encoding, matching computed identifiers, and sizes
 * and dependency sets that agree with what TypeRegistry derives. The remaining tests fix specific
 * wire layouts, push every kind of both forms through encode, decode and re-encode, and feed
 * truncated and corrupted bytes to the decoder.
 */
#include "vorlane/types/type_object.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixtures/idlc_fixtures.hpp"
#include "vorlane/types/registry.hpp"
#include "vorlane/types/type_lookup.hpp"

namespace vorlane::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(const TypeObject& t) {
  auto b = t.to_bytes_le();
  // EXPECT_TRUE records the failure without aborting, and value_or then returns an empty vector,
  // which makes the caller's byte comparison fail instead of dereferencing an error.
  EXPECT_TRUE(b) << b.error().message();
  return b.value_or(Bytes{});
}

std::expected<TypeObject, cdr::CdrDecodeError> from_bytes(std::span<const std::uint8_t> b) {
  // Uses the same reader arguments as every other reader and writer in these tests.
  cdr::BufferReader r(b, 8, 0, true);
  return TypeObject::decode_from(r);
}

// One (identifier, object) entry of an idlc type map, with the object's bytes as idlc wrote them.
struct MapEntry {
  TypeIdentifier id;
  TypeObject object;
  // Exactly the span the object occupied inside its sequence body, excluding the alignment padding
  // before it, for comparison with our own encoding.
  Bytes bytes;
};

// The type map is a final record of three delimited sequences: minimal pairs, complete pairs and
// complete-to-minimal identifier pairs.
std::vector<MapEntry> parse_type_map(
    std::span<const std::uint8_t> map,
    std::vector<std::pair<TypeIdentifier, TypeIdentifier>>& complete_to_minimal) {
  std::vector<MapEntry> out;
  cdr::BufferReader r(map, 8, 0, true);
  // The first two sequences, minimal pairs then complete pairs, share one layout. The third holds
  // identifier pairs and is read after the loop.
  for (int s = 0; s < 2; ++s) {
    auto body = cdr::read_delimited_body(r);
    EXPECT_TRUE(body);
    // After a failure the reader's position can no longer be relied on, so the entries gathered so
    // far are returned and the caller's expectations report the problem.
    if (!body) return out;
    cdr::BufferReader in(*body, 8, 0, true);
    auto n = in.read_u32();
    EXPECT_TRUE(n);
    // The n && guard stops the loop when the count itself could not be read.
    for (std::uint32_t i = 0; n && i < *n; ++i) {
      auto id = TypeIdentifier::decode_with_depth(in, 0);
      EXPECT_TRUE(id);
      // Objects start on a four-byte boundary after their identifier. start is taken after
      // aligning so the padding stays out of the recorded slice.
      EXPECT_TRUE(in.align(4));
      const std::size_t start = in.position();
      auto obj = TypeObject::decode_from(in);
      EXPECT_TRUE(obj) << obj.error().message();
      if (!id || !obj) return out;
      // Positions are relative to body, because in reads from it, so the slice is cut from body
      // rather than from map.
      out.push_back({*id, *obj,
                     Bytes(body->begin() + static_cast<std::ptrdiff_t>(start),
                           body->begin() + static_cast<std::ptrdiff_t>(in.position()))});
    }
  }
  auto body = cdr::read_delimited_body(r);
  EXPECT_TRUE(body);
  cdr::BufferReader in(*body, 8, 0, true);
  auto n = in.read_u32();
  // The pairs are read back to back, with no alignment between identifiers.
  for (std::uint32_t i = 0; n && i < *n; ++i) {
    auto c = TypeIdentifier::decode_with_depth(in, 0);
    auto m = TypeIdentifier::decode_with_depth(in, 0);
    EXPECT_TRUE(c && m);
    if (c && m) complete_to_minimal.emplace_back(*c, *m);
  }
  // Nothing may follow the three sequences; leftover bytes would mean the layout was read wrongly.
  EXPECT_EQ(r.remaining(), 0u);
  return out;
}

TEST(TypeObjectFixtures, EveryIdlcObjectDecodesReencodesByteForByteAndHashesToItsIdentifier) {
  // Collected across all fixtures, so the final check is on what the fixtures cover together.
  std::set<std::uint8_t> minimal_kinds, complete_kinds;
  for (const auto& f : fixtures::kIdlcFixtures) {
    SCOPED_TRACE(f.name);
    std::vector<std::pair<TypeIdentifier, TypeIdentifier>> c2m;
    auto entries = parse_type_map(f.type_map, c2m);
    ASSERT_FALSE(entries.empty());
    std::set<EquivalenceHash> known;
    for (const auto& e : entries) {
      // Re-encoding must reproduce idlc's exact bytes, and identifier_of must hash the object to
      // the identifier idlc paired with it.
      EXPECT_EQ(to_bytes(e.object), e.bytes);
      auto id = identifier_of(e.object);
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, e.id);
      known.insert(e.id.hash);
      // When minimal() returns null, complete() is dereferenced, so every entry is expected to
      // carry one of the two forms.
      if (const auto* m = e.object.minimal())
        minimal_kinds.insert(m->kind());
      else
        complete_kinds.insert(e.object.complete()->kind());
    }
    // Both sides of every complete-to-minimal pair must name an object present in this fixture's
    // map.
    for (const auto& [c, m] : c2m) {
      EXPECT_TRUE(known.contains(c.hash));
      EXPECT_TRUE(known.contains(m.hash));
    }
  }
  // The check is equality, not inclusion: a fixture that adds or loses a kind changes these sets,
  // and this list must be updated to match.
  const std::set<std::uint8_t> covered{tk::kAlias, tk::kStructure, tk::kUnion, tk::kEnum, tk::kBitmask};
  EXPECT_EQ(minimal_kinds, covered);
  EXPECT_EQ(complete_kinds, covered);
}

// Type information is a mutable record: per form an EMHEADER and length, then the identifier with its
// serialized size and the identifiers of every type it depends on.
TEST(TypeObjectFixtures, TypeInformationSizesAndDependenciesAgreeWithOurs) {
  for (const auto& f : fixtures::kIdlcFixtures) {
    SCOPED_TRACE(f.name);
    std::vector<std::pair<TypeIdentifier, TypeIdentifier>> c2m;
    auto entries = parse_type_map(f.type_map, c2m);
    TypeRegistry registry;
    // Maps each hash to its encoded length, which is the serialized size the type information
    // should report. sizes.at throws for a hash missing from the map, which fails the test.
    std::map<EquivalenceHash, std::size_t> sizes;
    for (const auto& e : entries) {
      ASSERT_TRUE(registry.add(e.object));
      sizes[e.id.hash] = to_bytes(e.object).size();
    }
    // Strips the outer DHEADER; the two members are then read from the body.
    auto outer = [&] {
      cdr::BufferReader r(f.type_info, 8, 0, true);
      return cdr::read_delimited_body(r);
    }();
    ASSERT_TRUE(outer);
    cdr::BufferReader r(*outer, 8, 0, true);
    // The minimal form is read first, then the complete form, in the order the members appear in
    // the fixtures.
    for (std::uint32_t member_id : {0x1001u, 0x1002u}) {
      auto emheader = r.read_u32();
      auto nextint = r.read_u32();
      ASSERT_TRUE(emheader && nextint);
      // The low 28 bits of the EMHEADER carry the member id, so the top four bits are masked off.
      // The NEXTINT is read only to step past it.
      EXPECT_EQ(*emheader & 0x0FFFFFFF, member_id);
      auto with_deps = cdr::read_delimited_body(r);
      ASSERT_TRUE(with_deps);
      cdr::BufferReader in(*with_deps, 8, 0, true);
      // Inside are the top identifier with its size, an int32 dependency count, and then a
      // delimited sequence of identifiers with sizes.
      auto top = TypeIdentifierWithSize::decode_from(in);
      ASSERT_TRUE(top) << top.error().message();
      EXPECT_EQ(top->typeobject_serialized_size, sizes.at(top->type_id.hash));
      auto count = in.read_i32();
      ASSERT_TRUE(count);
      auto deps_body = cdr::read_delimited_body(in);
      ASSERT_TRUE(deps_body);
      cdr::BufferReader d(*deps_body, 8, 0, true);
      auto n = d.read_u32();
      ASSERT_TRUE(n);
      // The separate count must match the sequence's own length.
      EXPECT_EQ(static_cast<std::int32_t>(*n), *count);
      std::set<EquivalenceHash> theirs;
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto dep = TypeIdentifierWithSize::decode_from(d);
        ASSERT_TRUE(dep);
        EXPECT_EQ(dep->typeobject_serialized_size, sizes.at(dep->type_id.hash));
        theirs.insert(dep->type_id.hash);
      }
      // The registry walks dependencies from the top hash. The results are compared as sets, so
      // order and duplicates do not matter.
      auto ours = registry.transitive_dependencies(top->type_id.hash, 1000);
      EXPECT_EQ(std::set<EquivalenceHash>(ours.begin(), ours.end()), theirs);
    }
  }
}

TEST(TypeObjectFixtures, EveryTruncationFailsAndEveryFlippedByteIsHandled) {
  std::vector<std::pair<TypeIdentifier, TypeIdentifier>> c2m;
  // Only the last fixture is used, which keeps the byte-by-byte loops below to a single type map.
  const auto& shape = fixtures::kIdlcFixtures[std::size(fixtures::kIdlcFixtures) - 1];
  auto entries = parse_type_map(shape.type_map, c2m);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    // Every proper prefix, from empty up to one byte short, must fail to decode.
    for (std::size_t n = 0; n < e.bytes.size(); ++n)
      EXPECT_FALSE(from_bytes(std::span(e.bytes).first(n))) << "prefix " << n;
    Bytes b = e.bytes;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // Each byte in turn is inverted with XOR 0xFF, and the second XOR restores it before the
      // next one. A corrupted object may still decode; when it does, its re-encoding must decode
      // to an equal object, though not necessarily to the corrupted bytes.
      b[i] ^= 0xFF;
      auto t = from_bytes(b);
      if (t) {
        auto again = from_bytes(to_bytes(*t));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *t);
      }
      b[i] ^= 0xFF;
    }
  }
}

TEST(TypeObject, NameHashIsTheStartOfTheMd5OfTheName) {
  auto h = compute_name_hash("id");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (NameHash{0xb8, 0x0b, 0xb7, 0x74}));  // as idlc writes it for member "id"
}

TEST(TypeObject, MinimalAliasOfInt32) {
  MinimalTypeObject m{MinimalAliasType{.body = {.related_type = TypeIdentifier::primitive(ti::kInt32)}}};
  // DHEADER, EK_MINIMAL, TK_ALIAS, alias flags, empty header, delimited body: related flags, int32.
  const Bytes expected{0x0F, 0, 0, 0, 0xF1, 0x30, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x04};
  // The DHEADER's 0x0F is 15: the 19 bytes minus its own four.
  EXPECT_EQ(to_bytes(TypeObject{m}), expected);
}

TEST(TypeObject, StructWithoutMembersKeepsItsSequenceHeader) {
  MinimalTypeObject m{MinimalStructType{.struct_flags = flags::kIsFinal}};
  // The DHEADER 0x14 is 20: the 24 bytes minus its own four. With no members, the member sequence
  // is still written rather than dropped.
  const Bytes expected{0x14, 0, 0, 0, 0xF1, 0x51, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(to_bytes(TypeObject{m}), expected);
}

TEST(TypeObject, LongerDelimitedMemberFromANewerPeerIsSkippedToItsEnd) {
  MinimalStructMember a{.common = {.member_id = 1, .member_type_id = TypeIdentifier::primitive(ti::kInt32)},
                        .name_hash = {1, 2, 3, 4}};
  MinimalStructMember b{.common = {.member_id = 2, .member_type_id = TypeIdentifier::primitive(ti::kInt16)},
                        .name_hash = {5, 6, 7, 8}};
  // Member a is built by hand: its common part, its name hash, then eight 0xEE bytes a newer peer
  // might append, all under a length prefix equal to the real body size.
  cdr::BufferWriter body(8, 0, true);
  ASSERT_TRUE(a.common.encode_into(body));
  body.write_bytes(a.name_hash);
  for (int i = 0; i < 8; ++i) body.write_u8(0xEE);
  cdr::BufferWriter w(8, 0, true);
  w.write_u32(static_cast<std::uint32_t>(body.size()));
  w.write_bytes(body.bytes());
  // b is written straight after, so it decodes correctly only if the reader jumps to the end of
  // a's body.
  ASSERT_TRUE(b.encode_into(w));
  cdr::BufferReader r(w.bytes(), 8, 0, true);
  auto first = MinimalStructMember::decode_from(r);
  auto second = MinimalStructMember::decode_from(r);
  ASSERT_TRUE(first && second);
  // a compares equal because the extra bytes are skipped, not kept.
  EXPECT_EQ(*first, a);
  EXPECT_EQ(*second, b);
  // Zero bytes remaining confirms that neither member stopped short or read past its end.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(TypeObject, RejectsUnknownKindsAndEquivalenceKinds) {
  // Kind 0x63 is rejected under both 0xF1 and 0xF2. 0xF3 is rejected even with kind 0x30, the
  // alias kind accepted elsewhere.
  EXPECT_FALSE(from_bytes(Bytes{2, 0, 0, 0, 0xF1, 0x63}));
  EXPECT_FALSE(from_bytes(Bytes{2, 0, 0, 0, 0xF2, 0x63}));
  EXPECT_FALSE(from_bytes(Bytes{2, 0, 0, 0, 0xF3, 0x30}));
  EXPECT_FALSE(from_bytes(Bytes{0xFF, 0, 0, 0, 0xF1, 0x30}));  // DHEADER beyond the data
}

CompleteTypeDetail detail(std::string name) {
  return CompleteTypeDetail{.type_name = std::move(name)};
}

CompleteMemberDetail member(std::string name) {
  return CompleteMemberDetail{.name = std::move(name)};
}

TEST(TypeObject, EveryKindOfBothFormsRoundTrips) {
  const auto i32 = TypeIdentifier::primitive(ti::kInt32);
  // The parameters cover a 64-bit scalar, both string widths and a 128-bit float, each stored in
  // its own value field.
  AppliedAnnotation custom{.annotation_typeid = TypeIdentifier::complete(EquivalenceHash{9}),
                           .param_seq = std::vector<AppliedAnnotationParameter>{
                               {{1, 2, 3, 4}, {.kind = ti::kInt64, .scalar = 0x0102030405060708}},
                               {{5, 6, 7, 8}, {.kind = tk::kString8, .string8 = "text"}},
                               {{9, 9, 9, 9}, {.kind = tk::kString16, .string16 = u"wide"}},
                               {{0, 0, 0, 1}, {.kind = ti::kFloat128, .float128 = {1, 2, 3}}},
                           }};
  CompleteTypeDetail annotated{
      .ann_builtin = AppliedBuiltinTypeAnnotations{AppliedVerbatimAnnotation{
          .placement = VerbatimPlacement::from_text("END_FILE"), .language = "c", .text = "/* x */"}},
      .ann_custom = {std::vector<AppliedAnnotation>{custom}},
      .type_name = "m::T"};
  // These builtin annotations are reused below, both in the alias body and in a struct member's
  // detail.
  CompleteMemberDetail annotated_member{
      .name = "z",
      .ann_builtin = AppliedBuiltinMemberAnnotations{
          .unit = "m",
          .min = AnnotationParameterValue{.kind = ti::kInt32, .scalar = 1},
          .max = AnnotationParameterValue{.kind = ti::kFloat64, .scalar = 0x4022000000000000},
          .hash_id = "zz"}};
  const std::vector<MinimalTypeObject> minimal{
      {MinimalAliasType{.body = {.related_type = i32}}},
      {MinimalAnnotationType{.member_seq = {{.common = {.member_type_id = i32},
                                             .name_hash = {1, 2, 3, 4},
                                             .default_value = {.kind = ti::kInt32, .scalar = 7}}}}},
      {MinimalStructType{
          .struct_flags = flags::kIsMutable,
          .header = {.base_type = TypeIdentifier::minimal(EquivalenceHash{1})},
          .member_seq = {{.common = {.member_id = 3, .member_flags = flags::kIsKey, .member_type_id = i32},
                          .name_hash = {1, 1, 1, 1}}}}},
      {MinimalUnionType{.discriminator = {.common = {.type_id = TypeIdentifier::primitive(ti::kInt16)}},
                        .member_seq = {{.common = {.member_id = 1, .type_id = i32, .label_seq = {1, 2, -3}},
                                        .name_hash = {2, 2, 2, 2}}}}},
      {MinimalBitsetType{.field_seq = {{.common = {.position = 3, .bitcount = 5, .holder_type = ti::kUint8},
                                        .name_hash = {3, 3, 3, 3}}}}},
      {MinimalSequenceType{.bound = 10, .element = {.type = i32}}},
      {MinimalArrayType{.bound_seq = {2, 3}, .element = {.type = TypeIdentifier::string8(8)}}},
      {MinimalMapType{.bound = 4, .key = {.type = TypeIdentifier::string8(0)}, .element = {.type = i32}}},
      {MinimalEnumeratedType{.bit_bound = 16,
                             .literal_seq = {{.common = {.value = -5}, .name_hash = {4, 4, 4, 4}}}}},
      {MinimalBitmaskType{.bit_bound = 8,
                          .flag_seq = {{.common = {.position = 7}, .name_hash = {5, 5, 5, 5}}}}},
  };
  const std::vector<CompleteTypeObject> complete{
      {CompleteAliasType{
          .detail = annotated,
          .body = {.common = {.related_type = i32}, .ann_builtin = annotated_member.ann_builtin}}},
      {CompleteAnnotationType{.annotation_name = "Ann",
                              .member_seq = {{.common = {.member_type_id = i32},
                                              .name = "value",
                                              .default_value = {.kind = ti::kChar16, .scalar = 0x263A}}}}},
      {CompleteStructType{.header = {.detail = annotated},
                          .member_seq = {{.common = {.member_type_id = i32}, .detail = annotated_member}}}},
      {CompleteUnionType{
          .detail = detail("m::U"),
          .discriminator = {.common = {.type_id = TypeIdentifier::primitive(ti::kInt32)},
                            .ann_custom = {std::vector<AppliedAnnotation>{custom}}},
          .member_seq = {{.common = {.type_id = i32, .label_seq = {4}}, .detail = member("a")}}}},
      {CompleteBitsetType{
          .detail = detail("m::B"),
          .field_seq = {{.common = {.bitcount = 3, .holder_type = ti::kUint16}, .detail = member("f")}}}},
      {CompleteSequenceType{.header = {.bound = 3}, .element = {.common = {.type = i32}}}},
      {CompleteArrayType{.header = {.bound_seq = {9}, .detail = detail("m::A")},
                         .element = {.common = {.type = i32},
                                     .detail = {.ann_custom = {std::vector<AppliedAnnotation>{custom}}}}}},
      {CompleteMapType{.header = {.bound = 0, .detail = detail("m::M")},
                       .key = {.common = {.type = i32}},
                       .element = {.common = {.type = TypeIdentifier::string8(300)}}}},
      {CompleteEnumeratedType{
          .header = {.detail = detail("m::E")},
          .literal_seq = {{.common = {.value = 5, .flags = 0x40}, .detail = member("GREEN")}}}},
      {CompleteBitmaskType{.header = {.bit_bound = 64, .detail = detail("m::F")},
                           .flag_seq = {{.common = {.position = 63}, .detail = member("TOP")}}}},
  };
  std::set<std::uint8_t> kinds;
  // Decoding must give an equal object and re-encoding must give the same bytes, so the encoding
  // is deterministic for every kind.
  auto check = [&](const TypeObject& t) {
    Bytes b = to_bytes(t);
    auto back = from_bytes(b);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(to_bytes(*back), b);
  };
  for (const auto& m : minimal) {
    // Tags any failure with the kind byte of the object under test.
    SCOPED_TRACE(m.kind());
    kinds.insert(m.kind());
    check(TypeObject{m});
  }
  for (const auto& c : complete) {
    SCOPED_TRACE(c.kind());
    check(TypeObject{c});
  }
  // Ten distinct kinds among the ten minimal objects; the complete kinds are not counted.
  EXPECT_EQ(kinds.size(), 10u);
}

TEST(TypeObject, VerbatimPlacementsRoundTripAsText) {
  for (std::string_view p :
       {"BEFORE_DECLARATION", "AFTER_DECLARATION", "BEGIN_FILE", "END_FILE", "SOMEWHERE"}) {
    AppliedVerbatimAnnotation v{.placement = VerbatimPlacement::from_text(p), .language = "c++", .text = "x"};
    // The four standard names parse to named kinds; any other text becomes Custom.
    EXPECT_EQ(v.placement.kind == VerbatimPlacement::Kind::Custom, p == "SOMEWHERE");
    cdr::BufferWriter w(8, 0, true);
    ASSERT_TRUE(v.encode_into(w));
    cdr::BufferReader r(w.bytes(), 8, 0, true);
    auto back = AppliedVerbatimAnnotation::decode_from(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    // Either way, the text read back matches the input exactly.
    EXPECT_EQ(back->placement.text(), p);
  }
}

TEST(TypeObject, EightByteAnnotationValuesAlignToFourAsXcdr2Does) {
  AnnotationParameterValue v{.kind = ti::kInt64, .scalar = 0x1122334455667788};
  cdr::BufferWriter w(8, 0, true);
  w.write_u8(0xAA);
  ASSERT_TRUE(v.encode_into(w, "x"));
  // 0xAA sits at offset 0 and the kind byte at offset 1. Two zeros pad to offset 4, where the
  // eight value bytes follow, little-endian. Aligning to eight would have added four more padding
  // bytes.
  const Bytes expected{0xAA, ti::kInt64, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(w.bytes(), expected);
}

TEST(TypeObject, AllAbsentMemberAnnotationsAreWrittenAsAbsent) {
  CompleteMemberDetail with_empty{.name = "a", .ann_builtin = AppliedBuiltinMemberAnnotations{}};
  CompleteMemberDetail without{.name = "a"};
  cdr::BufferWriter a(8, 0, true), b(8, 0, true);
  ASSERT_TRUE(with_empty.encode_into(a));
  ASSERT_TRUE(without.encode_into(b));
  // An annotation block with every field empty encodes the same as having no block at all.
  EXPECT_EQ(a.bytes(), b.bytes());
}

}  // namespace
}  // namespace vorlane::types

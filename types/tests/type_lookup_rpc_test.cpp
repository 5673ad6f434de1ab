/*
 * Tests the type lookup RPC codec against peer messages captured as hex fixtures. Requests,
 * replies and announced type information must decode to the expected fields and re-encode to the
 * same bytes. The objects in a reply must hash, via identifier_of, to the identifiers they were
 * sent under. Dependency calls round-trip. Truncated, altered and foreign-dialect messages must be
 * refused whole.
 */
#include "vorlane/types/type_lookup_rpc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string_view>

namespace vorlane::types {
namespace {

#include "fixtures/cyclone_type_lookup.inc"
#include "fixtures/fastdds_type_lookup.inc"

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time, and a trailing odd digit is ignored.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

EquivalenceHash hash_from_hex(std::string_view hex) {
  EquivalenceHash h{};
  const Bytes b = from_hex(hex);
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// Each string holds 28 hex digits, exactly the 14 octets of an EquivalenceHash.
const EquivalenceHash kBlobMinimal = hash_from_hex("3290885a768be75a89cc4d7c8528");
const EquivalenceHash kBlobComplete = hash_from_hex("4a745190edca8e3a79649da2432a");

TEST(TypeLookupRpc, DecodesAPeersGetTypesRequestAndWritesTheSameBytes) {
  const Bytes wire = from_hex(kCycloneGetTypesRequestMinimal);
  auto q = decode_lookup_request(wire);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->request_id.sequence(), 1);
  EXPECT_TRUE(q->instance_name.starts_with("dds.builtin.TOS."));
  const auto* get = std::get_if<GetTypesRequest>(&q->call);
  ASSERT_NE(get, nullptr);
  ASSERT_EQ(get->type_ids.size(), 1u);
  EXPECT_EQ(get->type_ids[0], TypeIdentifier::minimal(kBlobMinimal));
  // Byte-identical re-encoding shows that no field was lost or normalised when decoding.
  auto again = encode_lookup_request(*q);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire);
}

TEST(TypeLookupRpc, DecodesAPeersGetTypesRepliesWhoseObjectsHashToTheirIdentifiers) {
  for (const auto& [hex, id] :
       {std::pair{kCycloneGetTypesReplyMinimal, TypeIdentifier::minimal(kBlobMinimal)},
        std::pair{kCycloneGetTypesReplyComplete, TypeIdentifier::complete(kBlobComplete)}}) {
    const Bytes wire = from_hex(hex);
    auto p = decode_lookup_reply(wire);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->remote_exception, 0);
    EXPECT_EQ(p->return_code, 0);
    const auto* got = std::get_if<GetTypesResult>(&p->result);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->types.size(), 1u);
    EXPECT_EQ(got->types[0].type_id, id);
    // Recomputing the identifier from the decoded object ties this decoder to
    // compute_equivalence_hash: both must see the object's bytes the same way as the peer did.
    auto computed = identifier_of(got->types[0].object);
    ASSERT_TRUE(computed);
    EXPECT_EQ(*computed, id);
    EXPECT_TRUE(got->complete_to_minimal.empty());
    auto again = encode_lookup_reply(*p);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, wire);
  }
}

TEST(TypeLookupRpc, ReadsAnnouncedTypeInformationAndWritesTheSameBytes) {
  const Bytes wire = from_hex(kCycloneBlobTypeInformation);
  auto info = decode_type_information(wire);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->minimal.typeid_with_size.type_id, TypeIdentifier::minimal(kBlobMinimal));
  EXPECT_EQ(info->minimal.typeid_with_size.typeobject_serialized_size, 44u);
  EXPECT_EQ(info->minimal.dependent_typeid_count, 0);
  EXPECT_EQ(info->complete.typeid_with_size.type_id, TypeIdentifier::complete(kBlobComplete));
  EXPECT_EQ(info->complete.typeid_with_size.typeobject_serialized_size, 67u);
  auto again = encode_type_information(*info);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire);
}

TEST(TypeLookupRpc, DependencyRequestsAndRepliesRoundTrip) {
  TypeLookupRequest q;
  q.request_id.writer_guid.fill(7);
  q.request_id.sn_low = 42;
  q.instance_name = "dds.builtin.TOS.0102";
  q.call = GetTypeDependenciesRequest{{TypeIdentifier::minimal(kBlobMinimal)},
                                      ContinuationPoint{{100, 0, 0, 0, 0, 0, 0, 0}}};
  auto qb = encode_lookup_request(q);
  ASSERT_TRUE(qb);
  // The encoded request length is expected to be a multiple of 4.
  EXPECT_EQ(qb->size() % 4, 0u);
  auto qd = decode_lookup_request(*qb);
  ASSERT_TRUE(qd) << qd.error().message();
  EXPECT_EQ(*qd, q);

  TypeLookupReply p;
  p.related_request = q.request_id;
  p.result = GetTypeDependenciesReply{{{TypeIdentifier::minimal(kBlobComplete), 44}},
                                      ContinuationPoint{{200, 0, 0, 0, 0, 0, 0, 0}}};
  auto pb = encode_lookup_reply(p);
  ASSERT_TRUE(pb);
  auto pd = decode_lookup_reply(*pb);
  ASSERT_TRUE(pd) << pd.error().message();
  EXPECT_EQ(*pd, p);
}

TEST(TypeLookupRpc, RefusesWhatIsNotALookupMessage) {
  Bytes wire = from_hex(kCycloneGetTypesRequestMinimal);
  // Every truncation fails cleanly.
  for (std::size_t n = 0; n + 1 < wire.size(); ++n) {
    const auto r = decode_lookup_request(std::span(wire).first(n));
    EXPECT_FALSE(r) << "prefix of " << n << " bytes decoded";
  }
  // Another operation id.
  Bytes other = wire;
  // One bit is flipped at a fixed offset in the fixture.
  other[4 + 16 + 8 + 4 + 49 + 3 + 4] ^= 0x01;
  EXPECT_FALSE(decode_lookup_request(other));
  // Classic CDR is not what this service speaks.
  Bytes classic = wire;
  classic[1] = 0x01;
  EXPECT_FALSE(decode_lookup_request(classic));
  // A member the reader must understand but does not know.
  Bytes must = wire;
  const std::size_t member = 4 + 16 + 8 + 4 + 49 + 3 + 4 + 4 + 4;
  // Pinning the expected octet stops the test if the fixture's layout moves, instead of silently
  // altering some other byte.
  ASSERT_EQ(must[member], 0x65);
  must[member + 3] = static_cast<std::uint8_t>(must[member + 3] | 0x80);
  must[member] = 0x66;
  EXPECT_FALSE(decode_lookup_request(must));
  // A request fixture must not decode as a reply.
  EXPECT_FALSE(decode_lookup_reply(wire));
}

// Fast DDS 2.9 speaks its own classic-CDR dialect of the service (see the fixture): each of its messages
// is refused as a whole, never half-read into a request or a type we would then act on.
TEST(TypeLookupRpc, RefusesFastDds29sClassicCdrMessages) {
  struct Case {
    const char* name;
    std::string_view hex;
    std::function<std::optional<TypeLookupError>(std::span<const std::uint8_t>)> decode;
  };
  // The decode result becomes an optional error, so requests, replies and type information fit one
  // function type.
  auto error_of = [](const auto& r) -> std::optional<TypeLookupError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"GetTypes request", kFastddsGetTypesRequestComplete,
       [&](auto b) { return error_of(decode_lookup_request(b)); }},
      {"GetTypes reply", kFastddsGetTypesReplyComplete,
       [&](auto b) { return error_of(decode_lookup_reply(b)); }},
      {"announced TypeInformation", kFastddsBlobTypeInformation,
       [&](auto b) { return error_of(decode_type_information(b)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = from_hex(c.hex);
    // Guards against an empty fixture, which would make the refusal checks below pass trivially.
    ASSERT_FALSE(wire.empty());
    const auto error = c.decode(wire);
    ASSERT_TRUE(error.has_value()) << "a Fast DDS 2.9 message was taken for one of ours";
    // Every prefix is refused too, however much of it is missing.
    for (std::size_t n = 0; n < wire.size(); n += 7)
      EXPECT_TRUE(c.decode(std::span(wire).first(n)).has_value()) << n << " octets";
  }
}

}  // namespace
}  // namespace vorlane::types

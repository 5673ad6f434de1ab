#pragma once
// The type lookup service's samples as peers put them on the wire: a request or reply header naming the
// request (writer GUID and sequence number) around the call or return union, whose discriminator is the
// hashed operation name. XCDR2, the operation bodies mutable with hashed member ids.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorlane/types/type_lookup.hpp"

namespace vorlane::types {

namespace lookup_ops {
inline constexpr std::int32_t kGetTypes = 0x018252d3;
inline constexpr std::int32_t kGetDependencies = 0x05aafb31;
}  // namespace lookup_ops

// Kept as the 16 octets the requester wrote: some peers write a GUID as four native-endian words, and an
// answer has to name the request in the requester's own form for it to be recognised.
struct SampleIdentity {
  std::array<std::uint8_t, 16> writer_guid{};
  std::int32_t sn_high = 0;
  std::uint32_t sn_low = 0;
  bool operator==(const SampleIdentity&) const = default;
  auto operator<=>(const SampleIdentity&) const = default;
  std::int64_t sequence() const {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(sn_high)) << 32) |
                                     sn_low);
  }
};

struct TypeLookupRequest {
  static constexpr std::size_t kMaxInstanceName = 255;
  SampleIdentity request_id{};
  std::string instance_name{};
  std::variant<GetTypesRequest, GetTypeDependenciesRequest> call{};
  bool operator==(const TypeLookupRequest&) const = default;
};

// One type object of a GetTypes answer with the identifier the answering side filed it under.
struct IdentifiedTypeObject {
  TypeIdentifier type_id{};
  TypeObject object{};
  bool operator==(const IdentifiedTypeObject&) const = default;
};

struct GetTypesResult {
  std::vector<IdentifiedTypeObject> types{};
  std::vector<std::pair<TypeIdentifier, TypeIdentifier>> complete_to_minimal{};
  bool operator==(const GetTypesResult&) const = default;
};

struct TypeLookupReply {
  SampleIdentity related_request{};
  std::int32_t remote_exception = 0;
  // The operation's return code (0: ok); a reply that is not ok carries no result.
  std::int32_t return_code = 0;
  std::variant<GetTypesResult, GetTypeDependenciesReply> result{};
  bool operator==(const TypeLookupReply&) const = default;
};

// Serialized payloads, encapsulation header included (XCDR2 little-endian when encoding; either byte
// order when decoding).
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_lookup_request(
    const TypeLookupRequest& request);
LookupResult<TypeLookupRequest> decode_lookup_request(std::span<const std::uint8_t> payload);
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_lookup_reply(
    const TypeLookupReply& reply);
LookupResult<TypeLookupReply> decode_lookup_reply(std::span<const std::uint8_t> payload);

// TypeInformation as announced for an endpoint's type: the minimal and complete identifiers with their
// serialized sizes and (possibly a subset of) their dependencies.
struct TypeIdentifierWithDependencies {
  TypeIdentifierWithSize typeid_with_size{};
  std::int32_t dependent_typeid_count = -1;
  std::vector<TypeIdentifierWithSize> dependent_typeids{};
  bool operator==(const TypeIdentifierWithDependencies&) const = default;
};

struct TypeInformation {
  TypeIdentifierWithDependencies minimal{};
  TypeIdentifierWithDependencies complete{};
  bool operator==(const TypeInformation&) const = default;
};

// The parameter value as endpoints announce it: XCDR2 little-endian, no encapsulation header.
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_type_information(
    const TypeInformation& info);
LookupResult<TypeInformation> decode_type_information(std::span<const std::uint8_t> bytes);

}  // namespace vorlane::types

/*
 * Declares the request and reply payloads of the type lookup service, each with an
 * encode_into/decode_from pair over cdr::BufferWriter and cdr::BufferReader. Decoding reports
 * failure as a TypeLookupError, which pairs a context word with the CDR decode error behind it,
 * and LookupResult wraps either the decoded value or that error. Requests carry TypeIdentifiers.
 * GetTypes replies carry TypeObjects, while dependency replies carry identifiers paired with a
 * serialized size. Both dependency messages also carry a ContinuationPoint of opaque bytes.
 */
#pragma once
// Payloads of the type lookup service: GetTypes and GetTypeDependencies requests and replies.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/cdr/buffer.hpp"
#include "vorlane/types/type_identifier.hpp"
#include "vorlane/types/type_object.hpp"

namespace vorlane::types {

// A decode failure of a lookup message: a context word ("eof", "decode", "type_id", "ti_size") and its cause.
struct TypeLookupError {
  // context is a non-owning string_view, so it must point to storage that outlives the error, as
  // string literals do; message() copies it into the returned string, e.g. context "eof" gives
  // "eof: " followed by the cause's message.
  std::string_view context;
  cdr::CdrDecodeError cause{};
  std::string message() const { return std::string(context) + ": " + cause.message(); }
  bool operator==(const TypeLookupError&) const = default;
};
template <typename T>
using LookupResult = std::expected<T, TypeLookupError>;

struct ContinuationPoint {
  // kMaxLength names 32 octets as the bound for the bytes of a continuation point.
  static constexpr std::size_t kMaxLength = 32;
  std::vector<std::uint8_t> bytes{};
  bool operator==(const ContinuationPoint&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static LookupResult<ContinuationPoint> decode_from(cdr::BufferReader& reader);
};

struct TypeIdentifierWithSize {
  TypeIdentifier type_id{};
  std::uint32_t typeobject_serialized_size = 0;
  bool operator==(const TypeIdentifierWithSize&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static LookupResult<TypeIdentifierWithSize> decode_from(cdr::BufferReader& reader);
};

struct GetTypesRequest {
  std::vector<TypeIdentifier> type_ids{};
  bool operator==(const GetTypesRequest&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static LookupResult<GetTypesRequest> decode_from(cdr::BufferReader& reader);
};

using ReplyTypeObject = TypeObject;

struct GetTypesReply {
  std::vector<ReplyTypeObject> types{};
  bool operator==(const GetTypesReply&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static LookupResult<GetTypesReply> decode_from(cdr::BufferReader& reader);
};

struct GetTypeDependenciesRequest {
  std::vector<TypeIdentifier> type_ids{};
  ContinuationPoint continuation_point{};
  bool operator==(const GetTypeDependenciesRequest&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static LookupResult<GetTypeDependenciesRequest> decode_from(cdr::BufferReader& reader);
};

struct GetTypeDependenciesReply {
  std::vector<TypeIdentifierWithSize> dependent_typeids{};
  ContinuationPoint continuation_point{};
  bool operator==(const GetTypeDependenciesReply&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static LookupResult<GetTypeDependenciesReply> decode_from(cdr::BufferReader& reader);
};

}  // namespace vorlane::types

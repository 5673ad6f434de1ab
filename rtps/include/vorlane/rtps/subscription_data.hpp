/*
 * Adds an optional content filter to the shared endpoint discovery data of a reader and converts
 * the result to and from a little-endian parameter-list CDR payload.
 */
#pragma once
// SEDP description of one reader.

#include <optional>
#include <span>
#include <vector>

#include "vorlane/rtps/endpoint_qos.hpp"

namespace vorlane::rtps {

struct SubscriptionBuiltinTopicData : EndpointBuiltinTopicData {
  std::optional<ContentFilterProperty> content_filter{};

  WireResult<std::vector<std::uint8_t>> to_pl_cdr_le() const;
  // See PublicationBuiltinTopicData::from_pl_cdr_le for sender_vendor.
  static WireResult<SubscriptionBuiltinTopicData> from_pl_cdr_le(std::span<const std::uint8_t> payload,
                                                                 VendorId sender_vendor);

  // Compares the inherited endpoint fields and the content filter, member by member.
  bool operator==(const SubscriptionBuiltinTopicData&) const = default;
};

}  // namespace vorlane::rtps

/*
 * Converts subscription discovery data to and from a little-endian parameter list through the
 * shared endpoint codec, with the content filter as the one field handled here.
 */
#include "vorlane/rtps/subscription_data.hpp"

#include "endpoint_codec.hpp"

namespace vorlane::rtps {

WireResult<std::vector<std::uint8_t>> SubscriptionBuiltinTopicData::to_pl_cdr_le() const {
  return detail::encode_endpoint(*this, {.content_filter = &content_filter});
}

WireResult<SubscriptionBuiltinTopicData> SubscriptionBuiltinTopicData::from_pl_cdr_le(
    std::span<const std::uint8_t> payload, VendorId sender_vendor) {
  SubscriptionBuiltinTopicData d;
  auto decoded = detail::decode_endpoint(payload, sender_vendor, ReliabilityKind::BestEffort, d);
  if (!decoded) return std::unexpected(decoded.error());
  // The content filter is optional and is decoded only when its parameter is present, in the byte
  // order the list was read in.
  if (const Parameter* p = decoded->list.find(pid::kContentFilterProperty))
    d.content_filter = decode_content_filter_property(p->value, decoded->little_endian);
  return d;
}

}  // namespace vorlane::rtps

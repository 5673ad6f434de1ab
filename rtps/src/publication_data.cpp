/*
 * Encodes and decodes publication discovery data. The shared endpoint fields go through
 * detail::encode_endpoint and detail::decode_endpoint, and this code adds the two publication-only
 * fields, ownership strength and lifespan.
 */
#include "vorlane/rtps/publication_data.hpp"

#include "endpoint_codec.hpp"

namespace vorlane::rtps {

WireResult<std::vector<std::uint8_t>> PublicationBuiltinTopicData::to_pl_cdr_le() const {
  return detail::encode_endpoint(*this, {.ownership_strength = &ownership_strength, .lifespan = &lifespan});
}

WireResult<PublicationBuiltinTopicData> PublicationBuiltinTopicData::from_pl_cdr_le(
    std::span<const std::uint8_t> payload, VendorId sender_vendor) {
  PublicationBuiltinTopicData d;
  auto decoded = detail::decode_endpoint(payload, sender_vendor, ReliabilityKind::Reliable, d);
  if (!decoded) return std::unexpected(decoded.error());
  const bool le = decoded->little_endian;
  // The first ownership strength entry with at least four bytes sets the value; otherwise the
  // default from d stays.
  if (const Parameter* p = decoded->list.find(pid::kOwnershipStrength); p && p->value.size() >= 4)
    d.ownership_strength = wire::get_i32(p->value, 0, le);
  // Lifespan becomes infinite when the entry is absent or unreadable.
  d.lifespan = detail::read_duration(decoded->list.find(pid::kLifespan), le).value_or(Duration::infinite());
  return d;
}

}  // namespace vorlane::rtps

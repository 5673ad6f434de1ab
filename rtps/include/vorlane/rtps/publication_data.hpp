#pragma once
// SEDP description of one writer.

#include <span>
#include <vector>

#include "vorlane/rtps/endpoint_qos.hpp"

namespace vorlane::rtps {

struct PublicationBuiltinTopicData : EndpointBuiltinTopicData {
  PublicationBuiltinTopicData() { reliability.kind = ReliabilityKind::Reliable; }

  std::int32_t ownership_strength = 0;
  Duration lifespan = Duration::infinite();

  WireResult<std::vector<std::uint8_t>> to_pl_cdr_le() const;
  // sender_vendor: vendor id of the message that carried the payload; vendor parameters are
  // interpreted only when it is our own, since other vendors use the same ids for other things.
  static WireResult<PublicationBuiltinTopicData> from_pl_cdr_le(std::span<const std::uint8_t> payload,
                                                                VendorId sender_vendor);

  bool operator==(const PublicationBuiltinTopicData&) const = default;
};

}  // namespace vorlane::rtps

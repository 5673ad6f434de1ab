#pragma once
// Encoding and decoding shared by the publication and subscription data.

#include <optional>
#include <span>
#include <vector>

#include "vorlane/rtps/endpoint_qos.hpp"
#include "vorlane/rtps/parameter_list.hpp"

namespace vorlane::rtps::detail {

// Fields only one kind of endpoint has; null where absent.
struct EndpointExtras {
  const std::int32_t* ownership_strength = nullptr;
  const Duration* lifespan = nullptr;
  const std::optional<ContentFilterProperty>* content_filter = nullptr;
};

WireResult<std::vector<std::uint8_t>> encode_endpoint(const EndpointBuiltinTopicData& d,
                                                      const EndpointExtras& x);

struct DecodedList {
  ParameterList list;
  bool little_endian = true;
};

// Fills the common fields; reliability falls back to `default_reliability` when the parameter is absent.
WireResult<DecodedList> decode_endpoint(std::span<const std::uint8_t> payload, VendorId sender_vendor,
                                        ReliabilityKind default_reliability, EndpointBuiltinTopicData& out);

std::optional<Duration> read_duration(const Parameter* p, bool le);

}  // namespace vorlane::rtps::detail

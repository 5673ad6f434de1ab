#pragma once
// The error every runtime operation returns.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::dcps {

struct DdsError {
  enum class Kind : std::uint8_t {
    BadParameter = 0,
    PreconditionNotMet = 1,
    WireError = 2,
    InconsistentPolicy = 3,
    TransportError = 4,
    OutOfResources = 5,
    Timeout = 6,
    Unsupported = 7,
    NotAllowedBySecurity = 8,
    IllegalOperation = 9,
    ImmutablePolicy = 10,
    AlreadyDeleted = 11,
    NoData = 12,
    Other = 13,
    NotEnabled = 14,
  };
  Kind kind = Kind::Other;
  std::string text;  // the variant's one field; empty for the field-less kinds

  static DdsError bad_parameter(std::string_view what) { return {Kind::BadParameter, std::string(what)}; }
  static DdsError precondition_not_met(std::string_view reason) {
    return {Kind::PreconditionNotMet, std::string(reason)};
  }
  static DdsError wire_error(std::string_view message) { return {Kind::WireError, std::string(message)}; }
  static DdsError transport_error(std::string_view label) {
    return {Kind::TransportError, std::string(label)};
  }
  static DdsError out_of_resources(std::string_view what) {
    return {Kind::OutOfResources, std::string(what)};
  }
  static DdsError unsupported(std::string_view feature) { return {Kind::Unsupported, std::string(feature)}; }
  static DdsError other(std::string_view reason) { return {Kind::Other, std::string(reason)}; }

  // Variant name, then " { field: \"text\" }" for the kinds that carry a field, e.g.
  // BadParameter { what: "unknown writer entity id" }.
  std::string debug() const;
  bool operator==(const DdsError&) const = default;
};

}  // namespace vorlane::dcps

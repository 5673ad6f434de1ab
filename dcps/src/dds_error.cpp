/*
 * Formats a DdsError for debugging as its kind name. For kinds that carry text, it appends the
 * field name and the escaped text, as in WireError { message: "bad \"x\"" }.
 */
#include "vorlane/dcps/dds_error.hpp"

#include <array>

namespace vorlane::dcps {
namespace {

struct KindName {
  std::string_view name;
  std::string_view field;  // empty: the kind carries nothing
};

// Indexed by the numeric value of the error kind, so this order must match that enumeration.
constexpr std::array<KindName, 15> kNames{{
    {"BadParameter", "what"},
    {"PreconditionNotMet", "reason"},
    {"WireError", "message"},
    {"InconsistentPolicy", "what"},
    {"TransportError", "label"},
    {"OutOfResources", "what"},
    {"Timeout", ""},
    {"Unsupported", "feature"},
    {"NotAllowedBySecurity", "what"},
    {"IllegalOperation", "what"},
    {"ImmutablePolicy", "policy"},
    {"AlreadyDeleted", ""},
    {"NoData", ""},
    {"Other", "reason"},
    {"NotEnabled", ""},
}};

}  // namespace

std::string DdsError::debug() const {
  const KindName& k = kNames[static_cast<std::size_t>(kind)];
  std::string out(k.name);
  if (k.field.empty()) return out;
  out += " { ";
  out += k.field;
  out += ": \"";
  // Quoted as a debug string: quotes, backslashes and control characters escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\" }";
  return out;
}

}  // namespace vorlane::dcps

/*
 * Looks up a message's CoAP options by number, returning pointers into options; these stay valid
 * only while options is not modified.
 */
#include "vorlane/bridge/message.hpp"

namespace vorlane::bridge {

// The first match in stored order wins; null when no option has this number.
const CoapOption* CoapMessage::find_option(std::uint16_t number) const {
  for (const auto& o : options) {
    if (o.number == number) return &o;
  }
  return nullptr;
}

// Every match, in stored order; an empty vector when none match.
std::vector<const CoapOption*> CoapMessage::options_with(std::uint16_t number) const {
  std::vector<const CoapOption*> out;
  for (const auto& o : options) {
    if (o.number == number) out.push_back(&o);
  }
  return out;
}

}  // namespace vorlane::bridge

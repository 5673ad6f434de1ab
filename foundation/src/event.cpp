/*
 * Maps components to their export names and builds events with attributes. The rvalue with_attr
 * appends in place and moves the event on; the const one copies first and then delegates to it, so
 * a chain on a temporary keeps growing one vector.
 */
#include "vorlane/foundation/event.hpp"

namespace vorlane::foundation {

std::string_view component_name(Component component) {
  switch (component) {
    case Component::Dcps:
      return "dcps";
    case Component::Discovery:
      return "discovery";
    case Component::Rtps:
      return "rtps";
    case Component::Security:
      return "security";
    case Component::Transport:
      return "transport";
    case Component::User:
      return "user";
  }
  return "user";
}

Event Event::with_attr(std::string_view key, std::string_view value) && {
  attributes.emplace_back(std::string(key), std::string(value));
  return std::move(*this);
}

Event Event::with_attr(std::string_view key, std::string_view value) const& {
  Event copy = *this;
  return std::move(copy).with_attr(key, value);
}

}  // namespace vorlane::foundation

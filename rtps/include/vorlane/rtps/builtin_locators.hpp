#pragma once
// Where a discovered participant's builtin endpoints are reached: every builtin stack (SEDP, type
// lookup, security) must send to the same place, or a peer answers one of them and not another.

#include <vector>

#include "vorlane/rtps/participant_data.hpp"

namespace vorlane::rtps {

// Its metatraffic unicast locator, else its default unicast locator, else none.
inline std::vector<Locator> builtin_locators(const ParticipantBuiltinTopicData& participant) {
  if (participant.metatraffic_unicast_locator) return {*participant.metatraffic_unicast_locator};
  if (participant.default_unicast_locator) return {*participant.default_unicast_locator};
  return {};
}

}  // namespace vorlane::rtps

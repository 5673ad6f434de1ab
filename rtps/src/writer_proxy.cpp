/*
 * Derives, from the received and irrelevant sets, the lowest sequence number still wanted, the
 * numbers missing up to last_available, and the base an ACKNACK starts from.
 */
#include "vorlane/rtps/writer_proxy.hpp"

#include <algorithm>

namespace vorlane::rtps {

SequenceNumber WriterProxy::window_start() const {
  return std::max({first_available, delivered_up_to + 1, SequenceNumber{1}});
}

std::vector<SequenceNumber> WriterProxy::missing_changes(std::size_t limit) const {
  return missing_in(received, irrelevant, window_start(), last_available, limit);
}

SequenceNumber WriterProxy::acknack_base() const {
  if (auto m = first_not_in(received, irrelevant, window_start(), last_available)) return *m;
  // When nothing is missing, the base is one past last_available, but never below the window
  // start.
  return std::max(last_available + 1, window_start());
}

bool WriterProxy::nothing_missing() const {
  return !first_not_in(received, irrelevant, window_start(), last_available).has_value();
}

}  // namespace vorlane::rtps

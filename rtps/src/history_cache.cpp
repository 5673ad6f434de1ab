/*
 * Maps each HistoryError kind to a fixed message, and returns an empty string for any value
 * outside the listed kinds.
 */
#include "vorlane/rtps/history_cache.hpp"

namespace vorlane::rtps {

std::string HistoryError::message() const {
  switch (kind) {
    case Kind::Duplicate:
      return "history cache already holds this sequence number";
    case Kind::Full:
      return "history cache full";
    case Kind::ZeroDepth:
      return "keep-last history with depth 0";
    case Kind::TooLarge:
      return "change larger than the history's byte bound";
    case Kind::OverBudget:
      return "history byte budget of the process spent";
  }
  return {};
}

}  // namespace vorlane::rtps

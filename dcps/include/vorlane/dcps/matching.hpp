#pragma once
// The rules that decide whether a writer and a reader may talk, kept apart from the runtime's locks
// and sockets so that they can be checked on their own.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"
#include "vorlane/types/assignability.hpp"
#include "vorlane/types/type_identifier.hpp"

namespace vorlane::dcps {

// 64-bit FNV-1a over the GUID's 16 wire bytes; 0 becomes 1.
std::uint64_t instance_handle(const rtps::Guid& guid);

namespace policy {
inline constexpr std::int32_t kDurability = 2;
inline constexpr std::int32_t kDeadline = 4;
inline constexpr std::int32_t kOwnership = 6;
inline constexpr std::int32_t kLiveliness = 8;
inline constexpr std::int32_t kPartition = 10;
inline constexpr std::int32_t kReliability = 11;
inline constexpr std::int32_t kTypeConsistency = 23;
}  // namespace policy

// "DURABILITY", "RELIABILITY", ... and "OTHER" for ids without a name.
std::string_view policy_name(std::int32_t id);

struct IncompatibleQosStatus {
  std::int32_t total_count = 0;
  std::int32_t last_policy_id = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> policies;  // (policy id, count), in first-seen order

  void record(std::int32_t policy_id);
  bool operator==(const IncompatibleQosStatus&) const = default;
};

class IgnoreFilter {
 public:
  void ignore_participant(std::uint64_t h);
  void ignore_topic(std::uint64_t h);
  void ignore_publication(std::uint64_t h);
  void ignore_subscription(std::uint64_t h);
  bool is_participant_ignored(std::uint64_t h) const;
  bool is_topic_ignored(std::uint64_t h) const;
  bool is_publication_ignored(std::uint64_t h) const;
  bool is_subscription_ignored(std::uint64_t h) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> participants_, topics_, publications_, subscriptions_;
};

// Partition lists match when both are empty, or when a name of one matches a name of the other;
// names may be fnmatch patterns, and an empty list stands for the default (empty) partition.
bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The QoS of one side of a pair, durations in nanoseconds with 0 meaning "no limit".
struct MatchQos {
  std::uint32_t durability = 0;
  std::uint64_t deadline_ns = 0;
  std::uint32_t liveliness_kind = 0;
  std::uint64_t lease_ns = 0;
  std::uint32_t ownership = 0;
  std::vector<std::string> partition;
  bool reliable = true;
  types::TypeIdentifier type_identifier{};
};

// XTypes TypeConsistencyEnforcement: ignore sequence bounds, ignore string bounds, ignore member
// names, prevent widening, force validation, kind (0 disallow, 1 allow type coercion).
using TypeConsistency = std::array<std::uint8_t, 6>;
inline constexpr TypeConsistency kDefaultTypeConsistency{1, 1, 0, 0, 0, 1};

// A reader's settings as the type checks take them.
types::TypeConsistencyEnforcement consistency_of(const TypeConsistency& settings);
// Writers have no settings of their own: ours are checked against remote readers with these.
types::TypeConsistencyEnforcement writer_side_consistency();

// The first policy that keeps the writer and the reader apart, checked in the order durability,
// deadline, liveliness, ownership, partition, reliability, type consistency; nothing when they match.
// Types named by hash are compared through the objects in `registry` (none: no objects known).
std::optional<std::int32_t> first_incompatible_policy(const MatchQos& writer, const MatchQos& reader,
                                                      const types::TypeConsistencyEnforcement& consistency,
                                                      const types::TypeRegistry* registry = nullptr);

}  // namespace vorlane::dcps

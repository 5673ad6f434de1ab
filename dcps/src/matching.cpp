/*
 * Compares the QoS and type information of a writer and a reader to decide whether they can match,
 * and keeps the bookkeeping around that decision. first_incompatible_policy runs a fixed sequence
 * of checks and returns the id of the first policy that fails, and IncompatibleQosStatus::record
 * keeps saturating per-policy counts of those failures. Partition names match when they are equal
 * or when either side is an fnmatch pattern that matches the other. IgnoreFilter keeps four sets
 * of ignored handles behind a single mutex. Helpers also derive 64-bit instance handles from GUIDs
 * and convert TypeConsistency flag bytes into the type matcher's settings.
 */
#include "vorlane/dcps/matching.hpp"

#include <fnmatch.h>

#include <limits>

namespace vorlane::dcps {

// 64-bit FNV-1a over the GUID's serialized bytes, so equal GUIDs always give the same handle.
std::uint64_t instance_handle(const rtps::Guid& guid) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : guid.to_bytes()) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  // A hash of 0 is moved to 1, so a real handle is never 0.
  return h == 0 ? 1 : h;
}

// Maps a policy id to its name for logs and status reports; any id not listed here reads as
// "OTHER".
std::string_view policy_name(std::int32_t id) {
  switch (id) {
    case 2:
      return "DURABILITY";
    case 3:
      return "PRESENTATION";
    case 4:
      return "DEADLINE";
    case 5:
      return "LATENCY_BUDGET";
    case 6:
      return "OWNERSHIP";
    case 7:
      return "OWNERSHIP_STRENGTH";
    case 8:
      return "LIVELINESS";
    case 10:
      return "PARTITION";
    case 11:
      return "RELIABILITY";
    case 12:
      return "DESTINATION_ORDER";
    case 22:
      return "DURABILITY_SERVICE";
    case 23:
      return "TYPE_CONSISTENCY_ENFORCEMENT";
    default:
      return "OTHER";
  }
}

namespace {
// Stops at INT32_MAX instead of wrapping to a negative count.
void saturating_inc(std::int32_t& v) {
  if (v != std::numeric_limits<std::int32_t>::max()) ++v;
}
}  // namespace

// Bumps the total count, remembers the policy as the latest one, and then bumps that policy's own
// entry.
void IncompatibleQosStatus::record(std::int32_t policy_id) {
  saturating_inc(total_count);
  last_policy_id = policy_id;
  // Linear search is used because the number of distinct policy ids is small; a policy id seen for
  // the first time is appended with a count of 1.
  for (auto& [id, count] : policies) {
    if (id == policy_id) {
      saturating_inc(count);
      return;
    }
  }
  policies.emplace_back(policy_id, 1);
}

// All four sets share mutex_, so an insert and a query may come from different threads.
void IgnoreFilter::ignore_participant(std::uint64_t h) {
  std::lock_guard lock(mutex_);
  participants_.insert(h);
}
void IgnoreFilter::ignore_topic(std::uint64_t h) {
  std::lock_guard lock(mutex_);
  topics_.insert(h);
}
void IgnoreFilter::ignore_publication(std::uint64_t h) {
  std::lock_guard lock(mutex_);
  publications_.insert(h);
}
void IgnoreFilter::ignore_subscription(std::uint64_t h) {
  std::lock_guard lock(mutex_);
  subscriptions_.insert(h);
}
bool IgnoreFilter::is_participant_ignored(std::uint64_t h) const {
  std::lock_guard lock(mutex_);
  return participants_.contains(h);
}
bool IgnoreFilter::is_topic_ignored(std::uint64_t h) const {
  std::lock_guard lock(mutex_);
  return topics_.contains(h);
}
bool IgnoreFilter::is_publication_ignored(std::uint64_t h) const {
  std::lock_guard lock(mutex_);
  return publications_.contains(h);
}
bool IgnoreFilter::is_subscription_ignored(std::uint64_t h) const {
  std::lock_guard lock(mutex_);
  return subscriptions_.contains(h);
}

namespace {
// fnmatch is called with no flags, so characters such as '*', '?' and '[' in either name act as
// wildcards.
bool name_matches(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Either side may hold the pattern; two patterns only match when they are equal.
  return fnmatch(a.c_str(), b.c_str(), 0) == 0 || fnmatch(b.c_str(), a.c_str(), 0) == 0;
}
}  // namespace

bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // An empty partition list counts as the single default partition with an empty name. So two
  // empty lists match, and an empty list matches a side that names "" or a pattern that matches
  // "".
  static const std::vector<std::string> kDefault{std::string()};
  const auto& x = a.empty() ? kDefault : a;
  const auto& y = b.empty() ? kDefault : b;
  // Any one pair of names that match is enough; with no matching pair the result is false.
  for (const auto& p : x)
    for (const auto& q : y)
      if (name_matches(p, q)) return true;
  return false;
}

namespace {
// An offered limit must be at least as strict as the requested one; no limit offered fails a request.
bool exceeds(std::uint64_t offered_ns, std::uint64_t requested_ns) {
  // A requested value of 0 means no limit was asked for, so any offer passes; for example, an
  // offer of 200 ms against a request of 100 ms exceeds it.
  if (requested_ns == 0) return false;
  return offered_ns == 0 || offered_ns > requested_ns;
}
}  // namespace

// The checks run in a fixed order and the first failure is returned, so a pair failing both
// durability and reliability reports only durability. std::nullopt means the writer and reader are
// compatible.
std::optional<std::int32_t> first_incompatible_policy(const MatchQos& w, const MatchQos& r,
                                                      const types::TypeConsistencyEnforcement& consistency,
                                                      const types::TypeRegistry* registry) {
  // Durability, liveliness kind and reliability compare by rank: the writer must offer at least
  // what the reader requests.
  if (w.durability < r.durability) return policy::kDurability;
  if (exceeds(w.deadline_ns, r.deadline_ns)) return policy::kDeadline;
  if (w.liveliness_kind < r.liveliness_kind || exceeds(w.lease_ns, r.lease_ns)) return policy::kLiveliness;
  if (w.ownership != r.ownership) return policy::kOwnership;
  if (!partitions_match(w.partition, r.partition)) return policy::kPartition;
  if (!w.reliable && r.reliable) return policy::kReliability;
  // The type check runs only when both sides carry an identifier and the identifiers differ; if
  // either side has none, the type is not checked here.
  if (w.type_identifier.discriminator != types::ti::kNone &&
      r.type_identifier.discriminator != types::ti::kNone && !(w.type_identifier == r.type_identifier)) {
    // Without a registry, the matcher gets an empty one to resolve against.
    const types::TypeRegistry empty;
    if (!types::TypeMatcher(consistency)
             .match_types(w.type_identifier, r.type_identifier, registry != nullptr ? *registry : empty))
      return policy::kTypeConsistency;
  }
  return std::nullopt;
}

types::TypeConsistencyEnforcement consistency_of(const TypeConsistency& b) {
  types::TypeConsistencyEnforcement t;
  // Byte positions 0 to 4 are boolean flags where any nonzero value means true; position 5 chooses
  // coercion when it is nonzero and forbids it when it is 0.
  t.ignore_sequence_bounds = b[0] != 0;
  t.ignore_string_bounds = b[1] != 0;
  t.ignore_member_names = b[2] != 0;
  t.prevent_type_widening = b[3] != 0;
  t.force_type_validation = b[4] != 0;
  t.kind = b[5] == 0 ? types::TypeConsistencyEnforcement::Kind::DisallowTypeCoercion
                     : types::TypeConsistencyEnforcement::Kind::AllowTypeCoercion;
  return t;
}

// Fixed, lenient settings for the writer's side: bounds are ignored, widening and coercion are
// allowed, and member names still count.
types::TypeConsistencyEnforcement writer_side_consistency() {
  types::TypeConsistencyEnforcement t;
  t.ignore_sequence_bounds = true;
  t.ignore_string_bounds = true;
  t.ignore_member_names = false;
  t.prevent_type_widening = false;
  t.force_type_validation = false;
  t.kind = types::TypeConsistencyEnforcement::Kind::AllowTypeCoercion;
  return t;
}

}  // namespace vorlane::dcps

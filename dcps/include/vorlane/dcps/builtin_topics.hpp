#pragma once
// The builtin topics: what discovery learns about participants, topics, publications and subscriptions,
// encoded as samples into four queues that a builtin subscriber (or an operator's view) drains. The
// runtime feeds them only while sinks are installed; without them discovery costs nothing here.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlane/dcps/dds_error.hpp"
#include "vorlane/dcps/matching.hpp"
#include "vorlane/dcps/sample_channel.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/subscription_data.hpp"
#include "vorlane/types/type_identifier.hpp"

namespace vorlane::dcps {

using BuiltinKey = std::array<std::uint8_t, 16>;

enum class BuiltinQueueKind : std::uint8_t { Participant = 0, Topic = 1, Publication = 2, Subscription = 3 };

// Instance state of a lifecycle entry: the instance (participant, endpoint) is gone.
inline constexpr std::uint8_t kBuiltinDisposed = 2;

struct BuiltinLifecycle {
  BuiltinKey key{};
  std::uint8_t state = kBuiltinDisposed;
};

// A sample's payload is the record's encoding (no encapsulation header); its key hash is the record's key.
using BuiltinEntry = std::variant<UserSample, BuiltinLifecycle>;

// Length prefixes of the encoding are 32 bits; what does not fit is refused with the kind's own message
// ("builtin-topic string > 4 GiB", "builtin-topic bytes > 4 GiB", "builtin-topic seq len > 4 GiB").
enum class BuiltinLength : std::uint8_t { String, Bytes, Sequence };
std::expected<std::uint32_t, std::string> builtin_length(std::size_t n, BuiltinLength kind);

// 64-bit FNV-1a of the topic name, then continued over the type name; both values little-endian.
BuiltinKey topic_key(std::string_view topic_name, std::string_view type_name);

// A GUID's 16 bytes as a key, and back.
BuiltinKey builtin_key(const rtps::Guid& guid);

struct ParticipantBuiltinTopicData {
  BuiltinKey key{};
  std::vector<std::uint8_t> user_data;
  // What an operator asks about beyond the key; encoded after the user data, so a reader that only
  // knows the key and the user data still reads those right.
  rtps::VendorId vendor{};
  rtps::Duration lease_duration{};
  std::vector<rtps::Locator> locators;  // metatraffic unicast, then default unicast, as announced

  static ParticipantBuiltinTopicData from_wire(const rtps::ParticipantBuiltinTopicData& data);
  std::expected<std::vector<std::uint8_t>, std::string> encode() const;
  static std::optional<ParticipantBuiltinTopicData> decode(std::span<const std::uint8_t> bytes);
  bool operator==(const ParticipantBuiltinTopicData&) const = default;
};

// What publications and subscriptions both carry.
struct BuiltinEndpointFields {
  BuiltinKey key{};
  BuiltinKey participant_key{};
  std::string topic_name;
  std::string type_name;
  std::uint8_t durability = 0;   // 0 volatile .. 3 persistent
  std::uint8_t reliability = 1;  // 1 best effort, 2 reliable
  std::uint8_t ownership = 0;    // 0 shared, 1 exclusive
  std::uint8_t liveliness = 0;   // 0 automatic, 1 manual by participant, 2 manual by topic
  rtps::Duration deadline = rtps::Duration::infinite();
  rtps::Duration lease_duration = rtps::Duration::infinite();
  std::vector<std::string> partitions;
  std::vector<std::uint8_t> user_data;
  std::vector<std::uint8_t> topic_data;
  std::vector<std::uint8_t> group_data;
  std::vector<std::int16_t> data_representation;
  // The type's equivalence hash when it is known, with its kind (minimal or complete); absent until then.
  std::uint8_t type_hash_kind = 0;
  std::optional<types::EquivalenceHash> type_hash;
  std::vector<rtps::Locator> unicast_locators;

  bool operator==(const BuiltinEndpointFields&) const = default;
};

struct PublicationBuiltinTopicData : BuiltinEndpointFields {
  std::int32_t ownership_strength = 0;
  rtps::Duration lifespan = rtps::Duration::infinite();

  static PublicationBuiltinTopicData from_wire(const rtps::PublicationBuiltinTopicData& data);
  std::expected<std::vector<std::uint8_t>, std::string> encode() const;
  static std::optional<PublicationBuiltinTopicData> decode(std::span<const std::uint8_t> bytes);
  bool operator==(const PublicationBuiltinTopicData&) const = default;
};

struct SubscriptionBuiltinTopicData : BuiltinEndpointFields {
  static SubscriptionBuiltinTopicData from_wire(const rtps::SubscriptionBuiltinTopicData& data);
  std::expected<std::vector<std::uint8_t>, std::string> encode() const;
  static std::optional<SubscriptionBuiltinTopicData> decode(std::span<const std::uint8_t> bytes);
  bool operator==(const SubscriptionBuiltinTopicData&) const = default;
};

struct TopicBuiltinTopicData {
  BuiltinKey key{};
  std::string name;
  std::string type_name;
  // Copied from the endpoint the record was derived from.
  std::uint8_t durability = 0;
  std::uint8_t reliability = 1;

  static TopicBuiltinTopicData from_publication(const PublicationBuiltinTopicData& publication);
  static TopicBuiltinTopicData from_subscription(const SubscriptionBuiltinTopicData& subscription);
  std::expected<std::vector<std::uint8_t>, std::string> encode() const;
  static std::optional<TopicBuiltinTopicData> decode(std::span<const std::uint8_t> bytes);
  bool operator==(const TopicBuiltinTopicData&) const = default;
};

// The QoS a matching decision looks at, as an endpoint record carries it.
MatchQos match_qos_of(const BuiltinEndpointFields& endpoint);

// One queue of entries. A thread that fails while it holds the lock leaves the queue poisoned: what it
// held may be half-written, so later pushes are refused rather than queued behind it.
class BuiltinQueue {
 public:
  std::expected<void, DdsError> push(BuiltinEntry entry);
  // Everything queued, oldest first; the queue is empty afterwards.
  std::vector<BuiltinEntry> take_all();
  std::size_t size() const;
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::deque<BuiltinEntry> entries_;
};

struct BuiltinSinks {
  std::shared_ptr<BuiltinQueue> participant = std::make_shared<BuiltinQueue>();
  std::shared_ptr<BuiltinQueue> topic = std::make_shared<BuiltinQueue>();
  std::shared_ptr<BuiltinQueue> publication = std::make_shared<BuiltinQueue>();
  std::shared_ptr<BuiltinQueue> subscription = std::make_shared<BuiltinQueue>();

  BuiltinQueue& queue(BuiltinQueueKind kind) const;
  std::expected<void, DdsError> push_participant(const ParticipantBuiltinTopicData& data) const;
  std::expected<void, DdsError> push_topic(const TopicBuiltinTopicData& data) const;
  std::expected<void, DdsError> push_publication(const PublicationBuiltinTopicData& data) const;
  std::expected<void, DdsError> push_subscription(const SubscriptionBuiltinTopicData& data) const;
  // The instance of `key` is disposed.
  std::expected<void, DdsError> push_lifecycle(BuiltinQueueKind kind, const BuiltinKey& key) const;
};

}  // namespace vorlane::dcps

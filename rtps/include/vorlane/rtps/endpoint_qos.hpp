#pragma once
// QoS values and encodings shared by the publication and subscription discovery data.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"
#include "vorlane/types/type_identifier.hpp"

namespace vorlane::rtps {

enum class DurabilityKind : std::uint32_t { Volatile = 0, TransientLocal = 1, Transient = 2, Persistent = 3 };
enum class ReliabilityKind : std::uint32_t { BestEffort = 1, Reliable = 2 };
enum class OwnershipKind : std::uint32_t { Shared = 0, Exclusive = 1 };
enum class LivelinessKind : std::uint32_t { Automatic = 0, ManualByParticipant = 1, ManualByTopic = 2 };

inline constexpr Duration kDefaultMaxBlockingTime{0, 0x19999999};  // 100 ms

struct ReliabilityQos {
  ReliabilityKind kind = ReliabilityKind::BestEffort;
  Duration max_blocking_time = kDefaultMaxBlockingTime;
  bool operator==(const ReliabilityQos&) const = default;
};

struct LivelinessQos {
  LivelinessKind kind = LivelinessKind::Automatic;
  Duration lease_duration = Duration::infinite();
  bool operator==(const LivelinessQos&) const = default;
};

struct EndpointSecurityInfo {
  std::uint32_t endpoint_security_attributes = 0;
  std::uint32_t plugin_endpoint_security_attributes = 0;
  bool operator==(const EndpointSecurityInfo&) const = default;
};

struct ContentFilterProperty {
  std::string content_filtered_topic_name{};
  std::string related_topic_name{};
  std::string filter_class_name{};
  std::string filter_expression{};
  std::vector<std::string> expression_parameters{};
  bool operator==(const ContentFilterProperty&) const = default;
};

// Fields common to both kinds of endpoint, in the order they are written.
struct EndpointBuiltinTopicData {
  Guid participant_guid{};
  Guid endpoint_guid{};
  std::string topic_name{};
  std::string type_name{};
  DurabilityKind durability = DurabilityKind::Volatile;
  ReliabilityQos reliability{};
  OwnershipKind ownership = OwnershipKind::Shared;
  LivelinessQos liveliness{};
  Duration deadline = Duration::infinite();
  std::vector<std::string> partition{};
  std::vector<std::uint8_t> user_data{};
  std::vector<std::uint8_t> topic_data{};
  std::vector<std::uint8_t> group_data{};
  std::optional<std::vector<std::uint8_t>> type_information{};  // serialised by the type system
  std::optional<EndpointSecurityInfo> security_info{};
  std::optional<std::string> service_instance_name{};
  std::optional<Guid> related_entity_guid{};
  std::optional<std::vector<std::string>> topic_aliases{};
  std::optional<types::TypeIdentifier> type_identifier{};  // vendor parameter: read from our own vendor only
  std::vector<std::int16_t> data_representation{};
  std::vector<Locator> unicast_locators{};
  std::vector<Locator> multicast_locators{};
  std::optional<std::vector<std::uint8_t>> shm_locator{};  // vendor parameter: read from our own vendor only

  bool operator==(const EndpointBuiltinTopicData&) const = default;
};

// u32 count, then strings each padded to 4.
WireResult<std::vector<std::uint8_t>> encode_partition_le(std::span<const std::string> names);
// Nothing when any entry is short or malformed.
std::optional<std::vector<std::string>> decode_partition(std::span<const std::uint8_t> bytes,
                                                         bool little_endian);

WireResult<std::vector<std::uint8_t>> encode_content_filter_property_le(const ContentFilterProperty& p);
std::optional<ContentFilterProperty> decode_content_filter_property(std::span<const std::uint8_t> bytes,
                                                                    bool little_endian);

// Adds the shared-memory locator parameter to a finished PL_CDR_LE payload, before its sentinel.
WireResult<void> inject_pid_shm_locator(std::vector<std::uint8_t>& payload,
                                        std::span<const std::uint8_t> locator);

namespace data_representation {
inline constexpr std::int16_t kXcdr1 = 0;
inline constexpr std::int16_t kXml = 1;
inline constexpr std::int16_t kXcdr2 = 2;

struct Negotiated {
  bool matched = false;
  std::int16_t id = 0;
  bool operator==(const Negotiated&) const = default;
};

// An empty list stands for XCDR1 alone.
Negotiated negotiate(std::span<const std::int16_t> writer_ids, std::span<const std::int16_t> reader_ids,
                     bool consider_all);
}  // namespace data_representation

}  // namespace vorlane::rtps

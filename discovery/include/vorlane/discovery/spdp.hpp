#pragma once
// Participant discovery: the announcer of our own participant, the parser of announcements heard and
// the table of participants heard. No I/O and no clock: bytes and the current time come in, bytes go out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::discovery {

using Bytes = std::vector<std::uint8_t>;
using Nanos = std::chrono::nanoseconds;

class SpdpBeacon {
 public:
  SpdpBeacon(rtps::ParticipantBuiltinTopicData participant_data, rtps::VendorId vendor);

  // One complete announcement; every call takes the next sequence number (the first is 1).
  rtps::WireResult<Bytes> serialize();
  // Tells peers that this participant is gone: a DATA with the key hash and status info
  // disposed|unregistered and no payload, so they drop it at once instead of at lease expiry.
  rtps::WireResult<Bytes> serialize_dispose();

  const rtps::ParticipantBuiltinTopicData& participant_data() const { return data_; }
  rtps::SequenceNumber next_sequence() const { return next_; }
  void set_next_sequence(rtps::SequenceNumber sn) { next_ = sn; }

 private:
  rtps::WireResult<rtps::SequenceNumber> take_sequence();

  rtps::ParticipantBuiltinTopicData data_;
  rtps::VendorId vendor_;
  rtps::SequenceNumber next_{1};
};

struct DiscoveredParticipant {
  rtps::ParticipantBuiltinTopicData participant_data;
  rtps::GuidPrefix sender_prefix;
  rtps::VendorId sender_vendor;
  bool operator==(const DiscoveredParticipant&) const = default;
};

// A participant announced its own end.
struct ParticipantGone {
  rtps::GuidPrefix prefix;
  rtps::GuidPrefix sender_prefix;
  bool operator==(const ParticipantGone&) const = default;
};

using SpdpMessage = std::variant<DiscoveredParticipant, ParticipantGone>;

struct SpdpReader {
  // The first participant announcement of the datagram.
  static rtps::WireResult<DiscoveredParticipant> parse_datagram(std::span<const std::uint8_t> bytes);
  // Like parse_datagram, but a dispose of the participant (with or without payload) also counts.
  static rtps::WireResult<SpdpMessage> parse(std::span<const std::uint8_t> bytes);
  // One DATA submessage with the receiver state in force for it; the sender is the state's source, so
  // an announcement relayed behind INFO_SRC counts as its source's. NoParticipantData when the DATA is
  // not an announcement (another writer, no payload, an encapsulation we do not read).
  static rtps::WireResult<SpdpMessage> parse_submessage(const rtps::ReceiverState& state,
                                                        const rtps::DataSubmessage& data);
};

// Where to send to a participant directly: its metatraffic unicast locator, else its default unicast
// locator, when that is of a kind we can address.
std::optional<rtps::Locator> unicast_target(const rtps::ParticipantBuiltinTopicData& participant);
bool addressable_kind(rtps::LocatorKind kind);

struct CachedParticipant {
  DiscoveredParticipant participant;
  Nanos last_heard{0};
  Nanos lease{0};  // 0: never expires
};

class DiscoveredParticipantsCache {
 public:
  // Enough for any real domain; a flood of spoofed prefixes stops here instead of growing memory.
  static constexpr std::size_t kDefaultCapacity = 512;

  enum class Insert { New, Refreshed, Full };

  explicit DiscoveredParticipantsCache(std::size_t capacity = kDefaultCapacity);
  // The domain whose dds_discovery_participants_known this cache keeps up to date (0 until set).
  void set_domain(std::uint32_t domain_id);

  // Adds a participant or refreshes its data and lease.
  Insert insert(DiscoveredParticipant participant, Nanos now);
  // Any datagram a known participant sends proves it alive: a peer that announces itself every 8 s
  // with a 10 s lease would otherwise be dropped for one lost announcement while its data flows.
  // Unknown prefixes are not added. Returns whether a lease was renewed.
  bool renew(const rtps::GuidPrefix& prefix, Nanos now);
  // Renews every participant the datagram speaks for: its header's prefix and each INFO_SRC's.
  // Returns how many leases were renewed; bytes that are not RTPS renew nothing.
  std::size_t renew_from_datagram(std::span<const std::uint8_t> datagram, Nanos now);
  bool remove(const rtps::GuidPrefix& prefix);
  // Removes every participant not heard within its lease; returns their prefixes.
  std::vector<rtps::GuidPrefix> expire(Nanos now);

  const CachedParticipant* find(const rtps::GuidPrefix& prefix) const;
  const std::map<rtps::GuidPrefix, CachedParticipant>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t refused() const { return refused_; }

 private:
  void publish_count() const;

  std::map<rtps::GuidPrefix, CachedParticipant> entries_;
  std::size_t capacity_;
  std::uint64_t refused_ = 0;
  std::uint32_t domain_id_ = 0;
};

}  // namespace vorlane::discovery

#pragma once
// Endpoint discovery: the builtin publications and subscriptions writers and readers, the table of
// remote endpoints they fill, and the events the runtime matches on. No I/O and no clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/reliable_reader.hpp"
#include "vorlane/rtps/reliable_writer.hpp"
#include "vorlane/rtps/subscription_data.hpp"

namespace vorlane::discovery {

using Nanos = std::chrono::nanoseconds;

struct DiscoveredPublication {
  rtps::PublicationBuiltinTopicData data;
  Nanos last_update{0};
};

struct DiscoveredSubscription {
  rtps::SubscriptionBuiltinTopicData data;
  Nanos last_update{0};
};

class DiscoveredEndpointsCache {
 public:
  // Per kind; spoofed announcements stop here instead of growing memory without bound.
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit DiscoveredEndpointsCache(std::size_t capacity = kDefaultCapacity);

  // True when the GUID was new. A new endpoint beyond the capacity is refused (false, counted).
  bool insert_publication(rtps::PublicationBuiltinTopicData data, Nanos now);
  bool insert_subscription(rtps::SubscriptionBuiltinTopicData data, Nanos now);
  std::optional<DiscoveredPublication> remove_publication(const rtps::Guid& guid);
  std::optional<DiscoveredSubscription> remove_subscription(const rtps::Guid& guid);

  struct Removed {
    std::vector<rtps::Guid> publications;
    std::vector<rtps::Guid> subscriptions;
  };
  // Every endpoint of one participant.
  Removed remove_participant(const rtps::GuidPrefix& prefix);

  // True when a cached endpoint uses the topic name with another type name.
  bool topic_name_conflicts(std::string_view topic, std::string_view type) const;

  const std::map<rtps::Guid, DiscoveredPublication>& publications() const { return publications_; }
  const std::map<rtps::Guid, DiscoveredSubscription>& subscriptions() const { return subscriptions_; }
  // (last update, endpoint) pairs of the participant's cached endpoints, or nothing.
  const std::set<std::pair<Nanos, rtps::Guid>>* endpoints_of(const rtps::GuidPrefix& prefix) const;
  std::uint64_t refused() const { return refused_; }

 private:
  void index(const rtps::Guid& guid, Nanos now, std::optional<Nanos> previous);
  void unindex(const rtps::Guid& guid, Nanos at);

  // New or updated endpoint of either kind; false when known already or refused at capacity.
  template <typename Entry, typename Data>
  bool insert(std::map<rtps::Guid, Entry>& table, Data data, Nanos now);

  std::map<rtps::Guid, DiscoveredPublication> publications_;
  std::map<rtps::Guid, DiscoveredSubscription> subscriptions_;
  std::map<rtps::GuidPrefix, std::set<std::pair<Nanos, rtps::Guid>>> by_participant_;
  std::size_t capacity_;
  std::uint64_t refused_ = 0;
};

struct SedpEvents {
  std::vector<rtps::PublicationBuiltinTopicData> publications;
  std::vector<rtps::SubscriptionBuiltinTopicData> subscriptions;
  std::vector<rtps::Guid> removed_publications;
  std::vector<rtps::Guid> removed_subscriptions;

  bool empty() const {
    return publications.empty() && subscriptions.empty() && removed_publications.empty() &&
           removed_subscriptions.empty();
  }
};

class SedpStack {
 public:
  using Datagrams = std::vector<rtps::OutboundDatagram>;
  // Local endpoints one participant can announce.
  static constexpr std::size_t kMaxLocalEndpoints = 4096;

  SedpStack(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor,
            std::size_t endpoint_capacity = DiscoveredEndpointsCache::kDefaultCapacity);

  // Writes the endpoint into the publications (subscriptions) writer, replacing an earlier
  // announcement of the same endpoint, so that late joiners get exactly one sample per endpoint.
  rtps::WireResult<Datagrams> announce_publication(const rtps::PublicationBuiltinTopicData& data);
  rtps::WireResult<Datagrams> announce_subscription(const rtps::SubscriptionBuiltinTopicData& data);

  // Matches our builtin endpoints with those the participant announces.
  void on_participant_discovered(const rtps::ParticipantBuiltinTopicData& participant);
  // Forgets a participant: the proxies of its builtin endpoints and its cached endpoints, which
  // come back as removal events.
  SedpEvents on_participant_removed(const rtps::GuidPrefix& prefix);

  // One submessage the message receiver accepted, with the receiver state in force for it: the
  // source is the state's (INFO_SRC included), and what INFO_DST sent elsewhere never arrives here.
  // Submessages for none of our four endpoints are ignored; events are appended to `out`.
  void handle_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& submessage,
                         Nanos now, SedpEvents& out);
  // Every submessage of a datagram through handle_submessage; an error only when the bytes are not an
  // RTPS message at all.
  rtps::WireResult<SedpEvents> handle_datagram(std::span<const std::uint8_t> bytes, Nanos now);
  rtps::WireResult<Datagrams> tick(Nanos now);

  // One dispose per announced local endpoint to every matched remote SEDP reader: sent once when the
  // participant leaves, so peers forget the endpoints at once.
  rtps::WireResult<Datagrams> dispose_all();

  const DiscoveredEndpointsCache& cache() const { return cache_; }
  DiscoveredEndpointsCache& cache() { return cache_; }
  const rtps::ReliableWriter& publications_writer() const { return pub_writer_; }
  const rtps::ReliableWriter& subscriptions_writer() const { return sub_writer_; }
  const rtps::ReliableReader& publications_reader() const { return pub_reader_; }
  const rtps::ReliableReader& subscriptions_reader() const { return sub_reader_; }
  std::uint64_t undecodable() const { return undecodable_; }
  std::uint64_t foreign_endpoints() const { return foreign_; }

 private:
  rtps::WireResult<Datagrams> announce(rtps::ReliableWriter& writer,
                                       std::map<rtps::Guid, rtps::SequenceNumber>& instances,
                                       const rtps::Guid& endpoint, std::vector<std::uint8_t> payload);
  void absorb(const rtps::ReliableReader::Samples& samples, bool publications, rtps::VendorId vendor,
              Nanos now, SedpEvents& events);

  rtps::GuidPrefix local_;
  rtps::VendorId vendor_;
  rtps::ReliableWriter pub_writer_;
  rtps::ReliableWriter sub_writer_;
  rtps::ReliableReader pub_reader_;
  rtps::ReliableReader sub_reader_;
  std::map<rtps::Guid, rtps::SequenceNumber> pub_instances_;
  std::map<rtps::Guid, rtps::SequenceNumber> sub_instances_;
  DiscoveredEndpointsCache cache_;
  std::uint64_t undecodable_ = 0;
  std::uint64_t foreign_ = 0;
};

}  // namespace vorlane::discovery

#pragma once
// The participant's type lookup endpoints: a server answering peers' GetTypes and GetTypeDependencies
// from the type registry, and a client asking a peer for the type objects behind an endpoint's announced
// TypeInformation. Each remote participant gets its own reliable request and reply writer, so that a request
// and its reply reach that participant alone and the history one peer fills cannot crowd out another's.
// No I/O, no clock: operations take the elapsed time and hand back the datagrams to send.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/reliable_reader.hpp"
#include "vorlane/rtps/reliable_writer.hpp"
#include "vorlane/types/registry.hpp"
#include "vorlane/types/type_lookup_rpc.hpp"

namespace vorlane::dcps {

struct TypeLookupLimits {
  // Type objects the registry keeps (minimal and complete together); more are refused.
  std::size_t registry_objects = 4096;
  // Their serialized bytes together.
  std::size_t registry_bytes = 16 * 1024 * 1024;
  // Requests answered per requester per window; the rest are acknowledged and dropped.
  std::size_t requests_per_window = 64;
  std::chrono::nanoseconds window = std::chrono::seconds(1);
  // Remote participants with lookup endpoints, and types being resolved at once.
  std::size_t peers = 256;
  std::size_t resolutions = 64;
  // A request unanswered for this long is asked again, at most `attempts` times in all.
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(3);
  std::uint32_t attempts = 3;
  std::size_t writer_history = 8;
};

// A type all of whose objects (the minimal closure and, when announced, the complete top-level object) are
// now in the registry.
struct LearnedType {
  rtps::GuidPrefix peer{};
  std::string topic_name;
  std::string type_name;
  types::EquivalenceHash minimal{};
  std::vector<std::uint8_t> type_information;
};

struct TypeLookupOutput {
  std::vector<rtps::OutboundDatagram> datagrams;
  std::vector<LearnedType> learned;
};

struct TypeLookupCounters {
  std::uint64_t requests_answered = 0;
  std::uint64_t requests_undecodable = 0;
  std::uint64_t requests_over_limit = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t replies_accepted = 0;
  std::uint64_t replies_dropped = 0;
  std::uint64_t objects_bad_hash = 0;
  std::uint64_t objects_over_cap = 0;
  std::uint64_t resolutions_failed = 0;
};

// The minimal hash identifier an announced TypeInformation names, or none (TK_NONE) if it names none.
types::TypeIdentifier announced_minimal_type(std::span<const std::uint8_t> type_information);

class TypeLookupService {
 public:
  static constexpr std::size_t kDependenciesPageSize = 100;
  static constexpr std::size_t kDependencyLimit = 4096;
  // Requested in one GetTypes at most; a longer list is asked for in several.
  static constexpr std::size_t kTypesPerRequest = 100;

  TypeLookupService(const rtps::GuidPrefix& prefix, rtps::VendorId vendor, TypeLookupLimits limits = {});

  // The answers, as pure functions of the registry.
  types::GetTypesResult answer_get_types(const types::GetTypesRequest& request) const;
  types::GetTypeDependenciesReply answer_get_dependencies(
      const types::GetTypeDependenciesRequest& request) const;

  // Adds an object under its computed hash unless the registry is full; the identifier, or none.
  std::optional<types::TypeIdentifier> add_type(const types::TypeObject& object);
  const types::TypeRegistry& registry() const { return registry_; }
  // An immutable copy for readers outside the service's lock (matching); renewed when a type is added.
  std::shared_ptr<const types::TypeRegistry> registry_snapshot() const { return snapshot_; }

  // Matches the lookup endpoints of a participant that announces them; forgets one that left.
  void add_participant(const rtps::ParticipantBuiltinTopicData& participant);
  void remove_participant(const rtps::GuidPrefix& prefix);
  bool knows_participant(const rtps::GuidPrefix& prefix) const { return peers_.contains(prefix); }

  // One submessage to one of the four lookup entities (readers by their id or ENTITYID_UNKNOWN).
  void handle_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& submessage,
                         std::chrono::nanoseconds now, TypeLookupOutput& out);
  // Heartbeats, repairs, acknowledgements and requests whose answer is overdue.
  void tick(std::chrono::nanoseconds now, TypeLookupOutput& out);

  // Asks `peer` for what the registry lacks of the type announced in `type_information`; a type already
  // complete in the registry is learned at once. False when nothing was started (undecodable information,
  // a peer without a lookup server, too many resolutions under way, or this one already under way).
  bool resolve(const rtps::GuidPrefix& peer, const std::string& topic_name, const std::string& type_name,
               std::span<const std::uint8_t> type_information, std::chrono::nanoseconds now,
               TypeLookupOutput& out);
  std::size_t resolutions_in_progress() const { return resolutions_.size(); }
  std::size_t pending_requests() const { return pending_.size(); }
  const TypeLookupCounters& counters() const { return counters_; }

 private:
  enum class Stage { Dependencies, Types };
  struct Resolution {
    rtps::GuidPrefix peer{};
    std::string topic_name;
    std::string type_name;
    types::EquivalenceHash minimal{};
    std::optional<types::EquivalenceHash> complete;
    std::vector<std::uint8_t> type_information;
    Stage stage = Stage::Dependencies;
    types::ContinuationPoint continuation;
    std::set<types::EquivalenceHash> dependencies;
  };
  struct Pending {
    std::uint64_t resolution = 0;
    bool get_types = false;
    std::vector<types::TypeIdentifier> asked;
    types::TypeLookupRequest request;
    std::chrono::nanoseconds sent_at{0};
    std::uint32_t attempts = 1;
  };
  struct Peer {
    std::vector<rtps::Locator> locators;
    std::unique_ptr<rtps::ReliableWriter> requests;  // to its request reader, when it serves
    std::unique_ptr<rtps::ReliableWriter> replies;   // to its reply reader, when it asks
    std::chrono::nanoseconds window_start{0};
    std::size_t window_count = 0;
  };
  using PendingKey = std::pair<rtps::GuidPrefix, std::int64_t>;

  void serve(const rtps::GuidPrefix& from, const rtps::DeliveredSample& sample, std::chrono::nanoseconds now,
             TypeLookupOutput& out);
  void take_reply(const rtps::GuidPrefix& from, const rtps::DeliveredSample& sample,
                  std::chrono::nanoseconds now, TypeLookupOutput& out);
  void advance(std::uint64_t id, std::chrono::nanoseconds now, TypeLookupOutput& out);
  bool send_request(std::uint64_t id, types::TypeLookupRequest request, bool get_types,
                    std::vector<types::TypeIdentifier> asked, std::chrono::nanoseconds now,
                    TypeLookupOutput& out);
  void finish(std::uint64_t id, bool learned, TypeLookupOutput& out);
  bool has_object(const types::TypeIdentifier& id) const;
  void refresh_snapshot();
  std::string instance_name_for(const rtps::GuidPrefix& peer) const;

  rtps::GuidPrefix prefix_;
  rtps::VendorId vendor_;
  TypeLookupLimits limits_;
  types::TypeRegistry registry_;
  std::size_t registry_bytes_ = 0;
  std::shared_ptr<const types::TypeRegistry> snapshot_;
  rtps::ReliableReader request_reader_;
  rtps::ReliableReader reply_reader_;
  std::map<rtps::GuidPrefix, Peer> peers_;
  std::map<std::uint64_t, Resolution> resolutions_;
  std::uint64_t next_resolution_ = 1;
  std::map<PendingKey, Pending> pending_;
  TypeLookupCounters counters_;
};

}  // namespace vorlane::dcps

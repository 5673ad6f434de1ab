#pragma once
// What the admin endpoint's /dds shows: the DDS participants the bridge has discovered, their
// publications and subscriptions, and whether each is matched with the bridge's own endpoints (and if
// not, why). Kept from the builtin-topic queues the runtime feeds, not from its discovery caches.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vorlane/dcps/builtin_topics.hpp"

namespace vorlane::dcps {
class DcpsRuntime;
}

namespace vorlane::bridge {

// Entries of each list /dds shows; the document says how many there were in all.
inline constexpr std::size_t kDdsViewListLimit = 256;
// Entries of each kind kept at all: a flood of announcements cannot grow the view without bound.
inline constexpr std::size_t kDdsViewStateLimit = 4096;

class DdsView {
 public:
  // runtime: whose local endpoints the remote ones are matched against; not kept alive by the view.
  DdsView(dcps::BuiltinSinks sinks, std::weak_ptr<dcps::DcpsRuntime> runtime,
          std::size_t list_limit = kDdsViewListLimit, std::size_t state_limit = kDdsViewStateLimit);

  // Takes what the queues hold into the view; cheap when they are empty, so the admin thread calls it
  // whenever it wakes and the queues never grow while nobody asks.
  void drain();
  // The JSON document (drains first).
  std::string render_json();

  std::size_t participants() const;
  std::size_t publications() const;
  std::size_t subscriptions() const;

 private:
  using Clock = std::chrono::system_clock;
  struct ParticipantRow {
    dcps::ParticipantBuiltinTopicData data;
    Clock::time_point first_seen;
    Clock::time_point last_seen;
  };
  template <typename Record>
  struct EndpointRow {
    Record data;
    Clock::time_point first_seen;
  };

  void drain_locked();

  mutable std::mutex mutex_;
  dcps::BuiltinSinks sinks_;
  std::weak_ptr<dcps::DcpsRuntime> runtime_;
  std::size_t list_limit_;
  std::size_t state_limit_;
  std::map<dcps::BuiltinKey, ParticipantRow> participants_;
  std::map<dcps::BuiltinKey, EndpointRow<dcps::PublicationBuiltinTopicData>> publications_;
  std::map<dcps::BuiltinKey, EndpointRow<dcps::SubscriptionBuiltinTopicData>> subscriptions_;
  std::uint64_t dropped_ = 0;
};

}  // namespace vorlane::bridge

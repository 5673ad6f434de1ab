#pragma once
// Reading one received datagram: a single walk over its submessages that keeps the receiver state
// (source, destination, timestamp, reply locators) and hands every interpreting submessage to the caller
// together with the state in force for it. No I/O, no clock, and nothing allocated per datagram beyond
// what the submessage decoders themselves keep (a DATA payload is copied into its SharedBytes).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

// Reply locators live inline so that INFO_REPLY needs no allocation to be kept; a sender naming more
// than fits is rare and loses only the extra ones.
class ReplyLocators {
 public:
  static constexpr std::size_t kCapacity = 4;

  std::span<const Locator> span() const { return {items_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // False when full; the locator is then dropped.
  bool push(const Locator& l) {
    if (size_ == kCapacity) return false;
    items_[size_++] = l;
    return true;
  }
  bool operator==(const ReplyLocators& o) const {
    return std::equal(span().begin(), span().end(), o.span().begin(), o.span().end());
  }

 private:
  std::array<Locator, kCapacity> items_{};
  std::size_t size_ = 0;
};

struct ReceiverState {
  ProtocolVersion source_version{};
  VendorId source_vendor{};
  GuidPrefix source_prefix{};
  // Our own prefix unless INFO_DST named another participant.
  GuidPrefix dest_prefix{};
  std::optional<Time> timestamp{};
  ReplyLocators unicast_reply{};
  ReplyLocators multicast_reply{};
};

struct ReceiveSummary {
  bool header_valid = false;
  GuidPrefix header_prefix{};
  VendorId header_vendor{};
  // Interpreting submessages handed to the caller, and those addressed to another participant (whose
  // bodies are not decoded, so a broken one among them does not end the walk).
  std::uint32_t accepted = 0;
  std::uint32_t not_for_us = 0;
  // A submessage that overruns the datagram or does not decode; nothing after it is read.
  std::uint32_t malformed = 0;
  // Submessage ids skipped by their length (PAD not counted).
  std::uint32_t unknown = 0;
};

// DATA, DATA_FRAG, HEARTBEAT, HEARTBEAT_FRAG, ACKNACK, NACK_FRAG and GAP.
bool is_interpreting(const ParsedSubmessage& s);

class MessageReceiver {
 public:
  explicit MessageReceiver(const GuidPrefix& own) : own_(own) {}

  const GuidPrefix& own_prefix() const { return own_; }

  // Calls visit(const ReceiverState&, const ParsedSubmessage&) for every accepted interpreting
  // submessage, in datagram order. The state starts from the header for every datagram.
  template <typename Visit>
  ReceiveSummary receive(std::span<const std::uint8_t> datagram, Visit&& visit) const {
    using V = std::remove_reference_t<Visit>;
    return receive_impl(
        datagram, const_cast<void*>(static_cast<const void*>(std::addressof(visit))),
        [](void* v, const ReceiverState& s, const ParsedSubmessage& m) { (*static_cast<V*>(v))(s, m); });
  }

 private:
  using Thunk = void (*)(void*, const ReceiverState&, const ParsedSubmessage&);
  ReceiveSummary receive_impl(std::span<const std::uint8_t> datagram, void* visit, Thunk thunk) const;

  GuidPrefix own_;
};

class ReceiveEndpoint {
 public:
  virtual ~ReceiveEndpoint() = default;
  // True when the endpoint took the submessage. A submessage to ENTITYID_UNKNOWN reaches every reader,
  // and each passes on what did not come from a writer of its own.
  virtual bool on_submessage(const ReceiverState& state, const ParsedSubmessage& submessage,
                             std::chrono::nanoseconds now) = 0;
};

struct DispatchSummary {
  ReceiveSummary receive{};
  // Endpoints that took a submessage (a fanned-out one counts once per taker), and accepted
  // submessages no registered endpoint took.
  std::uint32_t delivered = 0;
  std::uint32_t unrouted = 0;
};

// Local endpoints by entity id. Submessages to readers (DATA, DATA_FRAG, HEARTBEAT, HEARTBEAT_FRAG, GAP) are
// routed by reader id, with ENTITYID_UNKNOWN reaching every registered reader; ACKNACK and NACK_FRAG are
// routed by writer id.
class EndpointTable {
 public:
  explicit EndpointTable(const GuidPrefix& own);

  // Replaces whatever was registered under the id; a null endpoint just removes it.
  void add(const EntityId& id, std::shared_ptr<ReceiveEndpoint> endpoint);
  bool remove(const EntityId& id);
  std::shared_ptr<ReceiveEndpoint> find(const EntityId& id) const;
  std::size_t size() const;

  // An endpoint removed while a dispatch runs may still see that dispatch's submessages.
  DispatchSummary dispatch(std::span<const std::uint8_t> datagram, std::chrono::nanoseconds now) const {
    return dispatch_impl(datagram, now, nullptr, nullptr);
  }
  // The same, calling observe(const ReceiverState&, const ParsedSubmessage&) first for every accepted
  // submessage, whether an endpoint takes it or not: what holds for the datagram as a whole (who it
  // speaks for) is seen once, not once per endpoint.
  template <typename Observe>
  DispatchSummary dispatch(std::span<const std::uint8_t> datagram, std::chrono::nanoseconds now,
                           Observe&& observe) const {
    using O = std::remove_reference_t<Observe>;
    return dispatch_impl(
        datagram, now, const_cast<void*>(static_cast<const void*>(std::addressof(observe))),
        [](void* o, const ReceiverState& s, const ParsedSubmessage& m) { (*static_cast<O*>(o))(s, m); });
  }

 private:
  using Observer = void (*)(void*, const ReceiverState&, const ParsedSubmessage&);
  DispatchSummary dispatch_impl(std::span<const std::uint8_t> datagram, std::chrono::nanoseconds now,
                                void* observe, Observer observer) const;

  using Entry = std::pair<EntityId, std::shared_ptr<ReceiveEndpoint>>;
  using Entries = std::vector<Entry>;  // sorted by id

  // Copy on write: receive threads take the current snapshot with one atomic load and then route
  // without holding any lock, so an endpoint may register or remove endpoints from inside
  // on_submessage without deadlocking. Registration is rare and pays for a copy; writers serialise
  // on write_mutex_ so that none of their updates is lost.
  std::atomic<std::shared_ptr<const Entries>> entries_;
  std::mutex write_mutex_;
  MessageReceiver receiver_;
};

}  // namespace vorlane::rtps

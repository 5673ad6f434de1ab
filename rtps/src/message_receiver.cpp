/*
 * Walks the submessages of an RTPS datagram, keeping a receiver state that INFO submessages
 * update: source, destination, timestamp and reply locators. Each interpreting submessage is
 * passed with that state to a visitor through a type-erased thunk, and outcomes are counted in a
 * summary. EndpointTable holds a sorted, copy-on-write vector of endpoints behind an atomic shared
 * pointer. Writers copy and replace that vector under a mutex, while lookups and dispatch work on
 * whatever snapshot they loaded. Dispatch routes each accepted submessage to the entity it names,
 * or to every reader when the reader id is unknown.
 */
#include "vorlane/rtps/message_receiver.hpp"

#include <algorithm>

#include "submessage_decoder.hpp"

namespace vorlane::rtps {
namespace {

// Checks the raw id so that submessages meant for another destination can be skipped before
// decoding; is_interpreting applies the same test to a decoded variant.
bool is_interpreting_id(std::uint8_t id) {
  switch (id) {
    case submessage_id::kData:
    case submessage_id::kDataFrag:
    case submessage_id::kHeartbeat:
    case submessage_id::kHeartbeatFrag:
    case submessage_id::kAckNack:
    case submessage_id::kNackFrag:
    case submessage_id::kGap:
      return true;
    default:
      return false;
  }
}

// Copies locators until the fixed-capacity list refuses one; the rest are dropped.
void set_reply(ReplyLocators& to, std::span<const Locator> from) {
  to.clear();
  for (const auto& l : from)
    if (!to.push(l)) break;
}

}  // namespace

bool is_interpreting(const ParsedSubmessage& s) {
  return std::holds_alternative<DataSubmessage>(s) || std::holds_alternative<DataFragSubmessage>(s) ||
         std::holds_alternative<HeartbeatSubmessage>(s) ||
         std::holds_alternative<HeartbeatFragSubmessage>(s) || std::holds_alternative<AckNackSubmessage>(s) ||
         std::holds_alternative<NackFragSubmessage>(s) || std::holds_alternative<GapSubmessage>(s);
}

ReceiveSummary MessageReceiver::receive_impl(std::span<const std::uint8_t> b, void* visit,
                                             Thunk thunk) const {
  ReceiveSummary sum;
  const auto header = detail::decode_header(b);
  // Another major version may frame its submessages differently; nothing in it can be trusted.
  if (!header || header->version.major != 2) return sum;
  sum.header_valid = true;
  sum.header_prefix = header->guid_prefix;
  sum.header_vendor = header->vendor_id;

  ReceiverState st;
  st.source_version = header->version;
  st.source_vendor = header->vendor_id;
  st.source_prefix = header->guid_prefix;
  st.dest_prefix = own_;
  const bool he_known = detail::header_extension_known(header->version);
  // An all-zero prefix means "unknown".
  const GuidPrefix unknown_prefix{};

  bool first = true;
  // Each round consumes at least the 4-byte submessage header. A malformed submessage ends the walk:
  // once one length or body is wrong, nothing after it is where it claims to be.
  for (std::size_t at = kRtpsHeaderSize; at < b.size();) {
    const auto frame = detail::frame_submessage(b, at);
    if (!frame) {
      ++sum.malformed;
      break;
    }
    at = frame->end;
    // Only the first submessage of the datagram is decoded with is_first set.
    const bool is_first = std::exchange(first, false);

    if (frame->id == submessage_id::kInfoDst) {
      const auto dst = InfoDestination::read_body(frame->body, frame->flags);
      if (!dst) {
        ++sum.malformed;
        break;
      }
      // An unknown destination prefix points the state back at this participant.
      st.dest_prefix = dst->guid_prefix == unknown_prefix ? own_ : dst->guid_prefix;
      continue;
    }
    if (frame->id == submessage_id::kInfoReplyIp4) {
      const auto reply = InfoReplyIp4::read_body(frame->body, frame->flags);
      if (!reply) {
        ++sum.malformed;
        break;
      }
      // INFO_REPLY_IP4 replaces both reply lists; the multicast list ends up empty when no
      // multicast locator is carried.
      st.unicast_reply.clear();
      st.unicast_reply.push(reply->unicast_locator);
      st.multicast_reply.clear();
      if (reply->multicast_locator) st.multicast_reply.push(*reply->multicast_locator);
      continue;
    }
    // Decoding a body meant for someone else is wasted work (and a DATA payload copy).
    if (is_interpreting_id(frame->id) && st.dest_prefix != own_ && st.dest_prefix != unknown_prefix) {
      ++sum.not_for_us;
      continue;
    }

    const auto sub = detail::decode_submessage(*frame, he_known, is_first);
    if (!sub) {
      ++sum.malformed;
      break;
    }
    // A new source also resets the timestamp and both reply lists.
    if (const auto* src = std::get_if<InfoSource>(&*sub)) {
      st.source_version = src->version;
      st.source_vendor = src->vendor_id;
      st.source_prefix = src->guid_prefix;
      st.timestamp.reset();
      st.unicast_reply.clear();
      st.multicast_reply.clear();
    } else if (const auto* ts = std::get_if<InfoTimestamp>(&*sub)) {
      st.timestamp = ts->timestamp;
    } else if (const auto* reply = std::get_if<InfoReplySubmessage>(&*sub)) {
      set_reply(st.unicast_reply, reply->unicast_locators);
      set_reply(st.multicast_reply, reply->multicast_locators);
    } else if (const auto* unknown = std::get_if<UnknownSubmessage>(&*sub)) {
      // PAD is expected filler and is not counted as unknown.
      if (unknown->id != submessage_id::kPad) ++sum.unknown;
    } else if (is_interpreting(*sub)) {
      ++sum.accepted;
      thunk(visit, st, *sub);
    }
  }
  return sum;
}

// ---- EndpointTable

namespace {

struct Route {
  EntityId id{};
  bool to_reader = true;
};

// ACKNACK and NACK_FRAG route to the writer they name. Any other type with a reader_id routes to
// that reader, and the rest get an unknown id that never routes to a reader.
Route route_of(const ParsedSubmessage& m) {
  return std::visit(
      [](const auto& s) -> Route {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AckNackSubmessage> || std::is_same_v<T, NackFragSubmessage>)
          return {s.writer_id, false};
        else if constexpr (requires { s.reader_id; })
          return {s.reader_id, true};
        else
          return {entity_ids::kUnknown, false};
      },
      m);
}

// An id as one number, in the order EntityId's own comparison gives, so that a lookup on the receive
// path compares words instead of calling memcmp at every step.
std::uint32_t packed(const EntityId& id) {
  return static_cast<std::uint32_t>(id.entity_key[0]) << 24 |
         static_cast<std::uint32_t>(id.entity_key[1]) << 16 |
         static_cast<std::uint32_t>(id.entity_key[2]) << 8 | static_cast<std::uint8_t>(id.entity_kind);
}

// Comparator for lower_bound over the table, ordered by packed id.
bool less_id(const std::pair<EntityId, std::shared_ptr<ReceiveEndpoint>>& e, const EntityId& id) {
  return packed(e.first) < packed(id);
}

}  // namespace

EndpointTable::EndpointTable(const GuidPrefix& own)
    : entries_(std::make_shared<const Entries>()), receiver_(own) {}

// A null endpoint removes the id, an existing id gets its endpoint replaced, and a new id is
// inserted in sorted order. Every call copies the whole vector.
void EndpointTable::add(const EntityId& id, std::shared_ptr<ReceiveEndpoint> endpoint) {
  std::lock_guard lock(write_mutex_);
  auto next = std::make_shared<Entries>(*entries_.load());
  auto it = std::lower_bound(next->begin(), next->end(), id, less_id);
  const bool present = it != next->end() && it->first == id;
  if (!endpoint) {
    if (present) next->erase(it);
  } else if (present) {
    it->second = std::move(endpoint);
  } else {
    next->emplace(it, id, std::move(endpoint));
  }
  entries_.store(std::move(next));
}

// Returns false without copying when the id is absent. The iterator's position is carried over
// into the copy by index.
bool EndpointTable::remove(const EntityId& id) {
  std::lock_guard lock(write_mutex_);
  const auto current = entries_.load();
  auto it = std::lower_bound(current->begin(), current->end(), id, less_id);
  if (it == current->end() || it->first != id) return false;
  auto next = std::make_shared<Entries>(*current);
  next->erase(next->begin() + (it - current->begin()));
  entries_.store(std::move(next));
  return true;
}

std::shared_ptr<ReceiveEndpoint> EndpointTable::find(const EntityId& id) const {
  const auto snapshot = entries_.load();
  auto it = std::lower_bound(snapshot->begin(), snapshot->end(), id, less_id);
  return it != snapshot->end() && it->first == id ? it->second : nullptr;
}

std::size_t EndpointTable::size() const {
  return entries_.load()->size();
}

DispatchSummary EndpointTable::dispatch_impl(std::span<const std::uint8_t> datagram,
                                             std::chrono::nanoseconds now, void* observe,
                                             Observer observer) const {
  const auto snapshot = entries_.load();
  DispatchSummary out;
  out.receive = receiver_.receive(datagram, [&](const ReceiverState& s, const ParsedSubmessage& m) {
    if (observer != nullptr) observer(observe, s, m);
    const Route r = route_of(m);
    const std::uint32_t before = out.delivered;
    // A submessage for an unknown reader id goes to every reader in the snapshot, and each one
    // that accepts it counts as a delivery.
    if (r.to_reader && r.id == entity_ids::kUnknown) {
      for (const auto& [id, endpoint] : *snapshot) {
        if (!id.is_reader()) continue;
        if (endpoint->on_submessage(s, m, now)) ++out.delivered;
      }
    } else if (r.id != entity_ids::kUnknown) {
      auto it = std::lower_bound(snapshot->begin(), snapshot->end(), r.id, less_id);
      // A reader's submessage addressed to one of our writers (or the reverse) names nobody here.
      const bool wrong_side = r.to_reader ? r.id.is_writer() : r.id.is_reader();
      // Equality is tested on packed ids, the same key less_id sorts by.
      if (!wrong_side && it != snapshot->end() && packed(it->first) == packed(r.id) &&
          it->second->on_submessage(s, m, now))
        ++out.delivered;
    }
    // Counts a submessage as unrouted when no endpoint accepted it: wrong side, id not found, an
    // unknown writer-side id, or every candidate refused it.
    if (out.delivered == before) ++out.unrouted;
  });
  return out;
}

}  // namespace vorlane::rtps

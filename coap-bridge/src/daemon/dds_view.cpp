/*
 * Keeps a bounded picture of the DDS network, built from the built-in discovery queues, and
 * renders it as JSON beside the local runtime's own writers and readers. drain moves queued
 * participant, publication and subscription announcements and disposals into keyed maps under the
 * view's mutex. render_json drains first, then snapshots the runtime's slots and pairs each remote
 * endpoint with every local endpoint of the same topic, to say whether they matched and, if not,
 * why. The runtime is held weakly, so the page still renders, with null domain and participant,
 * once it is gone. state_limit caps how many rows are kept; list_limit caps how many are shown.
 */
#include "vorlane/bridge/daemon/dds_view.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "vorlane/dcps/matching.hpp"
#include "vorlane/dcps/runtime.hpp"

namespace vorlane::bridge {
namespace {

using nlohmann::json;

// Lowercase hex, two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Writes ISO 8601 UTC with milliseconds: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
// The fraction is printed into the same buffer right after the strftime output.
std::string utc_text(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

// Returns a name only for the listed ids and for the bridge's own vendor id; any other id becomes
// null in the JSON.
std::optional<std::string_view> vendor_name(const rtps::VendorId& v) {
  if (v.bytes[0] != 0x01) return std::nullopt;
  switch (v.bytes[1]) {
    case 0x01:
      return "RTI Connext DDS";
    case 0x02:
      return "OpenSplice DDS";
    case 0x03:
      return "OpenDDS";
    case 0x0F:
      return "eProsima Fast DDS";
    case 0x10:
      return "Eclipse Cyclone DDS";
    default:
      break;
  }
  if (v == rtps::kOwnVendorId) return "vorlane";
  return std::nullopt;
}

std::string locator_text(const rtps::Locator& l) {
  const auto port = std::to_string(l.port);
  // IPv4 locators keep the address in the last four of the address bytes, and those four are
  // printed as a dotted quad.
  const auto v4 = [&] {
    return std::to_string(l.address[12]) + "." + std::to_string(l.address[13]) + "." +
           std::to_string(l.address[14]) + "." + std::to_string(l.address[15]);
  };
  switch (l.kind) {
    case rtps::LocatorKind::UdpV4:
      return "udpv4://" + v4() + ":" + port;
    case rtps::LocatorKind::Tcpv4:
      return "tcpv4://" + v4() + ":" + port;
    case rtps::LocatorKind::UdpV6:
      return "udpv6://[" + hex(l.address) + "]:" + port;
    case rtps::LocatorKind::Tcpv6:
      return "tcpv6://[" + hex(l.address) + "]:" + port;
    case rtps::LocatorKind::Shm:
      return "shm://" + hex(l.address) + ":" + port;
    default:
      break;
  }
  // Unknown kinds still print, with their numeric kind and the raw address in hex.
  return "kind" + std::to_string(static_cast<std::int32_t>(l.kind)) + "://" + hex(l.address) + ":" + port;
}

// Durations in nanoseconds; null for "no limit".
json duration_ns(const rtps::Duration& d) {
  if (d.is_infinite()) return nullptr;
  return d.to_nanoseconds();
}

std::string_view durability_text(std::uint8_t k) {
  static constexpr std::string_view kNames[] = {"volatile", "transient_local", "transient", "persistent"};
  // Kinds past the table print as unknown instead of indexing out of range.
  return k < 4 ? kNames[k] : "unknown";
}

json qos_json(const dcps::BuiltinEndpointFields& e) {
  json q;
  // Only the value 2 reads as reliable, and only 1 as exclusive ownership; every other value falls
  // to the other name.
  q["reliability"] = e.reliability == 2 ? "reliable" : "best_effort";
  q["durability"] = durability_text(e.durability);
  q["ownership"] = e.ownership == 1 ? "exclusive" : "shared";
  static constexpr std::string_view kLiveliness[] = {"automatic", "manual_by_participant", "manual_by_topic"};
  q["liveliness"] = e.liveliness < 3 ? kLiveliness[e.liveliness] : "unknown";
  q["liveliness_lease_ns"] = duration_ns(e.lease_duration);
  q["deadline_ns"] = duration_ns(e.deadline);
  q["partitions"] = e.partitions;
  q["data_representation"] = e.data_representation;
  return q;
}

json endpoint_json(const dcps::BuiltinEndpointFields& e) {
  json j;
  j["guid"] = hex(e.key);
  j["participant"] = hex(e.participant_key);
  j["topic"] = e.topic_name;
  j["type_name"] = e.type_name;
  // Null until the type is known: a peer that sends no type information gets one once it is learned.
  j["type_hash"] = e.type_hash ? json(hex(*e.type_hash)) : json(nullptr);
  j["qos"] = qos_json(e);
  j["locators"] = json::array();
  for (const auto& l : e.unicast_locators) j["locators"].push_back(locator_text(l));
  return j;
}

// Puts the local endpoint's QoS into the shape first_incompatible_policy compares against a remote
// endpoint's match_qos_of. Durations go through to_nanoseconds as they are, with no null mapping
// for infinite ones.
dcps::MatchQos local_qos(const rtps::EndpointBuiltinTopicData& d, const types::TypeIdentifier& type) {
  dcps::MatchQos q;
  q.durability = static_cast<std::uint32_t>(d.durability);
  q.deadline_ns = d.deadline.to_nanoseconds();
  q.liveliness_kind = static_cast<std::uint32_t>(d.liveliness.kind);
  q.lease_ns = d.liveliness.lease_duration.to_nanoseconds();
  q.ownership = static_cast<std::uint32_t>(d.ownership);
  q.partition = d.partition;
  q.reliable = d.reliability.kind == rtps::ReliabilityKind::Reliable;
  q.type_identifier = type;
  return q;
}

// One pair of a remote endpoint and a local one on the same topic.
json pair_json(const rtps::Guid& local, bool matched, std::optional<std::string> reason) {
  json j;
  j["local"] = hex(local.to_bytes());
  j["matched"] = matched;
  j["reason"] = reason ? json(*reason) : json(nullptr);
  return j;
}

// Why a pair the runtime has not matched stays apart: the first policy that keeps them apart, or (the
// policies agreeing) that the runtime has not come to them yet or refused them on grounds the view
// cannot see, such as a type it only knows by name.
std::string unmatched_reason(std::optional<std::int32_t> policy, bool refused) {
  // A policy id becomes its name through policy_name. With no policy, a GUID found in the slot's
  // refused set gives REFUSED, and anything else gives PENDING.
  if (policy) return std::string(dcps::policy_name(*policy));
  return refused ? "REFUSED" : "PENDING";
}

// Folds the per-pair results into the endpoint: matched if any pair matched. Otherwise the reason
// is NO_LOCAL_ENDPOINT when no local endpoint shares the topic, else the first non-null pair
// reason in list order. For example, pairs with reasons TYPE_NAME then PENDING give matched false
// and reason TYPE_NAME.
void add_match_state(json& j, std::vector<json> pairs, bool any_local) {
  bool matched = false;
  std::optional<std::string> reason;
  for (const auto& p : pairs) {
    if (p["matched"].get<bool>()) matched = true;
    if (!reason && !p["reason"].is_null()) reason = p["reason"].get<std::string>();
  }
  j["matched"] = matched;
  if (matched)
    j["reason"] = nullptr;
  else if (!any_local)
    j["reason"] = "NO_LOCAL_ENDPOINT";
  else
    j["reason"] = reason ? json(*reason) : json(nullptr);
  j["matches"] = std::move(pairs);
}

// Takes rows in the map's iteration order and stops at limit, so a limit of 0 yields an empty
// array; the totals under limits show how many rows exist.
template <typename Map, typename Fn>
json capped_list(const Map& rows, std::size_t limit, Fn&& fn) {
  json list = json::array();
  for (const auto& [key, row] : rows) {
    if (list.size() >= limit) break;
    list.push_back(fn(row));
  }
  return list;
}

}  // namespace

// The runtime is held as a weak_ptr, so the view does not keep it alive.
DdsView::DdsView(dcps::BuiltinSinks sinks, std::weak_ptr<dcps::DcpsRuntime> runtime, std::size_t list_limit,
                 std::size_t state_limit)
    : sinks_(std::move(sinks)),
      runtime_(std::move(runtime)),
      list_limit_(list_limit),
      state_limit_(state_limit) {}

// Takes the lock for drain_locked, which expects its caller to hold mutex_.
void DdsView::drain() {
  std::lock_guard lock(mutex_);
  drain_locked();
}

void DdsView::drain_locked() {
  // One timestamp serves the whole pass, so every row touched in one drain gets the same time.
  const auto now = Clock::now();
  // Entries of a key are applied in queue order, so a re-announcement after a disposal brings it back.
  for (auto& entry : sinks_.participant->take_all()) {
    if (const auto* gone = std::get_if<dcps::BuiltinLifecycle>(&entry)) {
      participants_.erase(gone->key);
      continue;
    }
    // Any entry that is not a lifecycle is read as a user sample; a payload that fails to decode
    // is skipped and is not counted in dropped_.
    auto data = dcps::ParticipantBuiltinTopicData::decode(std::get<dcps::UserSample>(entry).payload());
    if (!data) continue;
    auto it = participants_.find(data->key);
    if (it == participants_.end()) {
      // At state_limit_, new participants are counted in dropped_ and ignored, while known ones
      // still refresh; a disposal frees room for the next newcomer.
      if (participants_.size() >= state_limit_) {
        ++dropped_;
        continue;
      }
      // first_seen and last_seen both start at now; later updates move only last_seen.
      participants_.emplace(data->key, ParticipantRow{std::move(*data), now, now});
    } else {
      it->second.data = std::move(*data);
      it->second.last_seen = now;
    }
  }
  // Topics are implied by the endpoints shown; their queue is only kept from growing.
  (void)sinks_.topic->take_all();
  // The same upsert is applied to the publication and subscription maps. Their rows take the time
  // only at insert, and later updates replace the data without touching it.
  const auto apply = [&](auto& rows, dcps::BuiltinQueue& queue, auto decode) {
    for (auto& entry : queue.take_all()) {
      if (const auto* gone = std::get_if<dcps::BuiltinLifecycle>(&entry)) {
        rows.erase(gone->key);
        continue;
      }
      auto data = decode(std::get<dcps::UserSample>(entry).payload());
      if (!data) continue;
      auto it = rows.find(data->key);
      if (it != rows.end()) {
        it->second.data = std::move(*data);
      } else if (rows.size() >= state_limit_) {
        ++dropped_;
      } else {
        // The key is copied first because the data is moved into the row in the same expression.
        const auto key = data->key;
        rows.emplace(key, typename std::decay_t<decltype(rows)>::mapped_type{std::move(*data), now});
      }
    }
  };
  apply(publications_, *sinks_.publication,
        [](std::span<const std::uint8_t> b) { return dcps::PublicationBuiltinTopicData::decode(b); });
  apply(subscriptions_, *sinks_.subscription,
        [](std::span<const std::uint8_t> b) { return dcps::SubscriptionBuiltinTopicData::decode(b); });
}

std::string DdsView::render_json() {
  std::lock_guard lock(mutex_);
  drain_locked();
  // Locked once for the whole render; if the runtime is gone, the local lists stay empty and own
  // keeps its zero prefix.
  const auto runtime = runtime_.lock();
  std::vector<std::pair<rtps::EntityId, std::shared_ptr<dcps::UserWriterSlot>>> writers;
  std::vector<std::pair<rtps::EntityId, std::shared_ptr<dcps::UserReaderSlot>>> readers;
  rtps::GuidPrefix own{};
  json doc;
  if (runtime) {
    // These are snapshots of the slot lists. Each slot's own mutex is held only while that slot is
    // read, here and again in the pair checks below.
    writers = runtime->writer_slots_snapshot();
    readers = runtime->reader_slots_snapshot();
    own = runtime->guid_prefix();
    doc["domain"] = runtime->domain_id();
    doc["participant"] = hex(rtps::Guid{own, rtps::entity_ids::kParticipant}.to_bytes());
  } else {
    doc["domain"] = nullptr;
    doc["participant"] = nullptr;
  }

  json local_pubs = json::array();
  for (const auto& [id, slot] : writers) {
    std::lock_guard slot_lock(slot->mutex);
    local_pubs.push_back({{"guid", hex(rtps::Guid{own, id}.to_bytes())},
                          {"topic", slot->topic_name},
                          {"type_name", slot->type_name},
                          {"matched_readers", slot->writer.reader_proxies().size()}});
  }
  json local_subs = json::array();
  for (const auto& [id, slot] : readers) {
    std::lock_guard slot_lock(slot->mutex);
    local_subs.push_back({{"guid", hex(rtps::Guid{own, id}.to_bytes())},
                          {"topic", slot->topic_name},
                          {"type_name", slot->type_name},
                          {"matched_writers", slot->reader.writer_states().size()}});
  }
  doc["local"] = {{"publications", std::move(local_pubs)}, {"subscriptions", std::move(local_subs)}};

  // The vendor is shown both as raw hex and, when vendor_name knows it, by name.
  doc["participants"] = capped_list(participants_, list_limit_, [](const ParticipantRow& row) {
    json j;
    j["guid"] = hex(row.data.key);
    j["vendor"] = hex(row.data.vendor.bytes);
    const auto name = vendor_name(row.data.vendor);
    j["vendor_name"] = name ? json(*name) : json(nullptr);
    j["locators"] = json::array();
    for (const auto& l : row.data.locators) j["locators"].push_back(locator_text(l));
    j["lease_duration_ns"] = duration_ns(row.data.lease_duration);
    j["first_seen"] = utc_text(row.first_seen);
    j["last_seen"] = utc_text(row.last_seen);
    return j;
  });

  // A remote writer against our readers of its topic.
  doc["publications"] = capped_list(publications_, list_limit_, [&](const auto& row) {
    const auto& p = row.data;
    json j = endpoint_json(p);
    j["ownership_strength"] = p.ownership_strength;
    // The 16-byte key is read as the remote GUID, which is looked up in each reader's writer
    // states and refused set.
    const auto guid = rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(p.key));
    std::vector<json> pairs;
    bool any_local = false;
    for (const auto& [id, slot] : readers) {
      std::lock_guard slot_lock(slot->mutex);
      if (slot->topic_name != p.topic_name) continue;
      any_local = true;
      const rtps::Guid local{own, id};
      // A differing type name gives TYPE_NAME without a QoS check. Otherwise a writer state for
      // this GUID means matched, and failing that the QoS check explains the gap.
      if (slot->type_name != p.type_name) {
        pairs.push_back(pair_json(local, false, "TYPE_NAME"));
      } else if (slot->reader.writer_state(guid) != nullptr) {
        pairs.push_back(pair_json(local, true, std::nullopt));
      } else {
        // The remote writer's QoS goes first and the local reader's second, with the reader's own
        // type-consistency setting; the subscriptions branch keeps the same writer-first order.
        const auto policy = dcps::first_incompatible_policy(
            dcps::match_qos_of(p), local_qos(slot->subscription, slot->type_identifier),
            dcps::consistency_of(slot->type_consistency));
        pairs.push_back(
            pair_json(local, false, unmatched_reason(policy, slot->refused_writers.contains(guid))));
      }
    }
    add_match_state(j, std::move(pairs), any_local);
    return j;
  });

  // A remote reader against our writers of its topic.
  doc["subscriptions"] = capped_list(subscriptions_, list_limit_, [&](const auto& row) {
    const auto& s = row.data;
    json j = endpoint_json(s);
    const auto guid = rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(s.key));
    std::vector<json> pairs;
    bool any_local = false;
    for (const auto& [id, slot] : writers) {
      std::lock_guard slot_lock(slot->mutex);
      if (slot->topic_name != s.topic_name) continue;
      any_local = true;
      const rtps::Guid local{own, id};
      const auto& proxies = slot->writer.reader_proxies();
      if (slot->type_name != s.type_name) {
        pairs.push_back(pair_json(local, false, "TYPE_NAME"));
      } else if (std::any_of(proxies.begin(), proxies.end(),
                             [&](const rtps::ReaderProxy& r) { return r.remote_reader_guid == guid; })) {
        pairs.push_back(pair_json(local, true, std::nullopt));
      } else {
        // Here the local writer is first and the remote reader second, with the writer-side
        // consistency setting.
        const auto policy =
            dcps::first_incompatible_policy(local_qos(slot->publication, slot->type_identifier),
                                            dcps::match_qos_of(s), dcps::writer_side_consistency());
        pairs.push_back(
            pair_json(local, false, unmatched_reason(policy, slot->refused_readers.contains(guid))));
      }
    }
    add_match_state(j, std::move(pairs), any_local);
    return j;
  });

  // truncated is true when any of the three maps holds more rows than list_limit lets the page
  // show; dropped counts the announcements turned away at state_limit, and nothing in this file
  // resets it.
  doc["limits"] = {{"list_limit", list_limit_},
                   {"state_limit", state_limit_},
                   {"participants_total", participants_.size()},
                   {"publications_total", publications_.size()},
                   {"subscriptions_total", subscriptions_.size()},
                   {"truncated", participants_.size() > list_limit_ || publications_.size() > list_limit_ ||
                                     subscriptions_.size() > list_limit_},
                   {"dropped", dropped_}};
  // Names come from the network: bytes that are not UTF-8 are shown replaced rather than failing the page.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The counters take the lock but do not drain, so they report the maps as of the last drain.
std::size_t DdsView::participants() const {
  std::lock_guard lock(mutex_);
  return participants_.size();
}

std::size_t DdsView::publications() const {
  std::lock_guard lock(mutex_);
  return publications_.size();
}

std::size_t DdsView::subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

}  // namespace vorlane::bridge

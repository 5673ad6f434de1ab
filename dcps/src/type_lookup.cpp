/*
 * Keeps a bounded registry of type objects, answers other participants' type lookup requests from
 * it, and fetches the types they announce. add_participant gives each peer its own reliable
 * request and reply writers and adds that peer's writers as proxies on the two shared readers.
 * handle_submessage sends incoming data to those readers, whose delivered samples go to serve or
 * take_reply, and sends acknowledgements to the peer's writers. resolve opens a resolution, and
 * advance moves it through a dependencies stage and then a types stage. send_request records a
 * pending entry keyed by peer and sequence number, which take_reply matches and tick retries, and
 * every result lands in the caller's TypeLookupOutput.
 */
#include "vorlane/dcps/type_lookup.hpp"

#include <algorithm>
#include <cstdio>

#include "vorlane/rtps/builtin_locators.hpp"

namespace vorlane::dcps {

namespace {

namespace ids = rtps::entity_ids;
namespace bits = rtps::builtin_endpoint;

using types::EquivalenceHash;
using types::TypeIdentifier;

// Only hash identifiers can be looked up in the registry, so answer_get_dependencies skips every
// other kind.
bool is_hash(const TypeIdentifier& id) {
  return id.discriminator == types::ti::kMinimalHash || id.discriminator == types::ti::kCompleteHash;
}

// Size of the little-endian TypeObject encoding of a hash, using the minimal object when both
// exist. Returns 0 when the hash is unknown, encoding fails or the size does not fit in 32 bits.
std::uint32_t serialized_size(const types::TypeRegistry& registry, const EquivalenceHash& hash) {
  std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> bytes =
      std::unexpected(cdr::CdrEncodeError{});
  if (const auto* m = registry.get_minimal(hash))
    bytes = types::TypeObject{*m}.to_bytes_le();
  else if (const auto* c = registry.get_complete(hash))
    bytes = types::TypeObject{*c}.to_bytes_le();
  if (!bytes || bytes->size() > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(bytes->size());
}

// Reads the first 8 bytes as a little-endian page offset, so bytes {3,0,0,0,0,0,0,0} give 3. A
// shorter continuation point, such as the empty one of a first request, reads as 0 and selects the
// first page.
std::uint64_t offset_of(const types::ContinuationPoint& cp) {
  if (cp.bytes.size() < 8) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(cp.bytes[i]) << (8 * i);
  return v;
}

// Inverse of offset_of: offset 300 becomes bytes {0x2c,0x01,0,0,0,0,0,0}.
types::ContinuationPoint continuation_at(std::uint64_t offset) {
  types::ContinuationPoint cp;
  for (std::size_t i = 0; i < 8; ++i) cp.bytes.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  return cp;
}

// Settings shared by the two built-in readers; only the GUID differs between them.
rtps::ReliableReaderConfig reader_config(const rtps::GuidPrefix& prefix, rtps::EntityId id,
                                         rtps::VendorId vendor) {
  rtps::ReliableReaderConfig c;
  c.reader_guid = rtps::Guid{prefix, id};
  c.max_samples = 64;
  c.vendor_id = vendor;
  return c;
}

// Builds a per-peer writer with exactly one reader proxy, the matching built-in reader on that
// peer. Its history depth and sample cap are the same value.
std::unique_ptr<rtps::ReliableWriter> make_writer(const rtps::GuidPrefix& prefix, rtps::EntityId writer,
                                                  const rtps::GuidPrefix& peer, rtps::EntityId reader,
                                                  const std::vector<rtps::Locator>& locators,
                                                  rtps::VendorId vendor, std::size_t depth) {
  rtps::ReliableWriterConfig c;
  c.writer_guid = rtps::Guid{prefix, writer};
  c.history_depth = depth;
  c.max_samples = depth;
  c.vendor_id = vendor;
  c.heartbeat_period = std::chrono::milliseconds(200);
  // A reply of a full page of large objects still fits many times over.
  c.history_bytes = 4 * 1024 * 1024;
  rtps::ReaderProxy proxy;
  proxy.unicast_locators = locators;
  proxy.remote_reader_guid = rtps::Guid{peer, reader};
  c.reader_proxies.push_back(std::move(proxy));
  return std::make_unique<rtps::ReliableWriter>(std::move(c));
}

// A failed result adds nothing and reports nothing; successful datagrams are moved onto the end of
// out.
void append(std::vector<rtps::OutboundDatagram>& out,
            rtps::WireResult<std::vector<rtps::OutboundDatagram>> r) {
  if (!r) return;
  for (auto& d : *r) out.push_back(std::move(d));
}

}  // namespace

// Returns a default identifier when the information does not decode or its minimal id is not a
// minimal hash.
types::TypeIdentifier announced_minimal_type(std::span<const std::uint8_t> type_information) {
  auto info = types::decode_type_information(type_information);
  if (!info || info->minimal.typeid_with_size.type_id.discriminator != types::ti::kMinimalHash) return {};
  return info->minimal.typeid_with_size.type_id;
}

// The snapshot starts as an empty registry, so it is set before any type is added.
TypeLookupService::TypeLookupService(const rtps::GuidPrefix& prefix, rtps::VendorId vendor,
                                     TypeLookupLimits limits)
    : prefix_(prefix),
      vendor_(vendor),
      limits_(limits),
      snapshot_(std::make_shared<const types::TypeRegistry>()),
      request_reader_(reader_config(prefix, ids::kTypeLookupRequestReader, vendor)),
      reply_reader_(reader_config(prefix, ids::kTypeLookupReplyReader, vendor)) {}

// Stops at kTypesPerRequest entries. Unknown hashes and non-hash identifiers are left out
// silently, and each entry carries the identifier exactly as requested.
types::GetTypesResult TypeLookupService::answer_get_types(const types::GetTypesRequest& request) const {
  types::GetTypesResult out;
  for (const auto& id : request.type_ids) {
    if (out.types.size() == kTypesPerRequest) break;
    if (id.discriminator == types::ti::kMinimalHash) {
      if (const auto* m = registry_.get_minimal(id.hash)) out.types.push_back({id, types::TypeObject{*m}});
    } else if (id.discriminator == types::ti::kCompleteHash) {
      if (const auto* c = registry_.get_complete(id.hash)) out.types.push_back({id, types::TypeObject{*c}});
    }
  }
  return out;
}

types::GetTypeDependenciesReply TypeLookupService::answer_get_dependencies(
    const types::GetTypeDependenciesRequest& request) const {
  // The map removes duplicates across the requested ids and keeps hash order, so a continuation
  // offset picks the same entries on every call while the registry does not change.
  std::map<EquivalenceHash, std::uint32_t> all;
  for (const auto& id : request.type_ids) {
    if (!is_hash(id)) continue;
    for (const auto& h : registry_.transitive_dependencies(id.hash, kDependencyLimit)) {
      // The cap stops the inner loop, and each later id's loop stops again at its first step.
      if (all.size() == kDependencyLimit) break;
      if (!all.contains(h)) all.emplace(h, serialized_size(registry_, h));
    }
  }
  types::GetTypeDependenciesReply reply;
  const std::uint64_t start = offset_of(request.continuation_point);
  // A start at or past the end gives an empty reply with no continuation point.
  if (start >= all.size()) return reply;
  // For example, 10 entries and start 8 give end = min(8 + page size, 10).
  const std::uint64_t end = std::min<std::uint64_t>(start + kDependenciesPageSize, all.size());
  auto it = all.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(start));
  for (std::uint64_t i = start; i < end; ++i, ++it)
    reply.dependent_typeids.push_back({TypeIdentifier::minimal(it->first), it->second});
  // A continuation point is set only when entries remain, and it holds the offset of the next
  // page.
  if (end < all.size()) reply.continuation_point = continuation_at(end);
  return reply;
}

// Returns the identifier when the object is held or added, and nullopt when it cannot be encoded
// or identified or would pass a cap.
std::optional<TypeIdentifier> TypeLookupService::add_type(const types::TypeObject& object) {
  auto bytes = object.to_bytes_le();
  auto id = types::identifier_of(object);
  if (!id || !bytes) return std::nullopt;
  // An object already held returns its identifier without using any more of the budget.
  if (has_object(*id)) return *id;
  // The min keeps the subtraction from wrapping. With a 1000-byte limit and 900 bytes used, the
  // room is 100, so a 150-byte object is refused and counted.
  if (registry_.minimal_count() + registry_.complete_count() >= limits_.registry_objects ||
      bytes->size() > limits_.registry_bytes - std::min(registry_bytes_, limits_.registry_bytes)) {
    ++counters_.objects_over_cap;
    return std::nullopt;
  }
  registry_bytes_ += bytes->size();
  if (object.is_minimal())
    registry_.add_minimal(id->hash, std::get<types::MinimalTypeObject>(object.value));
  else
    registry_.add_complete(id->hash, std::get<types::CompleteTypeObject>(object.value));
  // Every addition copies the whole registry into a new snapshot.
  refresh_snapshot();
  return *id;
}

// Non-hash identifiers count as present because there is no hash to fetch them by.
bool TypeLookupService::has_object(const TypeIdentifier& id) const {
  if (id.discriminator == types::ti::kMinimalHash) return registry_.get_minimal(id.hash) != nullptr;
  if (id.discriminator == types::ti::kCompleteHash) return registry_.get_complete(id.hash) != nullptr;
  return true;
}

// Builds a new immutable copy, so anyone still holding the previous snapshot keeps it unchanged.
void TypeLookupService::refresh_snapshot() {
  snapshot_ = std::make_shared<const types::TypeRegistry>(registry_);
}

// serves means the peer has a request reader and a reply writer, so it can answer us; asks means
// it can send us requests. A new peer past limits_.peers is ignored. A known peer whose locators
// changed gets its writers built again for each side it still offers.
void TypeLookupService::add_participant(const rtps::ParticipantBuiltinTopicData& p) {
  const rtps::GuidPrefix prefix = p.participant_guid.prefix;
  if (prefix == prefix_) return;
  const std::uint32_t set = p.builtin_endpoint_set;
  const bool serves = (set & bits::kTypeLookupRequestReader) && (set & bits::kTypeLookupReplyWriter);
  const bool asks = (set & bits::kTypeLookupRequestWriter) && (set & bits::kTypeLookupReplyReader);
  if (!serves && !asks) return;
  const std::vector<rtps::Locator> locators = rtps::builtin_locators(p);
  if (locators.empty()) return;
  auto it = peers_.find(prefix);
  if (it == peers_.end()) {
    if (peers_.size() >= limits_.peers) return;
    it = peers_.emplace(prefix, Peer{}).first;
  } else if (it->second.locators == locators) {
    return;
  }
  Peer& peer = it->second;
  peer.locators = locators;
  if (serves) {
    peer.requests = make_writer(prefix_, ids::kTypeLookupRequestWriter, prefix, ids::kTypeLookupRequestReader,
                                locators, vendor_, limits_.writer_history);
    rtps::WriterProxy proxy;
    proxy.unicast_locators = locators;
    proxy.remote_writer_guid = rtps::Guid{prefix, ids::kTypeLookupReplyWriter};
    reply_reader_.add_writer_proxy(std::move(proxy));
  }
  if (asks) {
    peer.replies = make_writer(prefix_, ids::kTypeLookupReplyWriter, prefix, ids::kTypeLookupReplyReader,
                               locators, vendor_, limits_.writer_history);
    rtps::WriterProxy proxy;
    proxy.unicast_locators = locators;
    proxy.remote_writer_guid = rtps::Guid{prefix, ids::kTypeLookupRequestWriter};
    request_reader_.add_writer_proxy(std::move(proxy));
  }
}

// Removes the peer's proxies, pending requests and resolutions without finishing them, so nothing
// is counted as failed or reported as learned.
void TypeLookupService::remove_participant(const rtps::GuidPrefix& prefix) {
  if (peers_.erase(prefix) == 0) return;
  request_reader_.remove_writer_proxy(rtps::Guid{prefix, ids::kTypeLookupRequestWriter});
  reply_reader_.remove_writer_proxy(rtps::Guid{prefix, ids::kTypeLookupReplyWriter});
  // A pending key is (peer prefix, sequence number).
  std::erase_if(pending_, [&](const auto& e) { return e.first.first == prefix; });
  std::vector<std::uint64_t> gone;
  for (const auto& [id, r] : resolutions_)
    if (r.peer == prefix) gone.push_back(id);
  for (auto id : gone) resolutions_.erase(id);
}

// Submessages from prefixes that are not known peers are dropped. feed builds a handler for one
// reader that ignores other writer ids, hands each delivered sample to the callback, then queues
// the reader's own outbound traffic.
void TypeLookupService::handle_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub,
                                          std::chrono::nanoseconds now, TypeLookupOutput& out) {
  const rtps::GuidPrefix& from = state.source_prefix;
  auto peer = peers_.find(from);
  if (peer == peers_.end()) return;
  auto feed = [&](rtps::ReliableReader& reader, rtps::EntityId their_writer, auto&& handle) {
    return [&, their_writer](const auto& s) {
      using T = std::decay_t<decltype(s)>;
      if (s.writer_id != their_writer) return;
      rtps::ReliableReader::Samples samples;
      if constexpr (std::is_same_v<T, rtps::DataSubmessage>)
        samples = reader.handle_data(from, s, state.timestamp);
      else if constexpr (std::is_same_v<T, rtps::DataFragSubmessage>)
        samples = reader.handle_data_frag(from, s, now, state.timestamp);
      else if constexpr (std::is_same_v<T, rtps::HeartbeatSubmessage>)
        samples = reader.handle_heartbeat(from, s, now);
      else if constexpr (std::is_same_v<T, rtps::GapSubmessage>)
        samples = reader.handle_gap(from, s);
      for (const auto& sample : samples) handle(sample);
      append(out.datagrams, reader.tick_outbound(now));
    };
  };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, rtps::DataSubmessage> ||
                      std::is_same_v<T, rtps::DataFragSubmessage> ||
                      std::is_same_v<T, rtps::HeartbeatSubmessage> ||
                      std::is_same_v<T, rtps::GapSubmessage>) {
          // kUnknown as reader id is accepted as well as our built-in reader's id.
          if (s.writer_id == ids::kTypeLookupRequestWriter &&
              (s.reader_id == ids::kTypeLookupRequestReader || s.reader_id == ids::kUnknown)) {
            feed(request_reader_, ids::kTypeLookupRequestWriter,
                 [&](const rtps::DeliveredSample& d) { serve(from, d, now, out); })(s);
          } else if (s.writer_id == ids::kTypeLookupReplyWriter &&
                     (s.reader_id == ids::kTypeLookupReplyReader || s.reader_id == ids::kUnknown)) {
            feed(reply_reader_, ids::kTypeLookupReplyWriter,
                 [&](const rtps::DeliveredSample& d) { take_reply(from, d, now, out); })(s);
          }
        } else if constexpr (std::is_same_v<T, rtps::AckNackSubmessage>) {
          // Any writer id other than the request writer selects the replies writer, so the next
          // check drops ids that are neither.
          auto& writer =
              s.writer_id == ids::kTypeLookupRequestWriter ? peer->second.requests : peer->second.replies;
          if (!writer ||
              (s.writer_id != ids::kTypeLookupRequestWriter && s.writer_id != ids::kTypeLookupReplyWriter))
            return;
          const auto requested = rtps::acknack_requested(s.reader_sn_state);
          writer->handle_acknack(rtps::Guid{from, s.reader_id}, s.reader_sn_state.bitmap_base, requested);
          append(out.datagrams, writer->tick(now));
        } else if constexpr (std::is_same_v<T, rtps::NackFragSubmessage>) {
          auto& writer =
              s.writer_id == ids::kTypeLookupRequestWriter ? peer->second.requests : peer->second.replies;
          if (!writer) return;
          writer->handle_nackfrag(from, s);
          append(out.datagrams, writer->tick(now));
        }
      },
      sub);
}

// Rate limit per peer: with a window of 1 s and a limit of 10, an eleventh request inside that
// second is counted and dropped. The first request at or after window_start + 1 s starts a new
// window. Peers without a replies writer get nothing.
void TypeLookupService::serve(const rtps::GuidPrefix& from, const rtps::DeliveredSample& sample,
                              std::chrono::nanoseconds now, TypeLookupOutput& out) {
  auto peer = peers_.find(from);
  if (peer == peers_.end() || !peer->second.replies) return;
  Peer& p = peer->second;
  if (now - p.window_start >= limits_.window) {
    p.window_start = now;
    p.window_count = 0;
  }
  if (p.window_count >= limits_.requests_per_window) {
    ++counters_.requests_over_limit;
    return;
  }
  // The count grows before decoding, so undecodable requests also use up the window.
  ++p.window_count;
  auto request = types::decode_lookup_request(sample.payload.span());
  if (!request) {
    ++counters_.requests_undecodable;
    return;
  }
  types::TypeLookupReply reply;
  reply.related_request = request->request_id;
  if (const auto* get = std::get_if<types::GetTypesRequest>(&request->call))
    reply.result = answer_get_types(*get);
  else
    reply.result = answer_get_dependencies(std::get<types::GetTypeDependenciesRequest>(request->call));
  auto payload = types::encode_lookup_reply(reply);
  if (!payload) return;
  ++counters_.requests_answered;
  append(out.datagrams, p.replies->write_with_heartbeat_stamped(*payload, std::nullopt));
}

// Twelve prefix bytes as 24 lowercase hex digits plus a fixed suffix; the 3-byte buffer holds two
// digits and the terminator.
std::string TypeLookupService::instance_name_for(const rtps::GuidPrefix& peer) const {
  std::string name = "dds.builtin.TOS.";
  char buf[3];
  for (auto b : peer.bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    name += buf;
  }
  name += "000001c1";
  return name;
}

// Returns false when the resolution is gone, its peer has no requests writer, or encoding or
// writing fails; in those cases nothing is recorded.
bool TypeLookupService::send_request(std::uint64_t id, types::TypeLookupRequest request, bool get_types,
                                     std::vector<TypeIdentifier> asked, std::chrono::nanoseconds now,
                                     TypeLookupOutput& out) {
  auto res = resolutions_.find(id);
  if (res == resolutions_.end()) return false;
  auto peer = peers_.find(res->second.peer);
  if (peer == peers_.end() || !peer->second.requests) return false;
  auto& writer = *peer->second.requests;
  // Uses the sequence number the writer is expected to assign to this write, so a reply naming it
  // finds the pending entry.
  const std::int64_t sn = writer.last_sequence_number().value + 1;
  const auto guid = rtps::Guid{prefix_, ids::kTypeLookupRequestWriter}.to_bytes();
  std::copy(guid.begin(), guid.end(), request.request_id.writer_guid.begin());
  // Splits the 64-bit number; sn 5 gives high 0 and low 5.
  request.request_id.sn_high = static_cast<std::int32_t>(sn >> 32);
  request.request_id.sn_low = static_cast<std::uint32_t>(sn);
  request.instance_name = instance_name_for(res->second.peer);
  auto payload = types::encode_lookup_request(request);
  if (!payload) return false;
  auto datagrams = writer.write_with_heartbeat_stamped(*payload, std::nullopt);
  if (!datagrams) return false;
  for (auto& d : *datagrams) out.datagrams.push_back(std::move(d));
  ++counters_.requests_sent;
  // Each send records attempts 1 under its new key; tick raises the count again after a retry.
  pending_[{res->second.peer, sn}] = Pending{id, get_types, std::move(asked), std::move(request), now, 1};
  return true;
}

// At most one resolution runs per minimal hash, so a repeat announcement of the same type returns
// false.
bool TypeLookupService::resolve(const rtps::GuidPrefix& peer, const std::string& topic_name,
                                const std::string& type_name, std::span<const std::uint8_t> type_information,
                                std::chrono::nanoseconds now, TypeLookupOutput& out) {
  auto info = types::decode_type_information(type_information);
  if (!info || info->minimal.typeid_with_size.type_id.discriminator != types::ti::kMinimalHash) return false;
  const EquivalenceHash minimal = info->minimal.typeid_with_size.type_id.hash;
  for (const auto& [id, r] : resolutions_)
    if (r.minimal == minimal) return false;
  Resolution r;
  r.peer = peer;
  r.topic_name = topic_name;
  r.type_name = type_name;
  r.minimal = minimal;
  if (info->complete.typeid_with_size.type_id.discriminator == types::ti::kCompleteHash)
    r.complete = info->complete.typeid_with_size.type_id.hash;
  r.type_information.assign(type_information.begin(), type_information.end());
  // Keeps the listed minimal dependencies, capped at kDependencyLimit.
  for (const auto& d : info->minimal.dependent_typeids)
    if (d.type_id.discriminator == types::ti::kMinimalHash && r.dependencies.size() < kDependencyLimit)
      r.dependencies.insert(d.type_id.hash);
  // The announcement lists every dependency: nothing to ask about them.
  if (info->minimal.dependent_typeid_count >= 0 &&
      static_cast<std::size_t>(info->minimal.dependent_typeid_count) <=
          info->minimal.dependent_typeids.size())
    r.stage = Stage::Types;
  // Already known whole: nothing to ask.
  bool whole =
      registry_.get_minimal(minimal) != nullptr && (!r.complete || registry_.get_complete(*r.complete));
  // Transitive dependencies are checked only once the minimal and any complete object are already
  // present.
  if (whole)
    for (const auto& h : registry_.transitive_dependencies(minimal, kDependencyLimit))
      whole = whole && registry_.get_minimal(h) != nullptr;
  if (whole) {
    out.learned.push_back(LearnedType{peer, topic_name, type_name, minimal, r.type_information});
    return true;
  }
  auto p = peers_.find(peer);
  // Checked before any id is taken, so a refused resolution uses no id.
  if (p == peers_.end() || !p->second.requests || resolutions_.size() >= limits_.resolutions) return false;
  const std::uint64_t id = next_resolution_++;
  resolutions_.emplace(id, std::move(r));
  advance(id, now, out);
  // True when the resolution is still running after its first request, or when out holds a learned
  // type.
  return resolutions_.contains(id) || !out.learned.empty();
}

// Issues the next request of a resolution, or ends it once everything is known.
void TypeLookupService::advance(std::uint64_t id, std::chrono::nanoseconds now, TypeLookupOutput& out) {
  auto it = resolutions_.find(id);
  if (it == resolutions_.end()) return;
  Resolution& r = it->second;
  // Asks for the next page of dependencies of the minimal type, starting from r.continuation,
  // which is empty at first.
  if (r.stage == Stage::Dependencies) {
    types::TypeLookupRequest q;
    q.call = types::GetTypeDependenciesRequest{{TypeIdentifier::minimal(r.minimal)}, r.continuation};
    if (!send_request(id, std::move(q), false, {TypeIdentifier::minimal(r.minimal)}, now, out))
      finish(id, false, out);
    return;
  }
  std::vector<TypeIdentifier> missing;
  if (!registry_.get_minimal(r.minimal)) missing.push_back(TypeIdentifier::minimal(r.minimal));
  if (r.complete && !registry_.get_complete(*r.complete))
    missing.push_back(TypeIdentifier::complete(*r.complete));
  for (const auto& h : r.dependencies)
    if (!registry_.get_minimal(h)) missing.push_back(TypeIdentifier::minimal(h));
  // Everything is known, so the type is reported as learned.
  if (missing.empty()) {
    finish(id, true, out);
    return;
  }
  // Ids past kTypesPerRequest wait for the next round, which take_reply starts by calling advance
  // again.
  if (missing.size() > kTypesPerRequest) missing.resize(kTypesPerRequest);
  types::TypeLookupRequest q;
  q.call = types::GetTypesRequest{missing};
  if (!send_request(id, std::move(q), true, missing, now, out)) finish(id, false, out);
}

// Erasing its pending entries means late replies for this resolution find no match and are counted
// as dropped.
void TypeLookupService::finish(std::uint64_t id, bool learned, TypeLookupOutput& out) {
  auto it = resolutions_.find(id);
  if (it == resolutions_.end()) return;
  if (learned) {
    const Resolution& r = it->second;
    out.learned.push_back(LearnedType{r.peer, r.topic_name, r.type_name, r.minimal, r.type_information});
  } else {
    ++counters_.resolutions_failed;
  }
  std::erase_if(pending_, [&](const auto& e) { return e.second.resolution == id; });
  resolutions_.erase(it);
}

void TypeLookupService::take_reply(const rtps::GuidPrefix& from, const rtps::DeliveredSample& sample,
                                   std::chrono::nanoseconds now, TypeLookupOutput& out) {
  auto reply = types::decode_lookup_reply(sample.payload.span());
  if (!reply) {
    ++counters_.replies_dropped;
    return;
  }
  const bool get_types = std::holds_alternative<types::GetTypesResult>(reply->result);
  // The reply names the request it answers. Some peers name their own reply there instead; from those, a
  // reply of the kind the oldest outstanding request to them asked for is taken as its answer.
  auto match = pending_.end();
  const auto ours = rtps::Guid{prefix_, ids::kTypeLookupRequestWriter}.to_bytes();
  // Our own request writer's GUID means the reply names our request, so it is looked up by exact
  // sequence number.
  if (reply->related_request.writer_guid == ours) {
    match = pending_.find({from, reply->related_request.sequence()});
  } else {
    // Keys sort by prefix and then sequence number, so this scan starts at the peer's oldest
    // pending request.
    for (auto it = pending_.lower_bound({from, std::numeric_limits<std::int64_t>::min()});
         it != pending_.end() && it->first.first == from; ++it) {
      if (it->second.get_types == get_types) {
        match = it;
        break;
      }
    }
  }
  // The kind check also covers the exact match, so a types reply cannot answer a dependencies
  // request.
  if (match == pending_.end() || match->second.get_types != get_types || reply->return_code != 0 ||
      reply->remote_exception != 0) {
    ++counters_.replies_dropped;
    return;
  }
  // Copied out before erasing, because erasing invalidates match.
  const Pending pending = std::move(match->second);
  pending_.erase(match);
  ++counters_.replies_accepted;
  auto res = resolutions_.find(pending.resolution);
  // The resolution may already be gone; the reply is then only counted.
  if (res == resolutions_.end()) return;
  Resolution& r = res->second;
  if (get_types) {
    bool any = false;
    for (const auto& t : std::get<types::GetTypesResult>(reply->result).types) {
      // Only what was asked for, and only under the hash it really has.
      if (std::find(pending.asked.begin(), pending.asked.end(), t.type_id) == pending.asked.end()) continue;
      auto computed = types::identifier_of(t.object);
      if (!computed || *computed != t.type_id) {
        ++counters_.objects_bad_hash;
        continue;
      }
      // add_type also returns the identifier for an object it already held, so that counts as
      // usable.
      if (add_type(t.object)) any = true;
    }
    // Nothing usable came back: asking again would bring the same.
    if (!any) {
      finish(pending.resolution, false, out);
      return;
    }
    // Dependencies of what arrived that the peer had not listed (a peer may list a subset).
    for (const auto& h : registry_.transitive_dependencies(r.minimal, kDependencyLimit))
      if (r.dependencies.size() < kDependencyLimit) r.dependencies.insert(h);
  } else {
    const auto& deps = std::get<types::GetTypeDependenciesReply>(reply->result);
    for (const auto& d : deps.dependent_typeids)
      if (d.type_id.discriminator == types::ti::kMinimalHash && r.dependencies.size() < kDependencyLimit)
        r.dependencies.insert(d.type_id.hash);
    // A continuation point that does not move on would loop for ever.
    if (!deps.continuation_point.bytes.empty() && deps.continuation_point != r.continuation &&
        !deps.dependent_typeids.empty()) {
      r.continuation = deps.continuation_point;
    } else {
      // An empty, repeated or entry-less page ends paging, and the missing types are asked for
      // next.
      r.stage = Stage::Types;
    }
  }
  // Sends the next request, or finishes the resolution once nothing is missing.
  advance(pending.resolution, now, out);
}

// Runs every peer writer's and both readers' periodic traffic, then retries or ends requests that
// got no reply within limits_.reply_timeout.
void TypeLookupService::tick(std::chrono::nanoseconds now, TypeLookupOutput& out) {
  for (auto& [prefix, peer] : peers_) {
    if (peer.requests) append(out.datagrams, peer.requests->tick(now));
    if (peer.replies) append(out.datagrams, peer.replies->tick(now));
  }
  append(out.datagrams, request_reader_.tick_outbound(now));
  append(out.datagrams, reply_reader_.tick_outbound(now));
  // Keys are collected first because send_request and finish change pending_ while the loop runs.
  std::vector<PendingKey> overdue;
  for (const auto& [key, p] : pending_)
    if (now - p.sent_at >= limits_.reply_timeout) overdue.push_back(key);
  for (const auto& key : overdue) {
    auto it = pending_.find(key);
    // A finish earlier in this loop may already have erased this entry.
    if (it == pending_.end()) continue;
    Pending p = std::move(it->second);
    pending_.erase(it);
    // With a limit of 3, the first send and two retries happen, and the third timeout ends the
    // resolution as failed.
    if (p.attempts >= limits_.attempts) {
      finish(p.resolution, false, out);
      continue;
    }
    const auto attempts = p.attempts + 1;
    if (send_request(p.resolution, p.request, p.get_types, p.asked, now, out)) {
      // The resend recorded a new entry with attempts 1 under the writer's latest sequence number;
      // that entry is found here and given the raised count.
      auto again = pending_.find({key.first, peers_.at(key.first).requests->last_sequence_number().value});
      if (again != pending_.end()) again->second.attempts = attempts;
    } else {
      finish(p.resolution, false, out);
    }
  }
}

}  // namespace vorlane::dcps

/*
 * Turns discovery data into builtin-topic records, serializes them into a compact little-endian
 * byte layout, and pushes them onto one queue per record kind for builtin readers. Each record
 * type has from_wire to copy fields from discovery data, encode built on Encoder, and decode built
 * on Decoder, and encode and decode must handle the fields in exactly the same order. Encoding
 * failures show up only as the error from finish, and decoding failures only through ok() and
 * at_end(), checked once after the whole record is read. BuiltinSinks sends each record to its
 * queue keyed by the record's key, while lifecycle pushes carry only a key and a disposed marker.
 */
#include "vorlane/dcps/builtin_topics.hpp"

#include <algorithm>
#include <new>

#include "vorlane/types/type_lookup_rpc.hpp"

namespace vorlane::dcps {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// What a decoded sequence may claim before its bytes are checked: a corrupt count must not reserve memory.
constexpr std::uint32_t kMaxDecodedItems = 1u << 16;

// Computes 64-bit FNV-1a over the bytes of text, starting from h, so a second call can continue
// from the first call's hash.
std::uint64_t fnv1a(std::uint64_t h, std::string_view text) {
  for (const char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

// Little-endian, no padding, no header.
class Encoder {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void key(const BuiltinKey& k) { out_.insert(out_.end(), k.begin(), k.end()); }
  void duration(const rtps::Duration& d) {
    u32(static_cast<std::uint32_t>(d.seconds));
    u32(d.fraction);
  }
  // Writes a u32 length prefix and then the raw bytes, with no terminator: "ab" becomes 02 00 00
  // 00 61 62.
  void string(std::string_view s) {
    if (!length(s.size(), BuiltinLength::String)) return;
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void bytes(std::span<const std::uint8_t> b) {
    if (!length(b.size(), BuiltinLength::Bytes)) return;
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void strings(const std::vector<std::string>& list) {
    if (!length(list.size(), BuiltinLength::Sequence)) return;
    for (const auto& s : list) string(s);
  }
  // Each locator takes 24 bytes: kind and port as u32 each, then the 16 address bytes.
  void locators(const std::vector<rtps::Locator>& list) {
    if (!length(list.size(), BuiltinLength::Sequence)) return;
    for (const auto& l : list) {
      u32(static_cast<std::uint32_t>(l.kind));
      u32(l.port);
      out_.insert(out_.end(), l.address.begin(), l.address.end());
    }
  }
  void representations(const std::vector<std::int16_t>& ids) {
    if (!length(ids.size(), BuiltinLength::Sequence)) return;
    for (const auto id : ids) u16(static_cast<std::uint16_t>(id));
  }

  // Rvalue-qualified so the buffer is moved out; after a length error the bytes written so far are
  // dropped and only the first error message is returned.
  std::expected<std::vector<std::uint8_t>, std::string> finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(out_);
  }

 private:
  // The error is sticky: once set, every later length-prefixed field writes nothing, though
  // fixed-width fields still append, and finish discards the buffer anyway.
  bool length(std::size_t n, BuiltinLength kind) {
    if (error_) return false;
    auto len = builtin_length(n, kind);
    if (!len) {
      error_ = std::move(len.error());
      return false;
    }
    u32(*len);
    return true;
  }

  std::vector<std::uint8_t> out_;
  std::optional<std::string> error_;
};

// Reads the Encoder's layout from a span it does not own, so those bytes must outlive the Decoder.
// A failed read clears ok_ for good and returns zero or empty, so callers can read a whole record
// unchecked and test ok() once at the end.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}

  bool ok() const { return ok_; }
  bool at_end() const { return at_ == in_.size(); }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return in_[at_++];
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    const auto v = static_cast<std::uint16_t>(in_[at_] | (in_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(in_[at_ + static_cast<std::size_t>(i)]) << (8 * i);
    at_ += 4;
    return v;
  }
  BuiltinKey key() {
    BuiltinKey k{};
    if (!need(16)) return k;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at_), 16, k.begin());
    at_ += 16;
    return k;
  }
  // The seconds go into s first so the two u32 reads happen in wire order, seconds before
  // fraction.
  rtps::Duration duration() {
    const auto s = static_cast<std::int32_t>(u32());
    return rtps::Duration{s, u32()};
  }
  std::string string() {
    const std::uint32_t n = u32();
    // The claimed length is checked against the bytes actually left before anything is allocated,
    // so a corrupt length such as 0xFFFFFFFF fails here instead of reserving memory.
    if (!need(n)) return {};
    std::string s(reinterpret_cast<const char*>(in_.data() + at_), n);
    at_ += n;
    return s;
  }
  std::vector<std::uint8_t> bytes() {
    const std::uint32_t n = u32();
    if (!need(n)) return {};
    std::vector<std::uint8_t> b(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                                in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return b;
  }
  std::vector<std::string> strings() {
    std::vector<std::string> out;
    const std::uint32_t n = count();
    // The loop stops at the first failed read, so a bad element cannot make it run through the
    // rest of a large count.
    for (std::uint32_t i = 0; i < n && ok_; ++i) out.push_back(string());
    return out;
  }
  std::vector<rtps::Locator> locators() {
    std::vector<rtps::Locator> out;
    const std::uint32_t n = count();
    for (std::uint32_t i = 0; i < n && ok_; ++i) {
      rtps::Locator l;
      l.kind = static_cast<rtps::LocatorKind>(static_cast<std::int32_t>(u32()));
      l.port = u32();
      // A truncated address ends the list without pushing the half-read locator; ok_ is already
      // false, so the record is rejected.
      if (!need(16)) break;
      std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at_), 16, l.address.begin());
      at_ += 16;
      out.push_back(l);
    }
    return out;
  }
  std::vector<std::int16_t> representations() {
    std::vector<std::int16_t> out;
    const std::uint32_t n = count();
    for (std::uint32_t i = 0; i < n && ok_; ++i) out.push_back(static_cast<std::int16_t>(u16()));
    return out;
  }

 private:
  // Counts above kMaxDecodedItems fail the decode and return zero, so the caller's loop does
  // nothing.
  std::uint32_t count() {
    const std::uint32_t n = u32();
    if (n > kMaxDecodedItems) ok_ = false;
    return ok_ ? n : 0;
  }
  bool need(std::size_t n) {
    // at_ never exceeds in_.size(), so this subtraction cannot wrap.
    if (!ok_ || in_.size() - at_ < n) ok_ = false;
    return ok_;
  }

  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The type hash comes from the type identifier when that is a minimal or complete hash. Otherwise
// it comes from the minimal hash inside a TypeInformation that decodes. Otherwise it stays unset.
void fill_endpoint(BuiltinEndpointFields& out, const rtps::EndpointBuiltinTopicData& d) {
  out.key = builtin_key(d.endpoint_guid);
  out.participant_key = builtin_key(d.participant_guid);
  out.topic_name = d.topic_name;
  out.type_name = d.type_name;
  out.durability = static_cast<std::uint8_t>(d.durability);
  out.reliability = static_cast<std::uint8_t>(d.reliability.kind);
  out.ownership = static_cast<std::uint8_t>(d.ownership);
  out.liveliness = static_cast<std::uint8_t>(d.liveliness.kind);
  out.deadline = d.deadline;
  out.lease_duration = d.liveliness.lease_duration;
  out.partitions = d.partition;
  out.user_data = d.user_data;
  out.topic_data = d.topic_data;
  out.group_data = d.group_data;
  out.data_representation = d.data_representation;
  if (d.type_identifier && (d.type_identifier->discriminator == types::ti::kMinimalHash ||
                            d.type_identifier->discriminator == types::ti::kCompleteHash)) {
    out.type_hash_kind = d.type_identifier->discriminator;
    out.type_hash = d.type_identifier->hash;
  } else if (d.type_information) {
    // Other vendors name the type by the minimal hash inside their TypeInformation.
    if (auto info = types::decode_type_information(*d.type_information);
        info && info->minimal.typeid_with_size.type_id.discriminator == types::ti::kMinimalHash) {
      out.type_hash_kind = types::ti::kMinimalHash;
      out.type_hash = info->minimal.typeid_with_size.type_id.hash;
    }
  }
  out.unicast_locators = d.unicast_locators;
}

// The field order here is the wire layout and must match decode_endpoint exactly.
void encode_endpoint(Encoder& e, const BuiltinEndpointFields& d) {
  e.key(d.key);
  e.key(d.participant_key);
  e.string(d.topic_name);
  e.string(d.type_name);
  e.u8(d.durability);
  e.u8(d.reliability);
  e.u8(d.ownership);
  e.u8(d.liveliness);
  e.duration(d.deadline);
  e.duration(d.lease_duration);
  e.strings(d.partitions);
  e.bytes(d.user_data);
  e.bytes(d.topic_data);
  e.bytes(d.group_data);
  e.representations(d.data_representation);
  // A kind byte of 0 means no hash follows; otherwise the hash bytes come right after it.
  e.u8(d.type_hash ? d.type_hash_kind : 0);
  if (d.type_hash) {
    for (const auto b : *d.type_hash) e.u8(b);
  }
  e.locators(d.unicast_locators);
}

void decode_endpoint(Decoder& r, BuiltinEndpointFields& d) {
  d.key = r.key();
  d.participant_key = r.key();
  d.topic_name = r.string();
  d.type_name = r.string();
  d.durability = r.u8();
  d.reliability = r.u8();
  d.ownership = r.u8();
  d.liveliness = r.u8();
  d.deadline = r.duration();
  d.lease_duration = r.duration();
  d.partitions = r.strings();
  d.user_data = r.bytes();
  d.topic_data = r.bytes();
  d.group_data = r.bytes();
  d.data_representation = r.representations();
  d.type_hash_kind = r.u8();
  // Any nonzero kind makes the decoder read a hash, so this one byte alone decides whether hash
  // bytes are present.
  if (d.type_hash_kind != 0) {
    types::EquivalenceHash h{};
    for (auto& b : h) b = r.u8();
    d.type_hash = h;
  }
  d.unicast_locators = r.locators();
}

// The sample spans the whole encoded buffer, and its key hash is the record key, so samples about
// the same entity carry the same key hash.
UserSample sample_of(std::vector<std::uint8_t> bytes, const BuiltinKey& key) {
  UserSample s;
  s.range_end = bytes.size();
  s.data = rtps::SharedBytes(std::move(bytes));
  s.key_hash = key;
  return s;
}

template <typename Record>
std::expected<void, DdsError> push_record(BuiltinQueue& queue, const Record& record) {
  // An encode error becomes a wire error, and nothing is queued.
  auto bytes = record.encode();
  if (!bytes) return std::unexpected(DdsError::wire_error(bytes.error()));
  return queue.push(sample_of(std::move(*bytes), record.key));
}

}  // namespace

// Lengths up to 0xFFFFFFFF fit the u32 prefix. Beyond that, the kind only chooses the error
// message, and Sequence uses the fallback message.
std::expected<std::uint32_t, std::string> builtin_length(std::size_t n, BuiltinLength kind) {
  if (static_cast<std::uint64_t>(n) <= 0xFFFFFFFFULL) return static_cast<std::uint32_t>(n);
  switch (kind) {
    case BuiltinLength::String:
      return std::unexpected("builtin-topic string > 4 GiB");
    case BuiltinLength::Bytes:
      return std::unexpected("builtin-topic bytes > 4 GiB");
    case BuiltinLength::Sequence:
      break;
  }
  return std::unexpected("builtin-topic seq len > 4 GiB");
}

// Bytes 0–7 hold the hash of the topic name and bytes 8–15 the hash continued over the type name,
// both little-endian. Two topics with the same name but different types therefore share the first
// eight bytes.
BuiltinKey topic_key(std::string_view topic_name, std::string_view type_name) {
  const std::uint64_t name_hash = fnv1a(kFnvOffset, topic_name);
  const std::uint64_t both_hash = fnv1a(name_hash, type_name);
  BuiltinKey k{};
  for (std::size_t i = 0; i < 8; ++i) {
    k[i] = static_cast<std::uint8_t>(name_hash >> (8 * i));
    k[8 + i] = static_cast<std::uint8_t>(both_hash >> (8 * i));
  }
  return k;
}

BuiltinKey builtin_key(const rtps::Guid& guid) {
  return guid.to_bytes();
}

// ---- records -------------------------------------------------------------------------------------

ParticipantBuiltinTopicData ParticipantBuiltinTopicData::from_wire(
    const rtps::ParticipantBuiltinTopicData& d) {
  ParticipantBuiltinTopicData p;
  p.key = builtin_key(d.participant_guid);
  p.user_data = d.user_data;
  p.vendor = d.vendor_id;
  p.lease_duration = d.lease_duration;
  // Gives zero to two locators: metatraffic unicast first, then default unicast, each only when
  // discovery supplied it.
  if (d.metatraffic_unicast_locator) p.locators.push_back(*d.metatraffic_unicast_locator);
  if (d.default_unicast_locator) p.locators.push_back(*d.default_unicast_locator);
  return p;
}

std::expected<std::vector<std::uint8_t>, std::string> ParticipantBuiltinTopicData::encode() const {
  Encoder e;
  e.key(key);
  e.bytes(user_data);
  e.u8(vendor.bytes[0]);
  e.u8(vendor.bytes[1]);
  e.duration(lease_duration);
  e.locators(locators);
  return std::move(e).finish();
}

std::optional<ParticipantBuiltinTopicData> ParticipantBuiltinTopicData::decode(
    std::span<const std::uint8_t> in) {
  Decoder r(in);
  ParticipantBuiltinTopicData p;
  p.key = r.key();
  p.user_data = r.bytes();
  p.vendor.bytes[0] = r.u8();
  p.vendor.bytes[1] = r.u8();
  p.lease_duration = r.duration();
  p.locators = r.locators();
  // Trailing bytes reject the record just as a short read does.
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return p;
}

// Copies the shared endpoint fields, then the two fields only publications have.
PublicationBuiltinTopicData PublicationBuiltinTopicData::from_wire(
    const rtps::PublicationBuiltinTopicData& d) {
  PublicationBuiltinTopicData p;
  fill_endpoint(p, d);
  p.ownership_strength = d.ownership_strength;
  p.lifespan = d.lifespan;
  return p;
}

std::expected<std::vector<std::uint8_t>, std::string> PublicationBuiltinTopicData::encode() const {
  Encoder e;
  encode_endpoint(e, *this);
  // A negative strength travels as its two's-complement u32 and comes back unchanged through the
  // cast in decode.
  e.u32(static_cast<std::uint32_t>(ownership_strength));
  e.duration(lifespan);
  return std::move(e).finish();
}

std::optional<PublicationBuiltinTopicData> PublicationBuiltinTopicData::decode(
    std::span<const std::uint8_t> in) {
  Decoder r(in);
  PublicationBuiltinTopicData p;
  decode_endpoint(r, p);
  p.ownership_strength = static_cast<std::int32_t>(r.u32());
  p.lifespan = r.duration();
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return p;
}

SubscriptionBuiltinTopicData SubscriptionBuiltinTopicData::from_wire(
    const rtps::SubscriptionBuiltinTopicData& d) {
  SubscriptionBuiltinTopicData s;
  fill_endpoint(s, d);
  return s;
}

std::expected<std::vector<std::uint8_t>, std::string> SubscriptionBuiltinTopicData::encode() const {
  Encoder e;
  encode_endpoint(e, *this);
  return std::move(e).finish();
}

std::optional<SubscriptionBuiltinTopicData> SubscriptionBuiltinTopicData::decode(
    std::span<const std::uint8_t> in) {
  Decoder r(in);
  SubscriptionBuiltinTopicData s;
  decode_endpoint(r, s);
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return s;
}

// The key comes from topic_key, so a publication and a subscription with the same name and type
// yield the same topic key.
TopicBuiltinTopicData TopicBuiltinTopicData::from_publication(const PublicationBuiltinTopicData& p) {
  return TopicBuiltinTopicData{topic_key(p.topic_name, p.type_name), p.topic_name, p.type_name, p.durability,
                               p.reliability};
}

TopicBuiltinTopicData TopicBuiltinTopicData::from_subscription(const SubscriptionBuiltinTopicData& s) {
  return TopicBuiltinTopicData{topic_key(s.topic_name, s.type_name), s.topic_name, s.type_name, s.durability,
                               s.reliability};
}

std::expected<std::vector<std::uint8_t>, std::string> TopicBuiltinTopicData::encode() const {
  Encoder e;
  e.key(key);
  e.string(name);
  e.string(type_name);
  e.u8(durability);
  e.u8(reliability);
  return std::move(e).finish();
}

std::optional<TopicBuiltinTopicData> TopicBuiltinTopicData::decode(std::span<const std::uint8_t> in) {
  Decoder r(in);
  TopicBuiltinTopicData t;
  t.key = r.key();
  t.name = r.string();
  t.type_name = r.string();
  t.durability = r.u8();
  t.reliability = r.u8();
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return t;
}

MatchQos match_qos_of(const BuiltinEndpointFields& d) {
  MatchQos q;
  q.durability = d.durability;
  q.deadline_ns = d.deadline.to_nanoseconds();
  q.liveliness_kind = d.liveliness;
  q.lease_ns = d.lease_duration.to_nanoseconds();
  q.ownership = d.ownership;
  q.partition = d.partitions;
  // Only the Reliable kind counts as reliable; any other byte gives false.
  q.reliable = d.reliability == static_cast<std::uint8_t>(rtps::ReliabilityKind::Reliable);
  if (d.type_hash) {
    // Any nonzero kind other than the complete hash is treated as minimal.
    q.type_identifier = d.type_hash_kind == types::ti::kCompleteHash
                            ? types::TypeIdentifier::complete(*d.type_hash)
                            : types::TypeIdentifier::minimal(*d.type_hash);
  }
  return q;
}

// ---- queues --------------------------------------------------------------------------------------

std::expected<void, DdsError> BuiltinQueue::push(BuiltinEntry entry) {
  std::lock_guard lock(mutex_);
  // Once poisoned, every later push fails. take_all and size still work, and nothing here clears
  // the flag.
  if (poisoned_) return std::unexpected(DdsError::precondition_not_met("builtin sink mutex poisoned"));
  try {
    entries_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    poisoned_ = true;
    return std::unexpected(DdsError::precondition_not_met("builtin sink mutex poisoned"));
  }
  return {};
}

std::vector<BuiltinEntry> BuiltinQueue::take_all() {
  // Entries are swapped out under the lock and moved into the vector after it is released, so
  // pushers wait only for the swap.
  std::deque<BuiltinEntry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t BuiltinQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void BuiltinQueue::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

// Subscription, and any value outside the named kinds, resolve to the subscription queue.
BuiltinQueue& BuiltinSinks::queue(BuiltinQueueKind kind) const {
  switch (kind) {
    case BuiltinQueueKind::Participant:
      return *participant;
    case BuiltinQueueKind::Topic:
      return *topic;
    case BuiltinQueueKind::Publication:
      return *publication;
    case BuiltinQueueKind::Subscription:
      break;
  }
  return *subscription;
}

std::expected<void, DdsError> BuiltinSinks::push_participant(const ParticipantBuiltinTopicData& data) const {
  return push_record(*participant, data);
}

std::expected<void, DdsError> BuiltinSinks::push_topic(const TopicBuiltinTopicData& data) const {
  return push_record(*topic, data);
}

std::expected<void, DdsError> BuiltinSinks::push_publication(const PublicationBuiltinTopicData& data) const {
  return push_record(*publication, data);
}

std::expected<void, DdsError> BuiltinSinks::push_subscription(
    const SubscriptionBuiltinTopicData& data) const {
  return push_record(*subscription, data);
}

std::expected<void, DdsError> BuiltinSinks::push_lifecycle(BuiltinQueueKind kind,
                                                           const BuiltinKey& key) const {
  // A lifecycle entry carries only the key and the disposed marker, with no encoded record.
  return queue(kind).push(BuiltinLifecycle{key, kBuiltinDisposed});
}

}  // namespace vorlane::dcps

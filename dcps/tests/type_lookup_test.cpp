// The type lookup endpoints of two participants talking to each other datagram by datagram (no sockets):
// paging, resolution of a type with many dependencies, and what a requester or a replier cannot make the
// other keep.
#include "vorlane/dcps/type_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include "vorlane/rtps/datagram.hpp"

namespace vorlane::dcps {
namespace {

#include "../../types/tests/fixtures/fastdds_type_lookup.inc"

// Reads the text two characters at a time as one base-16 byte. A trailing odd character is skipped
// because the loop needs i + 1 < size, so "0a1" gives {0x0a}. std::stoi throws on a pair that is
// not hex.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

using namespace std::chrono_literals;
namespace ids = rtps::entity_ids;
namespace bits = rtps::builtin_endpoint;
using types::TypeIdentifier;

// The four type lookup endpoints together. participant() adds them by default, so a service sees
// the peer as having lookup endpoints. Passing 0 instead, as the ignoring test does, leaves them
// out.
constexpr std::uint32_t kLookupBits = bits::kTypeLookupRequestWriter | bits::kTypeLookupRequestReader |
                                      bits::kTypeLookupReplyWriter | bits::kTypeLookupReplyReader;

// Every byte of the prefix is b, so 0xA1 and 0xB2 give two participants that differ in every byte.
rtps::GuidPrefix prefix_of(std::uint8_t b) {
  rtps::GuidPrefix p{};
  p.bytes.fill(b);
  return p;
}

// Always 127.0.0.1. Pair::pump reads only the port, sending port 1 to service a and any other port
// to b.
rtps::Locator locator_of(std::uint32_t port) {
  return rtps::Locator::udp_v4({127, 0, 0, 1}, port);
}

// The set always includes 0x3F, and `set` decides which lookup endpoint bits are ORed on top.
rtps::ParticipantBuiltinTopicData participant(const rtps::GuidPrefix& p, std::uint32_t port,
                                              std::uint32_t set = kLookupBits) {
  rtps::ParticipantBuiltinTopicData pd;
  pd.participant_guid = rtps::Guid{p, ids::kParticipant};
  pd.metatraffic_unicast_locator = locator_of(port);
  pd.builtin_endpoint_set = 0x3F | set;
  return pd;
}

// A single literal with the given value. Different values give different objects and so different
// hashes, which add_wide_struct relies on for n distinct dependencies.
types::MinimalTypeObject enumeration(std::int32_t value) {
  types::MinimalEnumeratedType e;
  e.literal_seq.push_back({.common = {.value = value}, .name_hash = {1, 2, 3, 4}});
  return {e};
}

// A final struct with one member of each of `n` distinct enumerations; returns its minimal hash.
types::EquivalenceHash add_wide_struct(TypeLookupService& s, std::int32_t n) {
  // Final struct whose members each refer to an enumeration by the identifier add_type returned.
  // Each enumeration is therefore added before the struct, and the registry ends with n + 1
  // minimal objects.
  types::MinimalStructType st{.struct_flags = types::flags::kIsFinal};
  for (std::int32_t i = 0; i < n; ++i) {
    auto id = s.add_type(types::TypeObject{enumeration(i)});
    EXPECT_TRUE(id);
    st.member_seq.push_back({.common = {.member_id = static_cast<std::uint32_t>(i), .member_type_id = *id},
                             .name_hash = {0, 0, 0, static_cast<std::uint8_t>(i)}});
  }
  auto id = s.add_type(types::TypeObject{types::MinimalTypeObject{st}});
  EXPECT_TRUE(id);
  // The struct's hash, i.e. the top of the dependency tree that the tests resolve or page through.
  return id->hash;
}

// Names only the top identifier and a dependency count, with no dependent identifiers listed. A
// resolver given this must fetch the dependencies with GetTypeDependencies requests.
std::vector<std::uint8_t> information_of(const types::EquivalenceHash& h, std::int32_t dependency_count) {
  types::TypeInformation info;
  info.minimal.typeid_with_size.type_id = TypeIdentifier::minimal(h);
  info.minimal.dependent_typeid_count = dependency_count;
  auto b = types::encode_type_information(info);
  EXPECT_TRUE(b);
  return *b;
}

// Reads up to the first 8 bytes little-endian. {100,0,0,0} gives 100, and {0x2c,1,0,...} gives
// 0x2c + 256 = 300, which is past 250 dependencies.
std::uint64_t offset_in(const types::ContinuationPoint& cp) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < cp.bytes.size(); ++i) v |= std::uint64_t{cp.bytes[i]} << (8 * i);
  return v;
}

// Two services on ports 1 and 2: datagrams go to whichever the target names, in order, up to a bound.
struct Pair {
  // Both services run in one thread with no sockets. wire is a FIFO holding what either of them
  // sends, and learned_by_a collects the types a finishes resolving.
  TypeLookupService a{prefix_of(0xA1), rtps::kOwnVendorId};
  TypeLookupService b{prefix_of(0xB2), rtps::kOwnVendorId};
  std::deque<rtps::OutboundDatagram> wire;
  std::vector<LearnedType> learned_by_a;
  std::size_t delivered = 0;

  // Each side learns of the other with the lookup bits set: a hears of b at port 2, b of a at port
  // 1. These are the same ports pump routes on.
  Pair() {
    a.add_participant(participant(prefix_of(0xB2), 2));
    b.add_participant(participant(prefix_of(0xA1), 1));
  }
  // Moves the datagrams onto the wire and resets `out` for reuse. Learned types are kept only for
  // a, the only side that resolves here.
  void take(TypeLookupOutput& out, bool from_a) {
    for (auto& d : out.datagrams) wire.push_back(std::move(d));
    if (from_a)
      for (auto& l : out.learned) learned_by_a.push_back(std::move(l));
    out = {};
  }
  // Replies produced while handling a datagram go to the back of the queue, so one call runs a
  // whole request/reply exchange until nothing is left to send. The 10000 cap stops an endless
  // ping-pong, and datagrams without targets are dropped.
  void pump(std::chrono::nanoseconds now) {
    for (std::size_t i = 0; i < 10000 && !wire.empty(); ++i) {
      auto d = std::move(wire.front());
      wire.pop_front();
      if (!d.targets) continue;
      for (const auto& l : *d.targets) {
        TypeLookupService& to = l.port == 1 ? a : b;
        // Built with the receiving participant's own prefix, so each copy is parsed as the target
        // side would parse it.
        const rtps::MessageReceiver rx(l.port == 1 ? prefix_of(0xA1) : prefix_of(0xB2));
        TypeLookupOutput out;
        (void)rx.receive(d.bytes, [&](const rtps::ReceiverState& st, const rtps::ParsedSubmessage& sub) {
          to.handle_submessage(st, sub, now, out);
        });
        ++delivered;
        take(out, l.port == 1);
      }
    }
  }
};

// 250 dependencies come back as pages of 100, 100 and 50. The loop feeds each continuation point
// into the next request and stops on an empty one, capped at 4 pages.
TEST(TypeLookupService, PagesDependenciesByOneHundredWithContinuationPoints) {
  TypeLookupService s(prefix_of(1), rtps::kOwnVendorId);
  const auto top = add_wide_struct(s, 250);
  types::GetTypeDependenciesRequest q{{TypeIdentifier::minimal(top)}, {}};
  std::vector<std::size_t> sizes;
  std::vector<std::uint64_t> points;
  std::set<types::EquivalenceHash> seen;
  for (int page = 0; page < 4; ++page) {
    auto r = s.answer_get_dependencies(q);
    sizes.push_back(r.dependent_typeids.size());
    for (const auto& d : r.dependent_typeids) {
      EXPECT_EQ(d.type_id.discriminator, types::ti::kMinimalHash);
      EXPECT_GT(d.typeobject_serialized_size, 0u);
      seen.insert(d.type_id.hash);
    }
    // An empty continuation point marks the last page, so only two points (100 and 200) are
    // recorded.
    if (r.continuation_point.bytes.empty()) break;
    points.push_back(offset_in(r.continuation_point));
    q.continuation_point = r.continuation_point;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(points, (std::vector<std::uint64_t>{100, 200}));
  EXPECT_EQ(seen.size(), 250u);

  // A short continuation point starts over; one past the end gives nothing.
  q.continuation_point.bytes = {100, 0, 0, 0};
  EXPECT_EQ(s.answer_get_dependencies(q).dependent_typeids.size(), 100u);
  // Offset 0x12c = 300, beyond the 250 dependencies.
  q.continuation_point.bytes = {0x2c, 1, 0, 0, 0, 0, 0, 0};
  auto past = s.answer_get_dependencies(q);
  EXPECT_TRUE(past.dependent_typeids.empty());
  EXPECT_TRUE(past.continuation_point.bytes.empty());
}

// b holds the 250-dependency type and a resolves it across the pair. Each round pumps the wire,
// advances time by 50 ms and ticks both services so retries and timeouts can run, for up to 50
// rounds.
TEST(TypeLookupService, ResolvesATypeWithManyDependenciesFromAPeer) {
  Pair p;
  const auto top = add_wide_struct(p.b, 250);
  TypeLookupOutput out;
  // The announcement lists none of the 250 dependencies: they are asked for, page by page.
  ASSERT_TRUE(p.a.resolve(prefix_of(0xB2), "T", "Wide", information_of(top, 250), 0ns, out));
  p.take(out, true);
  auto now = 0ns;
  for (int round = 0; round < 50 && p.learned_by_a.empty(); ++round) {
    p.pump(now);
    now += 50ms;
    TypeLookupOutput t;
    p.a.tick(now, t);
    p.take(t, true);
    TypeLookupOutput u;
    p.b.tick(now, u);
    p.take(u, false);
  }
  ASSERT_EQ(p.learned_by_a.size(), 1u);
  EXPECT_EQ(p.learned_by_a[0].minimal, top);
  EXPECT_EQ(p.learned_by_a[0].topic_name, "T");
  // 250 enumerations plus the struct.
  EXPECT_EQ(p.a.registry().minimal_count(), 251u);
  // Three pages of dependencies, then 251 objects in requests of at most 100.
  EXPECT_EQ(p.a.counters().requests_sent, 6u);
  EXPECT_EQ(p.b.counters().requests_answered, 6u);
  EXPECT_EQ(p.a.counters().replies_accepted, 6u);
  EXPECT_EQ(p.a.pending_requests(), 0u);
  EXPECT_EQ(p.a.resolutions_in_progress(), 0u);
  // What was learned is served on: b's objects came back under the same hashes.
  EXPECT_EQ(p.a.answer_get_types({{TypeIdentifier::minimal(top)}}).types.size(), 1u);
}

// A peer's reply writer, to hand crafted replies to `a`.
struct FakeReplier {
  rtps::ReliableWriter writer;
  // The lambda builds the writer config in place: the writer is self's reply writer, and its one
  // reader proxy is `to`'s reply reader at port 1.
  explicit FakeReplier(const rtps::GuidPrefix& self, const rtps::GuidPrefix& to)
      : writer([&] {
          rtps::ReliableWriterConfig c;
          c.writer_guid = rtps::Guid{self, ids::kTypeLookupReplyWriter};
          rtps::ReaderProxy proxy;
          proxy.remote_reader_guid = rtps::Guid{to, ids::kTypeLookupReplyReader};
          proxy.unicast_locators = {locator_of(1)};
          c.reader_proxies.push_back(proxy);
          return c;
        }()) {}
  // Encodes the reply, writes it with a heartbeat and hands each datagram straight to `a` at time
  // 0, parsed under own_of_a.
  void send(TypeLookupService& a, const rtps::GuidPrefix& own_of_a, const types::TypeLookupReply& reply) {
    auto payload = types::encode_lookup_reply(reply);
    ASSERT_TRUE(payload);
    auto datagrams = writer.write_with_heartbeat_stamped(*payload, std::nullopt);
    ASSERT_TRUE(datagrams);
    for (const auto& d : *datagrams) {
      const rtps::MessageReceiver rx(own_of_a);
      TypeLookupOutput out;
      (void)rx.receive(d.bytes, [&](const rtps::ReceiverState& st, const rtps::ParsedSubmessage& sub) {
        a.handle_submessage(st, sub, 0ns, out);
      });
    }
  }
};

// Parses the datagrams as b (0xB2) would and returns the first DATA whose payload decodes as a
// lookup request. If none does, it records a failure and returns a default request.
types::TypeLookupRequest sent_request(const TypeLookupOutput& out) {
  for (const auto& d : out.datagrams) {
    const rtps::MessageReceiver rx(prefix_of(0xB2));
    std::optional<types::TypeLookupRequest> q;
    (void)rx.receive(d.bytes, [&](const rtps::ReceiverState&, const rtps::ParsedSubmessage& sub) {
      if (const auto* data = std::get_if<rtps::DataSubmessage>(&sub))
        if (auto r = types::decode_lookup_request(data->serialized_payload.span())) q = *r;
    });
    if (q) return *q;
  }
  ADD_FAILURE() << "no request sent";
  return {};
}

// a asks b for one enumeration. A hand-built replier then answers first with the wrong request id,
// then with the right id but an object whose hash is not the one asked for.
TEST(TypeLookupService, RefusesObjectsWhoseHashIsNotTheirOwnAndDropsRepliesToNoRequest) {
  TypeLookupService a(prefix_of(0xA1), rtps::kOwnVendorId);
  a.add_participant(participant(prefix_of(0xB2), 2));
  const types::TypeObject genuine{enumeration(7)};
  const auto genuine_id = *types::identifier_of(genuine);
  TypeLookupOutput out;
  ASSERT_TRUE(a.resolve(prefix_of(0xB2), "T", "E", information_of(genuine_id.hash, 0), 0ns, out));
  const auto q = sent_request(out);
  ASSERT_TRUE(std::holds_alternative<types::GetTypesRequest>(q.call));
  FakeReplier b(prefix_of(0xB2), prefix_of(0xA1));

  // A reply naming a request that was never made.
  types::TypeLookupReply stray;
  stray.related_request = q.request_id;
  // Sequence numbers a never issued, so the reply matches no pending request.
  stray.related_request.sn_low += 100;
  stray.result = types::GetTypesResult{{{genuine_id, genuine}}, {}};
  b.send(a, prefix_of(0xA1), stray);
  // Dropped before its objects are looked at, so the registry stays empty.
  EXPECT_EQ(a.counters().replies_dropped, 1u);
  EXPECT_EQ(a.registry().minimal_count(), 0u);

  // The answer, but with another object under the asked-for hash.
  types::TypeLookupReply forged;
  forged.related_request = q.request_id;
  // enumeration(8) hashes differently from enumeration(7), so the object does not match the
  // identifier it is filed under.
  forged.result = types::GetTypesResult{{{genuine_id, types::TypeObject{enumeration(8)}}}, {}};
  b.send(a, prefix_of(0xA1), forged);
  EXPECT_EQ(a.counters().objects_bad_hash, 1u);
  EXPECT_EQ(a.registry().minimal_count(), 0u);
  // The mismatched object ends the resolution as failed instead of leaving it pending.
  EXPECT_EQ(a.resolutions_in_progress(), 0u);
  EXPECT_EQ(a.counters().resolutions_failed, 1u);
}

// 1000 requests arrive at the same instant (10 ms). With 16 allowed per window, 16 are answered
// and 984 are counted over the limit.
TEST(TypeLookupService, AnswersARequesterOnlySoOftenWhateverItSends) {
  TypeLookupLimits limits;
  limits.requests_per_window = 16;
  TypeLookupService b(prefix_of(0xB2), rtps::kOwnVendorId, limits);
  b.add_participant(participant(prefix_of(0xA1), 1));
  add_wide_struct(b, 3);
  rtps::ReliableWriterConfig c;
  c.writer_guid = rtps::Guid{prefix_of(0xA1), ids::kTypeLookupRequestWriter};
  c.history_depth = 4;
  rtps::ReaderProxy proxy;
  proxy.remote_reader_guid = rtps::Guid{prefix_of(0xB2), ids::kTypeLookupRequestReader};
  proxy.unicast_locators = {locator_of(2)};
  c.reader_proxies.push_back(proxy);
  rtps::ReliableWriter requester(std::move(c));
  types::TypeLookupRequest q;
  q.call = types::GetTypeDependenciesRequest{};
  auto payload = types::encode_lookup_request(q);
  ASSERT_TRUE(payload);
  std::size_t replies = 0;
  for (int i = 0; i < 1000; ++i) {
    auto datagrams = requester.write_with_heartbeat_stamped(*payload, std::nullopt);
    ASSERT_TRUE(datagrams);
    for (const auto& d : *datagrams) {
      const rtps::MessageReceiver rx(prefix_of(0xB2));
      TypeLookupOutput out;
      (void)rx.receive(d.bytes, [&](const rtps::ReceiverState& st, const rtps::ParsedSubmessage& sub) {
        b.handle_submessage(st, sub, 10ms, out);
      });
      // Counts every non-empty datagram b sends back. The test only needs this to be above zero.
      for (const auto& o : out.datagrams) replies += o.bytes.size() > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(b.counters().requests_answered, 16u);
  EXPECT_EQ(b.counters().requests_over_limit, 984u);
  // A later window answers again.
  auto datagrams = requester.write_with_heartbeat_stamped(*payload, std::nullopt);
  ASSERT_TRUE(datagrams);
  for (const auto& d : *datagrams) {
    const rtps::MessageReceiver rx(prefix_of(0xB2));
    TypeLookupOutput out;
    (void)rx.receive(d.bytes, [&](const rtps::ReceiverState& st, const rtps::ParsedSubmessage& sub) {
      // 2 s is far enough past 10 ms for a new window, so the count reaches 17.
      b.handle_submessage(st, sub, 2s, out);
    });
  }
  EXPECT_EQ(b.counters().requests_answered, 17u);
  EXPECT_GT(replies, 0u);
}

// A participant announced without lookup endpoint bits is not kept. Then two requests that cannot
// be decoded must each be counted and get no DATA back.
TEST(TypeLookupService, IgnoresParticipantsWithoutLookupEndpointsAndUndecodableRequests) {
  TypeLookupService b(prefix_of(0xB2), rtps::kOwnVendorId);
  b.add_participant(participant(prefix_of(0xC3), 3, 0));
  EXPECT_FALSE(b.knows_participant(prefix_of(0xC3)));
  b.add_participant(participant(prefix_of(0xA1), 1));
  EXPECT_TRUE(b.knows_participant(prefix_of(0xA1)));
  rtps::ReliableWriterConfig c;
  c.writer_guid = rtps::Guid{prefix_of(0xA1), ids::kTypeLookupRequestWriter};
  rtps::ReaderProxy proxy;
  proxy.remote_reader_guid = rtps::Guid{prefix_of(0xB2), ids::kTypeLookupRequestReader};
  proxy.unicast_locators = {locator_of(2)};
  c.reader_proxies.push_back(proxy);
  rtps::ReliableWriter requester(std::move(c));
  // Junk behind an XCDR2 header, and a Fast DDS 2.9 GetTypes request (its own classic-CDR dialect).
  const std::vector<std::vector<std::uint8_t>> payloads = {{0x00, 0x07, 0x00, 0x00, 0xff, 0xff},
                                                           from_hex(kFastddsGetTypesRequestComplete)};
  std::size_t data_out = 0;
  for (const auto& payload : payloads) {
    auto datagrams = requester.write_with_heartbeat_stamped(payload, std::nullopt);
    ASSERT_TRUE(datagrams);
    for (const auto& d : *datagrams) {
      const rtps::MessageReceiver rx(prefix_of(0xB2));
      TypeLookupOutput out;
      (void)rx.receive(d.bytes, [&](const rtps::ReceiverState& st, const rtps::ParsedSubmessage& sub) {
        b.handle_submessage(st, sub, 0ns, out);
      });
      // Only DATA submessages count as replies. Other submessages b may send, such as
      // acknowledgements, are ignored here.
      for (const auto& o : out.datagrams) {
        const rtps::MessageReceiver back(prefix_of(0xA1));
        (void)back.receive(o.bytes, [&](const rtps::ReceiverState&, const rtps::ParsedSubmessage& sub) {
          if (std::holds_alternative<rtps::DataSubmessage>(sub)) ++data_out;
        });
      }
    }
  }
  EXPECT_EQ(b.counters().requests_undecodable, payloads.size());
  EXPECT_EQ(b.counters().requests_answered, 0u);
  EXPECT_EQ(data_out, 0u);
}

// With a cap of 10 objects, only the first 10 of 50 distinct enumerations are kept and the other
// 40 are counted over the cap.
TEST(TypeLookupService, KeepsNoMoreObjectsOrBytesThanItsCaps) {
  TypeLookupLimits by_count;
  by_count.registry_objects = 10;
  TypeLookupService s(prefix_of(1), rtps::kOwnVendorId, by_count);
  std::size_t kept = 0;
  for (std::int32_t i = 0; i < 50; ++i) kept += s.add_type(types::TypeObject{enumeration(i)}) ? 1 : 0;
  EXPECT_EQ(kept, 10u);
  EXPECT_EQ(s.registry().minimal_count(), 10u);
  EXPECT_EQ(s.counters().objects_over_cap, 40u);
  // An object already kept is still found when the registry is full.
  EXPECT_TRUE(s.add_type(types::TypeObject{enumeration(3)}));

  TypeLookupLimits by_bytes;
  // The size of one encoded enumeration. The test expects every enumeration here to encode to this
  // size, so a budget of three times it holds exactly three.
  const auto one = types::TypeObject{enumeration(0)}.to_bytes_le()->size();
  by_bytes.registry_bytes = 3 * one;
  TypeLookupService t(prefix_of(1), rtps::kOwnVendorId, by_bytes);
  kept = 0;
  for (std::int32_t i = 0; i < 50; ++i) kept += t.add_type(types::TypeObject{enumeration(i)}) ? 1 : 0;
  EXPECT_EQ(kept, 3u);
}

}  // namespace
}  // namespace vorlane::dcps

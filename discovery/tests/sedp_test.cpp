/*
 * Exercises SedpStack, the endpoint discovery layer, and its DiscoveredEndpointsCache. Pair links
 * two stacks over an in-memory wire and drives their ticks in lockstep on a shared clock.
 * Announcements are delivered directly or left for run() to repair, and each side's events are
 * compared with its cache. The table tests hand one stack hand-built foreign DATA and
 * INFO_DST/INFO_SRC datagrams and check what is cached, refused or removed. The helpers rebuild
 * equal data and GUIDs from small numbers, so expected values are made again rather than kept.
 */
#include <gtest/gtest.h>

#include "vorlane/discovery/sedp.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/parameter_list.hpp"

namespace vorlane::discovery {
namespace {

using namespace std::chrono_literals;
namespace ids = rtps::entity_ids;

// Every byte is set to b, so prefix(1) and prefix(2) differ and any test can rebuild the same
// prefix from the same number.
rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  return p;
}

rtps::ParticipantBuiltinTopicData participant(std::uint8_t b, std::uint32_t set = 0x3F) {
  rtps::ParticipantBuiltinTopicData d;
  d.participant_guid = rtps::Guid{prefix(b), ids::kParticipant};
  d.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7410 + b);
  d.builtin_endpoint_set = set;
  return d;
}

// The key byte of the entity id keeps one owner's endpoints apart. Equal arguments always give
// equal data, which tests use as the expected value and to recover an endpoint GUID.
rtps::PublicationBuiltinTopicData publication(std::uint8_t owner, std::uint8_t key, std::string topic,
                                              std::string type = "T") {
  rtps::PublicationBuiltinTopicData d;
  d.endpoint_guid = rtps::Guid{prefix(owner), ids::make(0, 0, key, rtps::EntityKind::UserWriterNoKey)};
  d.participant_guid = rtps::Guid{prefix(owner), ids::kParticipant};
  d.topic_name = std::move(topic);
  d.type_name = std::move(type);
  return d;
}

// This mirrors publication() but uses the user reader kind, so a subscription and a publication
// with the same owner and key still have different GUIDs.
rtps::SubscriptionBuiltinTopicData subscription(std::uint8_t owner, std::uint8_t key, std::string topic,
                                                std::string type = "T") {
  rtps::SubscriptionBuiltinTopicData d;
  d.endpoint_guid = rtps::Guid{prefix(owner), ids::make(0, 0, key, rtps::EntityKind::UserReaderNoKey)};
  d.participant_guid = rtps::Guid{prefix(owner), ids::kParticipant};
  d.topic_name = std::move(topic);
  d.type_name = std::move(type);
  return d;
}

// Two stacks joined by a lossless in-memory wire; events seen by each side are collected.
struct Pair {
  SedpStack a{prefix(1), rtps::kOwnVendorId};
  SedpStack b{prefix(2), rtps::kOwnVendorId};
  // Events accumulate over every delivery: seen_by_a holds what a decoded from b's datagrams, and
  // seen_by_b holds the reverse.
  SedpEvents seen_by_a, seen_by_b;
  // This is the only clock either stack sees. Only run() moves it forward, so directly delivered
  // announcements are handled at the time of the last round.
  Nanos now{0};

  // Endpoint data is moved out of the incoming events; removed GUIDs are pushed one by one in
  // arrival order.
  static void merge(SedpEvents& into, SedpEvents&& e) {
    for (auto& p : e.publications) into.publications.push_back(std::move(p));
    for (auto& s : e.subscriptions) into.subscriptions.push_back(std::move(s));
    for (auto& g : e.removed_publications) into.removed_publications.push_back(g);
    for (auto& g : e.removed_subscriptions) into.removed_subscriptions.push_back(g);
  }
  // Each datagram is handled at the current time. If one fails to decode, ASSERT_TRUE returns from
  // deliver alone, so later datagrams in out are not delivered and the test is marked failed.
  void deliver(SedpStack& to, SedpEvents& seen, const SedpStack::Datagrams& out) {
    for (const auto& d : out) {
      auto e = to.handle_datagram(d.bytes, now);
      ASSERT_TRUE(e);
      merge(seen, std::move(*e));
    }
  }
  void send_from_a(const SedpStack::Datagrams& out) { deliver(b, seen_by_b, out); }
  void send_from_b(const SedpStack::Datagrams& out) { deliver(a, seen_by_a, out); }
  // Bounded: the exchange settles within a few heartbeat periods.
  void run(int rounds = 20) {
    // Each round adds 100 ms and ticks both stacks before either delivers. A reply therefore waits
    // at least one round, and 20 rounds cover 2 s of simulated time.
    for (int i = 0; i < rounds; ++i) {
      now += 100ms;
      auto from_a = a.tick(now);
      auto from_b = b.tick(now);
      ASSERT_TRUE(from_a && from_b);
      send_from_a(*from_a);
      send_from_b(*from_b);
    }
  }
  // Each stack learns only the other's participant data. Tests pick whether this happens before or
  // after the announcements.
  void meet() {
    a.on_participant_discovered(participant(2));
    b.on_participant_discovered(participant(1));
  }
};

// Endpoints are announced after the stacks meet, so the returned datagrams already carry them;
// run() then lets acknowledgements settle.
TEST(SedpStack, AnnouncedEndpointsReachTheOtherSide) {
  Pair p;
  p.meet();
  auto out = p.a.announce_publication(publication(1, 1, "Temp"));
  ASSERT_TRUE(out);
  p.send_from_a(*out);
  out = p.a.announce_subscription(subscription(1, 2, "Cmd"));
  ASSERT_TRUE(out);
  p.send_from_a(*out);
  p.run();
  ASSERT_EQ(p.b.cache().publications().size(), 1u);
  ASSERT_EQ(p.b.cache().subscriptions().size(), 1u);
  // The cached data must equal the announced value field for field, not just match its GUID.
  EXPECT_EQ(p.b.cache().publications().begin()->second.data, publication(1, 1, "Temp"));
  EXPECT_EQ(p.seen_by_b.publications.size(), 1u);
  EXPECT_EQ(p.seen_by_b.subscriptions.size(), 1u);
  // a learns nothing because b announced nothing, so b's traffic carries no endpoint events.
  EXPECT_TRUE(p.seen_by_a.empty());
  // Everything was acknowledged: nothing is left to repair.
  for (const auto& proxy : p.a.publications_writer().reader_proxies())
    EXPECT_EQ(proxy.highest_acked, p.a.publications_writer().last_sequence_number());
}

// The stacks meet only after the announcements, so b can learn these endpoints only from the
// periodic exchange in run().
TEST(SedpStack, LateJoinerLearnsEveryEndpointOnceWithItsLatestData) {
  Pair p;
  // The returned datagrams are discarded: a has no peer yet.
  for (std::uint8_t k = 1; k <= 3; ++k) ASSERT_TRUE(p.a.announce_publication(publication(1, k, "T")));
  // Endpoint 2 is announced again twice (a QoS change): the writer keeps one sample per endpoint.
  auto changed = publication(1, 2, "T");
  changed.user_data = {1, 2, 3};
  ASSERT_TRUE(p.a.announce_publication(changed));
  ASSERT_TRUE(p.a.announce_publication(changed));
  // Five announcements used sequence numbers 1 to 5, but the history is keyed per endpoint, so the
  // two re-announcements of key 2 replaced its earlier sample and three remain.
  EXPECT_EQ(p.a.publications_writer().history().size(), 3u);
  EXPECT_EQ(p.a.publications_writer().last_sequence_number().value, 5);

  p.meet();
  p.run();
  // b receives three endpoints, not five samples, and endpoint 2 arrives with user_data {1, 2, 3}
  // from its latest sample.
  ASSERT_EQ(p.b.cache().publications().size(), 3u);
  EXPECT_EQ(p.seen_by_b.publications.size(), 3u);
  EXPECT_EQ(p.b.cache().publications().at(changed.endpoint_guid).data.user_data, changed.user_data);

  // A new announcement after the join goes out at once, without waiting for repair.
  auto out = p.a.announce_publication(publication(1, 4, "T"));
  ASSERT_TRUE(out);
  // Once a has a matched peer, announcing returns datagrams right away; delivering them without
  // run() raises b's count from 3 to 4.
  EXPECT_FALSE(out->empty());
  p.send_from_a(*out);
  EXPECT_EQ(p.b.cache().publications().size(), 4u);
}

TEST(SedpStack, DisposeAllRemovesOurEndpointsOnTheOtherSide) {
  Pair p;
  p.meet();
  ASSERT_TRUE(p.a.announce_publication(publication(1, 1, "T")));
  ASSERT_TRUE(p.a.announce_subscription(subscription(1, 2, "T")));
  p.run();
  ASSERT_EQ(p.b.cache().publications().size(), 1u);
  // dispose_all is delivered directly after run(), and one pass empties both of b's endpoint maps.
  auto out = p.a.dispose_all();
  ASSERT_TRUE(out);
  p.send_from_a(*out);
  EXPECT_TRUE(p.b.cache().publications().empty());
  EXPECT_TRUE(p.b.cache().subscriptions().empty());
  // Each removal is reported once, with exactly the GUID announced earlier.
  EXPECT_EQ(p.seen_by_b.removed_publications, std::vector<rtps::Guid>{publication(1, 1, "T").endpoint_guid});
  EXPECT_EQ(p.seen_by_b.removed_subscriptions,
            std::vector<rtps::Guid>{subscription(1, 2, "T").endpoint_guid});
  // When its last endpoint is gone, the owner's entry is dropped, so endpoints_of gives nullptr
  // rather than an empty set.
  EXPECT_EQ(p.b.cache().endpoints_of(prefix(1)), nullptr);
}

TEST(SedpStack, ParticipantRemovalDropsItsEndpointsAndProxies) {
  Pair p;
  p.meet();
  ASSERT_TRUE(p.a.announce_publication(publication(1, 1, "T")));
  ASSERT_TRUE(p.a.announce_subscription(subscription(1, 2, "T")));
  p.run();
  // This call returns its events directly instead of through a datagram. It also clears b's
  // per-participant protocol state; b knew only participant 1, so both lists end up empty.
  auto events = p.b.on_participant_removed(prefix(1));
  EXPECT_EQ(events.removed_publications.size(), 1u);
  EXPECT_EQ(events.removed_subscriptions.size(), 1u);
  EXPECT_TRUE(p.b.cache().publications().empty());
  EXPECT_TRUE(p.b.publications_reader().writer_states().empty());
  EXPECT_TRUE(p.b.publications_writer().reader_proxies().empty());
}

// A DATA as another vendor sends it, addressed to ENTITYID_UNKNOWN.
std::vector<std::uint8_t> foreign_data(std::uint8_t from, rtps::EntityId writer, std::int64_t sn,
                                       std::vector<std::uint8_t> payload,
                                       std::optional<rtps::ParameterList> qos) {
  // An empty payload leaves serialized_payload unset, which makes the DATA carry inline QoS only,
  // as in a dispose. The header uses vendor {1, 15} and the from prefix, and the encode result is
  // dereferenced unchecked.
  rtps::DataDatagramEntry e;
  e.data.reader_id = ids::kUnknown;
  e.data.writer_id = writer;
  e.data.writer_sn = {sn};
  e.data.inline_qos = std::move(qos);
  if (!payload.empty()) e.data.serialized_payload = rtps::SharedBytes(std::move(payload));
  return *rtps::encode_data_datagram(rtps::RtpsHeader{{2, 3}, {{1, 15}}, prefix(from)}, std::span(&e, 1));
}

// The key hash is the endpoint GUID's bytes. In RTPS STATUS_INFO the last byte 3 sets both the
// disposed and the unregistered flags.
rtps::ParameterList dispose_qos(const rtps::Guid& g) {
  rtps::ParameterList q;
  const auto k = g.to_bytes();
  q.push(rtps::pid::kKeyHash, std::vector<std::uint8_t>(k.begin(), k.end()));
  q.push(rtps::pid::kStatusInfo, {0, 0, 0, 3});
  return q;
}

// Each case builds a new stack that knows only participant 2 and handles every datagram at 1 s.
// Removals are summed over all of a case's datagrams.
TEST(SedpStack, ForeignTrafficTable) {
  const auto sub = subscription(2, 5, "T");
  const auto never_seen = subscription(2, 9, "T").endpoint_guid;
  // Same key and topic as sub, but owned by prefix 3, while the DATA carrying it comes from
  // participant 2.
  const auto someone_else = subscription(3, 5, "T");
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::size_t cached_subscriptions;
    std::size_t removed_events;
  };
  const Case cases[] = {
      {"alive to ENTITYID_UNKNOWN reaches the subscriptions reader",
       {foreign_data(2, ids::kSedpSubscriptionsWriter, 1, *sub.to_pl_cdr_le(), std::nullopt)},
       1,
       0},
      {"Q-only dispose removes at once",
       {foreign_data(2, ids::kSedpSubscriptionsWriter, 1, *sub.to_pl_cdr_le(), std::nullopt),
        foreign_data(2, ids::kSedpSubscriptionsWriter, 2, {}, dispose_qos(sub.endpoint_guid))},
       0,
       1},
      {"dispose of a never seen endpoint is still an event",
       {foreign_data(2, ids::kSedpSubscriptionsWriter, 1, {}, dispose_qos(never_seen))},
       0,
       1},
      {"endpoint of another participant is refused",
       {foreign_data(2, ids::kSedpSubscriptionsWriter, 1, *someone_else.to_pl_cdr_le(), std::nullopt)},
       0,
       0},
      {"undecodable data is skipped, the next DATA still counts",
       {foreign_data(2, ids::kSedpSubscriptionsWriter, 1, {0, 3, 0, 0, 5, 0, 8, 0, 1, 2}, std::nullopt),
        foreign_data(2, ids::kSedpSubscriptionsWriter, 2, *sub.to_pl_cdr_le(), std::nullopt)},
       1,
       0},
  };
  // A stack per case keeps one case's cached endpoints from leaking into the next.
  for (const auto& c : cases) {
    SedpStack stack(prefix(1), rtps::kOwnVendorId);
    stack.on_participant_discovered(participant(2));
    std::size_t removed = 0;
    for (const auto& d : c.datagrams) {
      auto e = stack.handle_datagram(d, 1s);
      ASSERT_TRUE(e) << c.name;
      removed += e->removed_subscriptions.size();
    }
    EXPECT_EQ(stack.cache().subscriptions().size(), c.cached_subscriptions) << c.name;
    EXPECT_EQ(removed, c.removed_events) << c.name;
  }
}

// Whose submessage it is and whether it was meant for us come from the receiver state, whatever the
// datagram header says.
TEST(SedpStack, SubmessagesTakeTheSourceAndDestinationOfTheReceiverState) {
  const auto sub = subscription(2, 5, "T");
  rtps::DataSubmessage d;
  d.reader_id = ids::kUnknown;
  d.writer_id = ids::kSedpSubscriptionsWriter;
  d.writer_sn = {1};
  d.serialized_payload = rtps::SharedBytes(*sub.to_pl_cdr_le());
  auto with_header = [&](std::uint8_t sender, std::vector<std::uint8_t> info) {
    std::vector<std::uint8_t> out;
    // The header sender is one input under test; the optional info bytes follow it and may name a
    // different source or destination.
    rtps::RtpsHeader{{2, 3}, {{1, 15}}, prefix(sender)}.write_to(out);
    out.insert(out.end(), info.begin(), info.end());
    // The DATA body is written little-endian, and its 16-bit length goes low byte first after the
    // id and flags.
    const auto body = d.write_body(true);
    out.insert(out.end(),
               {rtps::submessage_id::kData, body.flags, static_cast<std::uint8_t>(body.body.size()),
                static_cast<std::uint8_t>(body.body.size() >> 8)});
    out.insert(out.end(), body.body.begin(), body.body.end());
    return out;
  };
  auto info_dst = [](std::uint8_t to) {
    // Flags 1 marks little-endian; the length 12 is the GUID prefix that follows.
    std::vector<std::uint8_t> out{rtps::submessage_id::kInfoDst, 1, 12, 0};
    const auto p = prefix(to);
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
  };
  auto info_src = [](std::uint8_t from) {
    // Length 20 covers the 4-byte RTPS unused field, version 2.3, vendor 1.15 and the 12-byte
    // prefix.
    std::vector<std::uint8_t> out{rtps::submessage_id::kInfoSrc, 1, 20, 0, 0, 0, 0, 0, 2, 3, 1, 15};
    const auto p = prefix(from);
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::size_t cached;
  };
  const Case cases[] = {
      {"from the endpoint's participant", with_header(2, {}), 1},
      {"addressed to us", with_header(2, info_dst(1)), 1},
      {"addressed to another participant", with_header(2, info_dst(7)), 0},
      {"relayed, INFO_SRC naming the endpoint's participant", with_header(4, info_src(2)), 1},
      {"INFO_SRC naming a participant without the endpoint", with_header(2, info_src(3)), 0},
  };
  // Both 2 and 3 are known, so a refusal can only come from the owner check, not from an unknown
  // sender. The cache size and the event count must agree.
  for (const auto& c : cases) {
    SedpStack stack(prefix(1), rtps::kOwnVendorId);
    stack.on_participant_discovered(participant(2));
    stack.on_participant_discovered(participant(3));
    auto e = stack.handle_datagram(c.datagram, 1s);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(stack.cache().subscriptions().size(), c.cached) << c.name;
    EXPECT_EQ(e->subscriptions.size(), c.cached) << c.name;
  }
  // The submessage-level entry alone: the state is all it goes by.
  SedpStack stack(prefix(1), rtps::kOwnVendorId);
  stack.on_participant_discovered(participant(2));
  rtps::ReceiverState state;
  state.source_prefix = prefix(2);
  state.source_vendor = {{1, 15}};
  SedpEvents events;
  stack.handle_submessage(state, rtps::ParsedSubmessage{d}, 1s, events);
  ASSERT_EQ(events.subscriptions.size(), 1u);
  EXPECT_EQ(events.subscriptions[0].endpoint_guid, sub.endpoint_guid);
  // The first four bytes are not the RTPS protocol identifier, so handle_datagram returns an error
  // instead of empty events.
  EXPECT_FALSE(stack.handle_datagram(std::vector<std::uint8_t>{'R', 'T', 'P', 'X', 2, 3}, 1s));
}

TEST(SedpStack, OnlyAnnouncedBuiltinEndpointsGetProxies) {
  SedpStack stack(prefix(1), rtps::kOwnVendorId);
  // Only publication traffic gets a reader-side writer state and a writer-side reader proxy, one
  // each.
  stack.on_participant_discovered(participant(2, 0x0C));  // publications announcer and detector
  EXPECT_EQ(stack.publications_reader().writer_states().size(), 1u);
  EXPECT_EQ(stack.publications_writer().reader_proxies().size(), 1u);
  EXPECT_TRUE(stack.subscriptions_reader().writer_states().empty());
  EXPECT_TRUE(stack.subscriptions_writer().reader_proxies().empty());
  // Discovering our own prefix adds no proxy.
  stack.on_participant_discovered(participant(1));  // ourselves
  EXPECT_EQ(stack.publications_writer().reader_proxies().size(), 1u);
}

TEST(DiscoveredEndpointsCache, ReplaceRemoveCapAndConflicts) {
  // The cache is built with 2 as its argument, and the third publication below is refused.
  DiscoveredEndpointsCache cache(2);
  EXPECT_TRUE(cache.insert_publication(publication(2, 1, "A", "X"), 1s));
  // Inserting the same data again returns false but still moves last_update to 2 s.
  EXPECT_FALSE(cache.insert_publication(publication(2, 1, "A", "X"), 2s));
  EXPECT_EQ(cache.publications().at(publication(2, 1, "A").endpoint_guid).last_update, 2s);
  EXPECT_EQ(cache.endpoints_of(prefix(2))->size(), 1u);
  EXPECT_TRUE(cache.insert_publication(publication(2, 2, "B", "X"), 3s));
  // The third publication is refused whatever its owner, and refused() counts it.
  EXPECT_FALSE(cache.insert_publication(publication(3, 1, "C", "X"), 3s));
  EXPECT_EQ(cache.refused(), 1u);
  // A subscription is still accepted while publications are at 2, so here the cap does not count
  // them together.
  EXPECT_TRUE(cache.insert_subscription(subscription(3, 1, "A", "Y"), 3s));

  struct Case {
    const char* topic;
    const char* type;
    bool conflict;
  };
  // Topic A already carries types X and Y, so asking with either conflicts. B carries only X and Z
  // nothing, so neither conflicts with X.
  for (const auto& c :
       {Case{"A", "X", true}, Case{"A", "Y", true}, Case{"B", "X", false}, Case{"Z", "X", false}})
    EXPECT_EQ(cache.topic_name_conflicts(c.topic, c.type), c.conflict) << c.topic << "/" << c.type;

  // The first removal finds the endpoint; the second returns false.
  EXPECT_TRUE(cache.remove_publication(publication(2, 1, "A").endpoint_guid));
  EXPECT_FALSE(cache.remove_publication(publication(2, 1, "A").endpoint_guid));
  // This drops the remaining publication (owner 2, key 2) but keeps the subscription owned by
  // prefix 3.
  auto removed = cache.remove_participant(prefix(2));
  EXPECT_EQ(removed.publications.size(), 1u);
  EXPECT_EQ(cache.endpoints_of(prefix(2)), nullptr);
  EXPECT_EQ(cache.subscriptions().size(), 1u);
}

}  // namespace
}  // namespace vorlane::discovery

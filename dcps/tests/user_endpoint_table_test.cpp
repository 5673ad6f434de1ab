// User writers and readers share one endpoint table with the builtin endpoints: a fake participant on
// loopback sends to a started runtime's metatraffic and user ports, and what a datagram holds decides who
// handles it, not the port it came in on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "loopback_runtime.hpp"
#include "rtps_message.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/subscription_data.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
using test::Message;
using test::prefix;
using ::vorlane::testing::eventually;
namespace ids = rtps::entity_ids;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTopic = "Table";
constexpr const char* kType = "peers::Blob";

// A participant of our own making on a loopback socket, which announces itself and its endpoints.
struct FakePeer {
  transport::UdpTransport socket = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  rtps::GuidPrefix prefix;
  rtps::Locator meta;  // the runtime's metatraffic port
  rtps::Locator user;  // its user port
  std::int64_t sedp_pub_sn = 0;
  std::int64_t sedp_sub_sn = 0;

  FakePeer(const rtps::GuidPrefix& p, DcpsRuntime& rt)
      : prefix(p),
        meta(rtps::Locator::udp_v4({127, 0, 0, 1}, rt.metatraffic_port())),
        user(rt.user_locators().front()) {}

  rtps::Guid writer(std::uint8_t key) const {
    return {prefix, ids::make(0, 0, key, rtps::EntityKind::UserWriterNoKey)};
  }
  rtps::Guid reader(std::uint8_t key) const {
    return {prefix, ids::make(0, 0, key, rtps::EntityKind::UserReaderNoKey)};
  }

  bool send(const rtps::Locator& to, const Message& m) { return socket.send(to, m.bytes).has_value(); }

  bool announce_participant() {
    rtps::ParticipantBuiltinTopicData pd;
    pd.participant_guid = rtps::Guid{prefix, ids::kParticipant};
    pd.metatraffic_unicast_locator = socket.local_locator();
    pd.default_unicast_locator = socket.local_locator();
    pd.builtin_endpoint_set = 0x3F;
    pd.lease_duration = rtps::Duration{30, 0};
    discovery::SpdpBeacon beacon(pd, rtps::VendorId{{1, 16}});
    return socket.send(meta, *beacon.serialize()).has_value();
  }

  template <typename Data>
  void describe(Data& d, const rtps::Guid& endpoint) const {
    d.endpoint_guid = endpoint;
    d.participant_guid = rtps::Guid{prefix, ids::kParticipant};
    d.topic_name = kTopic;
    d.type_name = kType;
    d.unicast_locators = {socket.local_locator()};
  }

  // The announcement of a best-effort writer, sent to `to`.
  bool announce_writer(const rtps::Guid& endpoint, const rtps::Locator& to) {
    rtps::PublicationBuiltinTopicData d;
    describe(d, endpoint);
    return send(to, Message(prefix).data(ids::kSedpPublicationsReader, ids::kSedpPublicationsWriter,
                                         ++sedp_pub_sn, *d.to_pl_cdr_le()));
  }

  // The announcement of a reliable reader, sent to `to`.
  bool announce_reader(const rtps::Guid& endpoint, const rtps::Locator& to) {
    rtps::SubscriptionBuiltinTopicData d;
    describe(d, endpoint);
    d.reliability.kind = rtps::ReliabilityKind::Reliable;
    return send(to, Message(prefix).data(ids::kSedpSubscriptionsReader, ids::kSedpSubscriptionsWriter,
                                         ++sedp_sub_sn, *d.to_pl_cdr_le()));
  }
};

// A CDR little-endian sample holding `body`.
Bytes sample(std::initializer_list<std::uint8_t> body) {
  Bytes b{0x00, 0x01, 0x00, 0x00};
  b.insert(b.end(), body);
  return b;
}

Bytes payload_of(const UserSample& s) {
  const auto p = s.payload();
  return {p.begin(), p.end()};
}

bool reader_matched(DcpsRuntime& rt, rtps::EntityId reader, const rtps::Guid& writer) {
  auto slot = rt.reader_slot(reader);
  std::lock_guard lock(slot->mutex);
  return slot->reader.writer_state(writer) != nullptr;
}

const rtps::ReaderProxy* proxy_of(const UserWriterSlot& slot, const rtps::Guid& reader) {
  const auto& all = slot.writer.reader_proxies();
  const auto it = std::find_if(all.begin(), all.end(),
                               [&](const rtps::ReaderProxy& p) { return p.remote_reader_guid == reader; });
  return it == all.end() ? nullptr : &*it;
}

bool writer_matched(DcpsRuntime& rt, rtps::EntityId writer, const rtps::Guid& reader) {
  auto slot = rt.writer_slot(writer);
  std::lock_guard lock(slot->mutex);
  return proxy_of(*slot, reader) != nullptr;
}

rtps::SequenceNumber acked_by(DcpsRuntime& rt, rtps::EntityId writer, const rtps::Guid& reader) {
  auto slot = rt.writer_slot(writer);
  std::lock_guard lock(slot->mutex);
  const auto* p = proxy_of(*slot, reader);
  return p != nullptr ? p->highest_acked : rtps::SequenceNumber{-1};
}

UserReaderConfig reader_config() {
  UserReaderConfig rc;
  rc.topic_name = kTopic;
  rc.type_name = kType;
  rc.reliable = false;
  return rc;
}

UserWriterConfig writer_config() {
  UserWriterConfig wc;
  wc.topic_name = kTopic;
  wc.type_name = kType;
  return wc;
}

TEST(UserEndpointTable, UserAndBuiltinEndpointsAreReachedOnEitherPort) {
  auto a = *DcpsRuntime::start(61, prefix(0x61), test::loopback());
  auto [r, rx] = *a->register_user_reader_kind(reader_config(), false);
  const auto w = *a->register_user_writer_kind(writer_config(), false);
  FakePeer peer(prefix(0x71), *a);
  const auto remote_writer = peer.writer(1);
  const auto remote_reader = peer.reader(2);

  ASSERT_TRUE(peer.announce_participant());
  ASSERT_TRUE(eventually([&] { return a->discovered_participants().size() == 1; }, 5000ms));
  // Discovery on the user port: the SEDP reader takes it there as well.
  ASSERT_TRUE(peer.announce_reader(remote_reader, peer.user));
  ASSERT_TRUE(peer.announce_writer(remote_writer, peer.meta));
  ASSERT_TRUE(eventually([&] { return writer_matched(*a, w, remote_reader); }, 5000ms));
  ASSERT_TRUE(eventually([&] { return reader_matched(*a, r, remote_writer); }, 5000ms));

  // User data on the metatraffic port reaches the user reader.
  ASSERT_TRUE(
      peer.send(peer.meta, Message(peer.prefix).data(r, remote_writer.entity_id, 1, sample({1, 2, 3, 4}))));
  const auto got = test::receive(rx, 1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), (Bytes{1, 2, 3, 4}));

  // An ACKNACK for our writer on the metatraffic port reaches the writer.
  ASSERT_TRUE(a->write_user_sample(w, Bytes{9, 9, 9, 9}));
  EXPECT_EQ(acked_by(*a, w, remote_reader), rtps::SequenceNumber{0});
  ASSERT_TRUE(peer.send(peer.meta, Message(peer.prefix).acknack(remote_reader.entity_id, w, 2, 1)));
  EXPECT_TRUE(eventually([&] { return acked_by(*a, w, remote_reader) == rtps::SequenceNumber{1}; }, 5000ms));
}

TEST(UserEndpointTable, ReadersTakeFromUnknownOnlyWhatTheirMatchedWritersSent) {
  auto a = *DcpsRuntime::start(62, prefix(0x62), test::loopback());
  auto [r, rx] = *a->register_user_reader_kind(reader_config(), false);
  FakePeer peer(prefix(0x72), *a);
  const auto matched = peer.writer(1);
  const auto stranger = peer.writer(3);  // same topic, never announced
  ASSERT_TRUE(peer.announce_participant());
  ASSERT_TRUE(eventually([&] { return a->discovered_participants().size() == 1; }, 5000ms));
  ASSERT_TRUE(peer.announce_writer(matched, peer.meta));
  ASSERT_TRUE(eventually([&] { return reader_matched(*a, r, matched); }, 5000ms));

  const auto unrouted = a->unrouted_submessages();
  std::vector<Bytes> payloads;
  std::int64_t sn = 0;
  // Each port is read by one thread in order: once the matched writer's sample is out, the stranger's
  // datagram before it has been handled.
  for (const auto& port : {peer.meta, peer.user}) {
    ++sn;
    const auto n = static_cast<std::uint8_t>(sn);
    ASSERT_TRUE(peer.send(
        port, Message(peer.prefix).data(ids::kUnknown, stranger.entity_id, sn, sample({n, 0, 0, 0}))));
    ASSERT_TRUE(peer.send(
        port, Message(peer.prefix).data(ids::kUnknown, matched.entity_id, sn, sample({n, 1, 1, 1}))));
    for (const auto& s : test::receive(rx, 1, 10s)) payloads.push_back(payload_of(s));
  }
  EXPECT_EQ(payloads, (std::vector<Bytes>{{1, 1, 1, 1}, {2, 1, 1, 1}}));
  EXPECT_FALSE(rx.try_recv());
  // Every builtin reader passed on the stranger's DATA as well, so nobody took either.
  EXPECT_EQ(a->unrouted_submessages() - unrouted, 2u);
}

TEST(UserEndpointTable, DeletedEndpointsLeaveTheTable) {
  auto a = *DcpsRuntime::start(63, prefix(0x63), test::loopback());
  auto [r, rx] = *a->register_user_reader_kind(reader_config(), false);
  const auto w = *a->register_user_writer_kind(writer_config(), false);
  FakePeer peer(prefix(0x73), *a);
  const auto remote_writer = peer.writer(1);
  const auto remote_reader = peer.reader(2);
  ASSERT_TRUE(peer.announce_participant());
  ASSERT_TRUE(eventually([&] { return a->discovered_participants().size() == 1; }, 5000ms));
  ASSERT_TRUE(peer.announce_writer(remote_writer, peer.meta));
  ASSERT_TRUE(eventually([&] { return reader_matched(*a, r, remote_writer); }, 5000ms));

  // Both are in the table: the DATA is delivered and the ACKNACK taken, so nothing goes unrouted.
  const auto before = a->unrouted_submessages();
  ASSERT_TRUE(peer.send(peer.user, Message(peer.prefix)
                                       .acknack(remote_reader.entity_id, w, 1, 1)
                                       .data(r, remote_writer.entity_id, 1, sample({5, 5, 5, 5}))));
  ASSERT_EQ(test::receive(rx, 1, 10s).size(), 1u);
  EXPECT_EQ(a->unrouted_submessages(), before);

  ASSERT_TRUE(a->delete_user_reader(r));
  ASSERT_TRUE(a->delete_user_writer(w));
  EXPECT_FALSE(a->delete_user_reader(r));
  EXPECT_FALSE(a->delete_user_writer(w));
  EXPECT_EQ(a->reader_slot(r), nullptr);
  EXPECT_EQ(a->writer_slot(w), nullptr);

  ASSERT_TRUE(peer.send(peer.user, Message(peer.prefix)
                                       .acknack(remote_reader.entity_id, w, 1, 2)
                                       .data(r, remote_writer.entity_id, 2, sample({6, 6, 6, 6}))));
  ASSERT_TRUE(eventually([&] { return a->unrouted_submessages() - before == 2; }, 5000ms));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace vorlane::dcps

// Metatraffic datagrams sent by a fake participant over loopback to a started runtime: what the
// receiver state says about a datagram (INFO_DST, INFO_SRC) holds for the builtin endpoints, and one
// datagram carrying several of them reaches each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "loopback_runtime.hpp"
#include "rtps_message.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/rtps/datagram.hpp"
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

rtps::ParticipantBuiltinTopicData participant(const rtps::GuidPrefix& p, const rtps::Locator& meta) {
  rtps::ParticipantBuiltinTopicData pd;
  pd.participant_guid = rtps::Guid{p, ids::kParticipant};
  pd.metatraffic_unicast_locator = meta;
  pd.builtin_endpoint_set = 0x3F;
  pd.lease_duration = rtps::Duration{30, 0};
  return pd;
}

rtps::Guid writer_guid(const rtps::GuidPrefix& owner, std::uint8_t key) {
  return rtps::Guid{owner, ids::make(0, 0, key, rtps::EntityKind::UserWriterNoKey)};
}

Bytes publication_payload(const rtps::Guid& endpoint) {
  rtps::PublicationBuiltinTopicData d;
  d.endpoint_guid = endpoint;
  d.participant_guid = rtps::Guid{endpoint.prefix, ids::kParticipant};
  d.topic_name = "Dispatch";
  d.type_name = "peers::Blob";
  d.unicast_locators = {rtps::Locator::udp_v4({127, 0, 0, 1}, 9)};
  return *d.to_pl_cdr_le();
}

bool knows_publication(DcpsRuntime& rt, const rtps::Guid& endpoint) {
  const auto all = rt.discovered_publications();
  return std::any_of(all.begin(), all.end(),
                     [&](const rtps::PublicationBuiltinTopicData& d) { return d.endpoint_guid == endpoint; });
}

bool knows_participant(DcpsRuntime& rt, const rtps::GuidPrefix& p) {
  const auto all = rt.discovered_participants();
  return std::any_of(all.begin(), all.end(), [&](const rtps::ParticipantBuiltinTopicData& d) {
    return d.participant_guid.prefix == p;
  });
}

TEST(MetatrafficDispatch, SedpAnnouncementsFollowInfoDstAndInfoSrc) {
  auto a = *DcpsRuntime::start(0, prefix(1), test::loopback());
  const auto meta = rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port());
  auto fake = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  const rtps::GuidPrefix relay = prefix(0x40);

  struct Case {
    const char* name;
    std::uint8_t id;
    std::optional<rtps::GuidPrefix> info_dst;
    bool via_relay;  // sent by another participant, speaking for this one through INFO_SRC
    bool taken;
  };
  const Case cases[] = {
      {"INFO_DST naming another participant", 0x10, prefix(0x99), false, false},
      {"INFO_DST naming us", 0x11, prefix(1), false, true},
      {"INFO_DST naming nobody in particular", 0x12, rtps::GuidPrefix{}, false, true},
      {"INFO_SRC behind a relay", 0x13, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    const auto p = prefix(c.id);
    discovery::SpdpBeacon beacon(participant(p, fake.local_locator()), rtps::VendorId{{1, 16}});
    ASSERT_TRUE(fake.send(meta, *beacon.serialize())) << c.name;
    ASSERT_TRUE(eventually([&] { return knows_participant(*a, p); }, 2000ms)) << c.name;

    const auto endpoint = writer_guid(p, 1);
    Message m(c.via_relay ? relay : p);
    if (c.info_dst) m.info_dst(*c.info_dst);
    if (c.via_relay) m.info_src(p);
    m.data(ids::kSedpPublicationsReader, ids::kSedpPublicationsWriter, 1, publication_payload(endpoint));
    ASSERT_TRUE(fake.send(meta, m.bytes)) << c.name;
    if (c.taken) {
      EXPECT_TRUE(eventually([&] { return knows_publication(*a, endpoint); }, 2000ms)) << c.name;
      continue;
    }
    // The same sequence number again, addressed to us and for another endpoint: one receive thread
    // reads this socket in order, so once it is taken the first one has been handled too.
    const auto control = writer_guid(p, 2);
    ASSERT_TRUE(fake.send(meta, Message(p)
                                    .data(ids::kSedpPublicationsReader, ids::kSedpPublicationsWriter, 1,
                                          publication_payload(control))
                                    .bytes))
        << c.name;
    ASSERT_TRUE(eventually([&] { return knows_publication(*a, control); }, 2000ms)) << c.name;
    EXPECT_FALSE(knows_publication(*a, endpoint)) << c.name;
  }
}

TEST(MetatrafficDispatch, OneDatagramWithSpdpSedpAndLivelinessReachesEachOnce) {
  constexpr std::uint32_t kDomain = 31;
  const auto labels =
      monitor::Labels().with("domain_id", std::to_string(kDomain)).with("kind", "publication");
  const auto updates = [&] {
    return monitor::DEFAULT_REGISTRY->counter("dds_discovery_sedp_updates_total", labels)->value();
  };
  const auto before = updates();
  auto a = *DcpsRuntime::start(kDomain, prefix(2), test::loopback());
  const auto meta = rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port());
  auto fake = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  const auto p = prefix(0x50);
  const auto endpoint = writer_guid(p, 1);

  rtps::ParticipantMessageData pulse;
  pulse.participant_guid = rtps::Guid{p, ids::kParticipant};
  pulse.kind = wlp_kind::kManualByParticipant;
  // Every submessage to reader UNKNOWN: each reaches every builtin reader and must be taken by its own.
  Message m(p);
  m.data(ids::kUnknown, ids::kSpdpWriter, 1, *participant(p, fake.local_locator()).to_pl_cdr_le())
      .data(ids::kUnknown, ids::kSedpPublicationsWriter, 1, publication_payload(endpoint))
      .data(ids::kUnknown, ids::kParticipantMessageWriter, 1, *pulse.to_cdr(true));
  ASSERT_TRUE(fake.send(meta, m.bytes));

  // The pulse comes last in the datagram and the counter is bumped once the walk is over.
  ASSERT_TRUE(eventually([&] { return a->liveliness_heard().contains(p); }, 2000ms));
  ASSERT_TRUE(eventually([&] { return updates() != before; }, 2000ms));
  EXPECT_TRUE(knows_participant(*a, p));
  EXPECT_TRUE(knows_publication(*a, endpoint));
  const auto heard = a->liveliness_heard();
  EXPECT_EQ(heard.at(p).kind, wlp_kind::kManualByParticipant);
  EXPECT_EQ(a->discovered_participants().size(), 1u);
  EXPECT_EQ(a->discovered_publications().size(), 1u);
  EXPECT_EQ(updates() - before, 1u);
  EXPECT_EQ(monitor::discovery_metrics(kDomain).participants_known->value(), 1);
}

}  // namespace
}  // namespace vorlane::dcps

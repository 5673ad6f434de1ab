// Arbitrary bytes as a datagram on a metatraffic socket of a runtime whose discovery already knows one
// remote participant (so that its SEDP and liveliness endpoints have proxies to take submessages for),
// through the one dispatch both metatraffic sockets use. No sockets: what the runtime would send is
// dropped.
//
// Every input gets fresh state: the SEDP readers remember the sequence numbers they took, so a kept
// runtime would make later inputs' DATA stale and coverage depend on the order inputs run in.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/spdp.hpp"

using namespace vorlane;

namespace {

rtps::GuidPrefix prefix(std::uint8_t first) {
  rtps::GuidPrefix p;
  for (std::uint8_t i = 0; i < 12; ++i) p.bytes[i] = static_cast<std::uint8_t>(first + i);
  return p;
}

// The participant the seeds speak for (01 02 .. 0c) and our own (a0 a1 .. ab).
const rtps::GuidPrefix kRemote = prefix(0x01);
const rtps::GuidPrefix kLocal = prefix(0xA0);

struct Fixture {
  std::shared_ptr<dcps::DcpsRuntime> rt;

  Fixture() {
    dcps::RuntimeConfig config;
    config.liveliness_assert_period = std::chrono::seconds(1);
    rt = std::make_shared<dcps::DcpsRuntime>(0, kLocal, config);
    rt->start_offline_discovery();
    dcps::UserWriterConfig wc;
    wc.topic_name = "F";
    wc.type_name = "T";
    (void)rt->register_user_writer_kind(wc, false);
    dcps::UserReaderConfig rc;
    rc.topic_name = "F";
    rc.type_name = "T";
    (void)rt->register_user_reader_kind(rc, false);

    rtps::ParticipantBuiltinTopicData remote;
    remote.participant_guid = rtps::Guid{kRemote, rtps::entity_ids::kParticipant};
    remote.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7411);
    remote.builtin_endpoint_set = 0x3F | rtps::builtin_endpoint::kParticipantMessageWriter |
                                  rtps::builtin_endpoint::kParticipantMessageReader;
    discovery::SpdpBeacon beacon(remote, rtps::VendorId{{1, 16}});
    if (auto b = beacon.serialize()) rt->handle_metatraffic_datagram(*b, std::chrono::milliseconds(500));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture f;
  const auto now = std::chrono::nanoseconds(1'000'000'000);
  const std::span<const std::uint8_t> bytes(data, size);
  f.rt->handle_metatraffic_datagram(bytes, now);
  // What the datagram left behind must hold together for the readers of that state.
  (void)f.rt->discovered_participants();
  (void)f.rt->discovered_publications();
  (void)f.rt->discovered_subscriptions();
  (void)f.rt->liveliness_heard();
  f.rt->handle_spdp_datagram(bytes, now);
  return 0;
}

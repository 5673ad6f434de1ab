// Arbitrary bytes as a datagram on the user port of a runtime with matched readers and a writer that
// holds a sample, as metatraffic for the endpoint discovery stack and the liveliness endpoint, and as an
// SPDP announcement. No sockets: what the runtime would send is dropped.
//
// Every input gets fresh state: a runtime kept across inputs remembers the highest sequence number it
// saw, so one input with a large number would make DATA of all later inputs stale and the coverage
// would depend on the order libFuzzer happens to run them in.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/sedp.hpp"
#include "vorlane/discovery/spdp.hpp"

using namespace vorlane;

namespace {

rtps::GuidPrefix remote_prefix() {
  rtps::GuidPrefix p;
  for (std::uint8_t i = 0; i < 12; ++i) p.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return p;
}

rtps::GuidPrefix local_prefix() {
  rtps::GuidPrefix p;
  for (std::uint8_t i = 0; i < 12; ++i) p.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return p;
}

struct Fixture {
  std::shared_ptr<dcps::DcpsRuntime> rt;
  std::vector<dcps::SampleReceiver> receivers;
  dcps::WlpEndpoint wlp{rtps::GuidPrefix{}, rtps::kOwnVendorId, false, std::chrono::seconds(1)};
  discovery::SedpStack sedp{local_prefix(), rtps::kOwnVendorId};

  Fixture() {
    dcps::RuntimeConfig config;
    config.max_sample_bytes = 1 << 20;
    rt = std::make_shared<dcps::DcpsRuntime>(0, rtps::GuidPrefix{}, config);
    // The remote writer and reader share the ids our own first endpoints get (00 00 01 03, 00 00 02 04).
    const rtps::Guid remote_writer{remote_prefix(),
                                   rtps::entity_ids::make(0, 0, 1, rtps::EntityKind::UserWriterNoKey)};
    const rtps::Guid remote_reader{remote_prefix(),
                                   rtps::entity_ids::make(0, 0, 2, rtps::EntityKind::UserReaderNoKey)};
    dcps::UserWriterConfig wc;
    wc.topic_name = "F";
    const auto w = *rt->register_user_writer_kind(wc, false);
    for (bool reliable : {true, false}) {
      dcps::UserReaderConfig rc;
      rc.topic_name = "F";
      rc.reliable = reliable;
      auto [id, rx] = *rt->register_user_reader_kind(rc, false);
      receivers.push_back(std::move(rx));
      auto slot = rt->reader_slot(id);
      std::lock_guard lock(slot->mutex);
      rtps::WriterProxy proxy;
      proxy.remote_writer_guid = remote_writer;
      proxy.reliable = reliable;
      proxy.unicast_locators = {rtps::Locator::udp_v4({127, 0, 0, 1}, 9)};
      slot->reader.add_writer_proxy(proxy);
    }
    {
      auto slot = rt->writer_slot(w);
      std::lock_guard lock(slot->mutex);
      rtps::ReaderProxy proxy;
      proxy.remote_reader_guid = remote_reader;
      proxy.unicast_locators = {rtps::Locator::udp_v4({127, 0, 0, 1}, 9)};
      slot->writer.add_reader_proxy(proxy);
    }
    // Sequence numbers 1 and 2 in the history, the second fragmented, so that ACKNACK and NACK_FRAG
    // reach the repair path.
    const std::vector<std::uint8_t> small(16, 0x5A);
    const std::vector<std::uint8_t> large(3000, 0xA5);
    (void)rt->write_user_sample(w, small);
    (void)rt->write_user_sample(w, large);

    rtps::ParticipantBuiltinTopicData remote;
    remote.participant_guid = rtps::Guid{remote_prefix(), rtps::entity_ids::kParticipant};
    remote.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7411);
    remote.builtin_endpoint_set = 0x3F;
    sedp.on_participant_discovered(remote);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture f;
  const auto now = std::chrono::nanoseconds(1'000'000'000);
  const std::span<const std::uint8_t> bytes(data, size);
  f.rt->handle_user_datagram(bytes, now);
  for (auto& rx : f.receivers) {
    while (auto s = rx.try_recv()) {
      // The range must lie inside the buffer it points into.
      if (s->range_start > s->range_end || s->range_end > s->data.size()) __builtin_trap();
    }
  }
  (void)dcps::user_payload_range(bytes);
  f.wlp.handle_datagram(bytes, now);
  (void)f.wlp.wlp_acknack_resends(bytes, now);
  (void)f.wlp.heartbeat_replies(bytes);
  (void)f.sedp.handle_datagram(bytes, now);
  (void)f.sedp.tick(now + std::chrono::milliseconds(200));
  (void)discovery::SpdpReader::parse(bytes);
  return 0;
}

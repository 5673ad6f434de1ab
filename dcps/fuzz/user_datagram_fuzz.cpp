// Arbitrary bytes as a datagram on the user port of a runtime with matched readers and a writer, and
// as metatraffic for the liveliness endpoint. No sockets: what the runtime would send is dropped.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/dcps/runtime.hpp"

using namespace vorlane;

namespace {

rtps::GuidPrefix remote_prefix() {
  rtps::GuidPrefix p;
  for (std::uint8_t i = 0; i < 12; ++i) p.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return p;
}

struct Fixture {
  std::shared_ptr<dcps::DcpsRuntime> rt;
  std::vector<dcps::SampleReceiver> receivers;
  dcps::WlpEndpoint wlp{rtps::GuidPrefix{}, rtps::kOwnVendorId, false, std::chrono::seconds(1)};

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
    auto slot = rt->writer_slot(w);
    std::lock_guard lock(slot->mutex);
    rtps::ReaderProxy proxy;
    proxy.remote_reader_guid = remote_reader;
    proxy.unicast_locators = {rtps::Locator::udp_v4({127, 0, 0, 1}, 9)};
    slot->writer.add_reader_proxy(proxy);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  static std::int64_t clock = 0;
  clock += 1000000;
  const std::span<const std::uint8_t> bytes(data, size);
  f.rt->handle_user_datagram(bytes, std::chrono::nanoseconds(clock));
  for (auto& rx : f.receivers) {
    while (auto s = rx.try_recv()) {
      // The range must lie inside the buffer it points into.
      if (s->range_start > s->range_end || s->range_end > s->data.size()) __builtin_trap();
    }
  }
  (void)dcps::user_payload_range(bytes);
  f.wlp.handle_datagram(bytes, std::chrono::nanoseconds(clock));
  (void)f.wlp.wlp_acknack_resends(bytes, std::chrono::nanoseconds(clock));
  (void)f.wlp.heartbeat_replies(bytes);
  return 0;
}

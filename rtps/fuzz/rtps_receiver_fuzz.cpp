// Arbitrary bytes as a received datagram, through MessageReceiver and an EndpointTable, checked against
// decode_datagram: both read submessages with one decoder, so where decode_datagram reads the whole
// datagram the receiver must hand over exactly its interpreting submessages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_receiver.hpp"

using namespace vorlane::rtps;

namespace {

// The prefix the seed corpus addresses with INFO_DST.
const GuidPrefix kOwn{{0x0f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Counting : ReceiveEndpoint {
  std::size_t calls = 0;
  bool on_submessage(const ReceiverState& s, const ParsedSubmessage& m, std::chrono::nanoseconds) override {
    check(is_interpreting(m));
    check(s.dest_prefix == kOwn);
    ++calls;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<ParsedSubmessage> seen;
  const auto summary =
      MessageReceiver(kOwn).receive(bytes, [&](const ReceiverState& s, const ParsedSubmessage& m) {
        check(is_interpreting(m));
        check(s.dest_prefix == kOwn);
        check(s.unicast_reply.size() <= ReplyLocators::kCapacity &&
              s.multicast_reply.size() <= ReplyLocators::kCapacity);
        if (const auto* d = std::get_if<DataSubmessage>(&m))
          (void)strip_payload_padding(d->serialized_payload.span());
        seen.push_back(m);
      });
  check(summary.accepted == seen.size());
  check(summary.malformed <= 1);
  if (!summary.header_valid)
    check(summary.accepted + summary.not_for_us + summary.malformed + summary.unknown == 0);

  auto decoded = decode_datagram(bytes);
  if (decoded && decoded->header.version.major == 2) {
    check(summary.header_valid && summary.header_prefix == decoded->header.guid_prefix);
    std::vector<ParsedSubmessage> interpreting;
    for (const auto& s : decoded->submessages)
      if (is_interpreting(s)) interpreting.push_back(s);
    // Only a short INFO_DST or INFO_REPLY_IP4, which decode_datagram does not read, can be malformed here.
    if (summary.malformed == 0) {
      check(summary.accepted + summary.not_for_us == interpreting.size());
      if (summary.not_for_us == 0) check(seen == interpreting);
    }
  }

  EndpointTable table(kOwn);
  auto reader = std::make_shared<Counting>();
  auto writer = std::make_shared<Counting>();
  table.add(EntityId{{0, 0, 1}, EntityKind::UserReaderNoKey}, reader);
  table.add(entity_ids::kSedpPublicationsReader, reader);
  table.add(EntityId{{0, 0, 3}, EntityKind::UserWriterNoKey}, writer);
  const auto routed = table.dispatch(bytes, std::chrono::nanoseconds{1});
  check(routed.receive.accepted == summary.accepted);
  check(routed.delivered == reader->calls + writer->calls);
  check(routed.delivered + routed.unrouted >= routed.receive.accepted);
  return 0;
}

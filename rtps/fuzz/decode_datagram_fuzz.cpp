// Arbitrary bytes as a received RTPS message; every payload found is also read as discovery data.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/subscription_data.hpp"

using namespace vorlane::rtps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = decode_datagram(std::span<const std::uint8_t>(data, size));
  if (!d) return 0;
  for (const auto& s : d->submessages) {
    if (const auto* m = std::get_if<DataSubmessage>(&s)) {
      auto p = m->serialized_payload.span();
      (void)m->status_info();
      (void)m->key_hash();
      (void)strip_payload_padding(p);
      (void)ParticipantBuiltinTopicData::from_pl_cdr_le(p);
      (void)PublicationBuiltinTopicData::from_pl_cdr_le(p, d->header.vendor_id);
      (void)SubscriptionBuiltinTopicData::from_pl_cdr_le(p, d->header.vendor_id);
      (void)ParticipantMessageData::from_cdr(p, d->header.vendor_id);
      // What we decoded must encode again and decode to the same value.
      auto again = DataSubmessage::read_body_with_flags(m->write_body(true).body, m->write_body(true).flags);
      if (!again || !(*again == *m)) __builtin_trap();
    }
  }
  return 0;
}

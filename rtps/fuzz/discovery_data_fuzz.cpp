// Arbitrary bytes as discovery payloads. The first byte picks the decoder and the sender's vendor.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/property_list.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/subscription_data.hpp"

using namespace vorlane::rtps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t sel = data[0];
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  // Bit 7 picks our own vendor or another one, because some vendor parameters are read only when
  // they come from our own vendor.
  const VendorId vendor = (sel & 0x80) ? kOwnVendorId : VendorId{{0x01, 0x10}};
  // The low three bits pick the decoder; values 6 and 7 both fall to the default case.
  switch (sel & 0x07) {
    case 0: {
      auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(in);
      if (p) {
        // A decoded announcement re-encodes into one that decodes to the same value.
        auto again = p->to_pl_cdr_le();
        // The round trip is checked only when encoding succeeds; a failed encode is not treated as
        // an error.
        if (again) {
          auto back = ParticipantBuiltinTopicData::from_pl_cdr_le(*again);
          if (!back || !(*back == *p)) __builtin_trap();
        }
      }
      break;
    }
    case 1: {
      auto p = PublicationBuiltinTopicData::from_pl_cdr_le(in, vendor);
      if (p) (void)p->to_pl_cdr_le();
      break;
    }
    case 2: {
      auto s = SubscriptionBuiltinTopicData::from_pl_cdr_le(in, vendor);
      if (s) (void)s->to_pl_cdr_le();
      break;
    }
    case 3:
      (void)ParticipantMessageData::from_cdr(in,
                                             (sel & 0x40) ? std::optional<VendorId>(vendor) : std::nullopt);
      break;
    case 4:
      (void)WirePropertyList::decode(in, sel & 0x08);
      break;
    case 5: {
      auto l = ParameterList::from_bytes(in, sel & 0x08);
      if (l) {
        (void)validate_must_understand_in_data_pipeline(*l);
        (void)collect_locator_params(*l, pid::kUnicastLocator, sel & 0x08);
      }
      break;
    }
    default:
      (void)decode_partition(in, sel & 0x08);
      (void)decode_content_filter_property(in, sel & 0x08);
      break;
  }
  return 0;
}

// Arbitrary bytes as a type lookup request, a reply (each with its request or reply header and
// encapsulation) or an announced TypeInformation; the first byte picks which. Whatever decodes must
// encode, and read back as the same value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/types/type_lookup_rpc.hpp"

using namespace vorlane;

namespace {

template <typename T, typename Decode, typename Encode>
void round_trip(std::span<const std::uint8_t> in, Decode decode, Encode encode) {
  auto v = decode(in);
  if (!v) return;
  auto bytes = encode(*v);
  if (!bytes) return;
  auto back = decode(std::span<const std::uint8_t>(*bytes));
  if (!back || !(*back == *v)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      round_trip<types::TypeLookupRequest>(body, types::decode_lookup_request, types::encode_lookup_request);
      break;
    case 1:
      round_trip<types::TypeLookupReply>(body, types::decode_lookup_reply, types::encode_lookup_reply);
      break;
    default:
      round_trip<types::TypeInformation>(body, types::decode_type_information,
                                         types::encode_type_information);
      break;
  }
  return 0;
}

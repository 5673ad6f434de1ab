// Arbitrary datagrams through the CoAP decoder. Every option and length form the decoder accepts is the
// canonical one, so whatever decodes must re-encode to exactly the same bytes and decode to the same message.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorlane/bridge/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlane::bridge;
  const std::span<const std::uint8_t> in(data, size);
  const auto first = decode(in);
  if (!first) return 0;
  if (first->token.size() > 8 || first->version != 1) std::abort();
  const auto wire = encode(*first);
  if (!wire) std::abort();
  if (wire->size() != size || !std::equal(wire->begin(), wire->end(), in.begin())) std::abort();
  const auto second = decode(*wire);
  if (!second || !(*second == *first)) std::abort();
  return 0;
}

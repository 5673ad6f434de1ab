// Arbitrary bytes as the payload of a stateless or volatile-secure DATA: what an unauthenticated peer
// can make the decoder read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/discovery/security_messages.hpp"

using namespace vorlane::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto m = decode_generic_payload(in);
  if (!m) return 0;
  // What was accepted encodes again, and the encoding reads back as the same message.
  auto again = encode_generic_message(*m);
  if (!again) __builtin_trap();
  auto back = decode_generic_payload(*again);
  if (!back || !(*back == *m)) __builtin_trap();
  return 0;
}

// Arbitrary bytes as a token (DataHolder) handed over for a handshake message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/discovery/security_messages.hpp"

using namespace vorlane::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto h = decode_token(in);
  if (!h) return 0;
  auto again = encode_token(*h);
  if (!again) __builtin_trap();
  auto back = decode_token(*again);
  if (!back || !(*back == *h)) __builtin_trap();
  return 0;
}

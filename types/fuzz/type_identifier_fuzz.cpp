// Arbitrary bytes as an encoded TypeIdentifier (little-endian, alignment cap 8, as endpoint data carries it).
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/types/type_identifier.hpp"

using namespace vorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cdr::BufferReader r(std::span<const std::uint8_t>(data, size), 8, 0, true);
  auto t = types::TypeIdentifier::decode_with_depth(r, 0);
  if (!t) return 0;
  // Whatever decodes encodes again to bytes that decode to the same identifier.
  cdr::BufferWriter w(8, 0, true);
  if (!t->encode_into(w)) return 0;  // e.g. an SCC index the encoder refuses
  auto bytes = std::move(w).take();
  cdr::BufferReader r2(bytes, 8, 0, true);
  auto back = types::TypeIdentifier::decode_with_depth(r2, 0);
  if (!back || !(*back == *t)) __builtin_trap();
  return 0;
}

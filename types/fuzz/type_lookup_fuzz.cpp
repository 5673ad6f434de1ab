// Arbitrary bytes as one of the four type lookup payloads; the first byte picks which.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/types/type_lookup.hpp"

using namespace vorlane;

namespace {

// Returns quietly when decode or encode fails; otherwise it traps unless the written bytes decode
// back to an equal value.
template <typename T>
void round_trip(std::span<const std::uint8_t> in) {
  cdr::BufferReader r(in, 8, 0, true);
  auto v = T::decode_from(r);
  if (!v) return;
  cdr::BufferWriter w(8, 0, true);
  if (!v->encode_into(w)) return;
  cdr::BufferReader r2(w.bytes(), 8, 0, true);
  auto back = T::decode_from(r2);
  if (!back || !(*back == *v)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte.
  if (size == 0) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  // The low two bits of the first byte pick one of the four payloads, and the rest of the input is
  // its body.
  switch (data[0] & 3) {
    case 0:
      round_trip<types::GetTypesRequest>(body);
      break;
    case 1:
      round_trip<types::GetTypesReply>(body);
      break;
    case 2:
      round_trip<types::GetTypeDependenciesRequest>(body);
      break;
    default:
      round_trip<types::GetTypeDependenciesReply>(body);
      break;
  }
  return 0;
}

// Arbitrary bytes as a serialized type object (as lookup replies and type maps carry them).
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/types/registry.hpp"
#include "vorlane/types/type_object.hpp"

using namespace vorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cdr::BufferReader r(std::span<const std::uint8_t>(data, size), 8, 0, true);
  auto t = types::TypeObject::decode_from(r);
  if (!t) return 0;
  // Whatever decodes encodes again to bytes that decode to the same object, and stays stable from there.
  auto bytes = t->to_bytes_le();
  if (!bytes) return 0;  // e.g. an identifier the encoder refuses
  cdr::BufferReader r2(*bytes, 8, 0, true);
  auto back = types::TypeObject::decode_from(r2);
  if (!back || !(*back == *t)) __builtin_trap();
  auto again = back->to_bytes_le();
  if (!again || *again != *bytes) __builtin_trap();
  // The registry walks whatever it is given.
  types::TypeRegistry registry;
  auto id = registry.add(*t);
  if (id) (void)registry.transitive_dependencies(id->hash, 64);
  return 0;
}

// A hostile producer's whole segment: header positions and ring bytes come from the input, and the
// consumer must never read outside the ring, hand out a frame above the limit, or pass the write position.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorlane/transport/shm_ring.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorlane::transport::ShmRing;
  if (size < 4) return 0;
  // First two bytes pick the geometry; the rest fills the header and ring in order.
  const std::uint64_t capacity = 16 + (static_cast<std::uint64_t>(data[0]) << 2 | data[1] >> 6);
  const std::uint64_t max_datagram = (data[1] & 0x3F) % (capacity / 2 + 1);
  data += 2;
  size -= 2;
  // Exact-size heap memory so that any stray access is caught.
  std::vector<std::uint64_t> words((ShmRing::kHeaderSize + capacity + 7) / 8, 0);
  auto* base = reinterpret_cast<std::byte*>(words.data());
  std::memcpy(base, data, std::min<std::size_t>(size, ShmRing::kHeaderSize + capacity));
  ShmRing ring(base, capacity, max_datagram);
  const std::uint64_t start = ring.read_position();
  const std::uint64_t write = ring.write_position();
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 256; ++i) {
    const auto got = ring.pop(out);
    if (got == ShmRing::Pop::Frame && out.size() > max_datagram) std::abort();
    if (ring.read_position() - start > write - start) std::abort();
    if (got != ShmRing::Pop::Frame) break;
  }
  // Whatever the consumer did, the producer still writes only inside the ring.
  (void)ring.push(std::vector<std::uint8_t>(max_datagram, 0xAB), 2);
  return 0;
}

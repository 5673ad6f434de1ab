/*
 * Rebuilds a request body from Block1 blocks that must arrive in order, starting at block 0,
 * appending each payload to one buffer until a block without the more flag completes it. Each
 * block carries a size exponent szx (0..6) whose size is 2^(szx+4) bytes. The size given at
 * construction holds unless block 0 sets another, and it may not change after that.
 */
#include "vorlane/bridge/blockwise.hpp"

namespace vorlane::bridge {
namespace {
std::uint64_t size_of(std::uint8_t szx) {
  // szx 0 gives 16 bytes, szx 6 gives 1 << 10 = 1024.
  return std::uint64_t{1} << (szx + 4);
}
}  // namespace

// An szx above 6 falls back to 64 bytes, the size for szx 2.
BlockReassembler::BlockReassembler(std::uint8_t szx) : block_size_(szx <= 6 ? size_of(szx) : 64) {}

std::expected<void, std::string_view> BlockReassembler::accept(std::uint32_t num, std::uint8_t szx, bool more,
                                                               std::span<const std::uint8_t> payload) {
  if (complete_) return std::unexpected(std::string_view("reassembler already complete"));
  if (szx > 6) return std::unexpected(std::string_view("block size invalid"));
  const std::uint64_t size = size_of(szx);
  if (num != next_num_) return std::unexpected(std::string_view("block out of order"));
  // Only block 0 may set a new size.
  if (size != block_size_) {
    if (num != 0) return std::unexpected(std::string_view("block size changed mid-transfer"));
    block_size_ = size;
  }
  if (more && payload.size() != size)
    return std::unexpected(std::string_view("intermediate block size mismatch"));
  if (!more && payload.size() > size) return std::unexpected(std::string_view("final block too large"));
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  ++next_num_;
  if (!more) complete_ = true;
  return {};
}

}  // namespace vorlane::bridge

#pragma once
// Collects the Block1 blocks of one request body upload, in order.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vorlane/bridge/option.hpp"

namespace vorlane::bridge {

class BlockReassembler {
 public:
  // szx of the request that opens the upload; it fixes the initial block size (64 for szx 7).
  explicit BlockReassembler(std::uint8_t szx);

  // Takes the next block; on rejection returns a fixed message and changes nothing, except that a
  // block 0 may have re-fixed the block size.
  std::expected<void, std::string_view> accept(std::uint32_t num, std::uint8_t szx, bool more,
                                               std::span<const std::uint8_t> payload);

  const Bytes& buffer() const { return buffer_; }
  std::uint64_t block_size() const { return block_size_; }
  std::uint32_t next_num() const { return next_num_; }
  bool complete() const { return complete_; }
  // Hands over the assembled body; the reassembler is to be discarded afterwards.
  Bytes take_buffer() { return std::move(buffer_); }

 private:
  Bytes buffer_;
  std::uint64_t block_size_;
  std::uint32_t next_num_ = 0;
  bool complete_ = false;
};

}  // namespace vorlane::bridge

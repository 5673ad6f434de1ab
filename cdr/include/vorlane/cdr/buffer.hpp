#pragma once
// CDR / XCDR byte buffers: every serialised value of the DDS stack passes through these.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/foundation/utf8.hpp"

namespace vorlane::cdr {

struct CdrEncodeError {
  enum class Kind { ValueOutOfRange };
  Kind kind = Kind::ValueOutOfRange;
  std::string_view text;  // static text naming the limit

  std::string message() const;
  bool operator==(const CdrEncodeError&) const = default;
};

struct CdrDecodeError {
  enum class Kind { UnexpectedEof, InvalidUtf8, LengthExceedsRemaining, InvalidString };
  Kind kind = Kind::UnexpectedEof;
  std::size_t needed = 0;     // UnexpectedEof
  std::size_t offset = 0;     // every kind
  std::size_t declared = 0;   // LengthExceedsRemaining
  std::size_t remaining = 0;  // LengthExceedsRemaining
  std::string_view text;      // InvalidString

  static CdrDecodeError eof(std::size_t needed, std::size_t offset) {
    return {Kind::UnexpectedEof, needed, offset, 0, 0, {}};
  }
  static CdrDecodeError invalid_utf8(std::size_t offset) { return {Kind::InvalidUtf8, 0, offset, 0, 0, {}}; }
  static CdrDecodeError length_exceeds(std::size_t declared, std::size_t remaining, std::size_t offset) {
    return {Kind::LengthExceedsRemaining, 0, offset, declared, remaining, {}};
  }
  static CdrDecodeError invalid_string(std::size_t offset, std::string_view text) {
    return {Kind::InvalidString, 0, offset, 0, 0, text};
  }

  std::string message() const;
  bool operator==(const CdrDecodeError&) const = default;
};

using foundation::is_valid_utf8;

// Padding before a primitive of size n at stream position p (position plus alignment base).
constexpr std::size_t cdr_padding(std::size_t n, std::size_t max_align, std::size_t p) {
  const std::size_t a = n < max_align ? n : max_align;
  if (a <= 1) return 0;
  return (a - 1) & (a - (p & (a - 1)));
}

class BufferWriter {
 public:
  BufferWriter(std::size_t max_align, std::size_t align_base, bool little_endian)
      : max_align_(max_align), align_base_(align_base), little_endian_(little_endian) {}

  void write_u8(std::uint8_t v) { put(&v, 1); }
  void write_i8(std::int8_t v) { write_u8(static_cast<std::uint8_t>(v)); }
  void write_bool(bool v) { write_u8(v ? 1 : 0); }
  void write_u16(std::uint16_t v) { put(&v, 2); }
  void write_i16(std::int16_t v) { put(&v, 2); }
  void write_u32(std::uint32_t v) { put(&v, 4); }
  void write_i32(std::int32_t v) { put(&v, 4); }
  void write_u64(std::uint64_t v) { put(&v, 8); }
  void write_i64(std::int64_t v) { put(&v, 8); }
  void write_f32(float v) { put(&v, 4); }
  void write_f64(double v) { put(&v, 8); }
  void write_bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  // Length (bytes + 1), bytes, NUL; no padding after the NUL.
  std::expected<void, CdrEncodeError> write_string(std::string_view text);
  // Pads to the alignment of a primitive of size n without writing it.
  void align(std::size_t n) {
    bytes_.resize(bytes_.size() + cdr_padding(n, max_align_, bytes_.size() + align_base_), 0);
  }

  std::size_t size() const { return bytes_.size(); }
  bool little_endian() const { return little_endian_; }
  std::size_t max_align() const { return max_align_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void put(const void* v, std::size_t n);

  std::vector<std::uint8_t> bytes_;
  std::size_t max_align_;
  std::size_t align_base_;
  bool little_endian_;
};

class BufferReader {
 public:
  BufferReader(std::span<const std::uint8_t> data, std::size_t max_align, std::size_t align_base,
               bool little_endian)
      : data_(data), max_align_(max_align), align_base_(align_base), little_endian_(little_endian) {}

  std::expected<std::uint8_t, CdrDecodeError> read_u8();
  std::expected<std::int8_t, CdrDecodeError> read_i8();
  std::expected<bool, CdrDecodeError> read_bool();
  std::expected<std::uint16_t, CdrDecodeError> read_u16();
  std::expected<std::int16_t, CdrDecodeError> read_i16();
  std::expected<std::uint32_t, CdrDecodeError> read_u32();
  std::expected<std::int32_t, CdrDecodeError> read_i32();
  std::expected<std::uint64_t, CdrDecodeError> read_u64();
  std::expected<std::int64_t, CdrDecodeError> read_i64();
  std::expected<float, CdrDecodeError> read_f32();
  std::expected<double, CdrDecodeError> read_f64();
  std::expected<std::span<const std::uint8_t>, CdrDecodeError> read_bytes(std::size_t n);
  std::expected<std::string, CdrDecodeError> read_string();
  // Skips the padding a primitive of size n would need.
  std::expected<void, CdrDecodeError> align(std::size_t n);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool little_endian() const { return little_endian_; }
  std::size_t max_align() const { return max_align_; }

 private:
  std::expected<void, CdrDecodeError> get(void* out, std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t max_align_;
  std::size_t align_base_;
  bool little_endian_;
};

// Reads a DHEADER and returns exactly the bytes it announces, moving past them.
std::expected<std::span<const std::uint8_t>, CdrDecodeError> read_delimited_body(BufferReader& reader);

// Reads one XCDR2 delimited member: the body decoder sees exactly the DHEADER's bytes (from position 0),
// and whatever it leaves unread is skipped, so that newer senders may append members.
template <typename F>
auto decode_appendable(BufferReader& reader, F&& decode_body) -> decltype(decode_body(reader)) {
  auto body = read_delimited_body(reader);
  if (!body) return std::unexpected(body.error());
  BufferReader inner(*body, reader.max_align(), 0, reader.little_endian());
  return decode_body(inner);
}

}  // namespace vorlane::cdr

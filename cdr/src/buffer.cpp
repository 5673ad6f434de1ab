/*
 * Implements the CDR writer and reader. The writer pads each primitive to its alignment and then
 * stores it in the chosen byte order. The reader pads, checks bounds, copies and swaps in the same
 * way, and each error records the offset where it happened. Strings are a u32 length that counts
 * the NUL, then the bytes, and are checked as UTF-8 when read. read_delimited_body checks a
 * DHEADER against the bytes left before handing them out.
 */
#include "vorlane/cdr/buffer.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace vorlane::cdr {
namespace {

void store(std::uint8_t* dst, const void* v, std::size_t n, bool little_endian) {
  std::memcpy(dst, v, n);
  // Bytes are reversed only when the stream order differs from the host's. For example, u32
  // 0x01020304 on a little-endian host written big-endian gives 01 02 03 04.
  if (little_endian != (std::endian::native == std::endian::little)) std::reverse(dst, dst + n);
}

}  // namespace

std::string CdrEncodeError::message() const {
  return std::string(text);
}

std::string CdrDecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return "unexpected end of data: needed " + std::to_string(needed) + " bytes at offset " +
             std::to_string(offset);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 at offset " + std::to_string(offset);
    case Kind::LengthExceedsRemaining:
      return "declared length " + std::to_string(declared) + " exceeds remaining " +
             std::to_string(remaining) + " bytes at offset " + std::to_string(offset);
    case Kind::InvalidString:
      return "invalid string at offset " + std::to_string(offset) + ": " + std::string(text);
  }
  // This is reached only for a kind outside the enumerators.
  return "CDR decode error";
}

void BufferWriter::put(const void* v, std::size_t n) {
  // Alignment counts from bytes_.size() + align_base_. With base 0 and one byte written, a u32
  // gets 3 zero pad bytes.
  align(n);
  const std::size_t at = bytes_.size();
  bytes_.resize(at + n);
  store(bytes_.data() + at, v, n, little_endian_);
}

std::expected<void, CdrEncodeError> BufferWriter::write_string(std::string_view text) {
  // The stored length is size + 1, so a size of u32::MAX itself would wrap to 0. The empty string
  // is stored as length 1.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        CdrEncodeError{CdrEncodeError::Kind::ValueOutOfRange, "CDR string length exceeds u32::MAX"});
  write_u32(static_cast<std::uint32_t>(text.size() + 1));
  // The text follows the length with no alignment and no UTF-8 check on write.
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
  return {};
}

std::expected<void, CdrDecodeError> BufferReader::align(std::size_t n) {
  const std::size_t pad = cdr_padding(n, max_align_, pos_ + align_base_);
  // When the padding itself does not fit, the error reports the pad size as needed, at the offset
  // before the padding.
  if (pad > remaining()) return std::unexpected(CdrDecodeError::eof(pad, pos_));
  pos_ += pad;
  return {};
}

std::expected<void, CdrDecodeError> BufferReader::get(void* out, std::size_t n) {
  // Because padding comes first, an eof for the value reports the aligned offset. For example,
  // after 1 byte of 6, a u32 reports eof(4, 4).
  if (auto a = align(n); !a) return a;
  if (n > remaining()) return std::unexpected(CdrDecodeError::eof(n, pos_));
  std::memcpy(out, data_.data() + pos_, n);
  if (little_endian_ != (std::endian::native == std::endian::little)) {
    auto* p = static_cast<std::uint8_t*>(out);
    std::reverse(p, p + n);
  }
  pos_ += n;
  return {};
}

#define VORLANE_CDR_READ(name, T)                                           \
  std::expected<T, CdrDecodeError> BufferReader::name() {                   \
    T v{};                                                                  \
    if (auto r = get(&v, sizeof(T)); !r) return std::unexpected(r.error()); \
    return v;                                                               \
  }
VORLANE_CDR_READ(read_u8, std::uint8_t)
VORLANE_CDR_READ(read_i8, std::int8_t)
VORLANE_CDR_READ(read_u16, std::uint16_t)
VORLANE_CDR_READ(read_i16, std::int16_t)
VORLANE_CDR_READ(read_u32, std::uint32_t)
VORLANE_CDR_READ(read_i32, std::int32_t)
VORLANE_CDR_READ(read_u64, std::uint64_t)
VORLANE_CDR_READ(read_i64, std::int64_t)
VORLANE_CDR_READ(read_f32, float)
VORLANE_CDR_READ(read_f64, double)
#undef VORLANE_CDR_READ

std::expected<bool, CdrDecodeError> BufferReader::read_bool() {
  auto v = read_u8();
  if (!v) return std::unexpected(v.error());
  // Any nonzero byte reads as true, not only 1.
  return *v != 0;
}

std::expected<std::span<const std::uint8_t>, CdrDecodeError> BufferReader::read_bytes(std::size_t n) {
  // read_bytes does no alignment, and it fails without moving the position.
  if (n > remaining()) return std::unexpected(CdrDecodeError::eof(n, pos_));
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::expected<std::string, CdrDecodeError> BufferReader::read_string() {
  // start is taken before the length is aligned, so invalid_string errors point at the position
  // before any padding.
  const std::size_t start = pos_;
  auto len = read_u32();
  if (!len) return std::unexpected(len.error());
  if (*len == 0)
    return std::unexpected(
        CdrDecodeError::invalid_string(start, "length must be > 0 (null terminator required)"));
  // needed is the declared length, and the offset is just past the length field. For example,
  // length 9 with 2 bytes left gives eof(9, 4).
  if (*len > remaining()) return std::unexpected(CdrDecodeError::eof(*len, pos_));
  auto bytes = data_.subspan(pos_, *len);
  // Only the last byte of the declared range is checked to be NUL.
  if (bytes.back() != 0)
    return std::unexpected(CdrDecodeError::invalid_string(start, "missing null terminator"));
  auto text = bytes.first(*len - 1);
  if (!is_valid_utf8(text)) return std::unexpected(CdrDecodeError::invalid_utf8(start + 4));
  // The position moves past the text only on success. After a failure it stays just past the
  // length field, because read_u32 has already advanced it.
  pos_ += *len;
  return std::string(text.begin(), text.end());
}

std::expected<std::span<const std::uint8_t>, CdrDecodeError> read_delimited_body(BufferReader& reader) {
  auto d = reader.read_u32();
  if (!d) return std::unexpected(d.error());
  // Checking here makes an overlong header a length_exceeds error with the post-header offset,
  // rather than an eof from read_bytes.
  if (*d > reader.remaining())
    return std::unexpected(CdrDecodeError::length_exceeds(*d, reader.remaining(), reader.position()));
  return reader.read_bytes(*d);
}

}  // namespace vorlane::cdr

/*
 * Encodes and decodes a CDR property list: a count, then name and value string pairs, then a count
 * of binary properties. A private Cursor reads aligned 32-bit values and strings from a span,
 * never moving past its end. encode always writes an empty binary sequence. decode accepts either
 * the binary sequence or its absence, checks and discards its entries, and returns only the string
 * pairs.
 */
#include "vorlane/rtps/property_list.hpp"

#include <algorithm>

#include "vorlane/cdr/buffer.hpp"

namespace vorlane::rtps {
namespace {

// Alignment is counted from the start of the span the cursor was given.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> b, bool le) : b_(b), le_(le) {}

  bool at_end() const { return at_ == b_.size(); }

  WireResult<std::uint32_t> u32() {
    align4();
    // align4 keeps at_ at most b_.size(), so this subtraction never wraps.
    if (b_.size() - at_ < 4) return std::unexpected(WireError::eof(4, at_));
    const std::uint32_t v = wire::get_u32(b_, at_, le_);
    at_ += 4;
    return v;
  }

  WireResult<std::string> string() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    // The length counts the terminating NUL, so 0 is malformed; an empty string arrives as 1.
    if (*n == 0)
      return std::unexpected(WireError::out_of_range("CDR string length 0 (missing null terminator)"));
    if (*n > WirePropertyList::kMaxStringLen)
      return std::unexpected(WireError::out_of_range("CDR string exceeds MAX_PROPERTY_STRING_LEN"));
    if (*n > b_.size() - at_) return std::unexpected(WireError::eof(*n, at_));
    auto text = b_.subspan(at_, *n);
    if (text.back() != 0)
      return std::unexpected(WireError::out_of_range("CDR string missing null terminator"));
    text = text.first(*n - 1);
    if (!cdr::is_valid_utf8(text))
      return std::unexpected(WireError::out_of_range("CDR string is not valid UTF-8"));
    at_ += *n;
    // Aligns after the string so that the next read starts on a 4-byte boundary.
    align4();
    return std::string(text.begin(), text.end());
  }

  WireResult<void> skip_octets(std::size_t cap) {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    if (*n > cap) return std::unexpected(WireError::out_of_range("PropertyList: binary value exceeds cap"));
    if (*n > b_.size() - at_) return std::unexpected(WireError::eof(*n, at_));
    at_ += *n;
    align4();
    return {};
  }

 private:
  // The clamp lets input whose last string ends unpadded still reach at_end: with size 10 and at_
  // 10, at_ stays 10 rather than becoming 12.
  void align4() { at_ = std::min(b_.size(), (at_ + 3) & ~std::size_t{3}); }

  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
  bool le_;
};

bool has_inner_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

}  // namespace

WireResult<std::vector<std::uint8_t>> WirePropertyList::encode(bool le) const {
  if (properties.size() > kMaxProperties)
    return std::unexpected(WireError::out_of_range("PropertyList: exceeds MAX_PROPERTIES"));
  cdr::BufferWriter w(4, 0, le);
  w.write_u32(static_cast<std::uint32_t>(properties.size()));
  for (const auto& p : properties) {
    // Name and value get the same checks, and each is padded to four bytes.
    for (const std::string* s : {&p.name, &p.value}) {
      if (s->size() > kMaxStringLen)
        return std::unexpected(
            WireError::out_of_range("PropertyList: string exceeds MAX_PROPERTY_STRING_LEN"));
      if (has_inner_nul(*s))
        return std::unexpected(WireError::out_of_range("PropertyList: string contains inner null byte"));
      (void)w.write_string(*s);  // cannot fail: the length is capped above
      w.align(4);
    }
  }
  // A zero binary count, so every encoded list carries the optional trailing sequence.
  w.write_u32(0);
  return std::move(w).take();
}

WireResult<WirePropertyList> WirePropertyList::decode(std::span<const std::uint8_t> bytes, bool le) {
  Cursor c(bytes, le);
  auto n = c.u32();
  if (!n) return std::unexpected(n.error());
  if (*n > kMaxProperties)
    return std::unexpected(WireError::out_of_range("PropertyList: count exceeds MAX_PROPERTIES"));
  WirePropertyList out;
  // Reserves at most size / 8 entries, so a large claimed count cannot force a large allocation
  // before any strings are read; each pair needs at least 16 bytes.
  out.properties.reserve(std::min<std::size_t>(*n, bytes.size() / 8));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto name = c.string();
    if (!name) return std::unexpected(name.error());
    auto value = c.string();
    if (!value) return std::unexpected(value.error());
    out.properties.push_back({std::move(*name), std::move(*value)});
  }
  // Plain property lists end here; the binary sequence is an addition some senders leave out.
  if (c.at_end()) return out;
  auto nb = c.u32();
  if (!nb) return std::unexpected(nb.error());
  if (*nb > kMaxProperties)
    return std::unexpected(WireError::out_of_range("PropertyList: binary count exceeds MAX_PROPERTIES"));
  for (std::uint32_t i = 0; i < *nb; ++i) {
    auto name = c.string();
    if (!name) return std::unexpected(name.error());
    // Binary values are length-checked against the string cap and skipped; only their names are
    // read and validated.
    if (auto v = c.skip_octets(kMaxStringLen); !v) return std::unexpected(v.error());
  }
  // Bytes after the binary sequence are not examined.
  return out;
}

}  // namespace vorlane::rtps

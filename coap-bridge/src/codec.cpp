/*
 * Converts CoAP messages to and from datagrams: a 4-byte header, a token of up to 8 bytes, options
 * as deltas with 13/14 extension nibbles, then a 0xFF marker and the payload. decode_into fills a
 * caller's message and reuses its option storage, and it gives every option an opaque value.
 * encode sorts options by number and keeps equal numbers in message order, because each option's
 * delta is taken from the one before it. CodecError::message turns each kind of error into text.
 */
#include "vorlane/bridge/codec.hpp"

#include <algorithm>
#include <functional>
#include <variant>

namespace vorlane::bridge {

// value holds the version or token length for the kinds that show it.
std::string CodecError::message() const {
  switch (kind) {
    case Kind::HeaderTooShort:
      return "header < 4 bytes";
    case Kind::UnsupportedVersion:
      return "unsupported CoAP version " + std::to_string(value);
    case Kind::ReservedTokenLength:
      return "reserved token length " + std::to_string(value);
    case Kind::TokenTruncated:
      return "token truncated";
    case Kind::OptionHeaderTruncated:
      return "option header truncated";
    case Kind::OptionDeltaReserved:
      return "option delta 15 (reserved)";
    case Kind::OptionLengthReserved:
      return "option length 15 (reserved)";
    case Kind::OptionValueTruncated:
      return "option value truncated";
    case Kind::PayloadMarkerEmpty:
      return "payload marker with zero-length payload";
    case Kind::TokenTooLong:
      return "token length > 8";
    case Kind::OptionValueTooLong:
      return "option value length > " + std::to_string(kMaxOptionValueLength);
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unknown codec error";
}

namespace {
// Reads the 13/14 extension of a delta or length nibble at pos; false when bytes are missing.
bool read_extended(std::span<const std::uint8_t> b, std::size_t& pos, std::uint32_t nibble,
                   std::uint32_t& out) {
  // Nibble 13 with byte 0x02 gives 15; nibble 14 with bytes 0x01 0x00 gives 256 + 269 = 525.
  if (nibble == 13) {
    if (pos + 1 > b.size()) return false;
    out = b[pos] + 13u;
    pos += 1;
  } else if (nibble == 14) {
    if (pos + 2 > b.size()) return false;
    out = ((static_cast<std::uint32_t>(b[pos]) << 8) | b[pos + 1]) + 269u;
    pos += 2;
  } else {
    out = nibble;
  }
  return true;
}

// Writes the extension bytes that nibble_of chose; for example, 300 takes nibble 14 and the bytes
// 0x00 0x1F. Values below 13 need no extension.
void put_nibble_ext(Bytes& out, std::size_t v) {
  if (v >= 269) {
    const std::size_t e = v - 269;
    out.push_back(static_cast<std::uint8_t>(e >> 8));
    out.push_back(static_cast<std::uint8_t>(e));
  } else if (v >= 13) {
    out.push_back(static_cast<std::uint8_t>(v - 13));
  }
}

// Appends the option value's wire bytes without building a temporary buffer.
struct AppendValue {
  Bytes& out;
  void operator()(const OptionValue::Empty&) const {}
  void operator()(const Bytes& b) const { out.insert(out.end(), b.begin(), b.end()); }
  // Leading zero bytes are skipped: 0x0100 writes 0x01 0x00, and 0 writes nothing.
  void operator()(std::uint64_t v) const {
    int shift = 56;
    while (shift >= 0 && ((v >> shift) & 0xFF) == 0) shift -= 8;
    for (; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void operator()(const std::string& s) const { out.insert(out.end(), s.begin(), s.end()); }
};

std::uint8_t nibble_of(std::size_t v) {
  if (v >= 269) return 14;
  if (v >= 13) return 13;
  return static_cast<std::uint8_t>(v);
}
}  // namespace

std::expected<CoapMessage, CodecError> decode(std::span<const std::uint8_t> b) {
  CoapMessage m;
  if (auto r = decode_into(b, m); !r) return std::unexpected(r.error());
  return m;
}

// On error, m may already hold part of the new header, token or options.
std::expected<void, CodecError> decode_into(std::span<const std::uint8_t> b, CoapMessage& m) {
  using K = CodecError::Kind;
  if (b.size() < 4) return std::unexpected(CodecError{K::HeaderTooShort});
  // The first byte packs the version in its top 2 bits, the type in the next 2 bits and the token
  // length in the low 4 bits.
  const std::uint8_t version = b[0] >> 6;
  const std::uint8_t tkl = b[0] & 0x0F;
  if (version != 1) return std::unexpected(CodecError{K::UnsupportedVersion, version});
  if (tkl > 8) return std::unexpected(CodecError{K::ReservedTokenLength, tkl});
  if (b.size() < 4u + tkl) return std::unexpected(CodecError{K::TokenTruncated});

  m.message_type = (b[0] >> 4) & 0x03;
  m.code_class = b[1] >> 5;
  m.code_detail = b[1] & 0x1F;
  m.message_id = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  m.token.assign(b.begin() + 4, b.begin() + 4 + tkl);

  m.payload.clear();
  std::size_t count = 0;  // options decoded; earlier elements are reused with their buffers
  std::size_t pos = 4u + tkl;
  std::uint32_t number = 0;
  while (pos < b.size()) {
    const std::uint8_t head = b[pos];
    // A marker with nothing after it is rejected, which is why encode writes no marker for an
    // empty payload.
    if (head == 0xFF) {
      if (pos + 1 >= b.size()) return std::unexpected(CodecError{K::PayloadMarkerEmpty});
      m.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos + 1), b.end());
      break;
    }
    const std::uint32_t dn = head >> 4;
    const std::uint32_t ln = head & 0x0F;
    if (dn == 15) return std::unexpected(CodecError{K::OptionDeltaReserved});
    if (ln == 15) return std::unexpected(CodecError{K::OptionLengthReserved});
    ++pos;
    std::uint32_t delta = 0;
    std::uint32_t length = 0;
    // The delta's extension bytes come first, then the length's.
    if (!read_extended(b, pos, dn, delta) || !read_extended(b, pos, ln, length)) {
      return std::unexpected(CodecError{K::OptionHeaderTruncated});
    }
    // Option numbers are running sums of deltas; a sum beyond 16 bits is reported as a truncated
    // header.
    number += delta;
    if (number > 0xFFFF) return std::unexpected(CodecError{K::OptionHeaderTruncated});
    // Comparing against the remaining size avoids overflow in pos + length.
    if (b.size() - pos < length) return std::unexpected(CodecError{K::OptionValueTruncated});
    const auto value = b.subspan(pos, length);
    // A slot that already holds Bytes keeps its buffer; any other value is replaced.
    if (count < m.options.size()) {
      CoapOption& o = m.options[count];
      o.number = static_cast<std::uint16_t>(number);
      if (auto* bytes = std::get_if<Bytes>(&o.value.data)) {
        bytes->assign(value.begin(), value.end());
      } else {
        o.value = OptionValue::opaque(value);
      }
    } else {
      m.options.push_back({OptionValue::opaque(value), static_cast<std::uint16_t>(number)});
    }
    ++count;
    pos += length;
  }
  // Drops the options left over from an earlier decode into the same message.
  m.options.resize(count);
  m.version = 1;
  return {};
}

void append_option_head(Bytes& out, std::size_t delta, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>((nibble_of(delta) << 4) | nibble_of(length)));
  put_nibble_ext(out, delta);
  put_nibble_ext(out, length);
}

// Options must come in ascending number order, because previous tracks the last number written to
// form each delta.
void append_option(Bytes& out, std::uint16_t& previous, std::uint16_t number,
                   std::span<const std::uint8_t> value) {
  append_option_head(out, number - previous, value.size());
  out.insert(out.end(), value.begin(), value.end());
  previous = number;
}

std::expected<Bytes, CodecError> encode(const CoapMessage& m) {
  using K = CodecError::Kind;
  // A token longer than 8 bytes cannot fit the 4-bit length field, whose values 9 to 15 are
  // reserved.
  if (m.token.size() > 8) return std::unexpected(CodecError{K::TokenTooLong});

  std::vector<const CoapOption*> sorted;
  sorted.reserve(m.options.size());
  for (const auto& o : m.options) {
    // Every value is checked before any output is built, so a failure returns no partial bytes.
    if (o.value.wire_size() > kMaxOptionValueLength)
      return std::unexpected(CodecError{K::OptionValueTooLong});
    sorted.push_back(&o);
  }
  // The pointers are in message order, so breaking ties by address keeps equal numbers in their order.
  std::sort(sorted.begin(), sorted.end(), [](const CoapOption* a, const CoapOption* b) {
    return a->number != b->number ? a->number < b->number : std::less<const CoapOption*>{}(a, b);
  });

  Bytes out;
  out.reserve(m.payload.size() + m.token.size() + 20);
  // Out-of-range type and class bits are masked so they cannot spill into the version or detail bits.
  out.push_back(static_cast<std::uint8_t>(0x40 | ((m.message_type & 0x03) << 4) | m.token.size()));
  // The code class takes the top 3 bits and the detail the low 5 bits; the message id follows
  // big-endian.
  out.push_back(static_cast<std::uint8_t>(((m.code_class & 0x07) << 5) | (m.code_detail & 0x1F)));
  out.push_back(static_cast<std::uint8_t>(m.message_id >> 8));
  out.push_back(static_cast<std::uint8_t>(m.message_id));
  out.insert(out.end(), m.token.begin(), m.token.end());

  std::uint16_t previous = 0;
  for (const CoapOption* o : sorted) {
    // Sorting keeps each delta non-negative, and wire_size matches the bytes that AppendValue
    // writes.
    append_option_head(out, o->number - previous, o->value.wire_size());
    std::visit(AppendValue{out}, o->value.data);
    previous = o->number;
  }
  if (!m.payload.empty()) {
    out.push_back(0xFF);
    out.insert(out.end(), m.payload.begin(), m.payload.end());
  }
  return out;
}

}  // namespace vorlane::bridge

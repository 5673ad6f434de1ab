/*
 * Encodes and decodes parameter lists: runs of entries, each an id, a 16-bit length and a value,
 * closed by a sentinel entry. It also handles the small CDR values carried inside them. parse
 * walks the raw bytes into a ParameterList in wire order, and from_pl_cdr first checks the
 * four-byte encapsulation header. append_to writes every value padded to four bytes. The free
 * helpers check must-understand ids and value lengths, and build and read octet sequences, strings
 * and locator parameters. Encoders always write little-endian; decoders take the byte order from
 * the caller.
 */
#include "vorlane/rtps/parameter_list.hpp"

#include <limits>

#include "vorlane/cdr/buffer.hpp"

namespace vorlane::rtps {

// Returns the first entry with that id; later duplicates are reachable only by walking parameters.
const Parameter* ParameterList::find(std::uint16_t p) const {
  for (const auto& x : parameters)
    if (x.pid == p) return &x;
  return nullptr;
}

void ParameterList::append_to(std::vector<std::uint8_t>& out, bool le) const {
  for (const auto& p : parameters) {
    // Rounds the length up to a multiple of four: 5 becomes 8, and three zero bytes are appended
    // below. The 16-bit cast keeps only the low bits, so to_pl_cdr_le runs check_value_lengths
    // before calling this.
    const std::size_t padded = (p.value.size() + 3) & ~std::size_t{3};
    wire::put_u16(out, p.pid, le);
    wire::put_u16(out, static_cast<std::uint16_t>(padded), le);
    out.insert(out.end(), p.value.begin(), p.value.end());
    out.resize(out.size() + (padded - p.value.size()), 0);
  }
  // The sentinel closes the list with a zero length and no value.
  wire::put_u16(out, pid::kSentinel, le);
  wire::put_u16(out, 0, le);
}

std::vector<std::uint8_t> ParameterList::to_bytes(bool le) const {
  std::vector<std::uint8_t> out;
  append_to(out, le);
  return out;
}

WireResult<ParameterList::Parsed> ParameterList::parse(std::span<const std::uint8_t> b, bool le) {
  Parsed out;
  std::size_t at = 0;
  // Every iteration consumes at least the 4-byte header, so the loop ends within size / 4 rounds.
  while (true) {
    // at never passes b.size(), because each value is bounds-checked before it is skipped, so this
    // subtraction cannot wrap. A list with no sentinel ends here as an EOF error.
    if (b.size() - at < 4) return std::unexpected(WireError::eof(4, at));
    const std::uint16_t p = wire::get_u16(b, at, le);
    const std::uint16_t len = wire::get_u16(b, at + 2, le);
    at += 4;
    // The sentinel's length field is read but not checked, and its four header bytes count toward
    // consumed.
    if (p == pid::kSentinel) break;
    if (len % 4 != 0)
      return std::unexpected(WireError::out_of_range("ParameterList length not 4-byte aligned"));
    if (len > b.size() - at) return std::unexpected(WireError::eof(len, at));
    // Entries with the ignored id are skipped without counting toward kMaxParameters. Duplicates
    // of any other id are all kept, in wire order.
    if (p != pid::kIgnored) {
      if (out.list.parameters.size() >= kMaxParameters)
        return std::unexpected(WireError::out_of_range("ParameterList exceeds MAX_PARAMETERS cap"));
      out.list.parameters.push_back({p, std::vector<std::uint8_t>(b.begin() + at, b.begin() + at + len)});
    }
    at += len;
  }
  // consumed tells the caller where the bytes after the sentinel begin.
  out.consumed = at;
  return out;
}

WireResult<ParameterList> ParameterList::from_pl_cdr(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::unexpected(WireError::eof(4, 0));
  // Only a zero first byte followed by 0x02 or 0x03 is accepted, and 0x03 selects little-endian.
  // The two option bytes are not checked.
  if (payload[0] != 0x00 || (payload[1] != 0x02 && payload[1] != 0x03))
    return std::unexpected(WireError::unsupported_encapsulation(payload[0], payload[1]));
  return from_bytes(payload.subspan(4), payload[1] == 0x03);
}

WireResult<ParameterList> ParameterList::from_bytes(std::span<const std::uint8_t> b, bool le) {
  auto r = parse(b, le);
  if (!r) return std::unexpected(r.error());
  return std::move(r->list);
}

namespace {
bool understood(std::uint16_t id) {
  switch (id) {
    case 0x01:
    case 0x02:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0F:
    case 0x15:
    case 0x16:
    case 0x1A:
    case 0x1B:
    case 0x1D:
    case 0x1F:
    case 0x23:
    case 0x29:
    case 0x35:
    case 0x48:
    case 0x50:
    case 0x70:
    case 0x71:
    case 0x1001:
    case 0x1002:
    case 0x1004:
    case 0x1005:
    case 0x1006:
    case 0x3F03:
      return true;
    default:
      break;
  }
  return (id >= 0x2B && id <= 0x33) || (id >= 0x56 && id <= 0x5A) || (id >= 0x60 && id <= 0x64) ||
         (id >= 0x73 && id <= 0x75) || (id >= 0x80 && id <= 0x83) || (id >= 0x1010 && id <= 0x1013);
}
}  // namespace

WireResult<void> validate_must_understand_in_data_pipeline(const ParameterList& list) {
  for (const auto& p : list.parameters) {
    // The signed cast limits the check to ids 0x4000 to 0x7FFF, because ids with the top bit set
    // turn negative and pass unchecked. For 0x4005, the low 14 bits give 0x05, which understood
    // lists, so the id is accepted.
    if (static_cast<std::int16_t>(p.pid) > 0x3FFF && !understood(p.pid & 0x3FFF))
      return std::unexpected(WireError::out_of_range("ParameterList contains unknown must-understand PID"));
  }
  return {};
}

// Run before append_to so that no padded value overflows its 16-bit length field; the limit is the
// one named in the error text.
WireResult<void> check_value_lengths(const ParameterList& list) {
  for (const auto& p : list.parameters)
    if (p.value.size() > ParameterList::kMaxValueLength)
      return std::unexpected(WireError::out_of_range("parameter value exceeds 65532 bytes"));
  return {};
}

WireResult<std::vector<std::uint8_t>> encode_octet_seq_le(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(WireError::out_of_range("octet sequence length exceeds u32::MAX"));
  std::vector<std::uint8_t> out;
  out.reserve(4 + bytes.size() + 3);
  wire::put_u32(out, static_cast<std::uint32_t>(bytes.size()), true);
  out.insert(out.end(), bytes.begin(), bytes.end());
  // A 5-byte input gives a 4-byte count plus 5 bytes, which is 9, padded to 12.
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_octet_seq(std::span<const std::uint8_t> v, bool le) {
  if (v.size() < 4) return std::nullopt;
  const std::uint32_t n = wire::get_u32(v, 0, le);
  // Compared against the remaining size rather than computing 4 + n, so a count near the u32
  // maximum cannot overflow. Any padding after the n bytes is ignored.
  if (n > v.size() - 4) return std::nullopt;
  return std::vector<std::uint8_t>(v.begin() + 4, v.begin() + 4 + n);
}

WireResult<std::vector<std::uint8_t>> encode_cdr_string_le(std::string_view text) {
  // The test is >= because the written length also counts the terminating NUL, which must still
  // fit in 32 bits.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(WireError::out_of_range("CDR string length exceeds u32::MAX"));
  std::vector<std::uint8_t> out;
  out.reserve(4 + text.size() + 4);
  // "ab" gives length 3, then the bytes a, b and 0, then one pad byte: eight bytes in all.
  wire::put_u32(out, static_cast<std::uint32_t>(text.size() + 1), true);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  return out;
}

WireResult<std::string> decode_cdr_string(std::span<const std::uint8_t> v, bool le) {
  if (v.size() < 4) return std::unexpected(WireError::eof(4, 0));
  const std::uint32_t n = wire::get_u32(v, 0, le);
  // The length includes the terminator, so zero is malformed rather than empty; an empty string
  // arrives as length 1.
  if (n == 0)
    return std::unexpected(WireError::out_of_range("CDR string length 0 (missing null terminator)"));
  if (n > v.size() - 4) return std::unexpected(WireError::eof(n, 4));
  auto text = v.subspan(4, n);
  if (text.back() != 0) return std::unexpected(WireError::out_of_range("CDR string missing null terminator"));
  // Drops the terminator before the UTF-8 check; an inner NUL stays in the result.
  text = text.first(n - 1);
  if (!cdr::is_valid_utf8(text))
    return std::unexpected(WireError::out_of_range("CDR string is not valid UTF-8"));
  return std::string(text.begin(), text.end());
}

// Each locator becomes its own parameter under the same id, always little-endian.
void encode_locator_params(ParameterList& list, std::uint16_t p, std::span<const Locator> locators) {
  for (const auto& l : locators) {
    std::vector<std::uint8_t> v;
    v.reserve(Locator::kWireSize);
    wire::put_locator(v, l, true);
    list.push(p, std::move(v));
  }
}

std::vector<Locator> collect_locator_params(const ParameterList& list, std::uint16_t p, bool le) {
  std::vector<Locator> out;
  for (const auto& x : list.parameters) {
    // Entries of the wrong size, or that get_locator rejects, are skipped without an error.
    if (x.pid != p || x.value.size() != Locator::kWireSize) continue;
    if (auto l = wire::get_locator(x.value, 0, le)) out.push_back(*l);
  }
  return out;
}

}  // namespace vorlane::rtps

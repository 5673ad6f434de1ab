/*
 * Validates, decodes, repairs, truncates and escapes UTF-8, all built on valid_sequence. That
 * function checks one sequence at an index and, when the sequence is invalid, says how many bytes
 * to skip. decode_utf8_at assembles the code point once the sequence is known to be valid.
 * utf8_lossy replaces each bad run with one U+FFFD, and escape_for_log works on that repaired
 * text.
 */
#include "vorlane/foundation/utf8.hpp"

#include <cstdint>

namespace vorlane::foundation {
namespace {

// Length of the valid sequence starting at s[i], or 0 when the bytes there do not start one.
// On 0, *bad is the number of bytes that form the maximal invalid prefix (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  // Reads s[i], so callers must pass i < s.size().
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  *bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are absent because they could only encode overlong ASCII. The narrowed range for the
  // first continuation byte rejects overlong E0 and F0 forms, ED surrogates and F4 values above
  // U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t i) {
  std::size_t bad = 0;
  const std::size_t n = valid_sequence(text, i, &bad);
  if (n == 0) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  static constexpr std::uint8_t kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
  // Example: for E2 86 94 the lead keeps 0x2, then 0x06 and 0x14 are appended six bits at a time,
  // giving 0x2194.
  char32_t cp = b0 & kLeadMask[n - 1];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  return Utf8Char{cp, n};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view bytes) {
  // Nearly all text is valid already: one validating pass and a plain copy beat the per-sequence append.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(text, i, &bad);
    // Stops at the first invalid sequence, so the prefix returned is always valid UTF-8.
    if (n == 0) break;
    i += n;
    ++chars;
  }
  return text.substr(0, i);
}

std::string escape_for_log(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = decode_utf8_at(text, i);
    const char32_t cp = ch ? ch->code_point : 0xFFFD;
    const std::size_t len = ch ? ch->length : 1;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += "\\u{";
      if (cp >= 0x1000) out += kHex[(cp >> 12) & 0xF];
      if (cp >= 0x100) out += kHex[(cp >> 8) & 0xF];
      if (cp >= 0x10) out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
      out += '}';
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace vorlane::foundation

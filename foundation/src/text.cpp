/*
 * Classifies and trims ASCII and Unicode white space, splits text into words, escapes JSON string
 * contents and fetches system error messages. The Unicode helpers decode one sequence at a time
 * with decode_utf8_at, so bytes that are not valid UTF-8 never count as white space and stop both
 * trimming and the skip between words.
 */
#include "vorlane/foundation/text.hpp"

#include <cstdint>
#include <cstring>

#include "vorlane/foundation/utf8.hpp"

namespace vorlane::foundation {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_white_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The U+2000..U+200A run is matched as a range; every other code point is listed above.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t unicode_white_space_at(std::string_view text, std::size_t i) {
  const auto c = decode_utf8_at(text, i);
  return c && is_unicode_white_space(c->code_point) ? c->length : 0;
}

std::string_view trim_unicode_end(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    // The last sequence starts at most 4 bytes back, after its continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const auto c = decode_utf8_at(s, start);
    // The decoded sequence must end exactly at the last byte. For "x\xe2\x80\x8a", start backs up
    // to 1 and decodes U+200A of length 3 = 4 - 1, so those three bytes are removed and the next
    // pass stops at x.
    if (!c || c->length != s.size() - start || !is_unicode_white_space(c->code_point)) return s;
    s.remove_suffix(c->length);
  }
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = unicode_white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return trim_unicode_end(s);
}

std::optional<std::string_view> unicode_word(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each pass skips leading white space, then scans one word byte by byte; k counts words, and
  // text that runs out during the skip has no n-th word.
  for (std::size_t k = 0;; ++k) {
    while (i < text.size()) {
      const std::size_t w = unicode_white_space_at(text, i);
      if (w == 0) break;
      i += w;
    }
    if (i >= text.size()) return std::nullopt;
    const std::size_t start = i;
    while (i < text.size() && unicode_white_space_at(text, i) == 0) ++i;
    // For "GET\xe2\x80\x83/metrics" with n = 1, word 0 ends at byte 3, the three-byte U+2003 is
    // skipped, and word 1 is bytes 6..13.
    if (k == n) return text.substr(start, i - start);
  }
}

void push_json_escaped(std::string& b, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        b += "\\\"";
        break;
      case '\\':
        b += "\\\\";
        break;
      case '\n':
        b += "\\n";
        break;
      case '\r':
        b += "\\r";
        break;
      case '\t':
        b += "\\t";
        break;
      default:
        if (c < 0x20) {
          b += "\\u00";
          b += kHex[c >> 4];
          b += kHex[c & 0xF];
        } else {
          b += ch;
        }
    }
  }
}

std::string os_error_message(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text);
}

}  // namespace vorlane::foundation

#include "daemon/text.hpp"

#include <cstdint>

#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge::text {
namespace {

bool is_white_space(char32_t c) {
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim_end(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    // Find the start of the last sequence: at most 4 bytes back, skipping continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto c = foundation::decode_utf8_at(s, start);
    if (!c || c->length != s.size() - start || !is_white_space(c->code_point)) return s;
    s.remove_suffix(c->length);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto c = foundation::decode_utf8_at(s, 0);
    if (!c || !is_white_space(c->code_point)) break;
    s.remove_prefix(c->length);
  }
  return trim_end(s);
}

}  // namespace vorlane::bridge::text

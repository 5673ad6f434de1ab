#pragma once
// UTF-8 handling for bytes that arrive from the network.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlane::foundation {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1..4
};

// The code point starting at text[i], or nullopt when the bytes there are not well-formed UTF-8
// (overlongs, surrogates and values above U+10FFFF included).
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Copies bytes, replacing every invalid or truncated sequence by U+FFFD (one per maximal bad prefix).
std::string utf8_lossy(std::string_view bytes);

// Text from outside made safe for one log line: invalid UTF-8 replaced as utf8_lossy does, and C0
// controls, DEL and the C1 controls written as \n, \r, \t or \u{XX}, so no client can forge a line.
std::string escape_for_log(std::string_view bytes);

// The longest prefix of valid UTF-8 text holding at most max_chars code points.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

}  // namespace vorlane::foundation

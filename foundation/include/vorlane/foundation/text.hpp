#pragma once
// Text rules several modules share: white space, JSON string escaping, system error texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::foundation {

// The C locale's blanks: space, \t, \n, \v, \f, \r (what HTTP, JSON and credential texts allow).
constexpr bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
std::string_view trim_ascii(std::string_view s);

// Unicode White_Space (ASCII blanks, NEL, NBSP, U+1680, U+2000..U+200A, U+2028/9, U+202F, U+205F,
// U+3000), as operators' configuration values and request lines are trimmed and split.
bool is_unicode_white_space(char32_t c);
// Byte length of the White_Space character starting at text[i], or 0 (also for invalid UTF-8).
std::size_t unicode_white_space_at(std::string_view text, std::size_t i);
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);
// The n-th (0-based) word of text separated by Unicode White_Space, or nothing.
std::optional<std::string_view> unicode_word(std::string_view text, std::size_t n);

// Appends text as the inside of a JSON string: quote, backslash and control characters escaped.
void push_json_escaped(std::string& buffer, std::string_view text);

// The system's message for an error number, thread-safe ("No such file or directory").
std::string os_error_message(int err);

}  // namespace vorlane::foundation

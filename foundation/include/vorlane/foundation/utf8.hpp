#pragma once
// UTF-8 handling for bytes that arrive from the network.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane::foundation {

// Copies bytes, replacing every invalid or truncated sequence by U+FFFD (one per maximal bad prefix).
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 text holding at most max_chars code points.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

}  // namespace vorlane::foundation

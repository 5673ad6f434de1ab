#pragma once
// Text helpers shared by the configuration reader and the command line.

#include <string_view>

#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge::text {

using foundation::is_valid_utf8;

// Trims Unicode White_Space (ASCII blanks, NEL, NBSP, the U+2000 block, ...) at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace vorlane::bridge::text

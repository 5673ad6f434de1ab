/*
 * Forwards both trims to the foundation Unicode trimming routines.
 */
#include "daemon/text.hpp"

#include "vorlane/foundation/text.hpp"

namespace vorlane::bridge::text {

std::string_view trim(std::string_view s) {
  return foundation::trim_unicode(s);
}
std::string_view trim_end(std::string_view s) {
  return foundation::trim_unicode_end(s);
}

}  // namespace vorlane::bridge::text

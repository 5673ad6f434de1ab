#pragma once
// Reading captures back with tshark: what its dissectors make of our frames is the check.

#include <string>
#include <vector>

namespace vorlane::testing {

// One field of every frame of `file` that the display filter selects, a line each, empty lines left
// out. A tshark that fails is a test failure (reported with the filter).
std::vector<std::string> tshark_fields(const std::string& file, const std::string& filter,
                                       const std::string& field);

}  // namespace vorlane::testing

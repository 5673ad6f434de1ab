#include "vorlane/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vorlane/testing/process.hpp"

namespace vorlane::testing {

std::vector<std::string> tshark_fields(const std::string& file, const std::string& filter,
                                       const std::string& field) {
  const auto r = run_process({"tshark", "-n", "-r", file, "-Y", filter, "-T", "fields", "-e", field});
  EXPECT_EQ(r.exit_code, 0) << filter << ": " << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

}  // namespace vorlane::testing

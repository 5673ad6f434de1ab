#pragma once
// Running the real load tool from a test and reading its JSON summary.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "vorlane/testing/process.hpp"

namespace vorlane::bench::test {

inline std::string tool() {
  return testing::binary_path("coap-bench/vorlane-coap-bench");
}

// Reads "name":<integer> from the tool's JSON line.
inline long long field(const std::string& json, const std::string& name) {
  const std::regex re("\"" + name + "\":([0-9]+)");
  std::smatch m;
  if (!std::regex_search(json, m, re)) {
    ADD_FAILURE() << "no " << name << " in " << json;
    return -1;
  }
  return std::stoll(m[1]);
}

// The tool with --json --quiet appended, bounded to a minute.
inline testing::ProcessResult bench(std::vector<std::string> args) {
  args.insert(args.begin(), tool());
  args.push_back("--json");
  args.push_back("--quiet");
  testing::ProcessOptions po;
  po.timeout = std::chrono::seconds(60);
  return testing::run_process(args, po);
}

}  // namespace vorlane::bench::test

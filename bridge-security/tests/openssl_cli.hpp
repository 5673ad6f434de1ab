/*
 * Helpers that run the openssl command-line tool as a child process, read back the files it writes
 * as text or bytes, and encode data as unpadded base64url. The functions share no state and can be
 * called in any order.
 */
#pragma once
// Keys, certificates and signatures for the tests, made by the openssl command at test time.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge_security::test {

// Runs openssl with the arguments; false (and a test failure) when it does not succeed.
inline bool openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testing::run_process(argv);
  // The check is non-fatal, so the test goes on and the caller decides whether to stop. args.at(0)
  // names the subcommand in the message and throws std::out_of_range when args is empty.
  EXPECT_EQ(r.exit_code, 0) << "openssl " << args.at(0) << ": " << r.err;
  return r.exit_code == 0;
}

inline std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string rather than an error, because nothing is
  // inserted into the stream.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return {s.begin(), s.end()};
}

inline std::string base64url(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Only whole 3-byte groups are taken here, each giving 4 characters. Writing the bound as i + 2
  // < size avoids the unsigned underflow that size - 2 would have on short input.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  // One leftover byte gives 2 characters and two give 3, with no '=' padding. For example, 4 bytes
  // give 4 + 2 = 6 characters.
  if (data.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63]};
  } else if (data.size() - i == 2) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1])
                                                                       << 8;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
  }
  return out;
}

}  // namespace vorlane::bridge_security::test

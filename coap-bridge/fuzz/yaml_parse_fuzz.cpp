// Any configuration file content must load or fail with one error, never crash or run away.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/bridge/daemon/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = vorlane::bridge::load_from_str(text);
  if (!cfg && cfg.error().message().empty()) __builtin_trap();
  // Parsing the expanded text twice must agree: the reader has no hidden state.
  auto a = vorlane::bridge::yaml::parse(text);
  auto b = vorlane::bridge::yaml::parse(text);
  if (a.has_value() != b.has_value() || (a && !(*a == *b))) __builtin_trap();
  return 0;
}

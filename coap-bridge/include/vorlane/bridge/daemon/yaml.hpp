#pragma once
// The configuration file's indentation-based YAML subset: block maps, block sequences and
// plain or quoted scalars, after ${NAME} / ${NAME:-default} expansion of the raw text.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/bridge/daemon/config_error.hpp"

namespace vorlane::bridge::yaml {

struct YamlNode {
  enum class Tag { Scalar = 0, Seq = 1, Map = 2 };
  Tag tag = Tag::Scalar;
  std::string scalar;
  std::vector<YamlNode> seq;
  std::map<std::string, YamlNode> map;  // sorted by key bytes; a later duplicate replaces the earlier

  static YamlNode make_scalar(std::string s) {
    YamlNode n;
    n.scalar = std::move(s);
    return n;
  }
  bool is_scalar() const { return tag == Tag::Scalar; }
  bool is_seq() const { return tag == Tag::Seq; }
  bool is_map() const { return tag == Tag::Map; }
  // The child under key when this is a map holding it, else nullptr.
  const YamlNode* find(std::string_view key) const;
  bool operator==(const YamlNode&) const = default;
};

// Nesting deeper than this is refused: it keeps the recursive reader's stack bounded on any input.
inline constexpr std::size_t kMaxDepth = 256;

std::string expand_env_vars(std::string_view text);
std::expected<YamlNode, ConfigError> parse(std::string_view text);
std::string unquote(std::string_view text);

}  // namespace vorlane::bridge::yaml

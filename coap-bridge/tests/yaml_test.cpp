/*
 * Tests the configuration YAML subset through parse, unquote and expand_env_vars. Expected trees
 * are built by hand with scalar, map and seq and compared whole against what parse returns. Error
 * cases check both the error kind and the exact message of the first error reported.
 */
#include "vorlane/bridge/daemon/yaml.hpp"

#include <gtest/gtest.h>
#include <cstdlib>

namespace vorlane::bridge::yaml {
namespace {

YamlNode scalar(std::string s) {
  return YamlNode::make_scalar(std::move(s));
}

// Sets the tag and the map by hand so the hand-built node matches a node produced by parse under
// operator==.
YamlNode map(std::initializer_list<std::pair<const std::string, YamlNode>> entries) {
  YamlNode n;
  n.tag = YamlNode::Tag::Map;
  n.map = entries;
  return n;
}

YamlNode seq(std::initializer_list<YamlNode> items) {
  YamlNode n;
  n.tag = YamlNode::Tag::Seq;
  n.seq = items;
  return n;
}

struct ParseCase {
  const char* name;
  const char* text;
  YamlNode expected;
};

TEST(YamlParse, BuildsTreesFromValidText) {
  // A # ends a value even without a space before it unless it is quoted. Quotes are removed only
  // as a matching pair, with no escape processing. A later duplicate key replaces the earlier one,
  // empty input gives an empty map, and a bare dash gives an empty scalar item.
  const ParseCase cases[] = {
      {"empty", "", map({})},
      {"only comments and blanks", "# a\n\n   \n  # indented comment\n", map({})},
      {"comment without space", "key: a#b\n", map({{"key", scalar("a")}})},
      {"hash inside double quotes", "key: \"a#b\"\n", map({{"key", scalar("a#b")}})},
      {"hash inside single quotes", "key: 'a#b' # trailing\n", map({{"key", scalar("a#b")}})},
      {"no escape processing", "key: 'it''s'\n", map({{"key", scalar("it''s")}})},
      {"lone quote kept", "key: \"\n", map({{"key", scalar("\"")}})},
      {"mismatched quotes kept", "key: \"a'\n", map({{"key", scalar("\"a'")}})},
      {"empty value then same indent", "a:\nb: 1\n", map({{"a", scalar("")}, {"b", scalar("1")}})},
      {"crlf line ends", "a: 1\r\nb: 2\r\n", map({{"a", scalar("1")}, {"b", scalar("2")}})},
      {"tab before key is trimmed", "\tkey: v\n", map({{"key", scalar("v")}})},
      {"later duplicate replaces", "k: 1\nk: 2\n", map({{"k", scalar("2")}})},
      {"value keeps later colons", "bind: 0.0.0.0:5683\n", map({{"bind", scalar("0.0.0.0:5683")}})},
      {"trailing unicode space", "k: v\u00a0\u3000\n", map({{"k", scalar("v")}})},
      {"the documented example",
       "coap:\n  bind: \"0.0.0.0:5683\"   # comment\ntopics:\n  - dds_name: Sensor::Temp\n    qos:\n"
       "      reliability: best_effort\n  - dds_name: Cmd\n",
       map({{"coap", map({{"bind", scalar("0.0.0.0:5683")}})},
            {"topics", seq({map({{"dds_name", scalar("Sensor::Temp")},
                                 {"qos", map({{"reliability", scalar("best_effort")}})}}),
                            map({{"dds_name", scalar("Cmd")}})})}})},
      {"scalar items and empty items", "l:\n  - a\n  - 'b c'\n  -\n  - x\n",
       map({{"l", seq({scalar("a"), scalar("b c"), scalar(""), scalar("x")})}})},
      {"dash alone then deeper map", "l:\n  -\n    k: v\n    j: w\n",
       map({{"l", seq({map({{"k", scalar("v")}, {"j", scalar("w")}})})}})},
      {"nested sequence in item", "l:\n  - k:\n      - 1\n      - 2\n    j: x\n",
       map({{"l", seq({map({{"k", seq({scalar("1"), scalar("2")})}, {"j", scalar("x")}})})}})},
      {"item key with empty value and no block", "l:\n  - k:\n    j: x\n",
       map({{"l", seq({map({{"k", scalar("")}, {"j", scalar("x")}})})}})},
  };
  // ASSERT stops at the first case that fails to parse, and the message shows the case name.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(YamlParse, ReportsTheFirstSyntaxError) {
  // Indent and colon errors quote the offending line with its indentation trimmed, while sequence
  // errors carry no text. A dash at the top level fails because the root is parsed as a map.
  const ErrorCase cases[] = {
      {" key: v\n", "syntax: unexpected indent at: key: v"},
      {"a: 1\n  b: 2\n", "syntax: unexpected indent at: b: 2"},
      {"topics:\n- a\n", "syntax: unexpected seq marker in map"},
      {"- a\n", "syntax: unexpected seq marker in map"},
      {"-\n", "syntax: unexpected seq marker in map"},
      {"just words\n", "syntax: no colon in: just words"},
      {"l:\n  - a\n    b\n", "syntax: seq misindent"},
      {"l:\n  - x\n  -a\n", "syntax: malformed seq item"},
      {"l:\n  -a\n", "syntax: no colon in: -a"},
      // A sequence ends at a non-dash line; the enclosing map then sees a deeper line.
      {"a:\n  - x\n  b: y\n", "syntax: unexpected indent at: b: y"},
      {"l:\n  - k: v\n     j: w\n", "syntax: seq misindent"},
      {"l:\n  - k: v\n    oops\n", "syntax: seq map missing colon"},
      {"a:\n    b: 1\n  c: 2\n", "syntax: unexpected indent at: c: 2"},
      {"a: 1\nb\n c: 2\n", "syntax: no colon in: b"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Syntax) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(YamlParse, RefusesNestingBeyondTheDepthCapInsteadOfExhaustingTheStack) {
  std::string deep;
  // Builds kMaxDepth+2 nested keys, each indented one space more than the last, and puts the leaf
  // one level deeper still. parse must report a depth error instead of recursing without limit.
  for (std::size_t i = 0; i <= kMaxDepth + 1; ++i) deep += std::string(i, ' ') + "k:\n";
  deep += std::string(kMaxDepth + 2, ' ') + "leaf: 1\n";
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("syntax: nesting too deep at: ")) << r.error().message();

  std::string ok;
  // The same shape 50 levels deep must still parse.
  for (std::size_t i = 0; i < 50; ++i) ok += std::string(i, ' ') + "k:\n";
  ok += std::string(50, ' ') + "leaf: 1\n";
  EXPECT_TRUE(parse(ok).has_value());
}

TEST(YamlUnquote, StripsOneMatchingPairOnly) {
  // Surrounding whitespace is trimmed, then one pair of identical outer quotes is removed. A lone
  // or mismatched quote is left as it is, and in the doubled case only the outer pair goes.
  EXPECT_EQ(unquote("  \"a b\"  "), "a b");
  EXPECT_EQ(unquote("'x'"), "x");
  EXPECT_EQ(unquote("''"), "");
  EXPECT_EQ(unquote("'"), "'");
  EXPECT_EQ(unquote("\"a'"), "\"a'");
  EXPECT_EQ(unquote("\"\"x\"\""), "\"x\"");
}

TEST(YamlExpandEnvVars, ExpandsReferencesAndLeavesTheRestAsWritten) {
  ::setenv("VORLANE_T_SET", "value", 1);
  ::setenv("VORLANE_T_EMPTY", "", 1);
  ::setenv("VORLANE_T_BAD", "\xff\xfe", 1);
  ::unsetenv("VORLANE_T_UNSET");
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"${HOME}", std::getenv("HOME") ? std::getenv("HOME") : ""},
      {"a ${VORLANE_T_SET} b", "a value b"},
      {"${VORLANE_T_UNSET:-x}", "x"},
      {"${VORLANE_T_UNSET}", ""},
      {"${VORLANE_T_EMPTY:-x}", ""},
      {"${VORLANE_T_SET:-x}", "value"},
      {"${VORLANE_T_BAD:-fallback}", "fallback"},
      {"${VORLANE_T_UNSET:-a:-b}", "a:-b"},
      {"$HOME", "$HOME"},
      {"${HOME", "${HOME"},
      {"$${VORLANE_T_SET}$", "$value$"},
      {"# ${VORLANE_T_SET} in comment", "# value in comment"},
      {"${VORLANE_T_UNSET:-${VORLANE_T_SET}}", "${VORLANE_T_SET}"},
      {"${}", ""},
      {"${${x}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env_vars(c.in), c.out) << c.in;
}

TEST(YamlExpandEnvVars, ReplacementIsNotScannedAgain) {
  ::setenv("VORLANE_T_SELF", "${VORLANE_T_SELF}", 1);
  // The value refers to its own variable. Expansion makes one pass, so this ends instead of
  // looping.
  EXPECT_EQ(expand_env_vars("${VORLANE_T_SELF}"), "${VORLANE_T_SELF}");
}

}  // namespace
}  // namespace vorlane::bridge::yaml

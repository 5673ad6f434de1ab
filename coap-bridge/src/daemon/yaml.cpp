/*
 * Reads a block-style YAML subset into a YamlNode tree. prepare drops comments and blank lines and
 * records each line's leading-space indent. Reader then walks those lines recursively, and each
 * call returns the node it built together with the index of the first line it did not consume.
 * Nested blocks become maps or sequences depending on a leading dash, values are unquoted scalar
 * strings, and nesting is capped at kMaxDepth. expand_env_vars separately substitutes ${NAME} and
 * ${NAME:-default} references.
 */
#include "vorlane/bridge/daemon/yaml.hpp"

#include <cstdlib>
#include <string>

#include "daemon/text.hpp"

namespace vorlane::bridge::yaml {
namespace {

struct Line {
  std::size_t indent;
  std::string_view content;
};

using Result = std::expected<std::pair<YamlNode, std::size_t>, ConfigError>;

// A dash alone or followed by a space marks an item; "-5" does not, so it is treated as ordinary
// content.
bool is_seq_marker(std::string_view content) {
  return content == "-" || content.starts_with("- ");
}

// Cuts at the first '#' outside single or double quotes, so "a: 'x # y'" keeps its '#', while
// "a#b" is cut to "a". An unclosed quote keeps the rest of the line.
std::string_view strip_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::vector<Line> prepare(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view raw =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view line = text::trim_end(strip_comment(raw));
    if (!text::trim(line).empty()) {
      // Indent counts spaces only. The result cannot be npos, because the line still holds a
      // non-blank character after trimming.
      std::size_t indent = line.find_first_not_of(' ');
      lines.push_back({indent, line.substr(indent)});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

class Reader {
 public:
  explicit Reader(const std::vector<Line>& lines) : lines_(lines) {}

  // Reads entries at exactly column n until a shallower line appears, and a deeper line is stray
  // indentation. A later duplicate key replaces the earlier one.
  Result block_map(std::size_t i, std::size_t n, std::size_t depth) {
    if (depth > kMaxDepth) return too_deep(i);
    YamlNode node;
    node.tag = YamlNode::Tag::Map;
    while (i < lines_.size()) {
      const Line& l = lines_[i];
      if (l.indent < n) break;
      if (l.indent > n) return fail("unexpected indent at: " + std::string(l.content));
      if (is_seq_marker(l.content)) return fail("unexpected seq marker in map");
      std::size_t colon = l.content.find(':');
      if (colon == std::string_view::npos) return fail("no colon in: " + std::string(l.content));
      auto entry = map_entry(l.content, colon, i + 1, n, depth);
      if (!entry) return std::unexpected(entry.error());
      node.map.insert_or_assign(std::string(text::trim(l.content.substr(0, colon))), std::move(entry->first));
      i = entry->second;
    }
    return std::pair{std::move(node), i};
  }

  // Stops at a shallower line or at a non-dash line in the same column, handing that index back to
  // the caller.
  Result block_seq(std::size_t i, std::size_t n, std::size_t depth) {
    if (depth > kMaxDepth) return too_deep(i);
    YamlNode node;
    node.tag = YamlNode::Tag::Seq;
    while (i < lines_.size()) {
      const Line& l = lines_[i];
      if (l.indent < n) break;
      if (l.indent > n) return fail("seq misindent");
      if (!l.content.starts_with('-')) break;
      // A bare dash takes the deeper lines after it as a map item, or yields an empty node when
      // none follow.
      if (l.content == "-" || l.content == "- ") {
        ++i;
        if (i < lines_.size() && lines_[i].indent > n) {
          auto item = block_map(i, lines_[i].indent, depth + 1);
          if (!item) return item;
          node.seq.push_back(std::move(item->first));
          i = item->second;
        } else {
          node.seq.push_back(YamlNode{});
        }
        continue;
      }
      // The content has at least two characters here, so index 1 exists; "-x" is refused.
      if (l.content[1] != ' ') return fail("malformed seq item");
      std::string_view rest = l.content.substr(2);
      std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) {
        node.seq.push_back(YamlNode::make_scalar(unquote(rest)));
        ++i;
        continue;
      }
      // A map item: its first entry sits on the dash line, the rest line up two columns right of the dash.
      YamlNode item;
      item.tag = YamlNode::Tag::Map;
      // Passing n + 2 means a block nested under the first key must sit deeper than the content
      // column, past column 2 for a dash at 0.
      auto first = map_entry(rest, colon, i + 1, n + 2, depth);
      if (!first) return std::unexpected(first.error());
      item.map.insert_or_assign(std::string(text::trim(rest.substr(0, colon))), std::move(first->first));
      i = first->second;
      // With "- a: 1" at column 0, a following "  b: 2" joins the same item, while "  - c" does
      // not.
      while (i < lines_.size() && lines_[i].indent == n + 2 && !lines_[i].content.starts_with("- ")) {
        std::string_view content = lines_[i].content;
        std::size_t c = content.find(':');
        if (c == std::string_view::npos) return fail("seq map missing colon");
        auto entry = map_entry(content, c, i + 1, n + 2, depth);
        if (!entry) return std::unexpected(entry.error());
        item.map.insert_or_assign(std::string(text::trim(content.substr(0, c))), std::move(entry->first));
        i = entry->second;
      }
      node.seq.push_back(std::move(item));
    }
    return std::pair{std::move(node), i};
  }

 private:
  // The value of "key: value" whose key ends at colon; an empty value takes the block on the
  // following lines when they are indented deeper than n.
  Result map_entry(std::string_view content, std::size_t colon, std::size_t next, std::size_t n,
                   std::size_t depth) {
    std::string_view value = text::trim(content.substr(colon + 1));
    if (!value.empty()) return std::pair{YamlNode::make_scalar(unquote(value)), next};
    // Depth grows only when a nested block is entered, so kMaxDepth bounds the recursion.
    if (next < lines_.size() && lines_[next].indent > n) {
      std::size_t m = lines_[next].indent;
      return is_seq_marker(lines_[next].content) ? block_seq(next, m, depth + 1)
                                                 : block_map(next, m, depth + 1);
    }
    // An empty value with nothing deeper after it becomes a default YamlNode.
    return std::pair{YamlNode{}, next};
  }

  static Result fail(std::string message) { return std::unexpected(ConfigError::syntax(std::move(message))); }
  Result too_deep(std::size_t i) const {
    return fail("nesting too deep at: " + std::string(lines_[i].content));
  }

  // Held by reference, so the vector must outlive the Reader, as it does in parse.
  const std::vector<Line>& lines_;
};

}  // namespace

// Returns null for a node that is not a map or for a missing key.
const YamlNode* YamlNode::find(std::string_view key) const {
  if (tag != Tag::Map) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

std::string expand_env_vars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Once no "}" is left, no later "${" can close either; remembering that keeps the scan linear.
  bool closers_left = true;
  for (std::size_t i = 0; i < text.size();) {
    if (closers_left && text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        closers_left = false;
      } else {
        // The first ":-" splits the name from the default, so "${PORT:-5683}" gives 5683 when PORT
        // is unset or not valid UTF-8, and "${X}" with X unset gives nothing.
        std::string_view ref = text.substr(i + 2, close - i - 2);
        std::size_t sep = ref.find(":-");
        std::string name(sep == std::string_view::npos ? ref : ref.substr(0, sep));
        const char* value = std::getenv(name.c_str());
        // A name holding NUL cannot name a variable; getenv would see a shorter one.
        if (value != nullptr && name.find('\0') == std::string::npos && text::is_valid_utf8(value)) {
          out += value;
        } else if (sep != std::string_view::npos) {
          out += ref.substr(sep + 2);
        }
        // The reference is consumed whether or not anything was substituted.
        i = close + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string unquote(std::string_view text) {
  std::string_view t = text::trim(text);
  // Removes only a matching pair of outer quotes, with no escape processing: "'a" stays as it is,
  // and "''" becomes empty.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::expected<YamlNode, ConfigError> parse(std::string_view text) {
  auto lines = prepare(text);
  Reader reader(lines);
  // The whole document is one map at column zero, so an indented first line fails as an unexpected
  // indent.
  auto root = reader.block_map(0, 0, 0);
  if (!root) return std::unexpected(root.error());
  return std::move(root->first);
}

}  // namespace vorlane::bridge::yaml

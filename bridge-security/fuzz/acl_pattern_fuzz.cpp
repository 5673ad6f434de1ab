// ACL patterns against subjects. Input lines: pattern, subject name, then the subject's groups.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorlane/bridge_security/acl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlane::bridge_security;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  // At most 64 lines are read; anything after the 64th line's newline is dropped, and a final line
  // without a newline is still kept.
  while (lines.size() < 64) {
    const auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (lines.size() < 2) lines.emplace_back();
  AuthSubject subject{lines[1], {lines.begin() + 2, lines.end()}, {}};
  const std::string& pattern = lines[0];
  const bool match = pattern_matches(pattern, subject);
  if (pattern == "*" && !match) std::abort();
  // Mirrors the group-pattern test: "*group:x*" names group "x", and "*group:*" names the empty
  // group.
  const bool group_form = pattern.size() >= 8 && pattern.starts_with("*group:") && pattern.ends_with('*');
  if (!group_form && match != (pattern == "*" || pattern == subject.name)) std::abort();
  // Only missed group matches are caught here, by searching the subject's groups for the named
  // group.
  if (group_form && !subject.groups.empty() && match == false) {
    const std::string group = pattern.substr(7, pattern.size() - 8);
    for (const auto& g : subject.groups) {
      if (g == group) std::abort();
    }
  }

  Acl acl;
  acl.entries["T"] = AclEntry{{pattern}, {}};
  if (Acl::check(acl, subject, false, "T") != match) std::abort();
  // The entry's write list is empty, so a write check must fail whatever the pattern.
  if (Acl::check(acl, subject, true, "T")) std::abort();   // empty write list
  if (Acl::check(acl, subject, false, "U")) std::abort();  // no entry, no default
  return 0;
}

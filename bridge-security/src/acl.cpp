/*
 * Decides whether an authenticated subject may read or write a DDS topic. check picks the topic's
 * own entry, or else the default entry, and walks its read or write list in configuration order,
 * asking pattern_matches of each pattern until one admits the subject. A topic with neither an
 * entry nor a default is refused, and so is an empty list.
 */
#include "vorlane/bridge_security/acl.hpp"

namespace vorlane::bridge_security {

bool pattern_matches(std::string_view pattern, const AuthSubject& subject) {
  if (pattern == "*") return true;
  constexpr std::string_view group_prefix = "*group:";
  // The size test needs the prefix plus a closing star, so "*group:*" is accepted as a group
  // pattern naming the empty group.
  if (pattern.size() >= group_prefix.size() + 1 && pattern.starts_with(group_prefix) &&
      pattern.ends_with('*')) {
    const std::string_view group =
        pattern.substr(group_prefix.size(), pattern.size() - group_prefix.size() - 1);
    for (const auto& g : subject.groups) {
      if (g == group) return true;
    }
    return false;  // a group pattern never falls back to the name
  }
  return pattern == subject.name;
}

bool Acl::check(const Acl& acl, const AuthSubject& subject, bool write, std::string_view topic) {
  const AclEntry* entry = nullptr;
  if (const auto it = acl.entries.find(std::string(topic)); it != acl.entries.end()) {
    entry = &it->second;
  } else if (acl.default_acl) {
    entry = &*acl.default_acl;
  } else {
    return false;
  }
  for (const auto& pattern : write ? entry->write : entry->read) {
    if (pattern_matches(pattern, subject)) return true;
  }
  return false;
}

}  // namespace vorlane::bridge_security

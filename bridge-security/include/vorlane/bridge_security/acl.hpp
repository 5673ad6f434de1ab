#pragma once
// Who may read or write which DDS topic.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlane/bridge_security/auth.hpp"

namespace vorlane::bridge_security {

struct AclEntry {
  std::vector<std::string> read;  // subject patterns, configuration order
  std::vector<std::string> write;

  static AclEntry allow_all() { return AclEntry{{"*"}, {"*"}}; }
  bool operator==(const AclEntry&) const = default;
};

// "*" matches everyone, "*group:<g>*" a member of group g, anything else one subject name exactly.
bool pattern_matches(std::string_view pattern, const AuthSubject& subject);

struct Acl {
  std::unordered_map<std::string, AclEntry> entries;  // DDS topic name -> entry
  std::optional<AclEntry> default_acl;                // for topics without an entry

  static bool check(const Acl& acl, const AuthSubject& subject, bool write, std::string_view topic);
};

}  // namespace vorlane::bridge_security

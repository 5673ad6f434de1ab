#pragma once

#include <string>

namespace vorlane::bridge {

// Failure to read or understand the configuration file; message() is what the operator sees.
struct ConfigError {
  enum class Kind { Io, Syntax, Missing, BadValue };
  Kind kind;
  std::string text;   // Io: OS error text; Syntax: reader message; Missing: key path; BadValue: key
  std::string value;  // BadValue only
  std::string hint;   // BadValue: what would have been accepted, when the key alone does not say

  static ConfigError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
  static ConfigError syntax(std::string t) { return {Kind::Syntax, std::move(t), {}, {}}; }
  static ConfigError missing(std::string t) { return {Kind::Missing, std::move(t), {}, {}}; }
  static ConfigError bad_value(std::string key, std::string v, std::string hint = {}) {
    return {Kind::BadValue, std::move(key), std::move(v), std::move(hint)};
  }

  std::string message() const;
  bool operator==(const ConfigError&) const = default;
};

}  // namespace vorlane::bridge

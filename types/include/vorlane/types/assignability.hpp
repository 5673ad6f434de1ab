#pragma once
// Whether data of a writer's type may be read as a reader's type.

#include <cstdint>
#include <expected>
#include <string_view>

#include "vorlane/types/registry.hpp"
#include "vorlane/types/type_identifier.hpp"
#include "vorlane/types/type_object.hpp"

namespace vorlane::types {

struct AssignabilityOptions {
  std::uint32_t max_depth = 64;  // alias-chain hops, and how deep member types are followed
  bool allow_widening = false;
  bool ignore_sequence_bounds = false;
  bool ignore_string_bounds = false;
  bool ignore_member_names = false;
  bool enum_value_only = false;
};

// Ok, or the first reason found (a static text).
using Assignability = std::expected<void, std::string_view>;

Assignability is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader,
                            const TypeRegistry& registry, const AssignabilityOptions& options);
Assignability primitive_compatible(std::uint8_t writer_kind, std::uint8_t reader_kind, bool allow_widening);
Assignability check_minimal_types(const MinimalTypeObject& writer, const MinimalTypeObject& reader,
                                  const TypeRegistry& registry, const AssignabilityOptions& options);

// The reader's TypeConsistencyEnforcement QoS.
struct TypeConsistencyEnforcement {
  enum class Kind : std::uint16_t { DisallowTypeCoercion = 0, AllowTypeCoercion = 1 };
  bool ignore_sequence_bounds = true;
  bool ignore_string_bounds = true;
  bool ignore_member_names = false;
  bool prevent_type_widening = false;
  bool force_type_validation = false;
  Kind kind = Kind::AllowTypeCoercion;
};

class TypeMatcher {
 public:
  explicit TypeMatcher(TypeConsistencyEnforcement settings) : settings_(settings) {}
  AssignabilityOptions options() const;
  Assignability match_types(const TypeIdentifier& writer, const TypeIdentifier& reader,
                            const TypeRegistry& registry) const;

 private:
  TypeConsistencyEnforcement settings_;
};

}  // namespace vorlane::types

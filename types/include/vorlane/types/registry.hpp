#pragma once
// Known type objects by equivalence hash, the dependency questions the lookup service asks, and alias
// resolution.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <vector>

#include "vorlane/types/type_identifier.hpp"
#include "vorlane/types/type_object.hpp"

namespace vorlane::types {

class TypeRegistry {
 public:
  // Entries are stored under the hash they were announced with; a later entry replaces an earlier one.
  void add_minimal(const EquivalenceHash& hash, MinimalTypeObject object);
  void add_complete(const EquivalenceHash& hash, CompleteTypeObject object);
  // Stores the object under the hash computed from it and returns its identifier.
  std::expected<TypeIdentifier, EquivalenceHashError> add(const TypeObject& object);

  const MinimalTypeObject* get_minimal(const EquivalenceHash& hash) const;
  const CompleteTypeObject* get_complete(const EquivalenceHash& hash) const;

  // Hashes the object under `hash` refers to (minimal entry preferred), in first-seen order; empty if
  // unknown.
  std::vector<EquivalenceHash> dependencies_of(const EquivalenceHash& hash) const;
  // Depth-first closure of dependencies_of, without `hash` itself, at most `limit` entries.
  std::vector<EquivalenceHash> transitive_dependencies(const EquivalenceHash& hash, std::size_t limit) const;

  std::size_t minimal_count() const { return minimal_.size(); }
  std::size_t complete_count() const { return complete_.size(); }

 private:
  std::map<EquivalenceHash, MinimalTypeObject> minimal_;
  std::map<EquivalenceHash, CompleteTypeObject> complete_;
};

enum class AliasResolutionError { Cycle, TooManyHops };

// Follows hash identifiers whose registered object is an alias to the type behind them.
std::expected<TypeIdentifier, AliasResolutionError> resolve_alias_chain(const TypeIdentifier& identifier,
                                                                        const TypeRegistry& registry,
                                                                        std::uint32_t max_hops);

}  // namespace vorlane::types

/*
 * Stores minimal and complete type objects keyed by equivalence hash and walks the hash references
 * between them. A Collector is visited over one stored object's variant and appends every
 * hash-kind identifier it reaches, descending through plain-collection element and key identifiers
 * up to a depth cap and dropping repeats. dependencies_of runs it for a single hash, preferring
 * the minimal entry when both maps hold one. transitive_dependencies walks those direct lists
 * depth-first with a visited set and a result cap. resolve_alias_chain follows alias bodies until
 * it reaches something that is not a registered alias.
 */
#include <set>

#include "vorlane/types/registry.hpp"

namespace vorlane::types {

namespace {

// Bounds recursion through nested plain collections; an identifier nested deeper than this is
// skipped silently, not reported.
constexpr std::uint32_t kMaxCollectionDepth = 64;

bool is_hash(const TypeIdentifier& t) {
  return t.discriminator == ti::kMinimalHash || t.discriminator == ti::kCompleteHash;
}

// seen_ spans every call on one instance, so each hash lands in out_ once, in first-seen order.
class Collector {
 public:
  explicit Collector(std::vector<EquivalenceHash>& out) : out_(out) {}

  // depth counts collection levels from a member's identifier: a sequence of sequences of hash H
  // reaches H at depth 2 and appends it.
  void id(const TypeIdentifier& t, std::uint32_t depth = 0) {
    if (depth > kMaxCollectionDepth) return;
    if (is_hash(t)) {
      // A struct with two members of the same hashed type contributes that hash only once.
      if (seen_.insert(t.hash).second) out_.push_back(t.hash);
      return;
    }
    // Plain collections name their element (and key) inline.
    if (t.element) id(*t.element, depth + 1);
    if (t.key) id(*t.key, depth + 1);
  }

  void operator()(const MinimalAliasType& a) { id(a.body.related_type); }
  void operator()(const MinimalAnnotationType& a) {
    for (const auto& m : a.member_seq) id(m.common.member_type_id);
  }
  void operator()(const MinimalStructType& s) {
    id(s.header.base_type);
    for (const auto& m : s.member_seq) id(m.common.member_type_id);
  }
  void operator()(const MinimalUnionType& u) {
    id(u.discriminator.common.type_id);
    for (const auto& m : u.member_seq) id(m.common.type_id);
  }
  // Bitset, enumerated and bitmask bodies are treated as naming no other types.
  void operator()(const MinimalBitsetType&) {}
  void operator()(const MinimalSequenceType& s) { id(s.element.type); }
  void operator()(const MinimalArrayType& a) { id(a.element.type); }
  void operator()(const MinimalMapType& m) {
    // Element is collected before key, which fixes their relative order in out_.
    id(m.element.type);
    id(m.key.type);
  }
  void operator()(const MinimalEnumeratedType&) {}
  void operator()(const MinimalBitmaskType&) {}

  void operator()(const CompleteAliasType& a) { id(a.body.common.related_type); }
  void operator()(const CompleteAnnotationType& a) {
    for (const auto& m : a.member_seq) id(m.common.member_type_id);
  }
  void operator()(const CompleteStructType& s) {
    id(s.header.base_type);
    for (const auto& m : s.member_seq) id(m.common.member_type_id);
  }
  void operator()(const CompleteUnionType& u) {
    id(u.discriminator.common.type_id);
    for (const auto& m : u.member_seq) id(m.common.type_id);
  }
  void operator()(const CompleteBitsetType&) {}
  void operator()(const CompleteSequenceType& s) { id(s.element.common.type); }
  void operator()(const CompleteArrayType& a) { id(a.element.common.type); }
  void operator()(const CompleteMapType& m) {
    id(m.element.common.type);
    id(m.key.common.type);
  }
  void operator()(const CompleteEnumeratedType&) {}
  void operator()(const CompleteBitmaskType&) {}

 private:
  // Held by reference: the caller's vector must outlive the Collector.
  std::vector<EquivalenceHash>& out_;
  std::set<EquivalenceHash> seen_;
};

}  // namespace

// Re-adding an existing hash replaces the stored object.
void TypeRegistry::add_minimal(const EquivalenceHash& hash, MinimalTypeObject object) {
  minimal_.insert_or_assign(hash, std::move(object));
}

void TypeRegistry::add_complete(const EquivalenceHash& hash, CompleteTypeObject object) {
  complete_.insert_or_assign(hash, std::move(object));
}

// On an identifier_of error nothing is stored and the error is returned. An object without a
// minimal part is stored as complete.
std::expected<TypeIdentifier, EquivalenceHashError> TypeRegistry::add(const TypeObject& object) {
  auto id = identifier_of(object);
  if (!id) return id;
  if (const auto* m = object.minimal())
    add_minimal(id->hash, *m);
  else
    add_complete(id->hash, *object.complete());
  return id;
}

const MinimalTypeObject* TypeRegistry::get_minimal(const EquivalenceHash& hash) const {
  auto it = minimal_.find(hash);
  // Null when the hash is not in the minimal map.
  return it == minimal_.end() ? nullptr : &it->second;
}

const CompleteTypeObject* TypeRegistry::get_complete(const EquivalenceHash& hash) const {
  auto it = complete_.find(hash);
  return it == complete_.end() ? nullptr : &it->second;
}

// An unregistered hash yields an empty list; when both maps hold the hash, only the minimal object
// is scanned.
std::vector<EquivalenceHash> TypeRegistry::dependencies_of(const EquivalenceHash& hash) const {
  std::vector<EquivalenceHash> out;
  Collector c(out);
  if (const auto* m = get_minimal(hash))
    std::visit(c, m->value);
  else if (const auto* k = get_complete(hash))
    std::visit(c, k->value);
  return out;
}

// The start hash is marked visited up front, so it never appears in the result, even through a
// cycle. The stack is LIFO: for A with direct dependencies [B, C], C and its subtree are explored
// before B.
std::vector<EquivalenceHash> TypeRegistry::transitive_dependencies(const EquivalenceHash& hash,
                                                                   std::size_t limit) const {
  std::vector<EquivalenceHash> result;
  if (limit == 0) return result;
  std::set<EquivalenceHash> visited{hash};
  std::vector<EquivalenceHash> stack = dependencies_of(hash);
  while (!stack.empty()) {
    const EquivalenceHash h = stack.back();
    stack.pop_back();
    // A hash can sit on the stack more than once before it is first popped; later copies are
    // dropped here.
    if (!visited.insert(h).second) continue;
    result.push_back(h);
    // Checked after the push, so a cut-off result holds exactly limit entries.
    if (result.size() >= limit) break;
    for (const auto& d : dependencies_of(h))
      if (!visited.contains(d)) stack.push_back(d);
  }
  return result;
}

// Returns the first identifier that is not a hash, is an unregistered hash, or names a registered
// non-alias; an identifier that is not an alias comes back unchanged. With max_hops 1, A alias to
// B alias to struct C fails at B, because the second hop makes hops 2.
std::expected<TypeIdentifier, AliasResolutionError> resolve_alias_chain(const TypeIdentifier& identifier,
                                                                        const TypeRegistry& registry,
                                                                        std::uint32_t max_hops) {
  TypeIdentifier current = identifier;
  std::set<EquivalenceHash> met;
  std::uint32_t hops = 0;
  while (is_hash(current)) {
    const TypeIdentifier* related = nullptr;
    // If a minimal entry exists but is not an alias, the complete map is not consulted.
    if (const auto* m = registry.get_minimal(current.hash)) {
      if (const auto* a = std::get_if<MinimalAliasType>(&m->value)) related = &a->body.related_type;
    } else if (const auto* c = registry.get_complete(current.hash)) {
      if (const auto* a = std::get_if<CompleteAliasType>(&c->value)) related = &a->body.common.related_type;
    }
    if (related == nullptr) break;
    // A repeat is checked before the hop count, so a two-alias loop reports Cycle whenever
    // max_hops allows at least two hops.
    if (!met.insert(current.hash).second) return std::unexpected(AliasResolutionError::Cycle);
    if (++hops > max_hops) return std::unexpected(AliasResolutionError::TooManyHops);
    current = *related;
  }
  return current;
}

}  // namespace vorlane::types

/*
 * Decides whether data written with one type can be read as another, given a writer and a reader
 * TypeIdentifier. A Checker built per call holds the registry and options, a depth counter and the
 * stack of hash pairs under comparison. Its ids method resolves aliases on both sides, compares by
 * family and recurses into element and key types. Hash identifiers are looked up as minimal
 * objects, and objects then dispatches enumerations, structs and unions. Success is an empty
 * Assignability and failure carries a short reason. TypeMatcher turns its consistency settings
 * into AssignabilityOptions and calls is_assignable.
 */
#include "vorlane/types/assignability.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace vorlane::types {

namespace {

// Families group the small and large variant of each discriminator, so that, for example,
// kString8Small (0x70) and kString8Large (0x71) are both String8 and compare with each other.
enum class Family { None, Primitive, String8, String16, Sequence, Array, Map, Scc, Minimal, Complete, Other };

Family family(std::uint8_t d) {
  if (d == ti::kNone) return Family::None;
  // Primitives are octets 0x01 through 0x0D plus the two char kinds; 0x0E and 0x0F fall through to
  // Other.
  if ((d >= 0x01 && d <= 0x0D) || d == ti::kChar8 || d == ti::kChar16) return Family::Primitive;
  switch (d) {
    case ti::kString8Small:
    case ti::kString8Large:
      return Family::String8;
    case ti::kString16Small:
    case ti::kString16Large:
      return Family::String16;
    case ti::kSequenceSmall:
    case ti::kSequenceLarge:
      return Family::Sequence;
    case ti::kArraySmall:
    case ti::kArrayLarge:
      return Family::Array;
    case ti::kMapSmall:
    case ti::kMapLarge:
      return Family::Map;
    case ti::kStronglyConnectedComponent:
      return Family::Scc;
    case ti::kMinimalHash:
      return Family::Minimal;
    case ti::kCompleteHash:
      return Family::Complete;
    default:
      return Family::Other;
  }
}

// A reader bound of 0 accepts any writer bound. For example, a writer bound of 100 against a
// reader bound of 50 fails unless ignored, while 50 against 100 passes.
bool bound_exceeds(std::uint32_t writer, std::uint32_t reader, bool ignored) {
  return reader != 0 && reader < writer && !ignored;
}

enum class Extensibility { Final, Appendable, Mutable };
// If both the final and mutable bits are set, final wins.
Extensibility extensibility(std::uint16_t type_flags) {
  if (type_flags & flags::kIsFinal) return Extensibility::Final;
  if (type_flags & flags::kIsMutable) return Extensibility::Mutable;
  return Extensibility::Appendable;
}

constexpr std::uint16_t kUnionMemberIsDefault = 0x0040;

// One comparison: the registry and options, plus what guards against cyclic and endless inputs.
struct Checker {
  const TypeRegistry& registry;
  const AssignabilityOptions& options;
  std::vector<std::pair<EquivalenceHash, EquivalenceHash>> in_progress{};
  std::uint32_t depth = 0;

  Assignability ids(const TypeIdentifier& w, const TypeIdentifier& r);
  Assignability objects(const MinimalTypeObject& w, const MinimalTypeObject& r);
  Assignability hashes(const EquivalenceHash& w, const EquivalenceHash& r, std::string_view unknown);
  Assignability structs(const MinimalStructType& w, const MinimalStructType& r);
  Assignability unions(const MinimalUnionType& w, const MinimalUnionType& r);
  Assignability enums(const MinimalEnumeratedType& w, const MinimalEnumeratedType& r);
  std::expected<std::vector<const MinimalStructMember*>, std::string_view> flatten(
      const MinimalStructType& s);
};

Assignability Checker::ids(const TypeIdentifier& writer, const TypeIdentifier& reader) {
  // Identical identifiers are accepted before the depth test, so an exact match never fails on
  // nesting.
  if (writer == reader) return {};
  if (depth >= options.max_depth) return std::unexpected("type nesting exceeds max depth");
  ++depth;
  // Leave decrements depth on every return path, so sibling comparisons all start from the same
  // depth.
  struct Leave {
    std::uint32_t& d;
    ~Leave() { --d; }
  } leave{depth};

  auto w = resolve_alias_chain(writer, registry, options.max_depth);
  if (!w) return std::unexpected("writer alias resolution failed");
  auto r = resolve_alias_chain(reader, registry, options.max_depth);
  if (!r) return std::unexpected("reader alias resolution failed");
  // Aliases can resolve both sides to the same identifier, so equality is tested again after
  // resolution.
  if (*w == *r) return {};

  const Family fw = family(w->discriminator);
  // Differing families fail, e.g. a sequence against an array, or a hash identifier against a
  // primitive.
  if (fw != family(r->discriminator)) return std::unexpected("kinds do not match");
  switch (fw) {
    case Family::Primitive:
      return primitive_compatible(w->discriminator, r->discriminator, options.allow_widening);
    case Family::String8:
      if (bound_exceeds(w->bound, r->bound, options.ignore_string_bounds))
        return std::unexpected("writer string8 bound exceeds reader bound");
      return {};
    case Family::String16:
      if (bound_exceeds(w->bound, r->bound, options.ignore_string_bounds))
        return std::unexpected("writer string16 bound exceeds reader bound");
      return {};
    case Family::Sequence:
      if (bound_exceeds(w->bound, r->bound, options.ignore_sequence_bounds))
        return std::unexpected("writer sequence bound exceeds reader bound");
      if (!w->element || !r->element) return std::unexpected("kinds do not match");
      return ids(*w->element, *r->element);
    case Family::Array:
      // Array bounds must be equal dimension by dimension, so {3, 4} against {4, 3} fails; no
      // ignore option applies here.
      if (w->array_bounds != r->array_bounds) return std::unexpected("array bounds differ");
      if (!w->element || !r->element) return std::unexpected("kinds do not match");
      return ids(*w->element, *r->element);
    case Family::Map:
      // Map bounds use the sequence-bound option, not a separate one.
      if (bound_exceeds(w->bound, r->bound, options.ignore_sequence_bounds))
        return std::unexpected("writer map bound exceeds reader bound");
      if (!w->element || !r->element || !w->key || !r->key) return std::unexpected("kinds do not match");
      // Keys are compared before elements, so a key mismatch is the reason reported.
      if (auto k = ids(*w->key, *r->key); !k) return k;
      return ids(*w->element, *r->element);
    case Family::Minimal:
      // Complete hashes are also looked up through get_minimal; only the failure text differs
      // between the two cases.
      return hashes(w->hash, r->hash, "unknown type objects for hash comparison");
    case Family::Complete:
      return hashes(w->hash, r->hash, "unknown complete type objects for hash comparison");
    default:
      // Identical values were accepted above; components and unknown kinds are not compared further.
      return std::unexpected("kinds do not match");
  }
}

Assignability Checker::hashes(const EquivalenceHash& wh, const EquivalenceHash& rh,
                              std::string_view unknown) {
  // Equal hashes are accepted without a registry lookup.
  if (wh == rh) return {};
  const auto* wo = registry.get_minimal(wh);
  const auto* ro = registry.get_minimal(rh);
  if (!wo || !ro) return std::unexpected(unknown);
  // A pair met again while it is still being compared only arises from objects that name themselves.
  const auto pair = std::make_pair(wh, rh);
  if (std::find(in_progress.begin(), in_progress.end(), pair) != in_progress.end())
    return std::unexpected("cyclic type reference");
  // The pair is pushed before recursing and popped afterwards, so a pair counts as in progress
  // only while its own comparison runs.
  in_progress.push_back(pair);
  auto result = objects(*wo, *ro);
  in_progress.pop_back();
  return result;
}

// Only enumerations, structs and unions are compared; every other kind, or a kind mismatch, yields
// "type kinds do not match".
Assignability Checker::objects(const MinimalTypeObject& w, const MinimalTypeObject& r) {
  if (const auto* we = std::get_if<MinimalEnumeratedType>(&w.value)) {
    const auto* re = std::get_if<MinimalEnumeratedType>(&r.value);
    if (!re) return std::unexpected("type kinds do not match");
    return enums(*we, *re);
  }
  if (const auto* ws = std::get_if<MinimalStructType>(&w.value)) {
    const auto* rs = std::get_if<MinimalStructType>(&r.value);
    if (!rs) return std::unexpected("type kinds do not match");
    return structs(*ws, *rs);
  }
  if (const auto* wu = std::get_if<MinimalUnionType>(&w.value)) {
    const auto* ru = std::get_if<MinimalUnionType>(&r.value);
    if (!ru) return std::unexpected("type kinds do not match");
    return unions(*wu, *ru);
  }
  return std::unexpected("type kinds do not match");
}

Assignability Checker::enums(const MinimalEnumeratedType& w, const MinimalEnumeratedType& r) {
  if (w.bit_bound != r.bit_bound) return std::unexpected("enum bit_bound mismatch");
  if (!w.literal_seq.empty() && r.literal_seq.empty())
    return std::unexpected("enum writer literal unknown in reader");
  // Comparison is by value alone when the option is set or either side has nonzero enum_flags. For
  // example, a writer literal of value 2 with a different name hash from the reader's value-2
  // literal fails only when both flags are 0 and the option is off.
  const bool by_value = options.enum_value_only || w.enum_flags != 0 || r.enum_flags != 0;
  for (const auto& wl : w.literal_seq) {
    const bool found = std::any_of(r.literal_seq.begin(), r.literal_seq.end(), [&](const auto& rl) {
      return rl.common.value == wl.common.value && (by_value || rl.name_hash == wl.name_hash);
    });
    if (!found) return std::unexpected("enum writer literal unknown in reader");
  }
  return {};
}

// Members of the base types come first, as in the data.
std::expected<std::vector<const MinimalStructMember*>, std::string_view> Checker::flatten(
    const MinimalStructType& s) {
  // The chain starts at s and grows one base at a time until a base of kNone. Each base must
  // resolve to a hash identifier whose minimal object is a struct.
  std::vector<const MinimalStructType*> chain{&s};
  std::set<EquivalenceHash> met;
  while (chain.back()->header.base_type.discriminator != ti::kNone) {
    auto base = resolve_alias_chain(chain.back()->header.base_type, registry, options.max_depth);
    if (!base ||
        (family(base->discriminator) != Family::Minimal && family(base->discriminator) != Family::Complete))
      return std::unexpected("base type is not a structure");
    // met rejects a hash seen twice and also caps the chain at max_depth bases.
    if (!met.insert(base->hash).second || met.size() > options.max_depth)
      return std::unexpected("cyclic type reference");
    const auto* o = registry.get_minimal(base->hash);
    if (!o) return std::unexpected("unknown type objects for hash comparison");
    const auto* bs = std::get_if<MinimalStructType>(&o->value);
    if (!bs) return std::unexpected("base type is not a structure");
    chain.push_back(bs);
  }
  std::vector<const MinimalStructMember*> out;
  // Walking the chain backwards puts base-most members first. For example, with C deriving from B
  // and B from A, the list is A's members, then B's, then C's.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const auto& m : (*it)->member_seq) out.push_back(&m);
  return out;
}

Assignability Checker::structs(const MinimalStructType& w, const MinimalStructType& r) {
  const Extensibility ext = extensibility(w.struct_flags);
  if (ext != extensibility(r.struct_flags)) return std::unexpected("extensibility mismatch");
  auto wm = flatten(w);
  if (!wm) return std::unexpected(wm.error());
  auto rm = flatten(r);
  if (!rm) return std::unexpected(rm.error());
  const bool names = !options.ignore_member_names;
  // Compares the first count members position by position: name hashes first, unless names are
  // ignored, then member types.
  auto pairwise = [&](std::size_t count, std::string_view name_reason) -> Assignability {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& a = *(*wm)[i];
      const auto& b = *(*rm)[i];
      if (names && a.name_hash != b.name_hash) return std::unexpected(name_reason);
      if (auto t = ids(a.common.member_type_id, b.common.member_type_id); !t) return t;
    }
    return {};
  };
  switch (ext) {
    case Extensibility::Final:
      if (wm->size() != rm->size()) return std::unexpected("final struct member count mismatch");
      return pairwise(rm->size(), "final struct member name-hash differs");
    case Extensibility::Appendable:
      // An appendable writer may carry extra trailing members. With 5 writer members and 3 reader
      // members, only the first 3 are compared.
      if (wm->size() < rm->size()) return std::unexpected("appendable: writer has fewer members than reader");
      return pairwise(rm->size(), "appendable: member name-hash differs");
    case Extensibility::Mutable:
      // Mutable structs pair members by member_id. Extra writer members are ignored, and a reader
      // member absent from the writer is allowed only when flagged optional.
      for (const auto* b : *rm) {
        auto it = std::find_if(wm->begin(), wm->end(),
                               [&](const auto* a) { return a->common.member_id == b->common.member_id; });
        if (it == wm->end()) {
          if (b->common.member_flags & flags::kIsOptional) continue;
          return std::unexpected("mutable: reader member missing in writer");
        }
        if (names && (*it)->name_hash != b->name_hash)
          return std::unexpected("mutable: member name-hash differs despite id match");
        if (auto t = ids((*it)->common.member_type_id, b->common.member_type_id); !t) return t;
      }
      return {};
  }
  return {};
}

Assignability Checker::unions(const MinimalUnionType& w, const MinimalUnionType& r) {
  if (extensibility(w.union_flags) != extensibility(r.union_flags))
    return std::unexpected("extensibility mismatch");
  // Discriminator types must be assignable before any branch is looked at.
  if (auto d = ids(w.discriminator.common.type_id, r.discriminator.common.type_id); !d) return d;
  auto labels = [](const MinimalUnionType& u) {
    std::set<std::int32_t> s;
    for (const auto& m : u.member_seq) s.insert(m.common.label_seq.begin(), m.common.label_seq.end());
    return s;
  };
  // Only final unions require the label sets to be equal; here the labels of all branches are
  // pooled into one set per side.
  if (extensibility(w.union_flags) == Extensibility::Final && labels(w) != labels(r))
    return std::unexpected("final union label sets differ");
  auto default_of = [](const MinimalUnionType& u) -> const MinimalUnionMember* {
    for (const auto& m : u.member_seq)
      if (m.common.member_flags & kUnionMemberIsDefault) return &m;
    return nullptr;
  };
  // Every writer branch that selects a reader branch must carry data the reader's branch can take.
  for (const auto& wm : w.member_seq) {
    for (std::int32_t label : wm.common.label_seq) {
      const MinimalUnionMember* target = nullptr;
      // The loop does not stop at the first match, so if several reader members list the label,
      // the last one becomes the target.
      for (const auto& rm : r.member_seq)
        if (std::find(rm.common.label_seq.begin(), rm.common.label_seq.end(), label) !=
            rm.common.label_seq.end())
          target = &rm;
      // A label that no reader member lists goes to the reader's default branch; with no default
      // either, the label is skipped.
      if (!target) target = default_of(r);
      if (!target) continue;
      if (auto t = ids(wm.common.type_id, target->common.type_id); !t) return t;
    }
  }
  const auto* wd = default_of(w);
  const auto* rd = default_of(r);
  // When both sides have a default branch, those two branch types must also be assignable.
  if (wd && rd) return ids(wd->common.type_id, rd->common.type_id);
  return {};
}

}  // namespace

// Equal kinds always pass. Otherwise a pair passes only with widening allowed and only along the
// table below. For example, Int16 to Int64 passes, but Int64 to Int16 and Uint32 to Int32 fail,
// and booleans, chars and Float64 never widen.
Assignability primitive_compatible(std::uint8_t writer_kind, std::uint8_t reader_kind, bool allow_widening) {
  if (writer_kind == reader_kind) return {};
  if (!allow_widening) return std::unexpected("primitive kinds differ (no coercion allowed)");
  auto accepts = [&](std::initializer_list<std::uint8_t> readers) {
    return std::find(readers.begin(), readers.end(), reader_kind) != readers.end();
  };
  bool ok = false;
  switch (writer_kind) {
    case ti::kByte:
    case ti::kUint8:
      ok = accepts({ti::kInt16, ti::kInt32, ti::kInt64, ti::kUint16, ti::kUint32, ti::kUint64});
      break;
    case ti::kInt8:
      ok = accepts({ti::kInt16, ti::kInt32, ti::kInt64});
      break;
    case ti::kInt16:
      ok = accepts({ti::kInt32, ti::kInt64});
      break;
    case ti::kUint16:
      ok = accepts({ti::kInt32, ti::kInt64, ti::kUint32, ti::kUint64});
      break;
    case ti::kInt32:
      ok = accepts({ti::kInt64});
      break;
    case ti::kUint32:
      ok = accepts({ti::kInt64, ti::kUint64});
      break;
    case ti::kFloat32:
      ok = accepts({ti::kFloat64});
      break;
    default:
      break;
  }
  if (!ok) return std::unexpected("primitive coercion not widening-safe");
  return {};
}

Assignability is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader,
                            const TypeRegistry& registry, const AssignabilityOptions& options) {
  // A fresh Checker per call means depth and in_progress start empty.
  Checker c{registry, options};
  return c.ids(writer, reader);
}

Assignability check_minimal_types(const MinimalTypeObject& writer, const MinimalTypeObject& reader,
                                  const TypeRegistry& registry, const AssignabilityOptions& options) {
  // Calls objects directly, so the top-level pair skips alias resolution and the depth count.
  Checker c{registry, options};
  return c.objects(writer, reader);
}

AssignabilityOptions TypeMatcher::options() const {
  AssignabilityOptions o;
  // The depth limit is fixed at 64 whatever the settings say.
  o.max_depth = 64;
  // Widening needs AllowTypeCoercion with neither prevent_type_widening nor force_type_validation
  // set. AllowTypeCoercion with prevent_type_widening set, for example, still requires exact
  // primitive kinds.
  o.allow_widening = settings_.kind == TypeConsistencyEnforcement::Kind::AllowTypeCoercion &&
                     !settings_.prevent_type_widening && !settings_.force_type_validation;
  o.ignore_sequence_bounds = settings_.ignore_sequence_bounds;
  o.ignore_string_bounds = settings_.ignore_string_bounds;
  o.ignore_member_names = settings_.ignore_member_names;
  // With this off, enumeration literals are matched on both value and name hash unless an
  // enumeration's own flags are nonzero.
  o.enum_value_only = false;
  return o;
}

Assignability TypeMatcher::match_types(const TypeIdentifier& writer, const TypeIdentifier& reader,
                                       const TypeRegistry& registry) const {
  return is_assignable(writer, reader, registry, options());
}

}  // namespace vorlane::types

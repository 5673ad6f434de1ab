/*
 * Exercises is_assignable and its helpers over minimal type objects held in a TypeRegistry. Small
 * builders make structures, aliases, enumerations and unions. The Types wrapper registers each
 * object either under its computed hash or under a hash filled from a seed, which lets objects
 * name each other before both are registered and so form cycles. Most tests are tables pairing a
 * writer and a reader identifier with options and the exact expected error text, where nullptr
 * means assignable. The last tests check how TypeMatcher derives its options and how the registry
 * lists direct and transitive dependencies.
 */
#include "vorlane/types/assignability.hpp"

#include <gtest/gtest.h>

#include "vorlane/types/registry.hpp"

namespace vorlane::types {
namespace {

// Shared primitive identifiers. Most cases widen kI16 or kI32 toward kI64, or narrow them the
// other way.
const TypeIdentifier kI16 = TypeIdentifier::primitive(ti::kInt16);
const TypeIdentifier kI32 = TypeIdentifier::primitive(ti::kInt32);
const TypeIdentifier kI64 = TypeIdentifier::primitive(ti::kInt64);

NameHash name(std::string_view n) {
  // The expected value is dereferenced unchecked, so every helper assumes name hashing succeeds.
  return *compute_name_hash(n);
}

// Members default to flags 0, so they are required unless a caller passes flags::kIsOptional, as
// mut_reader_opt does.
MinimalStructMember field(std::uint32_t id, std::string_view n, TypeIdentifier t, std::uint16_t f = 0) {
  return {.common = {.member_id = id, .member_flags = f, .member_type_id = std::move(t)},
          .name_hash = name(n)};
}

MinimalTypeObject strukt(std::uint16_t ext, std::vector<MinimalStructMember> members,
                         TypeIdentifier base = TypeIdentifier{}) {
  return {MinimalStructType{
      .struct_flags = ext, .header = {.base_type = std::move(base)}, .member_seq = std::move(members)}};
}

MinimalTypeObject alias(TypeIdentifier related) {
  return {MinimalAliasType{.body = {.related_type = std::move(related)}}};
}

MinimalTypeObject enumeration(std::vector<std::pair<std::int32_t, std::string_view>> literals,
                              std::uint16_t bit_bound = 32) {
  MinimalEnumeratedType e{.bit_bound = bit_bound};
  for (auto [v, n] : literals) e.literal_seq.push_back({.common = {.value = v}, .name_hash = name(n)});
  return {e};
}

// Branch member ids are numbered from 0 in the given order, and every branch is named "m". Union
// cases therefore differ only in labels, branch types and extensibility, never in names.
MinimalTypeObject onion(TypeIdentifier disc,
                        std::vector<std::pair<std::vector<std::int32_t>, TypeIdentifier>> branches,
                        std::uint16_t ext = flags::kIsFinal) {
  MinimalUnionType u{.union_flags = ext, .discriminator = {.common = {.type_id = std::move(disc)}}};
  std::uint32_t id = 0;
  for (auto& [labels, t] : branches)
    u.member_seq.push_back(
        {.common = {.member_id = id++, .type_id = t, .label_seq = labels}, .name_hash = name("m")});
  return {u};
}

// Keeps one registry per test so identifiers returned by add and put resolve against the same
// store that is_assignable reads.
class Types {
 public:
  // The result is dereferenced unchecked, so an object that fails to register would end the test
  // here.
  TypeIdentifier add(const MinimalTypeObject& o) { return *registry.add(TypeObject{o}); }
  // Registers an object under a hash chosen by the test, so that objects may name each other in cycles.
  TypeIdentifier put(std::uint8_t seed, const MinimalTypeObject& o) {
    EquivalenceHash h{};
    // Every byte takes the seed, so put(2, ...) stores the object under a hash of fourteen 2s.
    // Another object can name that hash before anything is stored there.
    h.fill(seed);
    registry.add_minimal(h, o);
    return TypeIdentifier::minimal(h);
  }
  TypeRegistry registry;
};

// Each pair is checked three ways. With widening, the result must match the table. Without
// widening, every pair must fail, since no row has equal writer and reader kinds. A kind compared
// with itself must always pass without widening.
TEST(Assignability, PrimitiveWidening) {
  struct Case {
    std::uint8_t writer, reader;
    const char* with_widening;  // nullptr: ok
  };
  const Case cases[] = {
      {ti::kInt16, ti::kInt32, nullptr},
      {ti::kByte, ti::kUint64, nullptr},
      {ti::kUint8, ti::kInt16, nullptr},
      {ti::kInt8, ti::kInt64, nullptr},
      {ti::kUint16, ti::kUint32, nullptr},
      {ti::kUint32, ti::kInt64, nullptr},
      {ti::kInt32, ti::kInt64, nullptr},
      {ti::kFloat32, ti::kFloat64, nullptr},
      {ti::kInt32, ti::kInt16, "primitive coercion not widening-safe"},
      {ti::kInt32, ti::kUint32, "primitive coercion not widening-safe"},
      {ti::kInt8, ti::kUint16, "primitive coercion not widening-safe"},
      {ti::kFloat64, ti::kFloat32, "primitive coercion not widening-safe"},
      {ti::kInt64, ti::kFloat64, "primitive coercion not widening-safe"},
      {ti::kBoolean, ti::kInt32, "primitive coercion not widening-safe"},
  };
  // The loop covers widening between the same signedness, from unsigned into a wider signed kind,
  // and float32 into float64. It rejects narrowing, equal-width sign changes, signed into
  // unsigned, int64 into float64, and boolean into an integer.
  for (const auto& c : cases) {
    auto with = primitive_compatible(c.writer, c.reader, true);
    if (c.with_widening)
      EXPECT_EQ(with.error(), c.with_widening) << int(c.writer) << "->" << int(c.reader);
    else
      EXPECT_TRUE(with) << int(c.writer) << "->" << int(c.reader);
    EXPECT_EQ(primitive_compatible(c.writer, c.reader, false).error(),
              "primitive kinds differ (no coercion allowed)");
    EXPECT_TRUE(primitive_compatible(c.writer, c.writer, false));
  }
}

// Each named case states one rule of assignability. The same registry holds every object, so cases
// can mix any two of them.
TEST(Assignability, CasesFromTheRules) {
  Types t;
  const auto point_final = t.add(strukt(flags::kIsFinal, {field(0, "x", kI32), field(1, "y", kI32)}));
  const auto point_final_renamed =
      t.add(strukt(flags::kIsFinal, {field(0, "x", kI32), field(1, "why", kI32)}));
  const auto point_final_wider = t.add(strukt(flags::kIsFinal, {field(0, "x", kI64), field(1, "y", kI32)}));
  const auto point_final_short = t.add(strukt(flags::kIsFinal, {field(0, "x", kI32)}));
  const auto point_app = t.add(strukt(flags::kIsAppendable, {field(0, "x", kI32), field(1, "y", kI32)}));
  const auto point_app_more =
      t.add(strukt(flags::kIsAppendable, {field(0, "x", kI32), field(1, "y", kI32), field(2, "z", kI16)}));
  const auto point_app_short = t.add(strukt(flags::kIsAppendable, {field(0, "x", kI32)}));
  const auto point_app_renamed = t.add(strukt(flags::kIsAppendable, {field(0, "w", kI32)}));
  // Mutable members are matched by id, not position. The writer has ids 1 and 5, so a reader whose
  // id 9 is optional passes, while a reader whose id 9 is required fails.
  const auto mut_writer = t.add(strukt(flags::kIsMutable, {field(1, "a", kI32), field(5, "b", kI32)}));
  const auto mut_reader_opt =
      t.add(strukt(flags::kIsMutable, {field(5, "b", kI32), field(9, "c", kI32, flags::kIsOptional)}));
  const auto mut_reader_req = t.add(strukt(flags::kIsMutable, {field(5, "b", kI32), field(9, "c", kI32)}));
  const auto mut_reader_renamed = t.add(strukt(flags::kIsMutable, {field(5, "bee", kI32)}));
  const auto mut_reader_narrow = t.add(strukt(flags::kIsMutable, {field(5, "b", kI16)}));
  const auto base = t.add(strukt(flags::kIsFinal, {field(0, "id", kI32)}));
  // Through its base, `derived` has members id, v. The "base members count" case shows that these
  // base members take part in the final member comparison against `flat`.
  const auto derived = t.add(strukt(flags::kIsFinal, {field(1, "v", kI32)}, base));
  const auto flat = t.add(strukt(flags::kIsFinal, {field(0, "id", kI32), field(1, "v", kI32)}));
  const auto color = t.add(enumeration({{0, "RED"}, {5, "GREEN"}}));
  const auto color_more = t.add(enumeration({{0, "RED"}, {5, "GREEN"}, {6, "BLUE"}}));
  const auto color_renamed = t.add(enumeration({{0, "ROT"}, {5, "GRUEN"}}));
  const auto color_16 = t.add(enumeration({{0, "RED"}, {5, "GREEN"}}, 16));
  const auto color_empty = t.add(enumeration({}));
  const auto name10 = t.add(alias(TypeIdentifier::string8(10)));
  // This alias is two hops from string8(10), via name10. A max_depth of 1 therefore fails to
  // resolve it on either side.
  const auto name10_again = t.add(alias(name10));
  const auto choice = t.add(onion(kI16, {{{1, 2}, kI32}, {{3}, TypeIdentifier::string8(8)}}));
  const auto choice_wide = t.add(onion(kI16, {{{1, 2}, kI64}, {{3}, TypeIdentifier::string8(8)}}));
  const auto choice_fewer = t.add(onion(kI16, {{{1}, kI32}, {{3}, TypeIdentifier::string8(8)}}));
  const auto choice_app = t.add(onion(kI16, {{{1, 2}, kI32}}, flags::kIsAppendable));
  const auto choice_app_more = t.add(onion(kI16, {{{1, 2}, kI32}, {{7}, kI16}}, flags::kIsAppendable));
  const auto choice_app_text = t.add(onion(kI16, {{{1}, TypeIdentifier::string8(4)}}, flags::kIsAppendable));
  // Only the first hash byte is set and nothing is registered under it, so the comparison reaches
  // an unknown object.
  const TypeIdentifier unknown = TypeIdentifier::minimal(EquivalenceHash{0xEE});
  const PlainCollectionHeader h{};

  AssignabilityOptions widen{.allow_widening = true};
  AssignabilityOptions strict{};
  // These options relax sequence bounds, string bounds and member names together, so one value
  // serves all three "ignored" cases.
  AssignabilityOptions loose{
      .ignore_sequence_bounds = true, .ignore_string_bounds = true, .ignore_member_names = true};
  AssignabilityOptions by_value{.enum_value_only = true};
  struct Case {
    const char* name;
    TypeIdentifier writer, reader;
    AssignabilityOptions options;
    const char* reason;  // nullptr: assignable
  };
  // Failing cases give the exact text is_assignable returns. The text shows which check ran first,
  // for instance extensibility before member count.
  const Case cases[] = {
      {"int16 to int32 with widening", kI16, kI32, widen, nullptr},
      {"int16 to int32 without", kI16, kI32, strict, "primitive kinds differ (no coercion allowed)"},
      {"primitive to string", kI32, TypeIdentifier::string8(5), widen, "kinds do not match"},
      {"string into unbounded", TypeIdentifier::string8(300), TypeIdentifier::string8(0), strict, nullptr},
      {"string 20 into 10", TypeIdentifier::string8(20), TypeIdentifier::string8(10), strict,
       "writer string8 bound exceeds reader bound"},
      {"string 20 into 10, bounds ignored", TypeIdentifier::string8(20), TypeIdentifier::string8(10), loose,
       nullptr},
      {"string 10 into 20", TypeIdentifier::string8(10), TypeIdentifier::string8(20), strict, nullptr},
      {"wide string 20 into 10", TypeIdentifier{.discriminator = ti::kString16Small, .bound = 20},
       TypeIdentifier{.discriminator = ti::kString16Large, .bound = 10}, strict,
       "writer string16 bound exceeds reader bound"},
      {"sequence 9 into 5", TypeIdentifier::sequence(h, 9, kI32), TypeIdentifier::sequence(h, 5, kI32),
       strict, "writer sequence bound exceeds reader bound"},
      {"sequence 9 into 5, bounds ignored", TypeIdentifier::sequence(h, 9, kI32),
       TypeIdentifier::sequence(h, 5, kI32), loose, nullptr},
      {"sequence elements checked", TypeIdentifier::sequence(h, 5, kI32),
       TypeIdentifier::sequence(h, 5, kI16), widen, "primitive coercion not widening-safe"},
      {"array dimensions", TypeIdentifier::array(h, {2, 3}, kI32), TypeIdentifier::array(h, {3, 2}, kI32),
       strict, "array bounds differ"},
      {"array elements widen", TypeIdentifier::array(h, {2}, kI16), TypeIdentifier::array(h, {2}, kI32),
       widen, nullptr},
      {"map bound", TypeIdentifier{.discriminator = ti::kMapSmall, .bound = 9, .element = kI32, .key = kI32},
       TypeIdentifier{.discriminator = ti::kMapSmall, .bound = 3, .element = kI32, .key = kI32}, strict,
       "writer map bound exceeds reader bound"},
      {"map key", TypeIdentifier{.discriminator = ti::kMapSmall, .element = kI32, .key = kI32},
       TypeIdentifier{.discriminator = ti::kMapSmall, .element = kI32, .key = kI16}, strict,
       "primitive kinds differ (no coercion allowed)"},
      {"final identical members", point_final, point_final, strict, nullptr},
      {"final renamed member", point_final, point_final_renamed, strict,
       "final struct member name-hash differs"},
      {"final renamed member, names ignored", point_final, point_final_renamed, loose, nullptr},
      {"final member widened", point_final, point_final_wider, widen, nullptr},
      {"final member widened without coercion", point_final, point_final_wider, strict,
       "primitive kinds differ (no coercion allowed)"},
      {"final member count", point_final, point_final_short, strict, "final struct member count mismatch"},
      {"final vs appendable", point_final, point_app, strict, "extensibility mismatch"},
      {"appendable writer with more members", point_app_more, point_app, strict, nullptr},
      {"appendable writer with fewer members", point_app_short, point_app, strict,
       "appendable: writer has fewer members than reader"},
      {"appendable renamed", point_app, point_app_renamed, strict, "appendable: member name-hash differs"},
      {"mutable reader's optional member missing", mut_writer, mut_reader_opt, strict, nullptr},
      {"mutable reader's required member missing", mut_writer, mut_reader_req, strict,
       "mutable: reader member missing in writer"},
      {"mutable renamed", mut_writer, mut_reader_renamed, strict,
       "mutable: member name-hash differs despite id match"},
      {"mutable member type", mut_writer, mut_reader_narrow, widen, "primitive coercion not widening-safe"},
      {"base members count", derived, flat, strict, nullptr},
      {"struct vs enum", point_final, color, strict, "type kinds do not match"},
      {"enum into superset", color, color_more, strict, nullptr},
      {"enum into subset", color_more, color, strict, "enum writer literal unknown in reader"},
      {"enum renamed literals", color, color_renamed, strict, "enum writer literal unknown in reader"},
      {"enum renamed literals by value", color, color_renamed, by_value, nullptr},
      {"enum bit bound", color, color_16, strict, "enum bit_bound mismatch"},
      {"enum into empty", color, color_empty, by_value, "enum writer literal unknown in reader"},
      {"alias chain to its target", name10_again, TypeIdentifier::string8(10), strict, nullptr},
      {"alias chain bound", TypeIdentifier::string8(20), name10_again, strict,
       "writer string8 bound exceeds reader bound"},
      {"alias chain too long", name10_again, TypeIdentifier::string8(10),
       AssignabilityOptions{.max_depth = 1}, "writer alias resolution failed"},
      {"reader alias chain too long", TypeIdentifier::string8(10), name10_again,
       AssignabilityOptions{.max_depth = 1}, "reader alias resolution failed"},
      {"union identical", choice, choice, strict, nullptr},
      {"union branch widened", choice, choice_wide, widen, nullptr},
      {"union branch narrowed", choice_wide, choice, widen, "primitive coercion not widening-safe"},
      {"final union label sets", choice, choice_fewer, strict, "final union label sets differ"},
      {"final vs appendable union", choice, choice_app, strict, "extensibility mismatch"},
      {"appendable union with an extra branch", choice_app_more, choice_app, strict, nullptr},
      {"appendable union branch type", choice_app, choice_app_text, strict, "kinds do not match"},
      {"union vs struct", choice, point_final, strict, "type kinds do not match"},
      {"unknown minimal hash", point_final, unknown, strict, "unknown type objects for hash comparison"},
      {"unknown complete hash", TypeIdentifier::complete(EquivalenceHash{1}),
       TypeIdentifier::complete(EquivalenceHash{2}), strict,
       "unknown complete type objects for hash comparison"},
      {"minimal vs complete hash", point_final, TypeIdentifier::complete(point_final.hash), strict,
       "kinds do not match"},
  };
  // The string "ok" stands in on success, so calling error() on a value is avoided and a wrong
  // result still prints as a mismatch.
  for (const auto& c : cases) {
    auto got = is_assignable(c.writer, c.reader, t.registry, c.options);
    if (c.reason)
      EXPECT_EQ(got ? std::string_view("ok") : got.error(), c.reason) << c.name;
    else
      EXPECT_TRUE(got) << c.name << ": " << got.error();
  }
}

// Alias cycles, self-referencing structures, self-inheritance, deep nesting and a broken
// identifier must each end in an error text, not a hang or a crash.
TEST(Assignability, CyclicAndMalformedInputsEndWithAReason) {
  Types t;
  // Aliases naming each other.
  const auto a =
      t.put(1, alias(TypeIdentifier::minimal(EquivalenceHash{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2})));
  const auto b = t.put(2, alias(a));
  EXPECT_EQ(is_assignable(a, kI32, t.registry, {}).error(), "writer alias resolution failed");
  EXPECT_EQ(is_assignable(kI32, b, t.registry, {}).error(), "reader alias resolution failed");
  // A limit of 64 hops finds the cycle. A limit of 0 fails on the hop count before any cycle is
  // seen.
  EXPECT_EQ(resolve_alias_chain(a, t.registry, 64).error(), AliasResolutionError::Cycle);
  EXPECT_EQ(resolve_alias_chain(a, t.registry, 0).error(), AliasResolutionError::TooManyHops);
  // Structures whose member is the structure itself, under two different hashes.
  EquivalenceHash h3{}, h4{};
  h3.fill(3);
  h4.fill(4);
  // Each structure's only member is a sequence of the structure itself. Comparing h3 against h4
  // therefore returns to the same pair of hashes.
  t.put(3, strukt(flags::kIsFinal,
                  {field(0, "next", TypeIdentifier::sequence({}, 1, TypeIdentifier::minimal(h3)))}));
  t.put(4, strukt(flags::kIsFinal,
                  {field(0, "next", TypeIdentifier::sequence({}, 1, TypeIdentifier::minimal(h4)))}));
  EXPECT_EQ(is_assignable(TypeIdentifier::minimal(h3), TypeIdentifier::minimal(h4), t.registry, {}).error(),
            "cyclic type reference");
  // A structure that inherits from itself.
  EquivalenceHash h5{};
  h5.fill(5);
  t.put(5, strukt(flags::kIsFinal, {field(0, "x", kI32)}, TypeIdentifier::minimal(h5)));
  const auto plain = t.add(strukt(flags::kIsFinal, {field(0, "x", kI32)}));
  EXPECT_EQ(is_assignable(TypeIdentifier::minimal(h5), plain, t.registry, {}).error(),
            "cyclic type reference");
  // Deep nesting built in memory (not decoded) stops at the depth limit instead of the stack's.
  TypeIdentifier deep_w = kI16, deep_r = kI32;
  for (int i = 0; i < 200; ++i) {
    deep_w = TypeIdentifier::sequence({}, 1, deep_w);
    deep_r = TypeIdentifier::sequence({}, 1, deep_r);
  }
  EXPECT_EQ(is_assignable(deep_w, deep_r, t.registry, {.allow_widening = true}).error(),
            "type nesting exceeds max depth");
  // A sequence identifier without its element.
  TypeIdentifier broken{.discriminator = ti::kSequenceSmall};
  EXPECT_EQ(is_assignable(broken, TypeIdentifier::sequence({}, 0, kI32), t.registry, {}).error(),
            "kinds do not match");
}

// Widening is enabled only for AllowTypeCoercion with neither prevent_type_widening nor
// force_type_validation set. Every setting keeps max_depth at 64.
TEST(Assignability, MatcherDerivesOptionsFromTheReadersSettings) {
  Types t;
  struct Case {
    TypeConsistencyEnforcement settings;
    bool widening;
  };
  using K = TypeConsistencyEnforcement::Kind;
  const Case cases[] = {
      {{.kind = K::AllowTypeCoercion}, true},
      {{.kind = K::DisallowTypeCoercion}, false},
      {{.prevent_type_widening = true, .kind = K::AllowTypeCoercion}, false},
      {{.force_type_validation = true, .kind = K::AllowTypeCoercion}, false},
  };
  for (const auto& c : cases) {
    TypeMatcher m(c.settings);
    EXPECT_EQ(m.options().allow_widening, c.widening);
    EXPECT_EQ(m.options().max_depth, 64u);
    // int16 into int32 needs widening, so the match succeeds exactly in the rows that enable it.
    EXPECT_EQ(m.match_types(kI16, kI32, t.registry).has_value(), c.widening);
  }
  // Only member names are ignored here, so a string bound of 9 into 3 is still refused.
  TypeMatcher names(
      {.ignore_sequence_bounds = false, .ignore_string_bounds = false, .ignore_member_names = true});
  EXPECT_TRUE(names.options().ignore_member_names);
  EXPECT_FALSE(names.options().ignore_string_bounds);
  EXPECT_EQ(names.match_types(TypeIdentifier::string8(9), TypeIdentifier::string8(3), t.registry).error(),
            "writer string8 bound exceeds reader bound");
}

// Direct dependencies are listed in the order they are met: the base first, then members in order.
// Types nested in sequences and arrays are included, and duplicates are dropped, so leaf1 appears
// once under top.
TEST(Registry, DependenciesDirectAndTransitive) {
  Types t;
  const auto leaf1 = t.add(enumeration({{0, "A"}}));
  const auto leaf2 = t.add(enumeration({{1, "B"}}));
  const auto mid =
      t.add(strukt(flags::kIsFinal,
                   {field(0, "a", leaf1),
                    field(1, "b", TypeIdentifier::sequence({}, 3, TypeIdentifier::array({}, {2}, leaf2)))}));
  const auto named = t.add(alias(mid));
  const auto top = t.add(strukt(flags::kIsFinal, {field(0, "m", named), field(1, "again", leaf1)}, mid));

  EXPECT_EQ(t.registry.dependencies_of(mid.hash), (std::vector{leaf1.hash, leaf2.hash}));
  EXPECT_EQ(t.registry.dependencies_of(top.hash), (std::vector{mid.hash, named.hash, leaf1.hash}));
  EXPECT_TRUE(t.registry.dependencies_of(EquivalenceHash{0x77}).empty());
  EXPECT_TRUE(t.registry.dependencies_of(leaf1.hash).empty());

  // Depth first from the last pushed: leaf1, then named → mid → leaf2 (leaf1 already visited).
  EXPECT_EQ(t.registry.transitive_dependencies(top.hash, 100),
            (std::vector{leaf1.hash, named.hash, mid.hash, leaf2.hash}));
  // The limit caps how many hashes are returned, and a limit of 0 returns none.
  EXPECT_EQ(t.registry.transitive_dependencies(top.hash, 1).size(), 1u);
  EXPECT_TRUE(t.registry.transitive_dependencies(top.hash, 0).empty());
  ASSERT_NE(t.registry.get_minimal(mid.hash), nullptr);
  EXPECT_EQ(t.registry.get_minimal(EquivalenceHash{0x77}), nullptr);

  // A dependency cycle back to the start neither loops nor lists the start.
  EquivalenceHash h1{}, h2{};
  h1.fill(0x31);
  h2.fill(0x32);
  // These two aliases name each other. The walk from h1 lists only h2 and neither loops nor
  // returns to h1.
  t.put(0x31, alias(TypeIdentifier::minimal(h2)));
  t.put(0x32, alias(TypeIdentifier::minimal(h1)));
  EXPECT_EQ(t.registry.transitive_dependencies(h1, 10), (std::vector{h2}));
}

// A complete-only entry is missing from minimal lookups, yet it still answers dependency and alias
// queries. The alias resolves to its related hash {4}, which is not registered, so the chain ends
// there.
TEST(Registry, CompleteEntriesAnswerWhenNoMinimalOneExists) {
  TypeRegistry r;
  CompleteTypeObject c{
      CompleteAliasType{.body = {.common = {.related_type = TypeIdentifier::minimal(EquivalenceHash{4})}}}};
  auto id = r.add(TypeObject{c});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->discriminator, ti::kCompleteHash);
  EXPECT_EQ(r.get_minimal(id->hash), nullptr);
  ASSERT_NE(r.get_complete(id->hash), nullptr);
  EXPECT_EQ(r.dependencies_of(id->hash), (std::vector{EquivalenceHash{4}}));
  auto resolved = resolve_alias_chain(*id, r, 4);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, TypeIdentifier::minimal(EquivalenceHash{4}));
}

}  // namespace
}  // namespace vorlane::types

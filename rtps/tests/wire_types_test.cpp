#include "vorlane/rtps/wire_types.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vorlane::rtps {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EntityId, KindBytesMapAndUnknownKindsAreNotErrors) {
  struct Case {
    std::uint8_t byte;
    EntityKind kind;
  };
  const Case cases[] = {{0x02, EntityKind::UserWriterWithKey},
                        {0x03, EntityKind::UserWriterNoKey},
                        {0x04, EntityKind::UserReaderNoKey},
                        {0x07, EntityKind::UserReaderWithKey},
                        {0xC1, EntityKind::Participant},
                        {0xC2, EntityKind::BuiltinWriterWithKey},
                        {0xC3, EntityKind::BuiltinWriterNoKey},
                        {0xC4, EntityKind::BuiltinReaderNoKey},
                        {0xC7, EntityKind::BuiltinReaderWithKey},
                        {0x08, EntityKind::Unknown},
                        {0xC0, EntityKind::Unknown},
                        {0x42, EntityKind::Unknown}};
  for (const auto& c : cases) {
    const std::uint8_t raw[4] = {1, 2, 3, c.byte};
    EntityId id = EntityId::from_bytes(std::span<const std::uint8_t, 4>(raw));
    EXPECT_EQ(id.entity_kind, c.kind) << int(c.byte);
    EXPECT_EQ(id.entity_key, (std::array<std::uint8_t, 3>{1, 2, 3}));
  }
  EXPECT_EQ(entity_ids::kSedpPublicationsWriter.to_bytes(), (std::array<std::uint8_t, 4>{0, 0, 3, 0xC2}));
  EXPECT_TRUE(entity_ids::kSedpPublicationsWriter.is_writer());
  EXPECT_TRUE(entity_ids::kTypeLookupReplyReader.is_reader());
  EXPECT_FALSE(entity_ids::kParticipant.is_writer());
}

TEST(Guid, WireFormRoundTripsAndOrdersBytewise) {
  Bytes raw(16);
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  raw[15] = 0xC1;
  Guid g = Guid::from_bytes(std::span<const std::uint8_t, 16>(raw.data(), 16));
  EXPECT_EQ(g.prefix.bytes[0], 1);
  EXPECT_EQ(g.entity_id, entity_ids::make(13, 14, 15, EntityKind::Participant));
  auto back = g.to_bytes();
  EXPECT_EQ(Bytes(back.begin(), back.end()), raw);
  EXPECT_EQ(g.prefix.to_string(), "GuidPrefix(0102030405060708090a0b0c)");

  Guid a = g, b = g;
  b.prefix.bytes[11] = 0xFF;
  Guid c = g;
  c.entity_id.entity_key[0] = 0;
  std::map<Guid, int> m{{b, 2}, {a, 1}, {c, 0}};
  std::vector<int> order;
  for (auto& [k, v] : m) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(SequenceNumber, WireHalvesAndOrdering) {
  struct Case {
    std::int64_t value;
    Bytes le;
  };
  const Case cases[] = {
      {(1ll << 32) + 5, {1, 0, 0, 0, 5, 0, 0, 0}},
      {1, {0, 0, 0, 0, 1, 0, 0, 0}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x7FFFFFFF'FFFFFFFFll, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes out;
    wire::put_sn(out, {c.value}, true);
    EXPECT_EQ(out, c.le) << c.value;
    EXPECT_EQ(wire::get_sn(out, 0, true).value, c.value);
    Bytes be;
    wire::put_sn(be, {c.value}, false);
    EXPECT_EQ(wire::get_sn(be, 0, false).value, c.value);
  }
  EXPECT_EQ(SequenceNumber{(1ll << 32) + 5}.high(), 1);
  EXPECT_EQ(SequenceNumber{(1ll << 32) + 5}.low(), 5u);
  EXPECT_LT(SequenceNumber{-1}, SequenceNumber{0});
}

TEST(Locator, KindsAndWireForm) {
  struct Case {
    std::uint32_t raw;
    std::optional<LocatorKind> kind;
  };
  const Case cases[] = {{0xFFFFFFFFu, LocatorKind::Invalid},
                        {0, LocatorKind::Reserved},
                        {1, LocatorKind::UdpV4},
                        {2, LocatorKind::UdpV6},
                        {3, std::nullopt},
                        {4, LocatorKind::Tcpv4},
                        {8, LocatorKind::Tcpv6},
                        {0x81000000u, LocatorKind::Shm},
                        {0x81000001u, LocatorKind::Uds},
                        {0x81000002u, LocatorKind::Tsn},
                        {0x81000003u, std::nullopt},
                        {9, std::nullopt}};
  for (const auto& c : cases) {
    Bytes b;
    wire::put_u32(b, c.raw, true);
    wire::put_u32(b, 7400, true);
    b.resize(24, 0);
    auto got = wire::get_locator(b, 0, true);
    if (c.kind) {
      ASSERT_TRUE(got) << c.raw;
      EXPECT_EQ(got->kind, *c.kind);
      EXPECT_EQ(got->port, 7400u);
    } else {
      EXPECT_EQ(got.error(), WireError::unknown_locator_kind(static_cast<std::int32_t>(c.raw)));
    }
  }
  Locator l = Locator::udp_v4({127, 0, 0, 1}, 7410);
  Bytes be;
  wire::put_locator(be, l, false);
  EXPECT_EQ(Bytes(be.begin(), be.begin() + 8), (Bytes{0, 0, 0, 1, 0, 0, 0x1C, 0xF2}));
  EXPECT_EQ(Bytes(be.end() - 4, be.end()), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(*wire::get_locator(be, 0, false), l);
  EXPECT_EQ(l.to_string(), "Locator(1, 127.0.0.1:7410)");
  EXPECT_EQ(wire::get_locator(be, 1, false).error(), WireError::eof(24, 1));
}

TEST(Duration, NanosecondConversion) {
  EXPECT_EQ((Duration{1, 0x80000000u}.to_nanoseconds()), 1'500'000'000u);
  EXPECT_EQ(Duration::infinite().to_nanoseconds(), 0u);
  EXPECT_EQ((Duration{-3, 5}.to_nanoseconds()), 0u);
  EXPECT_EQ((Duration{0, 0x19999999u}.to_nanoseconds()), 99'999'999u);
}

TEST(WireError, MessagesNameTheProblem) {
  EXPECT_EQ(WireError::eof(20, 0).message(), "unexpected end of data: needed 20 bytes at offset 0");
  EXPECT_EQ(WireError::invalid_magic({'R', 'T', 'P', 'X'}).message(), "invalid RTPS magic: 52545058");
  EXPECT_EQ(WireError::unknown_locator_kind(3).message(), "unknown locator kind 3");
  EXPECT_EQ(WireError::out_of_range("x too big").message(), "x too big");
  EXPECT_EQ(WireError::unsupported_encapsulation(0, 9).message(), "unsupported encapsulation 0009");
}

}  // namespace
}  // namespace vorlane::rtps

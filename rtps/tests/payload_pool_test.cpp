// Buffer reuse on both ends of the reliable path: a buffer comes back only once nobody holds it, so
// bytes handed out are never overwritten, and large samples stop costing a fresh mapping each.

#include "vorlane/rtps/payload_pool.hpp"

#include <gtest/gtest.h>

#include "sim_network.hpp"

namespace vorlane::rtps {
namespace {

using namespace std::chrono_literals;
using sim::payload_for;
using sim::port_locator;
using sim::reader_guid;
using sim::writer_guid;

TEST(PayloadPool, ReusesOnlyFreeBuffersOfAFittingSize) {
  PayloadPool pool(2);
  EXPECT_EQ(pool.take(100), nullptr);  // nothing kept yet

  auto a = std::make_shared<std::vector<std::uint8_t>>(1000);
  const auto* a_bytes = a->data();
  pool.give_back(a);
  EXPECT_EQ(pool.take(1000), nullptr);  // still held by `a`
  a.reset();

  struct Case {
    const char* what;
    std::size_t size;
    bool reused;
  };
  const Case cases[] = {
      {"larger than the buffer", 1001, false},
      {"less than half of it", 499, false},
      {"exactly half", 500, true},
      {"the same size", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = pool.take(c.size);
    ASSERT_EQ(b != nullptr, c.reused);
    if (!b) continue;
    EXPECT_EQ(b->size(), c.size);
    EXPECT_EQ(b->data(), a_bytes);  // the same memory, not a copy
    EXPECT_EQ(pool.size(), 0u);
    pool.give_back(std::move(b));
  }
}

TEST(PayloadPool, LentBuffersComeBackWhenReleasedAndAFullPoolFollowsNewSizes) {
  PayloadPool pool(2);
  auto first = pool.lend(4096);
  auto second = pool.lend(4096);
  EXPECT_NE(first->data(), second->data());
  {
    auto extra = pool.lend(4096);  // full and both in use: lent but not kept
    EXPECT_NE(extra->data(), first->data());
    EXPECT_NE(extra->data(), second->data());
  }
  EXPECT_EQ(pool.size(), 2u);

  const auto* first_bytes = first->data();
  first.reset();
  auto again = pool.lend(4000);
  EXPECT_EQ(again->data(), first_bytes);
  EXPECT_EQ(again->size(), 4000u);
  again.reset();

  // A free buffer that fits no new size makes room for one that does.
  auto big = pool.lend(1 << 20);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_GE(pool.held_bytes(), (std::size_t{1} << 20) + 4096);
  const auto* big_bytes = big->data();
  big.reset();
  EXPECT_EQ(pool.lend(1 << 20)->data(), big_bytes);
  EXPECT_EQ(second->size(), 4096u);  // the one in use was never touched
}

ReliableWriterConfig writer_config(std::size_t depth) {
  ReliableWriterConfig c;
  c.writer_guid = writer_guid();
  c.history_depth = depth;
  ReaderProxy p;
  p.unicast_locators = {port_locator(1001)};
  p.remote_reader_guid = reader_guid(1);
  c.reader_proxies = {p};
  return c;
}

TEST(ReliableWriterPool, EvictedBuffersCarryNewSamplesButNeverOnesStillHeld) {
  ReliableWriter w(writer_config(2));
  EXPECT_EQ(w.pool_capacity(), 2u);  // no more than the history can hold
  const std::size_t size = 200000;
  ASSERT_TRUE(w.write_stamped(payload_for(1, 1, size), std::nullopt));
  ASSERT_TRUE(w.write_stamped(payload_for(1, 2, size), std::nullopt));
  const auto* first_bytes = w.history().find(SequenceNumber{1})->payload->data();
  // Someone (a send in flight, the runtime) still holds the second sample when it is evicted.
  PayloadBuffer held = w.history().find(SequenceNumber{2})->payload;

  ASSERT_TRUE(w.write_stamped(payload_for(1, 3, size), std::nullopt));  // evicts 1
  ASSERT_TRUE(w.write_stamped(payload_for(1, 4, size), std::nullopt));  // reuses 1's, evicts 2
  EXPECT_EQ(w.history().find(SequenceNumber{4})->payload->data(), first_bytes);
  ASSERT_TRUE(w.write_stamped(payload_for(1, 5, size), std::nullopt));  // 2 is held: fresh buffer
  EXPECT_NE(w.history().find(SequenceNumber{5})->payload->data(), held->data());
  EXPECT_EQ(*held, payload_for(1, 2, size));
  for (std::int64_t sn : {4, 5})
    EXPECT_EQ(*w.history().find(SequenceNumber{sn})->payload, payload_for(1, sn, size));
}

// Writes whole samples through a lossless in-memory link and returns what the reader delivers.
class Link {
 public:
  Link() : writer_(writer_config(32)), reader_(reader_config()) {}

  ReliableReader::Samples send(const std::vector<std::uint8_t>& payload) {
    ReliableReader::Samples got;
    auto out = writer_.write_stamped(payload, Time{1, 0});
    EXPECT_TRUE(out.has_value());
    for (const auto& d : *out)
      for (auto& s : sim::feed_reader(reader_, d.bytes, 0ns)) got.push_back(std::move(s));
    return got;
  }
  const FragmentAssembler& assembler() const { return reader_.writer_states()[0].assembler; }

 private:
  static ReliableReaderConfig reader_config() {
    ReliableReaderConfig c;
    c.reader_guid = reader_guid(1);
    c.assembler_caps.max_sample_size = 2 << 20;
    WriterProxy p;
    p.unicast_locators = {port_locator(1000)};
    p.remote_writer_guid = writer_guid();
    c.writer_proxies = {p};
    return c;
  }
  ReliableWriter writer_;
  ReliableReader reader_;
};

TEST(ReliableReaderPool, ReassemblyReusesADeliveredBufferOnlyOnceTheApplicationDroppedIt) {
  Link link;
  const std::size_t size = 1 << 20;
  auto first = link.send(payload_for(2, 1, size));
  ASSERT_EQ(first.size(), 1u);
  const auto* first_bytes = first[0].payload.data();

  // Still held by the application: the next sample must go elsewhere and leave it untouched.
  auto second = link.send(payload_for(2, 2, size));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].payload.data(), first_bytes);
  EXPECT_EQ(first[0].payload, SharedBytes(payload_for(2, 1, size)));
  EXPECT_EQ(second[0].payload, SharedBytes(payload_for(2, 2, size)));

  // Released: its memory carries a later sample.
  first.clear();
  auto third = link.send(payload_for(2, 3, size));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].payload.data(), first_bytes);
  EXPECT_EQ(third[0].payload, SharedBytes(payload_for(2, 3, size)));
  EXPECT_EQ(second[0].payload, SharedBytes(payload_for(2, 2, size)));
  EXPECT_LE(link.assembler().pool().size(), FragmentAssembler::kPoolCapacity);
}

}  // namespace
}  // namespace vorlane::rtps

/*
 * Exercises DcpsRuntime within one process, with discovery bound to loopback. Writers and readers
 * registered on one runtime are routed to each other by topic, type and partition. Each write is
 * framed, kept in the writer's history and pushed to the receiver or listener of every routed
 * reader. Helpers build a runtime with a fixed GUID prefix, build writer and reader configs, and
 * drain a SampleReceiver into byte vectors for comparison. The tests also cover entity id
 * allocation, durable replay, history depth and byte bounds against a shared process budget,
 * concurrent writes, encapsulation ids, DdsError text and the layout of participant prefixes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vorlane/dcps/runtime.hpp"

namespace vorlane::dcps {
namespace {

using rtps::EntityId;
using rtps::EntityKind;
using namespace std::chrono_literals;

// Sink that stores every event it is handed; the mutex makes record calls arriving from more than
// one thread append one at a time.
struct RecordingSink : foundation::Sink {
  std::mutex mutex;
  std::vector<foundation::Event> events;
  void record(foundation::Event e) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

// Discovery stays on loopback, unicast only.
RuntimeConfig loopback(RuntimeConfig config = {}) {
  config.interface = {127, 0, 0, 1};
  config.multicast_enabled = false;
  return config;
}

// Every runtime starts with the same fixed prefix bytes, and its config always passes through
// loopback, which overwrites any interface or multicast setting the caller gave.
std::shared_ptr<DcpsRuntime> make_runtime(RuntimeConfig config = {}) {
  config = loopback(std::move(config));
  auto rt =
      DcpsRuntime::start(0, rtps::GuidPrefix{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, std::move(config));
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

// Durability defaults to 0; the tests that need replay to a late reader pass 1.
UserWriterConfig writer_cfg(std::string topic, std::string type, std::uint32_t durability = 0) {
  UserWriterConfig c;
  c.topic_name = std::move(topic);
  c.type_name = std::move(type);
  c.durability = durability;
  return c;
}

UserReaderConfig reader_cfg(std::string topic, std::string type, std::uint32_t durability = 0) {
  UserReaderConfig c;
  c.topic_name = std::move(topic);
  c.type_name = std::move(type);
  c.durability = durability;
  return c;
}

// Copies each queued sample's payload out, in arrival order, until try_recv finds nothing. It
// never waits, so only samples already delivered are returned.
std::vector<Bytes> drain(SampleReceiver& rx) {
  std::vector<Bytes> out;
  while (auto s = rx.try_recv()) out.emplace_back(s->payload().begin(), s->payload().end());
  return out;
}

// Writers and readers draw the third id byte from one counter, so the four registrations get 1, 2,
// 3 and 4 in call order whatever their kind. The last byte varies with writer or reader and with
// the keyed flag passed as the second argument.
TEST(DcpsRuntime, EntityIdsComeFromOneCounterInRegistrationOrder) {
  auto rt = make_runtime();
  auto w = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  auto w2 = rt->register_user_writer_kind(writer_cfg("T", "X"), false);
  auto r2 = rt->register_user_reader_kind(reader_cfg("T", "X"), false);
  ASSERT_TRUE(w && r && w2 && r2);
  EXPECT_EQ(w->to_bytes(), (std::array<std::uint8_t, 4>{0, 0, 1, 0x02}));
  // Reader registration returns a pair of the entity id and its SampleReceiver, hence .first here
  // and .second when draining.
  EXPECT_EQ(r->first.to_bytes(), (std::array<std::uint8_t, 4>{0, 0, 2, 0x07}));
  EXPECT_EQ(w2->to_bytes(), (std::array<std::uint8_t, 4>{0, 0, 3, 0x03}));
  EXPECT_EQ(r2->first.to_bytes(), (std::array<std::uint8_t, 4>{0, 0, 4, 0x04}));
}

TEST(DcpsRuntime, UnknownWriterIsABadParameterAndChangesNothing) {
  auto rt = make_runtime();
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  ASSERT_TRUE(r);
  const std::uint8_t data[] = {1, 2, 3};
  // Counter value 9 was never handed out: only one reader was registered, and it took 1.
  auto res = rt->write_user_sample(EntityId{{0, 0, 9}, EntityKind::UserWriterWithKey}, data);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().debug(), "BadParameter { what: \"unknown writer entity id\" }");
  // The failed write must not have delivered anything to the reader that does exist.
  EXPECT_TRUE(drain(r->second).empty());
}

TEST(DcpsRuntime, EachWriteReachesEveryRoutedReaderOnceWithTheCallersBytes) {
  auto rt = make_runtime();
  // One reader is registered before the writer and one after it, so routing must not depend on
  // registration order.
  auto r1 = rt->register_user_reader_kind(reader_cfg("Temp", "peers::Blob"), true);
  auto w = rt->register_user_writer_kind(writer_cfg("Temp", "peers::Blob"), true);
  auto r2 = rt->register_user_reader_kind(reader_cfg("Temp", "peers::Blob"), true);
  ASSERT_TRUE(r1 && w && r2);
  // Lengths around the 4-byte padding boundary, the empty payload, and one past the stack frame.
  std::vector<Bytes> written;
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 10, 1531, 1532, 1533, 70000}) {
    Bytes b(n);
    // The fill depends on both index and length, so every size in the list starts with a different
    // first byte and a misrouted or truncated payload shows up as a mismatch.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + n);
    ASSERT_TRUE(rt->write_user_sample(*w, b));
    written.push_back(b);
  }
  // Each reader must receive every payload exactly once, in write order, byte for byte.
  EXPECT_EQ(drain(r1->second), written);
  EXPECT_EQ(drain(r2->second), written);
}

TEST(DcpsRuntime, DeliveredSampleCarriesWriterIdentityAndRepresentation) {
  auto rt = make_runtime();
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  auto wc = writer_cfg("T", "X");
  // The strength set on the writer should reappear on the delivered sample.
  wc.ownership_strength = 7;
  auto w = rt->register_user_writer_kind(wc, true);
  ASSERT_TRUE(r && w);
  const std::uint8_t data[] = {9, 8, 7};
  ASSERT_TRUE(rt->write_user_sample(*w, data));
  auto s = r->second.try_recv();
  ASSERT_TRUE(s);
  // The writer GUID carried by a sample is this runtime's prefix joined with the writer's entity
  // id.
  EXPECT_EQ(s->writer_guid, (rtps::Guid{rt->guid_prefix(), *w}.to_bytes()));
  EXPECT_EQ(s->strength, 7);
  EXPECT_TRUE(s->xcdr2);
  // The range covers only the caller's 3 bytes, not the encapsulation header or the padding.
  EXPECT_EQ(s->range_end - s->range_start, 3u);
}

TEST(DcpsRuntime, RoutingRules) {
  struct Case {
    const char* name;
    std::string wtopic, wtype;
    std::vector<std::string> wpart;
    std::string rtopic, rtype;
    std::vector<std::string> rpart;
    bool routed;
  };
  // Names must match exactly, including case. A writer with partitions reaches a reader with none
  // only when one of its names is the empty string, and the same holds the other way round.
  // Otherwise at least one name must be shared literally, with no pattern matching.
  const std::vector<Case> cases = {
      {"equal names, no partitions", "T", "X", {}, "T", "X", {}, true},
      {"type differs in case", "T", "peers::Blob", {}, "T", "peers::blob", {}, false},
      {"topic differs", "T", "X", {}, "U", "X", {}, false},
      {"writer partition, reader none", "T", "X", {"a"}, "T", "X", {}, false},
      {"writer empty-name partition, reader none", "T", "X", {""}, "T", "X", {}, true},
      {"reader empty-name partition, writer none", "T", "X", {}, "T", "X", {"", "b"}, true},
      {"one common name", "T", "X", {"a", "b"}, "T", "X", {"c", "b"}, true},
      {"no wildcard matching", "T", "X", {"a*"}, "T", "X", {"ab"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime per case keeps routes from earlier cases out of the counts.
    auto rt = make_runtime();
    auto wc = writer_cfg(c.wtopic, c.wtype);
    wc.partition = c.wpart;
    auto rc = reader_cfg(c.rtopic, c.rtype);
    rc.partition = c.rpart;
    auto w = rt->register_user_writer_kind(wc, true);
    auto r = rt->register_user_reader_kind(rc, true);
    ASSERT_TRUE(w && r);
    const std::uint8_t data[] = {1};
    ASSERT_TRUE(rt->write_user_sample(*w, data));
    EXPECT_EQ(drain(r->second).size(), c.routed ? 1u : 0u);
    // routes_of must agree with delivery: one route when the sample arrived, none when it did not.
    EXPECT_EQ(rt->routes_of(*w).size(), c.routed ? 1u : 0u);
  }
}

TEST(DcpsRuntime, DurableWriterReplaysTheLastSampleOfEachInstanceOnceToALateReader) {
  auto rt = make_runtime();
  auto w = rt->register_user_writer_kind(writer_cfg("T", "X", 1), true);
  ASSERT_TRUE(w);
  // Three unkeyed writes land on one instance, so only the value 3 should survive for replay.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const std::uint8_t data[] = {i};
    ASSERT_TRUE(rt->write_user_sample(*w, data));
  }
  KeyHash other{};
  other[0] = 0xAA;
  const std::uint8_t keyed[] = {0x42};
  // A keyed write with a different key hash starts a second instance, which holds 0x42.
  ASSERT_TRUE(rt->write_user_sample_keyed(*w, keyed, other, std::nullopt));

  auto r = rt->register_user_reader_kind(reader_cfg("T", "X", 1), true);
  ASSERT_TRUE(r);
  // Recomputing routes twice must not replay history a second time; the late reader gets each
  // instance's last sample once.
  rt->recompute_intra_runtime_routes();
  rt->recompute_intra_runtime_routes();
  EXPECT_EQ(drain(r->second), (std::vector<Bytes>{{3}, {0x42}}));

  // After the replay, new writes reach the reader live as usual.
  const std::uint8_t next[] = {4};
  ASSERT_TRUE(rt->write_user_sample(*w, next));
  EXPECT_EQ(drain(r->second), (std::vector<Bytes>{{4}}));
}

TEST(DcpsRuntime, VolatileWriterGivesALateReaderNothingWrittenBefore) {
  auto rt = make_runtime();
  auto w = rt->register_user_writer_kind(writer_cfg("T", "X", 0), true);
  ASSERT_TRUE(w);
  const std::uint8_t data[] = {1};
  ASSERT_TRUE(rt->write_user_sample(*w, data));
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  ASSERT_TRUE(r);
  // With durability 0 nothing is kept for a reader registered after the write, so the late reader
  // starts empty.
  EXPECT_TRUE(drain(r->second).empty());
}

TEST(DcpsRuntime, FramingPadsToFourAndUsesTheStackUpToThe1536ByteFrame) {
  auto rt = make_runtime();
  auto w = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  ASSERT_TRUE(w);
  struct Case {
    std::size_t len;
    std::size_t framed;
    std::uint8_t pad;
    bool stamped;  // only the stack-framed path stamps a source time
  };
  // The framed size is 4 header bytes plus the payload, rounded up to a multiple of 4, and byte 3
  // holds the pad count. 1 byte gives 5, rounded to 8 with pad 3; 10 gives 14, rounded to 16 with
  // pad 2; 1531 gives 1535, rounded to 1536 with pad 1. 1533 gives 1537, rounded to 1540, which is
  // past 1536, and on that path the timestamp stays unset.
  for (const auto& c : std::vector<Case>{{0, 4, 0, true},
                                         {1, 8, 3, true},
                                         {10, 16, 2, true},
                                         {1532, 1536, 0, true},
                                         {1531, 1536, 1, true},
                                         {1533, 1540, 3, false}}) {
    SCOPED_TRACE(c.len);
    Bytes payload(c.len, 0x5A);
    ASSERT_TRUE(rt->write_user_sample(*w, payload));
    // The slot stays locked while its history is read, so a concurrent write cannot change the
    // last change underneath.
    auto slot = rt->writer_slot(*w);
    std::lock_guard lock(slot->mutex);
    const auto* change = slot->writer.history().find(slot->writer.last_sequence_number());
    ASSERT_NE(change, nullptr);
    const auto& framed = *change->payload;
    ASSERT_EQ(framed.size(), c.framed);
    EXPECT_EQ(framed[0], 0x00);
    EXPECT_EQ(framed[1], 0x07);  // CDR2_LE with the default XCDR2 offer
    EXPECT_EQ(framed[2], 0x00);
    EXPECT_EQ(framed[3], c.pad);
    // Stripping the header and padding must give back exactly the bytes that were written.
    auto stripped = rtps::strip_payload_padding(framed);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(Bytes(stripped->data.begin(), stripped->data.end()), payload);
    EXPECT_EQ(change->timestamp.has_value(), c.stamped);
  }
}

TEST(DcpsRuntime, EncapsulationIdentifiers) {
  struct Case {
    std::int16_t repr;
    std::uint8_t ext;
    std::uint16_t le, be;
  };
  // Each row pairs a representation and an extensibility value with their little-endian and
  // big-endian ids; in every row the big-endian id is the little-endian one minus 1.
  // Representation 0 gives the same ids for extensibility 0 and 1 but not for 2.
  for (const auto& c : std::vector<Case>{{0, 0, 0x0001, 0x0000},
                                         {0, 1, 0x0001, 0x0000},
                                         {0, 2, 0x0003, 0x0002},
                                         {1, 2, 0x0001, 0x0000},
                                         {2, 0, 0x0007, 0x0006},
                                         {2, 1, 0x0009, 0x0008},
                                         {2, 2, 0x000B, 0x000A}}) {
    EXPECT_EQ(encapsulation_id(c.repr, c.ext, false), c.le) << c.repr << "/" << int(c.ext);
    EXPECT_EQ(encapsulation_id(c.repr, c.ext, true), c.be) << c.repr << "/" << int(c.ext);
  }
}

TEST(DcpsRuntime, WriterOwnRepresentationWinsOverTheOffer) {
  RuntimeConfig config;
  // The runtime offers only representation 0, so w1, which names none of its own, uses it.
  config.data_representation_offer = {0};
  auto rt = make_runtime(config);
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  auto w1 = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  auto wc = writer_cfg("T", "X");
  // w2 lists 2 first; the test expects that first entry to decide its samples and to be the only
  // one it announces.
  wc.data_representation = std::vector<std::int16_t>{2, 0};
  auto w2 = rt->register_user_writer_kind(wc, true);
  ASSERT_TRUE(r && w1 && w2);
  const std::uint8_t data[] = {1, 2, 3, 4};
  ASSERT_TRUE(rt->write_user_sample(*w1, data));
  ASSERT_TRUE(rt->write_user_sample(*w2, data));
  auto s1 = r->second.try_recv();
  auto s2 = r->second.try_recv();
  ASSERT_TRUE(s1 && s2);
  EXPECT_FALSE(s1->xcdr2);
  EXPECT_TRUE(s2->xcdr2);
  // What discovery will announce matches what the samples carry.
  EXPECT_EQ(rt->writer_slot(*w1)->publication.data_representation, (std::vector<std::int16_t>{0}));
  EXPECT_EQ(rt->writer_slot(*w2)->publication.data_representation, (std::vector<std::int16_t>{2}));
  // The reader is expected to announce both representations, even though the runtime offer names
  // only 0.
  EXPECT_EQ(rt->reader_slot(r->first)->subscription.data_representation, (std::vector<std::int16_t>{0, 2}));
}

TEST(DcpsRuntime, RegistrationsRecordEventsOnTheSink) {
  auto sink = std::make_shared<RecordingSink>();
  RuntimeConfig config;
  config.sink = sink;
  auto rt = make_runtime(config);
  auto wc = writer_cfg("Temp", "peers::Blob");
  // With reliable set to false, the writer's creation event carries reliable=false.
  wc.reliable = false;
  ASSERT_TRUE(rt->register_user_writer_kind(wc, true));
  ASSERT_TRUE(rt->register_user_reader_kind(reader_cfg("Temp", "peers::Blob"), true));
  using foundation::Component;
  using foundation::Event;
  using foundation::Severity;
  // Exactly two events, one per registration and in registration order: the writer's first, then
  // the reader's.
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0], Event(Severity::Info, Component::Dcps, "user_writer.created")
                                 .with_attr("topic", "Temp")
                                 .with_attr("type", "peers::Blob")
                                 .with_attr("reliable", "false"));
  EXPECT_EQ(sink->events[1], Event(Severity::Info, Component::Dcps, "user_reader.created")
                                 .with_attr("topic", "Temp")
                                 .with_attr("type", "peers::Blob"));
}

TEST(DcpsRuntime, ListenerTakesSamplesInsteadOfTheChannel) {
  struct Collect : SampleListener {
    std::vector<Bytes> got;
    void on_sample(std::span<const std::uint8_t> p, bool) override { got.emplace_back(p.begin(), p.end()); }
  };
  auto rt = make_runtime();
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  auto w = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  ASSERT_TRUE(r && w);
  auto listener = std::make_shared<Collect>();
  // Once set, the listener takes delivered samples in place of the reader's channel.
  ASSERT_TRUE(rt->set_listener(r->first, listener));
  int woken = 0;
  {
    auto slot = rt->reader_slot(r->first);
    std::lock_guard lock(slot->async_waker->mutex);
    slot->async_waker->waker = [&] { ++woken; };
  }
  const std::uint8_t data[] = {5, 6};
  ASSERT_TRUE(rt->write_user_sample(*w, data));
  EXPECT_EQ(listener->got, (std::vector<Bytes>{{5, 6}}));
  EXPECT_TRUE(drain(r->second).empty());
  EXPECT_EQ(woken, 0);  // the waker serves the channel only
}

TEST(DcpsRuntime, ChannelWakerIsTakenOnceAfterASample) {
  auto rt = make_runtime();
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  auto w = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  ASSERT_TRUE(r && w);
  int woken = 0;
  {
    auto slot = rt->reader_slot(r->first);
    std::lock_guard lock(slot->async_waker->mutex);
    slot->async_waker->waker = [&] { ++woken; };
  }
  const std::uint8_t data[] = {1};
  // Two writes but only one wake: the first delivery takes the waker, leaving none for the second.
  ASSERT_TRUE(rt->write_user_sample(*w, data));
  ASSERT_TRUE(rt->write_user_sample(*w, data));
  EXPECT_EQ(woken, 1);
}

TEST(DcpsRuntime, DroppedReceiverDoesNotFailWrites) {
  auto rt = make_runtime();
  auto w = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  ASSERT_TRUE(w && r);
  { SampleReceiver gone = std::move(r->second); }
  const std::uint8_t data[] = {1};
  // A write routed to a reader whose receiver is gone still succeeds.
  EXPECT_TRUE(rt->write_user_sample(*w, data));
}

TEST(DcpsRuntime, ReceiverSeesTimeoutThenClosedWhenTheRuntimeIsGone) {
  auto rt = make_runtime();
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  ASSERT_TRUE(r);
  SampleReceiver rx = std::move(r->second);
  UserSample s;
  // With the runtime alive and nothing written, the wait ends by timeout.
  EXPECT_EQ(rx.recv_timeout(10ms, s), SampleReceiver::Status::Timeout);
  // This drops the test's only pointer to the runtime; the receiver must then report Closed
  // instead of Timeout.
  rt.reset();
  EXPECT_EQ(rx.recv_timeout(1000ms, s), SampleReceiver::Status::Closed);
}

TEST(DcpsRuntime, ConcurrentWritersAndRegistrationsLoseNothing) {
  auto rt = make_runtime();
  auto r = rt->register_user_reader_kind(reader_cfg("T", "X"), true);
  auto w1 = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  auto w2 = rt->register_user_writer_kind(writer_cfg("T", "X"), true);
  ASSERT_TRUE(r && w1 && w2);
  constexpr int kPerThread = 2000;
  std::atomic<bool> go{false};
  // Every thread spins on go, so the writers and the registrations start as close together as
  // possible.
  auto writer = [&](EntityId id) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      const std::uint8_t data[] = {static_cast<std::uint8_t>(i)};
      ASSERT_TRUE(rt->write_user_sample(id, data));
    }
  };
  // Two threads share w1 and one uses w2, so the reader expects 3 × 2000 samples, and w1's last
  // sequence number is 2 × 2000 = 4000.
  std::thread t1(writer, *w1), t2(writer, *w1), t3(writer, *w2);
  // Meanwhile readers on topic U are registered. They match neither writer, so the count on T
  // stays at one reader while the runtime's tables change under the writers.
  std::thread t4([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rt->register_user_reader_kind(reader_cfg("U", "X"), true));
  });
  go = true;
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(drain(r->second).size(), 3u * kPerThread);
  EXPECT_EQ(rt->writer_slot(*w1)->writer.last_sequence_number().value, 2 * kPerThread);
}

// Bytes a writer holds of its samples, counted from what it keeps rather than from the process.
std::size_t held_bytes(DcpsRuntime& rt, EntityId writer) {
  auto slot = rt.writer_slot(writer);
  std::lock_guard lock(slot->mutex);
  return slot->writer.held_bytes();
}

// Number of changes kept in the writer's history, read under the slot lock.
std::size_t history_size(DcpsRuntime& rt, EntityId writer) {
  auto slot = rt.writer_slot(writer);
  std::lock_guard lock(slot->mutex);
  return slot->writer.history().size();
}

// Every user writer used to keep 32 samples whatever their size: 32 writes of 16 MiB held 512 MiB.
TEST(DcpsRuntime, WriterHistoryKeepsItsDepthAndByteBoundsDroppingTheOldest) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const Bytes large(16 * kMiB, 0x5A);
  const Bytes small(8, 1);
  struct Case {
    const char* name;
    std::size_t depth;
    std::uint64_t bytes;
    const Bytes* sample;
    int writes;
    std::size_t kept;  // samples left, the newest
  };
  // The test expects depth 0 to fall back to kUserWriterHistoryDepth. Each 16 MiB sample frames to
  // 16 MiB plus 4 header bytes with no padding, so a byte bound of 2 × (16 MiB + 4) holds exactly
  // two. A byte bound of 0 skips the held-bytes check, and with depth 2000 all 1500 writes stay.
  const Case cases[] = {
      {"default bounds, 16 MiB samples", 0, kUserWriterHistoryBytes, &large, 32, 3},
      {"default depth", 0, kUserWriterHistoryBytes, &small, 40, kUserWriterHistoryDepth},
      {"configured depth", 3, kUserWriterHistoryBytes, &small, 10, 3},
      {"depth beyond the sample cap", 2000, 0, &small, 1500, 1500},
      {"byte bound of two samples", 0, 2 * (16 * kMiB + 4), &large, 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = make_runtime();
    auto cfg = writer_cfg("T", "Blob");
    cfg.history_depth = c.depth;
    cfg.history_bytes = c.bytes;
    const auto w = *rt->register_user_writer_kind(cfg, false);
    for (int i = 0; i < c.writes; ++i) {
      ASSERT_TRUE(rt->write_user_sample(w, *c.sample)) << "write " << i;
      // A byte bound of 0 is treated here as having no bound to check.
      if (c.bytes != 0) {
        ASSERT_LE(held_bytes(*rt, w), c.bytes) << "write " << i;
      }
      auto slot = rt->writer_slot(w);
      std::lock_guard lock(slot->mutex);
      // After each write the process-wide budget must account for exactly this writer's history
      // bytes, since it is the only writer in the runtime.
      EXPECT_EQ(rt->writer_history_budget().held(), slot->writer.history().bytes()) << "write " << i;
    }
    EXPECT_EQ(history_size(*rt, w), c.kept);
    auto slot = rt->writer_slot(w);
    std::lock_guard lock(slot->mutex);
    // Dropping old samples must not disturb numbering: the newest change kept is number c.writes.
    EXPECT_EQ(slot->writer.history().max_sn(), rtps::SequenceNumber{c.writes});
  }
}

// Many writers, each within its own bound, still share one process budget: each gives up its own
// oldest samples to stay within it, and a sample no budget can hold is refused, not kept.
TEST(DcpsRuntime, WritersShareTheProcessHistoryBudget) {
  constexpr std::size_t kMiB = 1024 * 1024;
  RuntimeConfig config;
  // Each 10 MiB sample frames to 10 MiB plus 4 bytes, so the 40 MiB budget holds at most three
  // samples across the three writers, while the 6 rounds write 18.
  config.writer_history_budget_bytes = 40 * kMiB;
  auto rt = make_runtime(config);
  const Bytes sample(10 * kMiB, 7);
  std::vector<EntityId> writers;
  for (int i = 0; i < 3; ++i)
    writers.push_back(*rt->register_user_writer_kind(writer_cfg("T", "Blob"), false));
  for (int round = 0; round < 6; ++round) {
    for (const auto& w : writers) {
      ASSERT_TRUE(rt->write_user_sample(w, sample)) << "round " << round;
      EXPECT_LE(rt->writer_history_budget().held(), config.writer_history_budget_bytes);
      // Each writer keeps at least its newest sample and gives up its own oldest ones.
      EXPECT_GE(history_size(*rt, w), 1u);
    }
  }
  std::size_t total = 0;
  for (const auto& w : writers) {
    auto slot = rt->writer_slot(w);
    std::lock_guard lock(slot->mutex);
    total += slot->writer.history().bytes();
  }
  // The budget's held total must equal the sum of every writer's history bytes.
  EXPECT_EQ(total, rt->writer_history_budget().held());
  EXPECT_LE(total, config.writer_history_budget_bytes);

  // A 41 MiB sample exceeds the whole budget on its own, so the write fails and the held total
  // stays within bounds.
  const Bytes too_large(41 * kMiB, 1);
  EXPECT_FALSE(rt->write_user_sample(writers[0], too_large));
  EXPECT_LE(rt->writer_history_budget().held(), config.writer_history_budget_bytes);
}

TEST(DdsError, DebugForms) {
  EXPECT_EQ(DdsError::bad_parameter("unknown writer entity id").debug(),
            "BadParameter { what: \"unknown writer entity id\" }");
  EXPECT_EQ(DdsError::precondition_not_met("user_writers poisoned").debug(),
            "PreconditionNotMet { reason: \"user_writers poisoned\" }");
  EXPECT_EQ(DdsError::wire_error("user writer encode").debug(),
            "WireError { message: \"user writer encode\" }");
  EXPECT_EQ(DdsError::transport_error("udp").debug(), "TransportError { label: \"udp\" }");
  EXPECT_EQ((DdsError{DdsError::Kind::ImmutablePolicy, "history"}).debug(),
            "ImmutablePolicy { policy: \"history\" }");
  EXPECT_EQ(DdsError::unsupported("tcp").debug(), "Unsupported { feature: \"tcp\" }");
  // Kinds given no text print as the bare kind name.
  EXPECT_EQ((DdsError{DdsError::Kind::Timeout, ""}).debug(), "Timeout");
  EXPECT_EQ((DdsError{DdsError::Kind::NotEnabled, ""}).debug(), "NotEnabled");
  // Quotes and newlines in the text are escaped in the debug form.
  EXPECT_EQ(DdsError::other("a \"q\"\n").debug(), "Other { reason: \"a \\\"q\\\"\\n\" }");
}

TEST(GuidPrefix, HostBytesStayAndTheRestDiffersPerStart) {
  const auto a = make_participant_guid_prefix();
  const auto b = make_participant_guid_prefix();
  const auto host = host_identifier();
  // The prefix begins with the host identifier bytes.
  EXPECT_TRUE(std::equal(host.begin(), host.end(), a.bytes.begin()));
  // Bytes 0 to 7 match between two prefixes made in the same process; byte 7 is the low byte of
  // the process id, checked below.
  EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.begin() + 8, b.bytes.begin()));  // same host, same process
  EXPECT_NE(a, b);  // four random bytes: equal by chance once in 2^32
  const auto pid = static_cast<std::uint32_t>(getpid());
  EXPECT_EQ(a.bytes[7], static_cast<std::uint8_t>(pid));
}

}  // namespace
}  // namespace vorlane::dcps

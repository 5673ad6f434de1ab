#include "vorlane/transport/shm_transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vorlane/testing/temp.hpp"

namespace vorlane::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ids unique to this process and test, so parallel runs never meet in /dev/shm.
ShmId make_id(std::uint8_t tag) {
  static std::atomic<std::uint32_t> counter{0};
  ShmId id{};
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t n = counter++;
  std::memcpy(id.data(), &pid, 4);
  std::memcpy(id.data() + 4, &n, 4);
  id[15] = tag;
  return id;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

bool object_exists(const std::string& name) {
  return fs::exists(fs::path("/dev/shm") / name.substr(1));
}

class ShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = make_id(0xA0);
    consumer_ = make_id(0xC0);
    names_ = ShmNames::of(owner_, consumer_);
  }
  void TearDown() override { shm_unlink_by_os_id(names_.object_name); }

  PosixShmConfig config(std::uint64_t capacity = 1 << 16, std::uint64_t max = 4096) const {
    PosixShmConfig c;
    c.flink_dir = dir_.path() / "links" / "nested";
    c.capacity = capacity;
    c.max_datagram = max;
    c.recv_timeout = 2s;
    return c;
  }
  PosixShmTransport open(ShmRole role, const PosixShmConfig& c) {
    auto t = PosixShmTransport::open(owner_, consumer_, c, role);
    if (!t) {
      // Nothing sensible can follow a failed open; stop here with the reason.
      std::fprintf(stderr, "open failed: %s\n", t.error().message().c_str());
      std::abort();
    }
    return std::move(*t);
  }

  testing::TempDir dir_;
  ShmId owner_{}, consumer_{};
  ShmNames names_;
};

// ---- the ring over plain memory ------------------------------------------------------------------

struct HeapRing {
  std::vector<std::uint64_t> words;
  ShmRing ring;
  HeapRing(std::uint64_t capacity, std::uint64_t max)
      : words((ShmRing::kHeaderSize + capacity) / 8 + 1, 0),
        ring(reinterpret_cast<std::byte*>(words.data()), capacity, max) {
    ring.write_header();
  }
  std::uint8_t* ring_bytes() { return reinterpret_cast<std::uint8_t*>(words.data()) + ShmRing::kHeaderSize; }
  std::uint32_t u32_at(std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, ring_bytes() + offset, 4);
    return v;
  }
  void set(std::size_t at, std::uint64_t v) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(words.data()) + at, &v, 8);
  }
  std::vector<std::uint8_t> pop_frame() {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(ring.pop(out), ShmRing::Pop::Frame);
    return out;
  }
};

TEST(ShmRingTest, HeaderLayout) {
  HeapRing r(216, 100);
  const auto* b = reinterpret_cast<const std::uint8_t*>(r.words.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "VSHM");
  std::uint32_t version;
  std::uint64_t capacity;
  std::memcpy(&version, b + 4, 4);
  std::memcpy(&capacity, b + 8, 8);
  EXPECT_EQ(version, ShmRing::kVersion);
  EXPECT_EQ(capacity, 216u);
  EXPECT_TRUE(r.ring.header_matches());
  EXPECT_EQ(r.ring.futex_word(), reinterpret_cast<const std::uint32_t*>(b + 36));
}

// A consumer finds the ring empty and open, announces that it sleeps (reading the wake word) and only
// then sleeps on the word. Whatever the owner does in between, pushing or closing, must move the word so
// that sleep ends at once; a close that leaves it alone strands the consumer until its timeout, or
// forever without one, and so does a push whose owner does not see the announcement.
TEST(ShmRingTest, PushOrCloseBetweenTheConsumersCheckAndItsSleepEndsTheSleep) {
  struct Case {
    const char* name;
    std::function<void(ShmRing&)> owner;
  };
  const Case cases[] = {
      {"close", [](ShmRing& ring) { ring.close(); }},
      {"push",
       [](ShmRing& ring) {
         ASSERT_TRUE(ring.push(pattern(8, 1)));
         EXPECT_TRUE(ring.signal_sleeper()) << "the owner did not see the announcement";
       }},
  };
  for (const auto& c : cases) {
    HeapRing r(216, 100);
    std::uint32_t* word = r.ring.futex_word();
    std::vector<std::uint8_t> out;
    ASSERT_EQ(r.ring.pop(out), ShmRing::Pop::Empty) << c.name;
    std::uint32_t seen = 0;
    ASSERT_TRUE(r.ring.begin_sleep(seen)) << c.name;
    c.owner(r.ring);
    timespec bound{1, 0};
    errno = 0;
    const long rc = ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &bound, nullptr, 0);
    const int e = errno;
    r.ring.end_sleep();
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(e, EAGAIN) << c.name << ": the consumer slept on a word the owner left as it was";
  }
}

// The owner makes the wake-up system call only for a consumer that announced itself, and a consumer
// whose announcement comes after the push sees the frame on its second look instead of sleeping.
TEST(ShmRingTest, OnlyAnAnnouncedConsumerIsWokenAndALateOneDoesNotSleep) {
  HeapRing r(216, 100);
  const std::uint32_t before = *r.ring.futex_word();
  ASSERT_TRUE(r.ring.push(pattern(8, 1)));
  EXPECT_FALSE(r.ring.signal_sleeper());
  EXPECT_EQ(*r.ring.futex_word(), before) << "the word moved for nobody";
  std::uint32_t seen = 0;
  EXPECT_FALSE(r.ring.begin_sleep(seen)) << "a frame is there: no sleep";
  r.ring.end_sleep();
  EXPECT_EQ(r.pop_frame(), pattern(8, 1));
  ASSERT_TRUE(r.ring.begin_sleep(seen));
  r.ring.end_sleep();
  ASSERT_TRUE(r.ring.push(pattern(8, 2)));
  EXPECT_FALSE(r.ring.signal_sleeper()) << "the consumer woke up and withdrew: nobody to wake";
  r.ring.close();
  EXPECT_FALSE(r.ring.begin_sleep(seen)) << "closed: no sleep";
}

// The owner, out of room, is woken once the consumer has made enough room for any frame (half the ring),
// and only once per announcement: a full ring of small frames does not cost a wake-up per pop.
TEST(ShmRingTest, AnOwnerWaitingForRoomIsWokenOnceThereIsEnough) {
  HeapRing r(1000, 100);
  int pushed = 0;
  while (r.ring.push(pattern(96, static_cast<std::uint8_t>(pushed)), 1)) ++pushed;  // 100-byte frames
  ASSERT_EQ(pushed, 10);
  EXPECT_FALSE(r.ring.release_room()) << "nobody waits";
  r.ring.begin_room_wait();
  const std::uint32_t seen = *r.ring.room_word();
  int popped = 0;
  auto used = [&] { return r.ring.write_position() - r.ring.read_position(); };
  while (used() > 500) {
    r.pop_frame();
    ++popped;
    if (used() > 500) {
      EXPECT_FALSE(r.ring.release_room()) << "after pop " << popped;
    }
  }
  EXPECT_TRUE(r.ring.release_room());
  EXPECT_NE(*r.ring.room_word(), seen);
  r.pop_frame();
  EXPECT_FALSE(r.ring.release_room()) << "woken once already";
}

// Announcing, taking and pushing on two threads, many times over: a lost wake-up shows as a sleep that
// ends by its timeout rather than by the other side, on either side's word.
TEST(ShmRingTest, NoWakeUpIsLostUnderABoundedStress) {
  constexpr int kFrames = 100000;
  constexpr timespec kBound{30, 0};  // only a lost wake-up waits this long
  auto sleep_on = [&](std::uint32_t* word, std::uint32_t seen) {
    errno = 0;
    return ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &kBound, nullptr, 0) != 0 && errno == ETIMEDOUT;
  };
  auto wake = [](std::uint32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  };
  auto size_of = [](std::mt19937& rng) { return static_cast<std::size_t>(4 + rng() % 190); };
  HeapRing r(4096, 200);
  std::atomic<int> owner_timeouts{0}, consumer_timeouts{0};
  std::atomic<bool> quit{false};
  std::thread owner([&] {
    std::mt19937 sizes(7), pauses(11);
    for (int i = 0; i < kFrames && !quit; ++i) {
      const auto frame = pattern(size_of(sizes), static_cast<std::uint8_t>(i));
      while (!quit && !r.ring.push(frame, 1)) {
        r.ring.begin_room_wait();
        const std::uint32_t seen = std::atomic_ref<std::uint32_t>(*r.ring.room_word()).load();
        if (!r.ring.push(frame, 1)) {
          if (sleep_on(r.ring.room_word(), seen)) ++owner_timeouts;
          r.ring.end_room_wait();
          continue;
        }
        r.ring.end_room_wait();
        break;
      }
      if (r.ring.signal_sleeper()) wake(r.ring.futex_word());
      // Mostly a frame at a time after a short, varying spin, so that pushes keep landing around the
      // consumer's announcement; now and then a burst that fills the ring, so that the owner waits too.
      if (i % 4096 < 4000) {
        for (auto spin = pauses() % 512; spin > 0; --spin)
          std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    }
  });
  std::vector<std::uint8_t> out;
  std::mt19937 sizes(7);
  int taken = 0;
  while (taken < kFrames && consumer_timeouts == 0 && owner_timeouts == 0) {
    const auto got = r.ring.pop(out);
    if (got == ShmRing::Pop::Broken) break;
    if (r.ring.release_room()) wake(r.ring.room_word());
    if (got == ShmRing::Pop::Frame) {
      if (out != pattern(size_of(sizes), static_cast<std::uint8_t>(taken))) break;
      ++taken;
      continue;
    }
    std::uint32_t seen = 0;
    if (r.ring.begin_sleep(seen) && sleep_on(r.ring.futex_word(), seen)) ++consumer_timeouts;
    r.ring.end_sleep();
  }
  quit = true;
  std::atomic_ref<std::uint32_t>(*r.ring.room_word()).fetch_add(1);
  wake(r.ring.room_word());
  owner.join();
  EXPECT_EQ(taken, kFrames) << "frames came out broken, changed or out of order";
  EXPECT_EQ(consumer_timeouts.load(), 0) << "the consumer slept through a frame";
  EXPECT_EQ(owner_timeouts.load(), 0) << "the owner slept through the room it waited for";
}

TEST(ShmRingTest, WrapMarkerThenFrameAtStart) {
  HeapRing r(216, 100);
  ASSERT_TRUE(r.ring.push(pattern(100, 1)));
  EXPECT_EQ(r.pop_frame(), pattern(100, 1));
  ASSERT_TRUE(r.ring.push(pattern(100, 2)));
  EXPECT_EQ(r.pop_frame(), pattern(100, 2));
  // 8 bytes remain before the end: too few for a 14-byte frame, enough for the marker.
  ASSERT_TRUE(r.ring.push(pattern(10, 3)));
  EXPECT_EQ(r.u32_at(208), ShmRing::kWrapMarker);
  EXPECT_EQ(r.u32_at(0), 10u);
  EXPECT_EQ(r.ring.write_position(), 216u + 14u);
  EXPECT_EQ(r.pop_frame(), pattern(10, 3));
  EXPECT_EQ(r.ring.read_position(), r.ring.write_position());
}

TEST(ShmRingTest, ShortTailGetsNoMarker) {
  HeapRing r(216, 100);
  for (auto [size, seed] : {std::pair{100, 1}, {100, 2}, {2, 3}}) {
    ASSERT_TRUE(r.ring.push(pattern(size, seed)));
    EXPECT_EQ(r.pop_frame(), pattern(size, seed));
  }
  ASSERT_EQ(r.ring.write_position(), 214u);
  ASSERT_TRUE(r.ring.push(pattern(5, 4)));
  EXPECT_EQ(r.ring_bytes()[214], 0);
  EXPECT_EQ(r.ring_bytes()[215], 0);
  EXPECT_EQ(r.u32_at(0), 5u);
  EXPECT_EQ(r.pop_frame(), pattern(5, 4));
}

TEST(ShmRingTest, FullRingFailuresNameTheirCause) {
  HeapRing r(216, 100);
  ASSERT_TRUE(r.ring.push(pattern(100, 1)));
  ASSERT_TRUE(r.ring.push(pattern(100, 2)));
  auto full = r.ring.push(pattern(10, 3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SendError::io("shm ring full, reader too slow"));
  EXPECT_EQ(r.pop_frame(), pattern(100, 1));
  // 112 bytes free but split 8 at the end and 104 at the start: a 105-byte frame fits in neither.
  auto near = r.ring.push(pattern(101, 4));
  ASSERT_FALSE(near);
  EXPECT_EQ(near.error(), SendError::io("shm ring full near wraparound"));
  ASSERT_TRUE(r.ring.push(pattern(100, 5)));
  EXPECT_EQ(r.pop_frame(), pattern(100, 2));
  EXPECT_EQ(r.pop_frame(), pattern(100, 5));
}

TEST(ShmRingTest, EmptyPayloadIsAFourByteFrame) {
  HeapRing r(216, 100);
  ASSERT_TRUE(r.ring.push({}));
  EXPECT_EQ(r.ring.write_position(), 4u);
  EXPECT_TRUE(r.pop_frame().empty());
  std::vector<std::uint8_t> out;
  EXPECT_EQ(r.ring.pop(out), ShmRing::Pop::Empty);
}

TEST(ShmRingTest, PositionsNoWellBehavedProducerWritesAreBroken) {
  struct Case {
    const char* name;
    std::uint64_t write, read;
    std::size_t length_at;  // ring offset of a planted length, or SIZE_MAX
    std::uint32_t length;
    ShmRing::Pop expected;
  };
  constexpr std::size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"more used than the ring holds", 1000, 0, kNone, 0, ShmRing::Pop::Broken},
      {"read ahead of write", 5, 10, kNone, 0, ShmRing::Pop::Broken},
      {"frame longer than what was written", 8, 0, 0, 50, ShmRing::Pop::Broken},
      {"frame runs past the ring's end", 400, 200, 200, 20, ShmRing::Pop::Broken},
      {"marker but write inside the tail", 210, 200, 200, ShmRing::kWrapMarker, ShmRing::Pop::Broken},
      {"short tail but write inside it", 215, 214, kNone, 0, ShmRing::Pop::Broken},
      {"fewer than four bytes written", 2, 0, kNone, 0, ShmRing::Pop::Broken},
      {"length above max skips to the next lap", 216, 0, 0, 150, ShmRing::Pop::Empty},
      {"nothing written", 77, 77, kNone, 0, ShmRing::Pop::Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapRing r(216, 100);
    r.set(ShmRing::kWriteAt, c.write);
    r.set(ShmRing::kReadAt, c.read);
    if (c.length_at != kNone) std::memcpy(r.ring_bytes() + c.length_at, &c.length, 4);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(r.ring.pop(out), c.expected);
    EXPECT_LE(r.ring.read_position() - c.read, c.write - c.read);
  }
}

TEST(ShmRingTest, ArbitraryBytesNeverLeadOutsideTheRing) {
  // Exact-size heap memory: any read past the ring is caught by the address sanitizer.
  std::mt19937_64 rng(12345);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::uint64_t capacity = 16 + rng() % 300;
    const std::uint64_t max = rng() % (capacity / 2);
    std::vector<std::byte> memory(ShmRing::kHeaderSize + capacity + 7);
    auto* base = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(memory.data()) + 7) &
                                              ~std::uintptr_t{7});
    for (std::size_t i = 0; i < ShmRing::kHeaderSize + capacity; ++i) base[i] = static_cast<std::byte>(rng());
    ShmRing ring(base, capacity, max);
    const std::uint64_t r0 = ring.read_position();
    std::uint64_t w = r0 + rng() % (capacity + 3);
    if (trial % 3 == 0) w = rng();
    std::memcpy(base + ShmRing::kWriteAt, &w, 8);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 64; ++i) {
      const auto got = ring.pop(out);
      if (got == ShmRing::Pop::Frame) {
        ASSERT_LE(out.size(), max);
      }
      ASSERT_LE(ring.read_position() - r0, w - r0) << "read moved past write";
      if (got != ShmRing::Pop::Frame) break;
    }
  }
}

// ---- the segment ---------------------------------------------------------------------------------

TEST_F(ShmTest, NamesFollowTheIds) {
  ShmId a{}, b{};
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<std::uint8_t>(i);
    b[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  const auto n = ShmNames::of(a, b);
  EXPECT_EQ(n.base, "000102030405060708090a0b0c0d0e0f-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(n.link_file, n.base + ".shm");
  EXPECT_EQ(n.lock_file, n.base + ".lock");
  EXPECT_EQ(n.object_name, "/vr-" + n.base);
  EXPECT_EQ(n.object_name.size(), 69u);
}

TEST_F(ShmTest, CapacityMustHoldTwoLargestFrames) {
  auto refused = PosixShmTransport::open(owner_, consumer_, config(131087, 65536), ShmRole::Owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "capacity must be >= 2 * max_datagram + 16");
  auto accepted = PosixShmTransport::open(owner_, consumer_, config(131088, 65536), ShmRole::Owner);
  EXPECT_TRUE(accepted) << accepted.error().message();
}

TEST_F(ShmTest, ExchangeInOneProcessAndRoleChecks) {
  auto c = config(1 << 14, 1024);
  auto owner = open(ShmRole::Owner, c);
  auto consumer = open(ShmRole::Consumer, c);
  EXPECT_TRUE(owner.created());
  EXPECT_FALSE(consumer.created());
  EXPECT_EQ(owner.local_locator().kind, rtps::LocatorKind::Shm);
  EXPECT_EQ(owner.local_locator().address, owner_);
  EXPECT_EQ(consumer.local_locator().address, consumer_);
  const auto to = owner.peer_locator();
  for (std::size_t size : {0, 1, 1000, 1024}) ASSERT_TRUE(owner.send(to, pattern(size, 9)));
  for (std::size_t size : {0, 1, 1000, 1024}) {
    auto got = consumer.recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, rtps::SharedBytes(pattern(size, 9)));
    EXPECT_EQ(got->source, consumer.peer_locator());
    EXPECT_EQ(got->source.address, owner_);
  }
  EXPECT_EQ(owner.send(to, pattern(1025, 0)).error(), SendError::payload_too_large(1025, 1024));
  auto wrong = to;
  wrong.address[0] ^= 1;
  EXPECT_EQ(owner.send(wrong, pattern(1, 0)).error(), SendError::unsupported_locator());
  EXPECT_EQ(owner.recv().error(), RecvError::io("shm owner cannot recv on this segment"));
  EXPECT_EQ(consumer.send(consumer.peer_locator(), pattern(1, 0)).error(),
            SendError::io("shm consumer cannot send on this segment"));
}

TEST_F(ShmTest, EmptyRingTimesOut) {
  auto c = config();
  c.recv_timeout = 1ms;
  auto consumer = open(ShmRole::Consumer, c);
  EXPECT_EQ(consumer.recv().error(), RecvError::timeout());
}

TEST_F(ShmTest, FullRingDropsTheFrame) {
  auto c = config(1 << 12, 1000);
  auto owner = open(ShmRole::Owner, c);
  auto consumer = open(ShmRole::Consumer, c);
  int pushed = 0;
  std::expected<void, SendError> last;
  while ((last = owner.send(owner.peer_locator(), pattern(1000, 1))) && pushed < 100) ++pushed;
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), SendError::io("shm ring full, reader too slow"));
  EXPECT_EQ(pushed, 4);  // 4 x 1004 bytes in 4096
  for (int i = 0; i < pushed; ++i) ASSERT_TRUE(consumer.recv());
  EXPECT_TRUE(owner.send(owner.peer_locator(), pattern(1000, 1)));
}

TEST_F(ShmTest, OwnerEndingLeavesFramesThenTermination) {
  auto c = config();
  auto consumer = open(ShmRole::Consumer, c);
  {
    auto owner = open(ShmRole::Owner, c);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(owner.send(owner.peer_locator(), pattern(10, i)));
  }
  EXPECT_FALSE(object_exists(names_.object_name));
  EXPECT_FALSE(fs::exists(c.flink_dir / names_.link_file));
  EXPECT_FALSE(fs::exists(c.flink_dir / names_.lock_file));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(consumer.recv()->data, rtps::SharedBytes(pattern(10, i)));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(consumer.recv().error(), RecvError::io("shm owner terminated"));
}

// Consumers blocked in recv while the owner ends, at varying points of their way into the wait: each
// one returns with the owner's end. Its timeout is only a bound on a lost wake-up, which it would turn
// into a failure instead of a hang.
TEST_F(ShmTest, OwnerEndingAlwaysWakesABlockedConsumer) {
  constexpr int kRounds = 300;
  auto c = config(1 << 12, 256);
  c.recv_timeout = 5s;
  for (int round = 0; round < kRounds; ++round) {
    auto consumer = open(ShmRole::Consumer, c);
    std::optional<PosixShmTransport> owner(open(ShmRole::Owner, c));
    std::expected<ReceivedDatagram, RecvError> got = std::unexpected(RecvError::timeout());
    std::thread waiter([&] { got = consumer.recv(); });
    for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();
    owner.reset();
    waiter.join();
    ASSERT_FALSE(got.has_value()) << "round " << round;
    ASSERT_EQ(got.error(), RecvError::io("shm owner terminated")) << "round " << round;
  }
}

// The child is always the owner; `consumer_first` decides who creates the segment, `waiting` whether a
// full ring makes the owner wait for room or fail the push (which the child then tries again).
class ShmAcrossProcesses : public ShmTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ShmAcrossProcesses, FramesCrossInOrder) {
  const auto [consumer_first, waiting] = GetParam();
  auto c = config(1 << 13, 2048);  // small, so the stream wraps many times
  constexpr int kFrames = 300;
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  std::optional<PosixShmTransport> consumer;
  if (consumer_first) consumer.emplace(open(ShmRole::Consumer, c));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<PosixShmTransport> owner;
    {
      auto opened = PosixShmTransport::open(owner_, consumer_, c, ShmRole::Owner);
      if (!opened || opened->created() == consumer_first) ::_exit(2);
      owner.emplace(std::move(*opened));
    }
    char b = 1;
    if (::write(ready[1], &b, 1) != 1 || ::read(go[0], &b, 1) != 1) ::_exit(3);
    for (int i = 0; i < kFrames; ++i) {
      const auto frame = pattern(static_cast<std::size_t>(i * 37) % 2049, static_cast<std::uint8_t>(i));
      if (waiting) {
        // Only a consumer that takes nothing for this long makes it give up.
        const std::atomic<bool> never{false};
        if (!owner->push_frame_waiting(frame, 60s, never)) ::_exit(5);
        continue;
      }
      // A full ring drops the frame: try again until the consumer makes room.
      int tries = 0;
      while (!owner->send(owner->peer_locator(), frame))
        if (++tries > 100000) ::_exit(4);
    }
    owner.reset();
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  if (!consumer_first) consumer.emplace(open(ShmRole::Consumer, c));
  EXPECT_NE(consumer->created(), consumer_first ? false : true);
  ASSERT_EQ(::write(go[1], &b, 1), 1);
  for (int i = 0; i < kFrames; ++i) {
    auto got = consumer->recv();
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    ASSERT_EQ(got->data, rtps::SharedBytes(
                             pattern(static_cast<std::size_t>(i * 37) % 2049, static_cast<std::uint8_t>(i))));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(consumer->recv().error(), RecvError::io("shm owner terminated"));
  for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ShmAcrossProcesses,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "ConsumerFirst" : "OwnerFirst") +
                                  (std::get<1>(info.param) ? "Waiting" : "Retrying");
                         });

// An owner waiting for room on a ring nobody drains ends its wait: when the consumer has taken nothing
// for its patience, when the consumer detaches, and when it is cancelled. The patience of the last two is
// far beyond the test's run, so only the event itself can end them.
TEST_F(ShmTest, AWaitForRoomEndsWithoutTheConsumer) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds patience;
    std::function<void(std::optional<PosixShmTransport>& consumer, PosixShmTransport& owner,
                       std::atomic<bool>& cancel)>
        meanwhile;
    SendError expected;
  };
  const Case cases[] = {
      {"patience runs out", 50ms, [](auto&, auto&, auto&) {}, SendError::io(ShmRing::kFull)},
      {"consumer detaches", 600s, [](auto& consumer, auto&, auto&) { consumer.reset(); },
       SendError::io(ShmRing::kFull)},
      {"cancelled", 600s,
       [](auto&, auto& owner, auto& cancel) {
         cancel = true;
         owner.wake_room();
       },
       SendError::io("shm push cancelled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(1 << 12, 1000);
    std::optional<PosixShmTransport> consumer(open(ShmRole::Consumer, cfg));
    auto owner = open(ShmRole::Owner, cfg);
    while (owner.push_frame(pattern(1000, 1), 1)) {
    }
    std::atomic<bool> cancel{false};
    auto waited = std::async(std::launch::async,
                             [&] { return owner.push_frame_waiting(pattern(1000, 2), c.patience, cancel); });
    // Whether the owner sleeps already or not: either way the event must end its wait.
    std::this_thread::yield();
    c.meanwhile(consumer, owner, cancel);
    const auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

// A consumer that keeps taking, however slowly, keeps a waiting owner going: its patience counts from
// the last frame taken, not from the start of the wait.
TEST_F(ShmTest, AWaitForRoomOutlastsItsPatienceWhileTheConsumerTakes) {
  auto cfg = config(1 << 12, 1000);
  auto consumer = open(ShmRole::Consumer, cfg);
  auto owner = open(ShmRole::Owner, cfg);
  // 150 frames 10 ms apart outlast a patience of 1 s, which no single gap comes near.
  constexpr int kFrames = 150;
  const std::atomic<bool> never{false};
  std::atomic<int> taken{0};
  std::thread reader([&] {
    for (int i = 0; i < kFrames; ++i) {
      // Each frame comes after the owner's patience has begun.
      std::this_thread::sleep_for(10ms);
      auto got = consumer.recv();
      if (!got || got->data != rtps::SharedBytes(pattern(1000, static_cast<std::uint8_t>(i)))) return;
      ++taken;
    }
  });
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(owner.push_frame_waiting(pattern(1000, static_cast<std::uint8_t>(i)), 1s, never)) << i;
  reader.join();
  EXPECT_EQ(taken.load(), kFrames);
}

TEST_F(ShmTest, StaleNamesFromACrashedRunAreReplaced) {
  auto c = config();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto owner = PosixShmTransport::open(owner_, consumer_, c, ShmRole::Owner);
    ::_exit(owner ? 0 : 1);  // no clean-up: the names stay behind as after a crash
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(c.flink_dir / names_.link_file));
  ASSERT_TRUE(object_exists(names_.object_name));

  // The object went away (say, a reboot) but the link file did not.
  shm_unlink_by_os_id(names_.object_name);
  {
    auto fresh = open(ShmRole::Consumer, c);
    EXPECT_TRUE(fresh.created());
  }
  // A link file naming some other object is not followed.
  {
    std::ofstream(c.flink_dir / names_.link_file, std::ios::trunc) << "/some-other-object";
    auto fresh = open(ShmRole::Consumer, c);
    EXPECT_TRUE(fresh.created());
  }
}

TEST_F(ShmTest, ForeignHeaderIsNotReplaced) {
  auto c = config();
  auto first = open(ShmRole::Consumer, c);
  const int fd = ::shm_open(names_.object_name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  void* m = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(m, MAP_FAILED);
  std::memcpy(m, "XSHM", 4);
  auto second = PosixShmTransport::open(owner_, consumer_, c, ShmRole::Owner);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, PosixShmError::Kind::HeaderMismatch);
  EXPECT_EQ(std::memcmp(m, "XSHM", 4), 0);
  ::munmap(m, 64);
}

TEST_F(ShmTest, CreatedNamesAreForThisUserOnly) {
  auto c = config();
  auto owner = open(ShmRole::Owner, c);
  struct stat st {};
  for (const fs::path& d : {c.flink_dir, c.flink_dir.parent_path()}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  for (const auto& name : {names_.link_file, names_.lock_file}) {
    ASSERT_EQ(::stat((c.flink_dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  ASSERT_EQ(::stat(("/dev/shm/" + names_.object_name.substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ShmTest, UnsafeDirectoriesAndFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> prepare;  // returns flink_dir
    std::string expected;
  };
  const std::string not_owned = "segment file is not owned by this user — refused";
  const Case cases[] = {
      {"directory is a symlink",
       [](const fs::path& root) {
         fs::create_directory(root / "real");
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link";
       },
       "flink_dir is a symlink — refused"},
      {"symlink on the way to an existing directory",
       [](const fs::path& root) {
         fs::create_directories(root / "real" / "nested");
         ::chmod((root / "real" / "nested").c_str(), 0700);
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link" / "nested";
       },
       "flink_dir path runs through a symlink — refused"},
      {"symlink on the way to a directory still to be made",
       [](const fs::path& root) {
         fs::create_directory(root / "real");
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link" / "made" / "here";
       },
       "flink_dir path runs through a symlink — refused"},
      {"directory is a file",
       [](const fs::path& root) {
         std::ofstream(root / "file") << "x";
         return root / "file";
       },
       "flink_dir exists but is not a directory"},
      {"directory writable by everyone",
       [](const fs::path& root) {
         fs::create_directory(root / "open");
         ::chmod((root / "open").c_str(), 0777);
         return root / "open";
       },
       "flink_dir is writable by other users — refused"},
      {"directory of another user",
       [](const fs::path& root) {
         fs::create_directory(root / "theirs");
         // As root the directory is handed to nobody; otherwise a root-owned one stands in.
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
           return root / "theirs";
         }
         return fs::path("/");
       },
       "flink_dir is not owned by this user — refused"},
      {"lock file is a symlink",
       [this](const fs::path& root) {
         fs::create_directory(root / "d");
         ::chmod((root / "d").c_str(), 0700);
         std::ofstream(root / "victim") << "keep";
         fs::create_symlink(root / "victim", root / "d" / names_.lock_file);
         return root / "d";
       },
       not_owned},
      {"link file is a symlink",
       [this](const fs::path& root) {
         fs::create_directory(root / "d");
         ::chmod((root / "d").c_str(), 0700);
         std::ofstream(root / "victim") << names_.object_name;
         fs::create_symlink(root / "victim", root / "d" / names_.link_file);
         return root / "d";
       },
       not_owned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    auto cfg = config();
    cfg.flink_dir = c.prepare(root.path());
    auto t = PosixShmTransport::open(owner_, consumer_, cfg, ShmRole::Owner);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, PosixShmError::Kind::Invalid);
    EXPECT_EQ(t.error().message(), c.expected);
    EXPECT_FALSE(object_exists(names_.object_name));
    EXPECT_FALSE(fs::exists(root.path() / "real" / "made")) << "created through the symlink";
    EXPECT_FALSE(fs::exists(root.path() / "real" / "nested" / names_.lock_file))
        << "used through the symlink";
    if (fs::exists(root.path() / "victim")) {
      std::ifstream in(root.path() / "victim");
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_TRUE(content == "keep" || content == names_.object_name) << content;
    }
  }
}

TEST_F(ShmTest, LockWaitIsBounded) {
  auto c = config();
  c.lock_timeout = 50ms;
  fs::create_directories(c.flink_dir);
  ::chmod(c.flink_dir.c_str(), 0700);
  const int fd = ::open((c.flink_dir / names_.lock_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto t = PosixShmTransport::open(owner_, consumer_, c, ShmRole::Owner);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, PosixShmError::Kind::Io);
  EXPECT_EQ(t.error().text, "lock file wait timed out");
  ::close(fd);
  EXPECT_TRUE(PosixShmTransport::open(owner_, consumer_, c, ShmRole::Owner));
}

TEST_F(ShmTest, HostileOwnerBytesBreakTheSegmentInsteadOfTheConsumer) {
  struct Case {
    const char* name;
    std::uint64_t write, read;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"write far ahead of read", 1u << 30, 0, 8},
      {"read ahead of write", 4, 1000, 8},
      {"length beyond what was written", 12, 0, 4000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = config(1 << 13, 2048);
    auto consumer = open(ShmRole::Consumer, c);
    const int fd = ::shm_open(names_.object_name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    auto* m = static_cast<std::uint8_t*>(
        ::mmap(nullptr, ShmRing::kHeaderSize + c.capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(static_cast<void*>(m), MAP_FAILED);
    std::memcpy(m + ShmRing::kHeaderSize, &k.length, 4);
    std::memcpy(m + ShmRing::kReadAt, &k.read, 8);
    std::memcpy(m + ShmRing::kWriteAt, &k.write, 8);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(consumer.recv().error(), RecvError::io("shm segment broken"));
    ::munmap(m, ShmRing::kHeaderSize + c.capacity);
  }
}

TEST_F(ShmTest, UnlinkByNameIgnoresNamesWithNul) {
  auto c = config();
  auto consumer = open(ShmRole::Consumer, c);
  shm_unlink_by_os_id(names_.object_name + std::string(1, '\0') + "x");
  EXPECT_TRUE(object_exists(names_.object_name));
  shm_unlink_by_os_id(names_.object_name);
  EXPECT_FALSE(object_exists(names_.object_name));
}

// Whichever side closes last, and whether or not the other ever came, nothing of the pair stays behind:
// a daemon that meets many peers over its life would otherwise fill the directory with their names.
TEST_F(ShmTest, NoNameOfThePairOutlivesBothSides) {
  enum Step { OpenOwner, OpenConsumer, CloseOwner, CloseConsumer };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"consumer alone", {OpenConsumer, CloseConsumer}},
      {"owner alone", {OpenOwner, CloseOwner}},
      {"consumer first, owner closes first", {OpenConsumer, OpenOwner, CloseOwner, CloseConsumer}},
      {"consumer first and closes first", {OpenConsumer, OpenOwner, CloseConsumer, CloseOwner}},
      {"owner first, consumer closes first", {OpenOwner, OpenConsumer, CloseConsumer, CloseOwner}},
      {"owner first and closes first", {OpenOwner, OpenConsumer, CloseOwner, CloseConsumer}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = config();
    std::optional<PosixShmTransport> owner, consumer;
    for (Step step : k.steps) {
      switch (step) {
        case OpenOwner:
          owner.emplace(open(ShmRole::Owner, c));
          break;
        case OpenConsumer:
          consumer.emplace(open(ShmRole::Consumer, c));
          break;
        case CloseOwner:
          owner.reset();
          break;
        case CloseConsumer:
          consumer.reset();
          break;
      }
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(c.flink_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(names_.base)) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? "" : left.front());
    EXPECT_FALSE(object_exists(names_.object_name));
  }
}

// The owner runs in a child that pushes two frames and then waits to be killed. The consumer takes the
// frames and waits for more; the kill must end that wait with the owner's termination, with or without a
// recv timeout, and whether or not the dead owner has been reaped yet (a zombie is as dead as a reaped one).
TEST_F(ShmTest, KilledOwnerEndsTheConsumersWait) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> recv_timeout;
    bool consumer_creates;
    bool reap_at_once;
  };
  const Case cases[] = {
      {"no recv timeout, owner left a zombie", std::nullopt, true, false},
      {"no recv timeout, owner reaped, owner created the segment", std::nullopt, false, true},
      {"recv timeout far beyond the kill", std::chrono::hours(1), true, false},
  };
  // Generous: the consumer looks after its owner several times a second.
  constexpr auto kDeadline = 10s;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = config(1 << 14, 1024);
    c.recv_timeout = k.recv_timeout;
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::optional<PosixShmTransport> consumer;
    if (k.consumer_creates) consumer.emplace(open(ShmRole::Consumer, c));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(hold[1]);
      auto owner = PosixShmTransport::open(owner_, consumer_, c, ShmRole::Owner);
      if (!owner) ::_exit(2);
      for (std::uint8_t i = 0; i < 2; ++i)
        if (!owner->send(owner->peer_locator(), pattern(100, i))) ::_exit(3);
      char b = 1;
      if (::write(ready[1], &b, 1) != 1) ::_exit(4);
      // Waits for the kill; should the test die first, the pipe's end lets the child go too.
      (void)::read(hold[0], &b, 1);
      ::_exit(5);
    }
    ::close(hold[0]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    if (!k.consumer_creates) consumer.emplace(open(ShmRole::Consumer, c));

    std::atomic<int> taken{0};
    std::vector<std::expected<ReceivedDatagram, RecvError>> got;
    auto done = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) {
        got.push_back(consumer->recv());
        ++taken;
      }
    });
    // Kill once the consumer is past the frames, so that it is (most likely) asleep in its wait.
    for (int i = 0; i < 5000 && taken.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    // No early return while the waiter runs: the future's end would wait for it.
    EXPECT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    if (k.reap_at_once) {
      EXPECT_EQ(::waitpid(child, &status, 0), child);
    }
    if (done.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "recv still waiting " << kDeadline.count() << " s after the owner was killed";
      // Let the waiter go, as a clean close would, so that the test can go on.
      const int fd = ::shm_open(names_.object_name.c_str(), O_RDWR, 0);
      ASSERT_GE(fd, 0);
      void* m = ::mmap(nullptr, ShmRing::kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      ASSERT_NE(m, MAP_FAILED);
      ShmRing ring(static_cast<std::byte*>(m), c.capacity, c.max_datagram);
      ring.close();
      (void)::syscall(SYS_futex, ring.futex_word(), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
      ::munmap(m, ShmRing::kHeaderSize);
    }
    done.get();
    if (!k.reap_at_once) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(got.size(), 3u);
    for (std::uint8_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(got[i]) << got[i].error().message();
      EXPECT_EQ(got[i]->data, rtps::SharedBytes(pattern(100, i)));
    }
    ASSERT_FALSE(got[2]);
    EXPECT_EQ(got[2].error(), RecvError::io("shm owner terminated"));
    EXPECT_EQ(consumer->recv().error(), RecvError::io("shm owner terminated"));
    consumer.reset();
    // The dead owner cannot remove its segment; the consumer that saw it die does.
    EXPECT_FALSE(object_exists(names_.object_name));
    shm_unlink_by_os_id(names_.object_name);
    for (int fd : {ready[0], ready[1], hold[1]}) ::close(fd);
  }
}

// Both sides must agree on the ring's size, and the object must be as large as its header says: a side
// that took the other's ring for a smaller one would read frames at the wrong places, and one mapping
// past the object's end would fault on first use.
TEST_F(ShmTest, SegmentOfAnotherSizeIsRefused) {
  struct Case {
    const char* name;
    std::uint64_t created, attaching;  // capacities
    off_t shrink_to;                   // the object's size before the attach, 0 to leave it
    PosixShmError::Kind kind;
  };
  const Case cases[] = {
      {"header says a larger ring", 1 << 16, 1 << 14, 0, PosixShmError::Kind::HeaderMismatch},
      {"object smaller than the ring", 1 << 14, 1 << 16, 0, PosixShmError::Kind::Invalid},
      {"object shrunk below its header", 1 << 16, 1 << 16, 4096, PosixShmError::Kind::Invalid},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto first = open(ShmRole::Consumer, config(k.created, 1024));
    if (k.shrink_to != 0) {
      const int fd = ::shm_open(names_.object_name.c_str(), O_RDWR, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, k.shrink_to), 0);
      ::close(fd);
    }
    auto second = PosixShmTransport::open(owner_, consumer_, config(k.attaching, 1024), ShmRole::Owner);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, k.kind) << second.error().message();
    if (k.kind == PosixShmError::Kind::Invalid) {
      EXPECT_EQ(second.error().message(), "mapped segment smaller than requested capacity");
    }
  }
}

// Another process of this user shrinks the object while both sides have it mapped. An access to a page
// past the new end raises SIGBUS, which without a handler ends this very test process; with it, both
// sides fail their calls from then on. Frames wholly before the cut are still delivered.
// Under AddressSanitizer this needs no options: ASan installs a SIGBUS handler of its own at start-up but
// by default (allow_user_segv_handler=1) lets the program replace it, and ours hands every fault outside
// our mappings on to it.
TEST_F(ShmTest, TruncatedSegmentFailsBothSidesInsteadOfKillingTheProcess) {
  struct Case {
    const char* name;
    off_t size;  // the object's size after the cut
    int pushed;  // frames pushed before it
    int intact;  // of these, the ones that end before the cut
  };
  // 4004 bytes a frame from ring offset 0 (segment offset 128, after the header): eight end before 32768, the
  // ninth crosses.
  const Case cases[] = {
      {"to nothing", 0, 3, 0},
      {"to half the segment", 32768, 10, 8},
  };
  const auto truncated_send = SendError::io("shm segment truncated");
  const auto truncated_recv = RecvError::io("shm segment truncated");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = config(1 << 16, 4000);
    auto consumer = open(ShmRole::Consumer, c);
    auto owner = open(ShmRole::Owner, c);
    for (int i = 0; i < k.pushed; ++i)
      ASSERT_TRUE(owner.send(owner.peer_locator(), pattern(4000, static_cast<std::uint8_t>(i))));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By name, as any process of this user could.
      const int fd = ::shm_open(names_.object_name.c_str(), O_RDWR, 0);
      ::_exit(fd >= 0 && ::ftruncate(fd, k.size) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    for (int i = 0; i < k.intact; ++i) {
      auto got = consumer.recv();
      ASSERT_TRUE(got) << i << ": " << got.error().message();
      EXPECT_EQ(got->data, rtps::SharedBytes(pattern(4000, static_cast<std::uint8_t>(i))));
    }
    for (int i = 0; i < 2; ++i) {
      auto got = consumer.recv();
      ASSERT_FALSE(got) << "a frame from a truncated segment, call " << i;
      EXPECT_EQ(got.error(), truncated_recv) << got.error().message();
      auto sent = owner.send(owner.peer_locator(), pattern(4000, 1));
      ASSERT_FALSE(sent) << "call " << i;
      EXPECT_EQ(sent.error(), truncated_send) << sent.error().message();
    }
  }
}

}  // namespace
}  // namespace vorlane::transport

// The records of both sides in the segment header, through which a consumer tells a dead owner from a
// quiet one and an owner a dead consumer from a slow one. Each record is written by the other process,
// so it must be judged, not trusted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "vorlane/testing/temp.hpp"
#include "vorlane/transport/shm_transport.hpp"

namespace vorlane::transport {
namespace {

using namespace std::chrono_literals;

// Unique to this process and test, so parallel runs never meet in /dev/shm.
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

// Field 22 of /proc/self/stat, counted after the name in parentheses.
std::uint64_t own_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

class ShmOwnerRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = make_id(0xA1);
    consumer_ = make_id(0xC1);
    names_ = ShmNames::of(owner_, consumer_);
  }
  void TearDown() override {
    if (header_ != nullptr) ::munmap(header_, ShmRing::kHeaderSize);
    shm_unlink_by_os_id(names_.object_name);
  }

  PosixShmConfig config() const {
    PosixShmConfig c;
    c.flink_dir = dir_.path() / "links";
    c.capacity = 1 << 14;
    c.max_datagram = 1024;
    c.recv_timeout = 300ms;
    return c;
  }
  PosixShmTransport open(ShmRole role) {
    auto t = PosixShmTransport::open(owner_, consumer_, config(), role);
    if (!t) {
      std::fprintf(stderr, "open failed: %s\n", t.error().message().c_str());
      std::abort();
    }
    return std::move(*t);
  }
  // The header as the other process sees it, through a mapping of its own.
  ShmRing header() {
    if (header_ == nullptr) {
      const int fd = ::shm_open(names_.object_name.c_str(), O_RDWR, 0);
      EXPECT_GE(fd, 0);
      void* m = ::mmap(nullptr, ShmRing::kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      EXPECT_NE(m, MAP_FAILED);
      header_ = static_cast<std::byte*>(m);
    }
    return ShmRing(header_, config().capacity, config().max_datagram);
  }

  testing::TempDir dir_;
  ShmId owner_{}, consumer_{};
  ShmNames names_;
  std::byte* header_ = nullptr;
};

TEST_F(ShmOwnerRecordTest, OwnerRecordsItselfWhenItOpens) {
  auto consumer = open(ShmRole::Consumer);
  EXPECT_EQ(header().owner(), ShmRing::Owner{}) << "a consumer that creates the segment is no owner";
  auto owner = open(ShmRole::Owner);
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  const ShmRing::Owner expected{static_cast<std::uint32_t>(::getpid()), own_start_time(),
                                static_cast<std::uint64_t>(ns.st_ino)};
  EXPECT_EQ(header().owner(), expected);
  // Where the record lives, for anyone reading the segment without this code.
  std::uint32_t pid = 0;
  std::uint64_t start = 0, pid_ns = 0;
  std::memcpy(&pid, header_ + 40, 4);
  std::memcpy(&start, header_ + 48, 8);
  std::memcpy(&pid_ns, header_ + 56, 8);
  EXPECT_EQ((ShmRing::Owner{pid, start, pid_ns}), expected);
}

// The owner stays open in this process throughout; only its record is changed, as a hostile or
// confused owner, or the reuse of a dead owner's pid, would change what the consumer finds.
TEST_F(ShmOwnerRecordTest, ConsumerJudgesTheRecordItFinds) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  struct Case {
    const char* name;
    std::function<void(ShmRing::Owner&)> forge;
    RecvError expected;  // a timeout: the consumer keeps waiting for its owner
  };
  const Case cases[] = {
      {"the owner's own record", [](ShmRing::Owner&) {}, RecvError::timeout()},
      {"no owner yet", [](ShmRing::Owner& o) { o = {}; }, RecvError::timeout()},
      {"pid reused by a later process", [](ShmRing::Owner& o) { o.start -= 1; },
       RecvError::io("shm owner terminated")},
      {"pid of no process", [&](ShmRing::Owner& o) { o.pid = static_cast<std::uint32_t>(gone); },
       RecvError::io("shm owner terminated")},
      {"pid no Linux process can have", [](ShmRing::Owner& o) { o.pid = 0x7FFFFFFF; },
       RecvError::io("shm segment broken")},
      // Its pid names another process here, or none: a consumer cannot judge, and must not guess.
      {"owner in another pid namespace",
       [&](ShmRing::Owner& o) {
         o.pid = static_cast<std::uint32_t>(gone);
         o.pid_ns += 1;
       },
       RecvError::timeout()},
      {"owner that could not tell its namespace",
       [&](ShmRing::Owner& o) {
         o.pid = static_cast<std::uint32_t>(gone);
         o.pid_ns = 0;
       },
       RecvError::timeout()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto consumer = open(ShmRole::Consumer);
    auto owner = open(ShmRole::Owner);
    ShmRing ring = header();
    ShmRing::Owner record = ring.owner();
    ASSERT_NE(record.pid, 0u);
    k.forge(record);
    ring.record_owner(record);
    for (int call = 0; call < 2; ++call) {
      auto got = consumer.recv();
      ASSERT_FALSE(got) << "call " << call;
      EXPECT_EQ(got.error(), k.expected) << "call " << call << ": " << got.error().message();
    }
    ::munmap(std::exchange(header_, nullptr), ShmRing::kHeaderSize);
  }
}

TEST_F(ShmOwnerRecordTest, ConsumerRecordsItselfWhenItOpens) {
  auto owner = open(ShmRole::Owner);
  EXPECT_EQ(header().consumer(), ShmRing::Owner{}) << "an owner is no consumer";
  EXPECT_FALSE(owner.consumer_gone()) << "nobody attached";
  auto consumer = open(ShmRole::Consumer);
  struct stat ns {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
  const ShmRing::Owner expected{static_cast<std::uint32_t>(::getpid()), own_start_time(),
                                static_cast<std::uint64_t>(ns.st_ino)};
  EXPECT_EQ(header().consumer(), expected);
  std::uint32_t pid = 0;
  std::uint64_t start = 0, pid_ns = 0;
  std::memcpy(&pid, header_ + 68, 4);
  std::memcpy(&start, header_ + 72, 8);
  std::memcpy(&pid_ns, header_ + 80, 8);
  EXPECT_EQ((ShmRing::Owner{pid, start, pid_ns}), expected);
  EXPECT_TRUE(owner.consumer_attached());
  EXPECT_FALSE(owner.consumer_gone()) << "the consumer is this very process";
}

// The owner judges the consumer's record as a consumer judges the owner's: it comes from the other
// process, and a record that cannot be told must leave the pair as it is.
TEST_F(ShmOwnerRecordTest, OwnerJudgesTheConsumersRecord) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  struct Case {
    const char* name;
    std::function<void(ShmRing&, ShmRing::Owner&)> forge;
    bool gone;
  };
  const Case cases[] = {
      {"the consumer's own record", [](ShmRing&, ShmRing::Owner&) {}, false},
      {"no record", [](ShmRing&, ShmRing::Owner& c) { c = {}; }, false},
      {"pid reused by a later process", [](ShmRing&, ShmRing::Owner& c) { c.start -= 1; }, true},
      {"pid of no process", [&](ShmRing&, ShmRing::Owner& c) { c.pid = static_cast<std::uint32_t>(gone); },
       true},
      {"pid no Linux process can have", [](ShmRing&, ShmRing::Owner& c) { c.pid = 0x7FFFFFFF; }, true},
      {"consumer in another pid namespace",
       [&](ShmRing&, ShmRing::Owner& c) {
         c.pid = static_cast<std::uint32_t>(gone);
         c.pid_ns += 1;
       },
       false},
      {"consumer that could not tell its namespace",
       [&](ShmRing&, ShmRing::Owner& c) {
         c.pid = static_cast<std::uint32_t>(gone);
         c.pid_ns = 0;
       },
       false},
      // A consumer that closed cleared its mark: whatever its record says, nobody is attached to judge.
      {"dead consumer that detached",
       [&](ShmRing& ring, ShmRing::Owner& c) {
         c.pid = static_cast<std::uint32_t>(gone);
         ring.set_consumer_attached(false);
       },
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto owner = open(ShmRole::Owner);
    auto consumer = open(ShmRole::Consumer);
    ShmRing ring = header();
    ShmRing::Owner record = ring.consumer();
    ASSERT_NE(record.pid, 0u);
    k.forge(ring, record);
    ring.record_consumer(record);
    EXPECT_EQ(owner.consumer_gone(), k.gone);
    EXPECT_EQ(owner.consumer_gone(), k.gone) << "asked again";
    EXPECT_FALSE(consumer.consumer_gone()) << "a consumer judges nobody's consumer";
    ::munmap(std::exchange(header_, nullptr), ShmRing::kHeaderSize);
  }
}

}  // namespace
}  // namespace vorlane::transport

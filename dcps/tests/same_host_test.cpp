// Same-host pairs: the tracker, the settings, which peers are paired, user data through the segments
// between two runtimes, and a writer process killed under its consumer.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "loopback_runtime.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/dcps/same_host.hpp"
#include "vorlane/dcps/shm_user.hpp"
#include "vorlane/discovery/sedp.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
using test::pattern;
using test::receive;
using ::vorlane::testing::eventually;
using Bytes = std::vector<std::uint8_t>;
using transport::ShmRole;

// Host bytes 0-3, then the rest from `id`, so tests can place participants on "other hosts".
rtps::GuidPrefix on_host(std::array<std::uint8_t, 4> host, std::uint8_t id) {
  // Fills all twelve bytes with `id` first, so bytes 8-11 keep it after the host and pid are
  // written. For example, kHost, id 2 and pid 0x00012345 give 5A 11 22 33 00 01 23 45 02 02 02 02.
  rtps::GuidPrefix p;
  p.bytes.fill(id);
  std::copy(host.begin(), host.end(), p.bytes.begin());
  // Unique per test process, so that segments of two test runs at once never share a name.
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The pid goes in most significant byte first, one byte per shift of 8 bits.
  p.bytes[4] = static_cast<std::uint8_t>(pid >> 24);
  p.bytes[5] = static_cast<std::uint8_t>(pid >> 16);
  p.bytes[6] = static_cast<std::uint8_t>(pid >> 8);
  p.bytes[7] = static_cast<std::uint8_t>(pid);
  return p;
}
// The two hosts differ only in their fourth byte; the pairing tests expect that one byte alone to
// keep a peer from being paired.
const std::array<std::uint8_t, 4> kHost{0x5A, 0x11, 0x22, 0x33};
const std::array<std::uint8_t, 4> kOtherHost{0x5A, 0x11, 0x22, 0x34};

// The entity key is {0, 0, key}, so two endpoints on one prefix differ only by `key` and `kind`.
rtps::Guid guid(const rtps::GuidPrefix& p, std::uint8_t key, rtps::EntityKind kind) {
  return rtps::Guid{p, rtps::EntityId{{0, 0, key}, kind}};
}

// Writer and reader configs share one type name, so a writer and a reader built with the same
// topic string agree on both topic and type.
UserWriterConfig writer_cfg(std::string topic) {
  UserWriterConfig c;
  c.topic_name = std::move(topic);
  c.type_name = "peers::Blob";
  return c;
}

UserReaderConfig reader_cfg(std::string topic) {
  UserReaderConfig c;
  c.topic_name = std::move(topic);
  c.type_name = "peers::Blob";
  return c;
}

enum class Seen { None, Pending, Bound, Failed };
// Collapses the tracker's optional state into one value: no entry gives None, and any alternative
// other than ShmPending or ShmBound is reported as Failed.
Seen seen(const SameHostTracker& t, const rtps::Guid& w, const rtps::Guid& r) {
  auto s = t.state_of(w, r);
  if (!s) return Seen::None;
  if (std::holds_alternative<ShmPending>(*s)) return Seen::Pending;
  if (std::holds_alternative<ShmBound>(*s)) return Seen::Bound;
  return Seen::Failed;
}

// A segment directory of the test's own, so that nothing a test leaves behind meets another run.
transport::PosixShmConfig private_config(const testing::TempDir& dir) {
  // The 2 MiB capacity equals the default capacity that the settings test expects from
  // same_host_shm_config.
  transport::PosixShmConfig c;
  c.flink_dir = std::filesystem::path(dir.path()) / "shm";
  c.capacity = 2 * 1024 * 1024;
  c.recv_timeout = 200ms;
  return c;
}

// TMPDIR pointed at a directory of the test's own for as long as it runs, also when it stops early.
struct TmpdirFor {
  // The third argument 1 overwrites any TMPDIR already set. Copying is deleted so only one object
  // ever unsets the variable.
  explicit TmpdirFor(const testing::TempDir& dir) { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  ~TmpdirFor() { ::unsetenv("TMPDIR"); }
  TmpdirFor(const TmpdirFor&) = delete;
  TmpdirFor& operator=(const TmpdirFor&) = delete;
};

// Each step runs its action, checks the value it returned, then checks the three pairs w1-r1,
// w1-r2 and w2-r1. The table shows the tracker's rules. A second register of a known pair returns
// false. mark_bound succeeds only on a Pending pair, so binding a Bound, unknown or Failed pair
// returns false. mark_failed needs a known pair. remove_endpoint reports how many pairs it
// dropped.
TEST(SameHostTracker, PairsMoveFromPendingToBoundOrFailedAndLeaveWithTheirEndpoints) {
  testing::TempDir dir;
  const auto cfg = private_config(dir);
  const auto a = on_host(kHost, 1), b = on_host(kHost, 2);
  const auto w1 = guid(a, 1, rtps::EntityKind::UserWriterNoKey),
             w2 = guid(a, 2, rtps::EntityKind::UserWriterNoKey);
  const auto r1 = guid(b, 1, rtps::EntityKind::UserReaderNoKey),
             r2 = guid(b, 2, rtps::EntityKind::UserReaderNoKey);
  // mark_bound needs a segment, so an owner side is opened up front, and every bind attempt in the
  // table hands in this same segment.
  auto owner = open_pair_segment(w1, r1, ShmRole::Owner, cfg);
  ASSERT_TRUE(owner.has_value()) << owner.error().cause;
  SameHostTracker t;

  // `result` is what `act` must return; the three Seen fields are the states the pairs must be in
  // after it.
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool result;
    Seen w1r1, w1r2, w2r1;
  };
  const Step steps[] = {
      {"register", [&] { return t.register_pending(w1, r1); }, true, Seen::Pending, Seen::None, Seen::None},
      {"register again", [&] { return t.register_pending(w1, r1); }, false, Seen::Pending, Seen::None,
       Seen::None},
      {"bind", [&] { return t.mark_bound(w1, r1, *owner, ShmRole::Owner); }, true, Seen::Bound, Seen::None,
       Seen::None},
      {"bind twice", [&] { return t.mark_bound(w1, r1, *owner, ShmRole::Owner); }, false, Seen::Bound,
       Seen::None, Seen::None},
      {"bind unknown", [&] { return t.mark_bound(w1, r2, *owner, ShmRole::Owner); }, false, Seen::Bound,
       Seen::None, Seen::None},
      {"register more", [&] { return t.register_pending(w1, r2) && t.register_pending(w2, r1); }, true,
       Seen::Bound, Seen::Pending, Seen::Pending},
      {"fail", [&] { return t.mark_failed(w1, r2, "shm: open_consumer failed", 0s); }, true, Seen::Bound,
       Seen::Failed, Seen::Pending},
      {"bind failed", [&] { return t.mark_bound(w1, r2, *owner, ShmRole::Owner); }, false, Seen::Bound,
       Seen::Failed, Seen::Pending},
      {"remove one", [&] { return t.remove(w2, r1); }, true, Seen::Bound, Seen::Failed, Seen::None},
      {"remove unknown", [&] { return t.remove(w2, r1); }, false, Seen::Bound, Seen::Failed, Seen::None},
      {"remove endpoint", [&] { return t.remove_endpoint(w1) == 2; }, true, Seen::None, Seen::None,
       Seen::None},
      {"fail unknown", [&] { return t.mark_failed(w1, r1, "x", 0s); }, false, Seen::None, Seen::None,
       Seen::None},
  };
  // SCOPED_TRACE adds the step's name to every failure reported inside this iteration.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.act(), s.result);
    EXPECT_EQ(seen(t, w1, r1), s.w1r1);
    EXPECT_EQ(seen(t, w1, r2), s.w1r2);
    EXPECT_EQ(seen(t, w2, r1), s.w2r1);
  }
  // The last remove_endpoint dropped the Bound w1-r1 and the Failed w1-r2 (hence 2), and w2-r1 was
  // already gone, so nothing is left.
  EXPECT_EQ(t.size(), 0u);

  // A participant takes every pair it has a side in; the snapshot tells the rest.
  const auto c = on_host(kHost, 3);
  const auto rc = guid(c, 1, rtps::EntityKind::UserReaderNoKey);
  ASSERT_TRUE(t.register_pending(w1, r1));
  ASSERT_TRUE(t.register_pending(w1, rc));
  ASSERT_TRUE(t.register_pending(w2, rc));
  // Two pairs have their reader on prefix c (w1-rc and w2-rc), so 2 are removed; w1-r1 has no side
  // on c and stays.
  EXPECT_EQ(t.remove_participant(c), 2u);
  const auto left = t.snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key.writer, w1);
  EXPECT_EQ(left[0].key.reader, r1);
}

// ready_owner_segment returns the segment only while the pair is Bound as Owner and a consumer is
// attached. Pending, bound with no consumer, consumer closed, and Failed all give nullptr.
TEST(SameHostTracker, OnlyABoundOwnerWithAnAttachedConsumerIsReadyToSend) {
  testing::TempDir dir;
  const auto cfg = private_config(dir);
  const auto w = guid(on_host(kHost, 1), 1, rtps::EntityKind::UserWriterNoKey);
  const auto r = guid(on_host(kHost, 2), 1, rtps::EntityKind::UserReaderNoKey);
  auto owner = open_pair_segment(w, r, ShmRole::Owner, cfg);
  ASSERT_TRUE(owner.has_value()) << owner.error().cause;
  SameHostTracker t;
  ASSERT_TRUE(t.register_pending(w, r));
  EXPECT_EQ(t.ready_owner_segment(w, r), nullptr) << "pending";
  ASSERT_TRUE(t.mark_bound(w, r, *owner, ShmRole::Owner));
  EXPECT_EQ(t.ready_owner_segment(w, r), nullptr) << "no consumer yet";
  {
    // The consumer lives only inside this block, so its destruction at the closing brace is what
    // the "consumer closed" check sees.
    auto consumer = open_pair_segment(w, r, ShmRole::Consumer, cfg);
    ASSERT_TRUE(consumer.has_value()) << consumer.error().cause;
    EXPECT_EQ(t.ready_owner_segment(w, r), *owner) << "consumer attached";
    // A 300-byte frame pushed by the owner must come out of the consumer byte for byte.
    const Bytes frame = pattern(300, 7);
    ASSERT_TRUE((*owner)->push(frame));
    auto got = (*consumer)->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->data.span().begin(), got->data.span().end()), frame);
  }
  EXPECT_EQ(t.ready_owner_segment(w, r), nullptr) << "consumer closed";
  // Failing a Bound pair is allowed and returns true.
  ASSERT_TRUE(t.mark_failed(w, r, "shm: push failed", 0s));
  EXPECT_EQ(t.ready_owner_segment(w, r), nullptr) << "failed";
}

TEST(SameHostTracker, RetryDelayDoublesFromOneSecondToThirty) {
  // Row values follow min(2^(n-1), 30) seconds. For example, n = 6 would give 32 s and is capped
  // to 30 s. The UINT32_MAX row checks that a huge count still gives the cap.
  const std::pair<std::uint32_t, std::chrono::seconds> rows[] = {
      {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {1000, 30s}, {UINT32_MAX, 30s},
  };
  for (const auto& [n, delay] : rows) EXPECT_EQ(shm_retry_delay(n), delay) << n << " failures in a row";
}

// Time is handed in, so the backoff is driven here second by second without waiting for any of it.
TEST(SameHostTracker, FailedPairsComeBackAfterTheirBackoffWhichResetsOnceAPairCarried) {
  // mark_failed sets retry_at to the given time plus shm_retry_delay(failures_in_a_row).
  // take_due_retries(now) hands back each Failed pair whose retry_at is at or before now and makes
  // it Pending again.
  testing::TempDir dir;
  const auto cfg = private_config(dir);
  const auto w = guid(on_host(kHost, 1), 1, rtps::EntityKind::UserWriterNoKey);
  const auto r = guid(on_host(kHost, 2), 1, rtps::EntityKind::UserReaderNoKey);
  const auto other = guid(on_host(kHost, 2), 2, rtps::EntityKind::UserReaderNoKey);
  SameHostTracker t;
  using Keys = std::vector<ShmPairKey>;
  // Only w-r is ever failed here, so this is the whole expected result; `other` stays Pending
  // throughout.
  const Keys just_w_r{ShmPairKey{w, r}};
  // std::get throws std::bad_variant_access if the pair is not Failed when this is called.
  auto retry_at = [&] { return std::get<ShmFailed>(*t.state_of(w, r)).retry_at; };

  ASSERT_TRUE(t.register_pending(w, r));
  ASSERT_TRUE(t.register_pending(w, other));
  EXPECT_TRUE(t.take_due_retries(100s).empty()) << "pending pairs are not retried";
  ASSERT_TRUE(t.mark_failed(w, r, "shm: flink_dir create failed", 10s));
  // First failure at 10 s: one in a row, a 1 s delay, so 11 s.
  EXPECT_EQ(retry_at(), 11s);
  // One nanosecond before retry_at is not due; exactly at retry_at is.
  EXPECT_TRUE(t.take_due_retries(11s - 1ns).empty());
  EXPECT_EQ(t.take_due_retries(11s), just_w_r);
  EXPECT_EQ(seen(t, w, r), Seen::Pending);
  EXPECT_EQ(seen(t, w, other), Seen::Pending);
  EXPECT_TRUE(t.take_due_retries(100s).empty()) << "taken once";

  // Failing again, and failing after a bind whose segment never carried a frame, both double the wait.
  ASSERT_TRUE(t.mark_failed(w, r, "shm: flink_dir create failed", 11s));
  // Second failure in a row at 11 s waits 2 s, so 13 s.
  EXPECT_EQ(retry_at(), 13s);
  EXPECT_EQ(t.take_due_retries(13s), just_w_r);
  {
    // This segment never carries a frame, so the bind below does not count as having worked.
    auto owner = open_pair_segment(w, r, ShmRole::Owner, cfg);
    ASSERT_TRUE(owner.has_value()) << owner.error().cause;
    ASSERT_TRUE(t.mark_bound(w, r, *owner, ShmRole::Owner));
  }
  ASSERT_TRUE(t.mark_failed(w, r, "shm: push failed", 14s));
  // Third failure in a row at 14 s waits 4 s, so 18 s.
  EXPECT_EQ(retry_at(), 18s);
  auto h = t.history_of(w, r);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->failures_in_a_row, 3u);
  // `failures` counts every failure ever; `failures_in_a_row` is the count the delay is taken
  // from.
  EXPECT_EQ(h->failures, 3u);
  EXPECT_EQ(h->last_failure, "shm: push failed");

  // A bound pair that carried a frame worked: its next failure waits a second again.
  EXPECT_EQ(t.take_due_retries(18s), just_w_r);
  {
    // Both sides are open and a frame goes through before the bind, so the segment has carried
    // something by the time the pair fails.
    auto owner = open_pair_segment(w, r, ShmRole::Owner, cfg);
    ASSERT_TRUE(owner.has_value()) << owner.error().cause;
    auto consumer = open_pair_segment(w, r, ShmRole::Consumer, cfg);
    ASSERT_TRUE(consumer.has_value()) << consumer.error().cause;
    ASSERT_TRUE((*owner)->push(pattern(64, 1)));
    ASSERT_TRUE(t.mark_bound(w, r, *owner, ShmRole::Owner));
  }
  ASSERT_TRUE(t.mark_failed(w, r, "shm consumer terminated", 40s));
  // The in-a-row count restarted at 1, so the wait is 1 s again: 40 s + 1 s.
  EXPECT_EQ(retry_at(), 41s);
  h = t.history_of(w, r);
  // The total keeps growing (4) while the run restarts (1).
  EXPECT_EQ(h->failures_in_a_row, 1u);
  EXPECT_EQ(h->failures, 4u);
  EXPECT_EQ(h->last_failure, "shm consumer terminated");

  // The wait stops growing at 30 s.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(t.take_due_retries(retry_at()).size(), 1u);
    ASSERT_TRUE(t.mark_failed(w, r, "shm: open_owner failed", 100s));
  }
  EXPECT_EQ(retry_at(), 130s);

  // A pair that left is never handed back.
  ASSERT_TRUE(t.remove(w, r));
  EXPECT_TRUE(t.take_due_retries(1000s).empty());
  EXPECT_FALSE(t.history_of(w, r).has_value());
}

// The lookup hook for the settings code. `context` must point to a std::map<std::string,
// std::string>, and the returned view points into that map, so it is valid only while the map
// lives.
std::optional<std::string_view> table_lookup(std::string_view name, void* context) {
  const auto& m = *static_cast<std::map<std::string, std::string>*>(context);
  auto it = m.find(std::string(name));
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Each row gives an environment and the directory, max_datagram and capacity expected for it.
TEST(SameHostSettings, SegmentDirectorySizesAndTheSwitch) {
  rtps::GuidPrefix own;
  own.bytes = {0x0A, 0xbc, 0x01, 0xF0, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    std::map<std::string, std::string> env;
    const char* dir;
    std::uint64_t max_datagram;
    std::uint64_t capacity;
  };
  // Expected values. The directory is TMPDIR, or /tmp when unset or empty, then vorlane-shm, then
  // the first four prefix bytes in lowercase hex (0A bc 01 F0 gives 0abc01f0). A max_datagram that
  // is zero, negative, not a plain number or too large falls back to 65536. Capacities are
  // consistent with the larger of 2 MiB and 2 * max_datagram + 4096; for 1048576 that is 2101248.
  const Case cases[] = {
      {{}, "/tmp/vorlane-shm/0abc01f0", 65536, 2097152},
      {{{"TMPDIR", "/run/x"}}, "/run/x/vorlane-shm/0abc01f0", 65536, 2097152},
      {{{"TMPDIR", ""}}, "/tmp/vorlane-shm/0abc01f0", 65536, 2097152},
      {{{"VORLANE_SHM_MAX_DATAGRAM", "+1048576"}}, "/tmp/vorlane-shm/0abc01f0", 1048576, 2 * 1048576 + 4096},
      {{{"VORLANE_SHM_MAX_DATAGRAM", "1000"}}, "/tmp/vorlane-shm/0abc01f0", 1000, 2097152},
      {{{"VORLANE_SHM_MAX_DATAGRAM", "-5"}}, "/tmp/vorlane-shm/0abc01f0", 65536, 2097152},
      {{{"VORLANE_SHM_MAX_DATAGRAM", "12k"}}, "/tmp/vorlane-shm/0abc01f0", 65536, 2097152},
      {{{"VORLANE_SHM_MAX_DATAGRAM", "0"}}, "/tmp/vorlane-shm/0abc01f0", 65536, 2097152},
      {{{"VORLANE_SHM_MAX_DATAGRAM", "99999999999999999999999"}},
       "/tmp/vorlane-shm/0abc01f0",
       65536,
       2097152},
  };
  // Each case is taken by copy because `cases` is const and the hook's context is a non-const
  // void*.
  for (auto c : cases) {
    auto cfg = same_host_shm_config(own, &table_lookup, &c.env);
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(cfg.flink_dir, std::filesystem::path(c.dir));
    EXPECT_EQ(cfg.max_datagram, c.max_datagram);
    EXPECT_EQ(cfg.capacity, c.capacity);
  }

  struct Switch {
    const char* value;
    bool on;
  };
  // Only "0" turns the switch off; unset, empty and "1" all leave it on.
  for (const auto& s : {Switch{nullptr, true}, Switch{"0", false}, Switch{"1", true}, Switch{"", true}}) {
    std::map<std::string, std::string> env;
    if (s.value) env["VORLANE_SAME_HOST_SHM"] = s.value;
    EXPECT_EQ(RuntimeConfig::from_lookup(&table_lookup, &env).same_host_shm, s.on)
        << (s.value ? s.value : "unset");
  }
}

// `text` is a fixed message for the kind of failure, while `cause` carries the detail printed when
// an assertion fails.
TEST(SameHostSettings, AnUnusableSegmentDirectoryFailsThePairWithItsOwnText) {
  testing::TempDir dir;
  auto cfg = private_config(dir);
  // A regular file where the directory should be makes the directory impossible to create, for
  // either role.
  cfg.flink_dir = dir.write("not-a-dir", "x");
  const auto w = guid(on_host(kHost, 1), 1, rtps::EntityKind::UserWriterNoKey);
  const auto r = guid(on_host(kHost, 2), 1, rtps::EntityKind::UserReaderNoKey);
  for (auto role : {ShmRole::Owner, ShmRole::Consumer}) {
    auto s = open_pair_segment(w, r, role, cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, "shm: flink_dir create failed");
  }
  cfg.flink_dir = std::filesystem::path(dir.path()) / "shm";
  cfg.capacity = 1000;  // too small for max_datagram
  // error() is called without a has_value check because both opens are expected to fail, each with
  // a text naming its own role.
  EXPECT_EQ(open_pair_segment(w, r, ShmRole::Owner, cfg).error().text, "shm: open_owner failed");
  EXPECT_EQ(open_pair_segment(w, r, ShmRole::Consumer, cfg).error().text, "shm: open_consumer failed");
}

// A participant that announces itself and one reader through real datagrams, as another process would.
struct FakeParticipant {
  rtps::GuidPrefix prefix;
  transport::UdpTransport socket =
      *transport::UdpTransport::with_timeout(*transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0), 200ms);
  std::unique_ptr<discovery::SedpStack> sedp;
  rtps::Guid reader;

  FakeParticipant(const rtps::GuidPrefix& p, rtps::VendorId vendor, DcpsRuntime& peer,
                  const std::string& topic)
      : prefix(p) {
    // The beacon goes straight to the runtime's metatraffic port and names this socket as both of
    // the participant's locators, so the runtime's discovery replies and user data come back to
    // it.
    const auto meta = rtps::Locator::udp_v4({127, 0, 0, 1}, peer.metatraffic_port());
    rtps::ParticipantBuiltinTopicData pd;
    pd.vendor_id = vendor;
    pd.participant_guid = rtps::Guid{p, rtps::entity_ids::kParticipant};
    pd.metatraffic_unicast_locator = socket.local_locator();
    pd.default_unicast_locator = socket.local_locator();
    pd.builtin_endpoint_set = 0x3F;
    discovery::SpdpBeacon beacon(pd, vendor);
    (void)socket.send(meta, *beacon.serialize());
    // The SEDP stack must know the runtime's participant before the subscription is announced, so
    // that the announcement has targets to go to.
    sedp = std::make_unique<discovery::SedpStack>(p, vendor);
    sedp->on_participant_discovered(peer.participant_data());
    rtps::SubscriptionBuiltinTopicData sub;
    // The reader uses entity key 9 on the fake prefix. Its locator is the same socket, which is
    // where the test later looks for user data.
    reader = rtps::Guid{p, rtps::EntityId{{0, 0, 9}, rtps::EntityKind::UserReaderNoKey}};
    sub.endpoint_guid = reader;
    sub.participant_guid = pd.participant_guid;
    sub.topic_name = topic;
    sub.type_name = "peers::Blob";
    sub.unicast_locators = {socket.local_locator()};
    const auto announced = sedp->announce_subscription(sub);
    // Announcements without targets are not sent anywhere.
    for (const auto& d : *announced)
      if (d.targets)
        for (const auto& l : *d.targets) (void)socket.send(l, d.bytes);
  }
};

TEST(SameHostPairing, OnlyParticipantsOfOurVendorOnThisHostArePaired) {
  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> host;
    rtps::VendorId vendor;
    bool paired;
  };
  const Case cases[] = {
      {"our vendor on this host", kHost, rtps::kOwnVendorId, true},
      {"another vendor on this host", kHost, rtps::VendorId{{0x01, 0x10}}, false},
      {"our vendor on another host", kOtherHost, rtps::kOwnVendorId, false},
  };
  // Each case takes two ids, one for the runtime and one for the fake peer, so no two participants
  // in the loop share a prefix.
  std::uint8_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = *DcpsRuntime::start(0, on_host(kHost, id++), test::loopback());
    const auto w = *rt->register_user_writer_kind(writer_cfg("Pairing"), false);
    FakeParticipant peer(on_host(c.host, id++), c.vendor, *rt, "Pairing");
    // The writer's reader proxies are read under the slot's mutex, which guards the writer.
    ASSERT_TRUE(eventually([&] {
      auto slot = rt->writer_slot(w);
      std::lock_guard lock(slot->mutex);
      return slot->writer.reader_proxies().size() == 1;
    })) << "the peer's reader never matched";
    const rtps::Guid writer{rt->guid_prefix(), w};
    // The pair is set up after the match, outside the writer's lock: wait for it to settle.
    const auto expected = c.paired ? Seen::Bound : Seen::None;
    // A same-host peer of our vendor is expected Bound even though the fake never opens a
    // consumer; every other case is expected to have no entry at all.
    EXPECT_TRUE(eventually([&] { return seen(rt->same_host_pairs(), writer, peer.reader) == expected; }));
    // Nobody consumes the fake reader's segment: samples keep going to its socket.
    ASSERT_TRUE(rt->write_user_sample(w, pattern(40, 1)));
    // Polls the socket until a datagram holds a DATA submessage from this writer; anything else
    // received, or a timeout, just tries again.
    EXPECT_TRUE(eventually([&] {
      auto r = peer.socket.recv();
      if (!r) return false;
      auto d = rtps::decode_datagram(r->data.span());
      if (!d) return false;
      for (const auto& sub : d->submessages)
        if (const auto* data = std::get_if<rtps::DataSubmessage>(&sub); data && data->writer_id == w)
          return true;
      return false;
    }));
    // By now a pairing the match started has been made: the other cases still have none.
    EXPECT_EQ(seen(rt->same_host_pairs(), writer, peer.reader), expected);
    // The tracker holds exactly that one pair when paired, and nothing otherwise.
    EXPECT_EQ(rt->same_host_pairs().size(), c.paired ? 1u : 0u);
  }
  ::unsetenv("TMPDIR");
}

// a starts first because b is given a's metatraffic port as its peer. The same switch value goes
// to both runtimes.
struct Runtimes {
  std::shared_ptr<DcpsRuntime> a, b;
  Runtimes(const rtps::GuidPrefix& pa, const rtps::GuidPrefix& pb, bool shm) {
    auto ca = test::loopback();
    ca.same_host_shm = shm;
    a = *DcpsRuntime::start(0, pa, ca);
    auto cb = test::loopback({a->metatraffic_port()});
    cb.same_host_shm = shm;
    b = *DcpsRuntime::start(0, pb, cb);
  }
};

TEST(SameHostPairing, SamplesBetweenRuntimesOnThisHostGoThroughSharedMemory) {
  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> b_host;
    bool shm;
    bool through_shm;
  };
  const Case cases[] = {
      {"same host", kHost, true, true},
      {"same host, switched off", kHost, false, false},
      {"another host", kOtherHost, true, false},
  };
  // These counters belong to the process, not to one runtime: both runtimes and all cases add to
  // them, so each case takes its own starting values.
  const auto& shm = monitor::transport_metrics("shm");
  std::uint8_t id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids advance by two per case (60/61, 62/63, 64/65), so each case's runtimes get fresh
    // prefixes.
    Runtimes p(on_host(kHost, id), on_host(c.b_host, static_cast<std::uint8_t>(id + 1)), c.shm);
    id = static_cast<std::uint8_t>(id + 2);
    // Deep enough for every sample: at the default depth a reader slowed by a loaded machine loses the
    // oldest to keep-last, which is not what this test is about.
    auto wc = writer_cfg("Shm");
    wc.history_depth = 64;
    const auto w = *p.a->register_user_writer_kind(wc, false);
    auto [r, rx] = *p.b->register_user_reader_kind(reader_cfg("Shm"), false);
    const rtps::Guid wg{p.a->guid_prefix(), w}, rg{p.b->guid_prefix(), r};
    ASSERT_TRUE(eventually([&] {
      auto slot = p.a->writer_slot(w);
      std::lock_guard lock(slot->mutex);
      return slot->writer.reader_proxies().size() == 1;
    }));
    // Samples are written only after both sides show the pair Bound; otherwise the first samples
    // might legitimately go over the network.
    if (c.through_shm) {
      ASSERT_TRUE(eventually([&] {
        return seen(p.a->same_host_pairs(), wg, rg) == Seen::Bound &&
               seen(p.b->same_host_pairs(), wg, rg) == Seen::Bound;
      }));
    }
    // Taken after binding, so only traffic from the samples below is counted.
    const auto sent = shm.packets_sent->value(), received = shm.packets_received->value();
    constexpr int kCount = 60;
    // Sizes cycle 5, 3000 and 71683 bytes; the largest is above the 65536-byte default
    // max_datagram seen in the settings test.
    const std::size_t sizes[] = {5, 3000, 70 * 1024 + 3};
    for (int i = 0; i < kCount; ++i)
      ASSERT_TRUE(p.a->write_user_sample(w, pattern(sizes[i % 3], static_cast<std::uint8_t>(i))));
    const auto got = receive(rx, kCount);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    // Sample i must arrive in order with the pattern it was written with.
    for (int i = 0; i < kCount; ++i) {
      const auto payload = got[i].payload();
      EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern(sizes[i % 3], static_cast<std::uint8_t>(i)))
          << "sample " << i;
    }
    if (c.through_shm) {
      // Lower bounds only, since other traffic on the pair may add to the shared counters.
      EXPECT_GE(shm.packets_sent->value() - sent, static_cast<std::uint64_t>(kCount));
      EXPECT_GE(shm.packets_received->value() - received, static_cast<std::uint64_t>(kCount));
    } else {
      // With the switch off or the peer on another host, not one shm packet is sent and neither
      // tracker holds a pair.
      EXPECT_EQ(shm.packets_sent->value(), sent);
      EXPECT_EQ(p.a->same_host_pairs().size() + p.b->same_host_pairs().size(), 0u);
    }
  }
  ::unsetenv("TMPDIR");
}

// The reader lives in a subscriber process that is stopped (SIGSTOP) while this writer writes 64 KiB
// samples, ten times what the pair's ring holds. The ring fills; the datagrams wait in the segment's
// backlog for the reader's side instead of failing the pair, the writes themselves never wait, and once
// the subscriber runs again every sample reaches it through the segment.
TEST(SameHostPairing, AFullRingWaitsForTheReaderInsteadOfFailingThePair) {
  testing::TempDir dir;
  // The writer's runtime and the subscriber process are given the same TMPDIR, from which the
  // segment directory is derived, so both open the same segment.
  TmpdirFor tmpdir(dir);
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), test::loopback());
  auto wcfg = writer_cfg("FullRing");
  // 320 samples of 65536 bytes are 20 MiB. History this deep means keep-last drops none of them
  // while the reader is stopped.
  constexpr int kSamples = 320;  // 20 MiB
  wcfg.history_depth = kSamples;
  const auto w = *rt->register_user_writer_kind(wcfg, false);
  const rtps::Guid writer{rt->guid_prefix(), w};
  testing::ProcessOptions opts;
  opts.env_set = {{"VORLANE_INTERFACE", "127.0.0.1"},
                  {"VORLANE_NO_MULTICAST", "1"},
                  {"VORLANE_PEERS", "127.0.0.1:" + std::to_string(rt->metatraffic_port())},
                  {"VORLANE_SAME_HOST_SHM", "1"},
                  {"TMPDIR", dir.path().string()}};
  opts.timeout = 180s;
  testing::BackgroundProcess sub({testing::binary_path("dcps/vorlane_runtime_stamp"), "sub", "-t", "FullRing",
                                  "-n", std::to_string(kSamples), "-T", "150"},
                                 opts);
  rtps::Guid reader{};
  // Finds the first pair whose writer is ours, records its reader for the state check below, and
  // returns the owner segment only once it is ready to send, meaning the subscriber's consumer is
  // attached.
  auto segment = [&]() -> std::shared_ptr<ShmSegment> {
    for (const auto& e : rt->same_host_pairs().snapshot()) {
      if (e.key.writer != writer) continue;
      reader = e.key.reader;
      return rt->same_host_pairs().ready_owner_segment(e.key.writer, e.key.reader);
    }
    return nullptr;
  };
  ASSERT_TRUE(eventually([&] { return segment() != nullptr; }, 60s)) << sub.current_err();
  const auto& shm = monitor::transport_metrics("shm");
  // Taken before the subscriber is stopped, so only errors from this test's pushes count.
  const auto errors_before = shm.send_errors->value();

  // Stopping, not killing, keeps the consumer attached, which is why the segment below is still
  // ready.
  ASSERT_EQ(::kill(sub.pid(), SIGSTOP), 0);
  for (int i = 0; i < kSamples; ++i) {
    auto body = pattern(65536, static_cast<std::uint8_t>(i));
    // The first four bytes hold 65532 in host byte order, and the remaining bytes keep the
    // pattern.
    const std::uint32_t length = 65536 - 4;  // a Blob: its length, then its bytes
    std::memcpy(body.data(), &length, 4);
    ASSERT_TRUE(rt->write_user_sample(w, body)) << i;
  }
  // Nobody takes anything now: what the ring does not hold waits in the backlog, and the pair stays.
  const auto held = segment();
  ASSERT_NE(held, nullptr) << "the pair failed while its reader was stopped";
  EXPECT_GT(held->backlog(), 0u);
  EXPECT_EQ(seen(rt->same_host_pairs(), writer, reader), Seen::Bound);
  ASSERT_EQ(::kill(sub.pid(), SIGCONT), 0);

  ASSERT_TRUE(sub.wait_for_output("summary", 150s)) << sub.current_err();
  const auto result = sub.stop(SIGTERM);
  // Falls back to the output collected so far when stop returns none.
  const std::string out = result.out.empty() ? sub.current_out() : result.out;
  EXPECT_NE(out.find("summary got=" + std::to_string(kSamples) + " "), std::string::npos) << out;
  // Every push that fails, at once or from the backlog, counts here (the pair itself leaves with the
  // subscriber).
  EXPECT_EQ(shm.send_errors->value(), errors_before) << "a push failed";
}

// Run by the test below as a child process: a writer that writes until it is killed.
constexpr const char* kChildMarker = "VORLANE_SHM_TEST_CHILD_PEER_PORT";

TEST(SameHostChild, WriterUntilKilled) {
  // Without the marker this test is skipped, so it does nothing in a normal run of the suite.
  const char* port = std::getenv(kChildMarker);
  if (port == nullptr) GTEST_SKIP() << "runs only as the child of SameHostPairing.KilledWriter...";
  // The parent's metatraffic port, parsed from the marker, is the one peer this runtime is given.
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(),
                                test::loopback({static_cast<std::uint16_t>(std::stoi(port))}));
  const auto w = *rt->register_user_writer_kind(writer_cfg("Killed"), false);
  // The parent waits for exactly this text on stderr before looking for the pair.
  std::fprintf(stderr, "child writing\n");
  // Bounded: the parent kills us long before.
  for (int i = 0; i < 1200; ++i) {
    (void)rt->write_user_sample(w, pattern(100, static_cast<std::uint8_t>(i)));
    std::this_thread::sleep_for(50ms);
  }
}

TEST(SameHostPairing, KilledWriterProcessFailsTheConsumersPairAndShutdownStillEnds) {
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), test::loopback());
  // The writer is in the child, so its prefix is unknown here; bound_writer below finds it through
  // the tracker.
  auto [r, rx] = *rt->register_user_reader_kind(reader_cfg("Killed"), false);
  const rtps::Guid reader{rt->guid_prefix(), r};
  testing::ProcessOptions opts;
  opts.env_set[kChildMarker] = std::to_string(rt->metatraffic_port());
  opts.timeout = 90s;
  testing::BackgroundProcess child(
      {testing::self_exe_path(), "--gtest_filter=SameHostChild.WriterUntilKilled"}, opts);
  ASSERT_TRUE(child.wait_for_output("child writing", 30s)) << child.current_err();

  // Returns the writer of the first Bound pair whose reader is ours.
  auto bound_writer = [&]() -> std::optional<rtps::Guid> {
    for (const auto& e : rt->same_host_pairs().snapshot())
      if (e.key.reader == reader && std::holds_alternative<ShmBound>(e.state)) return e.key.writer;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return bound_writer().has_value(); }, 20s)) << child.current_err();
  const rtps::Guid writer = *bound_writer();
  const auto& shm = monitor::transport_metrics("shm");
  // Read after the pair is Bound, so a rise of more than 3 shows samples arriving through the
  // segment.
  const auto before = shm.packets_received->value();
  ASSERT_TRUE(eventually([&] { return shm.packets_received->value() > before + 3; }, 20s))
      << "the child's samples never came through the segment";
  EXPECT_FALSE(receive(rx, 3).empty());

  child.stop(SIGKILL);
  // The pair fails, and is tried again after its backoff (its history keeps what happened).
  EXPECT_TRUE(eventually(
      [&] {
        auto h = rt->same_host_pairs().history_of(writer, reader);
        return h && h->failures > 0;
      },
      20s));
  // The consumer side records the owner's death as the failure text.
  auto history = rt->same_host_pairs().history_of(writer, reader);
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->last_failure, "shm owner terminated");

  // shutdown runs on its own thread and is given 60 s to return.
  auto done = std::async(std::launch::async, [&] { rt->shutdown(); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "shutdown hangs";
}

// The segment directory is unusable when both sides first open their segments: the pair fails on both,
// goes over the network meanwhile, and once the directory is usable the retries bind it again.
TEST(SameHostPairing, APairThatFailedTriesAgainAndGoesBackToSharedMemory) {
  testing::TempDir dir;
  TmpdirFor tmpdir(dir);
  // A regular file named vorlane-shm inside TMPDIR makes the segment directory under it impossible
  // to create, so the first open on each side fails with the flink_dir text.
  const auto blocker = dir.write("vorlane-shm", "not a directory");
  const auto& shm = monitor::transport_metrics("shm");
  Runtimes p(on_host(kHost, 80), on_host(kHost, 81), true);
  const auto w = *p.a->register_user_writer_kind(writer_cfg("Retry"), false);
  auto [r, rx] = *p.b->register_user_reader_kind(reader_cfg("Retry"), false);
  const rtps::Guid wg{p.a->guid_prefix(), w}, rg{p.b->guid_prefix(), r};
  // True once this runtime's history of the pair shows any failure.
  auto failed_on = [&](DcpsRuntime& rt) {
    auto h = rt.same_host_pairs().history_of(wg, rg);
    return h && h->failures > 0;
  };
  ASSERT_TRUE(eventually([&] { return failed_on(*p.a) && failed_on(*p.b); }, 30s));
  for (auto* rt : {p.a.get(), p.b.get()})
    EXPECT_EQ(rt->same_host_pairs().history_of(wg, rg)->last_failure, "shm: flink_dir create failed");

  // On the network meanwhile.
  const auto sent_before = shm.packets_sent->value();
  ASSERT_TRUE(p.a->write_user_sample(w, pattern(50, 1)));
  auto got = receive(rx, 1);
  ASSERT_EQ(got.size(), 1u);

  // With the file gone, the next retry on each side can create the directory.
  std::filesystem::remove(blocker);
  ASSERT_TRUE(eventually(
      [&] {
        // Both sides must be Bound and the owner must have its consumer attached; otherwise the
        // samples below could still go over the network.
        return seen(p.a->same_host_pairs(), wg, rg) == Seen::Bound &&
               seen(p.b->same_host_pairs(), wg, rg) == Seen::Bound &&
               p.a->same_host_pairs().ready_owner_segment(wg, rg) != nullptr;
      },
      60s))
      << "the pair never came back";
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(p.a->write_user_sample(w, pattern(200, static_cast<std::uint8_t>(i + 2))));
  got = receive(rx, kCount);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const auto payload = got[i].payload();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern(200, static_cast<std::uint8_t>(i + 2)));
  }
  EXPECT_GE(shm.packets_sent->value() - sent_before, static_cast<std::uint64_t>(kCount));
}

// Run by the test below as a child process: the consumer of a pair whose reader lives in the parent.
constexpr const char* kConsumerMarker = "VORLANE_SHM_TEST_CHILD_PAIR";

// Two lowercase hex digits per byte, 32 characters for the 16 GUID bytes; the three-byte buffer
// holds two digits and the terminating NUL.
std::string guid_hex(const rtps::Guid& g) {
  std::string out;
  char b[3];
  for (auto v : g.to_bytes()) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// Reads two hex digits per byte. A shorter string leaves the remaining bytes zero, and std::stoi
// throws on a pair that is not hex.
rtps::Guid guid_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < hex.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return rtps::Guid::from_bytes(bytes);
}

TEST(SameHostChild, ConsumerUntilKilled) {
  const char* pair = std::getenv(kConsumerMarker);
  if (pair == nullptr) GTEST_SKIP() << "runs only as the child of SameHostPairing.KilledConsumer...";
  const std::string_view text(pair);
  // The marker is 32 hex digits, a dash, then 32 more, so the reader starts at offset 33.
  const auto writer = guid_from_hex(text.substr(0, 32)), reader = guid_from_hex(text.substr(33, 32));
  // The config comes from the writer's prefix and this process's environment, where the parent put
  // its TMPDIR, so this opens the very segment the parent's writer owns.
  auto segment = open_pair_segment(writer, reader, ShmRole::Consumer, same_host_shm_config(writer.prefix));
  ASSERT_TRUE(segment.has_value()) << segment.error().cause;
  std::fprintf(stderr, "child consuming\n");
  // Bounded: the parent kills us long before. Every frame taken here is one the reader never sees.
  for (int i = 0; i < 600; ++i) (void)(*segment)->recv();
}

// The reader's participant lives on in this process; only the consumer of its segment, in a child, is
// killed. The writer must find that out and send over the network again, or every later sample is lost.
TEST(SameHostPairing, KilledConsumerProcessSendsTheWriterBackToTheNetwork) {
  // Runtime b has the switch off, so a's owner side of the pair is Bound with no consumer until
  // the child attaches.
  testing::TempDir dir;
  TmpdirFor tmpdir(dir);
  auto ca = test::loopback();
  auto a = *DcpsRuntime::start(0, make_participant_guid_prefix(), ca);
  // The reader's own runtime never opens its side: the child is the only consumer.
  auto cb = test::loopback({a->metatraffic_port()});
  cb.same_host_shm = false;
  auto b = *DcpsRuntime::start(0, make_participant_guid_prefix(), cb);
  const auto w = *a->register_user_writer_kind(writer_cfg("KilledConsumer"), false);
  auto [r, rx] = *b->register_user_reader_kind(reader_cfg("KilledConsumer"), false);
  const rtps::Guid wg{a->guid_prefix(), w}, rg{b->guid_prefix(), r};
  ASSERT_TRUE(eventually([&] { return seen(a->same_host_pairs(), wg, rg) == Seen::Bound; }, 30s));

  testing::ProcessOptions opts;
  // Pairs the two GUIDs in the form the child splits apart.
  opts.env_set[kConsumerMarker] = guid_hex(wg) + "-" + guid_hex(rg);
  opts.env_set["TMPDIR"] = dir.path().string();
  opts.timeout = 120s;
  testing::BackgroundProcess child(
      {testing::self_exe_path(), "--gtest_filter=SameHostChild.ConsumerUntilKilled"}, opts);
  ASSERT_TRUE(child.wait_for_output("child consuming", 30s)) << child.current_err();
  // A ready owner segment means the child's consumer is attached, so the writes below go into the
  // segment.
  ASSERT_TRUE(eventually([&] { return a->same_host_pairs().ready_owner_segment(wg, rg) != nullptr; }, 30s));

  // These go to the child, not to the reader.
  const auto& shm = monitor::transport_metrics("shm");
  const auto before = shm.packets_sent->value();
  // The swallowed samples are 90 bytes and the later ones 100 bytes, so the size alone tells them
  // apart on arrival.
  constexpr int kSwallowed = 5, kCount = 40;
  for (int i = 0; i < kSwallowed; ++i)
    ASSERT_TRUE(a->write_user_sample(w, pattern(90, static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(eventually([&] { return shm.packets_sent->value() >= before + kSwallowed; }, 30s));

  child.stop(SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        auto h = a->same_host_pairs().history_of(wg, rg);
        return h && h->last_failure == "shm consumer terminated";
      },
      30s))
      << "the writer never noticed its consumer died";
  // Once the pair has failed the writer has no ready segment, so later samples can only go over
  // the network.
  EXPECT_EQ(a->same_host_pairs().ready_owner_segment(wg, rg), nullptr);
  for (int i = kSwallowed; i < kSwallowed + kCount; ++i)
    ASSERT_TRUE(a->write_user_sample(w, pattern(100, static_cast<std::uint8_t>(i))));
  // Every sample written since arrives over the network, in order. The ones the child took may or may
  // not come too: the reader never heard of them before it saw later ones.
  std::vector<Bytes> after;
  // Polls one sample at a time, up to 1 s each, until 40 of the later samples arrive or 60 s pass.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (after.size() < static_cast<std::size_t>(kCount) && std::chrono::steady_clock::now() < limit) {
    for (const auto& sample : receive(rx, 1, 1s)) {
      const auto payload = sample.payload();
      // Swallowed 90-byte samples that arrive are skipped, since whether they come at all is not
      // fixed.
      if (payload.size() == 100) after.emplace_back(payload.begin(), payload.end());
    }
  }
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(after[i], pattern(100, static_cast<std::uint8_t>(kSwallowed + i))) << i;
}

}  // namespace
}  // namespace vorlane::dcps

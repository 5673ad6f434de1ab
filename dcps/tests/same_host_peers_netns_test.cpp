// Same-host pairing beside the Cyclone DDS and Fast DDS peer programs, inside a private network
// namespace: their participants run on this host too, yet only our own participants are paired over
// shared memory; theirs keep every sample on the network, in both directions.
//
// The host bytes of a prefix (0-3) are all that tells "this host" here, and the peers choose theirs
// their own way (Cyclone DDS anew for every process). Our runtimes therefore take the host bytes of the
// very peer they face, so that nothing but the vendor keeps that peer out of the pairing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "loopback_runtime.hpp"
#include "netns_util.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/dcps/same_host.hpp"
#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/testing/peers.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::dcps {
namespace {

using namespace netns;
namespace peers = testing::peers;

constexpr rtps::VendorId kCyclone{{0x01, 0x10}};
constexpr rtps::VendorId kFastdds{{0x01, 0x0F}};

struct Vendor {
  const char* name;
  rtps::VendorId id;
  std::vector<std::string> pub, sub;
  bool fastdds;
};

Vendor cyclone() {
  return {"Cyclone DDS", kCyclone, {peers::kCyclonePub}, {peers::kCycloneSub}, false};
}
Vendor fastdds() {
  return {"Fast DDS", kFastdds, {peers::kFastddsBlob, "pub"}, {peers::kFastddsBlob, "sub"}, true};
}

std::vector<std::string> with(std::vector<std::string> base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more);
  return base;
}

testing::ProcessOptions peer_options(const Vendor& v) {
  testing::ProcessOptions o;
  o.timeout = 120s;
  if (v.fastdds)
    o.env_set["FASTRTPS_DEFAULT_PROFILES_FILE"] = std::string(peers::kConfigDir) + "/fastdds/fastdds-lo.xml";
  else
    o.env_set["CYCLONEDDS_URI"] = kCycloneUnicast;
  return o;
}

UserWriterConfig blob_writer(const std::string& topic) {
  UserWriterConfig w;
  w.topic_name = topic;
  w.type_name = "peers::Blob";
  return w;
}

UserReaderConfig blob_reader(const std::string& topic) {
  UserReaderConfig r;
  r.topic_name = topic;
  r.type_name = "peers::Blob";
  return r;
}

// One of ours, on the host the peer's prefix names.
std::shared_ptr<DcpsRuntime> ours_beside(const rtps::GuidPrefix& peer) {
  auto prefix = make_participant_guid_prefix();
  std::copy_n(peer.bytes.begin(), 4, prefix.bytes.begin());
  return *DcpsRuntime::start(0, prefix, loopback_config(false));
}

std::size_t readers_matched(DcpsRuntime& rt, rtps::EntityId w) {
  auto slot = rt.writer_slot(w);
  std::lock_guard lock(slot->mutex);
  return slot->writer.reader_proxies().size();
}

std::size_t writers_matched(DcpsRuntime& rt, rtps::EntityId r) {
  auto slot = rt.reader_slot(r);
  std::lock_guard lock(slot->mutex);
  return slot->reader.writer_states().size();
}

// A peers::Blob as the peers decode it: its CDR body, a u32 length and then the bytes.
std::vector<std::uint8_t> sample(int i) {
  const auto n = static_cast<std::uint32_t>(64 + i);
  std::vector<std::uint8_t> b(4 + n);
  std::memcpy(b.data(), &n, 4);
  for (std::size_t k = 4; k < b.size(); ++k)
    b[k] = static_cast<std::uint8_t>(k * 7 + static_cast<std::size_t>(i));
  return b;
}

void never_paired_with(const Vendor& v) {
  SCOPED_TRACE(v.name);
  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);  // only this inner run, a process of its own, sees it
  constexpr int kCount = 30;
  const std::string out_topic = "SameHostOut", in_topic = "SameHostIn";

  // Their reader takes what our writer writes; their writer waits for our reader, then writes.
  testing::BackgroundProcess sub(
      with(v.sub, {"-t", out_topic, "-n", std::to_string(kCount), "-T", "100", "-q"}), peer_options(v));
  testing::BackgroundProcess pub(
      with(v.pub, {"-t", in_topic, "-n", std::to_string(kCount), "-i", "20", "-w", "90", "-q"}),
      peer_options(v));

  // Where they are, as their announcements tell it.
  std::optional<rtps::GuidPrefix> sub_prefix, pub_prefix;
  {
    auto probe = *DcpsRuntime::start(0, make_participant_guid_prefix(), loopback_config(false));
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& s : probe->discovered_subscriptions())
            if (s.topic_name == out_topic) sub_prefix = s.endpoint_guid.prefix;
          for (const auto& p : probe->discovered_publications())
            if (p.topic_name == in_topic) pub_prefix = p.endpoint_guid.prefix;
          return sub_prefix && pub_prefix;
        },
        30s))
        << "sub:\n"
        << sub.current_err() << "\npub:\n"
        << pub.current_err();
    probe->shutdown();
  }

  // Our writer with its own reader beside their reader; our reader with its own writer beside theirs.
  auto w_rt = ours_beside(*sub_prefix), wr_rt = ours_beside(*sub_prefix);
  auto r_rt = ours_beside(*pub_prefix), rw_rt = ours_beside(*pub_prefix);
  ASSERT_TRUE(same_host_prefix(w_rt->guid_prefix(), *sub_prefix));
  ASSERT_TRUE(same_host_prefix(r_rt->guid_prefix(), *pub_prefix));
  const auto w = *w_rt->register_user_writer_kind(blob_writer(out_topic), false);
  auto [wr, wr_rx] = *wr_rt->register_user_reader_kind(blob_reader(out_topic), false);
  auto [r, r_rx] = *r_rt->register_user_reader_kind(blob_reader(in_topic), false);
  const auto rw = *rw_rt->register_user_writer_kind(blob_writer(in_topic), false);
  const rtps::Guid wg{w_rt->guid_prefix(), w}, wrg{wr_rt->guid_prefix(), wr};
  const rtps::Guid rg{r_rt->guid_prefix(), r}, rwg{rw_rt->guid_prefix(), rw};

  ASSERT_TRUE(eventually(
      [&] {
        return readers_matched(*w_rt, w) == 2 && readers_matched(*rw_rt, rw) == 1 &&
               writers_matched(*r_rt, r) == 2 && writers_matched(*wr_rt, wr) == 1;
      },
      40s))
      << "our writer matched " << readers_matched(*w_rt, w) << " readers, our reader "
      << writers_matched(*r_rt, r) << " writers\nsub:\n"
      << sub.current_err() << "\npub:\n"
      << pub.current_err();
  // Our own pairs bind; wait until both consumers are there, so that what follows is decided.
  ASSERT_TRUE(eventually(
      [&] {
        return w_rt->same_host_pairs().ready_owner_segment(wg, wrg) != nullptr &&
               rw_rt->same_host_pairs().ready_owner_segment(rwg, rg) != nullptr;
      },
      30s));

  const auto& shm = monitor::transport_metrics("shm");
  const auto shm_received = shm.packets_received->value();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(w_rt->write_user_sample(w, sample(i)));
    ASSERT_TRUE(rw_rt->write_user_sample(rw, sample(i)));
  }

  // Their reader has every sample of ours, over the network.
  EXPECT_TRUE(sub.wait_for_output("summary got=" + std::to_string(kCount), 60s))
      << sub.current_out() << sub.current_err();
  // Ours has every sample of theirs and of our own writer, each exactly once.
  std::map<rtps::GuidPrefix, int> from;
  const auto got = test::receive(r_rx, 2 * kCount, 60s);
  for (const auto& s : got) {
    const auto g = rtps::Guid::from_bytes(s.writer_guid);
    ++from[g.prefix];
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(2 * kCount)) << pub.current_err();
  EXPECT_EQ(from[*pub_prefix], kCount) << "samples from their writer";
  EXPECT_EQ(from[rw_rt->guid_prefix()], kCount) << "samples from our own writer";
  const auto own = test::receive(wr_rx, kCount, 60s);
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const auto p = own[i].payload();
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), sample(i)) << i;
  }
  // Our two streams went through the segments.
  EXPECT_GE(shm.packets_received->value() - shm_received, static_cast<std::uint64_t>(2 * kCount));

  // Each of ours holds exactly the one pair with our other participant; none with theirs.
  const std::set<rtps::GuidPrefix> ours = {w_rt->guid_prefix(), wr_rt->guid_prefix(), r_rt->guid_prefix(),
                                           rw_rt->guid_prefix()};
  const std::pair<DcpsRuntime*, std::pair<rtps::Guid, rtps::Guid>> expected[] = {
      {w_rt.get(), {wg, wrg}}, {wr_rt.get(), {wg, wrg}}, {r_rt.get(), {rwg, rg}}, {rw_rt.get(), {rwg, rg}}};
  for (const auto& [rt, pair] : expected) {
    const auto pairs = rt->same_host_pairs().snapshot();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].key.writer, pair.first);
    EXPECT_EQ(pairs[0].key.reader, pair.second);
    EXPECT_TRUE(std::holds_alternative<ShmBound>(pairs[0].state));
    for (const auto& e : pairs)
      EXPECT_TRUE(ours.contains(e.key.writer.prefix) && ours.contains(e.key.reader.prefix));
  }
  for (auto* rt : {w_rt.get(), wr_rt.get(), r_rt.get(), rw_rt.get()}) rt->shutdown();
}

void never_paired_in_namespace(const Vendor& v, const char* test_name) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM(v.pub[0]);
    VORLANE_REQUIRE_PROGRAM(v.sub[0]);
    run_in_namespace(test_name, 180s);
    return;
  }
  never_paired_with(v);
}

TEST(SameHostPeers, CycloneOnThisHostIsNeverPairedAndKeepsEverySample) {
  never_paired_in_namespace(cyclone(), "SameHostPeers.CycloneOnThisHostIsNeverPairedAndKeepsEverySample");
}

TEST(SameHostPeers, FastDdsOnThisHostIsNeverPairedAndKeepsEverySample) {
  never_paired_in_namespace(fastdds(), "SameHostPeers.FastDdsOnThisHostIsNeverPairedAndKeepsEverySample");
}

}  // namespace
}  // namespace vorlane::dcps

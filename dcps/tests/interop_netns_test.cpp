// Discovery against Cyclone DDS's ddsperf, inside a private network namespace holding only lo, so
// that no DDS packet can reach a real interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "netns_util.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;

using namespace netns;

struct Mode {
  const char* name;
  const char* cyclone_uri;
  bool multicast;
};

void discover_ddsperf(const Mode& mode) {
  SCOPED_TRACE(mode.name);
  testing::ProcessOptions peer;
  peer.env_set["CYCLONEDDS_URI"] = mode.cyclone_uri;
  peer.timeout = 60s;
  // A subscriber (reader on DDSPerfRDataKS) and a slow publisher (writer on it): both ends to match.
  testing::BackgroundProcess sub({"ddsperf", "-D", "40", "sub"}, peer);
  testing::BackgroundProcess pub({"ddsperf", "-D", "40", "pub", "1Hz"}, peer);

  const RuntimeConfig cfg = loopback_config(mode.multicast);
  const auto started = std::chrono::steady_clock::now();
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), cfg);
  UserWriterConfig w;
  w.topic_name = "DDSPerfRDataKS";
  w.type_name = "KeyedSeq";
  const auto wid = *rt->register_user_writer_kind(w, true);
  UserReaderConfig r;
  r.topic_name = "DDSPerfRDataKS";
  r.type_name = "KeyedSeq";
  const auto rid = rt->register_user_reader_kind(r, true)->first;

  ASSERT_TRUE(eventually(
      [&] {
        auto ws = rt->writer_slot(wid);
        auto rs = rt->reader_slot(rid);
        std::scoped_lock lock(ws->mutex, rs->mutex);
        return !ws->writer.reader_proxies().empty() && !rs->reader.writer_states().empty();
      },
      20s))
      << "participants seen: " << rt->discovered_participants().size();
  std::fprintf(stderr, "[interop] %s: first match after %lld ms\n", mode.name,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count()));
  // One peer can hold both matched endpoints, so the second may still be on its way.
  EXPECT_TRUE(eventually(
      [&] {
        std::size_t cyclone = 0;
        for (const auto& p : rt->discovered_participants())
          if (p.vendor_id == rtps::VendorId{{0x01, 0x10}}) ++cyclone;
        return cyclone == 2;
      },
      10s))
      << rt->discovered_participants().size() << " participants";
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& p : rt->discovered_publications())
          if (p.topic_name == "DDSPerfRDataKS" && p.type_name == "KeyedSeq" &&
              p.reliability.kind == rtps::ReliabilityKind::Reliable)
            return true;
        return false;
      },
      10s));

  // A clean exit is normally seen at once (Cyclone disposes its participant), but a peer slowed by a
  // loaded machine may be killed before its farewell leaves; then the lease (10 s) decides. Either way
  // it must go, and the time it took is printed.
  const auto farewell = std::chrono::steady_clock::now();
  sub.stop(SIGINT, 5000ms);
  ASSERT_TRUE(eventually([&] { return rt->discovered_participants().size() == 1; }, 20s));
  std::fprintf(stderr, "[interop] %s: clean exit forgotten after %lld ms\n", mode.name,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - farewell)
                                          .count()));
  pub.stop(SIGKILL, 5000ms);
  ASSERT_TRUE(eventually([&] { return rt->discovered_participants().empty(); }, 20s));
  auto ws = rt->writer_slot(wid);
  std::lock_guard lock(ws->mutex);
  EXPECT_TRUE(ws->writer.reader_proxies().empty());
}

TEST(CycloneInterop, DdsperfAndWeDiscoverEachOther) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM("ddsperf");
    run_in_namespace("CycloneInterop.DdsperfAndWeDiscoverEachOther");
    return;
  }
  for (const Mode& m :
       {Mode{"unicast", kCycloneUnicast, false}, Mode{"multicast on lo", kCycloneMulticast, true}})
    discover_ddsperf(m);
}

// A host on an isolated network has no default route, and one on two networks has a default route
// into one of them only. On its defaults the participant joins and announces on every interface, so
// it hears a Cyclone DDS peer on a veth network, a participant on lo and it find each other, and what it
// announces is an address the veth network can reach, not loopback.
TEST(CycloneInterop, OnItsDefaultsPeersOnEveryInterfaceFindUsWithoutADefaultRoute) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM("ddsperf");
    run_in_namespace("CycloneInterop.OnItsDefaultsPeersOnEveryInterfaceFindUsWithoutADefaultRoute", 90s,
                     "ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
                     "ip addr add 10.9.0.2/24 dev v1 && ip link set v0 up && ip link set v1 up");
    return;
  }
  testing::ProcessOptions peer;
  peer.env_set["CYCLONEDDS_URI"] =
      "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"v1\" multicast=\"true\"/>"
      "</Interfaces></General><Tracing><Verbosity>none</Verbosity></Tracing></Domain></CycloneDDS>";
  peer.timeout = 60s;
  testing::BackgroundProcess pub({"ddsperf", "-D", "30", "pub", "1Hz"}, peer);

  auto on_lo = *DcpsRuntime::start(0, make_participant_guid_prefix(), loopback_config(true));
  RuntimeConfig defaults;
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), defaults);
  const auto announced = rt->participant_data().metatraffic_unicast_locator;
  ASSERT_TRUE(announced.has_value());
  EXPECT_NE(announced->ipv4()[0], 127) << "announces loopback";

  auto heard = [](DcpsRuntime& who, const rtps::GuidPrefix& of) {
    for (const auto& p : who.discovered_participants())
      if (p.participant_guid.prefix == of) return true;
    return false;
  };
  // Cyclone announces on the veth only.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& p : rt->discovered_participants())
          if (p.vendor_id == rtps::VendorId{{0x01, 0x10}}) return true;
        return false;
      },
      20s))
      << rt->discovered_participants().size() << " participants seen";
  EXPECT_TRUE(eventually([&] { return heard(*rt, on_lo->guid_prefix()); }, 20s));
  EXPECT_TRUE(eventually([&] { return heard(*on_lo, rt->guid_prefix()); }, 20s));
}

}  // namespace
}  // namespace vorlane::dcps

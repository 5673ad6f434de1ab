// What our participant really puts on the wire, read back by Wireshark's RTPS dissector: a capture of
// a run against Cyclone DDS inside a private namespace must hold our packets and no malformed one.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "netns_util.hpp"
#include "vorlane/testing/peers.hpp"
#include "vorlane/testing/temp.hpp"
#include "vorlane/testing/tshark.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

using ::vorlane::testing::tshark_fields;

using namespace netns;

// A port no participant uses; the deliberately broken packet goes there.
constexpr std::uint16_t kControlPort = 7490;
// Plain datagrams to these mark the start and the end of what the capture must hold.
constexpr std::uint16_t kProbePort = 7491;
constexpr std::uint16_t kEndPort = 7492;
// How tshark -n summarises a plain datagram to those ports.
constexpr const char* kProbeSeen = "7491 Len=1";
constexpr const char* kEndSeen = "7492 Len=1";

constexpr int kSpaced = 10;
constexpr int kBurst = 300;

// `sub_out`: what the Cyclone reader of our samples printed.
void capture_run(const std::string& file, std::string& sub_out) {
  testing::ProcessOptions capture_opts;
  capture_opts.timeout = 60s;
  // -P -l: a summary line per packet as it is captured, so that the test knows what is in the file.
  testing::BackgroundProcess capture({"tshark", "-n", "-l", "-P", "-i", "lo", "-w", file}, capture_opts);
  ASSERT_TRUE(capture.wait_for_output("Capturing on", 15s)) << capture.current_err();
  // "Capturing on" can come before packets are really taken on a loaded machine; the announcements
  // at the very start are what the test reads, so wait until a probe is seen.
  auto probe = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  ASSERT_TRUE(eventually(
      [&] {
        (void)probe.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kProbePort), std::vector<std::uint8_t>{'p'});
        return capture.wait_for_output(kProbeSeen, 100ms);
      },
      15s))
      << capture.current_out() << capture.current_err();

  testing::ProcessOptions peer;
  peer.env_set["CYCLONEDDS_URI"] = kCycloneMulticast;
  peer.timeout = 60s;
  // Samples both ways, so that our data, heartbeats and acknowledgements are in the capture too.
  testing::BackgroundProcess sub(
      {testing::peers::kCycloneSub, "-t", "CapturedOut", "-n", "0", "-T", "30", "-k", "1000"}, peer);
  testing::BackgroundProcess pub({testing::peers::kCyclonePub, "-t", "CapturedIn", "-n", "20", "-i", "50",
                                  "-w", "30", "-p", "hex:c0ffee"},
                                 peer);
  {
    // Batched writes: the burst below leaves as joined datagrams, which the dissector and Cyclone read too.
    RuntimeConfig cfg = loopback_config(true);
    cfg.write_batch = true;
    auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), cfg);
    UserWriterConfig w;
    w.topic_name = "CapturedOut";
    w.type_name = "peers::Blob";
    const auto wid = *rt->register_user_writer_kind(w, false);
    UserReaderConfig r;
    r.topic_name = "CapturedIn";
    r.type_name = "peers::Blob";
    const auto rid = rt->register_user_reader_kind(r, false)->first;
    ASSERT_TRUE(eventually(
        [&] {
          capture.collect_output();
          auto ws = rt->writer_slot(wid);
          auto rs = rt->reader_slot(rid);
          std::scoped_lock lock(ws->mutex, rs->mutex);
          return !ws->writer.reader_proxies().empty() && !rs->reader.writer_states().empty();
        },
        20s));
    // A Blob's body: u32 length, then the bytes.
    const std::vector<std::uint8_t> blob = {4, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
    for (int i = 0; i < kSpaced; ++i) {
      EXPECT_TRUE(rt->write_user_sample(wid, blob));
      std::this_thread::sleep_for(50ms);
    }
    // Back to back, each numbered, so that the reader's output shows order and gaps.
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      EXPECT_TRUE(rt->write_user_sample(wid, numbered_blob(i)));
    }
    EXPECT_TRUE(eventually(
        [&] {
          capture.collect_output();
          return sub.current_out().find("len=4 " + std::string("0000012b")) != std::string::npos;
        },
        20s))
        << sub.current_out().substr(0, 2000);
    // Heartbeats, acknowledgements and announcements of a few periods, then our farewell.
    std::this_thread::sleep_for(1000ms);
  }
  // The control: a truncated DATA that the dissector must call malformed, proving the check can fail.
  auto control = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  const std::vector<std::uint8_t> broken = {'R', 'T', 'P', 'S', 2,  5,  0xAA, 0xBB, 1,    2,    3,    4, 5,
                                            6,   7,   8,   9,   10, 11, 12,   0x15, 0x01, 0x40, 0x00, 0, 0};
  ASSERT_TRUE(control.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kControlPort), broken));
  // Everything sent before the end marker is in the file once the marker is.
  ASSERT_TRUE(control.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kEndPort), std::vector<std::uint8_t>{'e'}));
  EXPECT_TRUE(capture.wait_for_output(kEndSeen, 15s)) << capture.current_out();
  sub_out = sub.stop(SIGINT).out;
  pub.stop(SIGINT);
  capture.stop(SIGINT, 10s);
}

TEST(WireCapture, DissectorFindsNoMalformedPacketInOurTraffic) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM("tshark");
    VORLANE_REQUIRE_PROGRAM(testing::peers::kCyclonePub);
    VORLANE_REQUIRE_PROGRAM(testing::peers::kCycloneSub);
    run_in_namespace("WireCapture.DissectorFindsNoMalformedPacketInOurTraffic");
    return;
  }
  testing::TempDir dir;
  const std::string file = (dir.path() / "run.pcapng").string();
  std::string sub_out;
  capture_run(file, sub_out);
  if (HasFatalFailure()) return;

  // Cyclone read every sample of the burst, in order, once.
  std::istringstream lines(sub_out);
  std::vector<std::string> burst;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("len=4 ");
    if (line.rfind("recv ", 0) == 0 && at != std::string::npos && line.compare(at + 6, 4, "dead") != 0)
      burst.push_back(line.substr(at + 6, 8));
  }
  ASSERT_EQ(burst.size(), static_cast<std::size_t>(kBurst)) << sub_out.substr(0, 4000);
  for (int i = 0; i < kBurst; ++i) {
    char want[9];
    std::snprintf(want, sizeof want, "%08x", static_cast<unsigned>(i));
    ASSERT_EQ(burst[static_cast<std::size_t>(i)], want) << "sample " << i;
  }

  // ICMP port-unreachable quotes are the kernel's truncated copies of unicast SPDP sent to free
  // participant indices: not ours to judge.
  const auto broken =
      tshark_fields(file, "!icmp && (_ws.malformed || _ws.expert.severity == error)", "udp.dstport");
  ASSERT_FALSE(broken.empty()) << "the control packet was not flagged: the check cannot fail";
  if (std::any_of(broken.begin(), broken.end(),
                  [](const auto& p) { return p != std::to_string(kControlPort); })) {
    const auto dump = testing::run_process({"tshark", "-n", "-r", file, "-V", "-x", "-Y",
                                            "!icmp && (_ws.malformed || _ws.expert.severity == error) && "
                                            "udp.dstport != " +
                                                std::to_string(kControlPort)});
    ADD_FAILURE() << "malformed packets in our traffic:\n" << dump.out.substr(0, 20000);
  }

  const std::string ours = "rtps.vendorId == 0x01f0 && !icmp";
  const auto frames = tshark_fields(file, ours, "frame.number");
  EXPECT_GE(frames.size(), 10u);
  // The dissector reads our endpoint announcements as we meant them.
  const auto topics = tshark_fields(file, ours + " && rtps.param.topicName", "rtps.param.topicName");
  for (const char* topic : {"CapturedOut", "CapturedIn"})
    EXPECT_NE(std::find(topics.begin(), topics.end(), topic), topics.end()) << topic;
  const auto types = tshark_fields(file, ours + " && rtps.param.typeName", "rtps.param.typeName");
  EXPECT_NE(std::find(types.begin(), types.end(), "peers::Blob"), types.end());
  // User data, when the runtime puts it on the wire, is covered by the same check.
  const auto user_data =
      tshark_fields(file, ours + " && rtps.sm.id == 0x15 && !(rtps.sm.wrEntityId & 0xc0)", "frame.number");
  // The burst shared datagrams: some frame carries many user DATA submessages (up to the writer's
  // heartbeat, every eighth sample at the default depth of 32, which sends what waits).
  std::size_t most = 0;
  for (const auto& ids :
       tshark_fields(file, ours + " && rtps.sm.id == 0x15 && !(rtps.sm.wrEntityId & 0xc0)", "rtps.sm.id")) {
    std::size_t n = 0;
    for (std::size_t at = ids.find("0x15"); at != std::string::npos; at = ids.find("0x15", at + 1)) ++n;
    most = std::max(most, n);
  }
  EXPECT_GE(most, 8u) << "batched writes did not share datagrams";
  std::fprintf(stderr,
               "[interop] capture: %zu RTPS frames from us (%zu with user DATA, up to %zu DATA in one), none "
               "malformed\n",
               frames.size(), user_data.size(), most);
}

}  // namespace
}  // namespace vorlane::dcps

// Runtimes with the secure builtin endpoints: they announce them, match them with each other's, hear
// participant generic messages over their metatraffic socket, and, with no authentication plugin in
// the system, never send a handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "loopback_runtime.hpp"
#include "netns_util.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"
#include "vorlane/testing/tshark.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

using ::vorlane::testing::tshark_fields;

using namespace std::chrono_literals;
using ::vorlane::testing::eventually;
namespace ids = rtps::entity_ids;

// The plain set (with the type lookup pairs) and every secure bit.
constexpr std::uint32_t kPlainSet = 0x0000FC3F;
constexpr std::uint32_t kSecureSet = 0x0FFFFC3F;

// Away from domain 0, where the participants of other tests running at the same time live.
constexpr std::uint32_t kDomain = 5;

// The builtin endpoint set a runtime heard the participant announce (none when it has not heard it).
std::optional<std::uint32_t> set_heard(const DcpsRuntime& rt, const rtps::GuidPrefix& participant) {
  for (const auto& p : rt.discovered_participants())
    if (p.participant_guid.prefix == participant) return p.builtin_endpoint_set;
  return std::nullopt;
}

RuntimeConfig secure(const std::vector<std::uint16_t>& peer_ports = {}) {
  auto c = test::loopback(peer_ports);
  c.secure_builtin_endpoints = true;
  return c;
}

struct Matches {
  std::size_t stateless_readers = 0;
  std::size_t stateless_writers = 0;
  std::size_t volatile_readers = 0;
  std::size_t volatile_writers = 0;
  std::size_t handshakes = 0;
  discovery::SecurityReceiveCounters counters;
  bool operator==(const Matches& o) const {
    return stateless_readers == o.stateless_readers && stateless_writers == o.stateless_writers &&
           volatile_readers == o.volatile_readers && volatile_writers == o.volatile_writers &&
           handshakes == o.handshakes;
  }
};

Matches matches(const DcpsRuntime& rt) {
  Matches m;
  EXPECT_TRUE(rt.inspect_security([&](const discovery::SecurityBuiltinStack& s) {
    m = {s.stateless_writer().reader_proxies().size(),
         s.stateless_writer_proxies().size(),
         s.volatile_writer().reader_proxies().size(),
         s.volatile_reader().writer_states().size(),
         s.handshakes().size(),
         s.counters()};
  }));
  return m;
}

bool has_stack(const DcpsRuntime& rt) {
  return rt.inspect_security([](const discovery::SecurityBuiltinStack&) {});
}

// A stateless message as `from` would send it to `to`, addressed to its metatraffic port.
std::vector<std::uint8_t> stateless_datagram(DcpsRuntime& from, std::span<const std::uint8_t> payload) {
  rtps::MessageBuilder builder(65507, std::make_shared<const std::vector<rtps::Locator>>(),
                               from.guid_prefix(), rtps::kOwnVendorId);
  rtps::DataSubmessage d;
  d.reader_id = ids::kParticipantStatelessMessageReader;
  d.writer_id = ids::kParticipantStatelessMessageWriter;
  d.writer_sn = rtps::SequenceNumber{1};
  d.serialized_payload = rtps::SharedBytes(payload);
  const auto body = d.write_body(true);
  EXPECT_TRUE(
      std::holds_alternative<rtps::MessageBuilder::Added>(builder.try_add(rtps::submessage_id::kData, body)));
  return std::move(builder).finish()->bytes;
}

discovery::ParticipantGenericMessage auth_request(const rtps::GuidPrefix& from, const rtps::GuidPrefix& to) {
  discovery::ParticipantGenericMessage m;
  m.message_identity = {rtps::Guid{from, ids::kParticipant}, 1};
  m.destination_participant_guid = rtps::Guid{to, ids::kParticipant};
  m.message_class_id = "dds.sec.auth";
  m.message_data = {discovery::DataHolder{"DDS:Auth:PKI-DH:1.0+Req",
                                          {{"c.dsign_algo", "ECDSA-SHA256"}},
                                          {{"challenge1", std::vector<std::uint8_t>(32, 0x5A)}}}};
  return m;
}

TEST(SecureEndpoints, TwoRuntimesMatchThemAndHearGenericMessages) {
  auto a = *DcpsRuntime::start(kDomain, test::prefix(1), secure());
  auto b = *DcpsRuntime::start(kDomain, test::prefix(2), secure({a->metatraffic_port()}));
  ASSERT_TRUE(has_stack(*a) && has_stack(*b));

  const Matches one{1, 1, 1, 1, 0, {}};
  ASSERT_TRUE(eventually([&] { return matches(*a) == one && matches(*b) == one; }, 30s));
  // Each announced the whole secure set.
  EXPECT_EQ(set_heard(*a, b->guid_prefix()), kSecureSet);

  // A generic message from b's stateless writer, over the socket, reaches a's stateless reader and is
  // decoded there; one in big-endian CDR is refused.
  auto tx = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  const auto to_a = rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port());
  const auto payload = *discovery::encode_generic_message(auth_request(b->guid_prefix(), a->guid_prefix()));
  ASSERT_TRUE(tx.send(to_a, stateless_datagram(*b, payload)));
  ASSERT_TRUE(eventually([&] { return matches(*a).counters.stateless_decoded == 1; }, 30s));
  auto big_endian = payload;
  big_endian[1] = 0x00;
  ASSERT_TRUE(tx.send(to_a, stateless_datagram(*b, big_endian)));
  ASSERT_TRUE(eventually([&] { return matches(*a).counters.stateless_refused == 1; }, 30s));
  a->inspect_security([](const discovery::SecurityBuiltinStack& s) {
    EXPECT_EQ(s.last_refusal(), "generic_message: only CDR_LE encapsulation supported");
  });
  // Without an authentication plugin neither side started a handshake, and b heard none.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(matches(*a).handshakes, 0u);
  EXPECT_EQ(matches(*b).handshakes, 0u);
  EXPECT_EQ(matches(*b).counters.stateless_decoded, 0u);
  EXPECT_EQ(matches(*b).counters.unmatched, 0u);
}

TEST(SecureEndpoints, PlainRuntimeGetsNoSecureProxiesAndHasNoStack) {
  auto a = *DcpsRuntime::start(kDomain, test::prefix(3), secure());
  auto plain = *DcpsRuntime::start(kDomain, test::prefix(4), test::loopback({a->metatraffic_port()}));
  EXPECT_FALSE(has_stack(*plain));
  ASSERT_TRUE(eventually([&] { return set_heard(*a, plain->guid_prefix()).has_value(); }, 30s));
  ASSERT_TRUE(eventually([&] { return set_heard(*plain, a->guid_prefix()).has_value(); }, 30s));
  EXPECT_EQ(set_heard(*plain, a->guid_prefix()), kSecureSet);
  EXPECT_EQ(set_heard(*a, plain->guid_prefix()), kPlainSet);
  EXPECT_EQ(matches(*a), (Matches{0, 0, 0, 0, 0, {}}));
}

// ---- across processes ----------------------------------------------------------------------------

constexpr const char* kChildMarker = "VORLANE_SECURE_TEST_CHILD_PEER_PORT";

// Matched both ways, and the volatile-secure reader of the other participant has acknowledged our
// volatile-secure writer: its ACKNACK crossed the wire and reached the stack through the endpoint table.
bool acknowledged_by_peer(const DcpsRuntime& rt) {
  bool yes = false;
  rt.inspect_security([&](const discovery::SecurityBuiltinStack& s) {
    const auto& proxies = s.volatile_writer().reader_proxies();
    yes = s.stateless_writer().reader_proxies().size() == 1 &&
          s.volatile_reader().writer_states().size() == 1 && proxies.size() == 1 && proxies[0].acknowledged;
  });
  return yes;
}

// Run by the test below as a child process: a secure runtime that lives until it is killed.
TEST(SecureEndpointsChild, RuntimeUntilKilled) {
  const char* port = std::getenv(kChildMarker);
  if (port == nullptr) GTEST_SKIP() << "runs only as the child of SecureEndpoints.AcrossProcesses...";
  auto rt =
      *DcpsRuntime::start(kDomain, test::prefix(8), secure({static_cast<std::uint16_t>(std::stoi(port))}));
  ASSERT_TRUE(eventually([&] { return acknowledged_by_peer(*rt); }, 60s));
  std::fprintf(stderr, "child acknowledged\n");
  // Bounded: the parent kills us long before.
  for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(50ms);
}

TEST(SecureEndpoints, AcrossProcessesTheVolatileSecureEndpointsAcknowledgeEachOther) {
  auto rt = *DcpsRuntime::start(kDomain, test::prefix(7), secure());
  testing::ProcessOptions opts;
  opts.env_set[kChildMarker] = std::to_string(rt->metatraffic_port());
  opts.timeout = 120s;
  testing::BackgroundProcess child(
      {testing::self_exe_path(), "--gtest_filter=SecureEndpointsChild.RuntimeUntilKilled"}, opts);
  ASSERT_TRUE(child.wait_for_output("child acknowledged", 90s)) << child.current_err();
  ASSERT_TRUE(eventually([&] { return acknowledged_by_peer(*rt); }, 30s));
  // The child's participant announced the secure set; no handshake was started or heard on either side.
  EXPECT_EQ(set_heard(*rt, test::prefix(8)), kSecureSet);
  const auto m = matches(*rt);
  EXPECT_EQ(m.handshakes, 0u);
  EXPECT_EQ(m.counters.stateless_decoded + m.counters.stateless_refused + m.counters.unmatched, 0u);
  child.stop(SIGKILL);
}

// ---- on the wire ---------------------------------------------------------------------------------

using namespace netns;

// The deliberately broken frame goes here, where no participant listens.
constexpr std::uint16_t kControlPort = 7490;
constexpr std::uint16_t kProbePort = 7491;
constexpr std::uint16_t kEndPort = 7492;

TEST(SecureEndpointsCapture, DissectorFindsNoMalformedFrame) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM("tshark");
    run_in_namespace("SecureEndpointsCapture.DissectorFindsNoMalformedFrame");
    return;
  }
  testing::TempDir dir;
  const std::string file = (dir.path() / "secure.pcapng").string();
  {
    testing::ProcessOptions capture_opts;
    capture_opts.timeout = 60s;
    testing::BackgroundProcess capture({"tshark", "-n", "-l", "-P", "-i", "lo", "-w", file}, capture_opts);
    ASSERT_TRUE(capture.wait_for_output("Capturing on", 15s)) << capture.current_err();
    auto probe = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
    ASSERT_TRUE(eventually(
        [&] {
          (void)probe.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kProbePort), std::vector<std::uint8_t>{'p'});
          return capture.wait_for_output("7491 Len=1", 100ms);
        },
        15s))
        << capture.current_out() << capture.current_err();
    {
      auto a = *DcpsRuntime::start(kDomain, test::prefix(5), secure());
      auto b = *DcpsRuntime::start(kDomain, test::prefix(6), secure({a->metatraffic_port()}));
      const Matches one{1, 1, 1, 1, 0, {}};
      ASSERT_TRUE(eventually(
          [&] {
            capture.collect_output();
            return matches(*a) == one && matches(*b) == one;
          },
          30s));
      const auto payload =
          *discovery::encode_generic_message(auth_request(b->guid_prefix(), a->guid_prefix()));
      ASSERT_TRUE(probe.send(rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port()),
                             stateless_datagram(*b, payload)));
      ASSERT_TRUE(eventually(
          [&] {
            capture.collect_output();
            return matches(*a).counters.stateless_decoded == 1;
          },
          30s));
      std::this_thread::sleep_for(1000ms);
    }
    // The control: a truncated DATA under our vendor id, which the dissector must call malformed.
    const std::vector<std::uint8_t> broken = {'R', 'T', 'P', 'S', 2,  5,  0x01, 0xF0, 1,    2,    3,    4, 5,
                                              6,   7,   8,   9,   10, 11, 12,   0x15, 0x01, 0x40, 0x00, 0, 0};
    ASSERT_TRUE(probe.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kControlPort), broken));
    ASSERT_TRUE(probe.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kEndPort), std::vector<std::uint8_t>{'e'}));
    EXPECT_TRUE(capture.wait_for_output("7492 Len=1", 15s)) << capture.current_out();
    capture.stop(SIGINT, 10s);
  }

  const std::string ours = "rtps.vendorId == 0x01f0 && !icmp";
  const std::string flagged = ours + " && (_ws.malformed || _ws.expert.severity == error)";
  const auto broken_ports = tshark_fields(file, flagged, "udp.dstport");
  ASSERT_FALSE(broken_ports.empty()) << "the control frame was not flagged: the check cannot fail";
  if (std::any_of(broken_ports.begin(), broken_ports.end(),
                  [](const auto& p) { return p != std::to_string(kControlPort); })) {
    const auto dump = testing::run_process({"tshark", "-n", "-r", file, "-V", "-x", "-Y",
                                            flagged + " && udp.dstport != " + std::to_string(kControlPort)});
    ADD_FAILURE() << "malformed frames:\n" << dump.out.substr(0, 20000);
  }
  // The announcements carry the secure set, and the generic message went out as a stateless DATA.
  const auto sets =
      tshark_fields(file, ours + " && rtps.param.builtin_endpoint_set", "rtps.param.builtin_endpoint_set");
  ASSERT_FALSE(sets.empty());
  for (const auto& s : sets) EXPECT_EQ(s, "0x0ffffc3f");
  const std::string stateless = ours + " && rtps.sm.wrEntityId == 0x000201c3";
  EXPECT_EQ(tshark_fields(file, stateless, "frame.number").size(), 1u);
  // Wireshark's own reading of the generic message agrees with ours.
  EXPECT_EQ(tshark_fields(file, stateless, "rtps.pgm.data_holder.message_class_id"),
            std::vector<std::string>{"dds.sec.auth"});
  EXPECT_EQ(tshark_fields(file, stateless, "rtps.pgm.data_holder.class_id"),
            std::vector<std::string>{"DDS:Auth:PKI-DH:1.0+Req"});
  const auto frames = tshark_fields(file, ours, "frame.number");
  std::fprintf(stderr, "[interop] secure capture: %zu RTPS frames from us, none malformed\n", frames.size());
}

}  // namespace
}  // namespace vorlane::dcps

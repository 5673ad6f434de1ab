// Two real daemons that carry user data over the DDS transports their configuration names: what one
// takes in over CoAP, the other serves, and the transport's counters show which way it went.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "daemon_process.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClient = "coap-client-notls";
// A domain of its own, so that daemons of other tests on 127.0.0.1 never join in.
constexpr int kDomain = 41;

std::string config(const std::string& transports, const char* a_dir, const char* b_dir) {
  return "domain: " + std::to_string(kDomain) + "\ndds:\n  transports: " + transports +
         "\ntopics:\n"
         "  - dds_name: xport_a\n    dds_type: peers::Blob\n    coap_uri_path: a\n    direction: " +
         a_dir +
         "\n"
         "  - dds_name: xport_b\n    dds_type: peers::Blob\n    coap_uri_path: b\n    direction: " +
         b_dir + "\n";
}

const std::map<std::string, std::string> kEnv{
    {"VORLANE_INTERFACE", "127.0.0.1"}, {"VORLANE_PEERS", "127.0.0.1"}, {"VORLANE_NO_MULTICAST", "1"}};

std::string scrape(const test::DaemonProcess& daemon) {
  return testing::run_process({"curl", "-s", "--max-time", "5",
                               "http://127.0.0.1:" + std::to_string(daemon.admin_port()) + "/metrics"})
      .out;
}

std::uint64_t counter(const std::string& metrics, const std::string& series) {
  const auto at = metrics.find(series + " ");
  if (at == std::string::npos) return 0;
  return std::stoull(metrics.substr(at + series.size() + 1));
}

// Posts to `from` until `to` serves the same bytes: samples written before the two matched are gone.
bool crosses(test::DaemonProcess& from, test::DaemonProcess& to, const std::string& path,
             const std::string& payload) {
  const auto file = from.dir().write(path + ".bin", payload);
  std::string last;
  const bool ok = testing::eventually(
      [&] {
        const auto post = testing::run_process(
            {kClient, "-B", "5", "-m", "post", "-b", "1024", "-f", file, from.uri(path)});
        const auto got = testing::run_process({kClient, "-B", "5", "-m", "get", to.uri(path)});
        last = "post: " + post.out + post.err + " get: " + got.out + got.err;
        // coap-client ends what it prints with a newline of its own.
        return got.out == payload || got.out == payload + "\n";
      },
      40s);
  if (!ok) ADD_FAILURE() << last;
  return ok;
}

TEST(DdsTransportsEndToEnd, TwoDaemonsExchangeSamplesBothWaysOverTheTcpTheyShare) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  struct Case {
    const char* a;
    const char* b;
  };
  // The second daemon of the layered case has no UDP for user data: TCP is all the two share.
  for (const auto& c : {Case{"TCPv4", "TCPv4"}, Case{"UDPv4, TCPv4", "TCPv4"}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Both daemons run on this host: without the switch their user data would go through shared memory.
    auto env = kEnv;
    env["VORLANE_SAME_HOST_SHM"] = "0";
    test::DaemonProcess a(config(c.a, "in", "out"), env);
    ASSERT_TRUE(a.running()) << a.err();
    test::DaemonProcess b(config(c.b, "out", "in"), env);
    ASSERT_TRUE(b.running()) << b.err();

    std::string large(3000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7) % 26);
    EXPECT_TRUE(crosses(a, b, "a", "over tcp, a to b")) << a.err() << b.err();
    EXPECT_TRUE(crosses(b, a, "b", large)) << a.err() << b.err();

    for (auto* d : {&a, &b}) {
      const auto m = scrape(*d);
      EXPECT_GT(counter(m, "dds_transport_packets_sent_total{transport=\"tcp\"}"), 0u) << m;
      EXPECT_GT(counter(m, "dds_transport_packets_received_total{transport=\"tcp\"}"), 0u) << m;
    }
  }
}

// Posts `count` numbered payloads of `pad` more bytes each in one shell loop (so that they come quickly)
// and waits until the other daemon serves the last one byte for byte.
bool burst(test::DaemonProcess& from, test::DaemonProcess& to, const std::string& path, int count,
           const std::string& pad) {
  const auto script = from.dir().write(
      path + "-burst.sh", "i=0\nwhile [ $i -lt " + std::to_string(count) + " ]; do " + kClient +
                              " -B 5 -m post -e \"" + path + " sample ${i}" + pad + "\" " + from.uri(path) +
                              " >/dev/null 2>&1; i=$((i+1)); done\n");
  testing::ProcessOptions opts;
  opts.timeout = 120s;
  const auto r = testing::run_process({"sh", script}, opts);
  if (r.exit_code != 0) return false;
  const std::string last = path + " sample " + std::to_string(count - 1) + pad;
  std::string seen;
  const bool ok = testing::eventually(
      [&] {
        const auto got = testing::run_process({kClient, "-B", "5", "-m", "get", to.uri(path)});
        seen = got.out.substr(0, 40) + " (" + std::to_string(got.out.size()) + " bytes) " + got.err;
        return got.out == last || got.out == last + "\n";
      },
      40s);
  if (!ok) ADD_FAILURE() << "last served: " << seen;
  return ok;
}

TEST(DdsTransportsEndToEnd, TwoDaemonsOnOneHostExchangeUserDataThroughSharedMemory) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  testing::TempDir tmp;
  const auto not_a_dir = tmp.write("regular-file", "x");
  struct Case {
    const char* name;
    std::string tmpdir;
    bool through_shm;
  };
  const Case cases[] = {{"segments in a private TMPDIR", tmp.path().string(), true},
                        {"TMPDIR is a regular file", not_a_dir, false}};
  constexpr int kSamples = 60;
  // Samples this large outweigh everything else the writer sends over UDP while it posts them
  // (announcements, acknowledgements as a reader of the other topic), however long the burst takes.
  const std::string pad(900, 'p');
  const auto burst_bytes = static_cast<std::uint64_t>(kSamples) * pad.size();
  const std::string shm_sent = "dds_transport_packets_sent_total{transport=\"shm\"}";
  const std::string shm_received = "dds_transport_packets_received_total{transport=\"shm\"}";
  const std::string udp_sent = "dds_transport_bytes_sent_total{transport=\"udp\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = kEnv;
    env["TMPDIR"] = c.tmpdir;
    test::DaemonProcess a(config("UDPv4", "in", "out"), env);
    ASSERT_TRUE(a.running()) << a.err();
    test::DaemonProcess b(config("UDPv4", "out", "in"), env);
    ASSERT_TRUE(b.running()) << b.err();

    std::string large(3000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 11) % 26);
    ASSERT_TRUE(crosses(a, b, "a", "same host, a to b")) << a.err() << b.err();
    ASSERT_TRUE(crosses(b, a, "b", large)) << a.err() << b.err();

    // The writing daemon's UDP bytes during its own burst: its samples and heartbeats, unless the segment
    // takes them.
    std::uint64_t writer_udp[2] = {};
    int i = 0;
    for (auto [from, to, path] : {std::tuple{&a, &b, "a"}, std::tuple{&b, &a, "b"}}) {
      if (c.through_shm) {
        // A writer leaves the network for a reader only once the reader's side has attached to the
        // segment, and a slow machine may not have attached yet: wait for a sample that stays off UDP.
        const auto file = from->dir().write(std::string(path) + "-probe.bin", pad);
        EXPECT_TRUE(testing::eventually(
            [&] {
              const auto before = counter(scrape(*from), udp_sent);
              testing::run_process({kClient, "-B", "5", "-m", "post", "-f", file, from->uri(path)});
              return counter(scrape(*from), udp_sent) - before < pad.size();
            },
            30s))
            << "the pair never attached";
      }
      const auto before = counter(scrape(*from), udp_sent);
      EXPECT_TRUE(burst(*from, *to, path, kSamples, pad)) << a.err() << b.err();
      writer_udp[i++] = counter(scrape(*from), udp_sent) - before;
    }
    i = 0;
    for (auto* d : {&a, &b}) {
      const auto m = scrape(*d);
      const auto udp = writer_udp[i++];
      std::fprintf(stderr, "udp bytes sent by the writer during its burst of %llu sample bytes: %llu\n",
                   static_cast<unsigned long long>(burst_bytes), static_cast<unsigned long long>(udp));
      if (c.through_shm) {
        EXPECT_GE(counter(m, shm_sent), static_cast<std::uint64_t>(kSamples)) << m;
        EXPECT_GE(counter(m, shm_received), static_cast<std::uint64_t>(kSamples)) << m;
        EXPECT_LT(udp, burst_bytes / 2) << m;
      } else {
        EXPECT_EQ(counter(m, shm_sent), 0u) << m;
        EXPECT_EQ(counter(m, shm_received), 0u) << m;
        EXPECT_GE(udp, burst_bytes) << m;
      }
    }
  }
}

TEST(DdsTransportsEndToEnd, SharedMemoryAsTheOnlyUserTransportDelivers) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  testing::TempDir tmp;
  auto env = kEnv;
  env["TMPDIR"] = tmp.path().string();
  // Pairing would carry the data on its own; this is about the transport.
  env["VORLANE_SAME_HOST_SHM"] = "0";
  test::DaemonProcess a(config("SHM", "in", "out"), env);
  ASSERT_TRUE(a.running()) << a.err();
  test::DaemonProcess b(config("SHM", "out", "in"), env);
  ASSERT_TRUE(b.running()) << b.err();
  std::string large(3000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + (i * 5) % 26);
  EXPECT_TRUE(crosses(a, b, "a", "over shm, a to b")) << a.err() << b.err();
  EXPECT_TRUE(crosses(b, a, "b", large)) << a.err() << b.err();
  for (auto* d : {&a, &b}) {
    const auto m = scrape(*d);
    EXPECT_GT(counter(m, "dds_transport_packets_sent_total{transport=\"shm\"}"), 0u) << m;
    EXPECT_GT(counter(m, "dds_transport_packets_received_total{transport=\"shm\"}"), 0u) << m;
  }
}

TEST(DdsTransportsEndToEnd, AMisspeltTransportStopsTheStartWithAConfigError) {
  testing::TempDir dir;
  const auto file =
      dir.write("bridge.yaml", "coap:\n  bind: 127.0.0.1:0\n" + config("TCPv4, UPDv4", "in", "out"));
  testing::ProcessOptions opts;
  opts.env_set = kEnv;
  opts.timeout = 10s;
  const auto r = testing::run_process(
      {testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config", file}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("dds.transports: UPDv4"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorlane::bridge

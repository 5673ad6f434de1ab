/*
 * Tests the metric registry. Labels stay sorted by unsigned key bytes with one value per key, and
 * MetricKey orders and hashes consistently with that. Registry returns the same handle for equal
 * name and labels; counters wrap, and snapshots copy every table, help text included. Histogram
 * sorts nanosecond values into decade buckets, tracks min and max, saturates its sum, and loses
 * nothing when several threads record at once. The DDS metric sets register exact names, labels
 * and help texts, and their accessors cache per-process objects in DEFAULT_REGISTRY.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/monitor/prometheus.hpp"
#include "vorlane/monitor/registry.hpp"

namespace vorlane::monitor {
namespace {

TEST(Labels, StaySortedAndUniqueWhateverTheInsertionOrder) {
  const Labels ab = Labels().with("a", "1").with("b", "2");
  const Labels ba = Labels().with("b", "2").with("a", "1");
  // Equality ignores insertion order, because both builders end up with the same sorted pairs.
  EXPECT_EQ(ab, ba);
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab.pairs()[0].first, "a");

  // Setting "k" a second time replaces its value instead of adding a pair, so the size stays 2 and
  // "k" keeps its sorted place.
  const Labels replaced = Labels().with("k", "old").with("z", "1").with("k", "new");
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced.pairs()[0], (Labels::Pair{"k", "new"}));

  // Key bytes compare unsigned: a non-ASCII key sorts after every ASCII one.
  const Labels mixed = Labels().with("\xc3\xa9", "x").with("z", "y");
  // 0xC3 is above 'z' (0x7A) when compared unsigned. A signed char comparison would see a negative
  // value and put it first.
  EXPECT_EQ(mixed.pairs()[0].first, "z");
}

TEST(Labels, OrderComparesPairByPairWithPrefixFirst) {
  struct Case {
    Labels lower, higher;
  };
  // In order, these cases show that: empty sorts first; a prefix sorts before its extension; keys
  // are compared before values, so a=2 < b=1; the first differing pair decides, so (a=1,c=1) <
  // (a=2); and values compare bytewise, so "ab" < "b".
  const std::vector<Case> cases = {
      {Labels(), Labels().with("a", "1")},
      {Labels().with("a", "1"), Labels().with("a", "1").with("b", "1")},
      {Labels().with("a", "2"), Labels().with("b", "1")},
      {Labels().with("a", "1").with("c", "1"), Labels().with("a", "2")},
      {Labels().with("k", "a"), Labels().with("k", "b")},
      {Labels().with("k", "ab"), Labels().with("k", "b")},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.lower, c.higher) << render_labels(c.lower) << " vs " << render_labels(c.higher);
    EXPECT_GT(c.higher, c.lower);
  }
  // Keys sort by labels before names.
  EXPECT_LT((MetricKey{"z", Labels()}), (MetricKey{"a", Labels().with("k", "v")}));
  EXPECT_LT((MetricKey{"a", Labels()}), (MetricKey{"b", Labels()}));
  // The hash must follow equality, so keys built in a different label order must hash the same.
  EXPECT_EQ(hash_value(MetricKey{"n", Labels().with("a", "1").with("b", "2")}),
            hash_value(MetricKey{"n", Labels().with("b", "2").with("a", "1")}));
}

TEST(Registry, RegistrationReturnsTheSameHandleForEqualKeys) {
  Registry r;
  auto c1 = r.counter("c_total", Labels().with("a", "1").with("b", "2"));
  auto c2 = r.counter("c_total", Labels().with("b", "2").with("a", "1"));
  auto other = r.counter("c_total", Labels().with("a", "1"));
  // Equal keys give back the same shared object, so updates through either handle hit one value.
  EXPECT_EQ(c1, c2);
  EXPECT_NE(c1, other);
  c1->inc();
  c2->add(41);
  // 1 from inc() plus 41 from add() on the same counter gives 42.
  EXPECT_EQ(c2->value(), 42u);
  EXPECT_EQ(other->value(), 0u);

  auto g1 = r.gauge("g");
  // Omitting labels is the same as passing empty Labels, so both calls return one gauge.
  auto g2 = r.gauge("g", Labels());
  EXPECT_EQ(g1, g2);
  g1->set(-5);
  g2->add(2);
  // set(-5) followed by add(2) gives -3; gauges are signed and can be added to.
  EXPECT_EQ(g1->value(), -3);

  auto h1 = r.histogram("h", Labels().with("op", "x"));
  EXPECT_EQ(h1, r.histogram("h", Labels().with("op", "x")));
}

TEST(Registry, CounterWrapsOnOverflow) {
  Registry r;
  auto c = r.counter("wrap_total");
  // Counters wrap modulo 2^64: UINT64_MAX + 2 gives 1. Histogram sums saturate instead.
  c->add(UINT64_MAX);
  c->add(2);
  EXPECT_EQ(c->value(), 1u);
}

TEST(Registry, SnapshotCopiesEveryTable) {
  Registry r;
  // A fresh registry snapshots four empty tables.
  const RegistrySnapshot empty = r.snapshot();
  EXPECT_TRUE(empty.counters.empty());
  EXPECT_TRUE(empty.gauges.empty());
  EXPECT_TRUE(empty.histograms.empty());
  EXPECT_TRUE(empty.help.empty());

  r.set_help("x", "first");
  r.set_help("x", "second");
  // Help for a name with no metric is still kept. With "x" replaced, help ends up with two
  // entries: "x" holding "second" and "orphan".
  r.set_help("orphan", "no metric of this name");
  r.counter("x")->add(3);
  r.gauge("x")->set(7);  // the same name as both kinds is allowed
  r.histogram("lat")->record(5);
  const RegistrySnapshot s = r.snapshot();
  ASSERT_EQ(s.counters.size(), 1u);
  EXPECT_EQ(s.counters[0].second, 3u);
  ASSERT_EQ(s.gauges.size(), 1u);
  EXPECT_EQ(s.gauges[0].second, 7);
  ASSERT_EQ(s.histograms.size(), 1u);
  EXPECT_EQ(s.histograms[0].second.count, 1u);
  // A histogram snapshot carries its own name as well as its key.
  EXPECT_EQ(s.histograms[0].second.name, "lat");
  ASSERT_EQ(s.help.size(), 2u);
  for (const auto& [name, text] : s.help) {
    if (name == "x") {
      EXPECT_EQ(text, "second");
    }
  }
}

TEST(Registry, ConcurrentRegistrationAndUpdatesLoseNothing) {
  Registry r;
  constexpr int kThreads = 4, kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each iteration registers the key again, so the test covers concurrent lookup and insertion
      // as well as the atomic increment. 4 × 10000 must give 40000, in one table entry.
      for (int i = 0; i < kPerThread; ++i) r.counter("hits_total", Labels().with("t", "x"))->inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.counter("hits_total", Labels().with("t", "x"))->value(), std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(r.snapshot().counters.size(), 1u);
}

TEST(Histogram, ValuesFallIntoTheFirstDecadeBoundAtOrAboveThem) {
  struct Case {
    std::uint64_t ns;
    int bucket;  // -1: none
  };
  // Bucket i has an upper bound of 10^i ns, inclusive. So 0 and 1 go to bucket 0, 2 to 10 go to 1,
  // 11 goes to 2, and 999 and 1000 go to 3. 5,000,000 goes to 7 and 10^10 (10 s) goes to the last
  // bucket, 10. Larger values go to no bucket, -1, and count only in count, sum, min and max.
  const std::vector<Case> cases = {
      {0, 0},
      {1, 0},
      {2, 1},
      {10, 1},
      {11, 2},
      {999, 3},
      {1000, 3},
      {5000000, 7},
      {10000000000ULL, 10},
      {10000000001ULL, -1},
      {UINT64_MAX, -1},
  };
  for (const auto& c : cases) {
    Histogram h("h");
    h.record(c.ns);
    for (int i = 0; i < static_cast<int>(Histogram::kBuckets); ++i) {
      EXPECT_EQ(h.buckets[i], i == c.bucket ? 1u : 0u) << "value " << c.ns << " bucket " << i;
    }
    EXPECT_EQ(h.count, 1u);
    // A single record of UINT64_MAX fits the sum exactly, so no saturation shows here.
    EXPECT_EQ(h.sum, c.ns);
    EXPECT_EQ(h.min, c.ns);
    EXPECT_EQ(h.max, c.ns);
  }
}

TEST(Histogram, TracksMinMaxAndSaturatesTheSum) {
  // LabeledHistogram takes its key at construction, and snapshot() returns a Histogram named after
  // the key.
  LabeledHistogram lh(MetricKey{"lat", Labels()});
  for (std::uint64_t v : {50u, 7u, 900u}) lh.record(v);
  Histogram h = lh.snapshot();
  EXPECT_EQ(h.count, 3u);
  // 50 + 7 + 900 = 957.
  EXPECT_EQ(h.sum, 957u);
  EXPECT_EQ(h.min, 7u);
  EXPECT_EQ(h.max, 900u);
  EXPECT_EQ(h.name, "lat");
  // 957 + UINT64_MAX would wrap to 956, but the sum saturates at UINT64_MAX.
  lh.record(UINT64_MAX);
  EXPECT_EQ(lh.snapshot().sum, UINT64_MAX);
  EXPECT_EQ(lh.snapshot().max, UINT64_MAX);
}

// Several I/O threads record into one histogram: no value may be lost between them.
TEST(Histogram, ConcurrentRecordsAllCount) {
  LabeledHistogram lh(MetricKey{"lat", Labels()});
  constexpr std::uint64_t kPerThread = 20000;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&lh, t] {
      // Thread 0 records 5 ns and threads 1 to 3 record 5000, 10000 and 15000 ns, 20000 times
      // each.
      for (std::uint64_t i = 0; i < kPerThread; ++i) lh.record(t == 0 ? 5 : 5000 * t);
    });
  }
  for (auto& t : threads) t.join();
  const Histogram h = lh.snapshot();
  EXPECT_EQ(h.count, 4 * kPerThread);
  // The total is 20000 × 30005. It is exact only if no concurrent add is lost.
  EXPECT_EQ(h.sum, kPerThread * (5 + 5000 + 10000 + 15000));
  EXPECT_EQ(h.min, 5u);
  EXPECT_EQ(h.max, 15000u);
  // 5 ns goes to bucket 1 (≤10). Both 5000 and 10000 go to bucket 4 (≤10^4), hence twice
  // kPerThread. 15000 goes to bucket 5.
  EXPECT_EQ(h.buckets[1], kPerThread);
  EXPECT_EQ(h.buckets[4], 2 * kPerThread);
  EXPECT_EQ(h.buckets[5], kPerThread);
}

TEST(DdsMetricSets, RegisterExactNamesLabelsAndHelpTexts) {
  Registry r;
  // Discovery is registered without a domain and gets domain_id "0". Every family starts at 0 with
  // one fixed label set.
  register_transport_metrics(r);
  register_discovery_metrics(r);
  register_rtps_metrics(r);
  const std::string text = render_prometheus(r.snapshot());
  // The expected text is in rendered order: families sorted by name, and samples within a family
  // sorted by labels, such as kind reader before writer.
  const std::string expected =
      "# HELP dds_discovery_endpoints_known Remote writers and readers currently known through SEDP\n"
      "# TYPE dds_discovery_endpoints_known gauge\n"
      "dds_discovery_endpoints_known{domain_id=\"0\",kind=\"reader\"} 0\n"
      "dds_discovery_endpoints_known{domain_id=\"0\",kind=\"writer\"} 0\n"
      "# HELP dds_discovery_participants_known Remote participants currently known through SPDP\n"
      "# TYPE dds_discovery_participants_known gauge\n"
      "dds_discovery_participants_known{domain_id=\"0\"} 0\n"
      "# HELP dds_discovery_participants_lost_total Remote participants forgotten because their lease ran "
      "out without a goodbye\n"
      "# TYPE dds_discovery_participants_lost_total counter\n"
      "dds_discovery_participants_lost_total{domain_id=\"0\"} 0\n"
      "# HELP dds_discovery_sedp_updates_total SEDP announcements and disposals of remote publications and "
      "subscriptions received\n"
      "# TYPE dds_discovery_sedp_updates_total counter\n"
      "dds_discovery_sedp_updates_total{domain_id=\"0\",kind=\"publication\"} 0\n"
      "dds_discovery_sedp_updates_total{domain_id=\"0\",kind=\"subscription\"} 0\n"
      "# HELP dds_discovery_spdp_announcements_sent_total SPDP announcements of the local participant built "
      "for sending\n"
      "# TYPE dds_discovery_spdp_announcements_sent_total counter\n"
      "dds_discovery_spdp_announcements_sent_total{domain_id=\"0\"} 0\n"
      "# HELP dds_discovery_type_lookups_total Type lookup requests sent or answered by the participant\n"
      "# TYPE dds_discovery_type_lookups_total counter\n"
      "dds_discovery_type_lookups_total{domain_id=\"0\"} 0\n"
      "# HELP dds_discovery_unconfirmed_matches_total Matched reliable remote readers that never "
      "acknowledged "
      "and are sent no samples until they do\n"
      "# TYPE dds_discovery_unconfirmed_matches_total counter\n"
      "dds_discovery_unconfirmed_matches_total{domain_id=\"0\"} 0\n"
      "# HELP dds_rtps_acknacks_received_total ACKNACK submessages received by reliable writers\n"
      "# TYPE dds_rtps_acknacks_received_total counter\n"
      "dds_rtps_acknacks_received_total{writer_kind=\"reliable\"} 0\n"
      "# HELP dds_rtps_fragmented_samples_total Samples written that were too large for one datagram and "
      "went out in fragments\n"
      "# TYPE dds_rtps_fragmented_samples_total counter\n"
      "dds_rtps_fragmented_samples_total{writer_kind=\"reliable\"} 0\n"
      "# HELP dds_rtps_heartbeats_sent_total HEARTBEAT submessages sent by reliable writers\n"
      "# TYPE dds_rtps_heartbeats_sent_total counter\n"
      "dds_rtps_heartbeats_sent_total{writer_kind=\"reliable\"} 0\n"
      "# HELP dds_rtps_retransmits_total Samples and fragments a reliable writer sent again on request\n"
      "# TYPE dds_rtps_retransmits_total counter\n"
      "dds_rtps_retransmits_total{writer_kind=\"reliable\"} 0\n"
      "# HELP dds_rtps_samples_dropped_total Samples lost to a history limit: evicted from a keep-last "
      "writer history before every reliable reader acknowledged them, or dropped from a full reader queue\n"
      "# TYPE dds_rtps_samples_dropped_total counter\n"
      "dds_rtps_samples_dropped_total{reason=\"history_limit\",writer_kind=\"reliable\"} 0\n"
      "# HELP dds_rtps_unknown_submessages_total Received RTPS submessages of a kind this participant does "
      "not know\n"
      "# TYPE dds_rtps_unknown_submessages_total counter\n"
      "dds_rtps_unknown_submessages_total{vendor_id=\"unknown\"} 0\n"
      "# HELP dds_transport_bytes_received_total Bytes of RTPS datagrams received, by transport\n"
      "# TYPE dds_transport_bytes_received_total counter\n"
      "dds_transport_bytes_received_total{transport=\"udp\"} 0\n"
      "# HELP dds_transport_bytes_sent_total Bytes of RTPS datagrams sent, by transport\n"
      "# TYPE dds_transport_bytes_sent_total counter\n"
      "dds_transport_bytes_sent_total{transport=\"udp\"} 0\n"
      "# HELP dds_transport_packets_received_total RTPS datagrams received, by transport\n"
      "# TYPE dds_transport_packets_received_total counter\n"
      "dds_transport_packets_received_total{transport=\"udp\"} 0\n"
      "# HELP dds_transport_packets_sent_total RTPS datagrams sent, by transport\n"
      "# TYPE dds_transport_packets_sent_total counter\n"
      "dds_transport_packets_sent_total{transport=\"udp\"} 0\n"
      "# HELP dds_transport_send_errors_total RTPS datagrams a transport refused to send; SPDP probes to "
      "unused participant ports are not counted\n"
      "# TYPE dds_transport_send_errors_total counter\n"
      "dds_transport_send_errors_total{error_kind=\"io\",transport=\"udp\"} 0\n"
      "# HELP dds_transport_udp_connected_cache_evictions_total "
      "Cached connected UDP sockets closed to make room for another destination\n"
      "# TYPE dds_transport_udp_connected_cache_evictions_total counter\n"
      "dds_transport_udp_connected_cache_evictions_total{transport=\"udp\"} 0\n"
      "# HELP dds_transport_udp_connected_cache_hits_total "
      "UDP sends through an already cached connected socket\n"
      "# TYPE dds_transport_udp_connected_cache_hits_total counter\n"
      "dds_transport_udp_connected_cache_hits_total{transport=\"udp\"} 0\n"
      "# HELP dds_transport_udp_connected_cache_misses_total "
      "UDP sends that found no cached connected socket for the destination\n"
      "# TYPE dds_transport_udp_connected_cache_misses_total counter\n"
      "dds_transport_udp_connected_cache_misses_total{transport=\"udp\"} 0\n";
  EXPECT_EQ(text, expected);
}

TEST(DdsMetricSets, LiveInTheDefaultRegistryOnceCreated) {
  const TransportMetrics& t = transport_metrics();
  // The transport set is built once; every call returns the same object.
  EXPECT_EQ(&t, &transport_metrics());
  t.packets_sent->add(3);
  discovery_metrics(0).participants_known->set(2);
  rtps_metrics().heartbeats_sent->inc();
  // Registering the same key again in DEFAULT_REGISTRY returns the handle the set already holds,
  // so the values shown in the rendered text come from it.
  EXPECT_EQ(DEFAULT_REGISTRY->counter("dds_transport_packets_sent_total", Labels().with("transport", "udp")),
            t.packets_sent);
  const std::string text = render_prometheus(DEFAULT_REGISTRY->snapshot());
  EXPECT_NE(text.find("dds_transport_packets_sent_total{transport=\"udp\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("dds_discovery_participants_known{domain_id=\"0\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("dds_rtps_heartbeats_sent_total{writer_kind=\"reliable\"} 1\n"), std::string::npos);
  // Dereferencing DEFAULT_REGISTRY and calling shared() reach the same Registry.
  EXPECT_EQ(&*DEFAULT_REGISTRY, DEFAULT_REGISTRY.shared().get());
}

TEST(DdsMetricSets, DiscoveryCountsUnderTheDomainJoined) {
  const DiscoveryMetrics& seven = discovery_metrics(7);
  // Discovery sets are cached per domain id: repeated calls for 7 return one object, and 8 gets
  // its own.
  EXPECT_EQ(&seven, &discovery_metrics(7));
  EXPECT_NE(&seven, &discovery_metrics(8));
  EXPECT_EQ(seven.domain_id, 7u);
  seven.participants_lost->inc();
  // Incompatible QoS counters are created on demand, labelled by domain and policy name.
  incompatible_qos_counter(*DEFAULT_REGISTRY, 7, "RELIABILITY")->add(2);
  const std::string text = render_prometheus(DEFAULT_REGISTRY->snapshot());
  EXPECT_NE(text.find("dds_discovery_participants_lost_total{domain_id=\"7\"} 1\n"), std::string::npos);
  // Domain 8 exists only because of the lookup above, and its counters render at 0.
  EXPECT_NE(text.find("dds_discovery_participants_lost_total{domain_id=\"8\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("dds_discovery_incompatible_qos_total{domain_id=\"7\",policy=\"RELIABILITY\"} 2\n"),
            std::string::npos);
}

// DEFAULT_REGISTRY is not used here. A fresh registry covers all three sets plus a QoS counter, so
// every family present can be checked.
TEST(DdsMetricSets, EveryFamilyHasAnEnglishHelpTextWithoutDocumentReferences) {
  Registry r;
  register_transport_metrics(r);
  // Discovery is registered for domain 3 instead of the default.
  register_discovery_metrics(r, 3);
  register_rtps_metrics(r);
  incompatible_qos_counter(r, 3, "DURABILITY");
  const auto snap = r.snapshot();
  std::map<std::string, std::string> help(snap.help.begin(), snap.help.end());
  std::set<std::string> names;
  for (const auto& [key, value] : snap.counters) names.insert(std::string(key.name));
  for (const auto& [key, value] : snap.gauges) names.insert(std::string(key.name));
  // Every counter and gauge name must have help text that is non-empty, contains only printable
  // ASCII from 0x20 to 0x7E, and contains none of the listed words. Histogram names are not
  // checked.
  for (const auto& name : names) {
    ASSERT_TRUE(help.contains(name)) << name;
    const std::string& text = help[name];
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        << name << ": " << text;
    for (const char* word : {"vorlane-monitor", "Bekannte", "gedropped", "Fragmentierte", "Unbekannte"})
      EXPECT_EQ(text.find(word), std::string::npos) << name << ": " << text;
  }
}

}  // namespace
}  // namespace vorlane::monitor

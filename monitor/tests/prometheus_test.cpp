/*
 * Checks that render_prometheus turns a registry snapshot into Prometheus text: families are
 * sorted by name bytes, HELP comes before TYPE, and each counter or gauge gets one sample line
 * with its labels sorted by key. Histograms render as cumulative buckets with decade bounds from
 * 1e-9 to 1e1 seconds, then +Inf, _sum and _count. The escaping and number helpers are tested on
 * their own. The last two tests pipe the rendered text into promtool's metrics check, and they
 * first require that program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/monitor/prometheus.hpp"
#include "vorlane/monitor/registry.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::monitor {
namespace {

TEST(Prometheus, EmptySnapshotRendersNothing) {
  // An empty registry renders no header lines at all, not even a TYPE line.
  EXPECT_EQ(render_prometheus(Registry().snapshot()), "");
}

TEST(Prometheus, CountersAndGaugesRenderOneLineEach) {
  Registry r;
  // A counter that is registered but never added to still renders, with value 0.
  r.counter("c");
  // The labels are inserted as b then a but render as a then b, and UINT64_MAX prints as the full
  // unsigned decimal.
  r.counter("c", Labels().with("b", "y").with("a", "x"))->add(18446744073709551615ULL);
  // INT64_MIN is written as -max-1 because the literal 9223372036854775808 does not fit in int64.
  r.gauge("g", Labels().with("k", "b"))->set(-9223372036854775807LL - 1);
  // This gauge is registered second but renders first, because samples within a family order by
  // labels: k="a" comes before k="b".
  r.gauge("g", Labels().with("k", "a"))->set(12);
  EXPECT_EQ(render_prometheus(r.snapshot()),
            "# TYPE c counter\n"
            "c 0\n"
            "c{a=\"x\",b=\"y\"} 18446744073709551615\n"
            "# TYPE g gauge\n"
            "g{k=\"a\"} 12\n"
            "g{k=\"b\"} -9223372036854775808\n");
}

TEST(Prometheus, FamiliesSortByNameBytesAndHelpPrecedesType) {
  Registry r;
  // The bytes order these names as a, a_total, ab, b_total, because '_' is 0x5F and sorts before
  // 'b' at 0x62.
  for (const char* name : {"b_total", "ab", "a_total", "a"}) r.counter(name);
  // Help text is written raw: the backslash and quotes are not escaped.
  r.set_help("ab", "help with \\ and \"quotes\" kept as is");
  // A help entry whose name has no metric produces no output.
  r.set_help("nothing_here", "no metric, no output");
  EXPECT_EQ(render_prometheus(r.snapshot()),
            "# TYPE a counter\na 0\n"
            "# TYPE a_total counter\na_total 0\n"
            "# HELP ab help with \\ and \"quotes\" kept as is\n"
            "# TYPE ab counter\nab 0\n"
            "# TYPE b_total counter\nb_total 0\n");
}

TEST(Prometheus, NameUsedAsTwoKindsRendersOnlyTheFirstKind) {
  Registry r;
  r.counter("x")->add(1);
  r.gauge("x")->set(5);
  r.histogram("x")->record(1);
  r.gauge("y")->set(2);
  r.histogram("y")->record(1);
  // Only one TYPE line is written per name. Here the counter x hides its gauge and histogram, and
  // the gauge y hides its histogram; each name was registered in that same order.
  EXPECT_EQ(render_prometheus(r.snapshot()), "# TYPE x counter\nx 1\n# TYPE y gauge\ny 2\n");
}

TEST(Prometheus, LabelValuesAreEscaped) {
  struct Case {
    std::string value, escaped;
  };
  const std::vector<Case> cases = {
      {"\"\\\n", "\\\"\\\\\\n"},
      {"plain", "plain"},
      {"tab\tcr\r", "tab\tcr\r"},
      {"\xc3\xbc\x01", "\xc3\xbc\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_label_value(c.value), c.escaped);
  EXPECT_EQ(render_labels(Labels()), "");
  EXPECT_EQ(render_labels(Labels().with("k", "a\"b")), "{k=\"a\\\"b\"}");
  // The le label goes last, after the sorted keys, and even empty labels get braces when le is
  // added.
  EXPECT_EQ(render_labels_with_extra(Labels(), "+Inf"), "{le=\"+Inf\"}");
  EXPECT_EQ(render_labels_with_extra(Labels().with("b", "2").with("a", "1"), "1e-9"),
            "{a=\"1\",b=\"2\",le=\"1e-9\"}");
}

TEST(Prometheus, NumberFormats) {
  struct Case {
    double value;
    std::string bound, plain;
  };
  // format_bound writes exact decades in exponent form (1e-9, 1e0, 1e1) and other values as plain
  // decimals. format_plain_double never uses an exponent, and zero is "0" in both. The inputs are
  // built as nanoseconds times 1e-9, the way durations are converted.
  const std::vector<Case> cases = {
      {0.0, "0", "0"},
      {1e-9, "1e-9", "0.000000001"},
      {10 * 1e-9, "1e-8", "0.00000001"},
      {1e10 * 1e-9, "1e1", "10"},
      {1.0, "1e0", "1"},
      {0.25, "0.25", "0.25"},
      {1500 * 1e-9, "0.0000015", "0.0000015"},
      {5000000 * 1e-9, "0.005", "0.005"},
      {123456789.5, "123456789.5", "123456789.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_bound(c.value), c.bound) << c.value;
    EXPECT_EQ(format_plain_double(c.value), c.plain) << c.value;
  }
}

TEST(Prometheus, HistogramRendersCumulativeBucketsSumAndCount) {
  Registry r;
  // 5,000,000 ns is 0.005 s, which lands in the 1e-2 bucket. Because buckets are cumulative, every
  // bound from 1e-2 upward shows 1.
  r.histogram("h")->record(5000000);  // 5 ms
  // A histogram with no records still renders every bucket at 0. Its own labels come before le,
  // and _sum and _count keep the labels without le.
  r.histogram("lat", Labels().with("op", "w"));
  EXPECT_EQ(render_prometheus(r.snapshot()),
            "# TYPE h histogram\n"
            "h_bucket{le=\"1e-9\"} 0\n"
            "h_bucket{le=\"1e-8\"} 0\n"
            "h_bucket{le=\"1e-7\"} 0\n"
            "h_bucket{le=\"1e-6\"} 0\n"
            "h_bucket{le=\"1e-5\"} 0\n"
            "h_bucket{le=\"1e-4\"} 0\n"
            "h_bucket{le=\"1e-3\"} 0\n"
            "h_bucket{le=\"1e-2\"} 1\n"
            "h_bucket{le=\"1e-1\"} 1\n"
            "h_bucket{le=\"1e0\"} 1\n"
            "h_bucket{le=\"1e1\"} 1\n"
            "h_bucket{le=\"+Inf\"} 1\n"
            "h_sum 0.005\n"
            "h_count 1\n"
            "# TYPE lat histogram\n"
            "lat_bucket{op=\"w\",le=\"1e-9\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-8\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-7\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-6\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-5\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-4\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-3\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-2\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e-1\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e0\"} 0\n"
            "lat_bucket{op=\"w\",le=\"1e1\"} 0\n"
            "lat_bucket{op=\"w\",le=\"+Inf\"} 0\n"
            "lat_sum{op=\"w\"} 0\n"
            "lat_count{op=\"w\"} 0\n");
}

// The snapshot is built by hand so that count can differ from the bucket total.
TEST(Prometheus, CumulativeCountsSaturateAndOverflowShowsOnlyInCount) {
  RegistrySnapshot s;
  Histogram h("big");
  // UINT64_MAX plus 5 would wrap, so the cumulative count for 1e-8 must stay at UINT64_MAX.
  h.buckets[0] = UINT64_MAX;
  h.buckets[1] = 5;
  // Count 20 is more than the buckets hold. The +Inf line prints count, so values above the last
  // bound appear only there.
  h.count = 20;
  // 1500 ns renders as 0.0000015 seconds.
  h.sum = 1500;
  s.histograms.emplace_back(MetricKey{"big", Labels()}, h);
  const std::string text = render_prometheus(s);
  EXPECT_NE(text.find("big_bucket{le=\"1e-8\"} 18446744073709551615\n"), std::string::npos) << text;
  EXPECT_NE(text.find("big_bucket{le=\"+Inf\"} 20\n"), std::string::npos);
  EXPECT_NE(text.find("big_sum 0.0000015\n"), std::string::npos);
}

TEST(Prometheus, LaterHelpPairWinsForARepeatedName) {
  RegistrySnapshot s;
  s.counters.emplace_back(MetricKey{"n_total", Labels()}, 1);
  // Help is a list of pairs; when a name repeats, the later pair is the one rendered.
  s.help = {{"n_total", "old"}, {"n_total", "new"}};
  EXPECT_EQ(render_prometheus(s), "# HELP n_total new\n# TYPE n_total counter\nn_total 1\n");
}

// Feeds text to `promtool check metrics` on stdin and returns the exit code and both output
// streams.
testing::ProcessResult promtool_check(const std::string& text) {
  testing::ProcessOptions opts;
  opts.stdin_text = text;
  return testing::run_process({"promtool", "check", "metrics"}, opts);
}

TEST(Prometheus, PromtoolAcceptsTheOutput) {
  VORLANE_REQUIRE_PROGRAM("promtool");
  Registry r;
  r.set_help("requests_total", "Requests handled");
  r.counter("requests_total", Labels().with("method", "GET"))->add(3);
  // This label value contains a quote, a backslash and a newline, so promtool can parse the output
  // only if escaping is right.
  r.counter("requests_total", Labels().with("method", "POST").with("code", "2\"0\\4\n"))->add(1);
  r.set_help("queue_depth", "Items waiting, per queue");
  r.gauge("queue_depth", Labels().with("queue", "a"))->set(-4);
  r.gauge("queue_depth", Labels().with("queue", "b"))->set(7);
  r.set_help("write_latency_seconds", "Write latency");
  auto h = r.histogram("write_latency_seconds", Labels().with("topic", "t1"));
  // The values are 1 ns, 1.5 µs, 5 ms and 20 s. The last is above the 1e1 bound, so it counts only
  // in +Inf and _count.
  for (std::uint64_t v : {1ULL, 1500ULL, 5000000ULL, 20000000000ULL}) h->record(v);
  // The empty t2 histogram must lint clean as well.
  r.histogram("write_latency_seconds", Labels().with("topic", "t2"));

  const std::string text = render_prometheus(r.snapshot());
  auto res = promtool_check(text);
  // Exit 0 with no output: neither parse errors (exit 1) nor lint findings (exit 3).
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err << "\n--- input ---\n" << text;
  EXPECT_EQ(res.out + res.err, "") << text;
}

TEST(Prometheus, PromtoolParsesTheDdsMetricSets) {
  VORLANE_REQUIRE_PROGRAM("promtool");
  Registry r;
  // All three DDS sets are registered into a fresh registry so that their output can be linted
  // together.
  register_transport_metrics(r);
  register_discovery_metrics(r);
  register_rtps_metrics(r);
  const std::string text = render_prometheus(r.snapshot());
  auto res = promtool_check(text);
  // Scrapers lint what the daemon serves, so every family needs its help text: no finding at all.
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_EQ(res.out + res.err, "") << text;
}

}  // namespace
}  // namespace vorlane::monitor

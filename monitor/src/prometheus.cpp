/*
 * Renders a registry snapshot as Prometheus text. Entries are grouped by metric name in a sorted
 * map, so families come out in name order. Each family gets an optional HELP line, a TYPE line,
 * and its series sorted by label set. Histograms expand into cumulative _bucket lines with le
 * bounds in seconds, a +Inf bucket, a _sum in seconds and a _count. The full render and the public
 * single-purpose functions share the same label and number helpers, so every path escapes and
 * formats alike.
 */
#include "vorlane/monitor/prometheus.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace vorlane::monitor {
namespace {

enum class Kind { Counter, Gauge, Histogram };

// Points into the snapshot rather than copying from it; only the field that matches the group's
// kind is read, so the snapshot must outlive rendering.
struct Entry {
  const MetricKey* key;
  std::uint64_t counter = 0;
  std::int64_t gauge = 0;
  const Histogram* histogram = nullptr;
};

struct MetricGroup {
  Kind kind;
  std::vector<Entry> entries;
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Counter:
      return "counter";
    case Kind::Gauge:
      return "gauge";
    case Kind::Histogram:
      return "histogram";
  }
  // Reached only for a value outside the three enumerators.
  return "untyped";
}

void append_escaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void append_pairs(std::string& out, const Labels& labels) {
  bool first = true;
  for (const auto& [k, v] : labels.pairs()) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    append_escaped(out, v);
    out += '"';
  }
}

void append_labels(std::string& out, const Labels& labels) {
  if (labels.empty()) return;
  out += '{';
  append_pairs(out, labels);
  out += '}';
}

// le always comes last, after a comma only when other pairs exist. With no labels the output is
// {le="1e-9"}; with a peer label it is {peer="a",le="1e-9"}.
void append_labels_le(std::string& out, const Labels& labels, std::string_view le) {
  out += '{';
  append_pairs(out, labels);
  if (!labels.empty()) out += ',';
  out += "le=\"";
  out += le;
  out += "\"}";
}

template <typename T>
void append_integer(std::string& out, T value) {
  // 24 bytes hold the longest 64-bit integer: 20 digits for the unsigned maximum, or a sign plus
  // 19 digits for the signed minimum.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Computed once: bucket i's bound of 10^i ns is converted to seconds. For example, i=0 gives
// "1e-9" and i=10 gives "1e1".
const std::array<std::string, Histogram::kBuckets>& bucket_labels() {
  static const auto labels = [] {
    std::array<std::string, Histogram::kBuckets> out;
    for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
      out[i] = format_bound(static_cast<double>(Histogram::bucket_bound(i)) * 1e-9);
    }
    return out;
  }();
  return labels;
}

void append_histogram(std::string& out, const std::string& name, const Labels& labels, const Histogram& h) {
  const auto& les = bucket_labels();
  // Stored buckets hold per-decade counts, and the running sum makes them cumulative. Buckets
  // 2,0,3 print as 2,2,5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
    cumulative = saturating_add(cumulative, h.buckets[i]);
    out += name;
    out += "_bucket";
    append_labels_le(out, labels, les[i]);
    out += ' ';
    append_integer(out, cumulative);
    out += '\n';
  }
  out += name;
  out += "_bucket";
  // +Inf takes count rather than the running total. The two differ when values above 10 s landed
  // in no bucket.
  append_labels_le(out, labels, "+Inf");
  out += ' ';
  append_integer(out, h.count);
  out += '\n';

  out += name;
  out += "_sum";
  append_labels(out, labels);
  out += ' ';
  // The sum is stored in nanoseconds; scaling by 1e-9 reports seconds, so 1,500,000 ns prints as
  // 0.0015.
  out += format_plain_double(static_cast<double>(h.sum) * 1e-9);
  out += '\n';

  out += name;
  out += "_count";
  append_labels(out, labels);
  out += ' ';
  append_integer(out, h.count);
  out += '\n';
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped(out, value);
  return out;
}

std::string render_labels(const Labels& labels) {
  std::string out;
  append_labels(out, labels);
  return out;
}

std::string render_labels_with_extra(const Labels& labels, std::string_view le) {
  std::string out;
  append_labels_le(out, labels, le);
  return out;
}

std::string format_plain_double(double value) {
  // Both 0.0 and -0.0 compare equal to 0.0 and print as "0".
  if (value == 0.0) return "0";
  // Fixed notation of a double needs at most ~330 digits (smallest subnormal) plus sign and point.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // A conversion error also falls back to "0".
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

std::string format_bound(double seconds) {
  if (seconds == 0.0) return "0";
  // Zero, negative and non-finite values skip this test and go to plain formatting.
  if (std::isfinite(seconds) && seconds > 0.0) {
    // The rounded decimal exponent is accepted only if 10^e is within one part per million of the
    // value. For 0.001, e is -3 and the output is "1e-3". For 0.002, e is also -3, but 0.001
    // differs too much, so it prints "0.002".
    const double e = std::round(std::log10(seconds));
    if (std::fabs(std::pow(10.0, e) - seconds) < seconds * 1e-6) {
      std::string out = "1e";
      append_integer(out, static_cast<int>(e));
      return out;
    }
  }
  return format_plain_double(seconds);
}

std::string render_prometheus(const RegistrySnapshot& snapshot) {
  // Later pairs win for a name given twice, which a plain map assignment gives us.
  std::map<std::string_view, std::string_view> help;
  for (const auto& [name, text] : snapshot.help) help[name] = text;

  std::map<std::string_view, MetricGroup> groups;
  auto add = [&](Kind kind, const Entry& e) {
    // Group keys are views of names inside the snapshot, so they stay valid only as long as the
    // snapshot does.
    auto [it, inserted] = groups.try_emplace(e.key->name, MetricGroup{kind, {}});
    // A name registered as two kinds renders only as the kind seen first.
    if (it->second.kind == kind) it->second.entries.push_back(e);
  };
  for (const auto& [key, v] : snapshot.counters) add(Kind::Counter, Entry{&key, v, 0, nullptr});
  for (const auto& [key, v] : snapshot.gauges) add(Kind::Gauge, Entry{&key, 0, v, nullptr});
  for (const auto& [key, h] : snapshot.histograms) add(Kind::Histogram, Entry{&key, 0, 0, &h});

  std::string out;
  // This is only a capacity estimate: about 64 bytes per scalar line and 900 bytes for a
  // histogram's 14 lines.
  out.reserve(64 * (snapshot.counters.size() + snapshot.gauges.size()) + 900 * snapshot.histograms.size());
  for (auto& [name, group] : groups) {
    // A help text is printed only for a name that has at least one series; help entries without
    // series produce no output.
    if (auto h = help.find(name); h != help.end()) {
      out += "# HELP ";
      out += name;
      out += ' ';
      out += h->second;
      out += '\n';
    }
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += kind_name(group.kind);
    out += '\n';
    // Within one kind a label set occurs once per name, so an unstable sort is deterministic.
    std::sort(group.entries.begin(), group.entries.end(),
              [](const Entry& a, const Entry& b) { return a.key->labels < b.key->labels; });
    for (const Entry& e : group.entries) {
      const std::string& metric = e.key->name;
      switch (group.kind) {
        case Kind::Counter:
          out += metric;
          append_labels(out, e.key->labels);
          out += ' ';
          append_integer(out, e.counter);
          out += '\n';
          break;
        case Kind::Gauge:
          out += metric;
          append_labels(out, e.key->labels);
          out += ' ';
          append_integer(out, e.gauge);
          out += '\n';
          break;
        case Kind::Histogram:
          append_histogram(out, metric, e.key->labels, *e.histogram);
          break;
      }
    }
  }
  return out;
}

}  // namespace vorlane::monitor

// runtime_stamp: the DCPS runtime alone as a peers::Blob publisher or subscriber, with the same
// latency stamps and summary line as the Cyclone peer programs, so that the figures can set the
// runtime's DDS side beside Cyclone's own without the CoAP hop in between.
//
// usage: vorlane_runtime_stamp pub|sub [-d domain] [-t topic] [-n count] [-i interval_us] [-s size]
//        [-T timeout_s] [-B big_size -U big_topic -R big_readers -I big_interval_us] [-W window]
//        [-H history_depth] [-K 1]
//   pub: waits for a matched reader, settles 500 ms, writes count samples of size bytes (>= 8), the
//        first 8 bytes CLOCK_MONOTONIC ns (LE) at the write, one every interval_us (0: back to back).
//        With -W, each write first waits (at most 5 s) until fewer than window samples are still
//        unacknowledged by some matched reliable reader, as a keep-all writer blocks on a full
//        history; with a window no larger than the history depth (-H, default the runtime's), no
//        sample is overwritten before every reader has it. stderr then says
//        "flow waits=N stalls=M" (writes that waited, and waits that gave up after 5 s).
//        With -B, a second writer of the same participant writes stamped samples of big_size bytes on
//        big_topic, one every big_interval_us (0: back to back), from before the first small sample
//        until the last; it first waits for big_readers matched readers. stderr then says
//        "big written=N shm_sent=.. shm_send_errors=.." (N samples of big_size written while the small
//        ones went out; datagrams into same-host segments, and pushes that found one full).
//   sub: takes samples until count or the timeout and prints
//        "summary got=N span_ms=.. rate=../s latency n=.. p50_us=.. p99_us=.. max_us=..".
// -K 1 speaks ddsperf's default topic instead ("DDSPerfRDataKS", keyed type "KeyedSeq": u32 seq,
// @key u32 keyval, sequence<octet> baggage), so that `ddsperf sub` times our writer and `ddsperf pub`
// feeds our reader: a sample of size bytes is the 12 bytes of seq, keyval 0 and the baggage's length,
// then size - 12 bytes of baggage (the stamp, when they hold one). The subscriber then reports no
// latency, since ddsperf's samples carry no stamp of ours.
// The participant takes its interface, peers and multicast setting from the VORLANE_* environment.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorlane;

std::uint64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Options {
  std::string mode;
  std::string topic = "stamp";
  long count = 1000;
  long interval_us = 1000;
  std::size_t size = 64;
  long timeout_s = 60;
  std::uint32_t domain = 0;
  std::size_t big_size = 0;
  std::string big_topic = "stamp_big";
  long big_readers = 1;
  long big_interval_us = 0;
  long window = 0;  // 0: writes never wait
  std::size_t history_depth = 0;
  bool ddsperf = false;
};

constexpr const char* kDdsperfTopic = "DDSPerfRDataKS";
constexpr const char* kDdsperfType = "KeyedSeq";

int usage() {
  std::fprintf(
      stderr,
      "usage: vorlane_runtime_stamp pub|sub [-d domain] [-t topic] [-n count] [-i interval_us] "
      "[-s size] [-T timeout_s] [-B big_size -U big_topic -R big_readers -I big_interval_us] [-W window] "
      "[-H history_depth] [-K 1]\n");
  return 2;
}

void print_summary(long got, std::uint64_t first, std::uint64_t last, std::vector<std::uint64_t>& lat) {
  const double span = static_cast<double>(last - first) / 1e9;
  std::printf("summary got=%ld span_ms=%.1f rate=%.0f/s", got, span * 1e3,
              span > 0 ? static_cast<double>(got - 1) / span : 0.0);
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    const std::size_t n = lat.size();
    std::printf(" latency n=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f", n,
                static_cast<double>(lat[n / 2]) / 1e3, static_cast<double>(lat[(n - 1) * 99 / 100]) / 1e3,
                static_cast<double>(lat.back()) / 1e3);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// A Blob's CDR body: u32 length, then the bytes (at least 8, for the stamp).
std::vector<std::uint8_t> blob_body(std::size_t size) {
  std::vector<std::uint8_t> body(4 + std::max<std::size_t>(size, 8), 0);
  const auto len = static_cast<std::uint32_t>(body.size() - 4);
  std::memcpy(body.data(), &len, 4);
  return body;
}

bool wait_for_readers(dcps::DcpsRuntime& rt, vorlane::rtps::EntityId wid, std::size_t n,
                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      auto slot = rt.writer_slot(wid);
      std::lock_guard lock(slot->mutex);
      if (slot->writer.reader_proxies().size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Samples written that some matched reliable reader has not acknowledged yet.
std::uint64_t unacknowledged(dcps::UserWriterSlot& slot) {
  std::lock_guard lock(slot.mutex);
  const auto last = slot.writer.last_sequence_number();
  std::uint64_t most = 0;
  for (const auto& p : slot.writer.reader_proxies())
    if (p.reliable && last > p.highest_acked)
      most = std::max(most, static_cast<std::uint64_t>(last - p.highest_acked));
  return most;
}

struct FlowStats {
  long waits = 0;
  long stalls = 0;
};

// Holds the next write back while the window is full. The cap keeps a reader that stopped
// acknowledging from hanging the run; it then counts as a stall and the write goes ahead.
void wait_for_window(dcps::UserWriterSlot& slot, long window, FlowStats& stats) {
  if (window <= 0 || unacknowledged(slot) < static_cast<std::uint64_t>(window)) return;
  ++stats.waits;
  const auto cap = std::chrono::steady_clock::now() + 5s;
  while (unacknowledged(slot) >= static_cast<std::uint64_t>(window)) {
    if (std::chrono::steady_clock::now() > cap) {
      ++stats.stalls;
      return;
    }
    std::this_thread::sleep_for(50us);
  }
}

int publish(dcps::DcpsRuntime& rt, const Options& o) {
  dcps::UserWriterConfig w;
  w.topic_name = o.ddsperf ? kDdsperfTopic : o.topic;
  w.type_name = o.ddsperf ? kDdsperfType : "peers::Blob";
  w.history_depth = o.history_depth;
  const auto wid = rt.register_user_writer_kind(w, o.ddsperf);
  if (!wid) return std::fprintf(stderr, "writer: %s\n", wid.error().debug().c_str()), 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  std::optional<vorlane::rtps::EntityId> big;
  if (o.big_size > 0) {
    dcps::UserWriterConfig bw;
    bw.topic_name = o.big_topic;
    bw.type_name = "peers::Blob";
    auto b = rt.register_user_writer_kind(bw, false);
    if (!b) return std::fprintf(stderr, "big writer: %s\n", b.error().debug().c_str()), 1;
    big = *b;
    if (!wait_for_readers(rt, *big, static_cast<std::size_t>(o.big_readers), deadline))
      return std::fprintf(stderr, "big readers not matched\n"), 1;
  }
  if (!wait_for_readers(rt, *wid, 1, deadline)) return std::fprintf(stderr, "no reader matched\n"), 1;
  std::fprintf(stderr, "matched\n");
  std::this_thread::sleep_for(500ms);
  // The big writer runs from before the first small sample until after the last, so that every small
  // one goes out while a big one is being sent.
  std::atomic<bool> small_done{false};
  std::atomic<long> big_written{0};
  std::atomic<bool> big_started{false};
  std::thread big_thread;
  if (big) {
    big_thread = std::thread([&] {
      auto body = blob_body(o.big_size);
      const std::uint64_t begin = mono_ns();
      for (long i = 0; !small_done.load(); ++i) {
        if (o.big_interval_us > 0) {
          const std::uint64_t due =
              begin + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(o.big_interval_us) * 1000;
          while (mono_ns() < due && !small_done.load()) std::this_thread::sleep_for(1ms);
          if (small_done.load()) break;
        }
        const std::uint64_t stamp = mono_ns();
        std::memcpy(body.data() + 4, &stamp, 8);
        big_started = true;
        if (auto r = rt.write_user_sample(*big, body); !r) {
          std::fprintf(stderr, "big write: %s\n", r.error().debug().c_str());
          break;
        }
        ++big_written;
      }
    });
    // The first big sample is on its way before the first small one.
    while (!big_started.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  // Blob: u32 length, stamp at 4. KeyedSeq: seq at 0, keyval 0 at 4, baggage length at 8, stamp at 12.
  std::vector<std::uint8_t> body;
  std::size_t stamp_at = 4;
  if (o.ddsperf) {
    body.assign(std::max<std::size_t>(o.size, 12), 0);
    const auto baggage = static_cast<std::uint32_t>(body.size() - 12);
    std::memcpy(body.data() + 8, &baggage, 4);
    stamp_at = baggage >= 8 ? 12 : 0;
  } else {
    body = blob_body(o.size);
  }
  const auto slot = rt.writer_slot(*wid);
  FlowStats flow;
  const std::uint64_t start = mono_ns();
  for (long i = 0; i < o.count; ++i) {
    if (o.interval_us > 0) {
      const std::uint64_t due =
          start + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(o.interval_us) * 1000;
      const std::uint64_t now = mono_ns();
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
    wait_for_window(*slot, o.window, flow);
    const std::uint64_t stamp = mono_ns();
    if (o.ddsperf) {
      const auto seq = static_cast<std::uint32_t>(i);
      std::memcpy(body.data(), &seq, 4);
    }
    if (stamp_at != 0) std::memcpy(body.data() + stamp_at, &stamp, 8);
    // KeyedSeq's one instance (keyval 0) has the all-zero key hash.
    if (auto r = o.ddsperf ? rt.write_user_sample_keyed(*wid, body, dcps::KeyHash{}, std::nullopt)
                           : rt.write_user_sample(*wid, body);
        !r) {
      std::fprintf(stderr, "write: %s\n", r.error().debug().c_str());
      small_done = true;
      if (big_thread.joinable()) big_thread.join();
      return 1;
    }
  }
  small_done = true;
  if (big_thread.joinable()) big_thread.join();
  if (o.window > 0) std::fprintf(stderr, "flow waits=%ld stalls=%ld\n", flow.waits, flow.stalls);
  if (const auto& shm = vorlane::monitor::transport_metrics("shm"); !big && shm.packets_sent->value() > 0)
    std::fprintf(stderr, "shm_sent=%llu shm_send_errors=%llu\n",
                 static_cast<unsigned long long>(shm.packets_sent->value()),
                 static_cast<unsigned long long>(shm.send_errors->value()));
  if (big) {
    // How much of the run the same-host segments carried, and how often a full one sent a pair back
    // to the network.
    const auto& shm = vorlane::monitor::transport_metrics("shm");
    std::fprintf(stderr, "big written=%ld shm_sent=%llu shm_send_errors=%llu\n", big_written.load(),
                 static_cast<unsigned long long>(shm.packets_sent->value()),
                 static_cast<unsigned long long>(shm.send_errors->value()));
  }
  // Lets the reliable protocol finish repairs before the participant leaves.
  std::this_thread::sleep_for(1s);
  return 0;
}

// Takes samples on the thread that receives them, as a DDS listener does: a channel would add a hand-over
// to another thread per sample, and measure that instead of the path.
class StampListener : public dcps::SampleListener {
 public:
  StampListener(bool ddsperf, long count) : ddsperf_(ddsperf) {
    lat_.reserve(static_cast<std::size_t>(count));
  }
  void on_sample(std::span<const std::uint8_t> payload, bool) override {
    const std::uint64_t now = mono_ns();
    if (payload.size() < 12) return;
    std::lock_guard lock(mutex_);
    if (got_ == 0) first_ = now;
    last_ = now;
    ++got_;
    if (ddsperf_) return;
    std::uint64_t stamp = 0;
    std::memcpy(&stamp, payload.data() + 4, 8);
    lat_.push_back(now - stamp);
  }
  long got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  void summary() {
    std::lock_guard lock(mutex_);
    print_summary(got_, first_, last_, lat_);
  }

 private:
  const bool ddsperf_;
  std::mutex mutex_;
  long got_ = 0;
  std::uint64_t first_ = 0, last_ = 0;
  std::vector<std::uint64_t> lat_;
};

int subscribe(dcps::DcpsRuntime& rt, const Options& o) {
  dcps::UserReaderConfig r;
  r.topic_name = o.ddsperf ? kDdsperfTopic : o.topic;
  r.type_name = o.ddsperf ? kDdsperfType : "peers::Blob";
  auto reader = rt.register_user_reader_kind(r, o.ddsperf);
  if (!reader) return std::fprintf(stderr, "reader: %s\n", reader.error().debug().c_str()), 1;
  auto listener = std::make_shared<StampListener>(o.ddsperf, o.count);
  rt.set_listener(reader->first, listener);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  while (listener->got() < o.count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // Taken out before the summary, so no sample arrives while it is printed.
  rt.set_listener(reader->first, nullptr);
  listener->summary();
  return listener->got() >= o.count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "-t") {
      o.topic = v;
    } else if (flag == "-d") {
      o.domain = static_cast<std::uint32_t>(std::atol(v));
    } else if (flag == "-n") {
      o.count = std::atol(v);
    } else if (flag == "-i") {
      o.interval_us = std::atol(v);
    } else if (flag == "-s") {
      o.size = static_cast<std::size_t>(std::atol(v));
    } else if (flag == "-T") {
      o.timeout_s = std::atol(v);
    } else if (flag == "-B") {
      o.big_size = static_cast<std::size_t>(std::atol(v));
    } else if (flag == "-U") {
      o.big_topic = v;
    } else if (flag == "-R") {
      o.big_readers = std::atol(v);
    } else if (flag == "-I") {
      o.big_interval_us = std::atol(v);
    } else if (flag == "-W") {
      o.window = std::atol(v);
    } else if (flag == "-H") {
      o.history_depth = static_cast<std::size_t>(std::atol(v));
    } else if (flag == "-K") {
      o.ddsperf = std::atol(v) != 0;
    } else {
      return usage();
    }
  }
  if (o.mode != "pub" && o.mode != "sub") return usage();
  auto rt = dcps::DcpsRuntime::start(o.domain, dcps::make_participant_guid_prefix(),
                                     dcps::RuntimeConfig::default_config());
  if (!rt) return std::fprintf(stderr, "start: %s\n", rt.error().debug().c_str()), 1;
  return o.mode == "pub" ? publish(**rt, o) : subscribe(**rt, o);
}

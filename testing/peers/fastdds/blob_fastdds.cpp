// blob_fastdds: Fast DDS 2.9 pub/sub for an opaque octet-sequence type, written WITHOUT fastddsgen.
// The TopicDataType below is hand-written: it registers type name "peers::Blob" and (de)serializes
// IDL `module peers { struct Blob { sequence<octet> data; }; };` as plain CDR (XCDR1, final):
//   encapsulation 00 01 00 00 (CDR_LE) | uint32 length | bytes
// so it interoperates with Cyclone's idlc-generated peers::Blob (../cyclone/Blob.idl).
//
// usage: blob_fastdds pub|sub [-d domain] [-t topic] [-n count] [-p payload] [-i interval_ms]
//                             [-w match_wait_s] [-T timeout_s] [-b] [-l] [-s] [-m] [-q] [-S settle_ms] [-L
//                             linger_ms]
//   payload: "hex:0102ff" | "file:/path" (raw bytes) | "str:text" | plain text;  -s append 4-byte BE sequence
//   number (pub) -b best-effort (default reliable), -l transient-local (default volatile) -m latency mode:
//   pub puts its CLOCK_MONOTONIC ns (LE) in the first 8 bytes of each sample, sub reports
//      p50/p99 of the receive time minus that stamp; -q no line per sample
//   sub: after the samples, "summary got=<n> span_ms=<first to last> rate=<per s>[ latency n=.. p50_us=..
//   p99_us=.. max_us=..]";
//      -n 0 receives until the timeout (or SIGINT/SIGTERM) and exits 0; "blob_fastdds sub: matched <n>
//      writer(s)" on stderr at the first match
//   -S settle_ms: after the first match, wait this long before writing (default 250; see README pitfalls)
//   -L linger_ms: pub sleeps this long after the last write (+ack wait) before deleting the writer
//   -P partition: publish / subscribe in that partition; "blob_fastdds pub|sub: incompatible qos policy=<id>"
//      goes to stderr each time the other side is refused for its QoS (pub: while waiting for a reader)
// Loopback-only transport comes from the XML profile: export
// FASTRTPS_DEFAULT_PROFILES_FILE=.../fastdds-lo.xml Exit: 0 ok, 1 no match / timeout, 2 DDS error, 3 bad
// args.
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

using Blob = std::vector<uint8_t>;

class BlobType : public TopicDataType {
 public:
  static constexpr uint32_t kMaxData = 1u << 20;  // 1 MiB payload cap for this test peer
  BlobType() {
    setName("peers::Blob");
    m_typeSize = 4 /*encap*/ + 4 /*len*/ + kMaxData + 3 /*pad*/;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);  // no XTypes TypeObject/TypeInformation announced
    auto_fill_type_information(false);
  }
  bool serialize(void* data, SerializedPayload_t* payload) override {
    const Blob& b = *static_cast<Blob*>(data);
    const uint32_t need = 8u + static_cast<uint32_t>(b.size());
    if (b.size() > kMaxData || payload->max_size < need) return false;
    uint8_t* p = payload->data;
    p[0] = 0x00;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = 0x00;  // CDR_LE, options 0
    const uint32_t n = static_cast<uint32_t>(b.size());
    std::memcpy(p + 4, &n, 4);  // host is little-endian (x86_64)
    if (n) std::memcpy(p + 8, b.data(), n);
    payload->length = need;
    payload->encapsulation = CDR_LE;
    return true;
  }
  bool deserialize(SerializedPayload_t* payload, void* data) override {
    Blob& b = *static_cast<Blob*>(data);
    if (payload->length < 8) return false;
    const uint8_t* p = payload->data;
    // representation id: 0x0000 CDR_BE, 0x0001 CDR_LE, 0x0006 CDR2_BE, 0x0007 CDR2_LE (same layout for this
    // type)
    const bool le = (p[1] & 1) != 0;
    uint32_t n = le ? (uint32_t)p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24
                    : (uint32_t)p[7] | (uint32_t)p[6] << 8 | (uint32_t)p[5] << 16 | (uint32_t)p[4] << 24;
    if (n > payload->length - 8) return false;
    b.assign(p + 8, p + 8 + n);
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data]() -> uint32_t { return 8u + static_cast<uint32_t>(static_cast<Blob*>(data)->size()); };
  }
  void* createData() override { return new Blob(); }
  void deleteData(void* data) override { delete static_cast<Blob*>(data); }
  bool getKey(void*, InstanceHandle_t*, bool) override { return false; }
};

static std::vector<uint8_t> parse_bytes(const std::string& s) {
  std::vector<uint8_t> out;
  if (s.rfind("file:", 0) == 0) {
    FILE* f = fopen(s.c_str() + 5, "rb");
    if (!f) {
      perror(s.c_str() + 5);
      exit(3);
    }
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back((uint8_t)c);
    fclose(f);
    return out;
  }
  if (s.rfind("hex:", 0) == 0) {
    const std::string h = s.substr(4);
    if (h.size() % 2) {
      fprintf(stderr, "odd hex length\n");
      exit(3);
    }
    for (size_t i = 0; i < h.size(); i += 2) out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
  }
  const std::string t = s.rfind("str:", 0) == 0 ? s.substr(4) : s;
  return std::vector<uint8_t>(t.begin(), t.end());
}

// SIGINT/SIGTERM end a subscriber's wait like the timeout: the participant is deleted, so peers hear it
// leave.
static volatile sig_atomic_t interrupted = 0;
static void on_signal(int) {
  interrupted = 1;
}

static uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

static void print_summary(int got, uint64_t first_ns, uint64_t last_ns, std::vector<uint64_t>& lat) {
  const double span_s = got > 1 ? double(last_ns - first_ns) / 1e9 : 0.0;
  printf("summary got=%d span_ms=%.1f rate=%.0f/s", got, span_s * 1e3, span_s > 0 ? (got - 1) / span_s : 0.0);
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    const size_t n = lat.size();
    printf(" latency n=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f", n, lat[n / 2] / 1e3,
           lat[size_t((n - 1) * 0.99)] / 1e3, lat[n - 1] / 1e3);
  }
  printf("\n");
  fflush(stdout);
}

static void print_hex(const std::vector<uint8_t>& b) {
  for (uint8_t c : b) printf("%02x", c);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s pub|sub [options]\n", argv[0]);
    return 3;
  }
  const std::string mode = argv[1];
  int domain = 0, count = 1, interval_ms = 10, wait_s = 10, timeout_s = 10, linger_ms = 0, settle_ms = 250;
  bool be = false, tl = false, seqno = false, stamp = false, quiet = false;
  std::string topic_name = "peers_blob", payload = "hex:00010203", partition;
  uint32_t refused = 0;
  optind = 2;
  int opt;
  while ((opt = getopt(argc, argv, "d:t:n:p:i:w:T:blsmqL:S:P:")) != -1) {
    switch (opt) {
      case 'd':
        domain = atoi(optarg);
        break;
      case 't':
        topic_name = optarg;
        break;
      case 'n':
        count = atoi(optarg);
        break;
      case 'p':
        payload = optarg;
        break;
      case 'i':
        interval_ms = atoi(optarg);
        break;
      case 'w':
        wait_s = atoi(optarg);
        break;
      case 'T':
        timeout_s = atoi(optarg);
        break;
      case 'b':
        be = true;
        break;
      case 'l':
        tl = true;
        break;
      case 's':
        seqno = true;
        break;
      case 'm':
        stamp = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'L':
        linger_ms = atoi(optarg);
        break;
      case 'S':
        settle_ms = atoi(optarg);
        break;
      case 'P':
        partition = optarg;
        break;
      default:
        return 3;
    }
  }
  auto* factory = DomainParticipantFactory::get_instance();
  // PARTICIPANT_QOS_DEFAULT picks up the is_default_profile="true" participant profile of the XML file
  // named by FASTRTPS_DEFAULT_PROFILES_FILE (or ./DEFAULT_FASTRTPS_PROFILES.xml).
  DomainParticipant* pp = factory->create_participant(domain, PARTICIPANT_QOS_DEFAULT);
  if (!pp) {
    fprintf(stderr, "create_participant failed\n");
    return 2;
  }
  TypeSupport ts(new BlobType());
  ts.register_type(pp);
  Topic* topic = pp->create_topic(topic_name, ts.get_type_name(), TOPIC_QOS_DEFAULT);
  if (!topic) {
    fprintf(stderr, "create_topic failed\n");
    return 2;
  }
  int rc = 0;
  if (mode == "pub") {
    PublisherQos pq = PUBLISHER_QOS_DEFAULT;
    if (!partition.empty()) pq.partition().push_back(partition.c_str());
    Publisher* pub = pp->create_publisher(pq);
    // The publisher's default carries the profile file's default data_writer (heartbeat period and such).
    DataWriterQos wq = pub->get_default_datawriter_qos();
    wq.reliability().kind = be ? BEST_EFFORT_RELIABILITY_QOS : RELIABLE_RELIABILITY_QOS;
    wq.durability().kind = tl ? TRANSIENT_LOCAL_DURABILITY_QOS : VOLATILE_DURABILITY_QOS;
    wq.history().kind = KEEP_ALL_HISTORY_QOS;
    DataWriter* wr = pub->create_datawriter(topic, wq);
    if (!wr) {
      fprintf(stderr, "create_datawriter failed\n");
      return 2;
    }
    if (wait_s > 0) {
      PublicationMatchedStatus st;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
      for (;;) {
        wr->get_publication_matched_status(st);
        OfferedIncompatibleQosStatus iq;
        wr->get_offered_incompatible_qos_status(iq);
        if (iq.total_count > refused) {
          refused = iq.total_count;
          fprintf(stderr, "blob_fastdds pub: incompatible qos policy=%d\n",
                  static_cast<int>(iq.last_policy_id));
        }
        if (st.current_count > 0) break;
        if (std::chrono::steady_clock::now() > deadline) {
          fprintf(stderr, "blob_fastdds pub: no reader matched on '%s' within %ds\n", topic_name.c_str(),
                  wait_s);
          rc = 1;
          goto out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      fprintf(stderr, "blob_fastdds pub: matched %d reader(s)\n", st.current_count);
      // Our writer matching the reader does not mean the remote reader has matched our writer yet;
      // a VOLATILE remote reader (Cyclone) silently misses samples written before that. Settle first.
      if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    }
    {
      std::vector<uint8_t> base = parse_bytes(payload);
      if (stamp && base.size() < 8) base.resize(8);
      for (int i = 0; i < count; i++) {
        Blob b = base;
        if (seqno) {
          b.push_back(uint8_t(i >> 24));
          b.push_back(uint8_t(i >> 16));
          b.push_back(uint8_t(i >> 8));
          b.push_back(uint8_t(i));
        }
        if (stamp) {
          const uint64_t now = mono_ns();
          for (int k = 0; k < 8; k++) b[k] = uint8_t(now >> (8 * k));
        }
        if (!wr->write(&b)) {
          fprintf(stderr, "write failed\n");
          rc = 2;
          goto out;
        }
        if (!quiet) {
          printf("sent %d len=%zu ", i, b.size());
          print_hex(b);
          printf("\n");
          fflush(stdout);
        }
        if (interval_ms > 0 && i + 1 < count)
          std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      }
      if (!be) {
        auto t0 = std::chrono::steady_clock::now();
        ReturnCode_t ack = wr->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(5, 0));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        fprintf(stderr, "blob_fastdds pub: wait_for_acknowledgments %s after %lld ms\n",
                ack == ReturnCode_t::RETCODE_OK ? "OK" : "FAILED", (long long)ms);
      }
      if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
    }
  } else if (mode == "sub") {
    SubscriberQos sq = SUBSCRIBER_QOS_DEFAULT;
    if (!partition.empty()) sq.partition().push_back(partition.c_str());
    Subscriber* sub = pp->create_subscriber(sq);
    DataReaderQos rq = DATAREADER_QOS_DEFAULT;
    rq.reliability().kind = be ? BEST_EFFORT_RELIABILITY_QOS : RELIABLE_RELIABILITY_QOS;
    rq.durability().kind = tl ? TRANSIENT_LOCAL_DURABILITY_QOS : VOLATILE_DURABILITY_QOS;
    rq.history().kind = KEEP_ALL_HISTORY_QOS;
    DataReader* rd = sub->create_datareader(topic, rq);
    if (!rd) {
      fprintf(stderr, "create_datareader failed\n");
      return 2;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int got = 0;
    bool matched = false;
    uint64_t first_ns = 0, last_ns = 0;
    std::vector<uint64_t> lat;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while ((count == 0 || got < count) && !interrupted) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // Wakes at least every 50 ms to report the first match: tests write only once the reader is there.
      const bool unread = rd->wait_for_unread_message(
          eprosima::fastrtps::Duration_t(0, (uint32_t)std::min<long long>(left, 50) * 1000000u));
      if (!matched) {
        SubscriptionMatchedStatus st;
        rd->get_subscription_matched_status(st);
        if (st.current_count > 0) {
          matched = true;
          fprintf(stderr, "blob_fastdds sub: matched %d writer(s)\n", st.current_count);
        }
      }
      RequestedIncompatibleQosStatus iq;
      rd->get_requested_incompatible_qos_status(iq);
      if (iq.total_count > refused) {
        refused = iq.total_count;
        fprintf(stderr, "blob_fastdds sub: incompatible qos policy=%d\n",
                static_cast<int>(iq.last_policy_id));
      }
      if (!unread) continue;
      Blob b;
      SampleInfo info;
      while ((count == 0 || got < count) && rd->take_next_sample(&b, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data) continue;
        const uint64_t now = mono_ns();
        if (got == 0) first_ns = now;
        last_ns = now;
        if (stamp && b.size() >= 8) {
          uint64_t t = 0;
          for (int k = 0; k < 8; k++) t |= uint64_t(b[k]) << (8 * k);
          lat.push_back(now - t);
        }
        if (!quiet) {
          printf("recv %d len=%zu ", got, b.size());
          print_hex(b);
          printf("\n");
          fflush(stdout);
        }
        got++;
      }
    }
    print_summary(got, first_ns, last_ns, lat);
    if (got < count) {
      fprintf(stderr, "blob_fastdds sub: timeout, got %d of %d\n", got, count);
      rc = 1;
    }
  } else {
    fprintf(stderr, "mode must be pub or sub\n");
    return 3;
  }
out:
  pp->delete_contained_entities();
  factory->delete_participant(pp);
  return rc;
}

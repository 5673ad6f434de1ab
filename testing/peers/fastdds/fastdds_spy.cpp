// fastdds_spy: print every participant / writer / reader that Fast DDS discovers on a domain, in the same
// line format as ../cyclone/dds_spy, so a test can check what a peer (or our daemon) announces as Fast DDS
// sees it. usage: fastdds_spy [-d domain] [-T seconds] Loopback only: run it inside a private network
// namespace, or with FASTRTPS_DEFAULT_PROFILES_FILE=fastdds-lo.xml.
#include <fastdds/rtps/builtin/data/ReaderProxyData.h>
#include <fastdds/rtps/builtin/data/WriterProxyData.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

static std::mutex out_mutex;

static void guid_str(const rtps::GUID_t& g, char out[33]) {
  for (int i = 0; i < 12; i++) sprintf(out + 2 * i, "%02x", g.guidPrefix.value[i]);
  for (int i = 0; i < 4; i++) sprintf(out + 24 + 2 * i, "%02x", g.entityId.value[i]);
}

template <typename Qos>
static void endpoint_line(const char* kind, bool gone, const rtps::GUID_t& guid, const char* topic,
                          const char* type, const Qos& qos) {
  char g[33];
  guid_str(guid, g);
  std::lock_guard<std::mutex> lock(out_mutex);
  if (gone) {
    printf("%s gone %s\n", kind, g);
  } else {
    printf("%s %s topic=\"%s\" type=\"%s\" reliability=%s durability=%d\n", kind, g, topic, type,
           qos.m_reliability.kind == RELIABLE_RELIABILITY_QOS ? "reliable" : "best-effort",
           static_cast<int>(qos.m_durability.kind));
  }
  fflush(stdout);
}

class Spy : public DomainParticipantListener {
 public:
  void on_participant_discovery(DomainParticipant*, rtps::ParticipantDiscoveryInfo&& info) override {
    using S = rtps::ParticipantDiscoveryInfo;
    const char* what = info.status == S::DISCOVERED_PARTICIPANT    ? "new"
                       : info.status == S::CHANGED_QOS_PARTICIPANT ? nullptr
                                                                   : "gone";
    if (!what) return;
    char g[33];
    guid_str(info.info.m_guid, g);
    std::lock_guard<std::mutex> lock(out_mutex);
    printf("participant %s %s\n", what, g);
    fflush(stdout);
  }
  void on_publisher_discovery(DomainParticipant*, rtps::WriterDiscoveryInfo&& info) override {
    if (info.status == rtps::WriterDiscoveryInfo::CHANGED_QOS_WRITER) return;
    endpoint_line("writer", info.status != rtps::WriterDiscoveryInfo::DISCOVERED_WRITER, info.info.guid(),
                  info.info.topicName().c_str(), info.info.typeName().c_str(), info.info.m_qos);
  }
  void on_subscriber_discovery(DomainParticipant*, rtps::ReaderDiscoveryInfo&& info) override {
    if (info.status == rtps::ReaderDiscoveryInfo::CHANGED_QOS_READER) return;
    endpoint_line("reader", info.status != rtps::ReaderDiscoveryInfo::DISCOVERED_READER, info.info.guid(),
                  info.info.topicName().c_str(), info.info.typeName().c_str(), info.info.m_qos);
  }
};

static volatile std::sig_atomic_t stop_requested = 0;
static void request_stop(int) {
  stop_requested = 1;
}

int main(int argc, char** argv) {
  int domain = 0, secs = 5, opt;
  while ((opt = getopt(argc, argv, "d:T:")) != -1) {
    switch (opt) {
      case 'd':
        domain = atoi(optarg);
        break;
      case 'T':
        secs = atoi(optarg);
        break;
      default:
        return 3;
    }
  }
  Spy spy;
  DomainParticipantQos qos = PARTICIPANT_QOS_DEFAULT;
  DomainParticipantFactory::get_instance()->get_default_participant_qos(qos);  // XML profile, if any
  DomainParticipant* p =
      DomainParticipantFactory::get_instance()->create_participant(domain, qos, &spy, StatusMask::none());
  if (!p) {
    fprintf(stderr, "create_participant failed\n");
    return 2;
  }
  // SIGTERM or SIGINT ends the wait early; the participant is still deleted cleanly (peers are told).
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!stop_requested && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DomainParticipantFactory::get_instance()->delete_participant(p);
  return 0;
}

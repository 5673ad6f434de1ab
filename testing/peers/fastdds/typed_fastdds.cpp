// typed_fastdds: a Fast DDS 2.9 participant with its type lookup client and server on, whose type comes
// from the DynamicType builder, so that the participant holds that type's TypeObjects and announces its
// TypeInformation for its endpoints. It publishes or subscribes, or learns the type of a remote endpoint
// through the type lookup service and then subscribes with it.
//
// usage: typed_fastdds pub|sub|discover [-d domain] [-t topic] [-k blob|point] [-n count] [-p hex:..]
//                      [-w match_wait_s] [-T timeout_s] [-S settle_ms] [-L linger_ms] [-q]
//   -k blob:  struct peers::Blob { sequence<octet> data; }        (default)
//   -k point: struct peers::Point { long x; string label; }        (x = sample number, label = payload text)
//   pub: waits for a reader, settles, writes count samples, waits for acknowledgements.
//   sub: prints "recv <i> len=<n> <hex>" for a Blob ("recv <i> x=<x> label=<label>" for a Point).
//   discover: creates no type of its own; on the TypeInformation a remote endpoint on the topic announces it
//      prints "typeinfo <topic> <type> minimal=<hex> complete=<hex>", asks for the type
//      (register_remote_type) and once it has it prints "resolved <name> kind=<k> members=<n> <name:kind>..."
//      and subscribes with it (the samples as in sub).
//   -i <minimal>,<complete> (28 hex digits each): discover asks, once it has met another participant (and
//      every 2 s until it has an answer), for the type of those two hashes, from whichever lookup servers it
//      has met, printing "asked <n>" each time; for peers whose announcement its listener is never told
//      about. (Fast DDS asks for the complete one.)
//   Lines "dependencies <n>" and "type_discovery ..." report what the lookup client was told.
//   -n 0 (sub, discover) receives until the timeout or SIGINT/SIGTERM and exits 0.
// Loopback-only transport from the XML profile (FASTRTPS_DEFAULT_PROFILES_FILE); the type lookup switches
// are added to that profile's participant QoS.
// Exit: 0 ok, 1 no match / timeout / type not resolved, 2 DDS error, 3 bad args.
#include <fastrtps/types/DynamicDataFactory.h>
#include <fastrtps/types/DynamicPubSubType.h>
#include <fastrtps/types/DynamicTypeBuilderFactory.h>
#include <fastrtps/types/DynamicTypeMember.h>
#include <fastrtps/types/TypeObjectFactory.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace eprosima::fastdds::dds;
namespace xt = eprosima::fastrtps::types;

static volatile sig_atomic_t interrupted = 0;
static void on_signal(int) {
  interrupted = 1;
}

static std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

static std::string id_hex(const xt::TypeIdentifier& id) {
  if (id._d() == xt::EK_MINIMAL || id._d() == xt::EK_COMPLETE)
    return hex(id.equivalence_hash(), 14) + (id._d() == xt::EK_MINIMAL ? "/min" : "/compl");
  char b[16];
  snprintf(b, sizeof b, "d=%02x", id._d());
  return b;
}

static std::vector<uint8_t> parse_bytes(const std::string& s) {
  std::vector<uint8_t> out;
  if (s.rfind("hex:", 0) == 0) {
    const std::string h = s.substr(4);
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
  }
  const std::string t = s.rfind("str:", 0) == 0 ? s.substr(4) : s;
  return std::vector<uint8_t>(t.begin(), t.end());
}

static xt::DynamicType_ptr make_type(const std::string& kind) {
  auto* f = xt::DynamicTypeBuilderFactory::get_instance();
  xt::DynamicTypeBuilder_ptr b = f->create_struct_builder();
  if (kind == "point") {
    b->set_name("peers::Point");
    b->add_member(0, "x", f->create_int32_type());
    b->add_member(1, "label", f->create_string_type());
  } else {
    b->set_name("peers::Blob");
    xt::DynamicTypeBuilder_ptr seq = f->create_sequence_builder(f->create_byte_type());
    b->add_member(0, "data", seq->build());
  }
  return b->build();
}

static const char* kind_name(xt::TypeKind k) {
  switch (k) {
    case xt::TK_STRUCTURE:
      return "struct";
    case xt::TK_SEQUENCE:
      return "sequence";
    case xt::TK_BYTE:
      return "octet";
    case xt::TK_INT32:
      return "long";
    case xt::TK_STRING8:
      return "string";
    default:
      return "other";
  }
}

static std::string describe(const xt::DynamicType_ptr& t) {
  std::map<xt::MemberId, xt::DynamicTypeMember*> members;
  t->get_all_members(members);
  std::string out =
      t->get_name() + " kind=" + kind_name(t->get_kind()) + " members=" + std::to_string(members.size());
  for (const auto& [id, m] : members) {
    xt::MemberDescriptor d;
    m->get_descriptor(&d);
    out += " " + m->get_name() + ":" + kind_name(d.get_kind());
  }
  return out;
}

// Fills a sample: a Blob's octets, or a Point's number and label.
static bool fill(xt::DynamicData* data, const std::string& kind, int i, const std::vector<uint8_t>& bytes) {
  if (kind == "point") {
    return data->set_int32_value(i, data->get_member_id_by_name("x")) == ReturnCode_t::RETCODE_OK &&
           data->set_string_value(std::string(bytes.begin(), bytes.end()),
                                  data->get_member_id_by_name("label")) == ReturnCode_t::RETCODE_OK;
  }
  xt::DynamicData* seq = data->loan_value(data->get_member_id_by_name("data"));
  if (seq == nullptr) return false;
  bool ok = true;
  for (uint8_t b : bytes) {
    xt::MemberId id;
    ok = ok && seq->insert_byte_value(b, id) == ReturnCode_t::RETCODE_OK;
  }
  data->return_loaned_value(seq);
  return ok;
}

static void print_sample(int n, xt::DynamicData* data, bool quiet) {
  if (quiet) return;
  const auto x = data->get_member_id_by_name("x");
  if (x != MEMBER_ID_INVALID) {
    int32_t v = 0;
    std::string label;
    data->get_int32_value(v, x);
    data->get_string_value(label, data->get_member_id_by_name("label"));
    printf("recv %d x=%d label=%s\n", n, v, label.c_str());
  } else {
    xt::DynamicData* seq = data->loan_value(data->get_member_id_by_name("data"));
    std::vector<uint8_t> bytes;
    if (seq != nullptr) {
      for (uint32_t k = 0; k < seq->get_item_count(); ++k) bytes.push_back(seq->get_byte_value(k));
      data->return_loaned_value(seq);
    }
    printf("recv %d len=%zu %s\n", n, bytes.size(), hex(bytes.data(), bytes.size()).c_str());
  }
  fflush(stdout);
}

struct Discovery : DomainParticipantListener {
  std::string topic;
  std::mutex mutex;
  bool asked = false;
  xt::DynamicType_ptr resolved;
  std::string resolved_name;
  bool met = false;  // another participant, whose lookup endpoints are then matched

  void on_participant_discovery(DomainParticipant*,
                                eprosima::fastrtps::rtps::ParticipantDiscoveryInfo&& info) override {
    if (info.status != eprosima::fastrtps::rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT) return;
    std::lock_guard<std::mutex> lock(mutex);
    met = true;
  }

  void ask(DomainParticipant* p, const xt::TypeInformation& info, const std::string& type_name) {
    std::function<void(const std::string&, const xt::DynamicType_ptr)> done =
        [this](const std::string& name, const xt::DynamicType_ptr type) {
          std::lock_guard<std::mutex> lock(mutex);
          resolved = type;
          resolved_name = name;
        };
    const auto rc = p->register_remote_type(info, type_name, done);
    printf("register_remote_type %d\n", static_cast<int>(rc()));
    fflush(stdout);
  }

  void on_type_information_received(DomainParticipant* p, const eprosima::fastrtps::string_255 topic_name,
                                    const eprosima::fastrtps::string_255 type_name,
                                    const xt::TypeInformation& info) override {
    if (topic_name.to_string() != topic) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (asked) return;
      asked = true;
    }
    printf("typeinfo %s %s minimal=%s complete=%s\n", topic_name.c_str(), type_name.c_str(),
           id_hex(info.minimal().typeid_with_size().type_id()).c_str(),
           id_hex(info.complete().typeid_with_size().type_id()).c_str());
    fflush(stdout);
    ask(p, info, type_name.to_string());
  }
  void on_type_dependencies_reply(DomainParticipant*, const eprosima::fastrtps::rtps::SampleIdentity&,
                                  const xt::TypeIdentifierWithSizeSeq& deps) override {
    printf("dependencies %zu\n", deps.size());
    fflush(stdout);
  }
  void on_type_discovery(DomainParticipant*, const eprosima::fastrtps::rtps::SampleIdentity&,
                         const eprosima::fastrtps::string_255& topic_name, const xt::TypeIdentifier* id,
                         const xt::TypeObject*, xt::DynamicType_ptr dyn) override {
    printf("type_discovery %s %s %s\n", topic_name.c_str(), id != nullptr ? id_hex(*id).c_str() : "-",
           dyn ? dyn->get_name().c_str() : "-");
    fflush(stdout);
  }
};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s pub|sub|discover [options]\n", argv[0]);
    return 3;
  }
  const std::string mode = argv[1];
  if (mode != "pub" && mode != "sub" && mode != "discover") {
    fprintf(stderr, "mode must be pub, sub or discover\n");
    return 3;
  }
  int domain = 0, count = 1, wait_s = 10, timeout_s = 10, settle_ms = 250, linger_ms = 0;
  bool quiet = false;
  std::string topic_name = "peers_blob", kind = "blob", payload = "hex:00010203", ask_hash;
  optind = 2;
  int opt;
  while ((opt = getopt(argc, argv, "d:t:k:n:p:w:T:S:L:qi:")) != -1) {
    switch (opt) {
      case 'd':
        domain = atoi(optarg);
        break;
      case 't':
        topic_name = optarg;
        break;
      case 'k':
        kind = optarg;
        break;
      case 'n':
        count = atoi(optarg);
        break;
      case 'p':
        payload = optarg;
        break;
      case 'w':
        wait_s = atoi(optarg);
        break;
      case 'T':
        timeout_s = atoi(optarg);
        break;
      case 'S':
        settle_ms = atoi(optarg);
        break;
      case 'L':
        linger_ms = atoi(optarg);
        break;
      case 'q':
        quiet = true;
        break;
      case 'i':
        ask_hash = optarg;
        break;
      default:
        return 3;
    }
  }
  if (!ask_hash.empty() && (ask_hash.size() != 57 || ask_hash[28] != ',')) {
    fprintf(stderr, "-i takes two hashes of 14 octets in hex, separated by a comma\n");
    return 3;
  }
  if (kind != "blob" && kind != "point") {
    fprintf(stderr, "-k must be blob or point\n");
    return 3;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  auto* factory = DomainParticipantFactory::get_instance();
  // The profile file's default participant QoS (loopback only), with the lookup service on both ways.
  factory->load_profiles();
  DomainParticipantQos pqos = factory->get_default_participant_qos();
  pqos.wire_protocol().builtin.typelookup_config.use_client = true;
  pqos.wire_protocol().builtin.typelookup_config.use_server = true;
  Discovery listener;
  listener.topic = topic_name;
  StatusMask mask = StatusMask::none();
  DomainParticipant* pp = factory->create_participant(domain, pqos, mode == "discover" ? &listener : nullptr,
                                                      mode == "discover" ? StatusMask::all() : mask);
  if (pp == nullptr) {
    fprintf(stderr, "create_participant failed\n");
    return 2;
  }
  int rc = 0;
  xt::DynamicType_ptr type;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  if (mode == "discover") {
    xt::TypeInformation asked_info;
    if (!ask_hash.empty()) {
      for (int complete = 0; complete < 2; ++complete) {
        xt::TypeIdentifier id;
        id._d(complete ? xt::EK_COMPLETE : xt::EK_MINIMAL);
        for (size_t k = 0; k < 14; ++k)
          id.equivalence_hash()[k] =
              (uint8_t)std::stoul(ask_hash.substr(29 * complete + 2 * k, 2), nullptr, 16);
        (complete ? asked_info.complete() : asked_info.minimal()).typeid_with_size().type_id(id);
      }
    }
    auto next_ask = std::chrono::steady_clock::now();
    int asks = 0;
    for (;;) {
      bool met = false;
      {
        std::lock_guard<std::mutex> lock(listener.mutex);
        met = listener.met;
      }
      if (!ask_hash.empty() && met && std::chrono::steady_clock::now() >= next_ask) {
        printf("asked %d\n", ++asks);
        listener.ask(pp, asked_info, "peers::Blob");
        next_ask = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      }
      {
        std::lock_guard<std::mutex> lock(listener.mutex);
        if (listener.resolved) {
          type = listener.resolved;
          break;
        }
      }
      if (interrupted || std::chrono::steady_clock::now() > deadline) {
        fprintf(stderr, "typed_fastdds discover: no type resolved for '%s'\n", topic_name.c_str());
        pp->delete_contained_entities();
        factory->delete_participant(pp);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    printf("resolved %s\n", describe(type).c_str());
    fflush(stdout);
  } else {
    type = make_type(kind);
    printf("type %s\n", describe(type).c_str());
    const auto* info = xt::TypeObjectFactory::get_instance()->get_type_information(type->get_name());
    (void)info;
  }
  // Registering the DynamicPubSubType puts its TypeObjects in the factory, and with them the
  // TypeInformation the endpoints announce.
  TypeSupport ts(new xt::DynamicPubSubType(type));
  ts->auto_fill_type_information(true);
  ts->auto_fill_type_object(true);
  if (ts.register_type(pp) != ReturnCode_t::RETCODE_OK) {
    fprintf(stderr, "register_type failed\n");
    return 2;
  }
  if (const auto* info = xt::TypeObjectFactory::get_instance()->get_type_information(ts.get_type_name())) {
    printf("announces minimal=%s complete=%s\n", id_hex(info->minimal().typeid_with_size().type_id()).c_str(),
           id_hex(info->complete().typeid_with_size().type_id()).c_str());
    fflush(stdout);
  }
  Topic* topic = pp->create_topic(topic_name, ts.get_type_name(), TOPIC_QOS_DEFAULT);
  if (topic == nullptr) {
    fprintf(stderr, "create_topic failed\n");
    return 2;
  }
  const std::vector<uint8_t> base = parse_bytes(payload);
  if (mode == "pub") {
    Publisher* pub = pp->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos wq = pub->get_default_datawriter_qos();
    wq.reliability().kind = RELIABLE_RELIABILITY_QOS;
    wq.history().kind = KEEP_ALL_HISTORY_QOS;
    DataWriter* wr = pub->create_datawriter(topic, wq);
    if (wr == nullptr) {
      fprintf(stderr, "create_datawriter failed\n");
      return 2;
    }
    const auto match_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    PublicationMatchedStatus st;
    for (;;) {
      wr->get_publication_matched_status(st);
      if (st.current_count > 0) break;
      if (interrupted || std::chrono::steady_clock::now() > match_deadline) {
        fprintf(stderr, "typed_fastdds pub: no reader matched on '%s' within %ds\n", topic_name.c_str(),
                wait_s);
        rc = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rc == 0) {
      fprintf(stderr, "typed_fastdds pub: matched %d reader(s)\n", st.current_count);
      if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
      for (int i = 0; i < count && rc == 0; ++i) {
        xt::DynamicData* data = xt::DynamicDataFactory::get_instance()->create_data(type);
        std::vector<uint8_t> bytes = base;
        if (kind == "blob") bytes.push_back(static_cast<uint8_t>(i));
        if (!fill(data, kind, i, bytes) || !wr->write(data)) {
          fprintf(stderr, "write failed\n");
          rc = 2;
        } else if (!quiet) {
          printf("sent %d\n", i);
          fflush(stdout);
        }
        xt::DynamicDataFactory::get_instance()->delete_data(data);
      }
      const ReturnCode_t ack = wr->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0));
      fprintf(stderr, "typed_fastdds pub: wait_for_acknowledgments %s\n",
              ack == ReturnCode_t::RETCODE_OK ? "OK" : "FAILED");
      if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
    }
  } else {
    Subscriber* sub = pp->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    DataReaderQos rq = DATAREADER_QOS_DEFAULT;
    rq.reliability().kind = RELIABLE_RELIABILITY_QOS;
    rq.history().kind = KEEP_ALL_HISTORY_QOS;
    DataReader* rd = sub->create_datareader(topic, rq);
    if (rd == nullptr) {
      fprintf(stderr, "create_datareader failed\n");
      return 2;
    }
    int got = 0;
    bool matched = false;
    const auto recv_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while ((count == 0 || got < count) && !interrupted && std::chrono::steady_clock::now() < recv_deadline) {
      const bool unread = rd->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 50000000u));
      if (!matched) {
        SubscriptionMatchedStatus st;
        rd->get_subscription_matched_status(st);
        if (st.current_count > 0) {
          matched = true;
          fprintf(stderr, "typed_fastdds %s: matched %d writer(s)\n", mode.c_str(), st.current_count);
        }
      }
      if (!unread) continue;
      xt::DynamicData* data = xt::DynamicDataFactory::get_instance()->create_data(type);
      SampleInfo info;
      while ((count == 0 || got < count) && rd->take_next_sample(data, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data) continue;
        print_sample(got, data, quiet);
        ++got;
      }
      xt::DynamicDataFactory::get_instance()->delete_data(data);
    }
    printf("summary got=%d\n", got);
    fflush(stdout);
    if (count > 0 && got < count) {
      fprintf(stderr, "typed_fastdds %s: timeout, got %d of %d\n", mode.c_str(), got, count);
      rc = 1;
    }
  }
  pp->delete_contained_entities();
  factory->delete_participant(pp);
  return rc;
}

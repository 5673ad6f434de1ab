// The admin endpoint's request-line router on arbitrary bytes from a TCP client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "vorlane/bridge/daemon/admin.hpp"
#include "vorlane/bridge/daemon/bridge_metrics.hpp"
#include "vorlane/bridge/daemon/dds_view.hpp"
#include "vorlane/dcps/builtin_topics.hpp"
#include "vorlane/monitor/registry.hpp"

using namespace vorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static monitor::Registry registry;
  static const bridge::BridgeMetrics metrics = bridge::BridgeMetrics::register_in(registry);
  static const bridge::CatalogSnapshot catalog = [] {
    bridge::DaemonConfig cfg;
    bridge::TopicConfig t;
    t.dds_name = "Fuzz\"Topic";
    t.coap_uri_path = "fuzz/topic";
    cfg.topics.push_back(t);
    return bridge::CatalogSnapshot::from_config(cfg);
  }();
  // A view with one participant queued, and no runtime: /dds renders it without local endpoints.
  static const std::shared_ptr<bridge::DdsView> view = [] {
    dcps::BuiltinSinks sinks;
    dcps::ParticipantBuiltinTopicData p;
    p.key[0] = 0x42;
    p.user_data = {0xFF, 0x00};
    (void)sinks.push_participant(p);
    return std::make_shared<bridge::DdsView>(sinks, std::weak_ptr<dcps::DcpsRuntime>{});
  }();
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  metrics.frames_in->inc();

  const std::string path = bridge::admin_request_path(request);
  // Lossy decoding at most triples the bytes it keeps.
  if (path.size() > 3 * bridge::kAdminHeadLimit) std::abort();
  if (path.find('?') != std::string::npos) std::abort();

  const bool ready = size > 0 && (data[0] & 1) != 0;
  const bool with_view = size > 0 && (data[0] & 2) != 0;
  const bridge::AdminResponse r = bridge::route_admin_request(request, catalog, registry, ready, nullptr,
                                                              with_view ? view.get() : nullptr);
  const std::string wire = bridge::render_admin_response(r);
  const std::string head_end = "\r\n\r\n";
  const auto sep = wire.find(head_end);
  if (sep == std::string::npos || wire.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
  if (!r.omit_body && wire.size() - sep - head_end.size() != r.body.size()) std::abort();
  if (wire.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n") == std::string::npos)
    std::abort();
  const bool found = r.status.starts_with("200 ") || r.status.starts_with("503 ");
  if (found && path != "/" && path != "/catalog" && path != "/healthz" && path != "/metrics" &&
      path != "/dds")
    std::abort();
  // Without a view there is no /dds; with one it is a JSON object listing the queued participant.
  if (path == "/dds" && found && !with_view) std::abort();
  if (path == "/dds" && with_view && r.status.starts_with("404 ")) std::abort();
  if (path == "/dds" && found &&
      (r.body.front() != '{' || r.body.find("\"participants\":[{") == std::string::npos))
    std::abort();
  // HEAD keeps the length of the body it does not send.
  if (r.omit_body && wire.size() - sep - head_end.size() != 0) std::abort();
  if (r.status.starts_with("405 ") != !r.allow.empty()) std::abort();
  return 0;
}

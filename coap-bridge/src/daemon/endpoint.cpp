// Requests: what a datagram from a peer does to its session and what the peer gets back.

#include "vorlane/bridge/daemon/endpoint.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "endpoint_internal.hpp"
#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/request_telemetry.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge {

namespace {

constexpr std::string_view kWellKnown = ".well-known";
constexpr std::string_view kCore = "core";

std::uint64_t block_bytes(std::uint8_t szx) {
  return std::uint64_t{1} << (szx + 4);
}

// Big-endian value of an option of at most max bytes; nullopt when it is longer.
std::optional<std::uint64_t> uint_of(const CoapOption& o, std::size_t max) {
  const auto* b = std::get_if<Bytes>(&o.value.data);
  if (b == nullptr) {
    if (const auto* v = std::get_if<std::uint64_t>(&o.value.data)) return *v;
    if (std::holds_alternative<OptionValue::Empty>(o.value.data)) return 0;
    return std::nullopt;
  }
  if (b->size() > max) return std::nullopt;
  std::uint64_t v = 0;
  for (auto byte : *b) v = (v << 8) | byte;
  return v;
}

std::span<const std::uint8_t> bytes_of(const CoapOption& o) {
  if (const auto* b = std::get_if<Bytes>(&o.value.data)) return *b;
  if (const auto* s = std::get_if<std::string>(&o.value.data))
    return {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()};
  return {};
}

std::string_view text_of(const CoapOption& o) {
  const auto b = bytes_of(o);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// .well-known/core as two Uri-Path segments (RFC 6690 1.2.1): one segment of that text is another path.
template <typename Segments>
bool is_discovery(const Segments& segments) {
  return segments.size() == 2 && text_of(*segments[0]) == kWellKnown && text_of(*segments[1]) == kCore;
}

// The options this server understands, with the value lengths RFC 7252, 7641, 7959 and 9175 allow.
// A critical option (odd number) outside this table, or of a length outside its range, is a bad
// option (RFC 7252 5.4.1); an elective one is ignored.
struct KnownOption {
  std::uint16_t number;
  std::size_t min;
  std::size_t max;
};
constexpr KnownOption kKnownOptions[] = {
    {kOptionUriHost, 1, 255},   {kOptionETag, 1, 8},         {kOptionObserve, 0, 3},
    {kOptionUriPort, 0, 2},     {kOptionUriPath, 0, 255},    {kOptionContentFormat, 0, 2},
    {kOptionMaxAge, 0, 4},      {kOptionUriQuery, 0, 255},   {kOptionAccept, 0, 2},
    {kOptionBlock2, 0, 3},      {kOptionBlock1, 0, 3},       {kOptionSize2, 0, 4},
    {kOptionSize1, 0, 4},       {kOptionRequestTag, 0, 8},   {kOptionAuthToken, 0, 65535 + 269},
    {kOptionProxyUri, 1, 1034}, {kOptionProxyScheme, 1, 255}};

enum class OptionCheck { Ok, BadOption, Proxy };

OptionCheck check_options(const CoapMessage& m) {
  OptionCheck result = OptionCheck::Ok;
  for (const auto& o : m.options) {
    const bool critical = (o.number & 1) != 0;
    const KnownOption* known = nullptr;
    for (const auto& k : kKnownOptions) {
      if (k.number == o.number) known = &k;
    }
    if (known == nullptr) {
      if (critical) return OptionCheck::BadOption;
      continue;
    }
    const std::size_t length = o.value.wire_size();
    if (length < known->min || length > known->max) {
      if (critical) return OptionCheck::BadOption;
      continue;
    }
    if (o.number == kOptionProxyUri || o.number == kOptionProxyScheme) result = OptionCheck::Proxy;
  }
  return result;
}

struct BlockOption {
  std::uint32_t num;
  std::uint8_t szx;
  bool more;
};

std::optional<BlockOption> block_of(const CoapMessage& m, std::uint16_t number) {
  const CoapOption* o = m.find_option(number);
  if (o == nullptr) return std::nullopt;
  const auto v = uint_of(*o, 3);
  if (!v) return std::nullopt;  // refused as a bad option before it gets here
  return BlockOption{static_cast<std::uint32_t>(*v >> 4), static_cast<std::uint8_t>(*v & 7), (*v & 8) != 0};
}

std::uint32_t block_value(std::uint32_t num, bool more, std::uint8_t szx) {
  return (num << 4) | (more ? 8u : 0u) | szx;
}

std::optional<std::uint64_t> etag_of(const CoapMessage& m) {
  std::optional<std::uint64_t> out;
  for (const auto& o : m.options) {
    if (o.number != kOptionETag) continue;
    const auto b = bytes_of(o);
    if (b.size() != 8) continue;  // ours are always 8 bytes
    std::uint64_t v = 0;
    for (auto byte : b) v = (v << 8) | byte;
    out = v;
  }
  return out;
}

void put_uint(Bytes& out, std::uint16_t& last, std::uint16_t number, std::uint64_t v) {
  std::uint8_t b[8];
  std::size_t n = 0;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(v >> shift);
    if (n > 0 || byte != 0) b[n++] = byte;
  }
  append_option(out, last, number, {b, n});
}

// "request from 127.0.0.1:40000: CON POST sensors/temp -> 2.04", for the debug log.
std::string request_summary(const PeerAddress& peer, const CoapMessage& m, bool answered, std::uint8_t cls,
                            std::uint8_t detail) {
  static constexpr std::array<std::string_view, 4> kTypes{"CON", "NON", "ACK", "RST"};
  static constexpr std::array<std::string_view, 5> kMethods{"0.00", "GET", "POST", "PUT", "DELETE"};
  std::string line =
      "request from " + peer.to_string() + ": " + std::string(kTypes[m.message_type & 3]) + ' ';
  if (m.code_detail < kMethods.size()) {
    line += kMethods[m.code_detail];
  } else {
    line += "0." + std::string(m.code_detail < 10 ? "0" : "") + std::to_string(m.code_detail);
  }
  line += ' ';
  bool first = true;
  for (const auto& o : m.options) {
    if (o.number != kOptionUriPath) continue;
    if (!first) line += '/';
    first = false;
    line += foundation::escape_for_log(text_of(o));
  }
  if (!answered) return line + " -> no answer";
  return line + " -> " + std::to_string(cls) + '.' + (detail < 10 ? "0" : "") + std::to_string(detail);
}

}  // namespace

// ---- helpers shared with the notification half ----

void encode_representation(Bytes& out, const RepresentationOptions& o,
                           std::span<const std::uint8_t> payload) {
  out.clear();
  out.push_back(static_cast<std::uint8_t>(0x40 | (o.type << 4) | o.token.size()));
  out.push_back(static_cast<std::uint8_t>((o.code_class << 5) | o.code_detail));
  out.push_back(static_cast<std::uint8_t>(o.message_id >> 8));
  out.push_back(static_cast<std::uint8_t>(o.message_id));
  out.insert(out.end(), o.token.begin(), o.token.end());
  std::uint16_t last = 0;
  if (o.etag) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(*o.etag >> (56 - 8 * i));
    append_option(out, last, kOptionETag, b);
  }
  if (o.observe) put_uint(out, last, kOptionObserve, *o.observe);
  if (o.content_format) put_uint(out, last, kOptionContentFormat, *o.content_format);
  if (o.max_age) put_uint(out, last, kOptionMaxAge, *o.max_age);
  if (o.block2) put_uint(out, last, kOptionBlock2, *o.block2);
  if (o.block1) put_uint(out, last, kOptionBlock1, *o.block1);
  if (o.size2) put_uint(out, last, kOptionSize2, *o.size2);
  if (o.size1) put_uint(out, last, kOptionSize1, *o.size1);
  if (!payload.empty()) {
    out.push_back(0xFF);
    out.insert(out.end(), payload.begin(), payload.end());
  }
}

std::string well_known_core(const std::vector<EndpointTopic>& topics) {
  std::string out;
  for (const auto& t : topics) {
    if (!out.empty()) out += ',';
    out += "</";
    out += t.path;
    out += ">;rt=\"dds.topic\";ct=";
    out += std::to_string(t.content_format);
    if (t.has_reader) out += ";obs";
  }
  return out;
}

int PeerAddress::compare(const PeerAddress& other) const {
  const int fa = address.family();
  const int fb = other.address.family();
  if (fa != fb) return fa < fb ? -1 : 1;
  if (fa == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.address.storage);
    if (int c = std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr); c != 0) return c < 0 ? -1 : 1;
    if (a->sin6_port != b->sin6_port) return ntohs(a->sin6_port) < ntohs(b->sin6_port) ? -1 : 1;
    if (a->sin6_scope_id != b->sin6_scope_id) return a->sin6_scope_id < b->sin6_scope_id ? -1 : 1;
    return 0;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
  const auto* b = reinterpret_cast<const sockaddr_in*>(&other.address.storage);
  if (a->sin_addr.s_addr != b->sin_addr.s_addr)
    return ntohl(a->sin_addr.s_addr) < ntohl(b->sin_addr.s_addr) ? -1 : 1;
  if (a->sin_port != b->sin_port) return ntohs(a->sin_port) < ntohs(b->sin_port) ? -1 : 1;
  return 0;
}

std::size_t PeerAddress::hash() const noexcept {
  // Over exactly the fields compare looks at, so equal peers hash alike.
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
  };
  std::uint64_t h = static_cast<std::uint64_t>(address.family());
  if (address.family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    std::uint64_t words[2];
    std::memcpy(words, &a->sin6_addr, sizeof words);
    h = mix(mix(h, words[0]), words[1]);
    h = mix(h, std::uint64_t{a->sin6_port} << 32 | a->sin6_scope_id);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
    h = mix(h, std::uint64_t{a->sin_addr.s_addr} << 16 | a->sin_port);
  }
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

Bytes& Outbox::add(const PeerAddress& peer) {
  if (count_ == items_.size()) items_.emplace_back();
  Item& item = items_[count_++];
  item.peer = peer;
  item.bytes.clear();
  item.sample = marking_;
  item.failed = false;
  return item.bytes;
}

// ---- the request being handled ----

struct CoapEndpoint::Request {
  CoapMessage msg;
  std::size_t datagram_size = 0;
  RepresentationOptions head;
  Bytes body;  // the response's payload when it is not a sample's
  std::span<const std::uint8_t> payload;
  std::vector<const CoapOption*> segments;  // the Uri-Path options, in order
  dcps::UserSample held;                    // the sample a representation answer is cut from
  const bridge_security::AuthSubject* peer_subject = nullptr;
  bool answered = false;

  void reset() {
    head = RepresentationOptions{};
    body.clear();
    payload = {};
    held = dcps::UserSample{};
    answered = false;
  }
  void answer(std::uint8_t cls, std::uint8_t detail, std::string_view text = {}) {
    head.code_class = cls;
    head.code_detail = detail;
    body.assign(text.begin(), text.end());
    payload = body;
    answered = true;
  }
};

CoapEndpoint::CoapEndpoint(EndpointSettings settings, SamplePublisher* publisher,
                           const bridge_security::SecurityCtx* security, const BridgeMetrics* metrics,
                           std::uint64_t seed)
    : settings_(std::move(settings)),
      publisher_(publisher),
      security_(security),
      metrics_(metrics),
      random_(seed),
      etag_salt_(random_()),
      scratch_(std::make_unique<Request>()) {
  for (const auto& t : settings_.topics) {
    auto topic = std::make_unique<Topic>();
    topic->config = t;
    std::size_t start = 0;
    const std::string& p = t.path;
    while (start <= p.size()) {
      const auto slash = p.find('/', start);
      const auto end = slash == std::string::npos ? p.size() : slash;
      topic->segments.push_back(p.substr(start, end - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    topic->index = topics_.size();
    topics_.push_back(std::move(topic));
  }
}

CoapEndpoint::~CoapEndpoint() = default;

std::optional<std::size_t> CoapEndpoint::topic_index(std::string_view path) const {
  for (std::size_t i = 0; i < topics_.size(); ++i) {
    if (topics_[i]->config.path == path) return i;
  }
  return std::nullopt;
}

std::size_t CoapEndpoint::sessions() const {
  return by_peer_.size();
}

std::size_t CoapEndpoint::observers_of(std::string_view path) const {
  const auto i = topic_index(path);
  return i ? topics_[*i]->observers.size() : 0;
}

void CoapEndpoint::forget_oldest_exchange(Session& s) {
  Bytes& response = s.seen.front().response;
  s.seen_bytes -= response.size();
  dedup_bytes_ -= response.size();
  // Stored answers are small and come and go with every request: their buffers are kept for reuse,
  // so steady traffic does not allocate one per exchange.
  if (spare_responses_.size() < 256 && response.capacity() <= 2048) {
    response.clear();
    spare_responses_.push_back(std::move(response));
  }
  s.seen.pop_front();
}

void CoapEndpoint::reject(const PeerAddress& peer, std::span<const std::uint8_t> datagram, Outbox& out) {
  out.add(peer) = {static_cast<std::uint8_t>(0x40 | (kTypeRst << 4)), 0, datagram[2], datagram[3]};
}

std::uint16_t CoapEndpoint::next_message_id(Session& s) {
  return s.next_mid++;
}

void CoapEndpoint::fail(const PeerAddress& peer, std::string_view cause, std::string text) {
  if (metrics_ != nullptr) metrics_->errors->inc();
  // The log is rate limited per cause; holding more than this between two drains would only be
  // thrown away there.
  if (failures_.size() < 1024) failures_.push_back(RequestFailure{cause, peer, std::move(text)});
}

CoapEndpoint::Session* CoapEndpoint::session_for(const PeerAddress& peer, Clock::time_point now,
                                                 bool create) {
  if (const auto it = by_peer_.find(peer); it != by_peer_.end()) {
    Session& s = *it->second;
    s.last_heard = now;
    s.probing = false;  // any datagram shows that the peer is there
    lru_.splice(lru_.end(), lru_, it->second);
    return &s;
  }
  if (!create) return nullptr;
  if (by_peer_.size() >= settings_.limits.sessions) {
    expire(now);
    if (by_peer_.size() >= settings_.limits.sessions) {
      // The longest-silent peer that holds nothing but expired or expiring exchanges gives way.
      auto victim = std::find_if(lru_.begin(), lru_.end(), [](const Session& s) { return s.idle(); });
      if (victim == lru_.end()) return nullptr;
      drop_session(*victim);
    }
  }
  lru_.emplace_back();
  auto it = std::prev(lru_.end());
  it->peer = peer;
  // A random start keeps a restarted bridge from reusing the ids its predecessor just sent.
  it->next_mid = static_cast<std::uint16_t>(random_());
  it->last_heard = now;
  by_peer_.emplace(peer, it);
  return &*it;
}

void CoapEndpoint::drop_session(Session& s) {
  remove_observers_of(s, std::nullopt, nullptr);
  for (const auto& u : s.uploads) upload_bytes_ -= u.held;
  upload_count_ -= s.uploads.size();
  dedup_bytes_ -= s.seen_bytes;
  pending_count_ -= s.pending.size();
  const auto it = by_peer_.find(s.peer);
  const auto node = it->second;
  by_peer_.erase(it);
  lru_.erase(node);
}

void CoapEndpoint::forget_peer(const PeerAddress& peer) {
  if (const auto it = by_peer_.find(peer); it != by_peer_.end()) drop_session(*it->second);
}

void CoapEndpoint::on_oversize(const PeerAddress& peer, std::span<const std::uint8_t> head,
                               Clock::time_point now, Outbox& out) {
  if (metrics_ != nullptr) metrics_->errors->inc();
  if (head.size() < 4 || (head[0] >> 6) != 1) return;
  const std::uint8_t type = (head[0] >> 4) & 3;
  const std::size_t tkl = head[0] & 0x0F;
  if (type > kTypeNon || tkl > 8 || head.size() < 4 + tkl || (head[1] >> 5) != 0 || head[1] == 0) return;
  Session* s = session_for(peer, now, true);
  if (s == nullptr) return;
  RepresentationOptions o;
  o.type = type == kTypeCon ? kTypeAck : kTypeNon;
  o.code_class = 4;
  o.code_detail = 13;
  o.message_id = type == kTypeCon ? static_cast<std::uint16_t>(head[2] << 8 | head[3]) : next_message_id(*s);
  o.token = head.subspan(4, tkl);
  o.size1 = static_cast<std::uint32_t>(settings_.max_message_size);
  encode_representation(out.add(peer), o, {});
  if (metrics_ != nullptr) metrics_->frames_out->inc();
}

void CoapEndpoint::handle_multicast(const PeerAddress& peer, std::span<const std::uint8_t> datagram,
                                    Clock::time_point now) {
  // Only a non-confirmable GET of .well-known/core is answered (RFC 7252 8.1, 7.2); anything else sent
  // to the group is dropped without a word, errors included, so that a group never answers in chorus.
  auto m = decode(datagram);
  if (!m || m->message_type != kTypeNon || m->code_class != 0 || m->code_detail != kMethodGet) return;
  if (check_options(*m) != OptionCheck::Ok) return;
  const auto segments = m->options_with(kOptionUriPath);
  if (!is_discovery(segments)) return;
  if (const CoapOption* accept = m->find_option(kOptionAccept)) {
    if (uint_of(*accept, 2) != kContentFormatLinkFormat) return;
  }
  if (delayed_.size() >= 256) return;
  Session* s = session_for(peer, now, true);
  if (s == nullptr) return;
  const std::string links = well_known_core(settings_.topics);
  RepresentationOptions head;
  head.type = kTypeNon;
  head.message_id = next_message_id(*s);
  head.token = m->token;
  head.content_format = kContentFormatLinkFormat;
  Delayed d{peer, {}, now};
  encode_representation(d.datagram, head,
                        std::span(reinterpret_cast<const std::uint8_t*>(links.data()), links.size()));
  const auto leisure = std::chrono::duration_cast<Clock::duration>(settings_.multicast_leisure);
  if (leisure.count() > 0)
    d.when +=
        Clock::duration(static_cast<Clock::rep>(random_() % static_cast<std::uint64_t>(leisure.count())));
  delayed_.push_back(std::move(d));
}

void CoapEndpoint::on_datagram(const PeerAddress& peer, std::span<const std::uint8_t> datagram,
                               Clock::time_point now, Outbox& out, bool multicast,
                               const bridge_security::AuthSubject* peer_subject) {
  if (metrics_ != nullptr) {
    metrics_->frames_in->inc();
    metrics_->bytes_in->add(datagram.size());
  }
  if (multicast) {
    handle_multicast(peer, datagram, now);
    return;
  }
  // Version other than 1, or less than a header: never answered (RFC 7252 3), only counted and logged.
  if (datagram.size() < 4 || (datagram[0] >> 6) != 1) {
    auto decoded = decode(datagram);
    fail(peer, "decode",
         "decode: " + (decoded ? std::string("not a CoAP message") : decoded.error().message()));
    return;
  }
  const std::uint8_t type = (datagram[0] >> 4) & 3;
  const std::uint16_t mid = static_cast<std::uint16_t>(datagram[2] << 8 | datagram[3]);
  // ACK and RST only ever concern exchanges of a peer we already know.
  Session* s = session_for(peer, now, type == kTypeCon || type == kTypeNon);
  if (s == nullptr) {
    // Every session holds state it still needs: a newcomer waits for one to expire.
    if (type == kTypeCon || type == kTypeNon) fail(peer, "sessions", "no room for another client");
    return;
  }
  Request& req = *scratch_;
  req.reset();
  req.peer_subject = peer_subject;
  if (auto decoded = decode_into(datagram, req.msg); !decoded) {
    // A confirmable message that cannot be processed at all is rejected with an RST (RFC 7252 4.2).
    if (type == kTypeCon) {
      reject(peer, datagram, out);
    }
    fail(s->peer, "decode", "decode: " + decoded.error().message());
    return;
  }
  req.datagram_size = datagram.size();
  const CoapMessage& m = req.msg;
  if (m.message_type == kTypeAck || m.message_type == kTypeRst) {
    handle_ack(*s, mid, m.message_type == kTypeRst, now);
    return;
  }
  if (m.code_class == 0 && m.code_detail == 0) {
    // An empty CON is a ping (RFC 7252 4.3); an empty NON is meaningless. Both get an RST or nothing.
    if (m.message_type == kTypeCon) {
      reject(peer, datagram, out);
    }
    return;
  }
  if (m.code_class != 0) {
    // A response we never asked for: a CON one is rejected, never answered with a response, so no
    // two servers can start a loop of replies.
    if (m.message_type == kTypeCon) {
      reject(peer, datagram, out);
    }
    return;
  }
  // A duplicate (RFC 7252 4.5) is not processed again: a CON gets the same answer, a NON nothing.
  while (!s->seen.empty() && s->seen.front().expires <= now) forget_oldest_exchange(*s);
  for (const auto& seen : s->seen) {
    if (seen.mid != mid || seen.expires <= now) continue;
    if (m.message_type == kTypeCon && seen.confirmable && !seen.response.empty()) {
      out.add(peer) = seen.response;
      if (metrics_ != nullptr) metrics_->frames_out->inc();
    }
    return;
  }
  RequestTelemetry::Mark mark;
  if (telemetry_ != nullptr) mark = telemetry_->begin();
  handle_request(*s, req, now, out);
  respond(*s, req, out);
  if (foundation::log_enabled(foundation::LogLevel::Debug)) {
    foundation::log_line(
        foundation::LogLevel::Debug,
        request_summary(s->peer, m, req.answered, req.head.code_class, req.head.code_detail));
  }
  if (telemetry_ != nullptr) {
    std::optional<std::pair<std::uint8_t, std::uint8_t>> code;
    if (req.answered) code.emplace(req.head.code_class, req.head.code_detail);
    telemetry_->end(mark, m, code, s->peer);
  }
  if (settings_.limits.dedup_entries_per_peer == 0) {
    if (std::exchange(probe_due_, false)) probe_silent_peers(now, out);
    return;
  }
  // Remember the exchange, with the answer to repeat for a CON. Each peer has its own share, so
  // nobody else's traffic can push a retransmitting client's entry out early.
  const bool con = m.message_type == kTypeCon;
  Session::Seen entry{
      mid, con, now + (con ? settings_.limits.exchange_lifetime : settings_.limits.non_lifetime), {}};
  if (con && req.answered && out.size() > 0) {
    const Bytes& sent = out.items()[out.size() - 1].bytes;
    if (sent.size() <= settings_.limits.dedup_bytes_per_peer &&
        dedup_bytes_ + sent.size() <= settings_.limits.dedup_bytes)
      entry.response = sent;
  }
  while (!s->seen.empty() &&
         (s->seen.size() >= settings_.limits.dedup_entries_per_peer ||
          s->seen_bytes + entry.response.size() > settings_.limits.dedup_bytes_per_peer)) {
    s->seen_bytes -= s->seen.front().response.size();
    dedup_bytes_ -= s->seen.front().response.size();
    s->seen.pop_front();
  }
  s->seen_bytes += entry.response.size();
  dedup_bytes_ += entry.response.size();
  s->seen.push_back(std::move(entry));
  if (std::exchange(probe_due_, false)) probe_silent_peers(now, out);
}

void CoapEndpoint::set_telemetry(std::unique_ptr<RequestTelemetry> telemetry) {
  telemetry_ = std::move(telemetry);
}

void CoapEndpoint::respond(Session& s, Request& req, Outbox& out) {
  if (!req.answered) return;
  const CoapMessage& m = req.msg;
  req.head.type = m.message_type == kTypeCon ? kTypeAck : kTypeNon;
  // Message ids are per sender (RFC 7252 4.4): a NON response takes one of ours, not the client's.
  req.head.message_id = m.message_type == kTypeCon ? m.message_id : next_message_id(s);
  req.head.token = m.token;
  Bytes& wire = out.add(s.peer);
  encode_representation(wire, req.head, req.payload);
  if (metrics_ != nullptr) {
    metrics_->frames_out->inc();
    metrics_->bytes_out->add(wire.size());
  }
}

void CoapEndpoint::handle_request(Session& s, Request& req, Clock::time_point now, Outbox& out) {
  const CoapMessage& m = req.msg;
  if (settings_.max_message_size != 0 && req.datagram_size > settings_.max_message_size) {
    if (metrics_ != nullptr) metrics_->errors->inc();
    req.answer(4, 13);
    req.head.size1 = static_cast<std::uint32_t>(settings_.max_message_size);
    return;
  }
  switch (check_options(m)) {
    case OptionCheck::BadOption:
      req.answer(4, 2);
      fail(s.peer, "bad option", "unrecognized critical option");
      return;
    case OptionCheck::Proxy:
      req.answer(5, 5);
      return;
    case OptionCheck::Ok:
      break;
  }
  auto& segments = req.segments;
  segments.clear();
  for (const auto& o : m.options) {
    if (o.number == kOptionUriPath) segments.push_back(&o);
  }
  const bool discovery = is_discovery(segments);
  if (discovery) {
    if (m.code_detail != kMethodGet) {
      req.answer(4, 5);
      return;
    }
    if (const CoapOption* accept = m.find_option(kOptionAccept)) {
      if (uint_of(*accept, 2) != kContentFormatLinkFormat) {
        req.answer(4, 6);
        return;
      }
    }
    const std::string links = well_known_core(settings_.topics);
    req.answer(2, 5, links);
    req.head.content_format = kContentFormatLinkFormat;
    return;
  }
  Topic* topic = nullptr;
  for (auto& t : topics_) {
    if (t->segments.size() != segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) same = text_of(*segments[i]) == t->segments[i];
    if (same) {
      topic = t.get();
      break;
    }
  }
  // Authentication comes before anything about paths is revealed.
  std::optional<std::string> bearer;
  bool bad_utf8 = false;
  if (const CoapOption* cred = m.find_option(kOptionAuthToken)) {
    const auto b = bytes_of(*cred);
    bad_utf8 = !foundation::is_valid_utf8(b);
    if (!bad_utf8) bearer = std::string(b.begin(), b.end());
  }
  std::optional<bridge_security::AuthSubject> subject;
  if (!bad_utf8 && security_ != nullptr) {
    std::optional<bridge_security::AuthSubject> proven;
    if (req.peer_subject != nullptr) proven = *req.peer_subject;
    if (proven && std::holds_alternative<bridge_security::AuthMode::None>(security_->auth->mode)) {
      // Without an authentication mode the transport's proof is the only one there is.
      subject = std::move(proven);
    } else if (auto auth = bridge_security::authenticate(*security_, bearer, std::nullopt, proven)) {
      subject = std::move(*auth);
    }
  }
  if (!subject) {
    if (metrics_ != nullptr) metrics_->errors->inc();
    req.answer(4, 1, "unauthorized");
    return;
  }
  if (topic == nullptr) {
    std::string path;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) path += '/';
      path += foundation::utf8_lossy(text_of(*segments[i]));
    }
    req.answer(4, 4);
    fail(s.peer, "unknown path", "unknown path: " + path);
    return;
  }
  const bool write = m.code_detail == kMethodPost || m.code_detail == kMethodPut;
  if (!write && m.code_detail != kMethodGet) {
    // RFC 7252 5.8: a method the resource does not support.
    req.answer(4, 5);
    return;
  }
  if (!bridge_security::Acl::check(*security_->acl, *subject, write, topic->config.dds_name)) {
    if (metrics_ != nullptr) metrics_->errors->inc();
    req.answer(4, 3, "forbidden");
    return;
  }
  if (write) {
    handle_write(s, req, *topic, now, out);
  } else {
    handle_read(s, req, *topic, now, out);
  }
}

bool CoapEndpoint::make_room_for_upload(Session& s, std::uint64_t bytes, Clock::time_point now) {
  const auto& limits = settings_.limits;
  while (upload_bytes_ + bytes > limits.upload_buffer_bytes) {
    // The upload of another peer that has been silent the longest gives way, if it has stalled.
    Session* victim_session = nullptr;
    std::size_t victim = 0;
    Clock::time_point oldest = now - limits.upload_stall;
    for (auto& other : lru_) {
      if (&other == &s) continue;
      for (std::size_t i = 0; i < other.uploads.size(); ++i) {
        if (other.uploads[i].last_activity <= oldest) {
          oldest = other.uploads[i].last_activity;
          victim_session = &other;
          victim = i;
        }
      }
    }
    if (victim_session == nullptr) return false;
    drop_upload(*victim_session, victim);
  }
  return true;
}

void CoapEndpoint::drop_upload(Session& s, std::size_t index) {
  upload_bytes_ -= s.uploads[index].held;
  --upload_count_;
  s.uploads.erase(s.uploads.begin() + static_cast<std::ptrdiff_t>(index));
}

void CoapEndpoint::expire_uploads(Session& s, Clock::time_point now) {
  // An upload idle for longer than EXCHANGE_LIFETIME is abandoned: no retransmission can still come.
  for (std::size_t i = s.uploads.size(); i-- > 0;) {
    if (now - s.uploads[i].last_activity > settings_.limits.exchange_lifetime) drop_upload(s, i);
  }
}

void CoapEndpoint::handle_write(Session& s, Request& req, Topic& topic, Clock::time_point now, Outbox&) {
  const CoapMessage& m = req.msg;
  const auto& limits = settings_.limits;
  if (!topic.config.writer) {
    req.answer(4, 5);
    fail(s.peer, "no writer", "no writer");
    return;
  }
  const std::uint64_t body_cap = limits.upload_body_bytes;
  const auto too_large = [&](std::string text) {
    req.answer(4, 13);
    req.head.size1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(body_cap, UINT32_MAX));
    fail(s.peer, "too large", std::move(text));
  };
  // Size1 announces the whole body: one that cannot fit is refused before its blocks are sent.
  if (const CoapOption* size1 = m.find_option(kOptionSize1)) {
    if (const auto v = uint_of(*size1, 4); v && *v > body_cap) {
      too_large("body of " + std::to_string(*v) + " bytes exceeds " + std::to_string(body_cap));
      return;
    }
  }
  const auto publish = [&](std::span<const std::uint8_t> body) {
    if (publisher_ != nullptr) {
      if (auto r = publisher_->publish(*topic.config.writer, body); !r) {
        req.answer(5, 0);
        fail(s.peer, "dds-write", "dds-write: " + r.error());
        return false;
      }
    }
    if (metrics_ != nullptr) metrics_->dds_samples_in->inc();
    req.answer(2, 4);
    return true;
  };
  const auto block = block_of(m, kOptionBlock1);
  if (!block) {
    publish(m.payload);
    return;
  }
  if (block->szx == 7) {
    req.answer(4, 0);
    fail(s.peer, "block1", "block1: reserved block size");
    return;
  }
  const std::size_t ti = topic.index;
  std::optional<Bytes> tag;
  if (const CoapOption* t = m.find_option(kOptionRequestTag)) {
    const auto b = bytes_of(*t);
    tag = Bytes(b.begin(), b.end());
  }
  expire_uploads(s, now);
  auto it = std::find_if(s.uploads.begin(), s.uploads.end(),
                         [&](const Session::Upload& u) { return u.topic == ti && u.request_tag == tag; });
  const auto continue_response = [&] {
    req.answer(2, 31);
    req.head.block1 = block_value(block->num, true, block->szx);
  };
  if (it != s.uploads.end()) {
    const BlockReassembler& r = it->reassembler;
    const std::uint64_t size = r.block_size();
    // The last accepted block again under a new message id: its answer again, nothing stored.
    if (block->more && block->num + 1 == r.next_num() && r.buffer().size() >= size &&
        m.payload.size() == size &&
        std::equal(m.payload.begin(), m.payload.end(),
                   r.buffer().end() - static_cast<std::ptrdiff_t>(size))) {
      it->last_activity = now;
      continue_response();
      return;
    }
    // A new block 0 starts the body afresh: the client has given up the earlier attempt.
    if (block->num == 0) {
      drop_upload(s, static_cast<std::size_t>(it - s.uploads.begin()));
      it = s.uploads.end();
    }
  }
  if (it == s.uploads.end()) {
    if (block->num != 0) {
      req.answer(4, 8);
      fail(s.peer, "block1",
           "block1 reassemble: no upload in progress for block " + std::to_string(block->num));
      return;
    }
    if (s.uploads.size() >= limits.uploads_per_peer) {
      req.answer(5, 3);
      fail(s.peer, "block1",
           "block1: " + std::to_string(limits.uploads_per_peer) + " uploads of this client open");
      return;
    }
    if (upload_count_ >= limits.uploads) {
      // Make room by the longest-stalled upload of another client, if there is one.
      if (!make_room_for_upload(s, limits.upload_buffer_bytes + 1, now) && upload_count_ >= limits.uploads) {
        req.answer(5, 3);
        fail(s.peer, "block1", "block1: " + std::to_string(limits.uploads) + " uploads already open");
        return;
      }
    }
    s.uploads.push_back(Session::Upload{ti, tag, BlockReassembler(block->szx), now, 0});
    ++upload_count_;
    it = std::prev(s.uploads.end());
  }
  Session::Upload& upload = *it;
  const std::uint64_t held = upload.reassembler.buffer().size();
  if (held + m.payload.size() > body_cap) {
    drop_upload(s, static_cast<std::size_t>(it - s.uploads.begin()));
    too_large("block1: body exceeds " + std::to_string(body_cap) + " bytes");
    return;
  }
  // The budget counts what the buffer really holds, growth reserve included.
  const std::uint64_t grown =
      std::max<std::uint64_t>(upload.reassembler.buffer().capacity(), held + m.payload.size());
  const std::uint64_t extra = grown > upload.held ? grown - upload.held : 0;
  if (block->num == upload.reassembler.next_num() && !make_room_for_upload(s, extra, now)) {
    req.answer(5, 3);
    fail(s.peer, "block1", "block1: upload buffers full");
    return;
  }
  // make_room never takes this session's uploads, so the reference is still good.
  if (auto r = upload.reassembler.accept(block->num, block->szx, block->more, m.payload); !r) {
    // A missing block is RFC 7959's 4.08; a block that can never fit is a bad request.
    const bool missing = r.error() == "block out of order";
    req.answer(4, missing ? 8 : 0);
    fail(s.peer, "block1", "block1 reassemble: " + std::string(r.error()));
    return;
  }
  upload.last_activity = now;
  const std::uint64_t now_held = upload.reassembler.buffer().capacity();
  upload_bytes_ = upload_bytes_ - upload.held + now_held;
  upload.held = now_held;
  if (!upload.reassembler.complete()) {
    continue_response();
    return;
  }
  Bytes body = upload.reassembler.take_buffer();
  drop_upload(s, static_cast<std::size_t>(&upload - s.uploads.data()));
  if (publish(body)) req.head.block1 = block_value(block->num, false, block->szx);
}

void CoapEndpoint::handle_read(Session& s, Request& req, Topic& topic, Clock::time_point now, Outbox& out) {
  const CoapMessage& m = req.msg;
  const auto& limits = settings_.limits;
  // Nothing to read from a path that only carries CoAP into DDS.
  if (!topic.config.has_reader) {
    req.answer(4, 5);
    return;
  }
  if (const CoapOption* accept = m.find_option(kOptionAccept)) {
    if (uint_of(*accept, 2) != topic.config.content_format) {
      req.answer(4, 6);
      return;
    }
  }
  // An Observe option longer than 3 bytes is invalid and, being elective, ignored (RFC 7641 2).
  std::optional<std::uint64_t> observe;
  if (const CoapOption* o = m.find_option(kOptionObserve)) observe = uint_of(*o, 3);
  const auto block2 = block_of(m, kOptionBlock2);
  if (block2 && block2->szx == 7) {
    req.answer(4, 0);
    return;
  }
  std::uint8_t szx = 6;
  while (szx > 0 && settings_.max_message_size != 0 && block_bytes(szx) + 128 > settings_.max_message_size)
    --szx;
  if (block2) szx = std::min(szx, block2->szx);
  const std::size_t ti = topic.index;
  const Token token = Token::of(m.token);
  std::optional<std::uint32_t> observe_number;
  if (observe == 0u && (!block2 || block2->num == 0)) {
    const auto same =
        std::find_if(topic.observers.begin(), topic.observers.end(),
                     [&](const Topic::Observer& o) { return o.session == &s && o.token == token; });
    if (same != topic.observers.end()) {
      // A registration again replaces the observation (RFC 7641 4.1).
      same->last_con = now;
      same->szx = szx;
      observe_number = topic.observe_seq;
    } else if (topic.observers.size() < limits.observers_per_path &&
               observer_count_ < limits.observers_total && s.observations < limits.observers_per_peer) {
      topic.observers.push_back(Topic::Observer{&s, token, now, false, szx});
      ++s.observations;
      ++observer_count_;
      if (metrics_ != nullptr) {
        metrics_->connections_total->inc();
        metrics_->connections_active->add(1);
      }
      observe_number = topic.observe_seq;
    } else {
      // At a cap the request is served as a plain GET, without Observe, so the client knows that it is
      // not observing (RFC 7641 4.1); peers that may have vanished are asked whether they are there,
      // after the answer.
      probe_due_ = true;
    }
  } else if (observe == 1u) {
    remove_observers_of(s, ti, &token);
  }
  if (!topic.latest) {
    if (observe_number) {
      // Registered before the first sample: the notifications bring the data.
      req.answer(2, 5);
      req.head.observe = observe_number;
      req.head.content_format = topic.config.content_format;
      return;
    }
    req.answer(4, 4, "no sample yet");
    return;
  }
  const std::optional<std::uint64_t> etag = etag_of(m);
  if (!observe_number && !block2 && etag && *etag == topic.etag) {
    req.answer(2, 3);
    req.head.etag = topic.etag;
    req.head.max_age = settings_.max_age_secs;
    return;
  }
  send_representation(s, req, topic, block2 ? block2->num : 0, szx, observe_number, out);
}

void CoapEndpoint::send_representation(Session& s, Request& req, Topic& topic, std::uint32_t block_num,
                                       std::uint8_t szx, std::optional<std::uint32_t> observe, Outbox&) {
  const CoapMessage& m = req.msg;
  const std::size_t ti = topic.index;
  // A later block comes from the representation its first block was cut from, while the peer's
  // snapshot of it lasts; the ETag tells the client which one it got (RFC 7959 2.4). A client that
  // fetches notifications one after the other asks for block n of the oldest one it is still reading,
  // so that one answers first; otherwise the newest of the path does.
  dcps::UserSample& held = req.held;  // keeps the bytes alive until the answer is encoded
  held = *topic.latest;
  std::uint64_t etag = topic.etag;
  std::optional<std::size_t> snap;
  if (block_num > 0) {
    for (std::size_t i = 0; i < s.snapshots.size() && !snap; ++i) {
      if (s.snapshots[i].topic == ti && s.snapshots[i].next_block == block_num) snap = i;
    }
    for (std::size_t i = s.snapshots.size(); i-- > 0 && !snap;) {
      if (s.snapshots[i].topic == ti) snap = i;
    }
    if (snap) {
      held = s.snapshots[*snap].sample;
      etag = s.snapshots[*snap].etag;
    }
  }
  const auto payload = held.payload();
  const std::uint64_t size = block_bytes(szx);
  const bool blockwise = payload.size() > size || m.find_option(kOptionBlock2) != nullptr;
  req.answered = true;
  req.head.code_class = 2;
  req.head.code_detail = 5;
  req.head.etag = etag;
  req.head.observe = observe;
  req.head.content_format = topic.config.content_format;
  req.head.max_age = settings_.max_age_secs;
  if (!blockwise) {
    req.payload = payload;
    return;
  }
  const std::uint64_t offset = std::uint64_t{block_num} * size;
  if (offset >= payload.size() && !(offset == 0 && payload.empty())) {
    req.head = RepresentationOptions{};
    req.answer(4, 2);
    return;
  }
  const std::uint64_t end = std::min<std::uint64_t>(payload.size(), offset + size);
  const bool more = end < payload.size();
  req.head.block2 = block_value(block_num, more, szx);
  if (block_num == 0) req.head.size2 = static_cast<std::uint32_t>(payload.size());
  req.payload = payload.subspan(offset, end - offset);
  if (snap) {
    // A snapshot whose last block has gone is done with.
    if (more) {
      s.snapshots[*snap].next_block = block_num + 1;
    } else {
      s.snapshots.erase(s.snapshots.begin() + static_cast<std::ptrdiff_t>(*snap));
    }
  }
  if (block_num == 0 && more) {
    // Keep what the later blocks are cut from; the sample's buffer is shared, not copied.
    keep_snapshot(s, ti, etag, held, s.last_heard);
  }
}

void CoapEndpoint::keep_snapshot(Session& s, std::size_t topic, std::uint64_t etag,
                                 const dcps::UserSample& sample, Clock::time_point now) {
  if (s.snapshots.size() >= settings_.limits.block2_per_peer && !s.snapshots.empty()) {
    // At the cap the oldest one nobody has begun to read goes, so that a client still reading one
    // under a flood of newer ones can finish it; only when all are being read does the oldest go.
    auto victim = std::find_if(s.snapshots.begin(), s.snapshots.end(),
                               [](const Session::Snapshot& x) { return x.next_block == 1; });
    if (victim == s.snapshots.end()) victim = s.snapshots.begin();
    s.snapshots.erase(victim);
  }
  s.snapshots.push_back(Session::Snapshot{topic, etag, sample, now + settings_.limits.exchange_lifetime, 1});
}

void CoapEndpoint::handle_ack(Session& s, std::uint16_t mid, bool reset, Clock::time_point now) {
  const auto p =
      std::find_if(s.pending.begin(), s.pending.end(), [&](const auto& x) { return x.mid == mid; });
  if (p != s.pending.end()) {
    const std::optional<std::size_t> topic = p->topic;
    const Token token = p->token;
    s.pending.erase(p);
    --pending_count_;
    if (!topic) {
      // The answer to a ping, RST or ACK alike: the peer is there.
      s.probing = false;
      return;
    }
    if (reset) {
      // An RST to a notification ends that observation (RFC 7641 3.6).
      remove_observers_of(s, topic, &token);
      return;
    }
    for (auto& o : topics_[*topic]->observers) {
      if (o.session == &s && o.token == token) {
        o.last_con = now;
        o.con_in_flight = false;
      }
    }
    return;
  }
  if (!reset) return;
  for (auto& note : s.sent) {
    if (note.topic != UINT32_MAX && note.mid == mid) {
      const std::size_t topic = note.topic;
      const Token token = note.token;
      note.topic = UINT32_MAX;
      remove_observers_of(s, topic, &token);
      return;
    }
  }
}

void CoapEndpoint::remove_observers_of(Session& s, std::optional<std::size_t> topic, const Token* t) {
  for (std::size_t i = 0; i < topics_.size(); ++i) {
    if (topic && *topic != i) continue;
    auto& observers = topics_[i]->observers;
    const auto removed = std::erase_if(
        observers, [&](const Topic::Observer& o) { return o.session == &s && (!t || o.token == *t); });
    if (removed == 0) continue;
    s.observations -= removed;
    observer_count_ -= removed;
    if (metrics_ != nullptr) metrics_->connections_active->add(-static_cast<std::int64_t>(removed));
    pending_count_ -= std::erase_if(
        s.pending, [&](const Session::Pending& p) { return p.topic == i && (!t || p.token == *t); });
  }
}

}  // namespace vorlane::bridge

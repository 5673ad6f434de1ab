// The tables behind RFC 7252 deduplication and the RFC 7641 observer lifecycle. No I/O and no
// clock: the threads pass the time in and send what these give back.

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "vorlane/bridge/daemon/server.hpp"

namespace vorlane::bridge {

namespace {
// The Observe option holds at most 3 bytes (RFC 7641 2); 0 is the registration's own value.
std::uint32_t next_observe(std::uint32_t seq) {
  // Wraps modulo 2^24 and skips 0: 0xFFFFFF becomes 1, and 5 becomes 6.
  const std::uint32_t next = (seq + 1) & 0xFFFFFFu;
  return next == 0 ? 1 : next;
}

// Looks up without creating; callers that must create a topic use map.emplace instead.
TopicState* find_topic(std::map<std::string, TopicState, std::less<>>& map, std::string_view path) {
  const auto it = map.find(path);
  return it == map.end() ? nullptr : &it->second;
}
}  // namespace

// One slot for each possible 16-bit message id, so sent[id] never goes out of range and needs no
// search. A slot records which observer and topic a notification went to.
TopicStates::TopicStates() : sent(65536) {}

// Only reports, holding the lock just for the check; register_observer adds without checking the
// caps again. An existing token and peer pair gets Replace even at a cap, because re-registering
// adds no observer. Example: with observers_per_path 2 and two other observers on the path, a new
// pair gets Full.
TopicStates::Admission TopicStates::admission(std::string_view path, const Bytes& token,
                                              const PeerAddress& peer, const CoapLimits& limits) {
  std::lock_guard lock(mutex);
  const TopicState* topic = find_topic(map, path);
  std::size_t on_path = 0;
  if (topic != nullptr) {
    for (const auto& o : topic->observers) {
      if (o.token == token && o.peer == peer) return Admission::Replace;
    }
    on_path = topic->observers.size();
  }
  if (on_path >= limits.observers_per_path || observer_count >= limits.observers_total)
    return Admission::Full;
  return Admission::Add;
}

// Creates the topic if needed and hands back its last durable sample and current Observe number
// for an immediate notification. It returns false when the pair is already registered, and then
// only refreshes last_con, so the pair's next CON waits a full interval again.
bool TopicStates::register_observer(std::string_view path, const Bytes& token, const PeerAddress& peer,
                                    Clock::time_point now, std::optional<dcps::UserSample>& last,
                                    std::uint32_t& seq) {
  std::lock_guard lock(mutex);
  auto it = map.find(path);
  if (it == map.end()) it = map.emplace(std::string(path), TopicState{}).first;
  TopicState& topic = it->second;
  last = topic.last_sample;
  seq = topic.observe_seq;
  for (auto& o : topic.observers) {
    if (o.token == token && o.peer == peer) {
      o.last_con = now;
      return false;
    }
  }
  // Ids come from a counter, not the vector index, because removals shift the vector. The ids link
  // pending entries and sent slots to their observer.
  topic.observers.push_back(Observer{token, peer, next_observer_id++, now});
  ++observer_count;
  return true;
}

// Records an out-of-band notification's message id so that a later RST can cancel that observer.
// No pending entry is made, so an ACK for this id finds nothing to settle.
void TopicStates::note_sent(std::uint16_t message_id, std::string_view path, const Bytes& token,
                            const PeerAddress& peer) {
  std::lock_guard lock(mutex);
  TopicState* topic = find_topic(map, path);
  if (topic == nullptr) return;
  for (const auto& o : topic->observers) {
    if (o.token == token && o.peer == peer) sent[message_id] = Sent{o.id, topic};
  }
}

// Also drops the observer's pending confirmable notifications, so their retransmissions stop.
// Callers hold the mutex. Sent slots that name the id stay, but later lookups match by id and find
// no observer.
void TopicStates::remove_observer(TopicState& topic, std::size_t index) {
  const std::uint64_t id = topic.observers[index].id;
  std::erase_if(topic.pending, [id](const PendingCon& p) { return p.observer_id == id; });
  topic.observers.erase(topic.observers.begin() + static_cast<std::ptrdiff_t>(index));
  --observer_count;
}

std::size_t TopicStates::deregister(std::string_view path, const Bytes& token, const PeerAddress& peer) {
  std::lock_guard lock(mutex);
  TopicState* topic = find_topic(map, path);
  if (topic == nullptr) return 0;
  std::size_t removed = 0;
  // Walks backwards so that erasing index i does not skip the element that slides into its place.
  for (std::size_t i = topic->observers.size(); i-- > 0;) {
    if (topic->observers[i].token == token && topic->observers[i].peer == peer) {
      remove_observer(*topic, i);
      ++removed;
    }
  }
  return removed;
}

// std::map nodes do not move when other topics are inserted, and topics are never erased here, so
// the TopicState pointer in a slot stays valid. A slot overwritten by a later notification with
// the same id then points to the newer observer.
bool TopicStates::reset(std::uint16_t message_id, const PeerAddress& peer) {
  std::lock_guard lock(mutex);
  const Sent& s = sent[message_id];
  if (s.topic == nullptr) return false;
  auto& observers = s.topic->observers;
  for (std::size_t i = 0; i < observers.size(); ++i) {
    // The id space is the sender's: only the peer the notification went to can reset it.
    if (observers[i].id == s.observer_id && observers[i].peer == peer) {
      remove_observer(*s.topic, i);
      return true;
    }
  }
  return false;
}

// Settles a CON only if message id, observer and peer all match a pending entry. The observer's
// last_con moves to now, so its next CON waits a full interval.
bool TopicStates::acknowledge(std::uint16_t message_id, const PeerAddress& peer, Clock::time_point now) {
  std::lock_guard lock(mutex);
  const Sent& s = sent[message_id];
  if (s.topic == nullptr) return false;
  auto& pending = s.topic->pending;
  const auto p = std::find_if(pending.begin(), pending.end(), [&](const PendingCon& c) {
    return c.message_id == message_id && c.observer_id == s.observer_id && c.peer == peer;
  });
  if (p == pending.end()) return false;
  for (auto& o : s.topic->observers) {
    if (o.id == p->observer_id) o.last_con = now;
  }
  pending.erase(p);
  return true;
}

// Bumps the topic's Observe number once per sample and keeps the sample for new observers only if
// it is durable. It fills out[0..count) with one notification per observer, each with a fresh
// message id. out grows but never shrinks, so the caller can reuse the buffer; only the first
// count entries matter.
void TopicStates::notify(std::string_view path, const dcps::UserSample& sample, bool durable,
                         Clock::time_point now, const CoapLimits& limits, std::atomic<std::uint16_t>& next_id,
                         std::vector<OutgoingNotification>& out, std::size_t& count, std::uint64_t random) {
  count = 0;
  std::lock_guard lock(mutex);
  auto it = map.find(path);
  if (it == map.end()) it = map.emplace(std::string(path), TopicState{}).first;
  TopicState& topic = it->second;
  topic.observe_seq = next_observe(topic.observe_seq);
  if (durable) topic.last_sample = sample;
  if (out.size() < topic.observers.size()) out.resize(topic.observers.size());
  for (const auto& o : topic.observers) {
    OutgoingNotification& n = out[count++];
    n.token.assign(o.token.begin(), o.token.end());
    n.peer = o.peer;
    n.message_id = next_id.fetch_add(1);
    n.observe = topic.observe_seq;
    n.sample = sample;
    // One confirmable notification at a time per observer; the rest stay NON meanwhile.
    const bool in_flight = std::any_of(topic.pending.begin(), topic.pending.end(),
                                       [&](const PendingCon& p) { return p.observer_id == o.id; });
    // Example: with con_notification_interval 24 s, an observer with nothing pending whose last
    // CON was 30 s ago gets a CON, while one whose last CON was 10 s ago gets a NON.
    n.confirmable = !in_flight && now - o.last_con >= limits.con_notification_interval;
    // Every notification fills its id's slot, NON ones included, so an RST to any of them can
    // cancel the observer.
    sent[n.message_id] = Sent{o.id, &topic};
    if (n.confirmable) {
      // The first wait is ACK_TIMEOUT times a random factor between 1 and 1.5 (RFC 7252 4.2).
      const auto base = std::chrono::duration_cast<Clock::duration>(limits.ack_timeout);
      // spread runs from 0 to 1023, so the wait is base plus under half of base. With ack_timeout
      // 2 s and spread 512 it is 2 s + 2 s*512/2048 = 2.5 s.
      const std::uint64_t spread = ((random ^ (o.id * 0x9E3779B97F4A7C15u)) >> 20) % 1024;
      const Clock::duration timeout = base + base * static_cast<std::int64_t>(spread) / 2048;
      topic.pending.push_back(
          PendingCon{o.id, n.message_id, n.observe, n.token, n.peer, sample, now + timeout, timeout, 0});
    }
  }
}

// Appends due retransmissions after the count entries already in out, and never resets count, so
// one buffer can gather several paths. Each retransmission doubles the wait. A pending CON that
// falls due after max_retransmit retransmissions drops its observer instead, and the return value
// counts the observers removed. Example: with a 2 s first wait and max_retransmit 4, copies go out
// at 2, 6, 14 and 30 s, and the observer is dropped at 62 s.
std::size_t TopicStates::retransmissions(std::string_view path, Clock::time_point now,
                                         const CoapLimits& limits, std::vector<OutgoingNotification>& out,
                                         std::size_t& count) {
  std::lock_guard lock(mutex);
  TopicState* topic = find_topic(map, path);
  if (topic == nullptr || topic->pending.empty()) return 0;
  // Removal waits until after the loop, because remove_observer erases from pending, which the
  // loop is iterating.
  std::vector<std::uint64_t> silent;
  for (auto& p : topic->pending) {
    if (p.next_send > now) continue;
    if (p.retransmits >= limits.max_retransmit) {
      silent.push_back(p.observer_id);
      continue;
    }
    ++p.retransmits;
    p.timeout *= 2;
    p.next_send = now + p.timeout;
    if (out.size() <= count) out.resize(count + 1);
    OutgoingNotification& n = out[count++];
    n.token = p.token;
    n.peer = p.peer;
    n.message_id = p.message_id;  // a retransmission keeps its id, so the ACK of any copy matches
    n.observe = p.observe;
    n.confirmable = true;
    n.sample = p.sample;
  }
  std::size_t removed = 0;
  for (std::uint64_t id : silent) {
    for (std::size_t i = 0; i < topic->observers.size(); ++i) {
      if (topic->observers[i].id == id) {
        remove_observer(*topic, i);
        ++removed;
        break;
      }
    }
    // Clears the id's pending entries even when its observer was already gone.
    std::erase_if(topic->pending, [id](const PendingCon& p) { return p.observer_id == id; });
  }
  return removed;
}

std::size_t DedupCache::KeyHash::operator()(const Key& k) const noexcept {
  // Over exactly the fields PeerAddress compares, so equal keys hash alike.
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
  };
  std::uint64_t h = k.message_id;
  if (k.peer.address.family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&k.peer.address.storage);
    std::uint64_t words[2];
    std::memcpy(words, &a->sin6_addr, sizeof words);
    h = mix(mix(h, words[0]), words[1]);
    h = mix(h, std::uint64_t{a->sin6_port} << 32 | a->sin6_scope_id);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&k.peer.address.storage);
    h = mix(h, std::uint64_t{a->sin_addr.s_addr} << 16 | a->sin_port);
  }
  // Finalizer of SplitMix64: the table takes the low bits.
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

// The returned pointer refers to the cache's own stored response and holds only until the cache is
// next changed.
std::optional<DedupCache::Seen> DedupCache::find(const PeerAddress& peer, std::uint16_t message_id,
                                                 Clock::time_point now) {
  while (!order_.empty() && order_.front().expires <= now) drop_oldest();
  // order_ is kept in insertion order, and a CON entry lives longer than a NON entry, so an
  // expired entry can sit behind a live one. The loop above stops at the first live entry, and
  // this check catches the rest.
  const auto it = index_.find(Key{peer, message_id});
  if (it == index_.end() || it->second->expires <= now) return std::nullopt;
  return Seen{it->second->confirmable, &it->second->response};
}

void DedupCache::remember(const PeerAddress& peer, std::uint16_t message_id, bool confirmable, Bytes response,
                          Clock::time_point now) {
  // A bound of zero entries turns the cache off.
  if (limits_.dedup_entries == 0) return;
  Key key{peer, message_id};
  if (const auto it = index_.find(key); it != index_.end()) {
    // An expired entry with the same id: the client has moved on, the new exchange replaces it.
    retire(it);
  }
  // A response larger than the whole byte budget is not stored. The entry still marks the id as
  // seen, and a duplicate CON then gets no reply.
  if (response.size() > limits_.dedup_bytes) response.clear();
  // Evicts oldest first until both the entry bound and the byte bound leave room. Example: with
  // dedup_entries 3 and three entries held, the oldest is dropped before the fourth goes in.
  while (!order_.empty() &&
         (index_.size() >= limits_.dedup_entries || bytes_ + response.size() > limits_.dedup_bytes))
    drop_oldest();
  const auto lifetime = confirmable ? limits_.exchange_lifetime : limits_.non_lifetime;
  bytes_ += response.size();
  // Reuses a retired list node and map node when one is spare, so steady traffic allocates no new
  // nodes.
  if (spare_entries_.empty()) {
    order_.push_back(Entry{key, now + lifetime, confirmable, std::move(response)});
  } else {
    order_.splice(order_.end(), spare_entries_, spare_entries_.begin());
    order_.back() = Entry{key, now + lifetime, confirmable, std::move(response)};
  }
  if (spare_nodes_.empty()) {
    index_.emplace(std::move(key), std::prev(order_.end()));
  } else {
    auto node = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    node.key() = std::move(key);
    node.mapped() = std::prev(order_.end());
    index_.insert(std::move(node));
  }
}

// Needs a non-empty order_, whose front entry has a matching index entry.
void DedupCache::drop_oldest() {
  retire(index_.find(order_.front().key));
}

void DedupCache::retire(Index::iterator it) {
  // The stored response is freed at once so that the byte bound holds; the nodes wait for reuse.
  bytes_ -= it->second->response.size();
  it->second->response = Bytes{};
  spare_entries_.splice(spare_entries_.end(), order_, it->second);
  spare_nodes_.push_back(index_.extract(it));
}

}  // namespace vorlane::bridge

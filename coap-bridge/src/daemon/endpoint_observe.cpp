// Notifications, retransmissions, probes and expiry: what samples and time do to the sessions.

#include <algorithm>
#include <string>

#include "endpoint_internal.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge {

namespace {

std::uint64_t etag_for(const dcps::UserSample& sample, std::uint64_t salt) {
  // FNV-1a over what tells two samples apart; salted per process so that an ETag a client kept from a
  // bridge that has since restarted does not validate a different sample.
  std::uint64_t h = 0xCBF29CE484222325ull ^ salt;
  const auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001B3ull;
  };
  for (auto b : sample.writer_guid) mix(b);
  const auto sn = static_cast<std::uint64_t>(sample.sequence_number.value);
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(sn >> (8 * i)));
  const auto size = sample.payload().size();
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(size >> (8 * i)));
  return h;
}

}  // namespace

std::uint32_t next_observe_number(std::uint32_t seq) {
  const std::uint32_t next = (seq + 1) & 0xFFFFFFu;
  return next == 0 ? 1 : next;
}

void CoapEndpoint::on_sample(std::size_t topic_index, const dcps::UserSample& sample, Clock::time_point now,
                             Outbox& out) {
  if (topic_index >= topics_.size()) return;
  // A dispose or unregister carries no data an observer could use; it is not a notification.
  if (sample.sample_state != 0) return;
  Topic& topic = *topics_[topic_index];
  topic.latest = sample;
  topic.etag = etag_for(sample, etag_salt_);
  topic.observe_seq = next_observe_number(topic.observe_seq);
  foundation::log_lazy(foundation::LogLevel::Trace, [&] {
    return "sample on " + foundation::escape_for_log(topic.config.path) + ": " +
           std::to_string(sample.payload().size()) + " bytes, observe " + std::to_string(topic.observe_seq) +
           ", " + std::to_string(topic.observers.size()) + " observers";
  });
  if (topic.observers.empty()) {
    // Nobody to deliver to, nothing that could fail.
    if (metrics_ != nullptr) metrics_->dds_samples_out->inc();
    return;
  }
  // Counted once the notifications have left (settle_notifications).
  out.mark(out.open_sample());
  for (std::size_t i = 0; i < topic.observers.size(); ++i)
    notify(*topic.observers[i].session, topic, i, now, out);
  out.mark(0);
}

void CoapEndpoint::settle_notifications(std::span<const Outbox::Item> sent) {
  if (metrics_ == nullptr) return;
  std::uint32_t current = 0;
  bool failed = false;
  const auto close = [&] {
    if (current != 0) (failed ? metrics_->errors : metrics_->dds_samples_out)->inc();
  };
  // A sample's notifications are consecutive; other datagrams may lie between them (DTLS records).
  for (const auto& item : sent) {
    if (item.sample == 0) continue;
    if (item.sample != current) {
      close();
      current = item.sample;
      failed = false;
    }
    failed = failed || item.failed;
  }
  close();
}

void CoapEndpoint::notify(Session& s, Topic& topic, std::size_t observer_index, Clock::time_point now,
                          Outbox& out) {
  Topic::Observer& o = topic.observers[observer_index];
  const std::size_t ti = topic.index;
  const auto& limits = settings_.limits;
  const auto payload = topic.latest->payload();
  // One confirmable notification at a time per observer; the rest stay NON meanwhile. Every so often
  // one is CON so that a vanished client is found (RFC 7641 4.5).
  const bool confirmable = !o.con_in_flight && now - o.last_con >= limits.con_notification_interval;
  RepresentationOptions head;
  head.type = confirmable ? kTypeCon : kTypeNon;
  head.message_id = next_message_id(s);
  head.token = o.token.span();
  head.etag = topic.etag;
  head.observe = topic.observe_seq;
  head.content_format = topic.config.content_format;
  head.max_age = settings_.max_age_secs;
  std::span<const std::uint8_t> body = payload;
  const std::uint64_t block = std::uint64_t{1} << (o.szx + 4);
  if (payload.size() > block) {
    // Only the first block goes out; the client asks for the rest with GETs (RFC 7959 3.4).
    head.block2 = (0u << 4) | 8u | o.szx;
    head.size2 = static_cast<std::uint32_t>(payload.size());
    body = payload.first(block);
    keep_snapshot(s, ti, topic.etag, *topic.latest, now);
  }
  Bytes& wire = out.add(s.peer);
  encode_representation(wire, head, body);
  if (confirmable) {
    // The first wait is ACK_TIMEOUT times a random factor between 1 and 1.5 (RFC 7252 4.2).
    const auto base = std::chrono::duration_cast<Clock::duration>(limits.ack_timeout);
    const Clock::duration timeout = base + base * static_cast<std::int64_t>(random_() % 1024) / 2048;
    s.pending.push_back(Session::Pending{head.message_id, ti, o.token, wire, now + timeout, timeout, 0});
    ++pending_count_;
    pending_due_ = std::min(pending_due_, now + timeout);
    o.con_in_flight = true;
  } else {
    s.sent[s.sent_next++ % s.sent.size()] =
        Session::SentNote{head.message_id, static_cast<std::uint32_t>(ti), o.token};
  }
}

void CoapEndpoint::probe_silent_peers(Clock::time_point now, Outbox& out) {
  const auto& limits = settings_.limits;
  std::size_t sent = 0;
  // Least recently heard first: those are the likeliest to have gone.
  for (auto& s : lru_) {
    if (s.last_heard + limits.probe_after > now || sent >= 8) break;
    if (s.observations == 0 || s.probing) continue;
    const std::uint16_t mid = next_message_id(s);
    Bytes ping = {static_cast<std::uint8_t>(0x40 | (kTypeCon << 4)), 0, static_cast<std::uint8_t>(mid >> 8),
                  static_cast<std::uint8_t>(mid)};
    out.add(s.peer) = ping;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(limits.ack_timeout);
    s.pending.push_back(
        Session::Pending{mid, std::nullopt, Token{}, std::move(ping), now + timeout, timeout, 0});
    ++pending_count_;
    pending_due_ = std::min(pending_due_, now + timeout);
    s.probing = true;
    ++sent;
  }
}

void CoapEndpoint::on_timer(Clock::time_point now, Outbox& out) {
  const auto& limits = settings_.limits;
  // Only when the earliest retransmission is due are the sessions walked; a walk finds the next one.
  if (pending_count_ > 0 && now >= pending_due_) {
    pending_due_ = Clock::time_point::max();
    std::vector<Session*> gone;
    for (auto& s : lru_) {
      if (s.pending.empty()) continue;
      bool silent = false;
      for (auto& p : s.pending) {
        if (p.next_send > now) {
          pending_due_ = std::min(pending_due_, p.next_send);
          continue;
        }
        if (p.retransmits >= limits.max_retransmit) {
          silent = true;
          continue;
        }
        ++p.retransmits;
        p.timeout *= 2;
        p.next_send = now + p.timeout;
        pending_due_ = std::min(pending_due_, p.next_send);
        // A retransmission keeps its message id, so the ACK of any copy matches.
        out.add(s.peer) = p.datagram;
      }
      if (silent) gone.push_back(&s);
    }
    for (Session* s : gone) {
      // An unanswered ping loses the peer all its observations; an unanswered notification loses
      // the observation it belonged to (RFC 7641 4.5).
      std::vector<Session::Pending> expired;
      for (auto it = s->pending.begin(); it != s->pending.end();) {
        if (it->next_send <= now && it->retransmits >= limits.max_retransmit) {
          expired.push_back(std::move(*it));
          it = s->pending.erase(it);
          --pending_count_;
        } else {
          ++it;
        }
      }
      for (const auto& p : expired) {
        if (!p.topic) {
          s->probing = false;
          remove_observers_of(*s, std::nullopt, nullptr);
        } else {
          remove_observers_of(*s, p.topic, &p.token);
        }
      }
    }
  }
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->when > now) {
      ++it;
      continue;
    }
    out.add(it->peer) = std::move(it->datagram);
    if (metrics_ != nullptr) metrics_->frames_out->inc();
    it = delayed_.erase(it);
  }
  if (now >= next_housekeeping_) {
    expire(now);
    next_housekeeping_ = now + std::chrono::seconds(1);
  }
}

std::optional<Clock::time_point> CoapEndpoint::next_deadline() const {
  Clock::time_point next = next_housekeeping_;
  for (const auto& d : delayed_) next = std::min(next, d.when);
  if (pending_count_ > 0) next = std::min(next, pending_due_);
  return next;
}

void CoapEndpoint::expire(Clock::time_point now) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    Session& s = *it++;
    while (!s.seen.empty() && s.seen.front().expires <= now) forget_oldest_exchange(s);
    std::erase_if(s.snapshots, [&](const Session::Snapshot& x) { return x.expires <= now; });
    expire_uploads(s, now);
    // A peer that holds nothing is forgotten once its newest exchange can no longer be repeated.
    if (s.idle() && s.seen.empty()) drop_session(s);
  }
}

}  // namespace vorlane::bridge

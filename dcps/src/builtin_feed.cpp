// What discovery tells the builtin topics. Failed pushes are dropped: a builtin reader that cannot keep
// up must never hold up discovery itself.

#include "vorlane/dcps/builtin_topics.hpp"
#include "vorlane/dcps/runtime.hpp"

namespace vorlane::dcps {

namespace {

std::uint64_t topic_handle(const BuiltinKey& key) {
  return instance_handle(rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(key)));
}

}  // namespace

void DcpsRuntime::set_builtin_sinks(std::optional<BuiltinSinks> sinks) {
  std::lock_guard lock(builtin_mutex_);
  builtin_installed_.store(sinks.has_value());
  builtin_sinks_ = std::move(sinks);
}

std::optional<BuiltinSinks> DcpsRuntime::builtin_sinks_snapshot() const {
  if (!builtin_installed_.load()) return std::nullopt;
  std::lock_guard lock(builtin_mutex_);
  return builtin_sinks_;
}

void DcpsRuntime::feed_builtin_participant(const rtps::ParticipantBuiltinTopicData& data) {
  const auto sinks = builtin_sinks_snapshot();
  if (!sinks || ignore_->is_participant_ignored(instance_handle(data.participant_guid))) return;
  (void)sinks->push_participant(ParticipantBuiltinTopicData::from_wire(data));
}

void DcpsRuntime::feed_builtin_participant_gone(const rtps::GuidPrefix& prefix) {
  const auto sinks = builtin_sinks_snapshot();
  if (!sinks) return;
  (void)sinks->push_lifecycle(BuiltinQueueKind::Participant,
                              builtin_key(rtps::Guid{prefix, rtps::entity_ids::kParticipant}));
}

void DcpsRuntime::feed_builtin_endpoints(const discovery::SedpEvents& events) {
  const auto sinks = builtin_sinks_snapshot();
  if (!sinks) return;
  const auto topic = [&](const TopicBuiltinTopicData& t) {
    if (!ignore_->is_topic_ignored(topic_handle(t.key))) (void)sinks->push_topic(t);
  };
  for (const auto& p : events.publications) {
    const auto record = PublicationBuiltinTopicData::from_wire(p);
    if (!ignore_->is_participant_ignored(instance_handle(p.participant_guid)) &&
        !ignore_->is_publication_ignored(instance_handle(p.endpoint_guid)))
      (void)sinks->push_publication(record);
    // The topic exists whoever announced it; only ignoring the topic itself keeps it out.
    topic(TopicBuiltinTopicData::from_publication(record));
  }
  for (const auto& s : events.subscriptions) {
    const auto record = SubscriptionBuiltinTopicData::from_wire(s);
    if (!ignore_->is_participant_ignored(instance_handle(s.participant_guid)) &&
        !ignore_->is_subscription_ignored(instance_handle(s.endpoint_guid)))
      (void)sinks->push_subscription(record);
    // The topic exists whoever announced it; only ignoring the topic itself keeps it out.
    topic(TopicBuiltinTopicData::from_subscription(record));
  }
  for (const auto& g : events.removed_publications)
    (void)sinks->push_lifecycle(BuiltinQueueKind::Publication, builtin_key(g));
  for (const auto& g : events.removed_subscriptions)
    (void)sinks->push_lifecycle(BuiltinQueueKind::Subscription, builtin_key(g));
}

}  // namespace vorlane::dcps

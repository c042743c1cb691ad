// The group connection's side of the monitor: the organisation's admin group, its key and the
// keys of the collections it holds.

#include "common/backoff.hpp"
#include "drive/filesync_daemon/cmonitor/signals.hpp"
#include "drive/filesync_daemon/cmonitor/state.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/notifications.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::cmonitor {

namespace {

namespace pb = ::collection;
using Event = pb::FSMessage_Notification;

constexpr auto kGroupRetryStart = std::chrono::seconds(1);
constexpr auto kGroupRetryCap = std::chrono::seconds(30);

}  // namespace

void CollectionsMonitor::State::monitorGroupWS() {
  std::vector<ID> groups = fetchGroups();
  while (true) {
    auto signal = groupSignals->next();
    if (!signal) {
      log().Info("collectionsMonitor.monitorGroupWS: stopped");
      return;
    }
    if (std::holds_alternative<Connected>(*signal)) {
      if (adminGroupID.IsZero()) continue;
      updateGroupKeys(groups);
      updateGroupCollections();
      continue;
    }
    handleGroupNotification(std::get<Event>(*signal), groups);
  }
}

void CollectionsMonitor::State::handleGroupNotification(const Event& n, std::vector<ID>& groups) {
  const int event = collection::NotificationEvent(n);
  log().Debug("updateGroupCollectionKeys. notification.GetEvent()" +
              collection::EnumText(pb::FSMessage_Notification_Event_descriptor(), event));
  auto ack = [&](std::string_view failure) {
    if (ctx().done()) return;
    if (auto acked = gws->Ack(ackSeq(n), n.topic()); !acked) log().WithError(acked.error()).Error(failure);
  };
  switch (event) {
    case Event::PERMISSIONS:
      updateGroupCollections();
      ack("failed to ack permissions notification");
      return;
    case Event::LOG_ENTRY:
      ack("failed to ack notification");
      return;
    case Event::GROUP_PERMISSIONS:
      adminGroupID = collection::ToID(n.group_permission().group_id());
      groups = fetchGroups();
      updateGroupKeys(groups);
      updateGroupCollections();
      ack("failed to ack group permissions notification");
      return;
    default:
      return;
  }
}

std::vector<ID> CollectionsMonitor::State::fetchGroups() {
  Backoff backoff(kGroupRetryStart, kGroupRetryCap, ctx().clock());
  while (!ctx().done()) {
    auto groups = gws->Groups();
    if (groups) return std::move(*groups);
    log().WithError(groups.error()).Error("failed to fetch groups");
    (void)backoff.next_sleep(ctx());
  }
  log().Info("context stopped. Stop fetching groups loop");
  return {};
}

void CollectionsMonitor::State::updateGroupKeys(const std::vector<ID>& groups) {
  if (groups.empty()) return;
  if (groups.front() != adminGroupID) {
    // Only the first of the user's groups is taken for the admin group; any other is not the
    // organisation's, so no key is fetched for it.
    log().WithField("adminGroupID", adminGroupID.UUID()).WithField("firstGroupID", groups.front().UUID())
        .Info("the admin group is not the user's first group, so no admin group key is fetched");
    return;
  }
  Backoff backoff(kGroupRetryStart, kGroupRetryCap, ctx().clock());
  while (!ctx().done()) {
    auto key = ws->GetGroupKey(adminGroupID);
    if (key) {
      groupKey = std::move(*key);
      groupKeyGroupID = adminGroupID;
      return;
    }
    log().WithField("err", key.error()).WithField("adminGroupID", adminGroupID.UUID())
        .Error("failed to get the admin group key");
    (void)backoff.next_sleep(ctx());
  }
  log().Info("context stopped. Stop fetching group keys loop");
}

void CollectionsMonitor::State::updateGroupCollections() {
  CollectionMap collections;
  for (auto& [id, keys] : getGroupCollections()) {
    auto c = std::make_shared<collection::CollectionV1>();
    c->Keys = std::make_shared<collection::PermissionKeys>(std::move(keys));
    c->ID = id;
    collections.emplace(id, std::move(c));
  }
  groupCollections.setCollections(std::move(collections));
}

KeySets CollectionsMonitor::State::getGroupCollections() {
  // A key of the group followed before a switch would only be refused for the new group, and
  // the retries below would then hold the loop for ever.
  if (adminGroupID.IsZero() || !groupKey || groupKeyGroupID != adminGroupID) return {};
  Backoff backoff(kGroupRetryStart, kGroupRetryCap, ctx().clock());
  while (!ctx().done()) {
    auto keys = gws->GetGroupCKeys(adminGroupID, *groupKey);
    if (keys) return std::move(*keys);
    log().WithField("err", keys.error()).Warn("failed to fetch the admin group permissions");
    (void)backoff.next_sleep(ctx());
  }
  log().Info("context stopped. Stop fetching group collections loop");
  return {};
}

}  // namespace zx::cmonitor

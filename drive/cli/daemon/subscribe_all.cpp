/*
 * Pushes items from the notification pipe to the websockets opened on "/subscribe_all", as binary
 * protobuf frames, one for each subscribed event type that has items. ServeSubscribeAll checks the
 * headers and hands an accepted connection to the pump, which keeps it in the ConnMap. The pump's
 * thread waits for a wake-up, polls a batch, has it sorted and encoded, and queues every user's
 * share. A failed write ends only its connection's context, and the pump then removes and closes
 * that connection. Locks nest in one order: pump, map, record.
 */
#include "drive/cli/daemon/subscribe_all.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/net/http_server.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/logging/panic_guard.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/async_job.pb.h"

namespace zx::daemon {
namespace {

namespace pb = ::filesync_daemon;
using google::protobuf::internal::WireFormatLite;

// Logged in place of bytes that do not convert, so the field is still filled.
constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

std::string uuidText(const std::string& bytes) {
  auto text = collection::ByteToUUID(bytes);
  return text ? *text : std::string(kZeroUUID);
}

// Text of nothing but white space gives an empty string, which subscriptionList drops. For "
// CLOUDEVENT " b is 1 and e is 10, so ten characters are kept.
std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// One item of a batch, encoded once for every connection that gets it.
struct batchItem {
  asyncjob::PipeItem item;
  std::string userID;               // empty for jobs, and for user-bound items that name nobody
  std::optional<std::string> wire;  // none when the item cannot be encoded
};
using itemList = std::vector<const batchItem*>;

// The batch sorted by kind, batch order kept within each list.
struct sortedBatch {
  std::vector<batchItem> cloud, unshare, jobs, grants, deleteLinks, reconnects, disconnects, locks, openPaths;
};

batchItem makeItem(asyncjob::PipeItem item, std::string userID) {
  batchItem b{std::move(item), std::move(userID), std::nullopt};
  std::string out;
  // An item with a required field unset gets no wire text. It stays in the batch all the same, and
  // listFrame then refuses to build a frame that would contain it.
  if (b.item->IsInitialized() && b.item->AppendPartialToString(&out)) b.wire = std::move(out);
  return b;
}

sortedBatch sortBatch(const std::vector<asyncjob::PipeItem>& items) {
  sortedBatch s;
  for (const auto& item : items) {
    // A null item is skipped before the casts, because the last branch calls a method on it.
    if (!item) continue;
    if (const auto* e = dynamic_cast<const pb::CloudEvent*>(item.get())) {
      s.cloud.push_back(makeItem(item, e->userid()));
    } else if (const auto* u = dynamic_cast<const pb::ACLNodeUnshareEvent*>(item.get())) {
      s.unshare.push_back(makeItem(item, u->userid()));
    } else if (const auto* j = dynamic_cast<const pb::AsyncJob*>(item.get())) {
      logging::Entry().WithFields(formatAsyncJobEvent(*j)).Info("asyncJobEvent");
      s.jobs.push_back(makeItem(item, ""));
    } else if (const auto* g = dynamic_cast<const pb::NodeGrantEvent*>(item.get())) {
      s.grants.push_back(makeItem(item, g->userid()));
    } else if (const auto* d = dynamic_cast<const pb::DeleteLinkEvent*>(item.get())) {
      s.deleteLinks.push_back(makeItem(item, d->userid()));
    } else if (const auto* n = dynamic_cast<const pb::Notification*>(item.get())) {
      // Only these two notification types are passed on. A Notification of another type is dropped
      // here without a log line.
      if (n->type() == pb::Notification::RECONNECT) s.reconnects.push_back(makeItem(item, n->user_id()));
      else if (n->type() == pb::Notification::DISCONNECT) s.disconnects.push_back(makeItem(item, n->user_id()));
    } else if (const auto* l = dynamic_cast<const pb::CloudLockEvent*>(item.get())) {
      s.locks.push_back(makeItem(item, l->userid()));
    } else if (const auto* o = dynamic_cast<const pb::OpenPathEvent*>(item.get())) {
      s.openPaths.push_back(makeItem(item, o->userid()));
    } else {
      logging::Entry().WithField("itemType", item->GetTypeName()).Warn("unknown item type in notification pipe");
    }
  }
  return s;
}

// One connection's share of a batch.
struct connShare {
  // These lists point into the sortedBatch they were picked from, so that batch must outlive the
  // share. Frames copy the bytes, which is why a write may still be under way after the batch is
  // gone.
  itemList cloud, unshare, grants, deleteLinks, reconnects, disconnects, locks, openPaths;
  const std::vector<batchItem>* jobs = nullptr;
};

// The items of one user; those that name nobody are logged and go to nobody.
itemList forUser(const std::vector<batchItem>& all, const std::string& userID, std::string_view missing,
                 const std::function<void(const batchItem&)>& logPassed) {
  itemList out;
  for (const auto& b : all) {
    // Tested before the comparison below, so a connection whose own user ID is empty can never
    // match an item that names nobody. The log line appears once for each connection that looks at
    // the item.
    if (b.userID.empty()) {
      logging::UserField(userID).Error(missing);
      continue;
    }
    if (b.userID != userID) continue;
    // The callback may be empty, as it is for open paths and locks, whose items are passed on
    // without a log line of their own.
    if (logPassed) logPassed(b);
    out.push_back(&b);
  }
  return out;
}

// The static_casts below rely on sortBatch, which put an item into a list only after a
// dynamic_cast to that list's type had succeeded.
connShare shareOf(const sortedBatch& s, const std::string& userID) {
  auto user = logging::UserField(userID);
  connShare c;
  c.cloud = forUser(s.cloud, userID, "userID not found in the cloud event", [&](const batchItem& b) {
    user.WithFields(FormatCloudEvent(static_cast<const pb::CloudEvent&>(*b.item))).WithField("userID", userID).Info("cloudEvent");
  });
  c.reconnects = forUser(s.reconnects, userID, "userID not found in the reconnect event", [&](const batchItem& b) {
    user.WithFields(formatReconnectEvent(static_cast<const pb::Notification&>(*b.item))).WithField("userID", userID).Info("reconnectEvent");
  });
  c.disconnects = forUser(s.disconnects, userID, "userID not found in the disconnect event", [&](const batchItem& b) {
    user.WithFields(formatDisconnectEvent(static_cast<const pb::Notification&>(*b.item))).WithField("userID", userID).Info("disconnectEvent");
  });
  c.openPaths = forUser(s.openPaths, userID, "userID not found in the open path event", nullptr);
  c.locks = forUser(s.locks, userID, "userID not found in the cloud lock event", nullptr);
  c.grants = forUser(s.grants, userID, "userID not found in the permission change event", [&](const batchItem& b) {
    const auto& g = static_cast<const pb::NodeGrantEvent&>(*b.item);
    user.Infof("NodeGrantEvent Details:\n-------------------\nuserID: {}\ncollectionUUID: {}\n-------------------", g.userid(),
               uuidText(g.colluuid()));
  });
  c.unshare = forUser(s.unshare, userID, "userID not found in the unshare event", [&](const batchItem& b) {
    const auto& u = static_cast<const pb::ACLNodeUnshareEvent&>(*b.item);
    user.Infof(
        "NodeUnshareEvent Details:\n-------------------\nuserID: {}\ncollectionUUID: {}\nnodeUUID: {}\n-------------------",
        u.userid(), uuidText(u.colluuid()), uuidText(u.nodeuuid()));
  });
  c.deleteLinks = forUser(s.deleteLinks, userID, "userID not found in the delete link event", [&](const batchItem& b) {
    const auto& d = static_cast<const pb::DeleteLinkEvent&>(*b.item);
    user.Infof("Delete link:\n-------------------\nuserID: {}\ncollectionUUID: {}\n-------------------", d.userid(),
               uuidText(d.colluuid()));
  });
  // Jobs are not filtered by user. Each share points at the batch's one list, so nothing is copied
  // for them.
  c.jobs = &s.jobs;
  return c;
}

// A frame of one list: the type, then each item's encoding as an element of the list's field.
std::optional<std::string> listFrame(pb::Notification::Type type, int field, const itemList& items) {
  std::string out;
  {
    // The inner block matters: the coded stream holds back part of its buffer and settles the
    // final length of out only when it is destroyed, so out may be read only after the block.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    WireFormatLite::WriteEnum(pb::Notification::kTypeFieldNumber, type, &coded);
    for (const auto* b : items) {
      // One item without wire text spoils the whole frame, and the caller gets nothing to send.
      if (!b->wire) return std::nullopt;
      // An embedded message has the same wire form as a bytes field: tag, length, content. Writing
      // the ready-made encoding as bytes therefore gives what serializing a Notification with
      // these items would give, without encoding them again for each connection.
      WireFormatLite::WriteBytes(field, *b->wire, &coded);
    }
  }
  return out;
}

// Builds a fresh notification instead of forwarding the queued ones. Three reconnects for a user
// in one batch thus become a single frame.
std::optional<std::string> connectivityFrame(pb::Notification::Type type, const std::string& userID) {
  pb::Notification n;
  n.set_type(type);
  n.set_user_id(userID);
  std::string out;
  if (!n.SerializeToString(&out)) return std::nullopt;
  return out;
}

itemList allOf(const std::vector<batchItem>& items) {
  itemList out;
  for (const auto& b : items) out.push_back(&b);
  return out;
}

// Counts the writes of one fan-out down to zero; the writes end on the connections' threads.
struct completion {
  std::mutex mu;
  std::condition_variable cv;
  // Counts one for each connection being served plus one for each frame handed over. With three
  // connections of which one gets two frames, that is five calls of add and five of done.
  std::size_t pending = 0;
  void add() {
    std::lock_guard lock(mu);
    ++pending;
  }
  void done() {
    std::lock_guard lock(mu);
    // Each done must have had its add before it. The count is unsigned, so one done too many would
    // wrap to a huge number and wait would not return.
    if (--pending == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }
};

// Hands the connection's frames to it in subscription order, all under its mutex so that no
// ping or error message comes between them; each write ends on the connection's thread.
void fireBasedOnSub(const std::shared_ptr<completion>& counter, const std::shared_ptr<connWithContext>& record,
                    const std::string& key, const connShare& c) {
  {
    // The write callbacks below do not take this mutex, so they can finish on the connection's
    // thread while frames are still being queued here.
    std::lock_guard lock(record->mutex);
    logging::Entry()
        .WithField("mapKey", key)
        .WithField("eventSubscribed", fmt::format("{}", fmt::join(sanitizeStringSlice(record->eventSubscribed), ",")))
        .WithField("numCloudEvents", c.cloud.size())
        .WithField("numAsyncJobs", c.jobs->size())
        .WithField("numReconnectEvents", c.reconnects.size())
        .WithField("numDisconnectEvents", c.disconnects.size())
        .WithField("numOpenPathEvents", c.openPaths.size())
        .WithField("numCloudLockEvents", c.locks.size())
        .WithField("numPermissionChangeEvents", c.grants.size())
        .WithField("numUnshareEvents", c.unshare.size())
        .WithField("numDeleteLinkEvents", c.deleteLinks.size())
        .WithField("userSubscribed", sanitizeString(record->userID))
        .Info("");
    // The client's own list sets the order of the frames, and a name it gave twice is handled
    // twice. Names are compared exactly, so "cloudevent" ends up as unknown.
    for (const auto& name : record->eventSubscribed) {
      std::optional<std::string> frame;
      bool known = true;
      if (name == "ASYNCJOB") {
        if (!c.jobs->empty()) frame = listFrame(pb::Notification::ASYNCJOB, pb::Notification::kAsyncJobsFieldNumber, allOf(*c.jobs));
        else continue;
      } else if (name == "CLOUDEVENT") {
        // With nothing to deliver for a name no frame is sent at all, so a client does not see an
        // empty list.
        if (c.cloud.empty()) continue;
        frame = listFrame(pb::Notification::CLOUDEVENT, pb::Notification::kCloudEventsFieldNumber, c.cloud);
      } else if (name == "RECONNECT") {
        if (c.reconnects.empty()) continue;
        frame = connectivityFrame(pb::Notification::RECONNECT, record->userID);
      } else if (name == "OPENPATH") {
        if (c.openPaths.empty()) continue;
        frame = listFrame(pb::Notification::OPENPATH, pb::Notification::kOpenPathEventsFieldNumber, c.openPaths);
      } else if (name == "CLOUDLOCK") {
        if (c.locks.empty()) continue;
        frame = listFrame(pb::Notification::CLOUDLOCK, pb::Notification::kCloudLockEventsFieldNumber, c.locks);
      } else if (name == "NODE_GRANT") {
        if (c.grants.empty()) continue;
        frame = listFrame(pb::Notification::NODE_GRANT, pb::Notification::kNodeGrantEventsFieldNumber, c.grants);
      } else if (name == "DISCONNECT") {
        if (c.disconnects.empty()) continue;
        frame = connectivityFrame(pb::Notification::DISCONNECT, record->userID);
      } else if (name == "ACL_NODE_UNSHARE") {
        if (c.unshare.empty()) continue;
        frame = listFrame(pb::Notification::ACL_NODE_UNSHARE, pb::Notification::kAclNodeUnshareEventsFieldNumber, c.unshare);
      } else if (name == "DELETE_LINK") {
        if (c.deleteLinks.empty()) continue;
        frame = listFrame(pb::Notification::DELETE_LINK, pb::Notification::kDeleteLinkEventsFieldNumber, c.deleteLinks);
      } else {
        known = false;
      }
      // An unknown name costs a warning with each batch, and the names after it are still served.
      if (!known) {
        logging::Entry().WithField("mapKey", key).WithField("eventType", sanitizeString(name)).Warn("unknown event type");
        continue;
      }
      // Ends this connection's part of the batch: frames already handed over still go out, later
      // names get nothing, and the connection stays open.
      if (!frame) {
        logging::Entry().WithField("mapKey", key).Error("failed to serialize the notif proto");
        break;
      }
      // Counted before the frame is handed over, since the write may end on the other thread
      // before this one moves on.
      counter->add();
      // The captured pointers keep the counter and the record alive until the write ends, even if
      // the connection has left the map by then.
      record->conn->write_async(net::kWsBinary, std::move(*frame), [counter, record](Status st) {
        if (!st) {
          logging::UserField(record->userID).WithError(st.error()).Error("failed to write message to web socket");
          // Only the context is ended here. Taking the record out of the map is left to the pump's
          // next removeEnded, so this thread never needs the map's mutex.
          record->stopper.CancelCauseFunc(st.error());
        }
        // Runs for failed writes too, otherwise the pump would wait for this frame forever.
        counter->done();
      });
    }
    logging::Entry().WithField("mapKey", key).Debug("wrote message to web socket");
  }
  // Releases the count that writeMessageToAll took for the connection. It is reached on every way
  // out of the loop, including the break, and also when no frame was sent.
  counter->done();
}

std::string connectionKey(std::string_view userID) {
  // The random part keeps two connections of one user apart even if they open at the same moment.
  // The user ID is not written into the key as such, and the time helps when reading the log.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return util::RandString(16, userID) + ":" + rfc3339::format_local(now, rfc3339::Fraction::trimmed);
}

// The pipe's one reader for every connection: a single thread, however many connections are
// open, where each connection would otherwise hold one of its own. It takes the wake-ups and
// batches as each connection's handler would, pings every connection while no batch comes, and
// takes out the connections whose context has ended. While no connection is open it takes
// nothing, so that what is queued waits for the first subscriber.
class subscriptionPump {
 public:
  subscriptionPump(std::shared_ptr<ConnMap> connMap, std::shared_ptr<asyncjob::NotificationPipe> pipe,
                   std::chrono::milliseconds pingPeriod)
      : connMap_(std::move(connMap)), pipe_(std::move(pipe)), pingPeriod_(pingPeriod),
        stopper_(util::NewCancelCtx(Context::background())), thread_([this] { run(); }) {}
  ~subscriptionPump() { stop(); }
  subscriptionPump(const subscriptionPump&) = delete;
  subscriptionPump& operator=(const subscriptionPump&) = delete;

  void add(const std::string& key, std::shared_ptr<connWithContext> record) {
    {
      // The check and the insertion share one lock with stop. A connection is therefore either in
      // the map before stopping_ is set, and closed by the final pass of run, or not taken at all.
      std::lock_guard lock(mu_);
      if (stopping_) return;  // the record's socket closes with the record
      connMap_->addConn(key, std::move(record));
    }
    changed_.notify_all();
  }

  // Every connection leaves as its handler would at the daemon's stop.
  void stop() {
    {
      // The flag changes under the mutex so that waitForSubscribers cannot test it, miss the
      // change and then sleep through the notification.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    // The notification wakes a pump that has no subscribers, and the cancel wakes one that is
    // waiting on the pipe. Both are needed, as the thread may be in either place.
    stopper_.CancelCauseFunc();
    // A second call finds the thread already joined and does nothing more, so the destructor may
    // follow an explicit stop. It must not be called from the pump's own thread, which cannot join
    // itself.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const Context& ctx = stopper_.Ctx;
    while (waitForSubscribers()) {
      // The timeout doubles as the ping clock: when no wake-up arrives within one period, the
      // receive fails and the pings go out below.
      auto tick = with_timeout(ctx, pingPeriod_);
      auto signal = pipe_->Notify.receive(tick.ctx);
      if (signal) {
        // The wake-up only says that something was queued, and the items come from this poll.
        // Finding the queue empty until the timeout is just logged, while other errors end the
        // connections open at that point.
        auto items = pipe_->Queue.Poll(4, pingPeriod_);
        if (items) connMap_->writeMessageToAll(*items);
        else if (items.error().is(kErrTimeout)) logging::Entry().Warn("queue poll timeout");
        else endAll("failed to get item from notification queue", items.error(), items.error());
      } else if (signal.error().is(kErrChannelClosed)) {
        endAll("notification channel closed", Error("server-error"), Error("notification channel closed"));
        break;
      } else if (!ctx.done()) {
        // A receive that failed because the pump is stopping must not send pings, so the context
        // is asked first.
        connMap_->pingAll();
      }
      // Runs after each pass, whatever its outcome. Connections that ended during the pass, or
      // while the pump was waiting, are closed here.
      connMap_->removeEnded();
    }
    // stopAll merely ends the contexts. The removeEnded after it is what erases the records and
    // closes their sockets.
    connMap_->stopAll();
    connMap_->removeEnded();
  }

  bool waitForSubscribers() {
    std::unique_lock lock(mu_);
    // Reads the map's size while holding mu_, and add inserts under the same mutex, so a first
    // subscriber cannot slip in between the test and the sleep.
    changed_.wait(lock, [&] { return stopping_ || connMap_->size() > 0; });
    return !stopping_;
  }

  // What ends every connection's handler with an error: the reason in a close frame, the error in
  // the route's log.
  void endAll(std::string_view message, const Error& reason, const Error& result) {
    for (const auto& record : connMap_->records()) {
      // The client reads the message and the reason, the log gets the result. For a closed channel
      // the client sees "notification channel closed: server-error".
      writeErrMsg(*record, message, reason);
      logErr(result).Warn("");
      record->stopper.CancelCauseFunc(result);
    }
  }

  const std::shared_ptr<ConnMap> connMap_;
  const std::shared_ptr<asyncjob::NotificationPipe> pipe_;
  const std::chrono::milliseconds pingPeriod_;
  util::CancelCtx stopper_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  // Declared last because members are initialized in this order: run starts at once and uses the
  // map, the pipe, the mutex and the flag, which must all exist by then.
  std::thread thread_;
};

// The route's upgrades together with the pump that serves them: stopping one stops both.
class subscribeAllUpgrade final : public net::WsUpgrade {
 public:
  subscribeAllUpgrade(std::shared_ptr<net::WsUpgrade> upgrade, std::shared_ptr<subscriptionPump> pump)
      : upgrade_(std::move(upgrade)), pump_(std::move(pump)) {}
  std::shared_ptr<net::UpgradeHandler> handler() override { return upgrade_->handler(); }
  void admit(net::WsAdmitCheck check) override { upgrade_->admit(std::move(check)); }
  void stop() override {
    // The pump goes first because it may be waiting for writes that end on the connections'
    // threads, and because its last pass closes the remaining sockets. Both need the upgrade still
    // running.
    pump_->stop();
    upgrade_->stop();
  }

 private:
  std::shared_ptr<net::WsUpgrade> upgrade_;
  std::shared_ptr<subscriptionPump> pump_;
};

// Steps 1 to 6 of a connection: from here on the pump serves it, and it costs no thread.
void handleSubscribeAllWS(std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo& info,
                          subscriptionPump& pump) {
  auto list = subscriptionList(info);
  // May be empty, since the admission check asks for a user ID only from subscribers to
  // CLOUDEVENT. Such a connection gets jobs if it lists them, but no items bound to a user.
  std::string userID(headerValue(info, "x-user-id"));
  const std::string key = connectionKey(userID);
  pump.add(key, NewConnWithContext(std::move(conn), std::move(list), userID));
}

}  // namespace

std::vector<std::string> subscriptionList(const net::WsRequestInfo& request) {
  std::vector<std::string> list;
  for (const auto& [name, value] : request.headers) {
    // Header names are compared without regard to case, and a header sent several times adds to
    // the same list in the order received.
    if (utf8::ToLower(name) != "x-events") continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      auto piece = trim(rest.substr(0, comma));
      // Empty pieces are dropped: "CLOUDEVENT, ASYNCJOB,," gives just the two names. Their letter
      // case is kept as sent.
      if (!piece.empty()) list.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A client that names no events, by leaving the header out or sending only blanks and commas, is
  // subscribed to jobs, so the list is never empty.
  if (list.empty()) list.push_back("ASYNCJOB");
  return list;
}

ConnMap::ConnMap() = default;

ConnMap::~ConnMap() = default;

std::shared_ptr<ConnMap> NewConnMap() { return std::make_shared<ConnMap>(); }

void ConnMap::addConn(const std::string& key, std::shared_ptr<connWithContext> record) {
  std::lock_guard lock(mapMutex);
  logging::Entry()
      .WithField("mapKey", key)
      .WithField("source", fmt::format("{}", fmt::join(sanitizeStringSlice(record->eventSubscribed), ",")))
      .WithField("userID", record->userID)
      .Info("web socket established");
  // The move comes after the log entry, which still reads the record. An existing entry under the
  // same key would be replaced.
  connMap[key] = std::move(record);
}

Status ConnMap::removeConn(const std::string& key) {
  std::lock_guard lock(mapMutex);
  logging::Entry().WithField("mapKey", key).Info("removing web socket connection");
  auto it = connMap.find(key);
  if (it == connMap.end()) return fail("connection not found in the connection map");
  // Moved out of the map before the erase, so the record is still there to be closed. The status
  // returned is that of the close, or an error if the key is unknown.
  auto record = std::move(it->second);
  connMap.erase(it);
  return record->conn->close();
}

void ConnMap::removeEnded() {
  // The keys are gathered first and removed in a second loop, because removeConn takes mapMutex
  // itself and erases from the map that the first loop walks.
  std::vector<std::pair<std::string, std::string>> ended;  // key, user
  {
    std::lock_guard lock(mapMutex);
    for (const auto& [key, record] : connMap)
      if (record->stopper.Ctx.done()) ended.emplace_back(key, record->userID);
  }
  for (const auto& [key, userID] : ended) {
    if (auto st = removeConn(key); !st) logging::UserField(userID).WithError(st.error()).Error("");
  }
}

void ConnMap::stopAll() {
  std::lock_guard lock(mapMutex);
  for (auto& [key, record] : connMap) record->stopper.CancelCauseFunc();
}

std::size_t ConnMap::size() const {
  std::lock_guard lock(mapMutex);
  return connMap.size();
}

// Returns a copy of the pointers, so callers can write to the connections without holding the
// map's mutex, and a record removed meanwhile stays valid for them.
std::vector<std::shared_ptr<connWithContext>> ConnMap::records() const {
  std::lock_guard lock(mapMutex);
  std::vector<std::shared_ptr<connWithContext>> out;
  for (const auto& [key, record] : connMap) out.push_back(record);
  return out;
}

void ConnMap::writeMessageToAll(const std::vector<asyncjob::PipeItem>& items) {
  // Sorting and encoding happen once, before the map is locked, however many connections there
  // are.
  const sortedBatch batch = sortBatch(items);
  auto counter = std::make_shared<completion>();
  {
    std::lock_guard lock(mapMutex);
    for (const auto& [key, record] : connMap) {
      counter->add();
      fireBasedOnSub(counter, record, key, shareOf(batch, record->userID));
    }
  }
  // Waits without the map's mutex, so connections can be counted or added meanwhile. Because the
  // pump calls this, it takes no further batch until all writes of this one have reported back.
  // With no connections the count is zero and it returns at once.
  counter->wait();
}

void ConnMap::pingAll() {
  for (const auto& record : records()) writePingMessage(record);
}

void writePingMessage(const std::shared_ptr<connWithContext>& record) {
  std::lock_guard lock(record->mutex);
  // A connection that has ended but is still in the map gets no ping.
  if (record->stopper.Ctx.done()) return;
  record->conn->write_async(net::kWsPing, "", [record](Status st) {
    if (st) return;
    logging::UserField(record->userID).WithError(st.error()).Warn("failed to send ping message to web socket");
    record->stopper.CancelCauseFunc(st.error());
  });
}

// A reason longer than a close frame holds is cut to fit, so the client still learns why.
void writeErrMsg(connWithContext& record, std::string_view message, const Error& err) {
  // The same mutex covers the frames of a batch, so the close frame cannot land in the middle of
  // them.
  std::lock_guard lock(record.mutex);
  if (auto st = record.conn->write_close(net::kWsCloseInternalError, fmt::format("{}: {}", message, err.message()));
      !st) {
    logging::Entry().WithError(st.error()).Error("failed to send error message to web socket");
    // If even the close frame cannot be written, the context ends here with that error as its
    // cause, and removal follows as usual.
    record.stopper.CancelCauseFunc(st.error());
  }
}

logging::Fields FormatCloudEvent(const pb::CloudEvent& e) {
  return {
      {"eventType", pb::EventType_Name(e.eventtype())},
      {"status", pb::CloudEvent::Status_Name(e.status())},
      {"collectionUUID", uuidText(e.colluuid())},
      {"parentUUID", uuidText(e.parentuuid())},
      {"maintainerUUID", uuidText(e.maintaineruuid())},
      {"entryUUID", uuidText(e.entryuuid())},
      {"fileType", e.fstype()},
      {"version", collection::ToVersion(e.version()).String()},
      {"fileSize", static_cast<std::uint64_t>(e.filesize())},
      // The names are decrypted: only their count goes to the log.
      {"newPathNodes", static_cast<std::int64_t>(e.newpathnodes_size())},
      {"lastLocalFSUpdate", e.lastlocalfsupdate()},
      {"linkedCollectionUUID", uuidText(e.linkedcolluuid())},
      {"linkedCollectionRootUUID", uuidText(e.linkedcollrootuuid())},
      {"userID", e.userid()},
  };
}

logging::Fields formatReconnectEvent(const pb::Notification& item) {
  return {{"eventType", pb::Notification::Type_Name(item.type())}, {"userID", item.user_id()}};
}

logging::Fields formatDisconnectEvent(const pb::Notification& item) { return formatReconnectEvent(item); }

logging::Fields formatAsyncJobEvent(const pb::AsyncJob& job) {
  return {
      {"requestID", job.requestid()},
      {"userID", job.userid()},
      {"jobType", pb::AsyncJob::Type_Name(job.job_type())},
      {"jobStatus", pb::AsyncJob::Status_Name(job.status())},
      {"errorMessage", job.error_message()},
      {"percentage", static_cast<double>(job.percentage())},
  };
}

// Removes carriage returns and line feeds and keeps every other byte, so "a\r\nb" becomes "ab" and
// text sent by a client stays on one log line.
std::string sanitizeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != '\r' && ch != '\n') out.push_back(ch);
  return out;
}

std::vector<std::string> sanitizeStringSlice(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(sanitizeString(s));
  return out;
}

std::shared_ptr<net::WsUpgrade> ServeSubscribeAll(net::HttpServer& router, std::shared_ptr<ConnMap> connMap,
                                                  std::shared_ptr<asyncjob::NotificationPipe> pipe,
                                                  std::string allowedOrigin, std::chrono::milliseconds pingPeriod,
                                                  std::chrono::milliseconds pongWait) {
  auto check = [](const net::WsRequestInfo& info) -> net::WsAdmission {
    auto list = subscriptionList(info);
    // Asks for the exact name, as the sending side does. The parsed list is used instead of the
    // raw header, so spaces around a name or a repeated header make no difference.
    bool cloud = std::find(list.begin(), list.end(), "CLOUDEVENT") != list.end();
    if (cloud && headerValue(info, "x-user-id").empty()) {
      Error err("x-user-id not found in the header");
      logErr(err).Warn("");
      return net::WsAdmission(400, err.message() + "\n");
    }
    return 0;
  };
  // The pump's thread starts here, before the route exists, and sleeps until the first connection
  // is added.
  auto pump = std::make_shared<subscriptionPump>(std::move(connMap), std::move(pipe), pingPeriod);
  // The lambda shares ownership of the pump, so the pump lives as long as the route may still call
  // serve.
  auto serve = [pump](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo& info) {
    logging::SingleStackTrace(logErr(std::nullopt), [&] { handleSubscribeAllWS(std::move(conn), info, *pump); });
  };
  // A held connection is a record in the map: the server's thread hands it over and returns.
  net::WsServerOptions options;
  options.handler_thread = false;
  options.io_threads = 1;
  auto upgrade = registerWebSocket(router, "/subscribe_all", std::move(allowedOrigin), pongWait, check, serve, options);
  return std::make_shared<subscribeAllUpgrade>(std::move(upgrade), std::move(pump));
}

}  // namespace zx::daemon

/*
 * Drives real client connections against a loopback server and checks what the manager puts on its
 * pipe. One connection makes a change, the server notifies the subscribed one, handleUntil feeds
 * that notification to the manager, and drain collects the queued items with their wake-ups.
 * Notifications are consumed strictly in arrival order, so a test has to read the ones its setup
 * caused before it looks at its own. The derived fixtures add a linked collection and a folder
 * granted by a second user. Rules that need no server are checked on notifications built by hand.
 */
#include "drive/filesync_daemon/filesync/notify_collection_change.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/share_acl_nodes.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_fixture_keys.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/filesync/folder_path_cache.hpp"
#include "drive/filesync_daemon/filesync/test_support.hpp"

namespace zx::filesync {
namespace {

namespace pb = ::collection;
namespace apb = ::filesync_daemon;
using namespace std::chrono_literals;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;
using Event = pb::FSMessage_Notification;

const std::string kAlice = "alice@example.test";
const std::string kBob = "bob@example.test";
const std::string kUserRoot = R"(C:\Users\alice\Zembrix-alice)";

// A version-2 manager of alice over loopback: its connection is subscribed to all of alice's
// notifications, and a second connection of hers (the changer) makes the changes. A test loop
// hands each notification, in arrival order, to eventLogEntry and notifySkyfold.
class CloudEvents : public csclient::testing::StandInWithEntries {
 protected:
  void SetUp() override {
    StandInWithEntries::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this one has to stop
    // by itself before it uses connections that may not exist.
    if (HasFatalFailure()) return;
    logs = csclient::testing::LogCapture::Install();
    ws = connect(kAlice);
    changer = connect(kAlice);
    ASSERT_TRUE(ws && changer);
    auto d = changer->FetchDefaultCollection();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    def = *d;
    root = def->RootDirInfo->ID;
    writeKeys = *csclient::WriteSignature(*def->Keys);

    auto cfg = std::make_shared<testing::TestSyncConfig>();
    cfg->userID = kAlice;
    cfg->userRoot = kUserRoot;
    cfg->defaultCollection = def;
    modules.setModuleConfig(std::string(util::kModuleAsyncJob), util::ProdModulesConfig().AsyncJobConfig);
    asyncjob::AsyncJobManagerArgs args;
    args.ctx = userCtx.ctx;
    // The job manager gets a connection of its own, so that it does not share ws, whose
    // notification channel the tests read directly.
    args.ws = connect(kAlice);
    args.userSyncRoot = dir / "sync";
    args.userID = kAlice;
    args.dbDir = dir / "data";
    args.userInitials = "A";
    // A request for a further connection ends in an error instead of quietly opening one the test
    // does not know about.
    args.newWSFunc = [] { return Result<std::shared_ptr<csclient::CSClientI>>(fail("no fresh clients here")); };
    // The map, the pipe and the mutex are handed over as plain pointers to fixture members. They
    // have to outlive the job manager, which is why TearDown destroys it explicitly.
    args.moduleConfigMap = &modules;
    args.notificationPipe = &pipe;
    args.handleExeMutex = &handleExe;
    args.editDir = dir / "edit";
    auto jobs = asyncjob::AsyncJobManager::New(std::move(args));
    ASSERT_TRUE(jobs.has_value()) << jobs.error().message();

    m.version = 2;
    m.ctx = userCtx.ctx;
    m.config = cfg;
    m.ws = ws;
    m.asyncJobGM = std::move(*jobs);
    // Reads through the subscribed connection and counts its refreshes per collection, which the
    // grant test checks.
    monitor = std::make_shared<testing::FetchingMonitor>(ws, def->ID);
    m.collectionsMonitor = monitor;
    // Subscribing comes last, so the first notification a test reads meets a manager whose config,
    // pipe and monitor are all in place. Changes a derived fixture makes after this call wait in
    // the channel until its test reads them.
    ASSERT_TRUE(ws->SubscribeAll());
  }
  // The context is cancelled first, then the job manager goes while the pipe and the mutex it
  // points to still exist. The log capture can be null when SetUp stopped early. The base comes
  // last because the connections were made through it.
  void TearDown() override {
    userCtx.cancel();
    m.asyncJobGM.reset();
    if (logs) logs->Uninstall();
    StandInWithEntries::TearDown();
  }

  // Hands every notification to the manager until one of the event has been handled; the
  // items it put on the pipe, each followed by its wake-up.
  std::vector<asyncjob::PipeItem> handleUntil(Event::Event event) {
    // Notifications of other kinds that arrive first are handled too, and whatever they queue is
    // returned in the same batch. The ten seconds apply to each wait, not to the whole loop.
    for (;;) {
      auto n = ws->NotifyCh().receive_for(10s);
      if (!n) {
        // The failure is recorded besides the empty return: a test that expects no items would
        // otherwise pass although its notification never came.
        ADD_FAILURE() << "no " << Event::Event_Name(event) << " notification";
        return {};
      }
      m.notifySkyfold(eventLogEntry(m, *n), *n);
      if (n->event() == event) break;
    }
    return drain();
  }
  // Takes what is on the queue now without waiting, so it relies on the manager having queued its
  // items before notifySkyfold returned. It reads in batches of at most 16: 20 items come as 16
  // and then 4, and the next empty poll ends the loop.
  std::vector<asyncjob::PipeItem> drain() {
    std::vector<asyncjob::PipeItem> out;
    while (auto items = pipe.Queue.Poll(16, 0ms))
      for (auto& item : *items) {
        // The wake-up is also taken without waiting, one for each item. A missing one fails here
        // instead of showing up as a stall in whoever reads the pipe.
        EXPECT_TRUE(pipe.Notify.try_receive().has_value()) << "a put without its wake-up";
        out.push_back(item);
      }
    return out;
  }
  // The one cloud event put on the pipe.
  apb::CloudEvent cloudEvent(Event::Event event) {
    auto items = handleUntil(event);
    EXPECT_EQ(items.size(), 1u);
    // The queue holds pointers to the message base type, so the cast also checks that the item is
    // a cloud event and not, say, a delete-link event. On a mismatch the caller gets an empty
    // event, and its own checks go on without touching a null pointer.
    const auto* e = items.empty() ? nullptr : dynamic_cast<const apb::CloudEvent*>(items[0].get());
    EXPECT_NE(e, nullptr);
    return e ? *e : apb::CloudEvent{};
  }
  static std::vector<std::string> names(const google::protobuf::RepeatedPtrField<std::string>& r) {
    return {r.begin(), r.end()};
  }
  // Puts the root folder's name in front: path({"A", "f.txt"}) gives three elements. Event paths
  // begin at the top of the sync root, not below it.
  std::vector<std::string> path(std::initializer_list<std::string> below) {
    std::vector<std::string> out{def->RootDirInfo->Name};
    out.insert(out.end(), below);
    return out;
  }

  // A directory of the default collection; its key comes back in key.
  ID mkdir(const ID& parent, const std::string& parentKey, const std::string& name, std::string& key,
           const collection::Version& version = NewTestVer()) {
    ID id = NewTestID();
    key = *collection::NewFileKey(kAlice);
    auto reader = def->Keys->ReaderKey(-1);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure
    // the id still comes back, and the test fails on the recorded error.
    EXPECT_TRUE(changer->CreateDir(def->ID.view(), &*reader, writeKeys, parent.view(), "", parentKey, name, id.view(),
                                   version.view(), key));
    return id;
  }

  zx::testing::TestDir dir{"filesync-events"};
  Cancellable userCtx = with_cancel(Context::background());
  asyncjob::NotificationPipe pipe;
  std::mutex handleExe;
  util::ModuleConfigMap modules;
  std::shared_ptr<csclient::testing::LogCapture> logs;
  std::shared_ptr<csclient::Client> ws, changer;
  std::shared_ptr<collection::CollectionV1> def;
  std::shared_ptr<testing::FetchingMonitor> monitor;
  ID root;
  csclient::SigningKeys writeKeys;
  // Declared last and therefore destroyed first, while the members it refers to still exist.
  SyncerManager m;
};

// Follows one file through its whole life. Each change has to name the version the one before it
// produced, so v1 to v4 form a chain and the steps cannot be reordered. Each cloudEvent call
// consumes the notification of the change just above it.
TEST_F(CloudEvents, ChangesInTheDefaultCollectionBecomeOneCloudEventEach) {
  std::string aKey;
  ID a = mkdir(root, def->RootDirInfo->Key, "A", aKey);
  auto created = cloudEvent(Event::CREATE);
  EXPECT_EQ(created.eventtype(), apb::CREATE);
  EXPECT_EQ(names(created.newpathnodes()), path({"A"}));
  EXPECT_TRUE(created.oldpathnodes().empty());
  EXPECT_EQ(created.fstype(), "DIR");
  EXPECT_EQ(created.colluuid(), def->ID.str());
  EXPECT_EQ(created.parentuuid(), root.str());
  EXPECT_EQ(created.entryuuid(), a.str());
  EXPECT_EQ(created.maintaineruuid(), root.str());  // protocol 1: the collection's root
  EXPECT_EQ(created.userid(), kAlice);
  EXPECT_EQ(created.status(), apb::CloudEvent::COMPLETED);
  // Presence and value are checked apart: the error and the old version have to be set explicitly
  // even when empty, because an unset field reads as empty as well.
  EXPECT_TRUE(created.has_error() && created.error().empty());
  EXPECT_TRUE(created.has_oldversion() && created.oldversion().empty());
  EXPECT_EQ(created.linkedcolluuid(), std::string(16, '\0'));
  ASSERT_TRUE(created.has_aclnodeinfo());
  EXPECT_TRUE(created.aclnodeinfo().reader() && created.aclnodeinfo().writer());
  EXPECT_FALSE(created.aclnodeinfo().viewer());

  ID f = NewTestID();
  collection::Version v1 = NewTestVer();
  ASSERT_TRUE(changer->CreateFile(def->ID.view(), writeKeys, a.view(), aKey, "", "f.txt", f.view(), v1.view(), {},
                                  "2026-12-16T04:00:00"));
  auto file = cloudEvent(Event::CREATE);
  EXPECT_EQ(names(file.newpathnodes()), path({"A", "f.txt"}));
  EXPECT_EQ(file.fstype(), "FILE");
  // The client's own time text passes through unchanged, with no zone conversion.
  EXPECT_EQ(file.lastlocalfsupdate(), "2026-12-16T04:00:00");
  EXPECT_EQ(file.version(), v1.str());

  collection::Version v2 = NewTestVer();
  ASSERT_TRUE(changer->RenameID(*def, a, f, v1, pb::FILE, "g.txt", v2));
  auto renamed = cloudEvent(Event::UPDATE);
  EXPECT_EQ(renamed.eventtype(), apb::UPDATE_RENAME);
  EXPECT_EQ(names(renamed.newpathnodes()), path({"A", "g.txt"}));
  EXPECT_EQ(names(renamed.oldpathnodes()), path({"A", "f.txt"}));
  EXPECT_EQ(renamed.oldversion(), v1.str());
  // A rename carries the user's rights, as a creation does, while the content update, the lock and
  // the delete below go without them.
  EXPECT_TRUE(renamed.has_aclnodeinfo());

  collection::Version v3 = NewTestVer();
  ASSERT_TRUE(changer->UpdateFile(def->ID.view(), writeKeys, f.view(), v2.view(), v3.view(), {}, "2026-12-16T05:00:00"));
  auto updated = cloudEvent(Event::UPDATE);
  EXPECT_EQ(updated.eventtype(), apb::UPDATE_FILE);
  EXPECT_FALSE(updated.has_aclnodeinfo());

  ASSERT_EQ(changer->LockFile(def->ID.view(), f.view(), writeKeys, 1h).status, pb::OK);
  auto locked = cloudEvent(Event::LOCK_FILE);
  EXPECT_EQ(locked.eventtype(), apb::LOCK_FILE);
  EXPECT_EQ(locked.lockbyuserid(), kAlice);
  EXPECT_FALSE(locked.has_aclnodeinfo());
  ASSERT_EQ(changer->UnlockFile(def->ID.view(), f.view(), writeKeys).status, pb::OK);
  auto unlocked = cloudEvent(Event::UNLOCK_FILE);
  EXPECT_EQ(unlocked.eventtype(), apb::UNLOCK_FILE);
  // An unlock sends the lock holder as present but empty, which separates "nobody holds it" from
  // "this event says nothing about locks".
  EXPECT_TRUE(unlocked.has_lockbyuserid() && unlocked.lockbyuserid().empty());

  collection::Version v4 = NewTestVer();
  // Still names v3, since the lock and the unlock in between gave the file no new version.
  ASSERT_TRUE(changer->MoveID(*def, a, f, "g.txt", v3, pb::FILE, root, v4));
  auto moved = cloudEvent(Event::UPDATE);
  EXPECT_EQ(moved.eventtype(), apb::UPDATE_MOVE);
  EXPECT_EQ(names(moved.newpathnodes()), path({"g.txt"}));
  // The new path is built from the new parent and the old path from the old one: under the root it
  // is "g.txt", before it was "A", "g.txt". The name is the same in both because only the parent
  // changed.
  EXPECT_EQ(names(moved.oldpathnodes()), path({"A", "g.txt"}));
  EXPECT_EQ(moved.parentuuid(), root.str());

  ASSERT_TRUE(changer->Delete(writeKeys, def->ID.view(), f.view(), v4.view()));
  auto deleted = cloudEvent(Event::DELETE);
  EXPECT_EQ(deleted.eventtype(), apb::DELETE);
  EXPECT_FALSE(deleted.has_aclnodeinfo());
  // The events carry the decrypted names, but the log must not: this covers the file's old and new
  // name over every step above.
  EXPECT_FALSE(logs->Mentions("f.txt") || logs->Mentions("g.txt"));
}

TEST_F(CloudEvents, ANameThatIsNoSafePathElementYieldsNoEventAndStaysOutOfTheLog) {
  ID f = NewTestID();
  // The literal is ..\x with a single backslash. The client encrypts it and the server accepts it,
  // so the check has to happen in the manager after decryption. Taken as one element, the
  // backslash would split it on Windows and lead out of the parent folder.
  ASSERT_TRUE(changer->CreateFile(def->ID.view(), writeKeys, root.view(), def->RootDirInfo->Key, "", "..\\x", f.view(),
                                  NewTestVer().view(), {}, ""));
  EXPECT_TRUE(handleUntil(Event::CREATE).empty());
  auto failed = logs->Messages("");
  ASSERT_FALSE(failed.empty());
  // The refusal has to be the latest failure and logged as an error. It gives the reason without
  // quoting the name.
  EXPECT_EQ(failed.back().level, logging::Level::Error);
  EXPECT_TRUE(logs->Mentions("unsafe path node"));
  EXPECT_FALSE(logs->Mentions("..\\x"));
}


// A notification of the default collection made by hand, for the rules that need no server.
Event node(Event::Event event, pb::FSType type, const ID& coll) {
  // The name is plain text, not ciphertext, and the parent is a fresh id the server does not know.
  // Such a notification therefore suits only rules decided before a path is looked up; a test that
  // needs a path has to replace both fields. No old parent is set.
  Event n;
  n.set_event(event);
  n.set_collection_id(coll.str());
  n.mutable_node()->set_id(NewTestID().str());
  n.mutable_node()->set_parent_id(NewTestID().str());
  n.mutable_node()->set_type(type);
  n.mutable_node()->set_name("n");
  return n;
}

TEST(CloudEventType, TheRowsAreTriedFromTheTop) {
  const ID coll = NewTestID(), parent = NewTestID(), other = NewTestID();
  // The current name is always "n", so an old name of "m" means a rename and "n" means none. A
  // zero old parent leaves the field unset, which is the first error case.
  auto update = [&](pb::FSType type, const ID& oldParent, const std::string& oldName) {
    Event n = node(Event::UPDATE, type, coll);
    n.mutable_node()->set_parent_id(parent.str());
    if (!oldParent.IsZero()) n.mutable_node()->set_old_parent_id(oldParent.str());
    n.mutable_node()->set_old_name(oldName);
    return n;
  };
  Event shortParent = update(pb::FILE, parent, "n");
  // Holds the parent's 16 bytes plus 4 more. Read as an id it equals the parent, so the entry has
  // not moved, and with the name unchanged the result is UPDATE_FILE. Comparing the raw strings
  // would see two values and report a move.
  shortParent.mutable_node()->set_old_parent_id(parent.str() + "tail");  // compared as 16-byte ids
  // "moved and renamed" meets two conditions and has to come out as UPDATE_MOVE, because the
  // parent is compared before the name. Only when both are unchanged does the type count: a file
  // gives UPDATE_FILE, a link UPDATE_SHARE, and a directory has nothing left to report and is an
  // error.
  struct Case {
    std::string name;
    Event n;
    apb::EventType want;
    std::string err;
  } cases[] = {
      {"create", node(Event::CREATE, pb::DIR, coll), apb::CREATE, ""},
      {"no old parent", update(pb::FILE, ID{}, "n"), apb::UNKNOWN, "OldParentID is not set properly in UPDATE notification"},
      {"moved and renamed", update(pb::FILE, other, "m"), apb::UPDATE_MOVE, ""},
      {"renamed", update(pb::DIR, parent, "m"), apb::UPDATE_RENAME, ""},
      {"file content", update(pb::FILE, parent, "n"), apb::UPDATE_FILE, ""},
      {"old parent read as an id", shortParent, apb::UPDATE_FILE, ""},
      {"link", update(pb::LINK, parent, "n"), apb::UPDATE_SHARE, ""},
      {"dir unchanged", update(pb::DIR, parent, "n"), apb::UNKNOWN, "UPDATE event type is not recognized"},
      {"delete", node(Event::DELETE, pb::FILE, coll), apb::DELETE, ""},
      {"lock", node(Event::LOCK_FILE, pb::FILE, coll), apb::LOCK_FILE, ""},
      {"unlock", node(Event::UNLOCK_FILE, pb::FILE, coll), apb::UNLOCK_FILE, ""},
      {"other", node(Event::RESTORE, pb::FILE, coll), apb::UNKNOWN, "failed to determine event type"},
  };
  for (const auto& c : cases) {
    auto got = toCloudEventType(c.n);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(LastModifiedTime, LocalTextWinsThenTheServerTimeInUTC) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // a local zone with a half-hour offset must not leak in
  NotificationNode local, server, neither;
  local.set_last_local_fs_update("2026-12-16T04:00:00");
  local.set_last_update(1709647629);
  server.set_last_update(1709647629);
  EXPECT_EQ(*getLastModifiedTime(local), "2026-12-16T04:00:00");
  // The same instant is 19:37:09 in the zone set above, so a conversion to local time would show
  // up as five and a half hours too many. The server value is in whole seconds, and the fraction
  // is written as six zeros.
  EXPECT_EQ(*getLastModifiedTime(server), "2024-03-05T14:07:09.000000");
  // With neither field set the result is an empty text and no error, not the start of the epoch.
  EXPECT_EQ(*getLastModifiedTime(neither), "");
  ::unsetenv("TZ");
}

// Separates two outcomes that both leave the pipe empty: a skipped notification logs no failure, a
// refused one logs exactly one error.
TEST_F(CloudEvents, SkippedAndRefusedNotificationsWriteNothing) {
  // A directory update without an old parent is skipped before the "received" line is logged. The
  // same gap in a file update, in the table below, is an error.
  Event dirUpdate = node(Event::UPDATE, pb::DIR, def->ID);
  m.notifySkyfold(eventLogEntry(m, dirUpdate), dirUpdate);
  EXPECT_EQ(logs->Messages("[UPDATE]: skipping. empty oldParentId for dir").size(), 1u);
  EXPECT_TRUE(logs->Messages("=== ===  received backend notification === ===").empty());

  // A file under the root folder with its name as the server holds it: the new path is built
  // before the event type is decided.
  Event fileUpdate = node(Event::UPDATE, pb::FILE, def->ID);
  // With the unknown parent and plain name that node() sets, building the path would fail first
  // and hide the error this case is about.
  fileUpdate.mutable_node()->set_parent_id(root.str());
  fileUpdate.mutable_node()->set_name(*collection::EncryptFilename(def->RootDirInfo->Key, "f.txt", kAlice));
  Event badMaintainer = node(Event::CREATE, pb::FILE, def->ID);
  // One byte short of the 16 a UUID needs, so the conversion itself has to refuse it.
  badMaintainer.mutable_node()->mutable_file()->set_maintainer_id(std::string(15, 'm'));
  Event noColl = node(Event::NODE_UNSHARE, pb::DIR, def->ID);
  noColl.clear_collection_id();
  Event noNode = node(Event::NODE_UNSHARE, pb::DIR, def->ID);
  noNode.mutable_node()->clear_id();
  Event overflow;
  overflow.set_event(Event::OVERFLOW);
  // An event the schema does not list, on a node that a creation would refuse: it is skipped.
  Event unlisted = badMaintainer;
  // Once the field is cleared, the generated getter answers with its default, CREATE. Code that
  // trusted the getter would treat this as a creation and fail on the 15-byte maintainer. That
  // this case expects no failure shows the number from the wire decides.
  unlisted.clear_event();
  ASSERT_TRUE(unlisted.MergeFromString(std::string("\x10\x4d", 2)));  // event 77
  struct Case {
    std::string name;
    Event n;
    std::string err;  // "" when nothing fails
  } cases[] = {
      {"file update without old parent", fileUpdate, "OldParentID is not set properly in UPDATE notification"},
      {"maintainer of 15 bytes", badMaintainer, "failed to convert maintainer to UUID"},
      {"unshare without collection", noColl, "missing collection ID in unshare notification"},
      {"unshare without node", noNode, ""},
      {"overflow", overflow, ""},
      {"unlisted event", unlisted, ""},
  };
  for (const auto& c : cases) {
    // The captured log keeps growing over the cases, so each one compares with the count taken
    // just before it.
    const auto before = logs->Messages("").size();
    m.notifySkyfold(eventLogEntry(m, c.n), c.n);
    auto failures = logs->Messages("");
    if (c.err.empty()) {
      EXPECT_EQ(failures.size(), before) << c.name;
    } else {
      ASSERT_EQ(failures.size(), before + 1) << c.name;
      EXPECT_EQ(failures.back().level, logging::Level::Error) << c.name;
      const auto& err = std::get<Error>(failures.back().fields.at("error"));
      EXPECT_EQ(err.message(), c.err) << c.name;
      // Both sides are booleans that have to differ: the failure carries "fstype" in each failing
      // case but the unshare without a collection, where it has to be missing.
      EXPECT_NE(failures.back().fields.find("fstype") != failures.back().fields.end(), c.name == "unshare without collection")
          << c.name;
    }
  }
  // One for the overflow and one for the unlisted event. The unshare without a node id also logs
  // no failure, but is not counted as unsupported.
  EXPECT_EQ(logs->Messages("skipping skyfold notification for unsupported event type").size(), 2u);
  EXPECT_EQ(pipe.Queue.Len(), 0u);
}

TEST_F(CloudEvents, TheLogEntryLeavesOutIdsThatAreNoUUIDs) {
  Event n = node(Event::CREATE, pb::FILE, def->ID);
  // One byte too few for a UUID: the entry drops the field and the conversion logs an error of its
  // own, while the remaining fields are still filled in.
  n.set_collection_id(std::string(15, 'c'));
  n.mutable_node()->set_version("short");
  n.set_topic("data:x");
  auto entry = eventLogEntry(m, n);
  const auto& f = entry.fields();
  EXPECT_FALSE(f.contains("collUUID"));
  // The version is not held to the rule for ids, so "short" still gets its field.
  EXPECT_TRUE(f.contains("nodeUUID") && f.contains("parentUUID") && f.contains("version"));
  // Fields the notification does not set are left out altogether instead of being logged as empty.
  EXPECT_FALSE(f.contains("oldParentUUID") || f.contains("oldVersion") || f.contains("lastModified"));
  EXPECT_EQ(std::get<std::string>(f.at("eventType")), "CREATE");
  EXPECT_EQ(std::get<std::string>(f.at("topic")), "data:x");
  EXPECT_EQ(std::get<std::uint64_t>(f.at("syncerManagerVersion")), 2u);
  auto refused = logs->Messages("failed to convert collectionId to UUID");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::Error);
  EXPECT_EQ(std::get<std::string>(refused[0].fields.at("collectionId")), std::string(15, 'c'));

  // A number the schema does not list can only arrive on the wire, where it is kept aside.
  Event unknown = n;
  unknown.clear_event();
  ASSERT_TRUE(unknown.MergeFromString(std::string("\x10\x4d", 2)));  // event 77
  ASSERT_EQ(unknown.event(), Event::CREATE) << "what the generated getter claims";
  // The entry has to show the number that came over the wire. Naming the event through the getter
  // would log "CREATE".
  EXPECT_EQ(std::get<std::string>(eventLogEntry(m, unknown).fields().at("eventType")), "77");
}

TEST_F(CloudEvents, AReconnectIsOneNotificationWokenFromTheSignallingTask) {
  m.notifyReconnect("subscribe-all-reconnect-ab12");
  // The wake-up comes from another task and may arrive after notifyReconnect has returned, so the
  // test waits for it before it polls. drain() does not fit here, as it expects the wake-up to be
  // there already.
  ASSERT_TRUE(pipe.Notify.receive_for(10s).has_value());
  auto items = pipe.Queue.Poll(4, 0ms);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  const auto* n = dynamic_cast<const apb::Notification*>((*items)[0].get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type(), apb::Notification::RECONNECT);
  EXPECT_EQ(n->user_id(), kAlice);

  // With the queue disposed the next put is refused. That has to end in one log line carrying the
  // trace of that very reconnect, not the earlier one.
  pipe.Queue.Dispose();
  m.notifyReconnect("subscribe-all-reconnect-cd34");
  auto refused = logs->Messages("unable to send reconnect event");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::get<std::string>(refused[0].fields.at("trace")), "subscribe-all-reconnect-cd34");
  // The signalling task counts its first wake-up as sent only after the send returned.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return pipe.PendingWakeUps() == 0u; }));
}

// A folder's path is fetched once for a burst of new files in it; its rename or move before
// the next file, or a new subscription after notifications were lost, puts that file under
// the folder's new path.
TEST_F(CloudEvents, AFolderIsFetchedOnceForItsFilesAndAgainAfterItsRenameMoveOrALostStream) {
  std::string aKey, bKey;
  const collection::Version aV1 = NewTestVer();
  // The folder's version is kept because the rename, the move and the later rename each have to
  // name the one before: aV1, aV2, aV3.
  ID a = mkdir(root, def->RootDirInfo->Key, "A", aKey, aV1);
  (void)cloudEvent(Event::CREATE);
  ID b = mkdir(root, def->RootDirInfo->Key, "B", bKey);
  (void)cloudEvent(Event::CREATE);
  auto newFileInA = [&](const std::string& name) {
    ASSERT_TRUE(changer->CreateFile(def->ID.view(), writeKeys, a.view(), aKey, "", name, NewTestID().view(),
                                    NewTestVer().view(), {}, ""));
  };
  auto fetches = [&] { return sent(pb::FETCH_DIR).size(); };

  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) newFileInA(fmt::format("f{}.txt", i));
  // Taken after all the files were created, so only requests made while the manager handles them
  // are counted.
  const auto before = fetches();
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"A", fmt::format("f{}.txt", i)})) << i;
  // The first file finds nothing remembered and fetches the folder; the other 39 use that result.
  // Without the cache the difference would be 40 or more.
  EXPECT_EQ(fetches() - before, 1u);

  const collection::Version aV2 = NewTestVer();
  ASSERT_TRUE(changer->RenameID(*def, root, a, aV1, pb::DIR, "A2", aV2));
  (void)cloudEvent(Event::UPDATE);
  newFileInA("renamed.txt");
  // The folder's rename has to drop the remembered path. Otherwise this file would still be
  // reported under "A".
  EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"A2", "renamed.txt"}));

  const collection::Version aV3 = NewTestVer();
  ASSERT_TRUE(changer->MoveID(*def, root, a, "A2", aV2, pb::DIR, b, aV3));
  (void)cloudEvent(Event::UPDATE);
  newFileInA("moved.txt");
  // After the move the path has one element more, since A2 now lies below B. Keeping the
  // remembered path would leave out "B".
  EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"B", "A2", "moved.txt"}));

  // The rename's notification never reaches the manager; the subscription that follows does.
  ASSERT_TRUE(changer->RenameID(*def, b, a, aV3, pb::DIR, "A3", NewTestVer()));
  // The test takes the notification off the channel itself, so the manager still remembers the
  // folder as A2 and has no event telling it otherwise.
  auto lost = ws->NotifyCh().receive_for(10s);
  ASSERT_TRUE(lost.has_value());
  ASSERT_EQ(lost->event(), Event::UPDATE);
  // Subscribing anew has to forget every remembered folder, because nobody can tell which changes
  // were lost in between. The next file then causes a fresh fetch and shows "A3".
  ASSERT_TRUE(m.retrySubscribeAll());
  newFileInA("after-the-gap.txt");
  EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"B", "A3", "after-the-gap.txt"}));
}

TEST(FolderPaths, OnlyEventsThatLeaveEveryFolderAsItWasKeepWhatIsRemembered) {
  const ID coll = NewTestID();
  // The entry type matters only for creations, updates and deletions: files leave folder paths
  // alone, directories do not, and a link does so only when it is created. The events from
  // OVERFLOW on clear the cache even for a file, so only what is known to be harmless keeps it.
  struct Case {
    Event::Event event;
    pb::FSType type;
    bool keeps;
  } cases[] = {
      {Event::CREATE, pb::FILE, true},      {Event::CREATE, pb::LINK, true},      {Event::CREATE, pb::DIR, false},
      {Event::UPDATE, pb::FILE, true},      {Event::UPDATE, pb::DIR, false},      {Event::UPDATE, pb::LINK, false},
      {Event::DELETE, pb::FILE, true},      {Event::DELETE, pb::DIR, false},      {Event::DELETE, pb::LINK, false},
      {Event::LOCK_FILE, pb::FILE, true},   {Event::UNLOCK_FILE, pb::FILE, true}, {Event::TICK, pb::FILE, true},
      {Event::OVERFLOW, pb::FILE, false},   {Event::RESTORE, pb::FILE, false},    {Event::GRANT, pb::FILE, false},
      {Event::COLLECTION_KEY, pb::FILE, false}, {Event::WRAPPED_KEY, pb::FILE, false},
      {Event::PERMISSIONS, pb::FILE, false},    {Event::PERMISSIONS_LOST, pb::FILE, false},
      {Event::NODE_GRANT, pb::FILE, false},     {Event::NODE_UNSHARE, pb::FILE, false},
      {Event::UNSHARE, pb::FILE, false},        {Event::COLLECTION_RENAME, pb::FILE, false},
      {Event::TRANSACTION_UPDATE, pb::FILE, false},
  };
  auto record = std::make_shared<collection::CollectionV1>();
  const ID folder = NewTestID();
  for (const auto& c : cases) {
    // A fresh cache for each row, so that an event that clears it cannot affect the rows after it.
    FolderPathCache cache;
    cache.Remember(record, folder, {{"root", "A"}, "key"});
    cache.Observe(node(c.event, c.type, coll));
    EXPECT_EQ(cache.Find(record, folder).has_value(), c.keeps)
        << Event::Event_Name(c.event) << " of a " << pb::FSType_Name(c.type);
  }

  // An event the schema does not list is no creation of a file.
  FolderPathCache cache;
  cache.Remember(record, folder, {{"root", "A"}, "key"});
  Event unlisted = node(Event::CREATE, pb::FILE, coll);
  // The getter would now claim the creation of a file, which is the first row above and keeps the
  // path. The cache has to go by the number on the wire and forget.
  unlisted.clear_event();
  ASSERT_TRUE(unlisted.MergeFromString(std::string("\x10\x4d", 2)));  // event 77
  cache.Observe(unlisted);
  EXPECT_FALSE(cache.Find(record, folder).has_value());

  // A collection record the monitor replaced (new keys, a new tree) finds nothing.
  cache.Remember(record, folder, {{"root", "A"}, "key"});
  // The copy has equal contents but is another object, so a match on the collection's id alone
  // would wrongly find the old path. The lookup goes by the record itself, and a miss leaves the
  // entry of the original record in place.
  EXPECT_FALSE(cache.Find(std::make_shared<collection::CollectionV1>(*record), folder).has_value());
  EXPECT_TRUE(cache.Find(record, folder).has_value());
}

// A protocol-2 collection "Team" of alice's, linked as "L" into the folder A\B of her default
// collection; the manager's root table knows its local folder.
class LinkedCloudEvents : public CloudEvents {
 protected:
  // The base has already subscribed, so the creations of A, B and the link wait unread in the
  // channel. Each test has to consume these three first, in that order.
  void SetUp() override {
    CloudEvents::SetUp();
    if (HasFatalFailure()) return;
    std::string aKey;
    a = mkdir(root, def->RootDirInfo->Key, "A", aKey);
    b = mkdir(a, aKey, "B", bKey);
    auto init = collection::NewInitCollection(*changer->GetUserKey(), "Team", 2, kAlice);
    ASSERT_TRUE(init.has_value());
    auto made = changer->CreateCollectionV2(**init);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    team = *made;
    teamRoot = team->EffectiveRootDir.ID;
    teamWrite = *csclient::ACLNodeWriteSignature(*team->Keys, *team->EffectiveRootDir.Keys, teamRoot);
    ASSERT_TRUE(changer->CreateLink(def->ID, team->GetID(), *def->Keys, b, collection::Version{}, bKey, "L", link,
                                    linkVer));
    auto links = ws->FetchActiveLinks(*def);
    ASSERT_TRUE(links.has_value()) << links.error().message();
    ASSERT_EQ(links->size(), 1u);
    // The link's location is turned into a local path by the same function whose result serves as
    // the key of the root table, so the entry stored below has the form the table uses.
    auto local = collection::JoinLinkPath(links->begin()->second, kUserRoot);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    EXPECT_EQ(*local, kUserRoot + R"(\A\B\L)");
    m.syncerRootPaths.Store(*local, team->GetID());
  }

  // Signs with the key of the collection's root ACL node and encrypts the name with that root's
  // name key, so the file lies directly in the collection's root folder.
  ID teamFile(const std::string& name, collection::Version v = NewTestVer()) {
    ID f = NewTestID();
    EXPECT_TRUE(changer->CreateFile(team->GetID().view(), teamWrite, teamRoot.view(), team->EffectiveRootDir.NameKey,
                                    "", name, f.view(), v.view(), {}, ""));
    return f;
  }

  ID a, b, link = NewTestID();
  collection::Version linkVer = NewTestVer();
  std::string bKey;
  std::shared_ptr<collection::CollectionV2> team;
  ID teamRoot;
  csclient::SigningKeys teamWrite;
};

TEST_F(LinkedCloudEvents, EntriesOfTheLinkedCollectionHaveTheLinkFoldersPath) {
  EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"A"}));
  EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"A", "B"}));
  auto linkMade = cloudEvent(Event::CREATE);  // the link entry itself
  EXPECT_EQ(linkMade.fstype(), "LINK");
  EXPECT_EQ(names(linkMade.newpathnodes()), path({"A", "B", "L"}));
  // A link's event names the linked collection and its root in addition to the collection the link
  // lies in; for other entries these fields stay zero.
  EXPECT_EQ(linkMade.linkedcolluuid(), team->GetID().str());
  EXPECT_EQ(linkMade.linkedcollrootuuid(), teamRoot.str());
  ASSERT_TRUE(linkMade.has_aclnodeinfo());  // the user's rights on the linked collection's root
  EXPECT_TRUE(linkMade.aclnodeinfo().reader() && linkMade.aclnodeinfo().writer());

  teamFile("x.txt");
  auto made = cloudEvent(Event::CREATE);
  // The folder is called "Team", after the collection, although the link and the local path end in
  // "L". Only the part above it, "A" and "B", comes from where the link lies.
  EXPECT_EQ(names(made.newpathnodes()), path({"A", "B", "Team", "x.txt"}));
  EXPECT_EQ(made.colluuid(), team->GetID().str());
  EXPECT_EQ(made.maintaineruuid(), teamRoot.str());
  ASSERT_TRUE(made.has_aclnodeinfo());
  EXPECT_TRUE(made.aclnodeinfo().reader() && made.aclnodeinfo().writer());
  EXPECT_FALSE(made.aclnodeinfo().viewer());

  // Without a root-table entry the folder is found from the default collection's links.
  m.syncerRootPaths.Delete(kUserRoot + R"(\A\B\L)");
  const auto listings = server->Received(pb::LIST_LINKS);
  teamFile("y.txt");
  EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"A", "B", "Team", "y.txt"}));
  // More listings than before show that the links were asked for again. The exact number is left
  // open, as only the fallback itself matters here.
  EXPECT_GT(server->Received(pb::LIST_LINKS), listings);
}

TEST_F(LinkedCloudEvents, ChangesInTheLinkedCollectionKeepTheLinkFoldersPath) {
  // Handles the setup's three creations and drops their items, so that the first cloudEvent below
  // belongs to x.txt.
  for (int i = 0; i < 3; ++i) handleUntil(Event::CREATE);  // A, B and the link
  collection::Version v1 = NewTestVer();
  const ID f = teamFile("x.txt", v1);
  EXPECT_EQ(cloudEvent(Event::CREATE).entryuuid(), f.str());

  collection::Version v2 = NewTestVer();
  auto fetched = changer->FetchCollection(team->GetID());  // with its ACL tree
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto renaming = changer->RenameID(**fetched, teamRoot, f, v1, pb::FILE, "y.txt", v2);
  ASSERT_TRUE(renaming) << renaming.error().message();
  auto renamed = cloudEvent(Event::UPDATE);
  EXPECT_EQ(renamed.eventtype(), apb::UPDATE_RENAME);
  EXPECT_EQ(names(renamed.newpathnodes()), path({"A", "B", "Team", "y.txt"}));
  // Both paths pass through the link's folder; the old name is put after the same prefix as the
  // new one.
  EXPECT_EQ(names(renamed.oldpathnodes()), path({"A", "B", "Team", "x.txt"}));
  EXPECT_EQ(renamed.colluuid(), team->GetID().str());
  EXPECT_EQ(renamed.maintaineruuid(), teamRoot.str());
  EXPECT_TRUE(renamed.has_aclnodeinfo());

  collection::Version v3 = NewTestVer();
  ASSERT_TRUE(changer->UpdateFile(team->GetID().view(), teamWrite, f.view(), v2.view(), v3.view(), {}, ""));
  auto updated = cloudEvent(Event::UPDATE);
  EXPECT_EQ(updated.eventtype(), apb::UPDATE_FILE);
  EXPECT_EQ(names(updated.newpathnodes()), path({"A", "B", "Team", "y.txt"}));

  ASSERT_EQ(changer->LockFile(team->GetID().view(), f.view(), teamWrite, 1h).status, pb::OK);
  auto locked = cloudEvent(Event::LOCK_FILE);
  EXPECT_EQ(locked.lockbyuserid(), kAlice);
  EXPECT_EQ(names(locked.newpathnodes()), path({"A", "B", "Team", "y.txt"}));
  ASSERT_EQ(changer->UnlockFile(team->GetID().view(), f.view(), teamWrite).status, pb::OK);
  auto unlocked = cloudEvent(Event::UNLOCK_FILE);
  EXPECT_TRUE(unlocked.has_lockbyuserid() && unlocked.lockbyuserid().empty());

  const ID d = NewTestID();
  auto reader = team->EffectiveRootDir.Keys->ReaderKey(-1);
  ASSERT_TRUE(changer->CreateDir(team->GetID().view(), &*reader, teamWrite, teamRoot.view(), "",
                                 team->EffectiveRootDir.NameKey, "D", d.view(), NewTestVer().view(),
                                 *collection::NewFileKey(kAlice)));
  EXPECT_EQ(names(cloudEvent(Event::CREATE).newpathnodes()), path({"A", "B", "Team", "D"}));
  collection::Version v4 = NewTestVer();
  // Fetched again so that the move works on the collection as it stands now, with D in it.
  auto current = changer->FetchCollection(team->GetID());
  ASSERT_TRUE(current) << current.error().message();
  auto moving = changer->MoveID(**current, teamRoot, f, "y.txt", v3, pb::FILE, d, v4);
  ASSERT_TRUE(moving) << moving.error().message();
  auto moved = cloudEvent(Event::UPDATE);
  EXPECT_EQ(moved.eventtype(), apb::UPDATE_MOVE);
  EXPECT_EQ(names(moved.newpathnodes()), path({"A", "B", "Team", "D", "y.txt"}));
  EXPECT_EQ(names(moved.oldpathnodes()), path({"A", "B", "Team", "y.txt"}));
  EXPECT_EQ(moved.parentuuid(), d.str());
  // Moving the file into D changes its parent but not its maintainer: D was made as a plain
  // folder, so the root's ACL node still governs what lies in it.
  EXPECT_EQ(moved.maintaineruuid(), teamRoot.str());

  ASSERT_TRUE(changer->Delete(teamWrite, team->GetID().view(), f.view(), v4.view()));
  auto deleted = cloudEvent(Event::DELETE);
  EXPECT_EQ(deleted.eventtype(), apb::DELETE);
  EXPECT_EQ(deleted.colluuid(), team->GetID().str());
  EXPECT_FALSE(logs->Mentions("x.txt") || logs->Mentions("y.txt"));
}

TEST_F(LinkedCloudEvents, ALinkUpdateIsAShareUpdateAndItsDeleteADeleteLinkEvent) {
  for (int i = 0; i < 3; ++i) handleUntil(Event::CREATE);  // A, B and the link

  collection::Version renamed = NewTestVer();
  // The link keeps its parent and its name "L" and gets only a new version. So it is neither a
  // move nor a rename, and the type decides: UPDATE_SHARE.
  ASSERT_TRUE(changer->RenameID(*def, b, link, linkVer, pb::LINK, "L", renamed));
  auto share = cloudEvent(Event::UPDATE);
  EXPECT_EQ(share.eventtype(), apb::UPDATE_SHARE);
  EXPECT_FALSE(share.has_aclnodeinfo());

  // Names the version from the rename above; linkVer is no longer current by then.
  ASSERT_TRUE(changer->Delete(writeKeys, def->ID.view(), link.view(), renamed.view()));
  auto items = handleUntil(Event::DELETE);
  ASSERT_EQ(items.size(), 1u);
  // A deleted link is not a cloud event but a message type of its own, so cloudEvent cannot read
  // it. It names the linked collection, team, and not the default collection the link was in.
  const auto* unlinked = dynamic_cast<const apb::DeleteLinkEvent*>(items[0].get());
  ASSERT_NE(unlinked, nullptr);
  EXPECT_EQ(unlinked->colluuid(), team->GetID().str());
  EXPECT_EQ(unlinked->userid(), kAlice);
  EXPECT_EQ(logs->Messages("=== received delete link backend notification ===").size(), 1u);
}

// Bob shares his folder "Plans" of his protocol-2 collection "Team" with alice through the
// real sharing, and takes rights away again the way a permission change does: the role gets a
// new key that only he is granted. Alice's subscribed connection hears of each change as the
// server tells a grantee; her root table holds the collection's folder "Shared\Team". She sees
// nothing of Team above Plans.
class GrantedCloudEvents : public CloudEvents {
 protected:
  void SetUp() override {
    CloudEvents::SetUp();
    if (HasFatalFailure()) return;
    bob = connect(kBob);
    ASSERT_TRUE(bob);
    auto init = collection::NewInitCollection(*bob->GetUserKey(), "Team", 2, kBob);
    ASSERT_TRUE(init.has_value());
    auto made = bob->CreateCollectionV2(**init);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    team = *made;
    const ID teamRoot = team->EffectiveRootDir.ID;
    auto reader = team->EffectiveRootDir.Keys->ReaderKey(-1);
    ASSERT_TRUE(bob->CreateDir(team->GetID().view(), &*reader,
                               *csclient::ACLNodeWriteSignature(*team->Keys, *team->EffectiveRootDir.Keys, teamRoot),
                               teamRoot.view(), "", team->EffectiveRootDir.NameKey, "Plans", plans.view(),
                               NewTestVer().view(), *collection::NewFileKey(kBob)));
    // Stored by hand: no link in alice's default collection leads to Team, so the paths of its
    // entries depend on this one.
    m.syncerRootPaths.Store(kUserRoot + R"(\Shared\Team)", team->GetID());
  }

  void share(const std::vector<pb::FSRole>& roles) {
    // Finds the keys of the fixture's users by id and gives null for anybody else.
    csclient::testing::FixtureKeys keys{[this](const std::string& id) -> std::shared_ptr<const collection::PrivateKeyI> {
      return users.contains(id) ? users.at(id).key : nullptr;
    }};
    collection::ProgressBar bar(0);
    ASSERT_TRUE(csclient::ShareACLNodesWithRoles(Context::background(), bar, *bob, team->GetID(), plans, "Plans",
                                                 {kAlice}, roles, {}, keys, ""));
    // Alice takes the collection's share before her loop handles what the server told her.
    auto offered = changer->FetchShares();
    ASSERT_TRUE(offered) << offered.error().message();
    ASSERT_EQ(offered->size(), 1u);
    ASSERT_TRUE(changer->HandleShare(collection::ToID(offered->front().id()), true));
  }

  // The role of Plans gets a new key, granted to the acting user alone. The request is signed as
  // every change of the node's grants, by the collection's access key and the node's ACL writer
  // key, which only bob holds: anybody else signs with their reader key in its place.
  Status takeAway(csclient::Client& as, const std::string& userID, pb::FSRole role) {
    auto fetched = as.FetchCollection(team->GetID());
    if (!fetched) return fail(fetched.error());
    auto coll = std::dynamic_pointer_cast<collection::CollectionV2>(*fetched);
    auto& node = coll->ACLTree.at(plans);
    auto writer = node.Keys->ACLWriterKey(-1);
    // Without the writer key the request is still signed and sent, so that the refusal comes from
    // the server and not from a missing key on this side.
    if (!writer) writer = node.Keys->ReaderKey(-1);
    auto signing = csclient::roleSigner(csclient::FSRole::ACCESS, *coll->Keys->AccessKey(-1));
    signing.push_back(std::make_shared<csclient::ACLSigningKey>(std::make_shared<collection::PrivateKey>(*writer),
                                                                csclient::ACLRole::ACL_WRITER, plans));
    // The role is rekeyed before the grants are prepared from the same key set, so that the grant
    // below hands out the new key. In the other order the acting user would be granted the one
    // being replaced.
    auto permission = node.Keys->RekeyRoleKey(*collection::ToNodeACLRole(role), userID);
    if (!permission) return fail(permission.error());
    // The sole recipient is the acting user. Whoever else held the role gets no grant for the new
    // key and so loses the role.
    std::vector<collection::SharedCollectionRecipient> onlyMe{{userID, {role}, false, as.GetUserKey(), false, ""}};
    std::map<std::string, std::shared_ptr<collection::Grantee>> none;
    auto grants = csclient::PrepareACLNodeGrants(onlyMe, none, *node.Keys, "", userID);
    if (!grants) return fail(grants.error());
    auto req = csclient::newClientRequest(as, pb::BULK_UPDATE);
    // Both parts have to travel in one change of the node: the new permission and the grants for
    // it, based on the version just fetched.
    req.set_collection_id(team->GetID().str());
    *csclient::AddACLNodeChange(*req.mutable_bulk_update(), plans, node.Version, NewTestVer(), std::move(*grants))
         .add_new_node_permissions() = std::move(*permission);
    if (auto sent = as.CallAndCheckStatus(req, signing); !sent) return fail(sent.error());
    return {};
  }

  std::shared_ptr<csclient::Client> bob;
  std::shared_ptr<collection::CollectionV2> team;
  const ID plans = NewTestID();
};

TEST_F(GrantedCloudEvents, AGrantedFolderIsOneNodeGrantWithTheGranteesRights) {
  share({pb::READER});
  auto items = handleUntil(Event::NODE_GRANT);
  // The loop may handle other notifications that come with the share before the grant itself; a
  // single item means that none of them queued an event.
  ASSERT_EQ(items.size(), 1u);
  const auto* granted = dynamic_cast<const apb::NodeGrantEvent*>(items[0].get());
  ASSERT_NE(granted, nullptr);
  // The collection has no true root for alice: its name stands for the folder above Plans.
  EXPECT_EQ(names(granted->path_nodes()), path({"Shared", "Team", "Plans"}));
  EXPECT_EQ(granted->colluuid(), team->GetID().str());
  EXPECT_EQ(granted->entryuuid(), plans.str());
  // Plans has an ACL node of its own and is therefore its own maintainer, unlike files in a
  // collection that are governed by the root.
  EXPECT_EQ(granted->maintaineruuid(), plans.str());
  EXPECT_EQ(granted->version().size(), 32u) << "the version the grant gave the folder";
  EXPECT_EQ(granted->userid(), kAlice);
  ASSERT_TRUE(granted->has_aclnodeinfo());
  EXPECT_TRUE(granted->aclnodeinfo().reader());
  EXPECT_FALSE(granted->aclnodeinfo().writer() || granted->aclnodeinfo().viewer());
  // Alice's monitor has to fetch the collection anew because of the grant. At least once is
  // enough, since other notifications may cause a refresh too.
  EXPECT_GE(monitor->refreshes[team->GetID()], 1);
  EXPECT_FALSE(logs->Mentions("Plans"));

  // Bob's own folder above Plans stays closed to her: its path starts at Plans.
  auto seen = ws->FetchCollection(team->GetID());
  ASSERT_TRUE(seen) << seen.error().message();
  auto fetched = FetchDirParsePathUpToCollRoot(*ws, **seen, plans);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_EQ(fetched->dir->path_size(), 1);
  EXPECT_EQ(fetched->dir->path(0).id(), plans.str());
}

TEST_F(GrantedCloudEvents, AnUnshareCompletesOnlyOnceTheFolderLeftTheGranteesTree) {
  // Two roles, so that one can be taken away while the other still keeps the folder in her tree.
  share({pb::READER, pb::WRITER});
  auto items = handleUntil(Event::NODE_GRANT);
  ASSERT_EQ(items.size(), 1u);
  const auto* granted = dynamic_cast<const apb::NodeGrantEvent*>(items[0].get());
  ASSERT_NE(granted, nullptr);
  EXPECT_TRUE(granted->aclnodeinfo().reader() && granted->aclnodeinfo().writer());

  // A grantee without the node's ACL writer key takes nobody's rights away.
  auto refused = takeAway(*ws, kAlice, pb::READER);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("UNAUTHORIZED"), std::string::npos) << refused.error().message();

  // Alice keeps reading Plans: the folder is still in her tree.
  ASSERT_TRUE(takeAway(*bob, kBob, pb::WRITER));
  // Losing the writer role also arrives as NODE_UNSHARE. The notification alone therefore cannot
  // decide; the manager has to look whether the folder is still in her tree, and then queues
  // nothing.
  EXPECT_TRUE(handleUntil(Event::NODE_UNSHARE).empty());
  EXPECT_EQ(logs->Messages("[PERMISSION_CHANGE] not completing unshare event").size(), 1u);
  EXPECT_TRUE(logs->Messages("[ACLNODE_UNSHARE]: detected. queuing event").empty());

  // With the reader key replaced as well, nothing opens the folder for her any more, and the same
  // kind of notification now completes the unshare.
  ASSERT_TRUE(takeAway(*bob, kBob, pb::READER));
  items = handleUntil(Event::NODE_UNSHARE);
  ASSERT_EQ(items.size(), 1u);
  const auto* lost = dynamic_cast<const apb::ACLNodeUnshareEvent*>(items[0].get());
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->colluuid(), team->GetID().str());
  EXPECT_EQ(lost->nodeuuid(), plans.str());
  EXPECT_EQ(lost->userid(), kAlice);
  // The count is still the one from the writer step, so the second unshare did not take the "not
  // completing" branch.
  EXPECT_EQ(logs->Messages("[PERMISSION_CHANGE] not completing unshare event").size(), 1u);
}

TEST_F(CloudEvents, AGrantInAProtocolOneCollectionIsRefusedAfterTheFetch) {
  std::string key;
  ID a = mkdir(root, def->RootDirInfo->Key, "A", key);
  handleUntil(Event::CREATE);
  // Built by hand and pushed through the store straight to alice's subscribers, so that the
  // manager meets a node grant on a protocol-1 collection without a real share behind it.
  Event grant;
  grant.set_event(Event::NODE_GRANT);
  grant.set_collection_id(def->ID.str());
  grant.mutable_node_grant()->set_node_id(a.str());
  const auto fetches = server->Received(pb::FETCH_DIR);
  store->NotifyAllSubscribers(kAlice, grant);
  EXPECT_TRUE(handleUntil(Event::NODE_GRANT).empty());
  // The folder has to be asked for before the refusal: the protocol check comes after the fetch,
  // so more requests and an empty pipe belong together here.
  EXPECT_GT(server->Received(pb::FETCH_DIR), fetches);
  EXPECT_TRUE(logs->Mentions("expected collection v2 for collection with no true root"));
}
}  // namespace
}  // namespace zx::filesync

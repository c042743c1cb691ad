/*
 * Runs the entry requests of a collection server end to end: each test starts a server in process,
 * registers an EntryStore on it and sends create, update, delete, restore, lock and fetch requests
 * through connected clients. Three clients give two users, one of them on two devices, so that
 * ownership of a lock can be told apart by user and by device. The helpers build one request each
 * and return the status the server answers. State carries over from call to call within a test, so
 * the order of the expectations matters, above all for the versions they name. Time moves only
 * when a test advances the manual clock.
 */
#include "standins/collection_server/entries_handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "common/clock.hpp"

#include "proto/collections.pb.h"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/test_client.hpp"

namespace zx::collserver {
namespace entries_handlers_test {

using ::collection::FSMessage;
using ::collection::FSRequest;

// Ids are 16 bytes and versions 32. The tests use kRoot as a parent without creating an entry for
// it.
const std::string kColl(16, 'c'), kRoot(16, 'r'), kDirA(16, 'a'), kFile(16, 'f'), kFile2(16, 'g');
std::string ver(char c) { return std::string(32, c); }

class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set and the store registered before a client connects, so no request can reach
    // a server without its handlers or read another time.
    store.SetClock(clock);
    server = *CollectionServer::Start(KeyDirectory{});
    store.Register(*server);
    ann = *TestClient::Connect(*server, "ann@example.test", "dev-1");
    annOther = *TestClient::Connect(*server, "ann@example.test", "dev-2");
    ben = *TestClient::Connect(*server, "ben@example.test", "dev-3");
  }
  // Clients close first, then the server stops, all before the members are destroyed: store is
  // declared after server and so goes before it.
  void TearDown() override {
    ann->Close();
    annOther->Close();
    ben->Close();
    server->Stop();
  }
  static FSRequest req(::collection::FSMethod m) {
    FSRequest r;
    r.set_method(m);
    r.set_collection_id(kColl);
    return r;
  }
  ::collection::FSStatus create(const std::string& id, const std::string& parent, const std::string& name,
                                ::collection::FSType type = ::collection::FILE) {
    auto r = req(::collection::CREATE);
    r.mutable_create()->set_id(id);
    r.mutable_create()->set_parent_id(parent);
    r.mutable_create()->set_name(name);
    r.mutable_create()->set_version(ver('1'));
    r.mutable_create()->set_type(type);
    return ann->Call(r)->status();
  }
  ::collection::FSStatus update(const std::string& id, const std::string& oldV, const std::string& newV,
                                ::collection::FSRequest_Update_Op op, const std::string& name = "",
                                const std::string& parent = "", TestClient* who = nullptr) {
    // The name argument serves four operations: the new name for RENAME and MOVE, the version to
    // go back to for REVERT, and a data id for ALTER. A null who means ann on dev-1.
    auto r = req(::collection::UPDATE);
    auto* u = r.mutable_update();
    u->set_id(id);
    u->set_old_version(oldV);
    u->set_new_version(newV);
    auto* c = u->add_changes();
    c->set_op(op);
    if (op == ::collection::FSRequest_Update::RENAME || op == ::collection::FSRequest_Update::MOVE) c->set_new_name(name);
    if (op == ::collection::FSRequest_Update::MOVE) c->set_new_parent_id(parent);
    if (op == ::collection::FSRequest_Update::REVERT) c->set_revert_version(name);
    if (op == ::collection::FSRequest_Update::ALTER) c->add_data(name);
    return (who ? who : ann.get())->Call(r)->status();
  }
  ::collection::FSStatus del(const std::string& id, const std::string& v, bool expunge, TestClient* who = nullptr) {
    auto r = req(::collection::DELETE);
    r.mutable_delete_()->set_id(id);
    r.mutable_delete_()->set_version(v);
    r.mutable_delete_()->set_expunge(expunge);
    return (who ? who : ann.get())->Call(r)->status();
  }
  ::collection::FSStatus restore(const std::string& id, const std::string& v) {
    auto r = req(::collection::RESTORE);
    r.mutable_restore()->set_id(id);
    r.mutable_restore()->set_version(v);
    return ann->Call(r)->status();
  }
  ::collection::FSStatus lock(TestClient& who, bool locking, std::optional<std::uint64_t> seconds = {}) {
    auto r = req(locking ? ::collection::LOCK_FILE : ::collection::UNLOCK_FILE);
    if (locking) r.mutable_lock_file()->set_id(kFile);
    else r.mutable_unlock_file()->set_id(kFile);
    // Given only together with locking. Left out, the server picks the period itself.
    if (seconds) r.mutable_lock_file()->set_can_force_unlock_after_seconds(*seconds);
    return who.Call(r)->status();
  }
  FSMessage fetch(const std::string& id, const std::string& version = "") {
    auto r = req(::collection::FETCH_FILE);
    r.mutable_fetch()->set_id(id);
    // Entries in the trash are returned too, so NOT_FOUND from here means the entry is gone for
    // good. An empty version asks for the current one.
    r.mutable_fetch()->set_include_deleted(true);
    if (!version.empty()) r.mutable_fetch()->set_version(version);
    return *ann->Call(r);
  }

  ManualClock clock;
  std::unique_ptr<CollectionServer> server;
  EntryStore store;
  std::unique_ptr<TestClient> ann, annOther, ben;
};

TEST_F(Entries, NamesConflictOnlyAsEqualBytesUnderOneParent) {
  EXPECT_EQ(create(kDirA, kRoot, "enc-A", ::collection::DIR), ::collection::OK);
  EXPECT_EQ(create(kFile, kRoot, "enc-x"), ::collection::OK);
  EXPECT_EQ(create(kFile2, kRoot, "enc-x"), ::collection::NAME_CONFLICT);
  EXPECT_EQ(create(kFile2, kRoot, "enc-X"), ::collection::OK);  // other bytes, no conflict
  // The refused rename must leave the version at '1', since the move below still names it as the
  // old version.
  EXPECT_EQ(update(kFile2, ver('1'), ver('2'), ::collection::FSRequest_Update::RENAME, "enc-x"),
            ::collection::NAME_CONFLICT);
  EXPECT_EQ(update(kFile2, ver('1'), ver('2'), ::collection::FSRequest_Update::MOVE, "enc-x", kDirA), ::collection::OK);
  EXPECT_EQ(fetch(kFile2).file().parent_id(), kDirA);
}

TEST_F(Entries, VersionsAreCheckedAndOldOnesCanBeRestored) {
  ASSERT_EQ(create(kFile, kRoot, "n"), ::collection::OK);
  EXPECT_EQ(update(kFile, ver('1'), ver('2'), ::collection::FSRequest_Update::ALTER, "b1"), ::collection::OK);
  // Version '1' was current until the update above, so a writer that missed that update is
  // refused.
  EXPECT_EQ(update(kFile, ver('1'), ver('3'), ::collection::FSRequest_Update::ALTER, "b2"),
            ::collection::VERSION_MISMATCH);
  // A revert does not step back to '1': it makes a new version '3' with the content of '1', which
  // had no data. Version '2' stays readable with its b1.
  EXPECT_EQ(update(kFile, ver('2'), ver('3'), ::collection::FSRequest_Update::REVERT, ver('1')), ::collection::OK);
  auto f = fetch(kFile);
  EXPECT_EQ(f.file().version(), ver('3'));
  EXPECT_EQ(f.file().data_size(), 0);
  EXPECT_EQ(fetch(kFile, ver('2')).file().data(0).id(), "b1");
}

TEST_F(Entries, TrashRestoreAndExpunge) {
  ASSERT_EQ(create(kFile, kRoot, "n"), ::collection::OK);
  EXPECT_EQ(del(kFile, ver('9'), false), ::collection::VERSION_MISMATCH);
  EXPECT_EQ(del(kFile, ver('1'), false), ::collection::OK);
  auto deleted = *ann->Call(req(::collection::FETCH_DELETED));
  ASSERT_EQ(deleted.deleted_size(), 1);
  EXPECT_EQ(deleted.deleted(0).id(), kFile);

  EXPECT_EQ(create(kFile2, kRoot, "n"), ::collection::OK);  // the name is free while in the trash
  // Restoring would put a second "n" under kRoot. Once kFile2 is in the trash as well, the same
  // request succeeds.
  EXPECT_EQ(restore(kFile, ver('1')), ::collection::NAME_CONFLICT);
  EXPECT_EQ(del(kFile2, ver('1'), false), ::collection::OK);
  EXPECT_EQ(restore(kFile, ver('1')), ::collection::OK);
  EXPECT_FALSE(fetch(kFile).file().is_deleted());

  // Neither trashing nor restoring changed the version, so '1' still matches. Expunging works
  // straight from the live state, without a stop in the trash.
  EXPECT_EQ(del(kFile, ver('1'), true), ::collection::OK);
  EXPECT_EQ(restore(kFile, ver('1')), ::collection::NOT_FOUND);
  EXPECT_EQ(fetch(kFile).status(), ::collection::NOT_FOUND);
}

TEST_F(Entries, LockIsBusyForAnotherUserOrDevice) {
  ASSERT_EQ(create(kFile, kRoot, "n"), ::collection::OK);
  EXPECT_EQ(lock(*ann, true), ::collection::OK);
  EXPECT_EQ(lock(*ann, true), ::collection::OK);  // the holder may lock again
  EXPECT_EQ(fetch(kFile).file().lock_info().locked_by_user_id(), "ann@example.test");
  EXPECT_EQ(lock(*ben, true), ::collection::BUSY);
  // The same user on another device counts as a stranger to the lock.
  EXPECT_EQ(lock(*annOther, true), ::collection::BUSY);
  EXPECT_EQ(lock(*ben, false), ::collection::BUSY);
  EXPECT_EQ(lock(*ann, false), ::collection::OK);
  EXPECT_EQ(lock(*ben, true), ::collection::OK);
}

TEST_F(Entries, ALockedFileRefusesEveryChangeByOthersUntilItsForcedUnlockTime) {
  using U = ::collection::FSRequest_Update;
  ASSERT_EQ(create(kDirA, kRoot, "enc-A", ::collection::DIR), ::collection::OK);
  ASSERT_EQ(create(kFile, kRoot, "n"), ::collection::OK);
  // 28800 seconds are 8 hours, so a lock taken at 00:00:00 can be forced from 08:00:00. The two
  // times come back in different text forms.
  ASSERT_EQ(lock(*ann, true, 28800), ::collection::OK);
  auto info = fetch(kFile).file().lock_info();
  EXPECT_EQ(info.locked_by_device_id(), "dev-1");
  EXPECT_EQ(info.locked_at(), "2024-01-01 00:00:00");
  EXPECT_EQ(info.can_force_unlock_at(), "2024-01-01T08:00:00Z");

  // These requests name the current version and free names, so the lock alone explains BUSY. None
  // of them may change the version, as ann's update afterwards still starts from '1'.
  for (TestClient* other : {ben.get(), annOther.get()}) {
    EXPECT_EQ(update(kFile, ver('1'), ver('2'), U::ALTER, "b1", "", other), ::collection::BUSY);
    EXPECT_EQ(update(kFile, ver('1'), ver('2'), U::RENAME, "m", "", other), ::collection::BUSY);
    EXPECT_EQ(update(kFile, ver('1'), ver('2'), U::MOVE, "n", kDirA, other), ::collection::BUSY);
    EXPECT_EQ(del(kFile, ver('1'), false, other), ::collection::BUSY);
  }
  EXPECT_EQ(update(kFile, ver('1'), ver('2'), U::ALTER, "b1"), ::collection::OK);  // the holder may
  EXPECT_EQ(fetch(kFile).file().lock_info().locked_by_user_id(), "ann@example.test");

  // At 07:59:59 the lock still holds; one second later, at exactly 08:00:00, it no longer does, so
  // the limit itself counts as expired.
  clock.advance(std::chrono::hours(8) - std::chrono::seconds(1));
  EXPECT_EQ(lock(*ben, true), ::collection::BUSY);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(fetch(kFile).file().has_lock_info());  // as good as released
  EXPECT_EQ(update(kFile, ver('2'), ver('3'), U::ALTER, "b2", "", ben.get()), ::collection::OK);
  EXPECT_EQ(lock(*ben, true), ::collection::OK);  // the default: 2 hours
  info = fetch(kFile).file().lock_info();
  EXPECT_EQ(info.locked_by_user_id(), "ben@example.test");
  // Ben locks at 08:00, and the default of 2 hours gives 10:00.
  EXPECT_EQ(info.can_force_unlock_at(), "2024-01-01T10:00:00Z");
  // Ann's expired lock leaves her no claim on the one ben took after it.
  EXPECT_EQ(lock(*ann, false), ::collection::BUSY);
}

}  // namespace entries_handlers_test
}  // namespace zx::collserver

#include "drive/filesync_daemon/ediscovery/export_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "drive/filesync_daemon/ediscovery/local_files.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;

namespace {

constexpr ErrorKind ErrExportStoreClosed{"export store is closed"};

void bindKey(SQLite::Statement& s, const collection::ID& id, const collection::Version& ver,
             const collection::ID& collID, std::string_view uid) {
  s.bind(1, id.data(), static_cast<int>(id.size()));
  s.bind(2, ver.data(), static_cast<int>(ver.size()));
  s.bind(3, collID.data(), static_cast<int>(collID.size()));
  s.bind(4, std::string(uid));
}

}  // namespace

Result<std::unique_ptr<SQLite::Database>> initiateJobDb(std::string_view dropDir, bool admin) {
  auto native = pfs::Resolve(pfs::Join(dropDir, admin ? kJobDBAdminName : kJobDBName));
  if (!native) return fail(native.error());
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(*native, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    return fail(sqlError("open job database", e));
  }
  try {
    db->exec(std::string(kEntitiesTableStatement));
    db->exec(std::string(kUsersTableStatement));
    db->exec(std::string(kEntitiesIndexStatement));
  } catch (const std::exception& e) {
    Error err = sqlError("create job tables", e);
    db.reset();
    return fail(err);
  }
  return db;
}

Result<std::unique_ptr<exportStore>> newExportStore(std::string_view dropDir) {
  auto jobDB = initiateJobDb(dropDir, false);
  if (!jobDB) return fail(jobDB.error());
  auto jobDBAdmin = initiateJobDb(dropDir, true);
  if (!jobDBAdmin) return fail(jobDBAdmin.error());
  return std::make_unique<exportStore>(std::move(*jobDB), std::move(*jobDBAdmin));
}

exportStore::exportStore(std::unique_ptr<SQLite::Database> jobDB, std::unique_ptr<SQLite::Database> jobDBAdmin)
    : jobDB_(std::move(jobDB)), jobDBAdmin_(std::move(jobDBAdmin)) {}

exportStore::~exportStore() { close(); }

Status exportStore::markDone(const collection::ID& id, const collection::Version& ver, const collection::ID& collID,
                             std::string_view uid) {
  if (!jobDB_) return fail(ErrExportStoreClosed);
  try {
    SQLite::Transaction tx(*jobDB_);  // rolled back unless committed
    SQLite::Statement insert(*jobDB_, "INSERT INTO entities (id, version, collid, uid) values (?, ?, ?, ?)");
    bindKey(insert, id, ver, collID, uid);
    insert.exec();
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    return fail(sqlError("markDone", e));
  }
}

Result<bool> exportStore::isDone(const collection::ID& id, const collection::Version& ver,
                                 const collection::ID& collID, std::string_view uid) {
  if (!jobDB_) return fail(ErrExportStoreClosed);
  try {
    SQLite::Statement select(*jobDB_, "SELECT id from entities WHERE id=? AND version=? AND collid=? AND uid=?");
    bindKey(select, id, ver, collID, uid);
    return select.executeStep();
  } catch (const std::exception& e) {
    return fail(sqlError("isDone", e));
  }
}

// SQLiteCpp closes a database in its destructor and keeps a failing close to itself.
void exportStore::close() {
  jobDB_.reset();
  jobDBAdmin_.reset();
}

}  // namespace zx::ediscovery

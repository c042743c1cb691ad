#include "drive/filesync_daemon/ediscovery/jobsstore.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>

#include "drive/filesync_daemon/ediscovery/local_files.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;

namespace {

Result<std::unique_ptr<SQLite::Database>> initJobsDB(const std::string& nativePath) {
  try {
    auto db = std::make_unique<SQLite::Database>(nativePath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 kBusyTimeoutMs);
    db->exec(std::string(kJobsTableStatement));
    return db;
  } catch (const std::exception& e) {
    return fail(sqlError("open jobs store", e));
  }
}

}  // namespace

jobsStore::jobsStore(std::unique_ptr<SQLite::Database> db, std::string userID)
    : jobsDB_(std::move(db)), userID_(std::move(userID)) {}

jobsStore::~jobsStore() = default;

Result<std::unique_ptr<jobsStore>> newJobsStore(std::string_view userDataDir, std::string_view userID) {
  if (auto st = pfs::MkdirAll(userDataDir); !st) return fail(st.error());
  std::string path = pfs::Join(userDataDir, kJobsStoreName);
  auto native = pfs::Resolve(path);
  if (!native) return fail(native.error());
  auto db = initJobsDB(*native);
  if (!db) return fail(db.error());
  osutil::HideFile(path, userID);
  return std::unique_ptr<jobsStore>(new jobsStore(std::move(*db), std::string(userID)));
}

Status jobsStore::insertJob(const JobConfig& job) {
  auto encoded = job.Encode();
  if (!encoded) return fail(encoded.error());
  const collection::ID id = job.GetID();
  std::lock_guard lock(mu_);
  if (!jobsDB_) return fail(ErrJobsStoreClosed);
  try {
    SQLite::Transaction tx(*jobsDB_);  // rolled back unless committed
    SQLite::Statement insert(*jobsDB_, "insert into jobs (id, job, type, encoded_version) values (?, ?, ?, ?)");
    insert.bind(1, id.data(), static_cast<int>(id.size()));
    insert.bind(2, encoded->data(), static_cast<int>(encoded->size()));
    insert.bind(3, static_cast<std::int64_t>(job.Type()));
    insert.bind(4, static_cast<std::int64_t>(job.Version()));
    insert.exec();
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    return fail(sqlError("insert job", e));
  }
}

Status jobsStore::removeJob(const collection::ID& jobID) {
  std::lock_guard lock(mu_);
  if (!jobsDB_) return fail(ErrJobsStoreClosed);
  try {
    SQLite::Transaction tx(*jobsDB_);
    SQLite::Statement remove(*jobsDB_, "DELETE FROM jobs where id=?");
    remove.bind(1, jobID.data(), static_cast<int>(jobID.size()));
    remove.exec();
    tx.commit();
    return {};
  } catch (const std::exception& e) {
    return fail(sqlError("remove job", e));
  }
}

Result<std::vector<std::unique_ptr<JobConfig>>> jobsStore::fetchJobs() {
  std::lock_guard lock(mu_);
  if (!jobsDB_) return fail(ErrJobsStoreClosed);
  std::vector<std::unique_ptr<JobConfig>> jobs;
  try {
    SQLite::Statement select(*jobsDB_, "select job, type, encoded_version from jobs");
    while (select.executeStep()) {
      SQLite::Column job = select.getColumn(0);
      std::string_view encoded(static_cast<const char*>(job.getBlob()), static_cast<std::size_t>(job.getBytes()));
      auto type = static_cast<jobType>(static_cast<std::uint64_t>(select.getColumn(1).getInt64()));
      auto decoded = decodeJob(encoded, type);
      if (!decoded) {
        logging::UserField(userID_)
            .WithField("type", static_cast<std::uint64_t>(type))
            .WithField("err", decoded.error())
            .Error("stored job cannot be read; it stays stored and is not started");
        continue;
      }
      jobs.push_back(std::move(*decoded));
    }
  } catch (const std::exception& e) {
    return fail(sqlError("fetch jobs", e));
  }
  return jobs;
}

void jobsStore::close() {
  std::lock_guard lock(mu_);
  jobsDB_.reset();
}

}  // namespace zx::ediscovery

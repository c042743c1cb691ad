#pragma once

// The per-user SQLite file that keeps the configuration of every export job until the job is
// done, so that an export survives a restart of the daemon.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/ediscovery/job.hpp"

namespace SQLite {
class Database;
}

namespace zx::ediscovery {

inline constexpr std::string_view kJobsStoreName = ".zembrix-nosync.jobsdb";
inline constexpr std::string_view kJobsTableStatement =
    "CREATE TABLE IF NOT EXISTS jobs (id BLOB NOT NULL PRIMARY KEY, job BLOB NOT NULL, type UINT, "
    "encoded_version UINT)";

inline constexpr ErrorKind ErrJobsStoreClosed{"jobs store is closed"};

class jobsStore {
 public:
  ~jobsStore();
  jobsStore(const jobsStore&) = delete;
  jobsStore& operator=(const jobsStore&) = delete;

  Status insertJob(const JobConfig& job);
  Status removeJob(const collection::ID& jobID);
  // Every stored configuration in row order. A row that cannot be decoded is logged and left
  // out (it stays stored), so that one bad row does not keep the user's other exports from
  // starting; failing to read the rows at all is an error.
  Result<std::vector<std::unique_ptr<JobConfig>>> fetchJobs();
  // Later operations fail with ErrJobsStoreClosed.
  void close();

 private:
  friend Result<std::unique_ptr<jobsStore>> newJobsStore(std::string_view userDataDir, std::string_view userID);
  jobsStore(std::unique_ptr<SQLite::Database> db, std::string userID);

  std::mutex mu_;
  std::unique_ptr<SQLite::Database> jobsDB_;
  std::string userID_;
};

// Opens (or makes) the store in the user's data folder, which is made when missing, and hides
// the file.
Result<std::unique_ptr<jobsStore>> newJobsStore(std::string_view userDataDir, std::string_view userID);

}  // namespace zx::ediscovery

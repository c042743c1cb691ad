#pragma once

// An organisation export as the jobs manager sees it: the stored description of a job, the
// runnable job built from it, and how far a running job has come.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::util {
class ConfigI;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::ediscovery {

// The daemon configuration: the manager reads DataDir and CryptoAddress, its jobs the rest.
using jobsManagerConfig = util::ConfigI;

// The kind number stored beside each job; no other value can be read back.
enum class jobType : std::uint64_t { nullJob = 0, dataDrop = 1 };

struct Progress {
  std::int64_t NumDone = 0;
  std::int64_t TotalFiles = 0;
};
// {"num_done": ..., "total_files": ...}
void to_json(nlohmann::json& j, const Progress& p);

// A runnable job. Cancel and Progress are called under the manager's lock, so neither may wait
// for the job's run.
class AsyncJob {
 public:
  virtual ~AsyncJob() = default;
  // Undoes what Prepare made.
  virtual Status Abort() = 0;
  // Raises the job's cancellation signal; any number of calls from any thread.
  virtual void Cancel() = 0;
  virtual collection::ID GetID() const = 0;
  // Makes the job's on-disk state before the job is stored.
  virtual Status Prepare(std::string_view userID) = 0;
  virtual ediscovery::Progress Progress() const = 0;
  // The job's work. Success means finished, also when it stopped because it was cancelled; an
  // error makes the manager run it again.
  virtual Status Run(std::shared_ptr<const jobsManagerConfig> config, std::string_view doas,
                     std::shared_ptr<userkeys::UserKeySource> eks) = 0;
};

// The stored description of a job.
class JobConfig {
 public:
  virtual ~JobConfig() = default;
  // The configuration as a record keyed by field name.
  virtual Result<std::string> Encode() const = 0;
  virtual collection::ID GetID() const = 0;
  // A new runnable job.
  virtual std::shared_ptr<AsyncJob> ToJob() const = 0;
  virtual jobType Type() const = 0;
  // Stored beside the record, never checked on reading.
  virtual std::uint64_t Version() const = 0;
};

inline constexpr ErrorKind ErrUnknownJobType{"DecodeJob: unknown job type"};

// A stored record of the given kind read back.
Result<std::unique_ptr<JobConfig>> decodeJob(std::string_view encoded, jobType jtype);

}  // namespace zx::ediscovery

#pragma once

// The null job: it does nothing but log, and can be held in its run until told to go on, so
// that the manager's handling of jobs can be seen without an export.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "drive/filesync_daemon/ediscovery/job.hpp"

namespace zx::ediscovery {

class nullJob final : public AsyncJob {
 public:
  // With `wait`, Run holds until one value is sent on it or it is closed.
  explicit nullJob(collection::ID id, std::shared_ptr<Channel<bool>> wait = nullptr)
      : ID(id), wait(std::move(wait)) {}

  Status Abort() override { return {}; }
  void Cancel() override {}
  collection::ID GetID() const override { return ID; }
  Status Prepare(std::string_view userID) override;
  ediscovery::Progress Progress() const override { return {}; }
  Status Run(std::shared_ptr<const jobsManagerConfig> config, std::string_view doas,
             std::shared_ptr<userkeys::UserKeySource> eks) override;

  const collection::ID ID;
  const std::shared_ptr<Channel<bool>> wait;
  std::atomic<bool> prepared{false};
  std::atomic<bool> ran{false};
};

class nullJobConfig final : public JobConfig {
 public:
  nullJobConfig() = default;
  explicit nullJobConfig(collection::ID id, std::shared_ptr<nullJob> jobToReturn = nullptr)
      : ID(id), jobToReturn(std::move(jobToReturn)) {}

  Result<std::string> Encode() const override;
  collection::ID GetID() const override { return ID; }
  // jobToReturn when it is set, else a new null job with the same id.
  std::shared_ptr<AsyncJob> ToJob() const override;
  jobType Type() const override { return jobType::nullJob; }
  std::uint64_t Version() const override { return 0; }

  collection::ID ID;
  std::shared_ptr<nullJob> jobToReturn;  // not stored
};

Result<nullJobConfig> decodeNullJobConfig(std::string_view encoded);

}  // namespace zx::ediscovery

#pragma once

// The stored description of a data-drop export.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/ediscovery/job.hpp"

namespace zx::ediscovery {

class DataDropJobConfig final : public JobConfig {
 public:
  collection::ID ID;               // the export id, given by the caller
  std::vector<std::string> Users;  // ids of the users whose data is exported
  std::string DropDir;
  // "host:port" of a SIEM receiver for the logs; empty for none. The lines travel over plain TCP,
  // unencrypted, because that is what the receiving syslog collector speaks.
  std::string SiemServerAddress;
  bool IncludeFiles = false;
  bool IncludeEmails = false;
  bool IncludeLogs = false;
  bool IncludeACLReport = false;
  bool IncludeAllVersions = false;
  std::string Start;  // the log range, handed unchanged to the log export
  std::string End;

  Result<std::string> Encode() const override;
  collection::ID GetID() const override { return ID; }
  std::shared_ptr<AsyncJob> ToJob() const override;
  jobType Type() const override { return jobType::dataDrop; }
  std::uint64_t Version() const override { return 0; }

  // A copy that sends the logs to the given SIEM receiver.
  DataDropJobConfig NewDataDropJobConfigWithSiemEnabled(std::string address) const;
};

Result<DataDropJobConfig> decodeDataDropJobConfig(std::string_view encoded);

}  // namespace zx::ediscovery

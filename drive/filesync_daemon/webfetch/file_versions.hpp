#pragma once

// A file's stored versions and the restore of an older one, each on a server client of its own
// that is stopped before the call returns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::collection {
class DeviceKeyI;
class PrivateKeyI;
}  // namespace zx::collection
namespace zx::csclient {
class csConfigI;
}

namespace zx::webfetch {

struct VersionMetadata {
  std::string LastModificationDate;  // "lastModificationDate", RFC 3339 local time
  std::string Version;               // padded base64url
  std::uint64_t Size = 0;
  std::string CreatedBy;             // "createdBy"
  std::uint64_t lastUpdate = 0;      // the server's time, which orders the versions; not written

  const std::string& GetVersion() const { return Version; }
};
void to_json(nlohmann::ordered_json& j, const VersionMetadata& v);

// Oldest first by the server's update time; versions of equal time in the server's order.
Result<std::vector<VersionMetadata>> ListFileVersions(const csclient::csConfigI& config, const std::string& userID,
                                                      std::shared_ptr<const collection::PrivateKeyI> userKey,
                                                      std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                                      const collection::ID& collID, const collection::ID& fileID);

// Makes the version the file's newest one.
Status RestoreFileVersion(const csclient::csConfigI& config, const std::string& userID,
                          std::shared_ptr<const collection::PrivateKeyI> userKey,
                          std::shared_ptr<collection::DeviceKeyI> deviceKey, const collection::ID& collID,
                          const collection::ID& fileID, const collection::Version& version);

}  // namespace zx::webfetch

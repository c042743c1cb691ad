#pragma once

// The block source of one collection of one exported user: file blocks through the export
// client's block download, mail messages rebuilt by the local crypto service from their raw
// blocks.

#include <memory>
#include <string>

#include "drive/filesync_daemon/ediscovery/prepared_snapshot.hpp"

namespace zx::csclient {
class ExportClient;
}
namespace zx::userkeys {
class ExportCryptoServerClient;
}

namespace zx::ediscovery {

class backendStore final : public blockStoreI {
 public:
  backendStore(std::string forUser, std::shared_ptr<csclient::ExportClient> csclient,
               std::shared_ptr<const userkeys::ExportCryptoServerClient> cryptoClient, collection::ID collID)
      : forUser(std::move(forUser)), csclient(std::move(csclient)), cryptoClient(std::move(cryptoClient)), collID(collID) {}

  std::unique_ptr<csclient::DataBlockReader> downloadBlockFast(const collection::ID& fileID,
                                                              const collection::FileRecord& version,
                                                              const collection::PermissionRoleKey& readerKeys) override;
  Result<std::string> downloadMessage(std::string_view pathTo, const collection::ID& id,
                                      const collection::Version& version) override;

  const std::string forUser;
  const std::shared_ptr<csclient::ExportClient> csclient;
  const std::shared_ptr<const userkeys::ExportCryptoServerClient> cryptoClient;
  const collection::ID collID;
};

}  // namespace zx::ediscovery

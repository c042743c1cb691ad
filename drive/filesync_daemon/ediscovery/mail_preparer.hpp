#pragma once

// Preparation of an exported user's mail collection: below the user's Mail folder, one folder
// per mailbox of the "__mail" root and in it one file per version of each message, named
// "<message id in hex>-<version in hex>" (".eml" is added when it is written).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/ediscovery/prepared_snapshot.hpp"

namespace zx::ediscovery {

inline constexpr std::string_view kMailRootName = "__mail";

class mailPreparer {
 public:
  mailPreparer(const collection::IndexedSnapshot& snap, std::string userID) : snap(snap), userID(std::move(userID)) {}

  void prepareMailboxes(const std::string& path);
  void prepareMail(const std::string& pathTo, const collection::ID& id);

  const collection::IndexedSnapshot& snap;
  std::vector<std::shared_ptr<driveDir>> mailboxes;
  std::vector<std::shared_ptr<driveFile>> mails;
  const std::string userID;
};

// Never fails: a snapshot without a mail root lists nothing.
std::unique_ptr<preparedSnapshotI> prepareMailSnapshot(const collection::IndexedSnapshot& snap,
                                                       const std::string& pathTo, std::string_view userID);

}  // namespace zx::ediscovery

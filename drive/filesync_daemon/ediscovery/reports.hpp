#pragma once

// The access reports of an organisation export: organization_report.csv (collection by
// collection, every user of each) and user_report.csv (user by user, every collection and ACL
// node of each), read from the server page by page and written a page at a time.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/ediscovery/csv_rows.hpp"

namespace collection {
class FSMessage_User;
class FSMessage_UserPermissions_UserPermissionInfo;
class FSMessage_ACLUserPermissions_ACLUserPermissionInfo;
}  // namespace collection

namespace zx::csclient {
class ExportClient;
}  // namespace zx::csclient
namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::ediscovery {

// Entries a page of either report holds at most.
inline constexpr std::uint64_t kReportPageSize = 500;

// Opens a CSV file at the path, with the header row of the report kind ("organization" or
// "user") when the file is new.
using reportFileOpener =
    std::function<Result<std::unique_ptr<reportFile>>(const std::string& path, std::string_view kind)>;

// One collection-level or ACL-node entry of a user, as the user report prints it. It points
// into the page it was read from.
struct UserPermission {
  bool isACLNode = false;
  const ::collection::FSMessage_UserPermissions_UserPermissionInfo* userInfo = nullptr;
  const ::collection::FSMessage_ACLUserPermissions_ACLUserPermissionInfo* userACLInfo = nullptr;

  std::string GetExpirationTime() const;
  bool GetViewOnly() const;
  // An ACL-node entry is never pending.
  bool GetPending() const;
  std::string roles() const;
};

struct ExportUserData {
  std::string userID;
  std::string collName;
  std::string collID;  // UUID text
  std::string aclNodeName;
  UserPermission user;
};

struct ExportOrgData {
  std::string collName;
  std::string collID;  // UUID text
  std::string aclNodeName;
  std::vector<const ::collection::FSMessage_User*> users;  // server order, into the page
};

Status getOrgReport(csclient::ExportClient& ec, userkeys::UserKeySource& eks, std::string_view doas,
                    const collection::ID& jobid, std::string_view jobDropDir, const std::vector<std::string>& users,
                    const std::unordered_set<std::string>& defColls, errorLogWriter& errLogger,
                    const reportFileOpener& open);
Status getUserReport(csclient::ExportClient& ec, userkeys::UserKeySource& eks, std::string_view doas,
                     const collection::ID& jobid, std::string_view jobDropDir, const std::vector<std::string>& users,
                     errorLogWriter& errLogger, const reportFileOpener& open);

Status writeACLReport(const std::vector<ExportOrgData>& exportOrgData, csvRowsWriter& lockedWriter, bool isAclNode,
                      std::string_view userID);
Status writeBulkReport(const std::vector<ExportUserData>& exportUserData, csvRowsWriter& lockedWriter,
                       std::string_view userID);

// Columns 3 to 7 of an organisation-report row.
std::array<std::string, 5> parseUser(const ::collection::FSMessage_User& user, bool isACLNode);

// Role words joined by ", "; a value without a name as its number.
std::string getUserRolesStr(std::span<const int> roles);
std::string getUserACLNodeRolesStr(std::span<const int> roles);

// The key that opens a collection's sealed name: the reader (protocol 1) or access (protocol 2)
// key of exactly that version.
std::optional<collection::PrivateKey> getDecryptionKey(const collection::PermissionKeys& keys,
                                                       std::int64_t keyVersion);

}  // namespace zx::ediscovery

// user_report.csv: user by user, every collection and ACL node each user reaches.

#include <set>

#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/ediscovery/report_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {

namespace pb = ::collection;

namespace {

// Builds the user report page by page. getUserReport hands writeReport a callback that fetches one
// bulk page, turns it into collection rows and then ACL node rows, writes both and passes back
// where the next page starts. The two row builders share the key sets, user list and error log of
// the report context. A failed fetch or write ends the page with an error, while a node that can't
// be resolved is logged and left out.
constexpr std::string_view kRootName = "__root";

struct userReport : reportContext {
  std::vector<ExportUserData> collectionRows(const pb::FSMessage& page) {
    std::vector<ExportUserData> out;
    for (const auto& entry : page.user_permissions()) {
      // Without key sets the user's entry adds no rows here, and the rest of the page goes on.
      auto sets = keySets(entry.user_id(), "user_id:", "");
      if (!sets) continue;
      for (const auto& info : entry.user_permission_info()) {
        std::string name;
        // The first case that fits wins: a pending entry of a user outside usersMap reads "not
        // accessible", not "failed decryption". The root test has to come before
        // openCollectionName, because it compares the name while still sealed.
        if (!usersMap.contains(entry.user_id())) name = "user info not accessible (not an export member)";
        else if (info.pending()) name = "failed decryption (user has not accepted the invite)";
        else if (sealedCollectionName(info) == kRootName) name = "mail directory";
        else
          name = openCollectionName(*sets, entry.user_id(), info.collection_id(), sealedCollectionName(info));
        // The row keeps a pointer to info, which lives inside page, so the page must outlive the
        // rows.
        out.push_back({entry.user_id(), std::move(name), idText(info.collection_id()), "", {false, &info, nullptr}});
      }
    }
    return out;
  }

  std::vector<ExportUserData> aclNodeRows(const pb::FSMessage& page) {
    std::vector<ExportUserData> out;
    for (const auto& entry : page.acl_user_permissions()) {
      const std::string& user = entry.user_id();
      auto sets = keySets(user, "user_id:", "");
      if (!sets) continue;
      for (const auto& info : entry.acl_user_permission_info()) {
        const UserPermission perm{true, nullptr, &info};
        const auto collID = collection::ToID(info.collection_id());
        auto keys = sets->find(collID);
        // Missing keys still give a row, so the permission shows in the report even though its
        // names can't be read.
        if (keys == sets->end()) {
          out.push_back({user, "Failed decryption (user has not accepted the invite)", collID.UUID(), "", perm});
          continue;
        }
        // Fetched once per permission entry: three nodes in one collection mean three calls.
        auto coll = ec.FetchCollectionV2(user, collID, keys->second);
        if (!coll) {
          logging::UserField(userID)
              .WithField("err", coll.error())
              .WithField("user_id:", user)
              .WithField("collection_id:", collID.UUID())
              .Error("failed to fetch collection");
          logError(user, "", "failed to fetch collection", coll.error().message());
          continue;
        }
        auto node = (*coll)->ACLTree.find(collection::ToID(info.acl_node_id()));
        if (node == (*coll)->ACLTree.end()) {
          logError(user, idText(info.acl_node_id()), "ACL node is deleted", "ACL node is deleted");
          continue;
        }
        out.push_back({user, (*coll)->Attributes.Name, collID.UUID(), node->second.Name, perm});
      }
    }
    return out;
  }
};

}  // namespace

Status getUserReport(csclient::ExportClient& ec, userkeys::UserKeySource& eks, std::string_view doas,
                     const collection::ID& jobid, std::string_view jobDropDir, const std::vector<std::string>& users,
                     errorLogWriter& errLogger, const reportFileOpener& open) {
  userReport r{{ec, eks, doas, jobid, {users.begin(), users.end()}, errLogger, ec.WS()->GetUserID(), true}};
  auto log = logging::UserField(r.userID);
  return writeReport(jobDropDir, kUserReport, r.userID, open,
                     [&](std::uint64_t offset, csvRowsWriter& file) -> Result<reportPage> {
                       auto page = ec.GetBulkReport(offset, kReportPageSize);
                       if (!page) {
                         log.WithField("err", page.error()).Error("failed to fetch acl report from backend");
                         return fail(page.error());
                       }
                       // Logs a failed write and hands the status back, so both calls below can
                       // stop the page on it.
                       auto write = [&](const std::vector<ExportUserData>& rows) {
                         auto st = writeBulkReport(rows, file, r.userID);
                         if (!st) log.WithField("err", st.error()).Error("Failed to write user acl report to file");
                         return st;
                       };
                       if (auto st = write(r.collectionRows(*page)); !st) return fail(st.error());
                       if (auto st = write(r.aclNodeRows(*page)); !st) return fail(st.error());
                       // The next offset is the page's own next_seq, not offset plus
                       // kReportPageSize.
                       return reportPage{page->has_more(), page->next_seq()};
                     });
}

}  // namespace zx::ediscovery

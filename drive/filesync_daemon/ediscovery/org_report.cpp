// organization_report.csv: collection by collection (and ACL node by ACL node), every user of
// each.

#include <set>

#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/ediscovery/report_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {

namespace pb = ::collection;

namespace {

constexpr std::string_view kNotInExport = "failed decryption (user is not included in export)";

struct orgReport : reportContext {
  const std::unordered_set<std::string>& defColls;

  // The first accepted export member of the entry, whose keys open its names.
  template <class Entry>
  const pb::FSMessage_User* opener(const Entry& entry) {
    for (const auto& u : entry.users())
      if (!u.pending() && usersMap.contains(u.user_id())) return &u;
    logging::UserField(userID)
        .WithField("collID", idText(entry.collection_id()))
        .Error("owner does not exist in org permission user list");
    return nullptr;
  }

  template <class Entry>
  static std::vector<const pb::FSMessage_User*> usersOf(const Entry& entry) {
    std::vector<const pb::FSMessage_User*> out;
    for (const auto& u : entry.users()) out.push_back(&u);
    return out;
  }

  std::vector<ExportOrgData> collectionRows(const pb::FSMessage& page) {
    std::vector<ExportOrgData> out;
    for (const auto& entry : page.org_permissions()) {
      const std::string collID = idText(entry.collection_id());
      std::string name;
      if (const auto* m = opener(entry); !m) {
        name = kNotInExport;
      } else if (sealedCollectionName(entry) == "__root") {
        name = "mail directory";
      } else {
        if (auto sets = keySets(m->user_id(), "user_id", collID))
          name = openCollectionName(*sets, m->user_id(), entry.collection_id(), sealedCollectionName(entry));
        if (defColls.contains(collID) && name == "defaultCollection") name = "My Zembrix";
      }
      out.push_back({std::move(name), collID, "", usersOf(entry)});
    }
    return out;
  }

  std::vector<ExportOrgData> aclNodeRows(const pb::FSMessage& page) {
    std::vector<ExportOrgData> out;
    for (const auto& entry : page.acl_node_permissions()) {
      const auto collID = collection::ToID(entry.collection_id());
      const auto* m = opener(entry);
      if (!m) {
        out.push_back({std::string(kNotInExport), collID.UUID(), "Decryption Failed", usersOf(entry)});
        continue;
      }
      auto sets = keySets(m->user_id(), "user_id", collID.UUID());
      if (!sets) continue;
      auto keys = sets->find(collID);
      if (keys == sets->end()) {
        logging::UserField(userID)
            .WithField("user_id:", m->user_id())
            .WithField("collection_id:", collID.UUID())
            .Error("collection keys are not fetched");
        logError(m->user_id(), "", "collection keys are not fetched", "failed to fetch user permissions");
        continue;
      }
      auto coll = ec.FetchCollectionV2(m->user_id(), collID, keys->second);
      if (!coll) {
        logging::UserField(userID)
            .WithField("err", coll.error())
            .WithField("user_id:", m->user_id())
            .WithField("collection_id:", collID.UUID())
            .Error("failed to fetch collection");
        logError(m->user_id(), "", "failed to fetch collection v2", coll.error().message());
        continue;
      }
      auto node = (*coll)->ACLTree.find(collection::ToID(entry.acl_node_id()));
      if (node == (*coll)->ACLTree.end()) {
        logError(m->user_id(), idText(entry.acl_node_id()), "ACL node is deleted", "ACL node is deleted");
        continue;
      }
      out.push_back({(*coll)->Attributes.Name, collID.UUID(), node->second.Name, usersOf(entry)});
    }
    return out;
  }
};

}  // namespace

Status getOrgReport(csclient::ExportClient& ec, userkeys::UserKeySource& eks, std::string_view doas,
                    const collection::ID& jobid, std::string_view jobDropDir, const std::vector<std::string>& users,
                    const std::unordered_set<std::string>& defColls, errorLogWriter& errLogger,
                    const reportFileOpener& open) {
  orgReport r{{ec, eks, doas, jobid, {users.begin(), users.end()}, errLogger, ec.WS()->GetUserID(), false}, defColls};
  auto log = logging::UserField(r.userID);
  return writeReport(jobDropDir, kOrgReport, r.userID, open,
                     [&](std::uint64_t offset, csvRowsWriter& file) -> Result<reportPage> {
                       auto page = ec.GetACLReport(offset, kReportPageSize);
                       if (!page) {
                         log.WithField("err", page.error()).Error("failed to fetch acl report from backend");
                         return fail(page.error());
                       }
                       auto write = [&](const std::vector<ExportOrgData>& rows, bool isAclNode) {
                         auto st = writeACLReport(rows, file, isAclNode, r.userID);
                         if (!st)
                           log.WithField("err", st.error()).Error("Failed to write organization acl report to file");
                         return st;
                       };
                       if (auto st = write(r.collectionRows(*page), false); !st) return fail(st.error());
                       if (auto st = write(r.aclNodeRows(*page), true); !st) return fail(st.error());
                       return reportPage{page->has_more(), page->next_seq()};
                     });
}

}  // namespace zx::ediscovery

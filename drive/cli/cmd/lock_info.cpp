// list-lock-info: the locked files of one collection with their owner, the local time of the
// lock and the link that opens each file in the local web application, read straight from the
// collection server.

#include <algorithm>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/quote.hpp"
#include "common/rfc3339.hpp"
#include "drive/filesync_daemon/collection/responses.hpp"
#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/drive_url.hpp"
#include "drive/cli/cmd/lock_info.hpp"
#include "drive/cli/cmd/remote_listing.hpp"
#include "drive/cli/cmd/snapshot_paging.hpp"
#include "drive/cli/list_node/list_node.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {

namespace {

void listlockInfo(csclient::CSClientI& ws, const collection::CollectionI& coll, bool tab, const util::Config& config) {
  auto snap = fetchCollectionSnapshotPages(
      ws, coll, [&](const std::string& line) { logging::UserField(ws.GetUserID()).Info(line); });
  const auto info = cli::list_node::DecryptSnapColl(ws, coll, snap, "FILE");
  stdoutWriter w(3, 0, 3, ' ');
  printLockInfo(snap, *info.IDtoRelativePath.FileIDtoRelativePath, w, tab, config.LocalWebAddress(), coll.GetID());
  w.Close();
}

void runListLockInfo(const Invocation& inv, const std::string& collUUID, const std::string& url, bool tab) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  auto ws = makeWS(*config, userID);
  if (collUUID.empty() && url.empty())
    logging::UserField(userID).Fatal("Please provide either collection uuid or url of any node in the collection");
  std::string uuid = collUUID;
  if (uuid.empty()) {
    auto info = ExtractURLInfoFromURL(url, *ws, *config);
    if (!info) logging::UserField(userID).WithError(info.error()).Fatal(info.error().message());
    uuid = info->CollUUID;
  }
  auto id = collection::UUIDToID(uuid);
  if (!id) logging::UserField(userID).WithError(id.error()).Fatal(id.error().message());
  auto coll = ws->FetchCollection(*id);
  if (!coll) logging::UserField(userID).WithError(coll.error()).Fatal(coll.error().message());
  listlockInfo(*ws, **coll, tab, *config);
  ws->Stop();
}

}  // namespace

std::string convertLockedAtToLocalTime(std::string_view lockedAt) {
  const auto at = collection::ParseLockedAt(lockedAt);
  if (!at) {
    logging::Entry()
        .WithField("error", fmt::format("parsing time {} as \"2006-01-02 15:04:05\": cannot parse", quote(lockedAt)))
        .Error("Failed to parse lastLocalFsUpdate");
    return {};
  }
  // The local RFC 3339 text up to the seconds, with the blank of the server's layout.
  std::string local = rfc3339::format_local(*at).substr(0, 19);
  local[10] = ' ';
  return local;
}

void printLockInfo(const collection::IndexedSnapshot& snap, const cli::list_node::NodeTextMap& paths, stdoutWriter& w,
                   bool tab, const std::string& webAddress, const collection::ID& collID) {
  if (paths.empty()) return;
  const auto rows = filesWithPath(snap, &paths);
  std::ostringstream out;
  out << '\n';
  printWithDelimln(out, !tab, "File_Relative_Path", "File_ID", "Lock_Owner", "Locked_At", "URL");
  for (const auto& r : rows) {
    const auto& file = *r.node;
    if (!file.has_lock_info()) continue;
    const auto fileID = collection::ToID(file.id());
    printWithDelimln(out, !tab, r.relativePath, fileID.String(), file.lock_info().locked_by_user_id(),
                     convertLockedAtToLocalTime(file.lock_info().locked_at()),
                     fmt::format("{}/drive/{}/{}/{}/f", webAddress, collID.UUID(),
                                 collection::ToID(file.parent_id()).UUID(), fileID.UUID()));
  }
  w.Write(out.str());
}

void addLockInfoCommand(CLI::App& root, const Invocation& inv, Status&) {
  struct lockFlags {
    std::string coll, url;
    bool tab = false;
  };
  auto f = std::make_shared<lockFlags>();
  auto* cmd = root.add_subcommand("list-lock-info", "List all locked files for a specific collection.");
  cmd->footer(fmt::format(
      "1). List all locked files with a collUUID:\n./{0} {1} -u <zembrix_user_id> -c <collection UUID>\n\n2). List all "
      "locked files given a url of anything in the collection:\n./{0} {1} -u <zembrix_user_id> --url <url of the "
      "collection>\n\n",
      "Zembrix_Client.exe", "list-lock-info"));
  cmd->add_option("-u,--user", userID, "userID (required)")->required();
  cmd->add_option("-c,--collection-uuid", f->coll, "collection uuid");
  cmd->add_option("-l,--url", f->url, "URL of any nodes in the collection ");
  cmd->add_flag("-t,--tab", f->tab, "print with tab delimiter instead of comma");
  cmd->callback([f, &inv] { runListLockInfo(inv, f->coll, f->url, f->tab); });
}

}  // namespace zx::cmd

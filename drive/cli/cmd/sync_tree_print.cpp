// print-sync-tree: the selective-sync tree of one collection, or of the default collection and
// every actively linked one, as the running daemon's sync-tree store holds it.

#include <algorithm>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/json_fields.hpp"
#include "drive/cli/cmd/output.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {

namespace {

using json = nlohmann::json;

// A node id of the reply (UUID text) in the chosen form; empty for a zero maintainer when asked.
std::string idText(const std::string& format, const std::string& uuid, bool emptyWhenZero = false) {
  auto id = collection::UUIDToID(uuid);
  if (!id) return uuid;
  if (emptyWhenZero && id->IsZero()) return {};
  return format == "uuid" ? id->UUID() : id->String();
}

void printSyncTreeForCollection(const util::Config& config, const std::string& user, const std::string& collUUID,
                                const std::string& format, stdoutWriter& w) {
  const auto body =
      sendHTTPReq(fmt::format("http://{}{}", config.DaemonAddress(), "/syncTree/list"), {{"uid", user}, {"collUUID", collUUID}}, user);
  const auto reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !(reply.is_array() || reply.is_null()))
    logging::UserField(user).Fatal("failed to decode the sync tree reply: not a JSON list");
  std::vector<std::pair<json, std::string>> nodes;  // the sync-tree node and the entry's name
  for (const auto& item : reply.is_array() ? reply : json::array()) {
    const auto info = item.find("NodeInfo");
    const json node = info != item.end() && info->is_object() && info->contains("SyncTreeNode")
                          ? (*info)["SyncTreeNode"]
                          : json(nullptr);
    nodes.emplace_back(node.is_object() ? node : json::object(), str(item, "name"));
  }
  w.Write("Name\tID\tSyncType\tSyncTreeParentID\tMaintainerID\tFsType\n");
  for (const auto& [node, name] : nodes) {
    if (str(node, "type") != "DIR") continue;
    w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", name, idText(format, str(node, "id")), str(node, "syncType"),
                        idText(format, str(node, "parentID")), idText(format, str(node, "maintainerID"), true),
                        "DIR"));
  }
  bool linkHeader = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& [node, name] = nodes[i];
    const auto linked = collection::Base64URLIDToID(str(reply[i], "linked_coll_ID"));
    if (!linked) logging::UserField(user).WithError(linked.error()).Fatal(linked.error().message());
    if (str(node, "type") != "LINK") continue;
    if (!linkHeader) {
      w.Write("Name\tID\tLinkedCollID\tSyncType\tSyncLinkedCollection\tSyncTreeParentID\tMaintainerID\tFsType\n");
      linkHeader = true;
    }
    w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", name, idText(format, str(node, "id")),
                        format == "uuid" ? linked->UUID() : linked->URLEncode(), str(node, "syncType"),
                        str(node, "syncLinkedCollection"), idText(format, str(node, "parentID")),
                        idText(format, str(node, "maintainerID"), true), "LINK"));
  }
}

Status runPrintSyncTree(const Invocation& inv, const std::string& user, const std::string& collUUID,
                        const std::string& format, bool recursive) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  const auto users = makeUserKeysSource(*config)->GetAvailableUsers();
  if (std::none_of(users.begin(), users.end(), [&](const auto& u) { return utf8::EqualIgnoringCase(u.UserID, user); }))
    logging::UserField(user).Fatal(fmt::format("user `{}` not found", user));
  auto ws = makeWS(*config, user);
  std::vector<std::string> colls;
  if (recursive || collUUID.empty()) {
    auto dc = ws->FetchDefaultCollection();
    if (!dc) return ws->Stop(), fail(dc.error());
    colls.push_back((*dc)->GetID().UUID());
    if (recursive) {
      auto linked = ws->FetchCollections(true);
      if (!linked) return ws->Stop(), fail(linked.error());
      for (const auto& [id, keys] : *linked)
        if (id != (*dc)->GetID()) colls.push_back(id.UUID());
    }
  } else {
    auto id = collection::UUIDToID(collUUID);
    if (!id) logging::UserField(user).WithError(id.error()).Fatal(id.error().message());
    colls.push_back(id->UUID());
  }
  stdoutWriter w(3, 0, 3, ' ');
  for (std::size_t i = 0; i < colls.size(); ++i) {
    if (i != 0) w.Write("\n");
    printSyncTreeForCollection(*config, user, colls[i], format, w);
  }
  w.Close();
  ws->Stop();
  return {};
}

}  // namespace

void addPrintSyncTreeCommand(CLI::App& root, const Invocation& inv, Status& outcome) {
  struct treeFlags {
    std::string user, coll, format = "base64";
    bool recursive = false;
  };
  auto f = std::make_shared<treeFlags>();
  auto* cmd = root.add_subcommand("print-sync-tree", "list sync tree nodes under a specified collection");
  cmd->footer(fmt::format(
      "1). list sync tree nodesinfo under default collection: .{0}{1} {2} -u <user_id>\n2). list sync tree nodes "
      "under a specified collection UUID: .{0}{1} {2} -u <user_id> -c <collUUID>",
      "\\", "Zembrix_Client.exe", "print-sync-tree"));
  cmd->add_option("-u,--user", f->user, "userID (required)")->required();
  cmd->add_option("-c,--collUUID", f->coll);
  cmd->add_option("-f,--format", f->format, fmt::format("{} or {}", "base64", "uuid"))->capture_default_str();
  cmd->add_flag("-r,--recursive", f->recursive, "list sync tree nodes for all collections");
  cmd->callback([f, &inv, &outcome] { outcome = runPrintSyncTree(inv, f->user, f->coll, f->format, f->recursive); });
}

}  // namespace zx::cmd

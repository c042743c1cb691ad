// The local node listings: find-node turns a local path into the ids of its node and collection,
// list-local-nodes shows the records of a collection's node store, or one node with its
// ancestors, as the running daemon reads them.

#include <algorithm>
#include <chrono>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/json_fields.hpp"
#include "drive/cli/cmd/output.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

using json = nlohmann::json;
using clock = std::chrono::steady_clock;

// The reply of a route as JSON; anything else ends the command.
json requestJSON(const util::Config& config, std::string_view route, const std::map<std::string, std::string>& form) {
  const auto body = sendHTTPReq(fmt::format("http://{}{}", config.DaemonAddress(), route), form, "");
  auto decoded = json::parse(body, nullptr, false);
  if (decoded.is_discarded()) logging::Entry().Fatal(fmt::format("invalid JSON reply from {}", route));
  return decoded;
}

// A standard-base64 id of a store record, in the chosen form.
std::string recordIdText(const std::string& format, const std::string& base64ID) {
  auto bytes = base64::decode(base64ID);
  if (!bytes) return base64ID;
  return idStr(format, collection::ToID(*bytes));
}

std::string versionText(const std::string& format, const std::string& base64Version) {
  if (format != "uuid") return base64Version;
  auto bytes = base64::decode(base64Version);
  return bytes ? collection::ToVersion(*bytes).UUID() : base64Version;
}

std::string timeText(std::uint64_t seconds) {
  if (seconds == 0) return {};
  return rfc3339::format_local(rfc3339::TimePoint(std::chrono::seconds(seconds)));
}

std::string kindName(const json& node) {
  switch (integer(node, "fs_type")) {
    case 0:
      return "FILE";
    case 1:
      return "DIR";
    case 2:
      return "LINK";
    default:
      return std::to_string(integer(node, "fs_type"));
  }
}

collection::ID idFromUUIDOrFatal(const std::string& text) {
  auto id = collection::UUIDToID(text);
  if (!id) logging::Entry().WithError(id.error()).Fatal(id.error().message());
  return *id;
}

void findLocalNodeInfo(const std::string& path, const util::Config& config, const std::string& user) {
  std::cout << fmt::format("Finding local node info for path: {}\n", path);
  const auto start = clock::now();
  const auto reply = requestJSON(config, "/local/node/find", {{"uid", user}, {"path", path}});
  const double took = secondsSince(start);
  const auto nodeUUID = str(reply, "node_uuid");
  const auto collUUID = str(reply, "coll_uuid");
  const auto node = idFromUUIDOrFatal(nodeUUID);
  const auto coll = idFromUUIDOrFatal(collUUID);
  stdoutWriter w(3, 0, 3, ' ');
  w.Write(fmt::format("{} API took {:.3f} s\n", "/local/node/find", took));
  w.Write(fmt::format("Collection ID:\t{}\tUUID:{}\n", base64::encode(coll.view()), collUUID));
  w.Write(fmt::format("Node ID:\t{}\tUUID:{}\n", base64::encode(node.view()), nodeUUID));
  w.Close();
}

void printDirNodes(stdoutWriter& w, std::vector<json> dirs, const std::string& format) {
  if (dirs.empty()) return;
  auto depth = [](const json& d) {
    const auto p = str(d, "path");
    return std::count(p.begin(), p.end(), '\\');
  };
  std::sort(dirs.begin(), dirs.end(), [&](const json& a, const json& b) { return depth(a) < depth(b); });
  w.Write("\n***** Begin: Listing Dirs Info\n");
  w.Write(tabRow("Path", "ID"));
  for (const auto& d : dirs) w.Write(tabRow(str(d, "path"), recordIdText(format, str(member(d, "store_dir"), "id"))));
  w.Write(tabRow("\nID", "ParentID", "MaintainerID", "Version"));
  for (const auto& d : dirs) {
    const auto& node = member(d, "store_node");
    const auto& dir = member(d, "store_dir");
    w.Write(tabRow(recordIdText(format, str(dir, "id")), recordIdText(format, str(node, "parent_id")),
                recordIdText(format, str(node, "maintainer_id")), versionText(format, str(dir, "version"))));
  }
  w.Write("***** End: Listing Dirs Info\n");
}

void printFileNodes(stdoutWriter& w, const json& files, const std::string& format) {
  if (files.empty()) return;
  w.Write("\n***** Begin: Listing Files Info\n");
  w.Write(tabRow("Path", "ID"));
  for (const auto& f : files) w.Write(tabRow(str(f, "path"), recordIdText(format, str(member(f, "store_file"), "id"))));
  w.Write(tabRow("\nID", "ParentID", "MaintainerID", "Version", "LastModificationDate"));
  for (const auto& f : files) {
    const auto& node = member(f, "store_node");
    const auto& file = member(f, "store_file");
    w.Write(tabRow(recordIdText(format, str(file, "id")), recordIdText(format, str(node, "parent_id")),
                recordIdText(format, str(node, "maintainer_id")), versionText(format, str(file, "version")),
                timeText(integer(node, "last_modification_date"))));
  }
  w.Write("***** End: Listing Files Info\n");
}

void printLinkNodes(stdoutWriter& w, const json& links, const std::string& format) {
  if (links.empty()) return;
  w.Write("\n***** Begin: Listing Links Info\n");
  w.Write(tabRow("Name", "ID", "LinkedCollID"));
  for (const auto& l : links) {
    const auto& link = member(l, "store_link");
    w.Write(tabRow(str(l, "path"), recordIdText(format, str(link, "id")), recordIdText(format, str(link, "linked_id"))));
  }
  w.Write(tabRow("\nID", "Version", "ParentID"));
  for (const auto& l : links) {
    const auto& link = member(l, "store_link");
    w.Write(tabRow(recordIdText(format, str(link, "id")), versionText(format, str(link, "version")),
                recordIdText(format, str(member(l, "store_node"), "parent_id"))));
  }
  w.Write("***** End: Listing Links Info\n");
}

// The records' paths with the user's root folder shown as "Root".
std::vector<json> underRoot(const json& records, const std::string& root) {
  std::vector<json> out;
  for (auto r : records) {
    auto path = str(r, "path");
    if (auto at = path.find(root); !root.empty() && at != std::string::npos) path.replace(at, root.size(), "Root");
    r["path"] = path;
    out.push_back(std::move(r));
  }
  return out;
}

void listLocalNodesInfo(const std::string& format, const std::string& collUUID, const util::Config& config,
                        const std::string& user, std::string filterType) {
  std::map<std::string, std::string> form = {{"uid", user}, {"remote", "false"}};
  if (collUUID.empty()) form["in_default_collection"] = "true";
  else form["coll_uuid"] = collUUID;
  const auto start = clock::now();
  const auto reply = requestJSON(config, "/nodes/info", form);
  const double took = secondsSince(start);
  std::transform(filterType.begin(), filterType.end(), filterType.begin(), ::toupper);

  auto root = osutil::UserRoot(config, user);
  if (!root) logging::Entry().WithError(root.error()).Fatal(root.error().message());
  const auto dirs = underRoot(list(reply, "LocalDirNodes"), *root);
  const auto files = underRoot(list(reply, "LocalFileNodes"), *root);
  const auto links = underRoot(list(reply, "LocalLinkNodes"), *root);
  const auto coll = idFromUUIDOrFatal(collUUID.empty() ? str(reply, "CollUUID") : collUUID);

  stdoutWriter w(3, 0, 3, ' ');
  w.Write(fmt::format("Root: {}", *root));
  w.Write(fmt::format("\n*** Begin: listing local nodes info in collection base64ID: {}, UUID:{}\n",
                      base64::encode(coll.view()), coll.UUID()));
  const auto filesJSON = json(files);
  const auto linksJSON = json(links);
  if (filterType == "DIR") {
    printDirNodes(w, dirs, format);
    w.Write(fmt::format("Num Dirs: {}\nAPI call took about {:.3f} s\n", dirs.size(), took));
  } else if (filterType == "FILE") {
    printFileNodes(w, filesJSON, format);
    w.Write(fmt::format("Num Files: {}\nAPI call took about {:.3f} s\n", files.size(), took));
  } else if (filterType == "LINK") {
    printLinkNodes(w, linksJSON, format);
    w.Write(fmt::format("Num Links: {}\nAPI call took about {:.3f} s\n", links.size(), took));
  } else if (filterType == "FILE, DIR, LINK") {
    printDirNodes(w, dirs, format);
    printFileNodes(w, filesJSON, format);
    printLinkNodes(w, linksJSON, format);
    w.Write(fmt::format("Num Dirs: {}, Num Files: {}, Num Links: {}\nAPI call took about {:.3f} s\n", dirs.size(),
                        files.size(), links.size(), took));
  } else {
    logging::Entry().Fatal(fmt::format("Invalid node type: {}\n", filterType));
  }
  w.Close();
}

void listSelectedLocalNodeInfo(const std::string& collUUID, const std::string& nodeUUID, const util::Config& config,
                               const std::string& user, const std::string& format) {
  const auto reply = requestJSON(config, "/nodes/info",
                                 {{"uid", user}, {"coll_uuid", collUUID}, {"node_uuid", nodeUUID}, {"remote", "false"}});
  const auto& node = member(reply, "Node");
  const auto kind = kindName(node);
  stdoutWriter w(3, 0, 3, ' ');
  w.Write(fmt::format("Path:\t{}\n", str(reply, "Path")));
  w.Write(fmt::format("Type:\t{}\n", kind));
  const auto id = recordIdText(format, str(node, "id"));
  const auto parent = recordIdText(format, str(node, "parent_id"));
  const auto maintainer = recordIdText(format, str(node, "maintainer_id"));
  // The version stays in base64 whatever the id form.
  if (kind == "FILE") {
    w.Write(fmt::format("ID:\t{}\nParentID:\t{}\nMaintainerID:\t{}\nVersion:\t{}\n", id, parent, maintainer,
                        str(member(reply, "File"), "version")));
    w.Write(fmt::format("LastModificationDate:\t{}\nMsecsModTime:\t{}\n", timeText(integer(node, "last_modification_date")),
                        integer(node, "msecs_mod_time")));
  } else if (kind == "DIR") {
    w.Write(fmt::format("ID:\t{}\nParentID:\t{}\nMaintainerID:\t{}\nVersion:\t{}\n", id, parent, maintainer,
                        str(member(reply, "Dir"), "version")));
  } else if (kind == "LINK") {
    const auto& link = member(reply, "Link");
    w.Write(fmt::format("ID:\t{}\nLinkedCollID:\t{}\nParentID:\t{}\nMaintainerID:\t{}\nVersion:\t{}\n", id,
                        recordIdText(format, str(link, "linked_id")), parent, maintainer, str(link, "version")));
  }
  const auto& ancestors = list(reply, "Ancestors");
  if (!ancestors.empty()) {
    w.Write("\n***** Ancestors Info *****\n");
    w.Write(tabRow("Name", "ID", "ParentID", "MaintainerID", "FSType"));
    for (const auto& a : ancestors) {
      w.Write(tabRow(str(a, "name"), recordIdText(format, str(a, "id")), recordIdText(format, str(a, "parent_id")),
                  recordIdText(format, str(a, "maintainer_id")), kindName(a)));
    }
  }
  w.Close();
}

}  // namespace

void addLocalNodeCommands(CLI::App& root, const Invocation& inv, Status&) {
  struct findFlags {
    std::string user, path;
  };
  auto find = std::make_shared<findFlags>();
  auto* findCmd = root.add_subcommand("find-node", "Given a local filepath, find its node info in the node store");
  findCmd->footer(fmt::format(
      "Examples:\n1) Find local node info for a local file path:\n\t./{} {} -u <zembrix_user_id> -p <path>\n\n",
      "Zembrix_Client.exe", "find-node"));
  findCmd->add_option("-u,--user", find->user, "userID (required)")->required();
  findCmd->add_option("-p,--path", find->path)->required();
  findCmd->callback([find, &inv] {
    auto config = commandConfig(inv.flags, inv.flags.mode);
    findLocalNodeInfo(find->path, *config, find->user);
  });

  struct listFlags {
    std::string user, coll, node, format = "base64", filterType = "FILE, DIR, LINK";
  };
  auto f = std::make_shared<listFlags>();
  auto* listCmd = root.add_subcommand("list-local-nodes", "List local node info in the node store");
  const std::string exe = "Zembrix_Client.exe", name = "list-local-nodes";
  listCmd->footer(fmt::format(
      "Examples:\n1) List all local nodes in a user's default collection:\n\t./{0} {1} -u <zembrix_user_id> [-t "
      "<file|dir|link>]\n\n2) List all local nodes in a collection:\n\t./{0} {1} -u <zembrix_user_id> -c <coll UUID> "
      "[-t <file|dir|link>]\n\n3) List a local node info with ancestor info:\n\t./{0} {1} -u <zembrix_user_id> -c "
      "<coll UUID> -n <node UUID>\n\n",
      exe, name));
  listCmd->add_option("-u,--user", f->user, "userID (required)")->required();
  listCmd->add_option("-c,--collection-uuid", f->coll);
  listCmd->add_option("-n,--node-uuid", f->node, "node UUID to fetch");
  listCmd->add_option("-f,--format", f->format, "base64 or uuid")->capture_default_str();
  listCmd->add_option("-t,--filter-type", f->filterType, "filter type. Valid values: FILE, DIR, LINK")
      ->capture_default_str();
  listCmd->callback([f, &inv] {
    auto config = commandConfig(inv.flags, inv.flags.mode);
    if (!f->node.empty()) {
      listSelectedLocalNodeInfo(f->coll, f->node, *config, f->user, f->format);
    } else {
      listLocalNodesInfo(f->format, f->coll, *config, f->user, f->filterType);
    }
  });
}

}  // namespace zx::cmd

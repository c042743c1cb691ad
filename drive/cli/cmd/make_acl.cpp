// The make-acl command: turns the directory a drive URL names into an ACL node of its
// protocol-2 collection, by default without re-encrypting what lies below it.

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/drive_url.hpp"
#include "drive/cli/cmd/session.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/acl_nodes.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {
namespace {

struct makeACLFlags {
  std::string url;
  bool noRewrap = true;
};

constexpr const char* kMakeACLExample =
    "1) convert a node to an ACL node without rewrap:\n\t./{0} make-acl -u <user_id> -l <node_url>\n2) convert and "
    "rewrap:\n\t./{0} make-acl -u <user_id> -l <node_url> --no-rewrap=false\n";

struct aclIDs {
  collection::ID collID;
  collection::ID nodeID;
};

// Only a directory URL names a directory that can become a node.
Result<aclIDs> makeACLIDsFromURL(const util::Config& config, const std::string& url) {
  auto meta = ConvertURL(config, url);
  if (!meta) return fail(meta.error());
  if (meta->FSType != ::collection::DIR || meta->DirUUID.empty() || !meta->FileUUID.empty())
    return fail(Error("make-acl requires a directory URL"));
  auto collID = collection::UUIDToID(meta->CollUUID);
  if (!collID) return fail(collID.error());
  auto nodeID = collection::UUIDToID(meta->DirUUID);
  if (!nodeID) return fail(nodeID.error());
  return aclIDs{*collID, *nodeID};
}

Status runMakeACL(const Invocation& inv, const makeACLFlags& f) {
  const Flags& root = inv.flags;
  printStartLines(root.mode, root.logDir);
  auto config = commandConfig(root, root.mode);
  auto ids = makeACLIDsFromURL(*config, f.url);
  if (!ids) return fail(ids.error());
  auto session = startSession(root, "make-acl", userID);

  auto uks = makeUserKeysSource(*config);
  auto ws = makeWSWithUserKeysSource(*config, userID, *uks);
  const std::string starting =
      fmt::format("*** Starting a make-acl session: sessionID={} userID={} collID={} nodeID={} noRewrap={}", session.id,
                  userID, ids->collID.String(), ids->nodeID.String(), f.noRewrap);
  std::cout << starting << std::endl;
  logging::UserField(userID).Info(starting);

  collection::ProgressBar silent(1);
  auto made = csclient::MakeACLNode(session.cancelCtx.ctx, silent, *ws, ids->collID, ids->nodeID, *uks, f.noRewrap,
                                    session.id);
  ws->Stop();
  if (!made) {
    logging::UserField(userID).WithField("err", made.error()).WithField("id", session.id).Error("failed to convert node to acl node");
    return fail(made.error());
  }
  return {};
}

}  // namespace

void addMakeACLCommand(CLI::App& root, const Invocation& inv, Status& outcome) {
  auto f = std::make_shared<makeACLFlags>();
  auto* sub = root.add_subcommand("make-acl", "Convert a directory to an ACL node. By default, content-tree rewrap is skipped.");
  sub->footer("Examples:\n" + fmt::format(kMakeACLExample, "Zembrix_Client.exe"));
  sub->add_option("-u,--user", userID, "userID (required)")->required();
  sub->add_option("-l,--url", f->url, "node URL (required)")->required();
  sub->add_flag("--no-rewrap", f->noRewrap, "skip rewrapping the converted node's content tree")->capture_default_str();
  sub->callback([f, &inv, &outcome] { outcome = runMakeACL(inv, *f); });
}

}  // namespace zx::cmd

// The share command's promotion: a directory of the user's default collection (protocol 1,
// shared with nobody) becomes a collection of its own, which is then upgraded to protocol 2 so
// that the daemon can share it.

#include <fmt/format.h>

#include "drive/cli/cmd/share.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/grant_statement.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/webfetch/upgrade.hpp"

namespace zx::cmd {
namespace {

// The new collection's id as base64url text.
Result<std::string> promoteDir(const shareOptions&, csclient::Client&, userkeys::UserKeySource&, const shareTarget&) {
  return fail("promoting a directory of the default collection is not available in this build");
}

}  // namespace

Status promoteAndUpgradeCollIfNeeded(const shareOptions& opts, csclient::Client& ws, userkeys::UserKeySource& uks,
                                     const URLInfo& info, shareTarget& target) {
  auto& out = opts.progressOutput();
  if (info.IsLink) {
    out << "URL is a link node; skipping promote/dir and collection/upgrade.\n";
    return {};
  }
  auto found = opts.step("Finding default collection");
  auto def = ws.FetchDefaultCollection();
  if (!def) return fail(def.error().wrap("failed to determine default collection"));
  found();
  if (collection::ToLower((*def)->ID.UUID()) != collection::ToLower(target.collUUID)) {
    out << "Collection is not the default root collection; skipping promote/dir and collection/upgrade.\n";
    return {};
  }
  auto promoted = promoteDir(opts, ws, uks, target);
  if (!promoted) return fail(promoted.error().wrap("failed to promote directory"));
  auto newID = collection::Base64URLIDToID(*promoted);
  if (!newID) return fail(newID.error());
  target.shareCollUUID = newID->UUID();
  target.wasPromoted = true;
  auto upgraded = opts.step("Upgrading promoted collection...");
  if (auto st = webfetch::UpgradeCollection(ws, *newID, uks); !st)
    return fail(st.error().wrap("failed to upgrade collection"));
  upgraded();
  return {};
}

}  // namespace zx::cmd

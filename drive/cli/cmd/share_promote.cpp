// The share command's promotion: a directory of the user's default collection (protocol 1,
// shared with nobody) becomes a collection of its own, which is then upgraded to protocol 2 so
// that the daemon can share it.

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/cli/cmd/share.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/snapshot.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "drive/filesync_daemon/webfetch/make_shareable_dir.hpp"
#include "drive/filesync_daemon/webfetch/upgrade.hpp"

namespace zx::cmd {
namespace {

// A snapshot progress text: one carrying an elapsed time has it right-aligned after its label.
void printPromotionProgress(const shareOptions& opts, const std::string& text) {
  auto& out = opts.progressOutput();
  const auto parsed = csclient::ParseSnapshotProgressWithElapsed(text);
  if (!parsed.hasElapsed) {
    out << "    " << text << "\n";
    return;
  }
  writeAlignedLabelElapsed(out, opts.terminal, "    " + parsed.message, parsed.elapsed);
  out << "\n";
}

// The new collection's id as base64url text.
Result<std::string> promoteDir(const shareOptions& opts, csclient::Client& ws, userkeys::UserKeySource& uks,
                               const shareTarget& target) {
  auto collID = collection::UUIDToID(target.collUUID);
  if (!collID) return fail(collID.error());
  auto dirID = collection::UUIDToID(target.dirUUID);
  if (!dirID) return fail(dirID.error());
  auto fetching = opts.step("Fetching collection");
  auto fetched = ws.FetchCollection(*collID);
  if (!fetched) return fail(fetched.error());
  auto coll = std::dynamic_pointer_cast<collection::CollectionV1>(*fetched);
  if (!coll || (*fetched)->ProtocolVersion() != 1) return fail(collection::ErrExpectedCollectionV1);
  fetching();
  auto loading = opts.step("Loading user key...");
  auto userKey = uks.GetUserKey(opts.userID, opts.userID);
  if (!userKey) return fail("no user key");
  loading();
  const std::string traceID = util::RandString(8, opts.userID);
  auto& out = opts.progressOutput();
  out << fmt::format("  traceID: {} -- This step might take a while.\n\n", traceID);
  auto promoting = opts.stepBlock("Promoting dir");
  auto [newID, st] = webfetch::MakeShareableDir(
      ws, *userKey, *coll, *dirID, target.dirName, [](std::shared_ptr<collection::CollectionV1>) {},
      {csclient::WithTraceID(traceID),
       csclient::WithSnapshotProgress([&opts](const std::string& text) { printPromotionProgress(opts, text); })});
  if (!st) return fail(st.error());
  if (!newID) return fail("the server named no new collection");
  promoting();
  out << fmt::format("\n  newCollUUID: {}\n", newID->UUID());
  return newID->URLEncode();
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
  if (utf8::ToLower((*def)->ID.UUID()) != utf8::ToLower(target.collUUID)) {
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

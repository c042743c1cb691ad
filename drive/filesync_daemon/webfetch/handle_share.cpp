/*
 * Answers a share invitation and, when it is accepted, links the shared collection into the root
 * of the default collection. The link is named after the collection as fetched following the
 * acceptance; the caller's linkName serves only to notice that the name has changed.
 */
#include "drive/filesync_daemon/webfetch/handle_share.hpp"

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/entries.hpp"

namespace zx::webfetch {

Result<std::optional<collection::ID>> HandleShare(csclient::Client& ws, const collection::ID& shareID,
                                                  const collection::ID& linkedCollectionID,
                                                  const std::string& linkName, bool accept) {
  // Fetched before the answer is sent, so a failure here leaves the invitation unanswered.
  auto dc = ws.FetchDefaultCollection();
  if (!dc) return fail(dc.error());
  // The answer is not taken back if a later step fails.
  if (auto st = ws.HandleShare(shareID, accept); !st) return fail(st.error());
  if (!accept) return std::nullopt;
  auto linkID = collection::NewID();
  if (!linkID) return fail(linkID.error());
  auto version = collection::NewVer();
  if (!version) return fail(version.error());
  auto shared = ws.FetchCollection(linkedCollectionID);
  if (!shared) return fail(shared.error());
  const std::string name = (*shared)->CollectionName();
  const auto& home = **dc;
  // Covers both a clash and a failed check, since each comes with an error to return.
  if (auto [clash, err] = hasConflictingName(ws, name, home); clash || !err) return fail(err.error());
  if (name != linkName) {
    // Both names are the users' content: the record names the share and the collection by id.
    logging::UserField(ws.GetUserID())
        .WithField("collID", linkedCollectionID.UUID())
        .WithField("shareID", shareID.UUID())
        .Warn("collection name has been changed after the share invitation was generated");
  }
  if (!home.Keys || !home.RootDirInfo) return fail(csclient::ErrReaderKeyNil);
  const auto& root = *home.RootDirInfo;
  // Uses the root's version and key from the fetch at the top.
  if (auto st = ws.CreateLink(home.ID, linkedCollectionID, *home.Keys, root.ID, root.Version, root.Key, name, *linkID,
                              *version);
      !st)
    return fail(st.error());
  return std::optional<collection::ID>(*linkID);
}

}  // namespace zx::webfetch

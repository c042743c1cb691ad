// Pausing and resuming the syncer of one linked collection by hand: a paused collection keeps
// its local folder but neither sends nor receives changes until it is resumed.

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cached/syncer_manager.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

enum class syncerCommand { pause, resume };

HandlerResult pauseOrResume(Request& r, Env& env, syncerCommand command) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collText = extractNonEmptyString(r, "coll_uuid");
  if (!collText) return badRequest(collText.error());
  auto collID = collection::UUIDToID(*collText);
  if (!collID) return badRequest(collID.error());

  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto manager = (*user)->SyncManager();
  if (!manager) return asIs(manager.error());
  auto root = (*manager)->GetSyncerRoot(*collID);
  if (!root) return asIs(root.error());
  const std::string trace = util::RandString(8, *uid);

  if (command == syncerCommand::pause && (*manager)->IsCollInManualResetMode(*collID))
    return badRequest(Error("cannot pause syncer. It is already in manual reset mode"));
  // The default collection's syncer holds the user's root folder: it always runs.
  if (*collID == (*user)->DefaultCollectionID()) return asIs(Error("cannot pause or resume syncer of default collection"));

  auto done = command == syncerCommand::pause ? (*manager)->PauseSyncer(*collID, *root, trace)
                                              : (*manager)->ResumeSyncer(*collID, *root, trace);
  if (!done) return asIs(done.error());
  return textResponse{"OK"};
}

}  // namespace

HandlerResult pauseSyncerHandler(Request& r, Env& env) { return pauseOrResume(r, env, syncerCommand::pause); }

HandlerResult resumeSyncerHandler(Request& r, Env& env) { return pauseOrResume(r, env, syncerCommand::resume); }

}  // namespace zx::daemon

// The test routes: creating test users, waiting for the user store to bring them up, and
// counting a collection's local changes that are not sent yet.

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/routes.hpp"
#include "drive/filesync_daemon/testutil/test_keys.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::daemon {
namespace {

// Works only when the daemon runs on the test key source. The pointer form of dynamic_cast gives
// null for another source, which becomes an ordinary error and not an exception.
HandlerResult createNewTestUser(Request&, Env& env) {
  auto* uks = dynamic_cast<testutil::TestUsersKeysSource*>(&env.UKS());
  if (uks == nullptr) return std::unexpected(Error("expected uks of struct type: TestUsersKeysSource"));
  auto user = uks->NewTestUser();
  if (!user) return std::unexpected(user.error());
  // The creation counts as failed only if all three fields are empty; a user with just an email
  // still goes out as a success.
  if (user->Name.empty() && user->Email.empty() && user->DriveRootDir.empty()) {
    return std::unexpected(Error("failed to create new user; downstream api may be down"));
  }
  return jsonResponse(nlohmann::ordered_json{
      {"name", user->Name}, {"email", user->Email}, {"drive_root_dir", user->DriveRootDir}});
}

// Nothing waits in here: the answer tells whether GetUser succeeds at this moment, so a caller
// that wants to wait has to ask again.
HandlerResult getUserReadyStatus(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return std::unexpected(RequestError(uid.error()));
  auto user = env.UserStore().GetUser(*uid);
  if (!user) return std::unexpected(user.error());
  return textResponse{"OK"};
}

HandlerResult getUnsyncedLocalChangeCount(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return std::unexpected(RequestError(uid.error()));
  auto collID = extractID(r, "collid");
  if (!collID) return std::unexpected(RequestError(collID.error()));
  auto user = env.UserStore().GetUser(*uid);
  if (!user) return std::unexpected(user.error());
  std::string trace = "appHandler-" + util::RandString(8, *uid);
  // The trace and the collection go to the user object, which does the counting; the route only
  // checks the arguments and passes a failure on.
  auto count = (*user)->UnsyncedLocalChangeCount(trace, *collID);
  if (!count) return std::unexpected(count.error());
  // The body is the bare JSON number, for example 3, with no object around it.
  return jsonResponse(nlohmann::ordered_json(*count));
}

}  // namespace

void registerTestRoutes(net::HttpServer& router, Env& env) {
  registerHandler("/test/local/unsynced", router, env, getUnsyncedLocalChangeCount);
  registerHandler("/test/create/user", router, env, createNewTestUser);
  registerHandler("/test/user/ready", router, env, getUserReadyStatus);
}

}  // namespace zx::daemon

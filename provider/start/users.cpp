#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/log/logger.hpp"
#include "platform/fs/paths.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/osutil/segment.hpp"
#include "provider/start/startup.hpp"

namespace zx::skyfold::start {

namespace {

constexpr std::size_t kRootDirVersionLength = 32;

// The fields of one record; the sync-root path is the caller's.
zx::Result<UserInfo> userFromResponse(const drivehttp::SkyfoldUserResponse& response) {
  // The id names the user's sync-root folder and log file: it must be one plain name.
  if (auto segment = osutil::ValidateWindowsPathSegment(response.UserID); !segment) {
    return zx::fail(segment.error().wrap(fmt::format("user id of user {} is no folder name", response.UserID)));
  }
  UserInfo user;
  user.UserID = response.UserID;
  auto coll = zx::uuid::parse(response.DefaultCollUUID);
  if (!coll) return zx::fail(coll.error().wrap(fmt::format("failed to parse collection UUID for user {}", user.UserID)));
  user.DefaultCollUUID = *coll;
  auto root = zx::uuid::parse(response.RootDirUUID);
  if (!root) {
    return zx::fail(root.error().wrap(fmt::format("failed to parse root directory UUID for user {}", user.UserID)));
  }
  user.RootDirUUID = *root;
  auto version = zx::base64::decode(response.RootDirVersion);
  if (!version) return zx::fail(version.error().wrap("failed to decode root dir version"));
  if (version->size() != kRootDirVersionLength) {
    return zx::fail(fmt::format("expected root dir version length {}, got {}", kRootDirVersionLength, version->size()));
  }
  user.RootDirVersion.assign(version->begin(), version->end());
  user.IsCloudLocked = response.IsCloudLocked;
  return user;
}

}  // namespace

zx::Result<SkyfoldUsers> usersFromResponses(const std::vector<drivehttp::SkyfoldUserResponse>& responses) {
  SkyfoldUsers users;
  for (const auto& response : responses) {
    auto user = userFromResponse(response);
    if (!user) {
      // One unreadable record must not keep every other user from starting. The id travels in
      // a field of its own: "userID" would route the record to a log file that no user has.
      zx::log::Entry()
          .WithError(user.error())
          .WithField("recordUserID", response.UserID)
          .Error("[Start] Skipping user record that cannot be read");
      continue;
    }
    // The folder is the same for every record: when it is unusable, the whole list is.
    auto path = GetSyncRootPath(user->UserID);
    if (!path) return zx::fail(path.error().wrap(fmt::format("failed to get sync root path for user {}", user->UserID)));
    user->SyncRootPath = osutil::TryConvertToLongPath(platform::fs::Clean(*path));
    users.insert_or_assign(user->UserID, std::move(*user));
  }
  return users;
}

zx::Result<SkyfoldUsers> GetSkyfoldUsers(const ZembrixMode& zxMode) {
  // Outside prod the development address of the drive client takes the mode's place.
  const std::string address = drivehttp::ZXConfig(zxMode).DriveDaemonAddr;
  auto [ctx, cancel] = zx::with_cancel(zx::Context());
  auto responses = drivehttp::GetSkyfoldUsers(ctx, address);
  cancel();
  if (!responses) return zx::fail(responses.error().wrap("failed to get skyfold users"));
  return usersFromResponses(*responses);
}

}  // namespace zx::skyfold::start

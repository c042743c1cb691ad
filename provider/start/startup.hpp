#pragma once

// Bringing the provider up for every user that the drive client serves: the start-up
// configuration, the first pass over the drive client's user list and the polling task that
// repeats it, one task per user, and each user's sync-root path.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/concurrent_map.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/start/register.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::start {

using drivehttp::ZembrixMode;
using usercontext::UserContextMap;

struct LoadConfig;

// Brings one user up and blocks until the user has stopped.
using LoadUserFunc =
    std::function<zx::Status(const zx::Context& ctx, LoadConfig loadConfig, const UserInfo& userInfo,
                             UserContextMap& usersContext)>;
using SkyfoldUsers = std::map<std::string, UserInfo>;
using GetSkyfoldUsersFunc = std::function<zx::Result<SkyfoldUsers>(const ZembrixMode& zxMode)>;

inline constexpr std::chrono::seconds kPollingPeriod{10};

// Filled once by the start command; every task keeps its own copy.
struct LoadConfig {
  start::BuildInfo BuildInfo;
  bool RescanDetectOnly = false;
  bool NoTriggerExplorer = false;
  // Carried for the start command's option; the registration takes the pinning permission from
  // the user's cloud-locked state only.
  bool DisallowPinning = false;
  bool DisplayToastNotification = false;
  bool NoNotificationHandler = false;
  bool NoLocalChangesHandler = false;
  bool NoCallbackHandler = false;
  bool NoHTTPServer = false;
  bool EnableDisconnectReconnect = false;
  std::string ZXIconDLLPath;
  LoadUserFunc LoadUser;
  bool TelemetryEnabled = false;
  ZembrixMode ZxMode;
  std::chrono::nanoseconds PollingPeriod = kPollingPeriod;
  bool Stdout = false;
  int LogLevel = 5;  // numbered as the logger numbers its levels
  bool JSONLog = true;
};

// Users that have a running user task or must not be started again.
using StartedUsers = zx::ConcurrentMap<std::string, bool>;
// Per-user log file names that already have a log hook.
using RegisteredLogFiles = zx::ConcurrentMap<std::string, std::monostate>;

// The user tasks and the polling task. Wait() is the stop sequence's wait: once it has begun,
// and once the process context has ended, no task is added, so the wait cannot miss one.
class UserTasks {
 public:
  // False, and fn is not run, once ctx has ended or Wait() has begun.
  bool Start(const zx::Context& ctx, std::string name, std::function<void()> fn);
  // Returns once every task has ended.
  void Wait();

 private:
  zx::TaskGroup group_;
};

// The first pass runs on the caller; then a polling task repeats it every PollingPeriod (on the
// context's clock) until ctx ends. Returns without waiting for any user.
void PollAndStartUsers(const zx::Context& ctx, const LoadConfig& loadConfig, const std::vector<std::string>& onlyUserIDs,
                       StartedUsers& startedUsers, UserContextMap& usersContext,
                       RegisteredLogFiles& registeredLogFiles, const GetSkyfoldUsersFunc& getSkyfoldUsers,
                       UserTasks& wg);

// The drive client's current users of the mode, each with its sync-root path. A record that
// cannot be read is logged with its user id and left out; the others are kept.
zx::Result<SkyfoldUsers> GetSkyfoldUsers(const ZembrixMode& zxMode);
// The same over a reply already received.
zx::Result<SkyfoldUsers> usersFromResponses(const std::vector<drivehttp::SkyfoldUserResponse>& responses);

// "Zembrix-<user id>" in ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR when set, else in the user's home folder.
zx::Result<std::string> GetSyncRootPath(std::string_view userID);
zx::Result<std::string> getSyncRootPathDirFromEnv(std::string_view userID);
zx::Status verifyPathOpenPermission(std::string_view path);

namespace testing {
// The home folder is read once per process; a test that changes it starts afresh.
void ForgetHomeDir();
}  // namespace testing

// What the user-start steps pass along; availableUsers is the latest list, replaced at each poll.
struct loadUsersMap {
  StartedUsers& startedUsers;
  UserContextMap& usersContext;
  SkyfoldUsers availableUsers;
  RegisteredLogFiles& registeredLogFiles;
};

void startUsersWithFilter(const zx::Context& ctx, const std::vector<std::string>& onlyUserIDs,
                          const LoadConfig& loadConfig, loadUsersMap& users, UserTasks& wg);
void startUser(const zx::Context& ctx, const LoadConfig& loadConfig, const UserInfo& item,
               StartedUsers& startedUsers, UserContextMap& usersContext, RegisteredLogFiles& registeredLogFiles,
               UserTasks& wg);
zx::Status registerUserLogFile(const std::string& filename, std::string_view userID, int logLevel,
                               RegisteredLogFiles& registeredLogFiles);

// "Skyfold_<mode>_<user id>.json" (or ".log").
std::string userLogFileName(const LoadConfig& loadConfig, std::string_view userID);

}  // namespace zx::skyfold::start

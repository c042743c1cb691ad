#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "provider/logging/log_files.hpp"
#include "provider/logging/logging.hpp"
#include "provider/start/startup.hpp"

namespace zx::skyfold::start {

namespace {

void userTask(const zx::Context& ctx, const LoadConfig& loadConfig, const UserInfo& userInfo,
              StartedUsers& startedUsers, UserContextMap& usersContext, RegisteredLogFiles& registeredLogFiles) {
  const zx::log::Entry log;
  if (!loadConfig.Stdout) {
    auto hooked = registerUserLogFile(userLogFileName(loadConfig, userInfo.UserID), userInfo.UserID,
                                      loadConfig.LogLevel, registeredLogFiles);
    if (!hooked) {
      log.WithError(hooked.error()).WithField("userID", userInfo.UserID).Error("[Start] Failed to start logger for user");
      return;
    }
  }
  auto loaded = loadConfig.LoadUser(ctx, loadConfig, userInfo, usersContext);
  if (!loaded) {
    log.WithField("userID", userInfo.UserID)
        .Errorf("[Start] Error starting user {}: {}", userInfo.UserID, loaded.error().message());
    startedUsers.Delete(userInfo.UserID);
  }
}

void pollingTask(const zx::Context& ctx, const LoadConfig& loadConfig, const std::vector<std::string>& onlyUserIDs,
                 loadUsersMap users, const GetSkyfoldUsersFunc& getSkyfoldUsers, UserTasks& wg) {
  const zx::log::Entry log;
  log.WithField("pollingPeriod", fmt::format("{}s", std::chrono::duration<double>(loadConfig.PollingPeriod).count()))
      .Info("================= [Start] poll for new users =================");
  zx::Clock& clock = ctx.clock();
  auto next = clock.now() + loadConfig.PollingPeriod;
  while (!ctx.wait_until(next)) {
    // A ticker: a slow poll drops the ticks it missed.
    next += loadConfig.PollingPeriod;
    if (next <= clock.now()) next = clock.now() + loadConfig.PollingPeriod;
    auto listed = getSkyfoldUsers(loadConfig.ZxMode);
    if (!listed) {
      log.Errorf("[Start] Failed to get skyfold users: {}", listed.error().message());
      continue;
    }
    users.availableUsers = std::move(*listed);
    startUsersWithFilter(ctx, onlyUserIDs, loadConfig, users, wg);
  }
  log.Info("[Start] Stopping user polling routine");
}

}  // namespace

std::string userLogFileName(const LoadConfig& loadConfig, std::string_view userID) {
  return fmt::format("Skyfold_{}_{}{}", loadConfig.ZxMode.name, userID, logging::LogFileExtension(loadConfig.JSONLog));
}

void PollAndStartUsers(const zx::Context& ctx, const LoadConfig& loadConfig, const std::vector<std::string>& onlyUserIDs,
                       StartedUsers& startedUsers, UserContextMap& usersContext,
                       RegisteredLogFiles& registeredLogFiles, const GetSkyfoldUsersFunc& getSkyfoldUsers,
                       UserTasks& wg) {
  LoadConfig config = loadConfig;
  auto listed = getSkyfoldUsers(config.ZxMode);
  if (!listed) {
    zx::log::Entry().Warnf("[Start] Failed to get skyfold users: {}", listed.error().message());
  }
  loadUsersMap users{startedUsers, usersContext, listed ? std::move(*listed) : SkyfoldUsers{}, registeredLogFiles};
  startUsersWithFilter(ctx, onlyUserIDs, config, users, wg);
  wg.Start(ctx, "user-poll", [ctx, config, onlyUserIDs, users, getSkyfoldUsers, &wg] {
    pollingTask(ctx, config, onlyUserIDs, users, getSkyfoldUsers, wg);
  });
}

void startUsersWithFilter(const zx::Context& ctx, const std::vector<std::string>& onlyUserIDs,
                          const LoadConfig& loadConfig, loadUsersMap& users, UserTasks& wg) {
  if (onlyUserIDs.empty()) {
    for (const auto& [id, info] : users.availableUsers) {
      startUser(ctx, loadConfig, info, users.startedUsers, users.usersContext, users.registeredLogFiles, wg);
    }
    return;
  }
  for (const auto& id : onlyUserIDs) {
    auto it = users.availableUsers.find(id);
    if (it == users.availableUsers.end()) {
      zx::log::Entry().WithField("userID", id).Warn("[Start] User does not exist");
      continue;
    }
    startUser(ctx, loadConfig, it->second, users.startedUsers, users.usersContext, users.registeredLogFiles, wg);
  }
}

void startUser(const zx::Context& ctx, const LoadConfig& loadConfig, const UserInfo& item,
               StartedUsers& startedUsers, UserContextMap& usersContext, RegisteredLogFiles& registeredLogFiles,
               UserTasks& wg) {
  if (!startedUsers.StoreIfAbsent(item.UserID, true)) return;
  bool started = wg.Start(ctx, "user-" + item.UserID, [ctx, loadConfig, item, &startedUsers, &usersContext,
                                                        &registeredLogFiles] {
    userTask(ctx, loadConfig, item, startedUsers, usersContext, registeredLogFiles);
  });
  // Refused because the process is stopping: the user is not running.
  if (!started) startedUsers.Delete(item.UserID);
}

zx::Status registerUserLogFile(const std::string& filename, std::string_view userID, int logLevel,
                               RegisteredLogFiles& registeredLogFiles) {
  if (!registeredLogFiles.StoreIfAbsent(filename, std::monostate{})) return {};
  auto added = logging::AddLogFileHook(filename, userID, logLevel);
  if (!added) {
    registeredLogFiles.Delete(filename);
    return zx::fail(added.error().wrap("add user log file hook"));
  }
  return {};
}

}  // namespace zx::skyfold::start

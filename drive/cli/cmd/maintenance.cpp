// Server maintenance commands: the running daemon's sync-settings migration flag of a user, and
// the expiry of this machine's device key at the backend.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

// The stored flag says the migration is done: enabling the migration clears it.
void runMigrationFlag(const Invocation& inv, const std::string& user, bool enable) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  bool known = false;
  for (const auto& u : userkeys::CryptoKeySource(config->CryptoAddress()).GetAvailableUsers()) {
    if (utf8::EqualIgnoringCase(u.UserID, user)) {
      known = true;
      break;
    }
  }
  if (!known) logging::UserField(user).Fatal(fmt::format("user `{}` not found", user));
  sendHTTPReq(fmt::format("http://{}/local/sync/update/migrationF", config->DaemonAddress()),
              {{"uid", user}, {"flagValue", enable ? "false" : "true"}}, user);
}

Status runExpireDeviceKey(const Invocation& inv, const std::string& user) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  auto log = logging::UserField(user);
  auto uks = makeUserKeysSource(*config);
  auto deviceKey = uks->GetUserDeviceKey(user);
  if (!deviceKey) {
    log.WithError(deviceKey.error()).Error("unable to get the user's device key");
    return fail(deviceKey.error());
  }
  auto userKey = uks->GetUserKey(user, user);
  csclient::CSConfig settings(*config);
  csclient::backendHTTPClient backend(settings, user, std::move(userKey), *deviceKey,
                                      csclient::CryptoServiceProxies());
  if (auto st = backend.ForceExpireDeviceKeys(); !st) {
    log.WithError(st.error()).Error("unable to force expire the device key");
    return st;
  }
  return {};
}

}  // namespace

void addMigrationFlagCommand(CLI::App& root, const Invocation& inv, Status&) {
  struct flags {
    std::string user;
    bool enable = true;
  };
  auto f = std::make_shared<flags>();
  auto* sub = root.add_subcommand("migration-flag", "enable/disable migration of ssv1 sync setting to ssv2");
  sub->footer(
      "Examples:\n1) enable migration of sync setting from ssv1 to ssv2 :\n\t./Zembrix_Client.exe migration-flag -u "
      "<zembrix_user_id>");
  sub->add_option("-u,--user", f->user, "userID (required)")->required();
  sub->add_flag("--enable", f->enable, " enables migrating ssv1 sync setting to ssv2 (default=true)")
      ->capture_default_str();
  sub->callback([f, &inv] { runMigrationFlag(inv, f->user, f->enable); });
}

void addExpireDeviceKeyCommand(CLI::App& root, const Invocation& inv, Status& outcome) {
  auto user = std::make_shared<std::string>();
  auto* sub = root.add_subcommand("expire-device-key", "Force expire the device key");
  sub->add_option("-u,--user", *user, "userID (required)")->required();
  sub->callback([user, &inv, &outcome] { outcome = runExpireDeviceKey(inv, *user); });
}

}  // namespace zx::cmd

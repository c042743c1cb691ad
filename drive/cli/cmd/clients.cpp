#include "drive/cli/cmd/clients.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/daemon/run.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

constexpr std::chrono::seconds kDaemonDial{30};
constexpr std::chrono::seconds kDaemonExchange{30};

httpclient::HTTPClient& daemonClient() {
  static httpclient::HTTPClient client([] {
    auto s = httpclient::DialAndOverallLimits(kDaemonDial, std::chrono::milliseconds(0));
    s.connectionDeadline = kDaemonExchange;
    s.reuseConnections = false;
    return s;
  }());
  return client;
}

// The reply body of a 200; a transport failure or any other status ends the process.
std::string daemonRequest(const httpclient::Request& req, std::string_view userID) {
  auto res = daemonClient().Do(req);
  if (!res) logging::UserField(userID).Fatal(res.error().message());
  if (res->status != 200) logging::UserField(userID).Fatal(fmt::format("{}: {}", res->body, res->statusText));
  return std::move(res->body);
}

}  // namespace

std::unique_ptr<util::Config> commandConfig(const Flags& f, const std::string& mode) {
  return util::NewConfig(util::Mode{mode}, f.filesyncPortFlag, f.serverFlag, f.wsAddressFlag, f.daemonDir, "Zembrix",
                         f.dataDir, f.tempDir, f.logFetch, f.logDir,
                         {util::WithLocalSync(f.localSync), util::WithModuleConfigFile(f.moduleConfig)});
}

Result<httpclient::Response> daemonPut(const std::string& url, const formFields& form) {
  httpclient::Request req;
  req.method = "PUT";
  req.url = url;
  req.formFields = form;
  return daemonClient().Do(req);
}

std::string sendHTTPReq(const std::string& urlWithEndpoint, const std::map<std::string, std::string>& formData,
                        std::string_view userID) {
  httpclient::Request req;
  req.method = "PUT";
  req.url = urlWithEndpoint;
  for (const auto& [k, v] : formData) req.formFields.emplace_back(k, v);
  return daemonRequest(req, userID);
}

std::string UUIDToURLBase64(std::string_view uuid) {
  auto id = collection::UUIDToID(uuid);
  if (!id) logging::Entry().WithError(id.error()).Fatal(id.error().message());
  return id->URLEncode();
}

std::shared_ptr<userkeys::UserKeySource> makeUserKeysSource(const util::Config& config) {
  return daemon::NewUserKeySource(config);
}

std::shared_ptr<csclient::Client> makeWSWithUserKeysSource(const util::Config& config, const std::string& uid,
                                                           userkeys::UserKeySource& uks) {
  std::optional<cryptorequest::CryptoUser> found;
  for (auto& u : uks.GetAvailableUsers()) {
    if (utf8::ToLower(u.UserID) == utf8::ToLower(uid)) {
      found = std::move(u);
      break;
    }
  }
  if (!found) logging::Entry().Fatal(fmt::format("user {} not found", uid));
  auto userKey = uks.GetUserKey(uid, uid);
  auto deviceKey = uks.RemoteDeviceKey(uid, found->Device.DeviceID);
  // The client reads its settings for as long as it lives: the handed-out pointer owns both,
  // and lets the client go before its settings.
  struct clientWithSettings {
    std::unique_ptr<csclient::CSConfig> settings;
    std::shared_ptr<csclient::Client> client;
  };
  auto owned = std::make_shared<clientWithSettings>();
  owned->settings = std::make_unique<csclient::CSConfig>(config);
  auto client = csclient::NewWS(*owned->settings, uid, std::move(userKey), std::move(deviceKey));
  if (!client) logging::UserField(uid).WithError(client.error()).Fatal(client.error().message());
  owned->client = std::move(*client);
  return std::shared_ptr<csclient::Client>(owned, owned->client.get());
}

std::shared_ptr<csclient::Client> makeWS(const util::Config& config, const std::string& uid) {
  auto uks = makeUserKeysSource(config);
  return makeWSWithUserKeysSource(config, uid, *uks);
}

void runStacktrace(const Invocation& inv) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  httpclient::Request req;
  req.method = "PUT";
  const std::string url = "http://" + config->DaemonAddress() + "/log/stacktrace";
  req.url = url;
  daemonRequest(req, "");
  std::cout.flush();
  std::exit(0);
}

void runVersion(const Invocation& inv) {
  std::cout << "commit: " << inv.build.commit << "\n"
            << "buildTime: " << inv.build.buildTime << "\n"
            << "version: " << inv.build.semVersion << "\n"
            << "compiler: g++ " << __VERSION__ << std::endl;
  std::exit(0);
}

}  // namespace zx::cmd

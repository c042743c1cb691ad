// The commands that start from a drive URL: convert-url prints the ids that it names, and
// sync-on-dir asks the running daemon to turn sync on for the directory it names.

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/drive_url.hpp"
#include "drive/cli/cmd/output.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::cmd {
namespace {

void runConvertURL(const Invocation& inv, const std::string& url) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  auto meta = ConvertURL(*config, url);
  if (!meta) fatalPlain(meta.error().message());
  stdoutWriter w(3, 3, 3, ' ');
  auto row = [&](std::string_view label, const std::string& value) {
    if (value.empty()) return;
    std::ostringstream line;
    printWithDelimln(line, false, label, value);
    w.Write(line.str());
  };
  row("CollUUID", meta->CollUUID);
  row("DirUUID", meta->DirUUID);
  row("LinkUUID", meta->LinkUUID);
  row("FileUUID", meta->FileUUID);
  w.Close();
}

void syncOnDir(const std::string& user, const std::string& collUUID, const std::string& dirUUID,
               const std::string& daemonAddress) {
  sendHTTPReq(fmt::format("http://{}{}", daemonAddress, "/local/sync/start"),
              {{"uid", user},
               {"collid", UUIDToURLBase64(collUUID)},
               {"dirid", UUIDToURLBase64(dirUUID)},
               {"request_id", fmt::format("cli-{}", util::RandString(8, user))}},
              user);
}

void runSyncOnDir(const Invocation& inv, const std::string& user, const std::string& url) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  auto ws = makeWS(*config, user);
  auto info = ExtractURLInfoFromURL(url, *ws, *config);
  if (!info) {
    ws->Stop();
    logging::UserField(user).WithError(info.error()).Fatal(info.error().message());
  }
  syncOnDir(user, info->CollUUID, info->DirUUID, config->DaemonAddress());
  ws->Stop();
}

}  // namespace

void addURLCommands(CLI::App& root, const Invocation& inv, Status&) {
  auto convertURL = std::make_shared<std::string>("unspecified");
  auto* convert = root.add_subcommand("convert-url", "convert URL to collection ID and node ID");
  convert->footer(fmt::format(
      "Examples:\nconvert URL to collection ID and node ID :\n\t./{} {} -u <UserID> -l \"<URL>\" \n\nNote: we must "
      "include the URL in \"\" because there could be some character in the URL that acts as special wildcard in the "
      "shell. All IDs returned are UUID format",
      "Zembrix_Client.exe", "convert-url"));
  convert->add_option("-u,--user", userID, "userID (required)")->required();
  convert->add_option("-l,--url", *convertURL, "url (required)")->required()->capture_default_str();
  convert->allow_extras();
  convert->callback([convertURL, &inv] { runConvertURL(inv, *convertURL); });

  struct syncFlags {
    std::string user;
    std::string url = "unspecified";
  };
  auto f = std::make_shared<syncFlags>();
  auto* sync = root.add_subcommand("sync-on-dir", "Trigger the SyncOn endpoint, given a url of a directory");
  sync->footer(fmt::format("Examples:\nsync on dir given its url:\n./{} {} -u <userID> -l <url>", "Zembrix_Client.exe",
                           "sync-on-dir"));
  sync->add_option("-u,--user", f->user, "userID (required)")->required();
  sync->add_option("-l,--url", f->url, "url (required)")->required()->capture_default_str();
  sync->allow_extras();
  sync->callback([f, &inv] { runSyncOnDir(inv, f->user, f->url); });
}

}  // namespace zx::cmd

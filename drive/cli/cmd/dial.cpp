// The listening commands: play the cloud-files program against the running daemon's
// WebSockets and print what arrives. dial follows a user's push notifications for ever;
// dial_stream_blocks takes one file version's blocks, answers "done" and ends.

#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/net/websocket.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/notification_printers.hpp"
#include "drive/cli/cmd/proto_json.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "proto/async_job.pb.h"
#include "proto/stream_block.pb.h"

namespace zx::cmd {
namespace {

namespace fd = ::filesync_daemon;
using requestHeader = std::map<std::string, std::string>;

constexpr std::string_view kSubscribeAll = "/subscribe_all";
constexpr std::string_view kStreamBlocks = "/stream_blocks";

// Every notification type but ASYNCJOB and UNKNOWN, in this order.
constexpr std::array<const char*, 8> kSubscribedEvents = {"CLOUDEVENT",  "OPENPATH",   "CLOUDLOCK",        "RECONNECT",
                                                          "NODE_GRANT",  "DISCONNECT", "ACL_NODE_UNSHARE", "DELETE_LINK"};

Status handleSubscribeAllMessage(const std::string& message) {
  fd::Notification n;
  if (auto st = ParseProtoMessage(message, n); !st) return fail(st.error().wrap("proto unmarshal failed"));
  switch (n.type()) {
    case fd::Notification::ASYNCJOB:
      logging::Entry().Info("Received async job notification");
      break;
    case fd::Notification::CLOUDEVENT:
      printCloudEvents(n);
      break;
    case fd::Notification::RECONNECT:
      logging::Entry().Info("=== Received RECONNECT notification ===");
      break;
    case fd::Notification::OPENPATH:
      printOpenPathEvents(n);
      break;
    case fd::Notification::CLOUDLOCK:
      printCloudLockEvents(n);
      break;
    case fd::Notification::NODE_GRANT:
      printNodeGrantEvents(&n);
      break;
    case fd::Notification::DISCONNECT:
      logging::Entry().Info("=== Received DISCONNECT notification ===");
      break;
    case fd::Notification::ACL_NODE_UNSHARE:
      printACLNodeUnshareEvents(n);
      break;
    case fd::Notification::DELETE_LINK:
      printDeleteLinkEvents(n);
      break;
    default: {
      const auto& name = fd::Notification::Type_Name(n.type());
      logging::Entry().Fatal(
          fmt::format("unknown notification type: {}", name.empty() ? std::to_string(static_cast<int>(n.type())) : name));
    }
  }
  return {};
}

// True once the last block is printed and answered.
Result<bool> handleStreamBlocksMessage(const std::string& message, net::WsConnection& conn) {
  fd::StreamBlockEvent e;
  if (auto st = ParseProtoMessage(message, e); !st) return fail(st.error().wrap("proto unmarshal failed"));
  printStreamBlockEvent(e);
  if (!e.is_last_block()) return false;
  if (auto st = conn.write_message(net::kWsText, "done"); !st) return fail(st.error().wrap("write message failed"));
  return true;
}

bool isOnlyLineBreak(std::string_view data) { return data == "\n" || data == "\r" || data == "\r\n"; }

Status connectAndListen(const util::Config& config, std::string_view endpoint, const requestHeader& header) {
  // The daemon listens on its configured loopback address only, and checks the Host it is given.
  const std::string url = fmt::format("ws://{}{}", config.DaemonAddress(), endpoint);
  net::WsDialOptions options;
  options.headers.emplace_back("Origin", config.LocalWebAddress());
  for (const auto& [name, value] : header) options.headers.emplace_back(name, value);
  if (endpoint == kSubscribeAll) {
    for (const char* event : kSubscribedEvents) options.headers.emplace_back("x-events", event);
  }
  auto conn = net::ws_dial(url, options);
  if (!conn) return fail(conn.error().wrap("dial failed"));
  logging::Entry().Info(fmt::format("Connected to {}", url));

  while (true) {
    auto message = (*conn)->read_message();
    if (!message) {
      (void)(*conn)->close();
      return fail(message.error().wrap("read message failed"));
    }
    if (isOnlyLineBreak(message->data)) {
      logging::Entry().Fatal("preventing user-provided log injection: received a newline character in the message");
    }
    if (endpoint == kStreamBlocks) {
      auto done = handleStreamBlocksMessage(message->data, **conn);
      if (!done) {
        (void)(*conn)->close();
        return fail(done.error().wrap("handle stream blocks message failed"));
      }
      if (*done) {
        logging::Entry().Info("Stream blocks completed successfully.");
        (void)(*conn)->close();
        return {};
      }
    } else if (endpoint == kSubscribeAll) {
      if (auto st = handleSubscribeAllMessage(message->data); !st) {
        (void)(*conn)->close();
        return fail(st.error().wrap("handle subscribe all message failed"));
      }
    } else {
      (void)(*conn)->close();
      return fail(Error(fmt::format("unknown endpoint: {}", endpoint)));
    }
  }
}

Status connectWithRetry(const util::Config& config, std::string_view endpoint, const requestHeader& header) {
  util::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(5));
  const auto user = header.contains("x-user-id") ? header.at("x-user-id") : std::string();
  while (true) {
    auto st = connectAndListen(config, endpoint, header);
    if (!st) {
      logging::UserField(user).Error(fmt::format("Connection failed: {}", st.error().message()));
      backoff.NextSleep();
      continue;
    }
    if (endpoint == kStreamBlocks) return {};
  }
}

// Only the mode and the log folder shape the configuration; the port, when given, names a
// daemon that is not on its mode's port.
Status runListener(const Flags& flags, std::string_view endpoint, const requestHeader& header) {
  auto config = util::NewConfig(util::Mode{flags.mode}, flags.filesyncPortFlag, "", "", "", "", "", "", false,
                                flags.logDir, {util::WithModuleConfigFile(flags.moduleConfig)});
  if (flags.filesyncPortFlag.empty()) {
    if (auto port = config->Mode().GetDriveDaemonPortFromMode(); !port) {
      logging::Entry().WithError(port.error()).Fatal(
          fmt::format("failed to get drive daemon port: {}", port.error().message()));
    }
  }
  return connectWithRetry(*config, endpoint, header);
}

}  // namespace

void addDialCommands(CLI::App& root, const Invocation& inv, Status& outcome) {
  auto user = std::make_shared<std::string>();
  auto* dial = root.add_subcommand(
      "dial", "Print a user's push notifications as the running daemon sends them, reconnecting until stopped");
  dial->add_option("-u,--userID", *user, "userID (required)")->required();
  dial->callback([user, &inv, &outcome] { outcome = runListener(inv.flags, kSubscribeAll, {{"x-user-id", *user}}); });

  struct streamFlags {
    std::string user, requestID, collUUID, fileUUID, fileVersion;
  };
  auto f = std::make_shared<streamFlags>();
  auto* stream = root.add_subcommand(
      "dial_stream_blocks",
      "Print the blocks of one file version as the running daemon streams them, then answer done");
  stream->add_option("-u,--userID", f->user, "userID (required)")->required();
  stream->add_option("-r,--requestID", f->requestID, "requestID (required)")->required();
  stream->add_option("-c,--collUUID", f->collUUID, "collection UUID (required)")->required();
  stream->add_option("-f,--fileUUID", f->fileUUID, "file UUID (required)")->required();
  stream->add_option("-v,--fileVersion", f->fileVersion, "file version (required, base64 encoded)")->required();
  stream->callback([f, &inv, &outcome] {
    outcome = runListener(inv.flags, kStreamBlocks,
                          {{"x-user-id", f->user},
                           {"x-request-id", f->requestID},
                           {"x-coll-uuid", f->collUUID},
                           {"x-file-uuid", f->fileUUID},
                           {"x-file-version", f->fileVersion}});
  });
}

}  // namespace zx::cmd

// The commands that ask the provider to act on one placeholder, and the two that can also act
// without it: revert and the test aid that damages an identity.

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cli/placeholder_commands.hpp"
#include "provider/cli/server_client.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/logging/logging.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::cli {

namespace {

void commandLogging() { logging::InitLogSetting(4, logging::WithStdout(true)); }

drivehttp::Form targetForm(const PlaceholderTarget& target) {
  return {{"path", target.path}, {"user_id", target.userID}};
}

// The path itself, then each folder's entries in lexical order, each folder before what it
// holds; links are not entered. An error is reported in place of a visit.
void walkForRevert(const std::string& path, const std::function<void(const std::string&)>& visit,
                   const std::function<void(const zx::Error&)>& walkError) {
  auto info = platform::fs::Lstat(path);
  if (!info) return walkError(info.error());
  visit(path);
  if (!info->is_dir || info->is_symlink) return;
  auto entries = platform::fs::ReadDir(path);
  if (!entries) return walkError(entries.error());
  for (const auto& entry : *entries) walkForRevert(platform::fs::Join(path, entry.name), visit, walkError);
}

zx::Status revertRecursive(const PlaceholderTarget& target, const zx::log::Entry& logEntry) {
  logEntry.Info("[CLI] recursively reverting placeholders");
  auto port = SkyfoldPort(target.zxMode);
  if (!port) return zx::fail(port.error());
  walkForRevert(
      target.path,
      [&](const std::string& visited) {
        const zx::log::Entry log = logEntry.WithField("path", visited);
        if (auto done = Call(zx::Context(), {{"path", visited}, {"user_id", target.userID}}, *port,
                             "/placeholder/revert");
            !done) {
          log.WithError(done.error()).Warn("Failed to revert placeholder");
          return;
        }
        log.Info("Reverted placeholder");
      },
      [&](const zx::Error& err) { logEntry.WithError(err).Warn("Error walking path"); });
  return {};
}

zx::Status revertThroughHTTP(const PlaceholderTarget& target, const zx::log::Entry& logEntry) {
  logEntry.Info("[CLI] reverting placeholder");
  auto port = SkyfoldPort(target.zxMode);
  if (!port) return zx::fail(port.error());
  if (auto done = Call(zx::Context(), targetForm(target), *port, "/placeholder/revert"); !done)
    return zx::fail(done.error().wrap("failed to revert placeholder through HTTP"));
  return {};
}

zx::Status corruptPlaceholderDirectly(const CorruptOptions& o, const zx::log::Entry& logEntry) {
  auto entry = placeholder::EntryInfoFromPath(o.target.path);
  if (!entry)
    return zx::fail(entry.error().wrap(fmt::format("failed to read placeholder info from {}", o.target.path)));
  std::vector<placeholder::MetaDataFunc> options;
  if (o.entryUUID) {
    const zx::uuid::Bytes fresh = zx::uuid::random_v4();
    logEntry.Info(fmt::format("[CLI_CORRUPT_PLACEHOLDER] setting entry UUID: \"{}\" → \"{}\"",
                              zx::uuid::format(entry->Info.EntryUUID), zx::uuid::format(fresh)));
    options.push_back(placeholder::WithEntryUUID(fresh));
  }
  if (o.createdOnServer) {
    const std::string& old = entry->Info.HasBeenCreatedOnServer;
    const std::string flipped = old == "0" ? "1" : "0";
    logEntry.Info(fmt::format("[CLI_CORRUPT_PLACEHOLDER] setting hasBeenCreatedOnServer: {} → {}", old, flipped));
    options.push_back(placeholder::WithHasBeenCreatedOnServer(flipped));
  }
  if (auto written = placeholder::UpdateMetaDataFromPath(o.target.path, *entry, logEntry, options); !written)
    return zx::fail(written.error().wrap("UpdateMetaDataFromPath failed"));
  return {};
}

}  // namespace

PlaceholderActOption withUse(std::string use) {
  return [use = std::move(use)](placeholderActConfig& c) { c.use = use; };
}
PlaceholderActOption withShort(std::string text) {
  return [text = std::move(text)](placeholderActConfig& c) { c.short_ = text; };
}
PlaceholderActOption withLong(std::string text) {
  return [text = std::move(text)](placeholderActConfig& c) { c.long_ = text; };
}
PlaceholderActOption withPathFlagDescription(std::string text) {
  return [text = std::move(text)](placeholderActConfig& c) { c.pathFlagDescription = text; };
}
PlaceholderActOption withLogMessage(std::string message) {
  return [message = std::move(message)](placeholderActConfig& c) { c.logMessage = message; };
}
PlaceholderActOption withEndpoint(std::string route) {
  return [route = std::move(route)](placeholderActConfig& c) { c.endpoint = route; };
}
PlaceholderActOption withActFunc(PlaceholderActFunc act) {
  return [act = std::move(act)](placeholderActConfig& c) { c.actFunc = act; };
}

zx::Result<placeholderActConfig> getPlaceholderActOption(const std::vector<PlaceholderActOption>& options) {
  placeholderActConfig config{.actFunc = plainPlaceholderAct};
  for (const auto& option : options) option(config);
  if (config.use.empty()) return zx::fail("placeholder cmd option: use is required");
  if (config.short_.empty()) return zx::fail("placeholder cmd option: short is required");
  return config;
}

zx::Status plainPlaceholderAct(std::ostream&, const drivehttp::Form& fields, int port, std::string_view route) {
  return Call(zx::Context(), fields, port, route);
}

zx::Status restorePlaceholderAct(std::ostream& err, const drivehttp::Form& fields, int port, std::string_view route) {
  auto answer = HTTPReturn<httptype::RestoreResponse>(zx::Context(), fields, kServerBaseAddress, port, route);
  if (!answer) return zx::fail(answer.error());
  err << "Restore completed.\n" << fmt::format("- Cloud locked: {}\n", answer->IsCloudLocked);
  if (answer->IsCloudLocked)
    err << "- Action: removed original path (cloud locked)\n";
  else if (!answer->BackUpPath.empty())
    err << fmt::format("- Backup created at: {}\n", answer->BackUpPath);
  else
    err << "- No dir/file backup created\n";
  err.flush();
  return {};
}

zx::Status runPlaceholderAct(const placeholderActConfig& config, const PlaceholderTarget& target, std::ostream& err) {
  commandLogging();
  const zx::log::Entry log = zx::log::Entry().WithField("path", target.path);
  auto port = SkyfoldPort(target.zxMode);
  if (!port) return zx::fail(port.error());
  log.Info(config.logMessage);
  return config.actFunc(err, targetForm(target), *port, config.endpoint);
}

zx::Status runRevert(const RevertOptions& o) {
  commandLogging();
  const zx::log::Entry log = zx::log::Entry().WithField("userID", o.target.userID).WithField("path", o.target.path);
  if (o.noHTTP) {
    // The opened handle is closed inside, on both ways out.
    if (auto done = placeholder::RevertPlaceholderFromPath(o.target.path); !done)
      return zx::fail(done.error().wrap("failed to revert placeholder"));
    return {};
  }
  if (o.recursive) return revertRecursive(o.target, log);
  return revertThroughHTTP(o.target, log);
}

zx::Status runCorruptPlaceholder(const CorruptOptions& o) {
  commandLogging();
  const zx::log::Entry log = zx::log::Entry().WithField("userID", o.target.userID).WithField("path", o.target.path);
  std::vector<httptype::CorruptMode> modes;
  if (o.entryUUID) modes.push_back(httptype::CorruptModeEntryUUID);
  if (o.createdOnServer) modes.push_back(httptype::CorruptModeHasBeenCreatedOnServer);
  if (modes.empty()) return zx::fail("at least one of --entry-uuid or --has-been-created-on-server must be provided");
  if (o.noHTTP) return corruptPlaceholderDirectly(o, log);
  if (o.target.userID.empty()) return zx::fail("--user-id is required unless --no-http is set");
  auto port = SkyfoldPort(o.target.zxMode);
  if (!port) return zx::fail(port.error());
  drivehttp::Form form = targetForm(o.target);
  form["corrupt_mode"] = httptype::FormatCorruptPlaceholderModes(modes);
  log.Info("[CLI_CORRUPT_PLACEHOLDER] corrupting placeholder through HTTP");
  return Call(zx::Context(), form, *port, "/placeholder/corrupt");
}

}  // namespace zx::skyfold::cli

// set lock, set unlock, toast and rescan.

#include <filesystem>

#include <fmt/format.h>

#include "common/http/http_client.hpp"
#include "common/log/logger.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cli/file_commands.hpp"
#include "provider/cli/server_client.hpp"
#include "provider/logging/logging.hpp"
#include "provider/toast_notification/toast.hpp"
#include "provider/winrt/base.hpp"
#include "provider/winrt/com_error.hpp"
#include "provider/winrt_interface/storageapi/item_properties.hpp"

namespace zx::skyfold::cli {

namespace {

zx::Result<std::string> absolutePath(const std::string& given) {
  if (platform::fs::VolumeName(given).empty() && !given.starts_with('/') && !given.starts_with('\\')) {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) return zx::fail(ec.message());
    return platform::fs::Clean(platform::fs::Join(here.string(), given));
  }
  return platform::fs::Clean(given);
}

}  // namespace

zx::Status runSetLockInternal(const std::string& given, bool locked, std::ostream& out, std::ostream& err) {
  const zx::log::Entry log = zx::log::Entry().WithField("cmd", "set_lock");
  auto path = absolutePath(given);
  if (!path) {
    log.WithError(path.error()).Error("[CLI] Failed to resolve absolute path");
    if (!(err << fmt::format("Error: Failed to resolve absolute path for '{}': {}\n", given, path.error().message())))
      log.Error("[CLI] Failed to write error to stderr");
    return zx::fail(path.error());
  }
  const char* verb = locked ? "lock" : "unlock";
  // The property store is reached through the Windows Runtime on this thread, which must join
  // the multithreaded apartment first. The command has no mode: the icon library is the
  // installed one beside the executable.
  zx::Status updated;
  if (winrt::HRESULT hr = winrt::roInitialize(winrt::RO_INIT_MULTITHREADED); hr != 0 && hr != 1)
    updated = zx::fail(winrt::NewComError(hr));
  else
    updated = storageapi::UpdateLockProperty(*path, locked, drivehttp::ModeProd, log);
  if (!updated) {
    log.WithError(updated.error()).Error(fmt::format("[CLI] Failed to {} file: {}", verb, *path));
    if (!(err << fmt::format("Error: Failed to {} file '{}': {}\n", verb, *path, updated.error().message())))
      log.Error("[CLI] Failed to write error to stderr");
    return updated;
  }
  if (!(out << fmt::format("{} file: {}\n", locked ? "Locked" : "Unlocked", *path) << std::flush))
    log.Error("[CLI] Failed to write success message");
  return {};
}

zx::Status runToastCmd(const ToastOptions& o) {
  const zx::log::Entry log;
  auto [audio, badAudio] = toast::Audio(o.audio);
  if (badAudio) log.WithField("audioOption", o.audio).Warn("[CLI] Invalid audio option, using default instead");
  auto [duration, badDuration] = toast::Duration(o.duration);
  if (badDuration)
    log.WithField("durationOption", o.duration).Warn("[CLI] Invalid duration option, using short instead");
  toast::Notification n;
  n.AppID = "Skyfold";
  n.Title = o.title;
  n.Message = o.message.value_or("Skyfold notification");
  n.Icon = o.icon;
  n.Audio = audio;
  n.Loop = o.loop;
  n.Duration = duration;
  if (auto pushed = n.Push(); !pushed) {
    log.WithError(pushed.error()).Error(fmt::format("[CLI] Failed to display notification: {}", pushed.error().message()));
    return pushed;
  }
  return {};
}

zx::Status runRescan(const RescanOptions& o) {
  logging::InitLogSetting(4, logging::WithStdout(true));
  const zx::log::Entry log = zx::log::Entry().WithField("userID", o.userID);
  auto port = SkyfoldPort(o.zxMode);
  if (!port) return zx::fail(port.error());
  log.Info("[CLI] triggering rescan");
  if (auto called = Call(zx::Context(), {{"user_id", o.userID}}, *port, "/user/rescan"); !called) {
    if (called.error().is(http::ErrCouldNotConnect))
      return zx::fail(called.error()
                          .wrap_as(fmt::format("no skyfold provider answers at {}:{} (mode {})", kServerBaseAddress,
                                               *port, o.zxMode))
                          .wrap("rescan call failed"));
    return zx::fail(called.error().wrap("rescan call failed"));
  }
  log.Info("[CLI] rescan completed");
  return {};
}

}  // namespace zx::skyfold::cli

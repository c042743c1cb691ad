/*
 * Polls the source path until a file other than the moved entry can be opened there, then converts
 * that file into a placeholder with the entry's identity. Opening, the check for the moved file
 * and the pause form one loop; conversion is tried once and its failure is returned. The handle
 * belongs to the loop, which closes it on each path after a successful open.
 */
#include "provider/drive_interface/callback/temp_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/win32/file.hpp"
#include "provider/cldapi/callback_context.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::callback {

namespace win32 = platform::win32;

namespace {

constexpr auto kTempFileDeadline = std::chrono::seconds(120);
constexpr auto kMaxPause = std::chrono::seconds(4);

zx::Result<win32::HANDLE> openForReading(const std::string& path) {
  auto wide = kernel32::WidePath(path);
  if (!wide) return zx::fail(wide.error());
  // OPEN_EXISTING never creates the file, so a missing one is an error that leads to a retry.
  // Sharing write access lets the open succeed while the application still has the file open for
  // writing, provided that it shares reading.
  win32::HANDLE h = win32::CreateFileW(wide->c_str(), win32::GENERIC_READ,
                                       win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                       win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == win32::INVALID_HANDLE_VALUE) return zx::fail(kernel32::LastWindowsError());
  return h;
}

zx::Status convert(win32::HANDLE h, const cldapi::RenameOrMoveCompletionRequest& request,
                   const zx::log::Entry& logEntry) {
  auto identity = identity::Marshal(request.EntryInfo);
  if (!identity) return zx::fail(identity.error().wrap("failed to marshal identity"));
  if (auto converted = cldapi::ConvertToPlaceholder(h, *identity, platform::cfapi::CF_CONVERT_FLAG_NONE, logEntry);
      !converted) {
    return zx::fail(converted.error().wrap("failed to convert to placeholder"));
  }
  return {};
}

bool stillTheMovedFile(win32::HANDLE h, const cldapi::RenameOrMoveCompletionRequest& request) {
  auto info = placeholder::InfoFromHandle(h);
  // A handle that yields no placeholder info gives false, so a plain file goes on to conversion.
  return info && info->EntryInfo.Info.EntryUUID == request.EntryInfo.Info.EntryUUID;
}

}  // namespace

zx::Status HandleRenameCompletionTempFile(const cldapi::RenameOrMoveCompletionRequest& request,
                                          const zx::log::Entry& logEntry, zx::Clock& clock) {
  const auto deadline = clock.now() + kTempFileDeadline;
  zx::Clock::duration pause = std::chrono::seconds(1);
  // A default stop_token can never be stopped, so without a CbContext only success, a failed
  // conversion or the deadline ends the loop.
  const std::stop_token userEnded = request.CbContext ? request.CbContext->Ctx.stop_token() : std::stop_token();
  for (int numRetried = 0;; ++numRetried) {
    if (clock.now() >= deadline) {
      return zx::fail(fmt::format("timeout waiting for file to be available: {}", request.SourcePath));
    }
    auto opened = openForReading(request.SourcePath);
    // A move out of the sync root is told before it happens: until the moved file has left, the
    // source path holds the entry itself, not the file written in its place.
    if (opened && stillTheMovedFile(*opened, request)) {
      // Closed before the pause: the handle does not share delete access, so holding it would
      // block the very move being waited for.
      win32::CloseHandle(*opened);
      opened = zx::fail("the moved file is still at the source path");
    }
    if (!opened) {
      logEntry.WithError(opened.error())
          .WithField("numRetried", numRetried)
          .Warn("[Callback] failed to open request full source path. Retrying...");
      // Doubled before sleeping, so the initial 1 s is never slept itself: 2 s, then 4 s from
      // there on.
      pause = std::min<zx::Clock::duration>(pause * 2, kMaxPause);
      if (!clock.sleep_for(pause, userEnded)) return zx::fail(request.CbContext->Ctx.err().value());
      continue;
    }
    zx::Status converted = convert(*opened, request, logEntry);
    // Closed before the conversion result is looked at, so a failed conversion does not leak the
    // handle. A failed close is only logged.
    if (win32::CloseHandle(*opened) == 0) {
      logEntry.WithError(kernel32::LastWindowsError()).Error("[Callback] failed to close file");
    }
    if (!converted) return converted;
    logEntry.Debug("[Callback] handled swapping temp file while preserving fileIdentity");
    return {};
  }
}

}  // namespace zx::skyfold::callback

/*
 * Changes the cloud-files state of entries on disk: pin state, in-sync mark, on-demand population
 * and the placeholder itself. Most functions take a path and make a single cldapi call inside an
 * OnOpenPath callback, adding context to an error at each level. MarkInSyncIfUnchanged works on
 * the caller's handle instead, and MarkFolderSyncState opens and closes its own.
 */
#include <fmt/format.h>

#include <cstdint>

#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/placeholder/open_path.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/kernel32/win32_call.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::placeholder {
namespace win32 = platform::win32;
namespace cf = platform::cfapi;

// The flags go through unchanged, so whether a folder's contents are pinned along with it is the
// caller's choice.
zx::Status SetPinStateFromPath(std::string_view path, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags) {
  auto set = OnOpenPath(path, [&](HANDLE handle) -> zx::Status {
    if (auto pinned = cldapi::CfSetPinState(handle, state, flags); !pinned) {
      return zx::fail(pinned.error().wrap(
          fmt::format("failed to set pin state for handle: {}", reinterpret_cast<std::uintptr_t>(handle))));
    }
    return {};
  });
  if (!set) return zx::fail(set.error().wrap(fmt::format("failed to set pin state for path: {}", path)));
  return {};
}

zx::Status markSyncStateFromPath(std::string_view path, CF_IN_SYNC_STATE state) {
  auto marked = OnOpenPath(path, [&](HANDLE handle) -> zx::Status {
    if (auto set = cldapi::CfSetInSyncState(handle, state); !set) {
      return zx::fail(set.error().wrap("CfSetInSyncState failed"));
    }
    return {};
  });
  if (!marked) return zx::fail(marked.error().wrap(fmt::format("failed to mark in sync: path={}", path)));
  return {};
}

// Marks without looking at the content. Where the file may have been written since it was sent,
// MarkInSyncIfUnchanged is the one that checks.
zx::Status MarkInSyncFromPath(std::string_view path) {
  return markSyncStateFromPath(path, cf::CF_IN_SYNC_STATE_IN_SYNC);
}

namespace {

// Size and modification time stand in for the content, so a rewrite that keeps both counts as
// unchanged.
bool sameContent(const platform::fs::FileInfo& now, const platform::fs::FileInfo& sent) {
  return now.size == sent.size && now.mtime_ns == sent.mtime_ns;
}

}  // namespace

// True means the file matched `sent` both before and after the mark; false is no error but says
// that the file has moved on. If 100 bytes were sent and a write makes it 120 just after the mark,
// the second look sees 120, the mark is taken back and the result is false. The handle and the
// path must name the same file, and the handle stays open for the caller.
zx::Result<bool> MarkInSyncIfUnchanged(HANDLE handle, std::string_view path, const platform::fs::FileInfo& sent) {
  auto before = platform::fs::Stat(path);
  if (!before) return zx::fail(before.error().wrap("failed to stat file"));
  if (!sameContent(*before, sent)) return false;
  if (auto set = cldapi::CfSetInSyncState(handle, cf::CF_IN_SYNC_STATE_IN_SYNC); !set) {
    return zx::fail(set.error().wrap("CfSetInSyncState failed"));
  }
  // A write between the look and the mark would pass for synced: the file is looked at again.
  if (auto after = platform::fs::Stat(path); after && sameContent(*after, sent)) return true;
  // Also reached when the second look itself fails: the mark is kept only for a file seen to be
  // unchanged.
  if (auto cleared = cldapi::CfSetInSyncState(handle, cf::CF_IN_SYNC_STATE_NOT_IN_SYNC); !cleared) {
    return zx::fail(cleared.error().wrap("CfSetInSyncState failed"));
  }
  return false;
}

// CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS, so that flag has to stay.
zx::Status MarkFolderSyncState(std::string_view folderPath, CF_IN_SYNC_STATE state, const zx::log::Entry& logEntry) {
  auto wide = kernel32::WidePath(folderPath);
  if (!wide) return zx::fail(wide.error().wrap("failed to open directory handle"));
  // Opened without overlapped I/O, so the handle never belongs to a completion port.
  HANDLE handle =
      win32::CreateFileW(wide->c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                         win32::OPEN_EXISTING, win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == win32::INVALID_HANDLE_VALUE) {
    return zx::fail(kernel32::LastWindowsError().wrap("failed to open directory handle"));
  }
  // The result is held until the handle is closed, so that a failed mark does not leak it. A
  // failed close is only logged and does not change the outcome.
  auto set = cldapi::CfSetInSyncState(handle, state);
  if (win32::CloseHandle(handle) == 0) {
    logEntry.WithError(kernel32::LastWindowsError()).Error("failed to close directory handle");
  }
  if (!set) return zx::fail(set.error().wrap("CfSetInSyncState failed"));
  return {};
}

EnablePopulationOption WithCause(usercontext::TransferState cause) {
  return [cause](enablePopulationOptions& o) { o.cause = cause; };
}

zx::Status EnablePopulationOnDemandFromPath(usercontext::UserContext& user, const std::string& fullPath,
                                            const std::vector<EnablePopulationOption>& options) {
  enablePopulationOptions o;
  // Options run in order, so the last one to set a field wins.
  for (const auto& option : options) option(o);
  if (user.IsSyncRootPath(fullPath)) {
    return zx::fail("sync root should not be enable-population-on-demand to avoid explorer freezing");
  }
  // The cause is stored before the flag is set, so that it is already there when a fetch that the
  // flag allows comes in.
  user.DirStateTracker->Store(fullPath, o.cause);
  auto enabled = OnOpenPath(fullPath, [](HANDLE handle) -> zx::Status {
    if (auto set = cldapi::UpdatePlaceholderWithFlag(handle, cf::CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION); !set) {
      return zx::fail(set.error().wrap("failed to enable on-demand population"));
    }
    return {};
  });
  if (!enabled) {
    return zx::fail(enabled.error().wrap(fmt::format("failed to enable on-demand population for path: {}", fullPath)));
  }
  return {};
}

// Only the flag changes here; the state that the enabling counterpart stored in DirStateTracker is
// left as it is.
zx::Status DisablePopulationOnDemandFromPath(std::string_view folderPath) {
  auto disabled = OnOpenPath(folderPath, [](HANDLE handle) -> zx::Status {
    if (auto set = cldapi::UpdatePlaceholderWithFlag(handle, cf::CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION); !set) {
      return zx::fail(set.error().wrap("failed to disable on-demand population"));
    }
    return {};
  });
  if (!disabled) {
    return zx::fail(
        disabled.error().wrap(fmt::format("failed to disable on-demand population for path: {}", folderPath)));
  }
  return {};
}

// Afterwards the entry is an ordinary file or folder without an identity, which a later rescan
// classifies as NeedUpload.
zx::Status RevertPlaceholderFromPath(std::string_view path) {
  auto reverted = OnOpenPath(path, [](HANDLE handle) -> zx::Status {
    if (auto done = cldapi::RevertPlaceholder(handle); !done) {
      return zx::fail(done.error().wrap("failed to revert placeholder"));
    }
    return {};
  });
  if (!reverted) return zx::fail(reverted.error().wrap("failed to open path for revert"));
  return {};
}

}  // namespace zx::skyfold::placeholder

#pragma once

// Opens and closes of synced files. A file outside the user's default collection that an
// application holds open for writing is locked on the server in the user's name when it is
// opened; Windows does not tell of closes, so a per-user monitor looks at the recorded files
// after each interval and, once one is released and in sync, applies what waited for its close
// and releases the lock. Unlocks that cannot reach the drive client wait in PendingUnlockMap for
// the next reconnect.

#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/usercontext/file_editing.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

using usercontext::FileEditingInfo;
using usercontext::PendingUnlockInfo;

// Who asked for a lock or an unlock, logged as "lockSource".
inline constexpr std::string_view kLockSourceNotifyFileOpen = "notify_file_open";
inline constexpr std::string_view kLockSourcePostFetchPlaceholder = "post_fetch_placeholder";
inline constexpr std::string_view kLockSourceMonitorFileClose = "monitor_file_close";

// Image names (compared without regard to case) whose opens never lock a file.
inline constexpr std::string_view kOpenCloseIgnoredProcesses[] = {
    "powershell.exe", "Zembrix_Client.exe", "cmd.exe",   "explorer.exe",
    "searchprotocolhost.exe", "skyfold.exe", "client.exe"};

// A child of the user's context for the drive-client calls of one lock or unlock, cancelled on
// every way out.
struct lockCallScope {
  explicit lockCallScope(const zx::Context& parent) : call(zx::with_cancel(parent)) {}
  ~lockCallScope() { call.cancel(); }
  lockCallScope(const lockCallScope&) = delete;
  lockCallScope& operator=(const lockCallScope&) = delete;
  zx::Cancellable call;
};

// The open handling of the user's callback handler: the open-completion callback, the open
// handler and the file monitor.
void addOpenCloseServices(callbackServices& services);

zx::Status notifyOpenCompletionHandler(const zx::Context& ctx, zx::Channel<cldapi::RequestContext>& toOpenDebouncer,
                                       const zx::log::Entry& logEntry, const cldapi::NotifyOpenCompletionRequest& request);
// Returns when `ctx` ends or the debounced opens stop.
void openFileHandler(const zx::Context& ctx, UserContext& userContext);

struct OpenFileHandlerOptions {
  std::string ImagePath;
  std::string CommandLine;
};
using OpenFileHandlerOption = std::function<void(OpenFileHandlerOptions&)>;
OpenFileHandlerOption WithImagePath(std::string imagePath);
OpenFileHandlerOption WithCommandLine(std::string commandLine);

// A write-blocked file gets its toast; a file held for writing is recorded in FileEditing and
// locked on the server; any other file is left alone.
zx::Status HandleOpenFileCompletion(const std::string& fullPath, UserContext& userContext, const std::string& trace,
                                    std::string_view lockLoggingSource, const zx::log::Entry& logEntry,
                                    const cldapi::EntryInfoRequest& entryInfo,
                                    const std::vector<OpenFileHandlerOption>& options = {});
zx::Status TryZembrixLockFile(UserContext& userContext, std::string_view lockLoggingSource,
                              const zx::log::Entry& logEntry, const FileEditingInfo& fileOpenInfo);
// Failures are logged only.
void ShowWriteBlockedToast(const std::string& fullPath, UserContext& userContext);

// Returns when the user's context ends.
void monitorFile(UserContext& userContext);
void checkFileEditingClose(UserContext& userContext);
zx::Result<bool> isFileBeingEdited(const std::string& fullPath, UserContext& userContext,
                                   const zx::log::Entry& logEntry);
// Where a file's close is seen: the record leaves FileEditing and every step that waited for the
// close runs, each whatever the earlier ones gave, the server unlock included; the failures come
// back joined.
zx::Status handleFileClose(UserContext& userContext, const zx::log::Entry& logEntry,
                           const FileEditingInfo& fileEditingInfo);
zx::Status handleFileUpdateJob(const std::string& fullPath, UserContext& userContext, const zx::log::Entry& logEntry);

// A failure leaves the unlock in PendingUnlockMap.
zx::Status tryUnlockFile(UserContext& userContext, const zx::log::Entry& logEntry,
                         const PendingUnlockInfo& pendingUnlockInfo);
// Tries every pending unlock, whatever the earlier ones gave.
void RetryPendingUnlocks(UserContext& userContext, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback

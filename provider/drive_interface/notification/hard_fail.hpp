#pragma once

// CREATE and UPDATE_FILE cloud events that come back HARD_FAILED: the drive client gave up on a
// local change the provider sent. The in-flight record is dropped and the local item repaired:
// the change is sent again, the server's identity adopted, the file dehydrated to the server's
// version, or the local copy moved out beside the sync root as a name-conflict backup.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/notification/create.hpp"
#include "provider/drive_interface/notification/event.hpp"

namespace zx::skyfold::notification {

enum hardFailCreateErrorKind : int {
  hardFailCreateErrorUnsupported = 0,
  hardFailCreateErrorTimeMismatch = 1,
  hardFailCreateErrorNameConflict = 2,
  hardFailCreateErrorEntryIDConflict = 3,
};

struct hardFailCreateError {
  hardFailCreateErrorKind kind = hardFailCreateErrorUnsupported;
  std::string raw;
};

// The first of "TimeMismatch", "NAME_CONFLICT" and "(method=CREATE, err=CONFLICT)" found decides.
hardFailCreateError parseHardFailCreateError(std::string_view errString);

// Errors of the handlers are logged here and go no further.
void handleHardFailNotification(const ProcessedEvent& event, const std::string& fullNewPath, UserContext& userContext,
                                const std::string& trace, const zx::log::Entry& logEntry,
                                const OpenFileCompletionFunc& openFileCompletion);

// The outcome reaches only telemetry: success is returned whenever the write job was found.
zx::Status handleHardFailUpdateNotification(const ProcessedEvent& event, const std::string& path,
                                            UserContext& userContext, const std::string& trace,
                                            const zx::log::Entry& logEntry);

zx::Status handleHardFailCreateNotification(const ProcessedEvent& event, const std::string& path,
                                            UserContext& userContext, const std::string& trace,
                                            const zx::log::Entry& logEntry,
                                            const OpenFileCompletionFunc& openFileCompletion);

zx::Status nameConflictWithSameEntryUUID(const std::string& path, const cldapi::EntryInfoRequest& localEntryInfo,
                                         const ProcessedEvent& event, UserContext& userContext,
                                         const std::string& trace, const zx::log::Entry& logEntry,
                                         const OpenFileCompletionFunc& openFileCompletion);

zx::Status restorePlaceholderStateLost(const std::string& path, const cldapi::EntryInfoRequest& localEntryInfo,
                                       const ProcessedEvent& event, UserContext& userContext,
                                       const std::string& trace, const zx::log::Entry& logEntry,
                                       const OpenFileCompletionFunc& openFileCompletion);

}  // namespace zx::skyfold::notification

#pragma once

// CREATE and UPDATE_SHARE: a new server entry becomes a placeholder, or confirms the one the
// provider made for a local item; a link that becomes shared carries the identities below it
// into the linked collection.

#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/notification/event.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

// What the open handling decides for a file that a save just confirmed: held open for writing
// by another program, it is recorded as being edited and locked on the server.
using OpenFileCompletionFunc =
    std::function<zx::Status(const std::string& fullPath, UserContext&, const std::string& trace,
                             const std::string& lockSource, const zx::log::Entry&, const cldapi::EntryInfoRequest&)>;

// `fullPath` is the event's FullPath().
zx::Status handleCreateEvent(UserContext& userContext, const ProcessedEvent& processedEvent, const std::string& fullPath,
                             const std::string& trace, const zx::log::Entry& logEntry,
                             const OpenFileCompletionFunc& openFileCompletion);
zx::Status handleAlreadyExistsForCreateEvent(UserContext& userContext, const std::string& fullPath,
                                             const ProcessedEvent& processedEvent, const std::string& trace,
                                             const zx::log::Entry& logEntry,
                                             const OpenFileCompletionFunc& openFileCompletion);
zx::Status applyNodeACLEnforcement(const std::string& fullPath, const std::string& fsType, bool hasWriteAccess,
                                   UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry);

zx::Status handleShareEvent(const ProcessedEvent& processedEvent, const zx::log::Entry& logEntry);
zx::Status walkAndUpdateIdentities(const std::string& path, const ProcessedEvent& processedEvent,
                                   const zx::log::Entry& logEntry);

// Hands the path to the local-change pipeline as if it had been saved locally; waits while the
// pipeline's channel is full.
void injectLocalUpdate(UserContext& userContext, const std::string& fullPath, const std::string& trace,
                       const std::string& suffix);
// The same, handed on as a new local item.
void injectLocalCreate(UserContext& userContext, const std::string& fullPath, const std::string& trace,
                       const std::string& suffix);

}  // namespace zx::skyfold::notification

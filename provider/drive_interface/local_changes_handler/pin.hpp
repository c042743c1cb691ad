#pragma once

// The pin rules shared with the rescan: a pinned file not fully on disk is hydrated out of
// band, without Windows asking for its data.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::local_changes_handler {

// Only queues work: the hydration runs on the hydrate handler's task.
zx::Status HandlePinnedStateAsync(usercontext::UserContext& userContext, std::int64_t onDiskDataSize,
                                  std::int64_t logicalSize, const std::string& path, const std::string& trace,
                                  const zx::log::Entry& logEntry, const cldapi::EntryInfoRequest& entryInfo);

// Which entries of a pinned or unpinned folder get an event of their own.
using PinEventPredicate =
    std::function<bool(usercontext::UserContext&, std::int64_t onDiskDataSize, std::int64_t logicalSize,
                       const std::string& fullPath, const std::string& trace, std::string_view logPrefix,
                       const zx::log::Entry& logEntry)>;

// For a pinned folder: every folder and empty file, and the files not fully on disk.
bool ShouldInjectPinEvent(usercontext::UserContext& userContext, std::int64_t onDiskDataSize, std::int64_t logicalSize,
                          const std::string& fullPath, const std::string& trace, std::string_view logPrefix,
                          const zx::log::Entry& logEntry);

// Queues one out-of-band hydration of the file, replacing one queued for the same path.
void queueHydrateJob(usercontext::UserContext& userContext, std::int64_t logicalSize, const std::string& fullPath,
                     const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry,
                     const cldapi::EntryInfoRequest& entryInfo);

// An empty file is completed by reading it once, which also refreshes its status icon.
zx::Status hydrate0KbPlaceholder(const std::string& path, std::string_view logPrefix, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::local_changes_handler

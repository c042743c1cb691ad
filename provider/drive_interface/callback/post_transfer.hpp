#pragma once

// What a listing says about rights, locks and pinning, brought onto the local items: per page,
// write blocks and prevent-add entries for every listed entry and the folder's pin pushed down
// to the children new on the page; per folder, after the last page, its own delete block,
// prevent-add entry and in-sync mark. Outside the default collection each listing recomputes
// them, so a right or lock changed on the server is corrected at the folder's next listing.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/uuid.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/drivetype/entry.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

inline constexpr std::string_view kPostTransferPrefix = "[POST_TRANSFER] ";

// Errors of single entries are logged; the pin step's error is returned.
zx::Status postTransferChildren(const browseResult& serverSlice, const std::vector<drivetype::Entry>& toTransfer,
                                const std::string& folderPath, UserContext& userContext, const std::string& trace,
                                const zx::log::Entry& logEntry);
zx::Status postProcessOneEntry(const drivetype::Entry& entry, bool inDefaultColl, const zx::uuid::Bytes& collUUID,
                               const std::string& folderPath, UserContext& userContext, const std::string& trace,
                               const zx::log::Entry& logEntry);
// `fsType` is the folder's own kind from its identity: a link keeps its delete block.
zx::Status postTransferFolder(bool hasWriteAccess, const std::string& folderPath, UserContext& userContext,
                              const std::string& fsType, std::string_view logPrefix, const zx::log::Entry& logEntry);

// The rights of one existing item; also applied when the drive client tells of changed rights.
zx::Status ApplyACLForFolder(const std::string& fullPath, bool hasWriteAccess, std::string_view logPrefix,
                             UserContext& userContext, const zx::log::Entry& logEntry);
zx::Status ApplyACLForFile(const std::string& fullPath, bool hasWriteAccess, UserContext& userContext,
                           const std::string& trace, const zx::log::Entry& logEntry);
zx::Status enableOrDeletePreventAddACL(bool hasWriteAccess, const std::string& fullPath, std::string_view logPrefix,
                                       UserContext& userContext, const zx::log::Entry& logEntry);

zx::Status addOrRemoveWriteBlockByDriveACL(const drivetype::Entry& entry, const std::string& folderPath,
                                           UserContext& userContext, const std::string& trace,
                                           const zx::log::Entry& logEntry);
zx::Status addOrRemoveWriteBlockByLock(const drivetype::Entry& entry, const std::string& fullPath,
                                       const zx::uuid::Bytes& collUUID, UserContext& userContext,
                                       const std::string& trace, const zx::log::Entry& logEntry);
// Releases a lock of this user's that nobody here holds open for writing.
zx::Status unlockFileIfNotOpen(const drivetype::Entry& entry, const std::string& fullPath,
                               const zx::uuid::Bytes& collUUID, UserContext& userContext, const std::string& trace,
                               const zx::log::Entry& logEntry);
// Children that already had a local item keep their pin state.
zx::Status queueCheckPin(const std::vector<drivetype::Entry>& entriesTransferred, const std::string& folderPath,
                         std::string_view logPrefix, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback

#pragma once

// Write blocks: a file is made read-only for the user while another user holds its lock or the
// user has no write right, and writable again once no cause is left. A file held open is blocked
// when it is closed.

#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/osutil/write_block.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::usercontext {

struct AddWriteBlockCauseOptions {
  std::string LockedByUserID;
};
using AddWriteBlockCauseOption = std::function<void(AddWriteBlockCauseOptions&)>;
AddWriteBlockCauseOption WithLockedByUserID(std::string userID);

inline constexpr zx::ErrorKind errNoWriteBlockItem{"no write block item found"};

zx::Status AddWriteBlockedCause(const std::string& fullPath, osutil::WriteBlockCause cause, UserTrackers& user,
                                const std::string& trace, const zx::log::Entry& logEntry,
                                const std::vector<AddWriteBlockCauseOption>& options = {});
// Called with the tracker's mutex held.
void addToExistingWriteBlockCause(const std::string& fullPath, osutil::WriteBlockCause cause,
                                  const std::string& lockedByUserID, UserTrackers& user,
                                  const zx::log::Entry& logEntry, osutil::WriteBlockedTrackerItem item);
zx::Result<std::set<osutil::WriteBlockCause>> GetWriteBlockedCauses(const std::string& fullPath,
                                                                    const UserTrackers& user);
zx::Status RemoveWriteBlockCauseIfExist(const std::string& fullPath, osutil::WriteBlockCause cause,
                                        UserTrackers& user, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::usercontext

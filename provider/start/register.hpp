#pragma once

// A user's sync root, registered with the cloud-files API and the storage-provider registry
// after what an older setup left at its place has been migrated; and its complete removal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/keys.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::start {

using cldapi::EntryInfoRequest;
using usercontext::UserInfo;

// Written into the registration's log record.
struct BuildInfo {
  std::string BuildVersion;
  std::string BuildCommit;
  std::string BuildTime;
};

struct RegisterOptions {
  bool DisallowPinning = false;  // also selects the cloud-locked icon
  cldapi::CF_REGISTER_FLAG RegisterFlag = 0;
  std::string ZXIconDLLPath;  // empty when the icon library was not found
  std::string SyncRootVersion = "2.0.0.0";
};

// Migrates (unless the cloud-locked state changed) and registers. The clock paces the retries
// of archiving an old folder.
zx::Status Register(const UserInfo& skyfoldUser, const BuildInfo& buildInfo, bool triggerByCloudLockEvent,
                    const zx::log::Entry& logEntry, const RegisterOptions& registerOptions,
                    zx::Clock& clock = zx::Clock::system());

// Both registrations, no migration. (`register` itself is a word the language keeps.)
zx::Status register_(const UserInfo& skyfoldUser, const zx::log::Entry& logEntry, const RegisterOptions& registerOptions);

struct SyncRootIdentity {
  std::vector<std::uint8_t> Bytes;
  EntryInfoRequest EntryInfo;
};
zx::Result<SyncRootIdentity> MakeSyncRootIdentity(const zx::uuid::Bytes& collUUID, const zx::uuid::Bytes& rootDirUUID,
                                                  std::span<const std::uint8_t> version);

// Undoes both registrations and takes the folder away: deleted when everything in it is a
// placeholder in step with the server, otherwise moved to its archive name so that no local
// file is lost. `syncRootPath` is cleaned; the COM thread must be running.
zx::Status UnregisterRemoveAll(std::string_view syncRootPath, std::string_view userID, const zx::log::Entry& logEntry,
                               zx::Clock& clock = zx::Clock::system());

zx::Result<EntryInfoRequest> getSyncRootEntryInfo(std::string_view syncRootPath, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::start

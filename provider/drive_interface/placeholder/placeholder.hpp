#pragma once

// The one layer through which the provider reads and changes the placeholders of a user's sync
// root. Each operation opens its path itself (those ending in FromHandle use the caller's
// handle), makes one or two cloud-files calls, closes what it opened whatever the outcome and
// returns its failure wrapped with its own context. Every identity-bearing read asks for exactly
// the fixed identity length, so a placeholder with an identity of any other length fails.
// Nothing here keeps state or takes a lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/uuid.hpp"
#include "platform/cfapi/cfapi.h"
#include "platform/fs/fs.hpp"
#include "platform/win32/types.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/placeholder_info.hpp"
#include "provider/usercontext/transfer_state.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
struct UserTrackers;
}  // namespace zx::skyfold::usercontext

namespace zx::skyfold::placeholder {

using cldapi::EntryInfoRequest;
using cldapi::PlaceholderStandardInfo;
using platform::cfapi::CF_IN_SYNC_STATE;
using platform::cfapi::CF_PIN_STATE;
using platform::cfapi::CF_PLACEHOLDER_CREATE_FLAGS;
using platform::cfapi::CF_PLACEHOLDER_STATE;
using platform::cfapi::CF_SET_PIN_FLAGS;
using platform::win32::HANDLE;

inline constexpr CF_PLACEHOLDER_STATE CF_PLACEHOLDER_STATE_INVALID = 0xFFFFFFFF;
// The folder an item is to go into, or be announced in, is a plain folder of the sync root.
inline constexpr zx::ErrorKind kErrParentNotAPlaceholder{"parent is not a placeholder"};

// A placeholder's state and identity read on one open; all zero for a path that is no
// placeholder.
struct Info {
  bool IsPlaceholder = false;
  bool IsPlaceholderInSync = false;
  PlaceholderStandardInfo StandardInfo;
  EntryInfoRequest EntryInfo;
};

// The collection, directory and maintainer under which the entries of a folder or link live.
struct ScopeInfo {
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes DirUUID{};
  zx::uuid::Bytes MaintainerUUID{};
};

struct CreatePlaceholderRequest {
  EntryInfoRequest EntryInfo;
  std::string RelativeName;  // the name under the base folder
  CF_PLACEHOLDER_CREATE_FLAGS AdditionalCreateFlag = 0;
  std::int64_t FileSize = 0;
};

// What a metadata update writes: the identity seeded from the current one, then the options
// applied in order, a later one winning.
struct metaDataOptions {
  zx::uuid::Bytes CollUUID{}, ParentUUID{}, EntryUUID{}, MaintainerUUID{}, LinkedCollUUID{}, RootDirUUID{};
  std::vector<std::uint8_t> Version;
  std::string DriveFSType;
  std::string HasBeenCreatedOnServer;
  std::chrono::system_clock::time_point LastModTime{};
  bool updateLastModTime = false;
  bool noOSChtimes = false;
  std::uint64_t fileSize = 0;
  bool updateFileSize = false;
  bool withoutCompareLog = false;
};
using MetaDataFunc = std::function<void(metaDataOptions&)>;

MetaDataFunc WithCollUUID(const zx::uuid::Bytes& id);
MetaDataFunc WithParentUUID(const zx::uuid::Bytes& id);
MetaDataFunc WithEntryUUID(const zx::uuid::Bytes& id);
MetaDataFunc WithMaintainerUUID(const zx::uuid::Bytes& id);
MetaDataFunc WithLinkedCollUUID(const zx::uuid::Bytes& id);
MetaDataFunc WithRootDirUUID(const zx::uuid::Bytes& id);
MetaDataFunc WithVersion(std::vector<std::uint8_t> version);
MetaDataFunc WithDriveFSType(std::string fsType);
MetaDataFunc WithHasBeenCreatedOnServer(std::string created);
MetaDataFunc WithLastModTime(std::chrono::system_clock::time_point t);
MetaDataFunc WithFileSize(std::uint64_t size);
// The file's own times are left alone.
MetaDataFunc WithoutOSChtimes();
// No "[BEFORE]" record.
MetaDataFunc WithoutCompareLog();

struct enablePopulationOptions {
  usercontext::TransferState cause = usercontext::TransferState::Rescanned;
};
using EnablePopulationOption = std::function<void(enablePopulationOptions&)>;
EnablePopulationOption WithCause(usercontext::TransferState cause);

// Reads. Reads of a path that is no placeholder fail in the cloud-files call, except the state,
// the is-placeholder tests and StateAndInfoFromPath, which report it without error.
// A failed state read has no state (CF_PLACEHOLDER_STATE_INVALID where one is needed).
zx::Result<CF_PLACEHOLDER_STATE> StateFromPath(std::string_view path);
zx::Result<bool> IsPlaceholderFromPath(std::string_view path);
zx::Result<bool> IsPlaceholderFromHandle(HANDLE handle);
// A folder's placeholder test and, for a placeholder, its identity, from one open: what a new
// item in it needs. The test fails as IsPlaceholderFromPath does, the identity as
// EntryInfoFromPath does.
struct FolderFacts {
  bool IsPlaceholder = false;
  zx::Result<EntryInfoRequest> EntryInfo;
};
zx::Result<FolderFacts> PlaceholderAndEntryInfoFromPath(std::string_view path);
zx::Result<PlaceholderStandardInfo> StandardInfoFromPath(std::string_view path);
zx::Result<PlaceholderStandardInfo> StandardInfoFromHandle(HANDLE handle);
zx::Result<EntryInfoRequest> EntryInfoFromPath(std::string_view path);

struct StandardAndEntryInfo {
  PlaceholderStandardInfo StandardInfo;
  EntryInfoRequest EntryInfo;
};
zx::Result<StandardAndEntryInfo> InfoFromPath(std::string_view path);
zx::Result<StandardAndEntryInfo> InfoFromHandle(HANDLE handle);
zx::Result<Info> StateAndInfoFromPath(std::string_view path);

// Creates one placeholder, always marked in sync, under the base folder: a file for "FILE", a
// folder for any other kind (links are folders), its four times the identity's last local
// change.
zx::Status CreateAPlaceholder(std::string_view baseDirPath, const CreatePlaceholderRequest& request,
                              const zx::log::Entry& logEntry);

// Drops the file's data, the read-only deny entry lifted meanwhile; a file of some size with
// nothing on disk is left as it is.
zx::Status DehydrateFromPath(const std::string& fullPath, const zx::log::Entry& logEntry);

// Writes the identity seeded from `entryInfo` with the options applied (and the size, when one
// is given); the file's times follow a new last-modified time unless told otherwise.
zx::Status UpdateMetaDataFromPath(const std::string& path, const EntryInfoRequest& entryInfo,
                                  const zx::log::Entry& logEntry, const std::vector<MetaDataFunc>& options = {});
zx::Status UpdateMetaDataFromHandle(HANDLE handle, const std::string& path, const EntryInfoRequest& entryInfo,
                                    const zx::log::Entry& logEntry, const std::vector<MetaDataFunc>& options = {});

// Unpins a pinned file, dehydrates it, updates its identity and pins it again. A refusal
// because another application holds the file is filed for after its close (with the
// dehydration) and counts as done: true once applied, false when filed for the close.
zx::Result<bool> DehydrateAndUpdate(const std::string& fullPath, usercontext::UserTrackers& trackers,
                                    const PlaceholderStandardInfo& standardInfo, const EntryInfoRequest& entryInfo,
                                    const zx::log::Entry& logEntry, const std::vector<MetaDataFunc>& options = {});

zx::Status SetPinStateFromPath(std::string_view path, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags);
zx::Status markSyncStateFromPath(std::string_view path, CF_IN_SYNC_STATE state);
zx::Status MarkInSyncFromPath(std::string_view path);
// Marks the file in sync when it still has the size and modification time (to the nanosecond)
// that it had when its content was sent: a write since then keeps it out of sync, so that the
// write is sent too. True when marked.
zx::Result<bool> MarkInSyncIfUnchanged(HANDLE handle, std::string_view path, const platform::fs::FileInfo& sent);
zx::Status MarkFolderSyncState(std::string_view folderPath, CF_IN_SYNC_STATE state, const zx::log::Entry& logEntry);

// Never for the sync root itself (in any letter case): Explorer would freeze on it. The cause
// is recorded as the folder's state before the call, and stays when the call fails.
zx::Status EnablePopulationOnDemandFromPath(usercontext::UserContext& user, const std::string& fullPath,
                                            const std::vector<EnablePopulationOption>& options = {});
zx::Status DisablePopulationOnDemandFromPath(std::string_view folderPath);
zx::Status RevertPlaceholderFromPath(std::string_view path);

// Unpins the tree, drops its cache entries (and, for a shared entry, its write blocks), deletes
// it and tells the shell its parent changed; nothing for a path that a restore is moving out.
zx::Status UnPinRemoveWithUpdateMaps(const std::string& pathToRemove, bool isShared, usercontext::UserContext& user,
                                     usercontext::UserTrackers& trackers, const zx::log::Entry& logEntry);

// A link, or an entry outside the user's default collection.
bool IsEntryShared(const usercontext::UserContext& user, const EntryInfoRequest& entryInfo);

zx::Result<ScopeInfo> GetScopeInfo(const EntryInfoRequest& scopeEntryInfo);
// The scope of the folder that holds the path.
zx::Result<ScopeInfo> GetScopeInfoFromPath(std::string_view path);

// Whether a file's content may differ from the one its identity records, given the file's time
// and the identity's, both in whole seconds. A write in the identity's own second, or one whose
// program set the file's time back before it (a save that keeps the file's old time, after an
// upload caught the file mid-save), shows only in the placeholder's state: out of sync, with
// data modified on disk.
bool ContentMayHaveChanged(std::chrono::system_clock::time_point fileTime,
                           std::chrono::system_clock::time_point identityTime, bool inSync,
                           std::int64_t modifiedDataSize);

// None when the two identities are the same entry; else one error naming every difference,
// the server's value first.
zx::Status CheckMatchEntryInfo(const EntryInfoRequest& serverEntryInfo, const EntryInfoRequest& localEntryInfo,
                               bool isFile);

// Opens the entry's page of the local web application in the default browser; at most the
// first redirect reason is used, and an empty one adds nothing.
zx::Status LocalPathToBrowser(std::string_view path, usercontext::UserContext& user, const zx::log::Entry& logEntry,
                              const std::vector<std::string>& redirectReason = {});

}  // namespace zx::skyfold::placeholder

#pragma once

// Finding the node that already holds a name in a directory (for the report after a name
// conflict), and telling a refusal because another user or device holds a file's lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::csclient {

// The existing node; every failure gives an all-zero record.
struct EntryInfoByName {
  ID EntryID;
  std::string Version;
  std::string LastModTime;
  std::uint64_t Size = 0;
  std::string FsType;
};

// The first live entry of the parent, in the server's order, whose plain name equals
// filename byte for byte.
Result<EntryInfoByName> FetchEntryInfoByName(CSClientI& ws, const ID& collID, const ID& parentID,
                                             std::string_view filename);
Result<EntryInfoByName> fetchEntryInfoByNameV1(CSClientI& ws, const collection::CollectionV1& collV1,
                                               const ID& collID, const ID& parentID, std::string_view filename);
Result<EntryInfoByName> fetchEntryInfoByNameV2(CSClientI& ws, const collection::CollectionV2& collV2,
                                               const ID& collID, const ID& parentID, std::string_view filename);

// Whether the text holds the failure of a request the server answered BUSY.
bool IsLockedFileBusyError(std::string_view err);

}  // namespace zx::csclient

#pragma once

// The decoded placeholder identity of one entry: which server entry a placeholder stands for.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/uuid.hpp"

namespace zx::skyfold::cldapi {

struct EntryMetaData {
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes ParentUUID{};
  zx::uuid::Bytes EntryUUID{};
  zx::uuid::Bytes MaintainerUUID{};
  zx::uuid::Bytes LinkedCollUUID{};  // for a link: the linked collection
  zx::uuid::Bytes RootDirUUID{};     // for a link: the linked collection's root directory
  std::chrono::system_clock::time_point LastLocalFSUpdate{};
  // The UTC offset the time is written with: the one it was read with, or, for the provider's
  // own times, none, which writes the local zone's offset at that time.
  std::optional<std::chrono::seconds> LastLocalFSUpdateOffset;
  std::vector<std::uint8_t> Version;
  std::string HasBeenCreatedOnServer;  // "1" or "0"
};

struct EntryInfoRequest {
  EntryMetaData Info;
  std::string DriveFSType;  // "FILE", "DIR" or "LINK"

  zx::Result<zx::uuid::Bytes> GetEntryUUID() const { return Info.EntryUUID; }
  zx::Result<zx::uuid::Bytes> GetLinkedCollRootID() const { return Info.RootDirUUID; }
  // Whatever the entry kind: only the root-directory id decides.
  bool LinkHasAccessToTrueRoot() const;
  std::chrono::system_clock::time_point GetEventModTime() const { return Info.LastLocalFSUpdate; }
  const std::vector<std::uint8_t>& GetVersion() const { return Info.Version; }
  std::string_view GetDriveFSType() const { return DriveFSType; }
};

}  // namespace zx::skyfold::cldapi

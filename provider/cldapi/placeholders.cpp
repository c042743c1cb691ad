#include "provider/cldapi/placeholders.hpp"


#include <fmt/format.h>

#include "provider/cldapi/binding.hpp"
#include "provider/cldapi/heap_copy.hpp"

namespace zx::skyfold::cldapi {
namespace {

// The identity in a block of its own. An empty identity would leave the platform with nothing
// to hand back in callbacks, so it is refused before any call.
zx::Result<HeapBlock> IdentityToHeap(std::span<const std::uint8_t> identity, const zx::log::Entry& log) {
  if (identity.empty()) return zx::fail("file identity is empty");
  auto block = HeapBlock::Take(identity.size(), log, kFreeIdentityFailed);
  if (!block) return zx::fail(block.error().wrap("failed to allocate memory for file identity"));
  if (auto copied = CopyToHeapFileIdentity(block->bytes(), identity); !copied) return zx::fail(copied.error());
  return block;
}

// Every update of a placeholder goes through here: no dehydrate ranges, no USN, no overlapped
// I/O.
zx::Status cfUpdatePlaceholder(HANDLE handle, const FsMetaData* metadata, const void* identity,
                               std::uint32_t identityLength, CF_UPDATE_FLAGS flags) {
  return CallChecked(procCfUpdatePlaceholder, handle, reinterpret_cast<const cf::CF_FS_METADATA*>(metadata), identity,
                     identityLength, nullptr, DWORD{0}, flags, nullptr, nullptr);
}

}  // namespace

zx::Result<std::uint32_t> CreatePlaceholders(std::string_view baseDirPath, CreatePlaceHolderInfo* first,
                                             std::uint32_t count, CF_CREATE_FLAGS createFlags,
                                             const zx::log::Entry& log) {
  auto path = PathToHeap(baseDirPath, log);
  if (!path) return zx::fail(path.error());
  DWORD processed = 0;
  auto* records = count == 0 ? nullptr : reinterpret_cast<cf::CF_PLACEHOLDER_CREATE_INFO*>(first);
  auto created = CallChecked(procCfCreatePlaceholders, static_cast<const WCHAR*>(path->data()), records, count,
                             createFlags, &processed);
  if (!created) return zx::fail(created.error());
  log.WithField("numEntriesProcessed", processed).Trace("[CfApi] created placeholders successfully");
  return processed;
}

CreatePlaceHolderInfo FillCreatePlaceholderInfo(const WCHAR* relativeName,
                                                std::chrono::system_clock::time_point lastLocalUpdate,
                                                std::int64_t fileSize, DWORD attributes,
                                                CF_PLACEHOLDER_CREATE_FLAGS flags, const void* identity,
                                                std::uint32_t identityLength) {
  CreatePlaceHolderInfo info{};
  info.RelativeFileName = relativeName;
  const std::int64_t t = ConvertToWindowsFileTime(lastLocalUpdate);
  auto& basic = info.FsMetadata.BasicInfo;
  basic.CreationTime = basic.LastAccessTime = basic.LastWriteTime = basic.ChangeTime = t;
  basic.FileAttributes = attributes;
  info.FsMetadata.FileSize = fileSize;
  info.FileIdentity = identity;
  info.FileIdentityLength = identityLength;
  info.Flags = flags;
  return info;
}

zx::Status CopyToHeapForPlaceholderInfo(std::span<std::uint8_t> identityBlock, std::span<const std::uint8_t> identity,
                                        std::span<WCHAR> nameBlock, std::u16string_view relativeName) {
  if (auto copied = CopyToHeapFileIdentity(identityBlock, identity); !copied) return copied;
  return CopyIntoBlock(nameBlock, std::span<const WCHAR>(relativeName.data(), relativeName.size()), "relative file name",
                  "len(relativeName)");
}

zx::Status CopyToHeapFileIdentity(std::span<std::uint8_t> identityBlock, std::span<const std::uint8_t> identity) {
  return CopyIntoBlock(identityBlock, identity, "file identity", "fileIdentityLength");
}

zx::Status ConvertToPlaceholder(HANDLE handle, std::span<const std::uint8_t> identity, CF_CONVERT_FLAGS flags,
                                const zx::log::Entry& log) {
  auto block = IdentityToHeap(identity, log);
  if (!block) return zx::fail(block.error());
  return CallChecked(procCfConvertToPlaceholder, handle, static_cast<const void*>(block->data()),
                     static_cast<DWORD>(block->size()), flags, nullptr, nullptr);
}

zx::Status UpdatePlaceholderIdentity(HANDLE handle, std::span<const std::uint8_t> identity, const zx::log::Entry& log) {
  auto block = IdentityToHeap(identity, log);
  if (!block) return zx::fail(block.error());
  const FsMetaData unchanged{};
  return cfUpdatePlaceholder(handle, &unchanged, block->data(), static_cast<std::uint32_t>(block->size()),
                             cf::CF_UPDATE_FLAG_NONE);
}

zx::Status UpdateFileSizeAndIdentity(HANDLE handle, std::uint64_t fileSize, std::span<const std::uint8_t> identity,
                                     const zx::log::Entry& log) {
  auto metadata = HeapBlock::Take(sizeof(FsMetaData), log, kFreeMetaDataFailed);
  if (!metadata) return zx::fail(metadata.error().wrap("failed to allocate memory for FsMetaData"));
  auto* fs = static_cast<FsMetaData*>(metadata->data());
  fs->FileSize = static_cast<std::int64_t>(fileSize);
  // Declared after the metadata block, so it is released first.
  auto block = IdentityToHeap(identity, log);
  if (!block) return zx::fail(block.error());
  return cfUpdatePlaceholder(handle, fs, block->data(), static_cast<std::uint32_t>(block->size()),
                             cf::CF_UPDATE_FLAG_NONE);
}

zx::Status UpdatePlaceholderWithFlag(HANDLE handle, CF_UPDATE_FLAGS flags) {
  const FsMetaData unchanged{};
  return cfUpdatePlaceholder(handle, &unchanged, nullptr, 0, flags);
}

zx::Status RevertPlaceholder(HANDLE handle) {
  return CallChecked(procCfRevertPlaceholder, handle, cf::CF_REVERT_FLAG_NONE, nullptr);
}

zx::Status CfSetInSyncState(HANDLE handle, CF_IN_SYNC_STATE state) {
  return CallChecked(procCfSetInSyncState, handle, state, cf::CF_SET_IN_SYNC_FLAG_NONE, nullptr);
}

zx::Status CfSetPinState(HANDLE handle, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags) {
  return CallChecked(procCfSetPinState, handle, state, flags, nullptr);
}

zx::Result<HANDLE> CfOpenFileWithOplock(std::string_view path, CF_OPEN_FILE_FLAGS flags, const zx::log::Entry& log) {
  auto block = PathToHeap(path, log);
  if (!block) return zx::fail(block.error());
  HANDLE handle{};
  auto opened = CallChecked(procCfOpenFileWithOplock, static_cast<const WCHAR*>(block->data()), flags, &handle);
  if (!opened) return zx::fail(opened.error());
  return handle;
}

zx::Result<HANDLE> OpenFileForDehydrate(std::string_view path, const zx::log::Entry& log) {
  return CfOpenFileWithOplock(path, cf::CF_OPEN_FILE_FLAG_EXCLUSIVE, log);
}

zx::Status CfCloseHandle(HANDLE handle) {
  (void)Call(procCfCloseHandle, handle);
  return {};
}

std::int64_t ConvertToWindowsFileTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  return (secs.count() + epochDiffInSeconds) * secTo100Nanosec + nanos / 100;
}

}  // namespace zx::skyfold::cldapi

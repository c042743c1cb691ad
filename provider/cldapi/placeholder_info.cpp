#include "provider/cldapi/placeholder_info.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "platform/fs/errors.hpp"
#include "platform/win32/file.hpp"
#include "provider/cldapi/binding.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace win32 = platform::win32;

template <class T>
T At(const std::vector<std::uint8_t>& buffer, std::size_t offset) {
  T value;
  std::memcpy(&value, buffer.data() + offset, sizeof value);
  return value;
}

// The record of the class into a buffer of the head plus the expected identity, which the
// platform must fill exactly.
zx::Result<std::vector<std::uint8_t>> QueryPlaceholderInfo(HANDLE handle, cf::CF_PLACEHOLDER_INFO_CLASS infoClass,
                                                           std::uint32_t head, std::uint32_t expectedIdentityLength,
                                                           std::size_t identityLengthOffset) {
  if (expectedIdentityLength == 0) return zx::fail("expected identity length must be at least 1");
  std::vector<std::uint8_t> buffer(head + expectedIdentityLength);
  DWORD returned = 0;
  auto queried = CallChecked(procCfGetPlaceholderInfo, handle, infoClass, static_cast<void*>(buffer.data()),
                             static_cast<DWORD>(buffer.size()), &returned);
  if (!queried) return zx::fail(queried.error());
  if (returned != buffer.size()) {
    return zx::fail(fmt::format("returnedLength {} does not match infoBufferLength {}", returned, buffer.size()));
  }
  const auto reported = At<std::uint32_t>(buffer, identityLengthOffset);
  if (reported != expectedIdentityLength) {
    return zx::fail(fmt::format("fileIdentityLength {} does not match expected {}", reported, expectedIdentityLength));
  }
  return buffer;
}

// The identity that follows the head, in the buffer itself, read last.
std::vector<std::uint8_t> IdentityAt(std::vector<std::uint8_t>&& buffer, std::size_t head) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
  return std::move(buffer);
}

zx::Error WindowsError(DWORD code, std::string_view context) {
  return platform::fs::SystemError(code).wrap(context);
}

}  // namespace

zx::Result<std::string> PlaceholderStandardInfo::ToString() const {
  return fmt::format(
      "OnDiskDataSize: {}\nValidatedDataSize: {}\nModifiedDataSize: {}\nPropertiesSize: {}\nPinState: {}\n"
      "InSyncState: {}\nFileID: {}\nSyncRootFileID: {}\nFileIdentityLength: {}\nFileIdentity: {}\n",
      OnDiskDataSize, ValidatedDataSize, ModifiedDataSize, PropertiesSize, PinState, InSyncState, FileID,
      SyncRootFileID, FileIdentityLength, zx::hex::encode(FileIdentity));
}

zx::Result<PlaceholderStandardInfo> GetPlaceholderStandardInfo(HANDLE handle, std::uint32_t expectedIdentityLength) {
  using R = cf::CF_PLACEHOLDER_STANDARD_INFO;
  auto buffer = QueryPlaceholderInfo(handle, cf::CF_PLACEHOLDER_INFO_STANDARD, cf::kPlaceholderStandardInfoHead,
                                     expectedIdentityLength, offsetof(R, FileIdentityLength));
  if (!buffer) return zx::fail(buffer.error());
  PlaceholderStandardInfo info;
  info.OnDiskDataSize = At<std::int64_t>(*buffer, offsetof(R, OnDiskDataSize));
  info.ValidatedDataSize = At<std::int64_t>(*buffer, offsetof(R, ValidatedDataSize));
  info.ModifiedDataSize = At<std::int64_t>(*buffer, offsetof(R, ModifiedDataSize));
  info.PropertiesSize = At<std::int64_t>(*buffer, offsetof(R, PropertiesSize));
  info.PinState = At<CF_PIN_STATE>(*buffer, offsetof(R, PinState));
  info.InSyncState = At<CF_IN_SYNC_STATE>(*buffer, offsetof(R, InSyncState));
  info.FileID = At<std::int64_t>(*buffer, offsetof(R, FileId));
  info.SyncRootFileID = At<std::int64_t>(*buffer, offsetof(R, SyncRootFileId));
  info.FileIdentityLength = expectedIdentityLength;
  info.FileIdentity = IdentityAt(std::move(*buffer), cf::kPlaceholderStandardInfoHead);
  return info;
}

zx::Result<PlaceholderBasicInfo> GetPlaceholderBasicInfo(HANDLE handle, std::uint32_t expectedIdentityLength) {
  using R = cf::CF_PLACEHOLDER_BASIC_INFO;
  auto buffer = QueryPlaceholderInfo(handle, cf::CF_PLACEHOLDER_INFO_BASIC, cf::kPlaceholderBasicInfoHead,
                                     expectedIdentityLength, offsetof(R, FileIdentityLength));
  if (!buffer) return zx::fail(buffer.error());
  PlaceholderBasicInfo info;
  info.PinState = At<CF_PIN_STATE>(*buffer, offsetof(R, PinState));
  info.InSyncState = At<CF_IN_SYNC_STATE>(*buffer, offsetof(R, InSyncState));
  info.FileID = At<std::int64_t>(*buffer, offsetof(R, FileId));
  info.SyncRootFileID = At<std::int64_t>(*buffer, offsetof(R, SyncRootFileId));
  info.FileIdentityLength = expectedIdentityLength;
  info.FileIdentity = IdentityAt(std::move(*buffer), cf::kPlaceholderBasicInfoHead);
  return info;
}

zx::Result<FileBasicInfo> GetFileBasicInfo(HANDLE handle) {
  FileBasicInfo info{};
  if (!win32::GetFileInformationByHandleEx(handle, win32::FileBasicInfo, &info, sizeof info)) {
    return zx::fail(WindowsError(win32::GetLastError(), "failed to GetFileInformationByHandleEx"));
  }
  return info;
}

zx::Result<CF_PLACEHOLDER_STATE> GetPlaceholderState(HANDLE handle) {
  win32::FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!win32::GetFileInformationByHandleEx(handle, win32::FileAttributeTagInfo, &tag, sizeof tag)) {
    return zx::fail(WindowsError(win32::GetLastError(), "failed to GetFileInformationByHandleEx"));
  }
  // The call returns the state itself; only the last error tells a failure.
  auto called = Call(procCfGetPlaceholderStateFromAttributeTag, tag.FileAttributes, tag.ReparseTag);
  if (!called) return zx::fail(called.error());
  if (called->lastErr != 0) {
    return zx::fail(WindowsError(called->lastErr,
                                 fmt::format("failed to call CfGetPlaceholderStateFromAttributeTag, ret: {:#x}",
                                             called->ret)));
  }
  return called->ret;
}

bool IsPlaceholder(CF_PLACEHOLDER_STATE state) { return (state & cf::CF_PLACEHOLDER_STATE_PLACEHOLDER) != 0; }
bool IsNotPlaceholder(CF_PLACEHOLDER_STATE state) { return !IsPlaceholder(state); }
bool IsNotInSync(CF_PLACEHOLDER_STATE state) { return (state & cf::CF_PLACEHOLDER_STATE_IN_SYNC) == 0; }

std::chrono::system_clock::time_point ConvertFromWindowsFileTime(std::int64_t fileTime) {
  if (fileTime == 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(platform::win32::UnixNsFromFileTime(fileTime))));
}

}  // namespace zx::skyfold::cldapi

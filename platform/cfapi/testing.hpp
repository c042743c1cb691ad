#pragma once

// For tests: a temporary volume with a registered sync root C:\r, and short ways to open items
// in it and read their state.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfapi/cfapi.h"
#include "platform/win32/error.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::cfapi::testing {

inline constexpr DWORD kShareAll = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;

class SyncRootTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "user-7f3a";

  HRESULT Register(const std::string& rel, const std::string& user, CF_REGISTER_FLAGS flags,
                   const std::string& file_identity = "root-identity") {
    std::u16string name = u"Zembrix", version = u"2.0.0.0";
    CF_SYNC_REGISTRATION reg{};
    reg.StructSize = sizeof reg;
    reg.ProviderName = name.c_str();
    reg.ProviderVersion = version.c_str();
    reg.SyncRootIdentity = user.data();
    reg.SyncRootIdentityLength = static_cast<DWORD>(user.size());
    reg.FileIdentity = file_identity.data();
    reg.FileIdentityLength = static_cast<DWORD>(file_identity.size());
    CF_SYNC_POLICIES policies{};
    policies.StructSize = sizeof policies;
    policies.Hydration = {CF_HYDRATION_POLICY_FULL, 0};
    policies.Population = {CF_POPULATION_POLICY_FULL, 0};
    policies.InSync = CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE;
    return CfRegisterSyncRoot(W(rel).c_str(), &reg, &policies, flags);
  }

  static std::u16string W(const std::string& rel) { return win32::testing::TempWindows::W(rel); }
  std::string N(const std::string& rel) const { return win.N(rel); }

  // One placeholder record; `name` and `identity` must outlive the call that takes it.
  static CF_PLACEHOLDER_CREATE_INFO Record(const std::u16string& name, const std::string& identity, std::int64_t size,
                                           DWORD attributes = win32::FILE_ATTRIBUTE_NORMAL,
                                           CF_PLACEHOLDER_CREATE_FLAGS flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC,
                                           std::int64_t write_time = 133000000000000000) {
    CF_PLACEHOLDER_CREATE_INFO info{};
    info.RelativeFileName = name.c_str();
    info.FsMetadata.BasicInfo.CreationTime.QuadPart = write_time;
    info.FsMetadata.BasicInfo.LastAccessTime.QuadPart = write_time;
    info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = write_time;
    info.FsMetadata.BasicInfo.ChangeTime.QuadPart = write_time;
    info.FsMetadata.BasicInfo.FileAttributes = attributes;
    info.FsMetadata.FileSize.QuadPart = size;
    info.FileIdentity = identity.data();
    info.FileIdentityLength = static_cast<DWORD>(identity.size());
    info.Flags = flags;
    return info;
  }

  // Creates one in-sync placeholder file under C:\r.
  void CreateFile(const std::string& name, const std::string& identity, std::int64_t size) {
    auto wide = *win32::ToWide(name);
    auto info = Record(wide, identity, size);
    DWORD processed = 0;
    ASSERT_EQ(CfCreatePlaceholders(W("r").c_str(), &info, 1, CF_CREATE_FLAG_NONE, &processed), win32::S_OK) << name;
  }

  HANDLE Open(const std::string& rel, DWORD access = win32::FILE_READ_ATTRIBUTES | win32::FILE_WRITE_ATTRIBUTES,
              DWORD share = kShareAll) {
    return win32::CreateFileW(W(rel).c_str(), access, share, nullptr, win32::OPEN_EXISTING,
                              win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }

  CF_PLACEHOLDER_STATE StateOf(const std::string& rel) {
    HANDLE h = Open(rel);
    EXPECT_NE(h, win32::INVALID_HANDLE_VALUE) << rel;
    win32::FILE_ATTRIBUTE_TAG_INFO tag{};
    EXPECT_EQ(win32::GetFileInformationByHandleEx(h, win32::FileAttributeTagInfo, &tag, sizeof tag), win32::TRUE);
    win32::CloseHandle(h);
    return CfGetPlaceholderStateFromAttributeTag(tag.FileAttributes, tag.ReparseTag);
  }

  struct Standard {
    CF_PLACEHOLDER_STANDARD_INFO head{};
    std::string identity;
  };
  Standard StandardOf(const std::string& rel) {
    Standard out;
    HANDLE h = Open(rel);
    std::vector<char> buffer(kPlaceholderStandardInfoHead + CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH);
    DWORD returned = 0;
    EXPECT_EQ(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(), static_cast<DWORD>(buffer.size()),
                                   &returned),
              win32::S_OK)
        << rel;
    win32::CloseHandle(h);
    std::memcpy(&out.head, buffer.data(), kPlaceholderStandardInfoHead);
    if (returned >= kPlaceholderStandardInfoHead) out.identity.assign(buffer.data() + kPlaceholderStandardInfoHead, returned - kPlaceholderStandardInfoHead);
    return out;
  }

  void SetUp() override { ASSERT_EQ(Register("r", kUser, CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT), win32::S_OK); }

  win32::testing::TempWindows win;
};

inline HRESULT H(std::uint32_t value) { return static_cast<HRESULT>(value); }

}  // namespace zx::platform::cfapi::testing

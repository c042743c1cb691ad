// The security-descriptor dump of the command line, and the names of masks, modes and flags.

#include <utility>

#include <fmt/format.h>

#include "platform/security/security.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/aclapi/security_info.hpp"

namespace zx::skyfold::aclapi {
namespace {

namespace win32 = platform::win32;

struct AccountName {
  std::string name;
  std::string domain;
  sec::SID_NAME_USE use = sec::SidTypeUnknown;
};

std::optional<AccountName> LookupSid(sec::PSID sid) {
  win32::DWORD n = 0, d = 0;
  sec::SID_NAME_USE use{};
  sec::LookupAccountSidW(nullptr, sid, nullptr, &n, nullptr, &d, &use);
  if (win32::GetLastError() != win32::ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::u16string name(n, u'\0'), domain(d, u'\0');
  if (!sec::LookupAccountSidW(nullptr, sid, name.data(), &n, domain.data(), &d, &use)) return std::nullopt;
  auto name8 = win32::FromWide(name.c_str());
  auto domain8 = win32::FromWide(domain.c_str());
  if (!name8 || !domain8) return std::nullopt;
  return AccountName{*name8, *domain8, use};
}

std::string SidString(sec::PSID sid) {
  sec::LPWSTR text = nullptr;
  if (!sec::ConvertSidToStringSidW(sid, &text)) return {};
  auto out = win32::FromWide(text).value_or("");
  win32::LocalFree(text);
  return out;
}

template <class Table>
std::string NamesOfBits(std::uint32_t value, const Table& table) {
  std::string out;
  for (const auto& [bit, name] : table) {
    if ((value & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out.empty() ? fmt::format("0x{:08X}", value) : out;
}

}  // namespace

std::string AccessPermissionsToString(std::uint32_t mask) {
  static const std::pair<std::uint32_t, const char*> kWhole[] = {
      {0x120089, "FILE_GENERIC_READ"},   {0x1200A0, "FILE_GENERIC_EXECUTE"}, {0x1200A9, "FILE_GENERIC_READ | FILE_TRAVERSE"},
      {0x120116, "FILE_GENERIC_WRITE"},  {0x10000000, "GENERIC_ALL"},        {0x20000000, "GENERIC_EXECUTE"},
      {0x40000000, "GENERIC_WRITE"},     {0x80000000, "GENERIC_READ"}};
  for (const auto& [value, name] : kWhole) {
    if (mask == value) return name;
  }
  static const std::pair<std::uint32_t, const char*> kBits[] = {
      {0x1, "FILE_READ_DATA"},        {0x2, "FILE_ADD_FILE"},
      {0x4, "FILE_ADD_SUBDIRECTORY "},  // the name as the records have always carried it
      {0x8, "FILE_READ_EA"},          {0x10, "FILE_WRITE_EA"},          {0x20, "FILE_EXECUTE"},
      {0x80, "FILE_READ_ATTRIBUTES"}, {0x100, "FILE_WRITE_ATTRIBUTES"}, {0x10000, "DELETE"},
      {0x20000, "READ_CONTROL"},      {0x40000, "WRITE_DAC"},           {0x80000, "WRITE_OWNER"},
      {0x100000, "SYNCHRONIZE"}};
  return NamesOfBits(mask, kBits);
}

std::string AccessModeToString(std::int32_t mode) {
  static const char* const kModes[] = {"NOT_USED_ACCESS", "GRANT_ACCESS",      "SET_ACCESS",       "DENY_ACCESS",
                                       "REVOKE_ACCESS",   "SET_AUDIT_SUCCESS", "SET_AUDIT_FAILURE"};
  if (mode < 0 || mode >= static_cast<std::int32_t>(std::size(kModes))) return "UNKNOWN_ACCESS_MODE";
  return kModes[mode];
}

std::string AccessInheritanceToString(std::uint8_t flags) {
  static const char* const kWhole[] = {
      "NO_INHERITANCE", "SUB_OBJECTS_ONLY_INHERIT (OBJECT_INHERIT_ACE)",
      "SUB_CONTAINERS_ONLY_INHERIT (CONTAINER_INHERIT_ACE)",
      "SUB_CONTAINERS_AND_OBJECTS_INHERIT (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)"};
  if (flags < std::size(kWhole)) return kWhole[flags];
  static const std::pair<std::uint32_t, const char*> kBits[] = {{0x1, "OBJECT_INHERIT_ACE"},
                                                                {0x2, "CONTAINER_INHERIT_ACE"},
                                                                {0x4, "NO_PROPAGATE_INHERIT_ACE"},
                                                                {0x8, "INHERIT_ONLY_ACE"},
                                                                {0x10, "INHERITED_ACE"}};
  return NamesOfBits(flags, kBits);
}

zx::Result<std::vector<ACERecord>> GetAllACEsFromACL(sec::PACL dacl, const zx::log::Entry& logContext) {
  if (dacl == nullptr) return zx::fail("DACL is nil");
  std::vector<ACERecord> out;
  for (std::uint32_t i = 0; i < dacl->AceCount; ++i) {
    auto entry = getACE(dacl, i);
    if (!entry) {
      logContext.WithError(entry.error()).Errorf("Failed to get ACE at index {}, skipping", i);
      continue;
    }
    auto type = (*entry)->Header.AceType;
    if (type != sec::ACCESS_ALLOWED_ACE_TYPE && type != sec::ACCESS_DENIED_ACE_TYPE) {
      logContext.WithField("aceType", type).Info("Skipping untracked ACE type");
      continue;
    }
    out.push_back({(*entry)->Mask, type == sec::ACCESS_ALLOWED_ACE_TYPE ? sec::GRANT_ACCESS : sec::DENY_ACCESS,
                   (*entry)->Header.AceFlags});
  }
  return out;
}

zx::Status QueryAndPrintSecurityDescriptorInfo(std::string_view path, const zx::log::Entry& logContext) {
  auto info = ReadSecurityInfo(path, sec::OWNER_SECURITY_INFORMATION | sec::GROUP_SECURITY_INFORMATION |
                                         sec::DACL_SECURITY_INFORMATION);
  if (!info) return zx::fail(info.error());
  sec::PSID owner = nullptr, group = nullptr;
  sec::BOOL defaulted = 0;
  if (!sec::GetSecurityDescriptorOwner(info->get(), &owner, &defaulted) || owner == nullptr) {
    return zx::fail("failed to get owner SID");
  }
  auto ownerAccount = LookupSid(owner);
  if (!ownerAccount || ownerAccount->use != sec::SidTypeUser) return zx::fail("failed to lookup owner SID");
  if (!sec::GetSecurityDescriptorGroup(info->get(), &group, &defaulted) || group == nullptr) {
    return zx::fail("failed to get group SID");
  }
  auto groupAccount = LookupSid(group);
  if (!groupAccount || (groupAccount->use != sec::SidTypeGroup && groupAccount->use != sec::SidTypeWellKnownGroup &&
                        groupAccount->use != sec::SidTypeAlias)) {
    return zx::fail("failed to lookup group SID");
  }
  auto dacl = info->Dacl("failed to get DACL");
  if (!dacl) return zx::fail(dacl.error());
  sec::SECURITY_DESCRIPTOR_CONTROL control = 0;
  win32::DWORD revision = 0;
  sec::GetSecurityDescriptorControl(info->get(), &control, &revision);

  logContext.WithField("path", std::string(path)).Info("=== Security Descriptor Info ===");
  logContext.Info("=== Owner Information ===");
  logContext.WithField("owner_sid", SidString(owner)).Info("Owner SID");
  logContext.WithField("owner_name", ownerAccount->domain + "\\" + ownerAccount->name).Info("Owner Name");
  logContext.Info((control & sec::SE_OWNER_DEFAULTED) ? "Owner set to default by system"
                                                      : "Owner is set explicitly by user");
  logContext.Info("=== Group Information ===");
  logContext.WithField("group_sid", SidString(group)).Info("Group SID");
  logContext.WithField("group_name", groupAccount->name).Info("Group Name");
  logContext.Info((control & sec::SE_GROUP_DEFAULTED) ? "Group is set to default by system"
                                                      : "Group is set explicitly by user");
  logContext.Info("=== DACL (Discretionary Access Control List) Information ===");
  logContext.Info((control & sec::SE_DACL_DEFAULTED) ? "DACL is set to default by system"
                                                     : "DACL is set explicitly by user");
  if (*dacl == nullptr) {
    logContext.Info("Null DACL: Everyone has full access");
    return {};
  }
  logContext.WithField("ace_count", (*dacl)->AceCount).Info("Total ACE (Access Control Entry) count");
  auto records = GetAllACEsFromACL(*dacl, logContext);
  if (!records) return zx::fail(records.error().wrap("failed to get ACEs from DACL"));
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    logContext.WithField("entry_index", i).Info("=== Entry ===");
    logContext.WithField("grfAccessPermissions", AccessPermissionsToString(r.grfAccessPermissions))
        .Info("grfAccessPermissions");
    logContext.WithField("grfAccessMode", AccessModeToString(r.grfAccessMode)).Info("grfAccessMode");
    logContext.WithField("grfInheritance", AccessInheritanceToString(r.grfInheritance)).Info("grfInheritance");
  }
  return {};
}

}  // namespace zx::skyfold::aclapi

#pragma once

// The deny entries the provider puts into the DACLs of sync-root items for the signed-in user:
// the read-only entry on a write-blocked file and the prevent-add entry on a folder the user
// may not add to. Only entries of exactly these types, masks and the current user's SID are
// ever changed; every other entry is left alone. Also: lifting the read-only entry around the
// provider's own change, full control over a tree before a sync root goes, and a dump of a
// path's security descriptor.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/security/types.hpp"

namespace zx::skyfold::aclapi {

namespace sec = platform::security;

// FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER: reading,
// attributes-only opens and deleting children stay allowed.
inline constexpr std::uint32_t readOnlyDenyMask = 0xD0016;
inline constexpr std::uint32_t FILE_ADD_FILE = 2;
inline constexpr std::uint32_t FILE_ADD_SUBDIRECTORY = 4;
inline constexpr std::uint32_t preventAddDenyMask = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// An entry as it is read from a DACL; the SID starts at SidStart and runs past the record.
// Access-allowed entries have the same layout.
struct accessDeniedACE {
  sec::ACE_HEADER Header;
  std::uint32_t Mask;
  std::uint32_t SidStart;
};

// A SID's bytes.
using SidBytes = std::vector<std::uint8_t>;

zx::Result<SidBytes> GetCurrentUserSid();

// The file's DACL plus the read-only entry; the caller frees it with FreeACL.
zx::Result<sec::PACL> CreateReadOnlyDACEs(std::string_view filePath);
zx::Status EnableReadOnlyACL(std::string_view filePath, sec::PACL acl);
zx::Status EnableReadOnlyForPath(std::string_view filePath, const zx::log::Entry& logContext);
// Removes every read-only entry of the current user in one write; writes nothing when there
// is none.
zx::Status DisableReadOnlyACL(std::string_view filePath, const zx::log::Entry& logContext);
zx::Result<bool> HasReadOnlyACL(std::string_view filePath);
bool isReadOnlyACEForSID(const accessDeniedACE* entry, const sec::ACE_HEADER& header, sec::PSID sid);
// Runs `op` with the read-only entry lifted, and puts it back whatever `op` returned.
zx::Status WithTempDisableReadOnlyACL(std::string_view filePath, const std::function<zx::Status()>& op,
                                      const zx::log::Entry& logContext);

// The folder's DACL plus the prevent-add entry; the caller frees it with FreeACL.
zx::Result<sec::PACL> CreatePreventAddDACEs(std::string_view path);
zx::Status PreventAddACL(std::string_view folderPath, sec::PACL acl);
zx::Status EnableAddACL(std::string_view path, const zx::log::Entry& logContext);
bool isPreventAddACE(const accessDeniedACE* entry, std::uint8_t type);

zx::Status FreeACL(sec::PACL acl);
zx::Status DeleteACE(sec::PACL acl, std::uint32_t index);
zx::Result<accessDeniedACE*> getACE(sec::PACL acl, std::uint32_t index);

// Full control, inherited by everything below, for the current user over the whole tree.
zx::Status GrantFullControl(std::string_view folderPath, const zx::log::Entry& logContext);

zx::Status QueryAndPrintSecurityDescriptorInfo(std::string_view path, const zx::log::Entry& logContext);

struct ACERecord {
  std::uint32_t grfAccessPermissions = 0;
  sec::ACCESS_MODE grfAccessMode = sec::NOT_USED_ACCESS;
  std::uint8_t grfInheritance = 0;
  bool operator==(const ACERecord&) const = default;
};
// The access-allowed and access-denied entries of the DACL, in order.
zx::Result<std::vector<ACERecord>> GetAllACEsFromACL(sec::PACL dacl, const zx::log::Entry& logContext);

std::string AccessPermissionsToString(std::uint32_t mask);
std::string AccessModeToString(std::int32_t mode);
std::string AccessInheritanceToString(std::uint8_t flags);

}  // namespace zx::skyfold::aclapi

#include "provider/aclapi/security_info.hpp"

#include <fmt/format.h>

#include "platform/security/security.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/wide.hpp"
#include "provider/aclapi/advapi32.hpp"
#include "provider/cldapi/check.hpp"

namespace zx::skyfold::aclapi {

namespace win32 = platform::win32;

SecurityInfo::~SecurityInfo() {
  if (sd_ != nullptr) win32::LocalFree(sd_);
}

zx::Result<sec::PACL> SecurityInfo::Dacl(std::string_view noDaclText) const {
  win32::BOOL present = win32::FALSE, defaulted = win32::FALSE;
  sec::PACL dacl = nullptr;
  win32::SetLastError(0);
  if (!sec::GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted)) {
    return zx::fail(cldapi::CheckReturnValues(win32::GetLastError(), 0).error().wrap(noDaclText));
  }
  if (!present) return zx::fail(cldapi::CheckReturnValues(sec::ERROR_OBJECT_NOT_FOUND, 0).error().wrap(noDaclText));
  return dacl;
}

zx::Result<std::u16string> WidePath(std::string_view path, std::string_view failureText) {
  auto wide = win32::ToWide(path);
  if (!wide || path.find('\0') != std::string_view::npos) {
    return zx::fail(cldapi::CheckReturnValues(win32::ERROR_INVALID_PARAMETER, 0).error().wrap(failureText));
  }
  return *wide;
}

zx::Result<SecurityInfo> ReadSecurityInfo(std::string_view path, sec::SECURITY_INFORMATION what) {
  const std::string failure = fmt::format("failed to get security descriptor info for: {}", path);
  auto wide = WidePath(path, failure);
  if (!wide) return zx::fail(wide.error());
  sec::PSECURITY_DESCRIPTOR sd = nullptr;
  win32::SetLastError(0);
  auto rc = sec::GetNamedSecurityInfoW(wide->c_str(), sec::SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr,
                                       &sd);
  if (auto checked = cldapi::CheckReturnValues(rc, win32::GetLastError()); !checked) {
    return zx::fail(checked.error().wrap(failure));
  }
  return SecurityInfo(sd);
}

zx::Status WriteDacl(const std::u16string& path, sec::PACL dacl) {
  std::u16string name = path;
  win32::SetLastError(0);
  auto rc = procSetNamedSecurityInfoW.get()(name.data(), sec::SE_FILE_OBJECT, sec::DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
  return cldapi::CheckReturnValues(rc, win32::GetLastError());
}

}  // namespace zx::skyfold::aclapi

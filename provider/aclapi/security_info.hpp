#pragma once

// Reading an item's security descriptor, and the steps every operation of this package shares.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/security/types.hpp"

namespace zx::skyfold::aclapi {

namespace sec = platform::security;

// The descriptor GetNamedSecurityInfoW handed out, released when this goes.
class SecurityInfo {
 public:
  SecurityInfo() = default;
  explicit SecurityInfo(sec::PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  SecurityInfo(SecurityInfo&& other) noexcept : sd_(std::exchange(other.sd_, nullptr)) {}
  SecurityInfo& operator=(SecurityInfo&&) = delete;
  ~SecurityInfo();

  sec::PSECURITY_DESCRIPTOR get() const { return sd_; }
  // The DACL: null for a null DACL; an error with `noDaclText` when the descriptor has none.
  zx::Result<sec::PACL> Dacl(std::string_view noDaclText) const;

 private:
  sec::PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The path as the security functions take it; an error with `failureText` when it has no
// UTF-16 form.
zx::Result<std::u16string> WidePath(std::string_view path, std::string_view failureText);

// Reads the information that `what` names; failure: "failed to get security descriptor info
// for: <path>".
zx::Result<SecurityInfo> ReadSecurityInfo(std::string_view path, sec::SECURITY_INFORMATION what);

// Writes the DACL back (DACL information only), through the result check.
zx::Status WriteDacl(const std::u16string& path, sec::PACL dacl);

// A SID's bytes as the security functions take it.
inline sec::PSID AsSid(const std::vector<std::uint8_t>& sid) { return const_cast<std::uint8_t*>(sid.data()); }

}  // namespace zx::skyfold::aclapi

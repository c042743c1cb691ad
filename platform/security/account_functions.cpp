// SIDs, account lookups and the process token's user.

#include <cstring>

#include "platform/security/accounts.hpp"
#include "platform/security/last_error.hpp"
#include "platform/security/security.hpp"
#include "platform/security/sid.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::security {
namespace {

HANDLE const kProcessToken = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4));
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Copies text into a caller's buffer of `*cch` units, NUL included; a short buffer gets the
// size it needs.
bool PutText(const std::string& text, LPWSTR out, DWORD* cch) {
  auto wide = win32::ToWide(text).value_or(u"");
  bool fits = out != nullptr && *cch > wide.size();
  if (fits) {
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *cch = static_cast<DWORD>(wide.size());
  } else {
    *cch = static_cast<DWORD>(wide.size() + 1);
  }
  return fits;
}

}  // namespace

BOOL EqualSid(PSID a, PSID b) {
  auto x = SidAt(a), y = SidAt(b);
  if (!x || !y) return FailWith(ERROR_INVALID_SID);
  win32::SetLastError(win32::ERROR_SUCCESS);
  return *x == *y ? win32::TRUE : win32::FALSE;
}

BOOL IsValidSid(PSID sid) { return SidAt(sid) ? win32::TRUE : win32::FALSE; }

DWORD GetLengthSid(PSID sid) {
  auto bytes = SidAt(sid);
  return bytes ? static_cast<DWORD>(bytes->size()) : 0;
}

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (StringSid == nullptr || !SidAt(Sid)) return FailWith(ERROR_INVALID_SID);
  auto wide = *win32::ToWide(SidText(Sid));
  auto* out = static_cast<LPWSTR>(win32::LocalAlloc(win32::LPTR, (wide.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return win32::FALSE;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  *StringSid = out;
  return win32::TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  auto text = win32::FromWide(StringSid);
  if (!text || Sid == nullptr) return FailWith(win32::ERROR_INVALID_PARAMETER);
  auto bytes = SidFromText(*text);
  if (!bytes) return FailWith(ERROR_INVALID_SID);
  auto* out = win32::LocalAlloc(win32::LPTR, bytes->size());
  if (out == nullptr) return win32::FALSE;
  std::memcpy(out, bytes->data(), bytes->size());
  *Sid = out;
  return win32::TRUE;
}

BOOL LookupAccountSidW(LPCWSTR, PSID Sid, LPWSTR Name, DWORD* cchName, LPWSTR ReferencedDomainName,
                       DWORD* cchReferencedDomainName, SID_NAME_USE* peUse) {
  if (!SidAt(Sid)) return FailWith(ERROR_INVALID_SID);
  if (cchName == nullptr || cchReferencedDomainName == nullptr || peUse == nullptr) {
    return FailWith(win32::ERROR_INVALID_PARAMETER);
  }
  auto account = AccountBySid(SidText(Sid));
  if (!account) return FailWith(ERROR_NONE_MAPPED);
  bool name_fits = PutText(account->name, Name, cchName);
  bool domain_fits = PutText(account->domain, ReferencedDomainName, cchReferencedDomainName);
  if (!name_fits || !domain_fits) return FailWith(win32::ERROR_INSUFFICIENT_BUFFER);
  *peUse = account->use;
  return win32::TRUE;
}

BOOL LookupAccountNameW(LPCWSTR, LPCWSTR lpAccountName, PSID Sid, DWORD* cbSid, LPWSTR ReferencedDomainName,
                        DWORD* cchReferencedDomainName, SID_NAME_USE* peUse) {
  auto name = win32::FromWide(lpAccountName);
  if (!name || cbSid == nullptr || cchReferencedDomainName == nullptr || peUse == nullptr) {
    return FailWith(win32::ERROR_INVALID_PARAMETER);
  }
  auto account = AccountByName(*name);
  if (!account) return FailWith(ERROR_NONE_MAPPED);
  auto bytes = *SidFromText(account->sid);
  bool sid_fits = Sid != nullptr && *cbSid >= bytes.size();
  if (sid_fits) std::memcpy(Sid, bytes.data(), bytes.size());
  *cbSid = static_cast<DWORD>(bytes.size());
  bool domain_fits = PutText(account->domain, ReferencedDomainName, cchReferencedDomainName);
  if (!sid_fits || !domain_fits) return FailWith(win32::ERROR_INSUFFICIENT_BUFFER);
  *peUse = account->use;
  return win32::TRUE;
}

HANDLE GetCurrentProcessToken() { return kProcessToken; }

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD, HANDLE* TokenHandle) {
  if (ProcessHandle != kCurrentProcess || TokenHandle == nullptr) return FailWith(win32::ERROR_INVALID_HANDLE);
  *TokenHandle = kProcessToken;
  return win32::TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, PVOID TokenInformation,
                         DWORD TokenInformationLength, DWORD* ReturnLength) {
  if (TokenHandle != kProcessToken) return FailWith(win32::ERROR_INVALID_HANDLE);
  if (TokenInformationClass != TokenUser || ReturnLength == nullptr) return FailWith(win32::ERROR_INVALID_PARAMETER);
  auto sid = SidFromText(CurrentUserSid());
  if (!sid) return FailWith(ERROR_INVALID_SID);
  DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid->size());
  *ReturnLength = needed;
  if (TokenInformation == nullptr || TokenInformationLength < needed) return FailWith(win32::ERROR_INSUFFICIENT_BUFFER);
  auto* base = static_cast<BYTE*>(TokenInformation);
  std::memcpy(base + sizeof(TOKEN_USER), sid->data(), sid->size());
  TOKEN_USER user{{base + sizeof(TOKEN_USER), 0}};
  std::memcpy(base, &user, sizeof user);
  return win32::TRUE;
}

}  // namespace zx::platform::security

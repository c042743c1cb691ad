#pragma once

// CryptProtectData and CryptUnprotectData of crypt32.dll in the current user's scope: a blob is
// sealed under the key of the calling thread's identity (the impersonated user, else the
// process's account), kept in that identity's local application data, so that only the same
// identity opens it again. The description travels inside the blob; optional entropy must be
// given again to open it. Blobs are handed out in LocalAlloc memory, freed with LocalFree.

#include "platform/win32/types.hpp"

namespace zx::platform::dataprotect {

using win32::BOOL;
using win32::BYTE;
using win32::DWORD;
using win32::LPCWSTR;
using win32::LPWSTR;
using win32::PVOID;

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

// Taken and ignored: the stand-in never prompts.
struct CRYPTPROTECT_PROMPTSTRUCT;

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
// What the system answers when the identity's key cannot be reached.
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD ERROR_INVALID_DATA = 13;

// FALSE with the last error set: NTE_BAD_KEY_STATE when the identity's key is out of reach,
// ERROR_INVALID_PARAMETER for flags other than CRYPTPROTECT_UI_FORBIDDEN.
BOOL CryptProtectData(const DATA_BLOB* pDataIn, LPCWSTR szDataDescr, const DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);
// ERROR_INVALID_DATA for a blob another identity sealed, other entropy, or a changed blob. The
// description, when asked for, comes in LocalAlloc memory too.
BOOL CryptUnprotectData(const DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, const DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

namespace testing {
// Makes CryptProtectData fail as when the identity's key is out of reach.
void SetProtectionFails(bool fails);
}  // namespace testing

}  // namespace zx::platform::dataprotect

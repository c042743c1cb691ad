#pragma once

// The mail client's messaging interface as MAPI32.dll serves it: initialisation (counted, so
// scopes nest), profile administration, message-service administration, tables and the shared
// session of a running mail client. Profiles live where the mail client keeps them: one key per
// profile below the profiles key of the installed version (HKEY_CURRENT_USER of the calling
// thread, through platform/registry), each message service a section key named by its 16-byte
// UID in lower-case hex, each property a REG_BINARY value named by its tag (the type's four hex
// digits, then the id's four: PR_DISPLAY_NAME_A is "001e3001"). The installed version is read
// from HKEY_CLASSES_ROOT\Outlook.Application\CurVer, as the mail client registers it.

#include <cstddef>

#include "platform/win32/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::mapi {

using win32::BYTE;
using win32::FAILED;
using win32::HRESULT;
using win32::LONG;
using win32::LPCSTR;
using win32::LPSTR;
using win32::SUCCEEDED;
using win32::ULONG;
using SCODE = win32::HRESULT;
using ULONG_PTR = std::uintptr_t;

inline constexpr HRESULT S_OK = win32::S_OK;
inline constexpr HRESULT MAPI_E_CALL_FAILED = win32::E_FAIL;
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = win32::E_OUTOFMEMORY;
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = win32::E_INVALIDARG;
inline constexpr HRESULT MAPI_E_NO_ACCESS = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010F);
inline constexpr HRESULT MAPI_E_LOGON_FAILED = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605);
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = static_cast<HRESULT>(0x00040380);

// Property types and tags.
inline constexpr ULONG PT_I2 = 0x0002;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_BINARY = 0x0102;
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFF; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }

inline constexpr ULONG PR_DISPLAY_NAME_A = 0x3001001E;
inline constexpr ULONG PR_DEFAULT_PROFILE = 0x3D04000B;
inline constexpr ULONG PR_SERVICE_NAME_A = 0x3D09001E;
inline constexpr ULONG PR_SERVICE_UID = 0x3D0C0102;

// MAPILogonEx flags and the session's log-off flag.
inline constexpr ULONG MAPI_ALLOW_OTHERS = 0x00000008;
inline constexpr ULONG MAPI_EXPLICIT_PROFILE = 0x00000010;
inline constexpr ULONG MAPI_EXTENDED = 0x00000020;
inline constexpr ULONG MAPI_NO_MAIL = 0x00008000;
inline constexpr ULONG MAPI_LOGOFF_SHARED = 0x00000001;

struct MAPIUID {
  BYTE ab[16];
};

struct SBinary {
  ULONG cb;
  BYTE* lpb;
};

union PropValueUnion {
  short i;
  LONG l;
  ULONG ul;
  unsigned short b;
  LPSTR lpszA;
  SBinary bin;
  SCODE err;
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  PropValueUnion Value;
};

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};

// As Windows lays it out: the rows follow the count.
struct SRowSet {
  ULONG cRows;
  SRow aRow[];
};

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[];
};

// A column set of N tags, passed where an SPropTagArray is taken.
template <std::size_t N>
struct SizedSPropTagArray {
  ULONG cValues = N;
  ULONG aulPropTag[N];
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(this); }
};

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};

// Every object counts its references and frees itself at the last Release.
class IUnknown {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IMAPITable : public IUnknown {
 public:
  // The columns QueryRows returns, in this order; a column a row lacks comes as PT_ERROR.
  virtual HRESULT SetColumns(const SPropTagArray* lpPropTagArray, ULONG ulFlags) = 0;
  virtual HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
  // Up to lRowCount rows from the cursor on, which moves past them; the caller frees the set
  // with FreeProws.
  virtual HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, SRowSet** lppRows) = 0;

 protected:
  ~IMAPITable() = default;
};

class IMsgServiceAdmin : public IUnknown {
 public:
  // Columns PR_SERVICE_NAME_A, PR_DISPLAY_NAME_A and PR_SERVICE_UID, one row per service.
  virtual HRESULT GetMsgServiceTable(ULONG ulFlags, IMAPITable** lppTable) = 0;
  virtual HRESULT CreateMsgService(LPCSTR lpszService, LPCSTR lpszDisplayName, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  // Stores the values in the service's section; MAPI_E_NOT_FOUND for a UID no service has.
  virtual HRESULT ConfigureMsgService(const MAPIUID* lpUID, ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cValues,
                                      const SPropValue* lpProps) = 0;

 protected:
  ~IMsgServiceAdmin() = default;
};

class IProfAdmin : public IUnknown {
 public:
  // Columns PR_DISPLAY_NAME_A and PR_DEFAULT_PROFILE, one row per profile.
  virtual HRESULT GetProfileTable(ULONG ulFlags, IMAPITable** lppTable) = 0;
  // MAPI_E_NO_ACCESS for a name a profile already has (letter case ignored).
  virtual HRESULT CreateProfile(LPCSTR lpszProfileName, LPCSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  // Removes the profile with everything stored in it.
  virtual HRESULT DeleteProfile(LPCSTR lpszProfileName, ULONG ulFlags) = 0;
  virtual HRESULT AdminServices(LPCSTR lpszProfileName, LPCSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags,
                                IMsgServiceAdmin** lppServiceAdmin) = 0;

 protected:
  ~IProfAdmin() = default;
};

class IMAPISession : public IUnknown {
 public:
  // With MAPI_LOGOFF_SHARED on the shared session every client of it logs off: the mail client
  // closes.
  virtual HRESULT Logoff(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;

 protected:
  ~IMAPISession() = default;
};

// Each call but MAPIInitialize fails with MAPI_E_NOT_INITIALIZED outside an initialisation.
HRESULT MAPIInitialize(void* lpMapiInit);
void MAPIUninitialize();
HRESULT MAPIAdminProfiles(ULONG ulFlags, IProfAdmin** lppProfAdmin);
// The empty profile name with MAPI_ALLOW_OTHERS joins the running mail client's shared session
// (MAPI_E_LOGON_FAILED when none runs); a profile's name logs on to that profile.
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPCSTR lpszProfileName, LPCSTR lpszPassword, ULONG flFlags,
                    IMAPISession** lppSession);
void FreeProws(SRowSet* lpRows);

}  // namespace zx::platform::mapi

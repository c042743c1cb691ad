/*
 * Defines the records, flags and error codes that the security functions exchange with their
 * callers. SIDs, lists and descriptors are variable-length blocks whose fixed part is declared
 * here, so code walks them by their stored counts, sizes and offsets and not by sizeof. The
 * assertions at the end pin the layouts that this pointer arithmetic relies on.
 */
#pragma once

// The Windows security structures with their x64 layouts: SIDs, access-control lists and their
// entries, explicit-access requests and the self-relative security descriptor that
// GetNamedSecurityInfoW hands out.

#include "platform/win32/types.hpp"

namespace zx::platform::security {

using win32::BOOL;
using win32::BYTE;
using win32::DWORD;
using win32::HANDLE;
using win32::LPCWSTR;
using win32::LPWSTR;
using win32::PVOID;
using win32::WCHAR;
using win32::WORD;

using ACCESS_MASK = DWORD;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSID = PVOID;
using PSECURITY_DESCRIPTOR = PVOID;
using HLOCAL = PVOID;

struct SID_IDENTIFIER_AUTHORITY {
  // Most significant byte first: authority 5 is stored as 0 0 0 0 0 5.
  BYTE Value[6];
};

// Revision, count of sub-authorities, the 48-bit authority (big-endian) and the
// sub-authorities.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  // Only the first of SubAuthorityCount values is declared, so a SID takes 8 + 4 * count bytes: 12
  // with one sub-authority, 28 with five.
  DWORD SubAuthority[1];
};
inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  // Bytes of the whole list, this header included; the entries follow the header directly.
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;
inline constexpr BYTE ACL_REVISION = 2;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  // Bytes of the whole entry with its SID, and so the distance to the next entry.
  WORD AceSize;
};

// Access-allowed (type 0) and access-denied (type 1) entries: the SID starts at SidStart and
// continues past the record.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  // Holds the first four bytes of the SID and is no value of its own; take its address. An entry
  // is 8 bytes plus the SID's length.
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;

inline constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x8;
// Marks an entry that came from a parent folder; explicit entries, which lack it, go first in a
// list.
inline constexpr BYTE INHERITED_ACE = 0x10;

// Self-relative descriptor: the parts are offsets from its start, 0 for an absent part.
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  // A SID directly behind this header has offset 20.
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
inline constexpr BYTE SECURITY_DESCRIPTOR_REVISION = 1;

inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
// Tells a null DACL from an absent one: with this flag set and a Dacl offset of 0 the descriptor
// has a DACL that restricts nobody.
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

enum SE_OBJECT_TYPE : std::int32_t { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

// Rights beyond the file rights of platform/win32.
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
// On a file the bits 0x2 and 0x4 stand for writing and appending data, so a mask can only be read
// together with the kind of item.
inline constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
// Held on a folder, it allows deleting a child even if the child itself denies DELETE.
inline constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

// What a request asks for, not the type of the resulting entry: DENY_ACCESS is 3, while
// ACCESS_DENIED_ACE_TYPE is 1.
enum ACCESS_MODE : std::int32_t {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
  SET_AUDIT_SUCCESS = 5,
  SET_AUDIT_FAILURE = 6,
};

inline constexpr DWORD NO_INHERITANCE = 0;

enum MULTIPLE_TRUSTEE_OPERATION : std::int32_t { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum TRUSTEE_FORM : std::int32_t { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TRUSTEE_TYPE : std::int32_t {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // with TRUSTEE_IS_SID: the PSID
};

// Refers to its trustee by pointer only, so the SID or name must stay alive until the request has
// been used.
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};

enum SID_NAME_USE : std::int32_t {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
  SidTypeDeletedAccount = 6,
  SidTypeInvalid = 7,
  SidTypeUnknown = 8,
};

struct SID_AND_ATTRIBUTES {
  // Points to a SID stored elsewhere; for TokenUser that is the caller's own buffer, behind the
  // TOKEN_USER.
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
enum TOKEN_INFORMATION_CLASS : std::int32_t { TokenUser = 1 };
inline constexpr DWORD TOKEN_QUERY = 0x0008;

inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_OBJECT_NOT_FOUND = 4312;

// With one sub-authority: 8 + 4 bytes.
static_assert(sizeof(SID) == 12);
static_assert(sizeof(ACL) == 8);
static_assert(sizeof(ACE_HEADER) == 4);
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);
// Includes four bytes of padding that align the last pointer: 8 + 3 * 4 + 4 + 8.
static_assert(sizeof(TRUSTEE_W) == 32);
// Three 4-byte fields and 4 bytes of padding precede the 32-byte trustee.
static_assert(sizeof(EXPLICIT_ACCESS_W) == 48);
static_assert(sizeof(TOKEN_USER) == 16);

}  // namespace zx::platform::security

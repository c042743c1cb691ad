#pragma once

// The security functions of advapi32.dll over the descriptors that items carry here: named
// security information of files, ACL editing, SIDs and account lookups, and the process
// token's user. Items without a descriptor of their own are owned by the current user, who
// has full control; every open, creation, rename and removal of the file stand-ins checks the
// item's DACL (and its folder's for adding and deleting) for the current user.

#include "platform/security/types.hpp"

namespace zx::platform::security {

// Results are Windows error codes (ERROR_SUCCESS on success).
DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                            PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);
// Deny entries go ahead of allow entries, explicit entries ahead of inherited ones.
DWORD SetEntriesInAclW(DWORD cCountOfExplicitEntries, EXPLICIT_ACCESS_W* pListOfExplicitEntries, PACL OldAcl,
                       PACL* NewAcl);

BOOL GetAce(PACL pAcl, DWORD dwAceIndex, PVOID* pAce);
BOOL DeleteAce(PACL pAcl, DWORD dwAceIndex);

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, BOOL* lpbOwnerDefaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup, BOOL* lpbGroupDefaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL* lpbDaclPresent, PACL* pDacl,
                               BOOL* lpbDaclDefaulted);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor, SECURITY_DESCRIPTOR_CONTROL* pControl,
                                  DWORD* lpdwRevision);

BOOL EqualSid(PSID pSid1, PSID pSid2);
BOOL IsValidSid(PSID pSid);
DWORD GetLengthSid(PSID pSid);
BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);
BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, DWORD* cchName, LPWSTR ReferencedDomainName,
                       DWORD* cchReferencedDomainName, SID_NAME_USE* peUse);
BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, DWORD* cbSid,
                        LPWSTR ReferencedDomainName, DWORD* cchReferencedDomainName, SID_NAME_USE* peUse);

// The pseudo-handle of this process's token, as Windows 8 and later give it.
HANDLE GetCurrentProcessToken();
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle);
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, PVOID TokenInformation,
                         DWORD TokenInformationLength, DWORD* ReturnLength);

}  // namespace zx::platform::security

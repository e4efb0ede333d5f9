// advapi32 access tokens, security identifiers, access lists and security descriptors, as far as
// a process securing its own COM calls needs them. A process token stands for the host user: its
// user is the SID S-1-22-1-<uid> and its primary group S-1-22-2-<gid>; threads never impersonate,
// so they have no token of their own.
#ifndef PLATFORM_WIN_ADVAPI32_SECURITY_H_
#define PLATFORM_WIN_ADVAPI32_SECURITY_H_

#include "platform/win/advapi32.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/wintypes.h"

extern "C" {

#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u

#define ERROR_NO_TOKEN 1008L
#define ERROR_INVALID_SID 1337L
#define ERROR_INVALID_ACL 1336L
#define ERROR_UNKNOWN_REVISION 1305L
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#define ERROR_INVALID_SECURITY_DESCR 1338L

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenPrimaryGroup = 5,
  TokenType = 8,
  TokenAppContainerSid = 31,
};

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };
enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};
struct TOKEN_APPCONTAINER_INFORMATION {
  PSID TokenAppContainer;
};
static_assert(sizeof(TOKEN_USER) == 16, "TOKEN_USER has its Windows x64 size");

enum WELL_KNOWN_SID_TYPE {
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
  WinBuiltinAnyPackageSid = 84,
};

#define SECURITY_MAX_SID_SIZE 68

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
static_assert(sizeof(ACL) == 8, "ACL has its Windows size");
#define ACL_REVISION 2

// An absolute security descriptor.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40, "SECURITY_DESCRIPTOR has its Windows x64 size");
#define SECURITY_DESCRIPTOR_REVISION 1
#define SE_OWNER_DEFAULTED 0x0001u
#define SE_GROUP_DEFAULTED 0x0002u
#define SE_DACL_PRESENT 0x0004u
#define SE_DACL_DEFAULTED 0x0008u

// Only the current process has a token here (ERROR_ACCESS_DENIED for other processes). The handle
// closes with CloseHandle.
BOOL OpenProcessToken(HANDLE aProcess, DWORD aDesiredAccess, PHANDLE aToken);
// Threads do not impersonate: ERROR_NO_TOKEN for the current thread, ERROR_ACCESS_DENIED for
// others.
BOOL OpenThreadToken(HANDLE aThread, DWORD aDesiredAccess, BOOL aOpenAsSelf, PHANDLE aToken);
// A new token of the same user and group with the requested rights; the level and the type are
// not kept (the copy reports TokenPrimary), since nothing here impersonates.
BOOL DuplicateTokenEx(HANDLE aToken, DWORD aDesiredAccess, LPSECURITY_ATTRIBUTES aAttributes,
                      SECURITY_IMPERSONATION_LEVEL aLevel, TOKEN_TYPE aType, PHANDLE aNewToken);
// Accepts a token for the current thread (aThread null) and keeps running as the process's own
// user, which every token here names; ERROR_INVALID_HANDLE for anything but a token.
BOOL SetThreadToken(PHANDLE aThread, HANDLE aToken);
// Threads never impersonate here, so there is nothing to undo: TRUE.
BOOL RevertToSelf();
// TokenUser, TokenPrimaryGroup (with the SID in the buffer after the record), TokenType
// (TokenPrimary) and TokenAppContainerSid (null: the process is no app container). A buffer too
// small sets *aReturnLength to the size needed and fails with ERROR_INSUFFICIENT_BUFFER; other
// classes fail with ERROR_INVALID_PARAMETER, a missing TOKEN_QUERY right with ERROR_ACCESS_DENIED.
BOOL GetTokenInformation(HANDLE aToken, TOKEN_INFORMATION_CLASS aClass, LPVOID aInformation,
                         DWORD aLength, PDWORD aReturnLength);
// The SIDs of the types above (S-1-5-18, S-1-5-32-544, S-1-5-32-545, S-1-15-2-1); *aSize in,
// bytes needed out.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE aType, PSID aDomain, PSID aSid, DWORD* aSize);
BOOL IsValidSid(PSID aSid);
// The "S-1-..." text of a SID in a block the caller frees with LocalFree; an invalid SID fails
// with ERROR_INVALID_SID.
BOOL ConvertSidToStringSidW(PSID aSid, LPWSTR* aStringSid);
// 0 for an invalid SID.
DWORD GetLengthSid(PSID aSid);
// Whether the token (null: the calling thread's) is in the group: here only BUILTIN\\Administrators
// has members, and the root user (uid 0) is its only one.
BOOL CheckTokenMembership(HANDLE aToken, PSID aSid, PBOOL aIsMember);
// An empty list of aLength bytes (at least the 8-byte header, a multiple of 4).
BOOL InitializeAcl(PACL aAcl, DWORD aLength, DWORD aRevision);
// Appends an allow entry; ERROR_ALLOTTED_SPACE_EXCEEDED when the list has no room left.
BOOL AddAccessAllowedAce(PACL aAcl, DWORD aRevision, DWORD aAccessMask, PSID aSid);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR aDescriptor, DWORD aRevision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR aDescriptor, BOOL aPresent, PACL aDacl,
                               BOOL aDefaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR aDescriptor, PSID aOwner, BOOL aDefaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR aDescriptor, PSID aGroup, BOOL aDefaulted);
// Whether a descriptor made by InitializeSecurityDescriptor is well formed (revision, SIDs, list).
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR aDescriptor);

#define ERROR_PRIVILEGE_NOT_HELD 1314L

// CreateProcessW with the process token of the current user only (OpenProcessToken of this
// process); a token of another user fails with ERROR_PRIVILEGE_NOT_HELD, as a caller without the
// right to start processes as someone else gets on Windows.
BOOL CreateProcessAsUserW(HANDLE aToken, LPCWSTR aApplicationName, LPWSTR aCommandLine,
                          LPSECURITY_ATTRIBUTES aProcessAttributes,
                          LPSECURITY_ATTRIBUTES aThreadAttributes, BOOL aInheritHandles,
                          DWORD aCreationFlags, LPVOID aEnvironment, LPCWSTR aCurrentDirectory,
                          LPSTARTUPINFOW aStartupInfo, LPPROCESS_INFORMATION aProcessInformation);
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2 };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0 };
enum TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER = 1, TRUSTEE_IS_GROUP = 2 };
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 3u
struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  DWORD MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // the SID, for TRUSTEE_IS_SID
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
// A new list (freed with LocalFree) of allow entries, one per entry in order, with the entry's
// inheritance as its flags. Only GRANT_ACCESS and SET_ACCESS with SID trustees and no previous
// list are known here: ERROR_INVALID_PARAMETER for anything else.
DWORD SetEntriesInAclW(ULONG aCount, EXPLICIT_ACCESS_W* aEntries, PACL aOldAcl, PACL* aNewAcl);

}  // extern "C"

#endif  // PLATFORM_WIN_ADVAPI32_SECURITY_H_

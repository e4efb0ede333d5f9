// Access tokens of the current process, SIDs, access lists and absolute security descriptors.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/win/advapi32_security.h"
#include "platform/win/userenv.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/posix/ProcShared.h"

using namespace winpal;
using namespace winpal::proc;

namespace {

// The host user and group behind the process token.
class TokenObject : public HandleObject {
 public:
  TokenObject(DWORD aAccess, uid_t aUid, gid_t aGid)
      : HandleObject(HandleKind::kOther), mAccess(aAccess), mUid(aUid), mGid(aGid) {}
  DWORD Access() const { return mAccess; }
  uid_t Uid() const { return mUid; }
  gid_t Gid() const { return mGid; }

 private:
  DWORD mAccess;
  uid_t mUid;
  gid_t mGid;
};

constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 15;
constexpr DWORD kSidHeaderSize = 8;
constexpr BYTE kAccessAllowedAceType = 0;

DWORD SidSizeFor(BYTE aSubAuthorities) { return kSidHeaderSize + 4u * aSubAuthorities; }

// Writes S-1-<authority>-<sub>... into aSid (which has room for it).
void WriteSid(BYTE* aSid, uint64_t aAuthority, const DWORD* aSubAuthorities, BYTE aCount) {
  aSid[0] = kSidRevision;
  aSid[1] = aCount;
  for (int i = 0; i < 6; ++i) aSid[2 + i] = BYTE(aAuthority >> (8 * (5 - i)));
  memcpy(aSid + kSidHeaderSize, aSubAuthorities, 4u * aCount);
}

bool SidIsValid(const void* aSid) {
  auto* sid = static_cast<const BYTE*>(aSid);
  return sid && sid[0] == kSidRevision && sid[1] <= kMaxSubAuthorities;
}

std::shared_ptr<TokenObject> LookupToken(HANDLE aToken) {
  HandleObjectRef object = LookupHandle(aToken);
  auto token = std::dynamic_pointer_cast<TokenObject>(object);
  if (!token) SetError(ERROR_INVALID_HANDLE);
  return token;
}

// A record of aRecordSize bytes whose first pointer names a SID stored right after it.
BOOL CopyRecordWithSid(LPVOID aInformation, DWORD aLength, PDWORD aReturnLength, DWORD aRecordSize,
                       uint64_t aAuthority, DWORD aSub1, DWORD aSub2) {
  DWORD needed = aRecordSize + SidSizeFor(2);
  if (aReturnLength) *aReturnLength = needed;
  if (!aInformation || aLength < needed) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memset(aInformation, 0, aRecordSize);
  BYTE* sid = static_cast<BYTE*>(aInformation) + aRecordSize;
  const DWORD subs[2] = {aSub1, aSub2};
  WriteSid(sid, aAuthority, subs, 2);
  *static_cast<PSID*>(aInformation) = sid;
  return TRUE;
}

// The first free byte of a list, or null when its entries do not add up.
BYTE* AclEnd(PACL aAcl) {
  BYTE* at = reinterpret_cast<BYTE*>(aAcl) + sizeof(ACL);
  BYTE* end = reinterpret_cast<BYTE*>(aAcl) + aAcl->AclSize;
  for (WORD i = 0; i < aAcl->AceCount; ++i) {
    if (end - at < 4) return nullptr;
    WORD size;
    memcpy(&size, at + 2, sizeof(size));
    if (size < 4 || end - at < size) return nullptr;
    at += size;
  }
  return at;
}

bool DescriptorIsUsable(PSECURITY_DESCRIPTOR aDescriptor) {
  auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(aDescriptor);
  if (!descriptor || descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

BOOL OpenProcessToken(HANDLE aProcess, DWORD aDesiredAccess, PHANDLE aToken) {
  if (!aToken) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsCurrentProcess(aProcess)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  HANDLE handle = InsertHandle(std::make_shared<TokenObject>(aDesiredAccess, geteuid(), getegid()));
  if (!handle) return FALSE;
  *aToken = handle;
  return TRUE;
}

BOOL OpenThreadToken(HANDLE aThread, DWORD, BOOL, PHANDLE aToken) {
  if (aToken) *aToken = nullptr;
  SetError(aThread == GetCurrentThread() ? ERROR_NO_TOKEN : ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL DuplicateTokenEx(HANDLE aToken, DWORD aDesiredAccess, LPSECURITY_ATTRIBUTES,
                      SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE, PHANDLE aNewToken) {
  if (aNewToken) *aNewToken = nullptr;
  std::shared_ptr<TokenObject> token = LookupToken(aToken);
  if (!token) return FALSE;
  if (!aNewToken) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE handle =
      InsertHandle(std::make_shared<TokenObject>(aDesiredAccess, token->Uid(), token->Gid()));
  if (!handle) return FALSE;
  *aNewToken = handle;
  return TRUE;
}

BOOL SetThreadToken(PHANDLE aThread, HANDLE aToken) {
  if (aThread) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return aToken == nullptr || LookupToken(aToken) ? TRUE : FALSE;
}

BOOL RevertToSelf() { return TRUE; }

BOOL GetTokenInformation(HANDLE aToken, TOKEN_INFORMATION_CLASS aClass, LPVOID aInformation,
                         DWORD aLength, PDWORD aReturnLength) {
  std::shared_ptr<TokenObject> token = LookupToken(aToken);
  if (!token) return FALSE;
  if (!(token->Access() & TOKEN_QUERY)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  switch (aClass) {
    case TokenUser:
      return CopyRecordWithSid(aInformation, aLength, aReturnLength, sizeof(TOKEN_USER), 22, 1,
                               DWORD(token->Uid()));
    case TokenPrimaryGroup:
      return CopyRecordWithSid(aInformation, aLength, aReturnLength, sizeof(TOKEN_PRIMARY_GROUP),
                               22, 2, DWORD(token->Gid()));
    case TokenType:
    case TokenAppContainerSid: {
      DWORD needed =
          aClass == TokenType ? sizeof(TOKEN_TYPE) : sizeof(TOKEN_APPCONTAINER_INFORMATION);
      if (aReturnLength) *aReturnLength = needed;
      if (!aInformation || aLength < needed) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      if (aClass == TokenType) {
        *static_cast<TOKEN_TYPE*>(aInformation) = TokenPrimary;
      } else {
        static_cast<TOKEN_APPCONTAINER_INFORMATION*>(aInformation)->TokenAppContainer = nullptr;
      }
      return TRUE;
    }
  }
  SetError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE aType, PSID, PSID aSid, DWORD* aSize) {
  uint64_t authority;
  DWORD subs[2];
  BYTE count;
  switch (aType) {
    case WinLocalSystemSid:
      authority = 5, subs[0] = 18, count = 1;
      break;
    case WinBuiltinAdministratorsSid:
      authority = 5, subs[0] = 32, subs[1] = 544, count = 2;
      break;
    case WinBuiltinUsersSid:
      authority = 5, subs[0] = 32, subs[1] = 545, count = 2;
      break;
    case WinBuiltinAnyPackageSid:
      authority = 15, subs[0] = 2, subs[1] = 1, count = 2;
      break;
    default:
      SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  if (!aSize) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD needed = SidSizeFor(count);
  if (!aSid || *aSize < needed) {
    *aSize = needed;
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *aSize = needed;
  WriteSid(static_cast<BYTE*>(aSid), authority, subs, count);
  return TRUE;
}

BOOL IsValidSid(PSID aSid) { return SidIsValid(aSid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID aSid) {
  return SidIsValid(aSid) ? SidSizeFor(static_cast<const BYTE*>(aSid)[1]) : 0;
}

BOOL CheckTokenMembership(HANDLE, PSID aSid, PBOOL aIsMember) {
  if (!aIsMember || !SidIsValid(aSid)) {
    SetError(aIsMember ? ERROR_INVALID_SID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(admins);
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return FALSE;
  const DWORD length = GetLengthSid(aSid);
  *aIsMember = length == GetLengthSid(admins) && memcmp(aSid, admins, length) == 0 && geteuid() == 0
                   ? TRUE
                   : FALSE;
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID aSid, LPWSTR* aStringSid) {
  if (!aStringSid || !SidIsValid(aSid)) {
    SetError(aStringSid ? ERROR_INVALID_SID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* sid = static_cast<const BYTE*>(aSid);
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < sid[1]; ++i) {
    uint32_t part;
    memcpy(&part, sid + 8 + 4 * i, sizeof(part));
    text += "-" + std::to_string(part);
  }
  auto* block = static_cast<WCHAR*>(LocalAlloc(0, (text.size() + 1) * sizeof(WCHAR)));
  if (!block) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  for (size_t i = 0; i <= text.size(); ++i) block[i] = WCHAR(i < text.size() ? text[i] : 0);
  *aStringSid = block;
  return TRUE;
}

BOOL InitializeAcl(PACL aAcl, DWORD aLength, DWORD aRevision) {
  if (aRevision != ACL_REVISION) {
    SetError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  if (!aAcl || aLength < sizeof(ACL) || aLength > 0xFFFF || (aLength & 3)) {
    SetError(aLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *aAcl = ACL{BYTE(aRevision), 0, WORD(aLength), 0, 0};
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL aAcl, DWORD aRevision, DWORD aAccessMask, PSID aSid) {
  if (!aAcl || aAcl->AclRevision != ACL_REVISION || aRevision != ACL_REVISION) {
    SetError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (!SidIsValid(aSid)) {
    SetError(ERROR_INVALID_SID);
    return FALSE;
  }
  BYTE* end = AclEnd(aAcl);
  if (!end) {
    SetError(ERROR_INVALID_ACL);
    return FALSE;
  }
  DWORD sidSize = GetLengthSid(aSid);
  WORD aceSize = WORD(8 + sidSize);
  if (reinterpret_cast<BYTE*>(aAcl) + aAcl->AclSize - end < aceSize) {
    SetError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  end[0] = kAccessAllowedAceType;
  end[1] = 0;
  memcpy(end + 2, &aceSize, sizeof(aceSize));
  memcpy(end + 4, &aAccessMask, sizeof(aAccessMask));
  memcpy(end + 8, aSid, sidSize);
  ++aAcl->AceCount;
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR aDescriptor, DWORD aRevision) {
  if (aRevision != SECURITY_DESCRIPTOR_REVISION) {
    SetError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  if (!aDescriptor) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *static_cast<SECURITY_DESCRIPTOR*>(aDescriptor) =
      SECURITY_DESCRIPTOR{BYTE(aRevision), 0, 0, nullptr, nullptr, nullptr, nullptr};
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR aDescriptor, BOOL aPresent, PACL aDacl,
                               BOOL aDefaulted) {
  if (!DescriptorIsUsable(aDescriptor)) return FALSE;
  auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(aDescriptor);
  descriptor->Control = WORD(descriptor->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  descriptor->Dacl = aPresent ? aDacl : nullptr;
  if (aPresent) descriptor->Control |= SE_DACL_PRESENT;
  if (aPresent && aDefaulted) descriptor->Control |= SE_DACL_DEFAULTED;
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR aDescriptor, PSID aOwner, BOOL aDefaulted) {
  if (!DescriptorIsUsable(aDescriptor)) return FALSE;
  auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(aDescriptor);
  descriptor->Owner = aOwner;
  descriptor->Control = WORD(aDefaulted ? descriptor->Control | SE_OWNER_DEFAULTED
                                        : descriptor->Control & ~SE_OWNER_DEFAULTED);
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR aDescriptor, PSID aGroup, BOOL aDefaulted) {
  if (!DescriptorIsUsable(aDescriptor)) return FALSE;
  auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(aDescriptor);
  descriptor->Group = aGroup;
  descriptor->Control = WORD(aDefaulted ? descriptor->Control | SE_GROUP_DEFAULTED
                                        : descriptor->Control & ~SE_GROUP_DEFAULTED);
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR aDescriptor) {
  auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(aDescriptor);
  if (!descriptor || descriptor->Revision != SECURITY_DESCRIPTOR_REVISION ||
      (descriptor->Owner && !SidIsValid(descriptor->Owner)) ||
      (descriptor->Group && !SidIsValid(descriptor->Group)) ||
      (descriptor->Dacl &&
       (descriptor->Dacl->AclRevision != ACL_REVISION || !AclEnd(descriptor->Dacl)))) {
    SetError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  return TRUE;
}

DWORD SetEntriesInAclW(ULONG aCount, EXPLICIT_ACCESS_W* aEntries, PACL aOldAcl, PACL* aNewAcl) {
  if (!aNewAcl || aOldAcl || (aCount && !aEntries)) return ERROR_INVALID_PARAMETER;
  *aNewAcl = nullptr;
  DWORD size = sizeof(ACL);
  for (ULONG i = 0; i < aCount; ++i) {
    const EXPLICIT_ACCESS_W& entry = aEntries[i];
    PSID sid = reinterpret_cast<PSID>(entry.Trustee.ptstrName);
    if ((entry.grfAccessMode != GRANT_ACCESS && entry.grfAccessMode != SET_ACCESS) ||
        entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || !SidIsValid(sid) ||
        entry.grfInheritance > 0xFF) {
      return ERROR_INVALID_PARAMETER;
    }
    size += 8 + GetLengthSid(sid);
  }
  if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;
  auto* acl = static_cast<PACL>(LocalAlloc(0, size));
  if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
  if (!InitializeAcl(acl, size, ACL_REVISION)) {
    LocalFree(acl);
    return ERROR_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < aCount; ++i) {
    BYTE* ace = AclEnd(acl);
    if (!AddAccessAllowedAce(acl, ACL_REVISION, aEntries[i].grfAccessPermissions,
                             reinterpret_cast<PSID>(aEntries[i].Trustee.ptstrName))) {
      LocalFree(acl);
      return ERROR_INVALID_PARAMETER;
    }
    ace[1] = BYTE(aEntries[i].grfInheritance);
  }
  *aNewAcl = acl;
  return ERROR_SUCCESS;
}

}  // extern "C"

// ---- Processes of a user ------------------------------------------------------------------------

namespace {

// Whether aToken stands for the user this process runs as; sets the last error when not.
bool IsCurrentUserToken(HANDLE aToken) {
  std::shared_ptr<TokenObject> token = LookupToken(aToken);
  if (!token) return false;
  if (token->Uid() != geteuid()) {
    SetError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

BOOL CreateProcessAsUserW(HANDLE aToken, LPCWSTR aApplicationName, LPWSTR aCommandLine,
                          LPSECURITY_ATTRIBUTES aProcessAttributes,
                          LPSECURITY_ATTRIBUTES aThreadAttributes, BOOL aInheritHandles,
                          DWORD aCreationFlags, LPVOID aEnvironment, LPCWSTR aCurrentDirectory,
                          LPSTARTUPINFOW aStartupInfo, LPPROCESS_INFORMATION aProcessInformation) {
  if (!IsCurrentUserToken(aToken)) return FALSE;
  return CreateProcessW(aApplicationName, aCommandLine, aProcessAttributes, aThreadAttributes,
                        aInheritHandles, aCreationFlags, aEnvironment, aCurrentDirectory,
                        aStartupInfo, aProcessInformation);
}

BOOL CreateEnvironmentBlock(LPVOID* aEnvironment, HANDLE aToken, BOOL aInherit) {
  if (!aEnvironment) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *aEnvironment = nullptr;
  if (aToken && !IsCurrentUserToken(aToken)) return FALSE;
  WCHAR* block;
  if (aInherit) {
    WCHAR* current = GetEnvironmentStringsW();
    if (!current) return FALSE;
    size_t units = 0;
    while (current[units] || current[units + 1]) ++units;
    units += 2;
    block = static_cast<WCHAR*>(malloc(units * sizeof(WCHAR)));
    if (block) memcpy(block, current, units * sizeof(WCHAR));
    FreeEnvironmentStringsW(current);
  } else {
    block = static_cast<WCHAR*>(calloc(2, sizeof(WCHAR)));
  }
  if (!block) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *aEnvironment = block;
  return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID aEnvironment) {
  free(aEnvironment);
  return TRUE;
}

}  // extern "C"

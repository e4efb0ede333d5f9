// The process token, SIDs, access lists and security descriptors.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"

namespace {

// "S-1-<authority>-<sub>..." of a binary SID.
std::string SidText(PSID aSid) {
  // Byte 0 is the revision, byte 1 the number of sub-authorities, bytes 2 to 7 the authority, and
  // the sub-authorities follow from byte 8.
  auto* sid = static_cast<const BYTE*>(aSid);
  uint64_t authority = 0;
  // The authority is stored with its highest byte first: 0 0 0 0 0 5 becomes 5.
  for (int i = 0; i < 6; ++i) authority = authority << 8 | sid[2 + i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < sid[1]; ++i) {
    DWORD sub;
    // Sub-authorities are 4 bytes each in host order, at offsets 8, 12 and so on. Copying them
    // avoids an unaligned read, since some callers pass plain byte arrays.
    memcpy(&sub, sid + 8 + 4 * i, sizeof(sub));
    text += "-" + std::to_string(sub);
  }
  return text;
}

TEST(WinpalToken, ProcessTokenNamesTheHostUserAndGroup) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD needed = 0;
  // The first call has no buffer and only asks for the size, which then sets the length of the
  // vector.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The size covers the structure and the SID it points to, so it must be larger than the
  // structure alone.
  ASSERT_GT(needed, sizeof(TOKEN_USER));
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
  // The pointer leads into the buffer, so the buffer has to outlive its use.
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // Under authority 22, a first sub-authority of 1 marks a Unix user and 2 a group: user id 1000
  // gives S-1-22-1-1000.
  EXPECT_EQ(SidText(user), "S-1-22-1-" + std::to_string(geteuid()));
  EXPECT_TRUE(IsValidSid(user));

  alignas(8) BYTE group[76];
  ASSERT_TRUE(GetTokenInformation(token, TokenPrimaryGroup, group, sizeof(group), &needed));
  EXPECT_EQ(SidText(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(group)->PrimaryGroup),
            "S-1-22-2-" + std::to_string(getegid()));

  TOKEN_TYPE type;
  ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof(type), &needed));
  EXPECT_EQ(type, TokenPrimary);
  TOKEN_APPCONTAINER_INFORMATION container;
  ASSERT_TRUE(
      GetTokenInformation(token, TokenAppContainerSid, &container, sizeof(container), &needed));
  // The query succeeds and answers null, which says that the process is in no app container.
  EXPECT_EQ(container.TokenAppContainer, nullptr);
  EXPECT_TRUE(CloseHandle(token));
}

TEST(WinpalToken, AccessAndOwnersAreChecked) {
  HANDLE token = nullptr;
  // The token is opened without TOKEN_QUERY, so the handle is good but the query is denied. Once
  // it is closed, the same query fails for the handle instead.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
  TOKEN_TYPE type;
  DWORD needed;
  EXPECT_FALSE(GetTokenInformation(token, TokenType, &type, sizeof(type), &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(GetTokenInformation(token, TokenType, &type, sizeof(type), &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The thread is not impersonating anyone, so it has no token of its own, and the call does not
  // fall back to the process token.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(WinpalSid, WellKnownSids) {
  struct Case {
    WELL_KNOWN_SID_TYPE mType;
    const char* mText;
  };
  const Case kCases[] = {{WinLocalSystemSid, "S-1-5-18"},
                         {WinBuiltinAdministratorsSid, "S-1-5-32-544"},
                         {WinBuiltinUsersSid, "S-1-5-32-545"},
                         {WinBuiltinAnyPackageSid, "S-1-15-2-1"}};
  for (const Case& c : kCases) {
    alignas(8) BYTE sid[SECURITY_MAX_SID_SIZE];
    // Four bytes are too few for any SID, whose fixed part alone takes 8. The failing call writes
    // the needed size back, and the second call relies on that value.
    DWORD size = 4;
    EXPECT_FALSE(CreateWellKnownSid(c.mType, nullptr, sid, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    DWORD needed = size;
    ASSERT_TRUE(CreateWellKnownSid(c.mType, nullptr, sid, &size));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(GetLengthSid(sid), size);
    EXPECT_EQ(SidText(sid), c.mText);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)),
              std::u16string(c.mText, c.mText + strlen(c.mText)));
    // The conversion allocates the string, and the caller frees it with LocalFree.
    LocalFree(text);
  }
  // The first byte is the revision, and 9 is not a valid one.
  BYTE invalid[8] = {9};
  LPWSTR text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidW(invalid, &text));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
}

TEST(WinpalAcl, EntriesFillTheListUntilItIsFull) {
  alignas(8) BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));  // 16 bytes
  // Header (8) plus two entries of 8 + 16 bytes.
  alignas(8) BYTE buffer[56];
  PACL acl = reinterpret_cast<PACL>(buffer);
  EXPECT_FALSE(InitializeAcl(acl, sizeof(buffer), 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
  ASSERT_TRUE(InitializeAcl(acl, sizeof(buffer), ACL_REVISION));
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, sid));
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, sid));
  // The header and two entries use 8 + 24 + 24 = 56 bytes, the whole buffer, so a third entry has
  // no room and the count stays at 2.
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, sid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
  EXPECT_EQ(acl->AceCount, 2);
  BYTE bad[8] = {9, 1};
  // The list is still full, yet the error names the SID, so the SID is checked before the space.
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
}

TEST(WinpalAcl, SetEntriesMakesOneAllowEntryEachWithItsInheritance) {
  alignas(8) BYTE users[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(users);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  // The previous call replaced the size with the length of the SID it wrote, so the full room is
  // stated again.
  size = sizeof(system);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
  EXPLICIT_ACCESS_W entries[2] = {};
  entries[0] = {0x1F01FF,
                SET_ACCESS,
                SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                {nullptr, 0, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, reinterpret_cast<LPWSTR>(users)}};
  entries[1] = {0x10,
                GRANT_ACCESS,
                0,
                {nullptr, 0, TRUSTEE_IS_SID, TRUSTEE_IS_USER, reinterpret_cast<LPWSTR>(system)}};
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(2, entries, nullptr, &acl), DWORD(ERROR_SUCCESS));
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->AceCount, 2);
  // The list header takes 8 bytes. The Users SID has two sub-authorities and takes 16, the system
  // SID has one and takes 12, and each entry adds 8 of its own, which makes 8 + 24 + 20 = 52.
  EXPECT_EQ(acl->AclSize, 8 + (8 + 16) + (8 + 12));
  const BYTE* first = reinterpret_cast<const BYTE*>(acl) + 8;
  // Byte 1 of an entry holds its inheritance flags: objects (1) and containers (2) together give
  // 3.
  EXPECT_EQ(first[1], 3);
  EXPECT_EQ(first[24 + 1], 0);
  DWORD mask;
  // The second entry starts 24 bytes after the first, and its mask follows a 4-byte entry header.
  memcpy(&mask, first + 24 + 4, sizeof(mask));
  EXPECT_EQ(mask, 0x10u);
  LocalFree(acl);

  // Only new lists of SID entries that allow.
  PACL previous = reinterpret_cast<PACL>(users);
  EXPECT_EQ(SetEntriesInAclW(2, entries, previous, &acl), DWORD(ERROR_INVALID_PARAMETER));
  // With no previous list passed any more, the access mode alone must cause the refusal.
  entries[1].grfAccessMode = NOT_USED_ACCESS;
  EXPECT_EQ(SetEntriesInAclW(2, entries, nullptr, &acl), DWORD(ERROR_INVALID_PARAMETER));
  // The variable still held the address of the list freed above, so null shows that a refused call
  // clears the output.
  EXPECT_EQ(acl, nullptr);
}

TEST(WinpalSecurityDescriptor, HoldsItsPartsAndChecksThem) {
  SECURITY_DESCRIPTOR descriptor;
  EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  alignas(8) BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size));
  alignas(8) BYTE aclBuffer[64];
  PACL acl = reinterpret_cast<PACL>(aclBuffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, sid, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorGroup(&descriptor, sid, TRUE));
  // The owner was set as not defaulted and adds no bit. The present DACL and the defaulted group
  // add one each.
  EXPECT_EQ(descriptor.Control, SE_DACL_PRESENT | SE_GROUP_DEFAULTED);
  EXPECT_EQ(descriptor.Dacl, acl);
  EXPECT_TRUE(IsValidSecurityDescriptor(&descriptor));
  sid[0] = 7;  // the owner is no SID any more
  // The owner is kept as a pointer, so changing the caller's buffer changes the descriptor. The
  // SID and list buffers must therefore outlive it.
  EXPECT_FALSE(IsValidSecurityDescriptor(&descriptor));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  SECURITY_DESCRIPTOR uninitialised = {};
  EXPECT_FALSE(SetSecurityDescriptorOwner(&uninitialised, sid, FALSE));
}

TEST(WinpalSid, OnlyTheRootUserIsAnAdministrator) {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(admins);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  size = sizeof(users);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  BOOL member = TRUE;
  // A null token stands for the caller's own identity.
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  // The expected answer depends on who runs the test: true for root and false for other users.
  EXPECT_EQ(member != FALSE, geteuid() == 0);
  // Set back to TRUE so that the FALSE expected next must come from the call.
  member = TRUE;
  ASSERT_TRUE(CheckTokenMembership(nullptr, users, &member));
  EXPECT_FALSE(member);
  // A revision of 0 makes this no valid SID, and the call fails instead of answering that the user
  // is no member.
  BYTE broken[8] = {};
  EXPECT_FALSE(CheckTokenMembership(nullptr, broken, &member));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SID));
}

}  // namespace


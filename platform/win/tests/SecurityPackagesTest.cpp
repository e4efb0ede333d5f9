// The SSPI stand-in: a host without packages, and a provider installed through HostSettings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/win/core/HostSettings.h"
#include "platform/win/secur32.h"

namespace {

// Calls the SSPI entry points first with no provider and then with one that fills a single slot.
// The provider is a setting for the whole process, so each test sets the state it needs, and the
// second removes its local provider before that goes out of scope.
int gQueries = 0;
// The block comes from calloc and passes to the caller, who releases it through FreeContextBuffer.
SECURITY_STATUS ScriptedQuery(const WCHAR*, SecPkgInfoW** aInfo) {
  ++gQueries;
  *aInfo = static_cast<SecPkgInfoW*>(calloc(1, sizeof(SecPkgInfoW)));
  (*aInfo)->cbMaxToken = 12000;
  return SEC_E_OK;
}

TEST(SecurityPackages, NoPackagesWithoutAProvider) {
  winpal::SetSspiProvider(nullptr);
  // Starts as a non-null value that is never dereferenced, so the null check below proves that a
  // failing query clears the output.
  SecPkgInfoW* info = reinterpret_cast<SecPkgInfoW*>(1);
  EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND,
            QuerySecurityPackageInfoW(reinterpret_cast<const WCHAR*>(u"Negotiate"), &info));
  EXPECT_EQ(nullptr, info);
  CredHandle cred = {0, 0};
  TimeStamp expiry = 0;
  EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND,
            AcquireCredentialsHandleW(nullptr, reinterpret_cast<const WCHAR*>(u"Kerberos"),
                                      SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                      &cred, &expiry));
  // The failed acquire left no usable credentials, so each call that takes this handle must refuse
  // it.
  EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&cred));
  EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&cred));
  SecPkgContext_Sizes sizes;
  EXPECT_EQ(SEC_E_INVALID_HANDLE, QueryContextAttributesW(&cred, SECPKG_ATTR_SIZES, &sizes));
}

TEST(SecurityPackages, TheTableReachesTheProvider) {
  winpal::SspiProvider provider;
  // Only this slot is filled, which lets one test cover both a call that is passed on and one that
  // is not.
  provider.queryPackageInfo = ScriptedQuery;
  winpal::SetSspiProvider(&provider);
  SecurityFunctionTableW* table = InitSecurityInterfaceW();
  ASSERT_TRUE(table);
  SecPkgInfoW* info = nullptr;
  ASSERT_EQ(SEC_E_OK,
            table->QuerySecurityPackageInfoW(reinterpret_cast<const WCHAR*>(u"NTLM"), &info));
  EXPECT_EQ(12000u, info->cbMaxToken);
  EXPECT_EQ(SEC_E_OK, table->FreeContextBuffer(info));  // no slot: freed here
  // Shows that the table call reached the scripted function, and only once.
  EXPECT_EQ(1, gQueries);
  // A slot the provider leaves empty answers as without packages.
  CredHandle cred = {0, 0};
  EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND,
            table->AcquireCredentialsHandleW(nullptr, nullptr, SECPKG_CRED_OUTBOUND, nullptr,
                                             nullptr, nullptr, nullptr, &cred, nullptr));
  winpal::SetSspiProvider(nullptr);
}

}  // namespace

/*
 * Loads the built libwardlock3.so at run time and looks names up in it, so the subject is the
 * library's dynamic symbol table and not code linked into the test. The fixture opens the library
 * before each test and closes it afterwards. The tests check that the public C names can be found,
 * that an internal C++ helper cannot, and that SQLite is reachable through the same handle.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

class WardlockLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves function references at load time, so an unresolved one fails here with the
    // dlerror text and not at a later call. RTLD_LOCAL keeps the library's symbols out of global
    // lookup, so names must be found through mHandle.
    mHandle = dlopen(VORNIX_DIST_DIR "/libwardlock3.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(mHandle, nullptr) << dlerror();
  }
  void TearDown() override { dlclose(mHandle); }
  void* mHandle = nullptr;
};

TEST_F(WardlockLibraryTest, ExportsTheRuntimeAndSecurityNames) {
  const char* kNames[] = {
      "KT_GetEnv",
      "KT_SetEnv",
      "KT_Now",
      "KT_ExplodeTime",
      "KT_GMTParameters",
      "KT_IntervalNow",
      "KT_IntervalToMicroseconds",
      "KT_CreateThread",
      "KT_JoinThread",
      "KT_GetCurrentThread",
      "KT_GetThreadName",
      "KT_SetCurrentThreadName",
      "KT_SetThreadPriority",
      "KT_NewThreadPrivateIndex",
      "KT_GetThreadPrivate",
      "KT_SetThreadPrivate",
      "KT_GetNumberOfProcessors",
      "KT_NewLock",
      "KT_Lock",
      "KT_Unlock",
      "KT_DestroyLock",
      "KT_NewMonitor",
      "KT_EnterMonitor",
      "KT_ExitMonitor",
      "KT_Wait",
      "KT_Notify",
      "KT_NotifyAll",
      "KT_DestroyMonitor",
      "KT_GetError",
      "KT_GetOSError",
      "KT_SetError",
      "KT_ErrorToName",
      "KT_dtoa",
      "KT_strtod",
      "KL_strcmp",
      "KL_strncasecmp",
      "KT_GetSystemInfo",
      "KT_GetPageSize",
      "KT_GetPageShift",
      "KT_GetMemMapAlignment",
      "KT_GetPhysicalMemorySize",
      "Wardlock_Init",
      "Wardlock_Shutdown",
      "Wardlock_IsInitialized",
      "WARDLOCK_IsInitialized",
      "SSL_ClearSessionCache",
      "PK11_GetInternalSlot",
      "PK11_FreeSlot",
      "PK11_GenerateRandomOnSlot",
      "PK11_ImportSymKey",
      "PK11_Encrypt",
      "PK11_Decrypt",
      "PK11_GetNextSymKey",
      "PK11_FreeSymKey",
      "PK11_CreateDigestContext",
      "PK11_DigestBegin",
      "PK11_DigestOp",
      "PK11_DigestFinal",
      "PK11_DestroyContext",
      "PK11_CreateAEADContext",
      "PK11_AEADOp",
      "PK11_DestroyAEADContext",
      "PK11_Derive",
      "PK11_ExtractKeyValue",
      "Wardlock_NoDB_Init",
      "PK11_ImportX25519PrivateKey",
      "SECKEY_ConvertToPublicKey",
      "SECKEY_DestroyPublicKey",
      "SECKEY_DestroyPrivateKey",
      "PK11_HPKE_ValidateParameters",
      "PK11_HPKE_NewContext",
      "PK11_HPKE_DestroyContext",
      "PK11_HPKE_SetupS",
      "PK11_HPKE_SetupR",
      "PK11_HPKE_GetEncapPubKey",
      "PK11_HPKE_Seal",
      "PK11_HPKE_Open",
      "PK11_HPKE_ExportSecret",
      "PK11_HPKE_Serialize",
      "PK11_HPKE_Deserialize",
  };
  for (const char* name : kNames) {
    // EXPECT lets the loop go on, so one run lists every missing name.
    EXPECT_NE(dlsym(mHandle, name), nullptr) << name;
  }
  // The two spellings must be one function at one address, not two copies.
  EXPECT_EQ(dlsym(mHandle, "WARDLOCK_IsInitialized"), dlsym(mHandle, "Wardlock_IsInitialized"));
}

TEST_F(WardlockLibraryTest, ExportsTheFileAndLibraryCalls) {
  const char* kNames[] = {
      "KT_ImportFile",
      "KT_Close",
      "KT_Read",
      "KT_Write",
      "KT_Seek64",
      "KT_GetOpenFileInfo64",
      "KT_FileDesc2NativeHandle",
      "KT_SetFileDescAppend",
      "KT_LoadLibraryWithFlags",
      "KT_FindSymbol",
      "KT_FindFunctionSymbol",
      "KT_UnloadLibrary",
  };
  for (const char* name : kNames) {
    EXPECT_NE(dlsym(mHandle, name), nullptr) << name;
  }
}

TEST_F(WardlockLibraryTest, KeepsItsHelpersPrivate) {
  // This is the mangled form of wardlock::detail::ErrorFromErrno(int). It encodes the namespace
  // and parameter type, so it must be updated whenever the function is renamed, moved or given
  // another signature; otherwise the lookup returns null for the wrong reason.
  EXPECT_EQ(dlsym(mHandle, "_ZN8wardlock6detail14ErrorFromErrnoEi"), nullptr);
}

TEST_F(WardlockLibraryTest, CarriesSQLite) {
  using VersionFn = int (*)();
  // A lookup through a dlopen handle also searches the libraries it depends on, so SQLite may be
  // built in or linked as a dependency.
  auto version = reinterpret_cast<VersionFn>(dlsym(mHandle, "sqlite3_libversion_number"));
  ASSERT_NE(version, nullptr) << "SQLite must be reachable through libwardlock3.so";
  // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so this accepts any
  // version 3.
  EXPECT_GE(version(), 3000000);
  EXPECT_NE(dlsym(mHandle, "sqlite3_open_v2"), nullptr);
}

}  // namespace

// The loader: libraries beside the program, pseudo-modules, module file names.
#include <gtest/gtest.h>

#include <string>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

using AnswerFunction = int (*)();

// FARPROC is untyped; callers cast it back to the function's real type.
template <class T>
T As(FARPROC aAddress) {
  // The target type is not checked against the function at all, so T must match its real
  // signature; a call through a wrong type is undefined behaviour.
  return reinterpret_cast<T>(reinterpret_cast<void*>(aAddress));
}

TEST(WinpalLoader, DllNameLoadsTheSharedObjectBesideTheProgram) {
  HMODULE module = LoadLibraryW(u"winpal_testmodule.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  auto answer = As<AnswerFunction>(GetProcAddress(module, "WinpalTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(module, "NoSuchFunction"), nullptr);
  // The error is read straight after the lookup that failed, since a later call may replace the
  // thread's last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // A loaded module is found by name without a new reference.
  EXPECT_EQ(GetModuleHandleW(u"winpal_testmodule.dll"), module);
  EXPECT_EQ(GetModuleHandleA("winpal_testmodule.dll"), module);
  EXPECT_EQ(GetModuleHandleA("ntdll.dll"), GetModuleHandleW(u"ntdll.dll"));
  EXPECT_EQ(GetModuleHandleA("winpal_no_such_library.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  WCHAR path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::u16string name(path, length);
  EXPECT_EQ(name.substr(0, 3), u"C:\\");
  // The file name starts at the last backslash. What comes back is the shared object's own name,
  // so a request for winpal_testmodule.dll ends as libwinpal_testmodule.so, with a prefix and
  // another extension.
  EXPECT_EQ(name.substr(name.rfind(u'\\')), u"\\libwinpal_testmodule.so");

  // A second load gives the same handle but adds a reference. Freeing it once therefore leaves the
  // module findable by name, and the last FreeLibrary balances the first load.
  HMODULE again = LoadLibraryW(u"winpal_testmodule.dll");
  EXPECT_EQ(again, module);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(GetModuleHandleW(u"winpal_testmodule.dll"), module);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(WinpalLoader, MissingLibrariesFailWithModNotFound) {
  // A bare name, a full path with a drive letter and a third unknown library must all fail with
  // the same error, so callers need only one check.
  const char16_t* names[] = {u"winpal_no_such_library.dll", u"C:\\no\\such\\dir\\x.dll",
                             u"kelcom.dll"};
  for (const char16_t* name : names) {
    EXPECT_EQ(LoadLibraryW(name), nullptr);
    // The name is converted first because a char16_t string would not print as text in the failure
    // message.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << winpal::Utf16ToHost(name);
  }
  // The failed load above must leave nothing behind that a lookup by name could find.
  EXPECT_EQ(GetModuleHandleW(u"kelcom.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(WinpalLoader, PseudoModulesExportOnlyTheLateBoundNamesAndHookTargets) {
  // The rows with false are modules that load although the named function is absent, so a caller
  // that binds late sees a null address and not a missing library. The KERNEL32 row has neither
  // the usual case nor the extension.
  const struct {
    const char16_t* mModule;
    const char* mName;
    bool mPresent;
  } cases[] = {
      {u"kernel32.dll", "GetCurrentThreadStackLimits", true},
      {u"KERNEL32", "PrefetchVirtualMemory", true},
      {u"kernel32.dll", "IsWow64Process2", true},
      {u"kernel32.dll", "GetCurrentPackageId", true},
      {u"kernel32.dll", "GetCurrentPackageFamilyName", true},
      {u"kernel32.dll", "QueryDosDeviceW", true},
      {u"kernel32.dll", "SetUnhandledExceptionFilter", false},
      {u"kernelbase.dll", "VirtualAlloc2", false},
      {u"user32.dll", "SendMessageTimeoutW", false},
      {u"api-ms-win-core-sysinfo-l1-2-6.dll", "IsUserCetAvailableInEnvironment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    HMODULE module = LoadLibraryW(c.mModule);
    // This stops the whole test, because the lookups below mean nothing without a module.
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetModuleHandleW(c.mModule), module);
    FARPROC address = GetProcAddress(module, c.mName);
    EXPECT_EQ(address != nullptr, c.mPresent);
    if (!c.mPresent) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    // Each round gives back the reference it took, so the rows do not depend on one another.
    EXPECT_TRUE(FreeLibrary(module));
  }

  // The late-bound functions answer as the system expects.
  HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
  using PackageIdFunction = LONG (*)(UINT32*, BYTE*);
  // The kernel32 handle was looked up after the loop had freed its loads, so the pseudo-module has
  // to stay present without a reference held by this test.
  auto packageId = As<PackageIdFunction>(GetProcAddress(kernel32, "GetCurrentPackageId"));
  UINT32 length = 0;
  // A zero length with a null buffer is the usual way to ask for the size. A process without
  // package identity gets the error at once, before any size matters.
  EXPECT_EQ(packageId(&length, nullptr), APPMODEL_ERROR_NO_PACKAGE);
  using Wow64Function = BOOL (*)(HANDLE, USHORT*, USHORT*);
  auto wow64 = As<Wow64Function>(GetProcAddress(kernel32, "IsWow64Process2"));
  // Both start values differ from the expected ones, so the call must write both. An unknown
  // process machine means the process does not run under WOW64.
  USHORT process = 1, native = 0;
  ASSERT_TRUE(wow64(GetCurrentProcess(), &process, &native));
  EXPECT_EQ(process, IMAGE_FILE_MACHINE_UNKNOWN);
  EXPECT_EQ(native, IMAGE_FILE_MACHINE_AMD64);
}

TEST(WinpalLoader, ModuleFileNameBufferSizes) {
  WCHAR full[1024];
  DWORD length = GetModuleFileNameW(nullptr, full, 1024);
  // The drive prefix alone is three characters, so a longer result proves that something follows
  // it.
  ASSERT_GT(length, 3u);
  std::u16string program(full, length);
  EXPECT_EQ(program.substr(0, 3), u"C:\\");
  EXPECT_NE(program.find(u"winpal_process_tests"), std::u16string::npos);

  // The size counts the terminator but the result does not. For a name of 20 characters, size 21
  // returns 20 with no error, while size 20 also returns 20 but cuts the text and sets the error;
  // only the error tells them apart.
  const struct {
    const char* mName;
    DWORD mSize;
    DWORD mResult;
    DWORD mError;
  } cases[] = {
      {"room for the terminator", length + 1, length, 0},
      {"no room for the terminator", length, length, ERROR_INSUFFICIENT_BUFFER},
      {"far too small", 4, 4, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    WCHAR buffer[1024];
    // The last error is cleared so that the fitting row can show that success leaves it at zero.
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, c.mSize), c.mResult);
    EXPECT_EQ(GetLastError(), c.mError);
    // Truncated or not, the text is terminated and a prefix of the full name.
    std::u16string text(buffer);
    // One place goes to the terminator when the name is cut: size 4 leaves three characters.
    EXPECT_EQ(text.size(), c.mSize > length ? length : c.mSize - 1);
    EXPECT_EQ(program.compare(0, text.size(), text), 0);
  }
}

// A program path set in the host settings is what the program's own module reports, in Windows
// form; clearing it gives the running executable back. Other modules are not affected.
TEST(WinpalLoader, ProgramPathHostSettingNamesTheProgram) {
  WCHAR before[1024];
  DWORD beforeLength = GetModuleFileNameW(nullptr, before, 1024);
  ASSERT_GT(beforeLength, 0u);
  winpal::SetProgramPath("/opt/browser/dist/orlest");
  WCHAR chosen[1024];
  DWORD length = GetModuleFileNameW(nullptr, chosen, 1024);
  EXPECT_EQ(std::u16string(chosen, length), u"C:\\opt\\browser\\dist\\orlest");
  HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
  if (kernel) {
    WCHAR library[1024];
    DWORD libraryLength = GetModuleFileNameW(kernel, library, 1024);
    EXPECT_EQ(std::u16string(library, libraryLength).find(u"orlest"), std::u16string::npos);
  }
  // The setting outlives the test body. Left in place, it would make ModuleFileNameBufferSizes
  // fail if that ran later, as it looks for the real executable's name.
  winpal::SetProgramPath(std::nullopt);
  WCHAR after[1024];
  DWORD afterLength = GetModuleFileNameW(nullptr, after, 1024);
  EXPECT_EQ(std::u16string(after, afterLength), std::u16string(before, beforeLength));
}

TEST(WinpalLoader, CombaseExportsTheLateBoundComEntryPoints) {
  HMODULE combase = LoadLibraryW(u"combase.dll");
  ASSERT_NE(combase, nullptr);
  for (const char* name : {"CoInitializeEx", "CoUninitialize", "CoCreateInstance", "CoTaskMemFree",
                           "CoGetApartmentType", "CoInitializeSecurity",
                           "CoIncrementMTAUsage"}) {
    EXPECT_NE(GetProcAddress(combase, name), nullptr) << name;
  }
  // The matching decrement is not exported although the increment is, so callers have to check
  // each address separately.
  EXPECT_EQ(GetProcAddress(combase, "CoDecrementMTAUsage"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The utility processes' start-up preload.
  EXPECT_NE(LoadLibraryW(u"winmm.dll"), nullptr);
}

TEST(WinpalLoader, SystemDirectorySearchFindsOnlyBuiltInModules) {
  EXPECT_EQ(LoadLibraryExW(u"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
            LoadLibraryW(u"combase.dll"));
  // A library beside the program is not a system library.
  EXPECT_EQ(LoadLibraryExW(u"winpal_testmodule.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // Being a system library on Windows is not enough: a name that is not built in here is refused
  // even with the system search flag.
  EXPECT_EQ(LoadLibraryExW(u"dwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // The same module loads with the other flag above, so the error here is about the flag value and
  // not about a missing library.
  EXPECT_EQ(LoadLibraryExW(u"combase.dll", nullptr, 0x00000008u), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

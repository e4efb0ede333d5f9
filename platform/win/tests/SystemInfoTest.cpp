// Processor topology, versions, locale and debugging queries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/kernel32.h"
#include "platform/win/posix/ProcShared.h"

namespace {

// Points the processor queries at a recorded CPU tree, so the expected topology does not depend on
// the machine running the tests. The root is kept outside the fixture object and would carry over
// into later tests, which is why TearDown sets it again.
class FixtureCpuTree : public testing::Test {
 protected:
  void SetUp() override {
    winpal::proc::SetSysfsCpuRootForTesting(VORNIX_TEST_DATA_DIR "/cpu-2core-smt");
  }
  void TearDown() override { winpal::proc::SetSysfsCpuRootForTesting(""); }
};

TEST(WinpalSystemInfo, PageSizeGranularityAndProcessors) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  // The granularity is fixed at 64 KiB and is separate from the page size, which is compared with
  // what the running system reports.
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
  SYSTEM_INFO native;
  GetNativeSystemInfo(&native);
  EXPECT_EQ(native.wProcessorRevision, info.wProcessorRevision);
  EXPECT_EQ(native.wProcessorLevel, info.wProcessorLevel);
}

TEST_F(FixtureCpuTree, LogicalProcessorInformationSizeProtocol) {
  // The recorded tree gives 11 records: 2 cores, 1 package, 7 caches and one of another
  // relationship, which the topology test does not count.
  const DWORD kNeeded = 11 * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
  const struct {
    DWORD mLength;
    // The length goes in as capacity and comes back as the size of the data. One byte too few must
    // fail as a whole, without a partial result. With 1024 bytes the call succeeds, and the length
    // shrinks to the 11 records actually written.
    bool mOk;
  } cases[] = {{0, false}, {kNeeded - 1, false}, {kNeeded, true}, {1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mLength);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> buffer(32);
    DWORD length = c.mLength;
    BOOL ok = GetLogicalProcessorInformation(c.mLength ? buffer.data() : nullptr, &length);
    EXPECT_EQ(ok, c.mOk ? TRUE : FALSE);
    EXPECT_EQ(length, kNeeded);
    if (!c.mOk) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
  }
}

TEST_F(FixtureCpuTree, LogicalProcessorInformationRecordsTheTopology) {
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION records[32];
  DWORD length = sizeof(records);
  ASSERT_TRUE(GetLogicalProcessorInformation(records, &length));
  // Read the way the system information service reads it.
  int cores = 0, packages = 0, caches = 0;
  DWORD level2 = 0, level3 = 0;
  std::vector<ULONG_PTR> coreMasks;
  // The returned length is in bytes and covers only the records written. Dividing by the record
  // size keeps the loop away from the unfilled rest of the array.
  for (DWORD i = 0; i < length / sizeof(records[0]); ++i) {
    const auto& r = records[i];
    if (r.Relationship == RelationProcessorCore) {
      ++cores;
      coreMasks.push_back(r.ProcessorMask);
      EXPECT_EQ(r.ProcessorCore.Flags, 1);
    } else if (r.Relationship == RelationCache) {
      ++caches;
      EXPECT_EQ(r.Cache.LineSize, 64);
      // Sizes are in bytes, and the shift by 10 turns them into KiB, so the 12288 expected for
      // level 3 is 12 MiB. When a level has several records the last one read is kept.
      if (r.Cache.Level == 2) level2 = r.Cache.Size >> 10;
      if (r.Cache.Level == 3) level3 = r.Cache.Size >> 10;
    } else if (r.Relationship == RelationProcessorPackage) {
      ++packages;
      EXPECT_EQ(r.ProcessorMask, 0xFu);
    }
  }
  EXPECT_EQ(cores, 2);
  // Each bit is one logical processor. 0x3 covers processors 0 and 1, 0xC covers 2 and 3, so each
  // core has two threads, as its flag of 1 also says. Together they make up the package mask 0xF.
  EXPECT_EQ(coreMasks, (std::vector<ULONG_PTR>{0x3, 0xC}));
  EXPECT_EQ(packages, 1);
  EXPECT_EQ(caches, 7);
  EXPECT_EQ(level2, 1280u);
  EXPECT_EQ(level3, 12288u);
}

TEST_F(FixtureCpuTree, CpuSetsSeparateFastAndSlowCores) {
  ULONG length = 0;
  // The first call passes no buffer and only learns the size in bytes. The assertion on that size
  // also protects the fixed array of four below, since the second call is told it may fill that
  // many bytes.
  EXPECT_FALSE(GetSystemCpuSetInformation(nullptr, 0, &length, GetCurrentProcess(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(length, 4 * sizeof(SYSTEM_CPU_SET_INFORMATION));
  SYSTEM_CPU_SET_INFORMATION sets[4];
  ASSERT_TRUE(GetSystemCpuSetInformation(sets, length, &length, GetCurrentProcess(), 0));
  // A higher class means a faster core, so processors 0 and 1 are the fast ones.
  const BYTE expected[] = {1, 1, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sets[i].Type, 0u);
    EXPECT_NE(sets[i].CpuSet.Id, 0u);
    EXPECT_EQ(sets[i].CpuSet.EfficiencyClass, expected[i]) << i;
  }
}

TEST_F(FixtureCpuTree, MissingTopologyFails) {
  // Replaces the root chosen by SetUp. With no buffer and a length of 0 a readable tree would give
  // ERROR_INSUFFICIENT_BUFFER, so ERROR_NOT_SUPPORTED shows that the topology itself could not be
  // read.
  winpal::proc::SetSysfsCpuRootForTesting("/nonexistent/cpu");
  DWORD length = 0;
  EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(WinpalVersion, ReportsWindows10Build19045) {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 19045u);
  EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  // The caller states the size of its structure, and the call relies on it before writing. The
  // full structure takes 276 bytes (five DWORDs and 128 two-byte characters), so 100 is refused.
  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(WinpalVersion, VerifyVersionInfoAsTheWindows10BuildCheckCallsIt) {
  const struct {
    DWORD mMajor, mMinor, mBuild;
    bool mAtLeast;
  } cases[] = {
      {10, 0, 17763, true}, {10, 0, 19045, true}, {10, 0, 22000, false},
      {6, 3, 9600, true},   {11, 0, 0, false},    {10, 1, 0, false},
  };
  for (const auto& c : cases) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = c.mMajor;
    info.dwMinorVersion = c.mMinor;
    info.dwBuildNumber = c.mBuild;
    DWORD mask = VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER | VER_SERVICEPACKMAJOR |
                 VER_SERVICEPACKMINOR;
    ULONGLONG conditions = 0;
    for (DWORD type : {VER_MAJORVERSION, VER_MINORVERSION, VER_BUILDNUMBER, VER_SERVICEPACKMAJOR,
                       VER_SERVICEPACKMINOR}) {
      // Each call adds the condition for one field to those already collected, so the result has
      // to be fed back in. Every field named in the mask gets a condition here; the service pack
      // fields are compared with the zeros from the initialiser.
      conditions = VerSetConditionMask(conditions, type, VER_GREATER_EQUAL);
    }
    BOOL ok = VerifyVersionInfoW(&info, mask, conditions);
    EXPECT_EQ(ok, c.mAtLeast ? TRUE : FALSE) << c.mMajor << "." << c.mMinor << "." << c.mBuild;
    if (!c.mAtLeast) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    }
  }
}

// Clears the locale variables before each test so that the settings of the host cannot leak in,
// and puts them back afterwards. Entry i of mSaved belongs to entry i of kNames, so both loops
// must keep the same order.
class LocaleEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      // The flag records whether the variable existed, because an unset variable and an empty one
      // would otherwise look the same when restored. The text is copied before unsetenv, which may
      // invalidate the pointer from getenv.
      mSaved.emplace_back(value ? value : "", value != nullptr);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < mSaved.size(); ++i) {
      if (mSaved[i].second) {
        setenv(kNames[i], mSaved[i].first.c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, bool>> mSaved;
};

TEST_F(LocaleEnvironment, LanguageAndTerritoryFromTheLocale) {
  const struct {
    const char* mLang;
    LANGID mLanguage;
    const char16_t* mIso2;
  } cases[] = {
      {"de_DE.UTF-8", 0x0407, u"DE"}, {"de_AT.UTF-8", 0x0C07, u"AT"}, {"en_GB", 0x0809, u"GB"},
      {"fr_CA.UTF-8", 0x0C0C, u"CA"}, {"ja_JP.UTF-8", 0x0411, u"JP"}, {"C.UTF-8", 0x0409, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mLang);
    setenv("LANG", c.mLang, 1);
    EXPECT_EQ(GetUserDefaultLangID(), c.mLanguage);
    GEOID geo = GetUserGeoID(GEOCLASS_NATION);
    if (!c.mIso2) {
      EXPECT_EQ(geo, GEOID_NOT_AVAILABLE);
      continue;
    }
    // With no buffer the call returns the size it needs, counted in characters and including the
    // terminator: two letters plus one makes 3.
    int size = GetGeoInfoW(geo, GEO_ISO2, nullptr, 0, 0);
    ASSERT_EQ(size, 3);
    WCHAR iso2[3];
    ASSERT_EQ(GetGeoInfoW(geo, GEO_ISO2, iso2, size, 0), 3);
    EXPECT_EQ(std::u16string(iso2), c.mIso2);
  }
  // LC_ALL wins over LANG.
  setenv("LC_ALL", "it_IT.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0410);
  EXPECT_EQ(GetGeoInfoW(0x1234567, GEO_ISO2, nullptr, 0, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WinpalDebugging, NoDebuggerUnderTheTestRunner) {
  EXPECT_FALSE(IsDebuggerPresent());
  // With no debugger attached the debug strings must go nowhere; in particular they must not end
  // up on standard error.
  testing::internal::CaptureStderr();
  OutputDebugStringW(u"not shown\n");
  OutputDebugStringA("not shown either\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The death test runs the break in a child process, so the SIGTRAP ends that child and the test
  // runner carries on.
  EXPECT_EXIT(DebugBreak(), testing::KilledBySignal(SIGTRAP), "");
}

TEST(WinpalPackages, NeverPackaged) {
  UINT32 length = 0;
  // This call returns its error directly and not through GetLastError. It reports the missing
  // package even for a size query with no buffer.
  EXPECT_EQ(GetCurrentPackageFamilyName(&length, nullptr), APPMODEL_ERROR_NO_PACKAGE);
  // Starts as TRUE so that the check below fails if the call succeeds without writing its answer.
  BOOL wow = TRUE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
  EXPECT_FALSE(wow);
}

}  // namespace

namespace {

// Efficiency classes rank the kernel's CPU capacities (cpufreq only where they are missing);
// cores that are all alike share class 0.
TEST(WinpalCpuSets, EfficiencyClassesFromCapacities) {
  const struct {
    const char* mFixture;
    std::vector<BYTE> mClasses;
  } cases[] = {
      {"/cpu-capacity", {2, 2, 1, 0, 0, 0}},
      {"/cpu-uniform-40", std::vector<BYTE>(40, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mFixture);
    winpal::proc::SetSysfsCpuRootForTesting(std::string(VORNIX_TEST_DATA_DIR) + c.mFixture);
    ULONG length = 0;
    EXPECT_FALSE(GetSystemCpuSetInformation(nullptr, 0, &length, GetCurrentProcess(), 0));
    ASSERT_EQ(length, c.mClasses.size() * sizeof(SYSTEM_CPU_SET_INFORMATION));
    std::vector<SYSTEM_CPU_SET_INFORMATION> sets(c.mClasses.size());
    ASSERT_TRUE(GetSystemCpuSetInformation(sets.data(), length, &length, GetCurrentProcess(), 0));
    for (size_t i = 0; i < sets.size(); ++i) {
      // Identifiers follow the processor order from 0x100 on, so processor 5 has 0x105. None of
      // them is 0.
      EXPECT_EQ(sets[i].CpuSet.Id, 0x100u + i);
      EXPECT_EQ(sets[i].CpuSet.EfficiencyClass, c.mClasses[i]) << i;
    }
  }
  winpal::proc::SetSysfsCpuRootForTesting("");
}

}  // namespace

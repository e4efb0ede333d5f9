// The system-information service: its property bag, the processor record and the cached,
// once-only gatherings on "SystemInfoThread".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "kelcom/services/RegistryKeyHandle.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqSystemInfoService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/CpuFeatures.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::testing {
namespace {

// Widens one char at a time to a UTF-16 unit, which gives the right text for ASCII only.
bqString W(const char* aAscii) {
  bqString text;
  for (const char* c = aAscii; *c; ++c) {
    const char16_t unit = char16_t(*c);
    text.AppendChars(&unit, 1);
  }
  return text;
}

// The constructor hands back a counted bqISystemInfo pointer, so dont_AddRef adopts that reference
// instead of adding a second one. The void pointer must first be cast to the interface that was
// asked for and only then down to the class, since the two addresses may differ.
RefPtr<bqSystemInfoService> NewService() {
  void* raw = nullptr;
  EXPECT_EQ(bqSystemInfoService::ComponentConstructor(bqISystemInfo::kIID, &raw), BQ_OK);
  return RefPtr<bqSystemInfoService>::dont_AddRef(
      static_cast<bqSystemInfoService*>(static_cast<bqISystemInfo*>(raw)));
}

// Asking for a missing key must still succeed; absence shows in the result, not in the return
// code.
bool Has(bqSystemInfoService* aService, const char* aName) {
  bool has = false;
  EXPECT_EQ(aService->HasKey(W(aName), &has), BQ_OK);
  return has;
}

bool Flag(bqSystemInfoService* aService, const char* aName) {
  // Starts as true, so a getter that succeeds without writing fails a check for false.
  bool value = !false;
  EXPECT_EQ(aService->GetPropertyAsBool(W(aName), &value), BQ_OK) << aName;
  return value;
}

// Compares the property bag with values read straight from the host, so the test holds on
// different machines.
TEST(SystemInfoServiceTest, HostFactsArePresentWithTheirTypes) {
  RefPtr<bqSystemInfoService> service = NewService();
  ASSERT_TRUE(service);

  char expected[256];
  // Asserted rather than expected, because the comparison below would otherwise read an
  // uninitialized buffer.
  ASSERT_EQ(KT_GetSystemInfo(KT_SI_SYSNAME, expected, sizeof(expected)), KT_SUCCESS);
  bqCString name;
  EXPECT_EQ(service->GetPropertyAsACString(W("name"), name), BQ_OK);
  EXPECT_STREQ(name.get(), expected);
  // These values depend on the host, so only their presence as strings is checked.
  for (const char* key : {"arch", "version", "build"}) {
    bqCString text;
    EXPECT_EQ(service->GetPropertyAsACString(W(key), text), BQ_OK) << key;
  }

  int32_t pageSize = 0;
  EXPECT_EQ(service->GetPropertyAsInt32(W("pagesize"), &pageSize), BQ_OK);
  EXPECT_EQ(pageSize, int32_t(sysconf(_SC_PAGESIZE)));
  int32_t pageShift = 0;
  EXPECT_EQ(service->GetPropertyAsInt32(W("pageshift"), &pageShift), BQ_OK);
  // The two page properties must agree: a shift of 12 goes with a page size of 4096, for example.
  EXPECT_EQ(1 << pageShift, pageSize);
  uint64_t memory = 0;
  EXPECT_EQ(service->GetPropertyAsUint64(W("memsize"), &memory), BQ_OK);
  EXPECT_EQ(memory, KT_GetPhysicalMemorySize());
  // Starts at 1, so reading 0 proves that the getter wrote the value.
  uint32_t number = 1;
  EXPECT_EQ(service->GetPropertyAsUint32(W("umask"), &number), BQ_OK);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(service->GetPropertyAsUint32(W("archbits"), &number), BQ_OK);
  EXPECT_EQ(number, 64u);

  // SSE and SSE2 belong to the x86-64 baseline and are expected to be true outright. The other x86
  // entries follow the detected CPU features, and the ARM entries must be present but false.
  const struct {
    const char* name;
    bool value;
  } flags[] = {
      {"hasMMX", mmx_enabled},       {"hasSSE", true},
      {"hasSSE2", true},             {"hasSSE3", sse3_enabled},
      {"hasSSSE3", ssse3_enabled},   {"hasSSE4A", sse4a_enabled},
      {"hasSSE4_1", sse4_1_enabled}, {"hasSSE4_2", sse4_2_enabled},
      {"hasAVX", avx_enabled},       {"hasAVX2", avx2_enabled},
      {"hasAES", aes_enabled},       {"hasEDSP", false},
      {"hasARMv6", false},           {"hasARMv7", false},
      {"hasNEON", false},            {"isMinGW", false},
      {"isPackagedApp", false},      {"hasWinPackageId", false},
      {"hasUserCET", false},
  };
  for (const auto& flag : flags) {
    EXPECT_EQ(Flag(service, flag.name), flag.value) << flag.name;
  }
  // Starts non-empty, so the check for an empty string proves that the property overwrote it.
  bqString family(u"x");
  EXPECT_EQ(service->GetPropertyAsAString(W("winPackageFamilyName"), family), BQ_OK);
  EXPECT_TRUE(family.IsEmpty());

  // What this host cannot tell stays absent.
  for (const char* absent : {"registeredAntiVirus", "registeredAntiSpyware", "registeredFirewall",
                             "hasMouse", "hasTouch", "hasPen", "osThemeInfo", "hasSSD"}) {
    EXPECT_FALSE(Has(service, absent)) << absent;
  }
  // The machine model is the registry's, when the host names one.
  widget::RegistryKeyHandle key = widget::RegistryKeyHandle::Open(
      HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation", KEY_READ);
  // Empty both when the key cannot be opened and when the value is missing; the service must leave
  // out winModelId in either case.
  const std::optional<bqString> product =
      key ? key.ReadString(u"SystemProductName", widget::RegistryKeyHandle::kAnyString)
          : std::nullopt;
  EXPECT_EQ(Has(service, "winModelId"), product.has_value());
}

// The fakes read this static and sProcessType at each call, so a test can change the answers after
// the hooks are installed.
int32_t sPointerMetric = 0;
bqresult FakeLookAndFeelInt(int32_t aMetric, int32_t* aValue) {
  // Answers a single metric and fails for the others, so a query for a different one cannot pass
  // by accident.
  if (aMetric != 67) {
    return BQ_ERROR_FAILURE;
  }
  *aValue = sPointerMetric;
  return BQ_OK;
}
bqresult FakeTheme(bqACString& aTheme) {
  aTheme.AssignChars("dark", 4);
  return BQ_OK;
}
uint32_t sProcessType = 0;
uint32_t FakeProcessType() { return sProcessType; }

// Builds one service with process type 0 and one with type 2 under the same fakes, then compares
// what each of them exposes.
TEST(SystemInfoServiceTest, NeighbourFactsFollowTheProcessType) {
  // Both hook tables start as copies of the current ones, so only the members assigned here
  // change.
  SystemInfoHooks hooks = GetSystemInfoHooks();
  hooks.lookAndFeelInt = FakeLookAndFeelInt;
  hooks.describeOsTheme = FakeTheme;
  AutoSeamOverride guard(SystemInfoSeam(), hooks);
  ServicesHooks services = GetServicesHooks();
  services.currentProcessType = FakeProcessType;
  AutoSeamOverride servicesGuard(ServicesSeam(), services);

  // 5 is binary 101: the lowest and third bits are set and the second is clear, matching mouse and
  // pen present and touch reported as false.
  sPointerMetric = 5;  // mouse and pen
  sProcessType = 0;
  RefPtr<bqSystemInfoService> parent = NewService();
  EXPECT_TRUE(Flag(parent, "hasMouse"));
  EXPECT_FALSE(Flag(parent, "hasTouch"));
  EXPECT_TRUE(Flag(parent, "hasPen"));
  bqCString theme;
  EXPECT_EQ(parent->GetPropertyAsACString(W("osThemeInfo"), theme), BQ_OK);
  EXPECT_STREQ(theme.get(), "dark");

  sProcessType = 2;
  RefPtr<bqSystemInfoService> child = NewService();
  // In the child the key is missing altogether, unlike hasTouch in the parent, which is present
  // with the value false.
  EXPECT_FALSE(Has(child, "hasMouse"));
  EXPECT_TRUE(Has(child, "osThemeInfo"));
  // A non-null marker that is never dereferenced; finding null afterwards proves that the failing
  // call cleared the out parameter.
  void* promise = reinterpret_cast<void*>(1);
  EXPECT_EQ(child->GetOsInfo(nullptr, &promise), BQ_ERROR_FAILURE);
  EXPECT_EQ(promise, nullptr);
  // A null out pointer is reported as an invalid argument in the child too, where GetOsInfo fails
  // with the general error.
  EXPECT_EQ(child->GetDiskInfo(nullptr, nullptr), BQ_ERROR_INVALID_ARG);
  sProcessType = 0;
  // Without the script engine the attributes say so.
  EXPECT_EQ(parent->GetProcessInfo(nullptr, &promise), BQ_ERROR_NOT_IMPLEMENTED);
}

// Runs two gatherings at the same time, each into its own record. Both threads are joined before
// the records are read, so the comparison itself needs no lock.
TEST(SystemInfoServiceTest, ProcessInfoIsTheSameFromTwoThreads) {
  ProcessInfo first;
  ProcessInfo second;
  std::thread a([&] { EXPECT_EQ(GatherProcessInfo(first), BQ_OK); });
  std::thread b([&] { EXPECT_EQ(GatherProcessInfo(second), BQ_OK); });
  a.join();
  b.join();
  EXPECT_TRUE(first == second);
  EXPECT_EQ(first.count, int32_t(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(first.cores, 1);
  // Count is in logical processors, so a host with 4 cores of two threads each gives 4 cores and a
  // count of 8.
  EXPECT_LE(first.cores, first.count);
  // No hybrid-core information: every core counts as a performance core.
  EXPECT_EQ(first.pcount, first.cores);
  EXPECT_EQ(first.mcount, 0);
  EXPECT_EQ(first.ecount, 0);
  EXPECT_FALSE(first.isWow64);
  EXPECT_FALSE(first.isWowARM64);
  EXPECT_FALSE(first.isWindowsSMode);
  EXPECT_GE(first.speedMHz, 0);
}

// The expectations need a reported build of exactly 19045: it is the highest build that passes and
// 19046 is already refused. The last two queries lie outside the range already asked about, so
// their answers follow from the earlier ones.
TEST(SystemInfoServiceTest, WindowsBuildBoundsAreRemembered) {
  EXPECT_TRUE(sysinfo::IsWindows10AtLeastBuild(17763));
  EXPECT_TRUE(sysinfo::IsWindows10AtLeastBuild(19045));
  EXPECT_FALSE(sysinfo::IsWindows10AtLeastBuild(19046));
  EXPECT_FALSE(sysinfo::IsWindows10AtLeastBuild(30000));
  EXPECT_TRUE(sysinfo::IsWindows10AtLeastBuild(100));
}

std::atomic<int> sGatherings{0};
void CountingHybridMasks(HybridCoreMasks* aMasks) {
  // Atomic because the hook runs both on the gathering thread and directly on the test thread.
  ++sGatherings;
  *aMasks = HybridCoreMasks{true, 0xF0, 0x0, 0x0F};
}

// Runs the background pools inside the lifetime of the base fixture: they start after its SetUp
// and stop before its TearDown.
class SystemInfoQueryTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  }
  void TearDown() override {
    BackgroundEventTarget::ShutdownBackgroundPools();
    TasksTest::TearDown();
  }
  // Attaches to the promise and runs this thread's events until one of the callbacks has fired.
  // The callbacks are aimed at the current thread, so they could not run if the test merely
  // blocked. A timeout fails the assertion, which returns from Settle but not from the test that
  // called it.
  template <class Promise, class Resolve, class Reject>
  void Settle(Promise* aPromise, Resolve aResolve, Reject aReject) {
    std::atomic<bool> done{false};
    aPromise->Then(
        BQ_GetCurrentThread(), "test",
        [&](typename Promise::ResolveValueType aValue) {
          aResolve(aValue);
          done = true;
        },
        [&](bqresult aError) {
          aReject(aError);
          done = true;
        });
    ASSERT_TRUE(RunEventsUntil([&] { return done.load(); }, 10000));
  }
};

// The processor record is gathered once per service on "SystemInfoThread" and every later
// call shares the one settled promise.
TEST_F(SystemInfoQueryTest, ProcessInfoIsGatheredOnceAndCached) {
  SystemInfoHooks hooks = GetSystemInfoHooks();
  hooks.hybridCoreMasks = CountingHybridMasks;
  AutoSeamOverride guard(SystemInfoSeam(), hooks);
  sGatherings = 0;
  RefPtr<bqSystemInfoService> service = NewService();
  RefPtr<ProcessInfoPromise> first = service->ProcessInfoQuery();
  RefPtr<ProcessInfoPromise> second = service->ProcessInfoQuery();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  // A second gathering made on the test thread through the same hook; it serves as the reference
  // value and accounts for one of the two counted calls.
  ProcessInfo direct;
  ASSERT_EQ(GatherProcessInfo(direct), BQ_OK);
  // The second round attaches to a promise that has already settled and must receive the same
  // record.
  for (int round = 0; round < 2; ++round) {
    Settle(
        first.get(),
        [&](const ProcessInfo& aInfo) {
          EXPECT_TRUE(aInfo == direct);
          // The fake masks 0xF0 and 0x0F have four bits set each, which gives 4 performance and 4
          // efficiency cores whatever the host has.
          EXPECT_EQ(aInfo.pcount, 4);
          EXPECT_EQ(aInfo.ecount, 4);
        },
        [](bqresult) { ADD_FAILURE() << "the processor query never rejects"; });
  }
  // Once on the queue for both rounds and both queries, once directly.
  EXPECT_EQ(sGatherings.load(), 2);
}

// Checks that a service keeps its first outcome, be it a value or a rejection, and that a new
// service gathers afresh.
TEST_F(SystemInfoQueryTest, OsInfoAndCountryAreCachedWithTheirOutcome) {
  RefPtr<bqSystemInfoService> service = NewService();
  RefPtr<OsInfoPromise> os = service->OsInfoQuery();
  ASSERT_TRUE(os);
  EXPECT_EQ(os, service->OsInfoQuery());
  // This host's registry has no install date: the query rejects, and the rejection is kept.
  for (int round = 0; round < 2; ++round) {
    Settle(
        os.get(), [](const OsInfo&) { ADD_FAILURE() << "no install date to read"; },
        [](bqresult aError) { EXPECT_EQ(aError, BQ_ERROR_UNEXPECTED); });
  }

  const char* saved = getenv("LC_ALL");
  // Copied because setenv may invalidate the string getenv returned; afterwards the old pointer is
  // only tested for null.
  const std::string savedValue = saved ? saved : "";
  // Must be set before the query starts, since the gathering reads the locale; the territory part
  // of de_DE.UTF-8 yields DE.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  RefPtr<CountryCodePromise> country = service->CountryCodeQuery();
  Settle(
      country.get(),
      [](const bqAutoStringN<64>& aCode) { EXPECT_TRUE(aCode.EqualsWideCStr(u"DE")); },
      [](bqresult aError) { ADD_FAILURE() << std::hex << uint32_t(aError); });
  EXPECT_EQ(country, service->CountryCodeQuery());
  // The first service already holds DE, so a new one is needed to see the changed locale. The C
  // locale names no territory, hence the rejection.
  RefPtr<bqSystemInfoService> other = NewService();
  setenv("LC_ALL", "C", 1);
  Settle(
      other->CountryCodeQuery().get(), [](const bqAutoStringN<64>&) { ADD_FAILURE(); },
      [](bqresult aError) { EXPECT_EQ(aError, BQ_ERROR_NOT_AVAILABLE); });
  // The environment belongs to the whole process, so later tests would otherwise inherit the C
  // locale. A variable that was unset before is removed again rather than left empty.
  if (saved) {
    setenv("LC_ALL", savedValue.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

}  // namespace
}  // namespace halvane::testing

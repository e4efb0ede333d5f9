// Memory status, the address space, reservations, working sets and heaps.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32.h"

namespace {

TEST(WinpalGlobalMemoryStatus, OnlyTheWindowsRecordLengthIsAccepted) {
  // The record is 64 bytes long, so 63 and 65 miss it by one byte on either side. A longer record
  // is refused just like a shorter one.
  const struct {
    DWORD mLength;
    bool mOk;
  } cases[] = {{0, false}, {63, false}, {65, false}, {sizeof(MEMORYSTATUSEX), true}};
  for (const auto& c : cases) {
    MEMORYSTATUSEX status = {};
    status.dwLength = c.mLength;
    // The last error is cleared so that the accepted row can show it stays zero on success.
    SetLastError(0);
    EXPECT_EQ(GlobalMemoryStatusEx(&status), c.mOk ? TRUE : FALSE) << c.mLength;
    EXPECT_EQ(GetLastError(), c.mOk ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A refused call gives no figures to check, so the comparisons below apply to the accepted
    // length only.
    if (!c.mOk) continue;
    EXPECT_GT(status.ullTotalPhys, 0u);
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    EXPECT_GT(status.ullAvailPageFile, 0u);
    EXPECT_LE(status.dwMemoryLoad, 100u);
    // The total must be strictly larger, since a running process already occupies part of its
    // address space.
    EXPECT_GT(status.ullTotalVirtual, status.ullAvailVirtual);
  }
}

TEST(WinpalGlobalMemoryStatus, InjectedFailureAndSimulatedPageFile) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  // The fault names the function and the error it should set. It is used up by the next call,
  // which is why the query after it can succeed.
  winpal::InjectFault("GlobalMemoryStatusEx", ERROR_GEN_FAILURE);
  EXPECT_EQ(GlobalMemoryStatusEx(&status), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // 199 << 20 is 208,666,624 bytes. Only the available page file is replaced by this figure.
  winpal::SimulateAvailPageFile(199ull << 20);
  ASSERT_EQ(GlobalMemoryStatusEx(&status), TRUE) << "the fault was for one call";
  EXPECT_EQ(status.ullAvailPageFile, 199ull << 20);
  EXPECT_GT(status.ullTotalPhys, 0u) << "the other figures stay real";
  // This drops the simulated page file as well as any pending fault, as the next query shows.
  // Without it the figure could reach later tests in the same process.
  winpal::ClearInjectedFaults();
  ASSERT_EQ(GlobalMemoryStatusEx(&status), TRUE);
  EXPECT_NE(status.ullAvailPageFile, 199ull << 20);
}

TEST(WinpalVirtualQuery, DescribesStackCodeAndFreeSpace) {
  int local = 0;
  MEMORY_BASIC_INFORMATION info;
  // The return value is the number of bytes written, so anything but the full record size counts
  // as failure.
  ASSERT_EQ(VirtualQuery(&local, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
  EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_PRIVATE));
  // The region starts at or below the address asked for, because the answer describes whole pages
  // and not single bytes.
  EXPECT_LE(info.BaseAddress, static_cast<void*>(&local));

  // The function's own address serves as a sample of loaded code, which must read as image memory
  // and not as private memory.
  ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(&VirtualQuery), &info, sizeof(info)),
            sizeof(info));
  EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_IMAGE));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));

  // Nothing is mapped at address zero, so a null pointer is a valid question and its answer is a
  // free region.
  ASSERT_EQ(VirtualQuery(nullptr, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));

  // A record one byte too short is refused outright and not filled in part.
  EXPECT_EQ(VirtualQuery(&local, &info, sizeof(info) - 1), 0u);
  // This address lies above the user half of the x86-64 address space, so no region can describe
  // it and the query fails.
  EXPECT_EQ(
      VirtualQuery(reinterpret_cast<void*>(uintptr_t(0xFFFF800000000000ULL)), &info, sizeof(info)),
      0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WinpalVirtualQuery, WalkFromZeroEndsAndFindsFreeRegions) {
  uintptr_t address = 0;
  SIZE_T largestFree = 0;
  int regions = 0;
  MEMORY_BASIC_INFORMATION info;
  // Each step asks for the address where the last region ended. The walk stops when the query no
  // longer returns a full record, which happens past the end of user space.
  while (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) == sizeof(info)) {
    // Starting exactly at the address asked for means that regions adjoin without gaps or overlap.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress), address);
    // An empty region would keep the walk at the same address.
    ASSERT_GT(info.RegionSize, 0u);
    if (info.State == MEM_FREE && info.RegionSize > largestFree) largestFree = info.RegionSize;
    ++regions;
    uintptr_t next = address + info.RegionSize;
    // If the end of the last region wraps past the top of the address range, the sum is not larger
    // than the start, and going on would begin the walk again.
    if (next <= address) break;
    address = next;
  }
  EXPECT_GT(regions, 3);
  // SIZE_T(1) << 30 is 1 GiB. A 64-bit process should have a free stretch larger than that.
  EXPECT_GT(largestFree, SIZE_T(1) << 30);
}

TEST(WinpalVirtualAlloc, ReserveCommitProtectRelease) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  void* base = VirtualAlloc(nullptr, system.dwAllocationGranularity, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(base, nullptr);
  // The base of a reservation is a multiple of the allocation granularity, which is coarser than
  // the page size on Windows.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % system.dwAllocationGranularity, 0u);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(base, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));

  // The commit chooses its own protection, whatever the reservation was made with, and covers a
  // single page.
  void* page = VirtualAlloc(base, system.dwPageSize, MEM_COMMIT, PAGE_EXECUTE_READ);
  ASSERT_EQ(page, base);
  ASSERT_EQ(VirtualQuery(base, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  // The region ends after one page because the rest of the granule is still only reserved.
  EXPECT_EQ(info.RegionSize, system.dwPageSize);

  DWORD old = 0;
  // Protection works on whole pages, so asking for 16 bytes changes the page that holds them. The
  // old value comes back through the last argument.
  ASSERT_TRUE(VirtualProtect(base, 16, PAGE_EXECUTE_READWRITE, &old));
  EXPECT_EQ(old, static_cast<DWORD>(PAGE_EXECUTE_READ));
  // The write would fault if the page had not really become writable.
  static_cast<unsigned char*>(base)[0] = 0xC3;
  // Passing old twice works because the new protection is passed by value before the call stores
  // the previous one in the same variable.
  ASSERT_TRUE(VirtualProtect(base, 16, old, &old));
  EXPECT_EQ(old, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  EXPECT_TRUE(FlushInstructionCache(GetCurrentProcess(), base, 16));

  // A hint over a range that is taken fails instead of replacing the mapping.
  EXPECT_EQ(VirtualAlloc(base, system.dwAllocationGranularity, MEM_RESERVE, PAGE_NOACCESS),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));

  // A release takes the whole reservation and demands size zero, so a partial size is an error and
  // the region stays as it was.
  EXPECT_FALSE(VirtualFree(base, 16, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  ASSERT_EQ(VirtualQuery(base, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
  // After the release the base no longer belongs to a reservation, so the same call now fails
  // because of the address and not the size.
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));

  // Guard pages are refused, so a caller cannot mistake an ordinary reservation for a guarded one.
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_READWRITE | PAGE_GUARD), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// What the collector's chunk mapping relies on: a reservation at a free hint lands exactly there,
// sub-ranges decommit and recommit zeroed, a reset keeps the pages committed, and one release
// frees the whole region.
TEST(WinpalVirtualAlloc, SubRangesOfAHintedRegion) {
  const size_t kRegion = size_t(1) << 20;
  // Twice the size guarantees an aligned 1 MiB stretch inside the probe. A probe at 0x10010000
  // rounds up to 0x10100000 and ends at 0x10210000, so the stretch up to 0x10200000 fits.
  void* probe = VirtualAlloc(nullptr, 2 * kRegion, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(probe, nullptr);
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(probe) + kRegion - 1) & ~(kRegion - 1);
  // The probe has to go before its range is asked for again, since a hint over a taken range
  // fails.
  ASSERT_TRUE(VirtualFree(probe, 0, MEM_RELEASE));
  auto* base = static_cast<unsigned char*>(VirtualAlloc(
      reinterpret_cast<void*>(aligned), kRegion, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(base), aligned);
  // The non-zero fill makes pages that come back zeroed stand out from pages that kept their
  // contents.
  memset(base, 0x5A, kRegion);

  // This takes pages 4 and 5, bytes 16384 to 24575. They lose their memory but stay part of the
  // reservation.
  ASSERT_TRUE(VirtualFree(base + 4 * 4096, 2 * 4096, MEM_DECOMMIT));
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(base + 4 * 4096, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(VirtualAlloc(base + 4 * 4096, 2 * 4096, MEM_COMMIT, PAGE_READWRITE), base + 4 * 4096);
  // The first and last bytes of the two pages must be zero, while the bytes just outside, 16383
  // and 24576, still hold the fill. The decommit therefore touched exactly its own range.
  EXPECT_EQ(base[4 * 4096], 0);
  EXPECT_EQ(base[6 * 4096 - 1], 0);
  EXPECT_EQ(base[6 * 4096], 0x5A);
  EXPECT_EQ(base[4 * 4096 - 1], 0x5A);

  EXPECT_EQ(VirtualAlloc(base + 8 * 4096, 4096, MEM_RESET, PAGE_READWRITE), base + 8 * 4096);
  // The page can be written straight after the reset with no new commit, unlike the decommitted
  // pages above.
  base[8 * 4096] = 1;
  ASSERT_EQ(VirtualQuery(base + 8 * 4096, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  // A reset must be asked for alone; combined with a commit it is refused.
  EXPECT_EQ(VirtualAlloc(base + 4 * 4096, 4096, MEM_RESET | MEM_COMMIT, PAGE_READWRITE), nullptr);

  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  ASSERT_EQ(VirtualQuery(base, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
  // The free region may be larger than what was released, because it can merge with free space
  // next to it.
  EXPECT_GE(info.RegionSize, kRegion);
}

// What code patching relies on: a program code page reads as committed, executable image memory,
// can be made writable and given its protection back; the whole-process flush succeeds; a
// reservation at a free hint in the lowest 2 GiB lands there.
int PatchableCode(int aValue) { return aValue * 3 + 1; }

TEST(WinpalVirtualProtect, CodePagesBecomeWritableAndBack) {
  auto* code = reinterpret_cast<unsigned char*>(&PatchableCode);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(code, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_IMAGE));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));

  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(code, 16, PAGE_EXECUTE_READWRITE, &old));
  EXPECT_EQ(old, static_cast<DWORD>(PAGE_EXECUTE_READ));
  // Storing the same byte leaves the function unchanged, yet would fault on a read-only page. The
  // volatile access keeps the compiler from dropping the store.
  volatile unsigned char* writable = code;
  writable[0] = writable[0];
  ASSERT_TRUE(VirtualProtect(code, 16, old, &old));
  EXPECT_EQ(old, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
  ASSERT_EQ(VirtualQuery(code, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  // A null address with length zero stands for the whole process.
  EXPECT_TRUE(FlushInstructionCache(GetCurrentProcess(), nullptr, 0));
  // The function still runs after its page was made writable and restored: 2 * 3 + 1 is 7.
  EXPECT_EQ(PatchableCode(2), 7);
}

TEST(WinpalVirtualAlloc, ReservationAtAFreeHintBelow2GiB) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  uintptr_t granularity = system.dwAllocationGranularity;
  void* base = nullptr;
  // Walk up from 1 GiB to the first free granule.
  for (uintptr_t address = uintptr_t(1) << 30; address < (uintptr_t(1) << 31) && !base;) {
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)), sizeof(info));
    // A free region may start inside a granule, so its start is rounded up. With a granularity of
    // 0x10000, 0x40011000 becomes 0x40020000.
    uintptr_t start = (reinterpret_cast<uintptr_t>(info.BaseAddress) + granularity - 1) &
                      ~(granularity - 1);
    // Rounding up can run past the end of a small region, so the whole granule must fit before it
    // is tried.
    if (info.State == MEM_FREE &&
        start + granularity <= reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize) {
      base = VirtualAlloc(reinterpret_cast<void*>(start), granularity, MEM_RESERVE, PAGE_NOACCESS);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(base), start);
    }
    // Going on from the end of the region skips it in one step, whether it was taken or too small.
    address = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(VirtualAlloc(base, system.dwPageSize, MEM_COMMIT, PAGE_EXECUTE_READ), base);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(WinpalVirtualQuery, OtherProcessesAreRefused) {
  MEMORY_BASIC_INFORMATION info;
  int local = 0;
  EXPECT_EQ(VirtualQueryEx(GetCurrentProcess(), &local, &info, sizeof(info)), sizeof(info));
  // A handle other than the current process is refused with its own error, although the address is
  // valid in this process.
  EXPECT_EQ(VirtualQueryEx(reinterpret_cast<HANDLE>(0x7770), &local, &info, sizeof(info)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(WinpalProcessMemory, CountersByRecordSize) {
  // The size passed in selects the record: one that is too small fails, and the two known sizes
  // are echoed back in cb.
  const struct {
    DWORD mSize;
    bool mOk;
    DWORD mWrittenSize;
  } cases[] = {
      {40, false, 0},
      {sizeof(PROCESS_MEMORY_COUNTERS), true, sizeof(PROCESS_MEMORY_COUNTERS)},
      {sizeof(PROCESS_MEMORY_COUNTERS_EX), true, sizeof(PROCESS_MEMORY_COUNTERS_EX)},
  };
  // Both exported names go through the same rows, so they have to behave alike.
  for (auto* query : {&GetProcessMemoryInfo, &K32GetProcessMemoryInfo})
  for (const auto& c : cases) {
    // The larger, zeroed record is used for every row. A query for the small one must leave
    // PrivateUsage at zero, which the last check relies on.
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    BOOL ok = query(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters),
                    c.mSize);
    EXPECT_EQ(ok, c.mOk ? TRUE : FALSE) << c.mSize;
    if (!c.mOk) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      continue;
    }
    EXPECT_EQ(counters.cb, c.mWrittenSize);
    EXPECT_GT(counters.WorkingSetSize, 0u);
    // The comparison leaves room for two figures that do not match exactly: with a working set of
    // 10 MiB, a peak of 5 MiB still passes.
    EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize / 2);
    EXPECT_EQ(counters.PrivateUsage > 0, c.mSize == sizeof(PROCESS_MEMORY_COUNTERS_EX));
  }
}

TEST(WinpalProcessMemory, WorkingSetProbeThenFullQuery) {
  PSAPI_WORKING_SET_INFORMATION probe = {};
  // The probe has room for one entry only, so the query fails, but it still writes the number of
  // entries needed.
  EXPECT_FALSE(QueryWorkingSet(GetCurrentProcess(), &probe, sizeof(probe)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  ASSERT_GT(probe.NumberOfEntries, 1u);
  // Room for twice the count, as the memory reporter asks.
  std::vector<ULONG_PTR> buffer(2 * probe.NumberOfEntries + 2);
  ASSERT_TRUE(QueryWorkingSet(GetCurrentProcess(), buffer.data(),
                              static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR))));
  auto* info = reinterpret_cast<PSAPI_WORKING_SET_INFORMATION*>(buffer.data());
  size_t privatePages = 0;
  for (ULONG_PTR i = 0; i < info->NumberOfEntries; ++i) {
    ULONG_PTR flags = info->WorkingSetInfo[i].Flags;
    // Bit 8 marks a shared page and bits 5 to 7 hold the share count. Flags of 0x140 mean shared,
    // and (0x140 >> 5) & 7 is 2, the count expected for shared pages.
    bool shared = flags & (1u << 8);
    if (!shared) ++privatePages;
    if (shared) {
      EXPECT_EQ((flags >> 5) & 7, 2u);
    }
  }
  EXPECT_GT(privatePages, 0u);
}

TEST(WinpalHeap, WalkEndsAtOnceWithNoMoreItems) {
  HANDLE heap = GetProcessHeap();
  ASSERT_TRUE(HeapLock(heap));
  // A zeroed entry asks for the first item, so failing here means the walk reports no blocks at
  // all.
  PROCESS_HEAP_ENTRY entry = {};
  EXPECT_FALSE(HeapWalk(heap, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(HeapUnlock(heap));
  // The lock was taken once, so a second unlock has nothing to release and reports that the caller
  // does not own it.
  EXPECT_FALSE(HeapUnlock(heap));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  struct {
    ULONG mVersion;
    ULONG mFlags;
  } optimize = {1, 0};
  // This option applies to the process as a whole, so a null heap is accepted.
  EXPECT_TRUE(HeapSetInformation(nullptr, HeapOptimizeResources, &optimize, sizeof(optimize)));
  EXPECT_FALSE(HeapLock(reinterpret_cast<HANDLE>(0x7770)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace

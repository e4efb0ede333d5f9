// Memory mapping: alignment, decommit and recommit, guard pages, file views, release, and the
// answers when the address space is exhausted.
#include "js/src/gc/Memory.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/hlvglue/RandomNum.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32.h"

namespace js::gc {
namespace {

// TearDown undoes three process-wide overrides: injected faults, the random seed and the address
// width. It runs even when a failed ASSERT leaves a test early, so no override reaches the next
// test.
class GCMemory : public testing::Test {
 protected:
  void SetUp() override { InitMemoryMapping(); }
  void TearDown() override {
    winpal::ClearInjectedFaults();
    halvane::SetRandomUint64SeedForTesting(0);
    detail::SetSystemAddressBitsForTesting(0);
  }
};

TEST_F(GCMemory, RegionsAreAlignedAsAsked) {
  const size_t kMiB = size_t(1) << 20;
  const struct {
    const char* name;
    size_t length;
    size_t alignment;
    size_t expectedAlignment;
    size_t addressBits;  // 0: the system's
  } cases[] = {
      {"chunk", kMiB, kMiB, kMiB, 0},
      {"two chunks, 2 MiB aligned", 2 * kMiB, 2 * kMiB, 2 * kMiB, 0},
      {"page alignment uses the granularity", 3 * 4096, 4096, 65536, 0},
      {"odd page count", 17 * 4096, kMiB, kMiB, 0},
      {"plain placement", kMiB, kMiB, kMiB, 32},
      {"plain placement, odd length", 5 * 4096, 2 * kMiB, 2 * kMiB, 32},
  };
  for (const auto& c : cases) {
    detail::SetSystemAddressBitsForTesting(c.addressBits);
    // The counter covers the whole process, so each row compares it with a value read just before
    // its own mapping.
    uint64_t before = MappedMemoryBytes();
    void* region = MapAlignedMemory(c.length, c.alignment);
    ASSERT_NE(region, nullptr) << c.name;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % c.expectedAlignment, 0u) << c.name;
    EXPECT_LT(reinterpret_cast<uintptr_t>(region) + c.length, uintptr_t(1) << 47) << c.name;
    EXPECT_EQ(MappedMemoryBytes(), before + c.length) << c.name;
    // Writing every byte shows that the full length is committed and writable; memory that was
    // only reserved would fault here.
    memset(region, 0xA5, c.length);
    UnmapMemory(region, c.length);
    EXPECT_EQ(MappedMemoryBytes(), before) << c.name;
    MEMORY_BASIC_INFORMATION info;
    // The old pointer serves only as an address to look up. MEM_FREE means the range was released;
    // a mere decommit would leave it as MEM_RESERVE.
    ASSERT_EQ(VirtualQuery(region, &info, sizeof(info)), sizeof(info));
    EXPECT_EQ(info.State, DWORD(MEM_FREE)) << c.name;
  }
}

TEST_F(GCMemory, AFixedSeedRepeatsTheAddress) {
  const size_t kMiB = size_t(1) << 20;
  halvane::SetRandomUint64SeedForTesting(1234);
  void* first = MapAlignedMemory(kMiB, kMiB);
  ASSERT_NE(first, nullptr);
  UnmapMemory(first, kMiB);
  // Two things are needed to get the same address: the seed set again to the same value, and the
  // first region already unmapped, or its address would still be taken.
  halvane::SetRandomUint64SeedForTesting(1234);
  void* second = MapAlignedMemory(kMiB, kMiB);
  EXPECT_EQ(second, first);
  UnmapMemory(second, kMiB);
}

TEST_F(GCMemory, DecommittedPagesComeBackZeroed) {
  const size_t kLength = 16 * 4096;
  auto* region = static_cast<unsigned char*>(MapAlignedMemory(kLength, 65536));
  ASSERT_NE(region, nullptr);
  memset(region, 0x77, kLength);
  // Pages 1 and 2 go, which are bytes 4096 to 12287. The checks read the first and last byte
  // inside that range, which must be zero, and the byte on either side, which must keep 0x77.
  ASSERT_TRUE(DecommitPages(region + 4096, 2 * 4096));
  ASSERT_TRUE(CommitPages(region + 4096, 2 * 4096));
  EXPECT_EQ(region[4096], 0);
  EXPECT_EQ(region[3 * 4096 - 1], 0);
  EXPECT_EQ(region[4095], 0x77);
  EXPECT_EQ(region[3 * 4096], 0x77);
  // Unlike the decommitted pages, a discarded page is written again after ReusePages alone,
  // without CommitPages.
  EXPECT_TRUE(DiscardPages(region + 8 * 4096, 4096));
  ReusePages(region + 8 * 4096, 4096);
  region[8 * 4096] = 1;
  UnmapMemory(region, kLength);
}

TEST_F(GCMemory, ArgumentErrorsStop) {
  EXPECT_DEATH(MapAlignedMemory(100, 4096), "HLV_RELEASE_ASSERT\\(length % pageSize == 0\\)");
  EXPECT_DEATH(DecommitPages(nullptr, 4096), "HLV_RELEASE_ASSERT\\(region\\)");
  // 4096 is neither null nor off a page boundary, but it is no multiple of the 65536-byte
  // granularity, so the second half of the condition fails.
  EXPECT_DEATH(UnmapMemory(reinterpret_cast<void*>(4096), 4096),
               "HLV_RELEASE_ASSERT\\(region && OffsetFromAligned\\(region, allocGranularity\\) "
               "== 0\\)");
}

TEST_F(GCMemory, AProtectedPageFaults) {
  auto* region = static_cast<volatile char*>(MapAlignedMemory(2 * 4096, 65536));
  ASSERT_NE(region, nullptr);
  ProtectPagesNoAccess(const_cast<char*>(region) + 4096, 4096);
  region[0] = 1;
  // The faulting store runs in the child process of the death test, so this process lives on and
  // can unmap the region.
  EXPECT_DEATH(region[4096] = 1, "");
  UnmapMemory(const_cast<char*>(region), 2 * 4096);
}

TEST_F(GCMemory, OutOfAddressSpaceGivesNull) {
  for (size_t bits : {size_t(0), size_t(32)}) {
    detail::SetSystemAddressBitsForTesting(bits);
    winpal::InjectFault("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY, 0, 1000000);
    EXPECT_EQ(MapAlignedMemory(size_t(1) << 20, size_t(1) << 20), nullptr) << bits;
    winpal::ClearInjectedFaults();
  }
}

TEST_F(GCMemory, ReadOnlyFileViews) {
  char path[] = "/tmp/gcmemoryXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string bytes(200000, 0);
  // Multiplying by 7 gives 256 different bytes before the pattern repeats, so a view that starts a
  // few bytes off fails the comparison below.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  std::u16string wide(path, path + strlen(path));
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);

  const struct {
    size_t offset, length, alignment;
    bool ok;
  } cases[] = {
      {0, 4096, 4096, true},
      {70000, 1000, 16, true},
      {65536, 100000, 65536, true},
      {70001, 10, 16, false},  // offset not a multiple of the alignment
      {0, 0, 16, false},
  };
  for (const auto& c : cases) {
    auto* view = static_cast<const char*>(
        MapFileView(reinterpret_cast<intptr_t>(file), c.offset, c.length, c.alignment));
    EXPECT_EQ(view != nullptr, c.ok) << c.offset;
    if (!view) continue;
    EXPECT_EQ(memcmp(view, bytes.data() + c.offset, c.length), 0) << c.offset;
    // A view keeps its offset's distance from a 64 KiB boundary: offset 70000 is 65536 + 4464, so
    // the returned address lies 4464 bytes past such a boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view) % 65536, c.offset % 65536) << c.offset;
    UnmapFileView(const_cast<char*>(view), c.length);
  }
  CloseHandle(file);
  unlink(path);
}

TEST_F(GCMemory, PageFaultCount) {
  EXPECT_GT(ProcessPageFaultCount(), 0u);
}

}  // namespace
}  // namespace js::gc

// Page-file sections: sealed sizes, freezing by a read-only duplicate, views at an address hint,
// and the section query of "ntdll.dll".
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"

namespace {

// Creates sections without a file behind them and checks their size, their access rights and where
// their views land. Queries go through a function looked up by name in ntdll.dll, and one test
// looks behind the handle at the memory descriptor itself. In the freezing test the order matters:
// the writable view has to exist before the read-only duplicate is made, because afterwards no
// handle can map one.
HANDLE NewSection(DWORD aSize) {
  return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, aSize, nullptr);
}

// The expectation does not stop the test, so a failed lookup comes back as null and the caller
// asserts on the pointer before using it.
NtQuerySectionFn Query() {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  EXPECT_NE(ntdll, nullptr);
  return reinterpret_cast<NtQuerySectionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySection")));
}

TEST(Sections, ThePageFileSectionAnswersItsSealedSize) {
  HANDLE section = NewSection(8192);
  ASSERT_NE(section, nullptr);
  NtQuerySectionFn query = Query();
  ASSERT_NE(query, nullptr);
  SECTION_BASIC_INFORMATION info{};
  ULONG length = 0;
  ASSERT_EQ(query(section, SectionBasicInformation, &info, sizeof(info), &length), 0);
  EXPECT_EQ(length, sizeof(info));
  EXPECT_EQ(info.AllocationAttributes, SEC_COMMIT);
  EXPECT_EQ(info.MaximumSize.QuadPart, 8192);
  EXPECT_EQ(query(section, 1, &info, sizeof(info), nullptr), STATUS_INVALID_INFO_CLASS);
  // Eight bytes are too few for the structure, so the length is refused before an answer is given.
  EXPECT_EQ(query(section, 0, &info, 8, nullptr), STATUS_INFO_LENGTH_MISMATCH);
  // An event is a valid handle of the wrong kind, and the query must tell it from a section.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(query(event, 0, &info, sizeof(info), nullptr), STATUS_INVALID_HANDLE);
  CloseHandle(event);

  // Its size is sealed: nothing can shrink the memory under a view.
  int fd = -1;
  char path[64];
  // Finds the section's descriptor by following the links in /proc/self/fd, starting after the
  // three standard streams. readlink adds no terminator, so the zeroed buffer and the one byte
  // held back keep the link a proper string.
  for (int i = 3; i < 1024 && fd < 0; ++i) {
    char link[128] = {};
    snprintf(path, sizeof(path), "/proc/self/fd/%d", i);
    if (readlink(path, link, sizeof(link) - 1) > 0 && strstr(link, "memfd:section")) fd = i;
  }
  ASSERT_GE(fd, 0);
  EXPECT_NE(ftruncate(fd, 0), 0);
  // Growing to 1 MiB is refused as well, so the size is fixed in both directions.
  EXPECT_NE(ftruncate(fd, 1 << 20), 0);
  CloseHandle(section);
}

TEST(Sections, SizesOf4GiBOrMoreAreRefused) {
  // A high half of 1 and a low half of 0 make exactly 2^32 bytes, the smallest size that is
  // refused.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 0, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(Sections, AReadOnlyDuplicateFreezesTheSection) {
  HANDLE section = NewSection(4096);
  ASSERT_NE(section, nullptr);
  auto* writable = static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(writable, nullptr);
  HANDLE frozen = nullptr;
  // Asking for read access only is what freezes the section. It affects the section as a whole,
  // which is why the original handle loses writable mapping too.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &frozen,
                              GENERIC_READ | FILE_MAP_READ, FALSE, 0));
  // No holder maps it writable again; the view that exists keeps writing.
  EXPECT_EQ(MapViewOfFile(frozen, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Written after the freeze and read through a view mapped later, which shows that both views
  // share the same memory.
  strcpy(writable, "late");
  auto* view = static_cast<const char*>(MapViewOfFile(frozen, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "late");
  // A duplicate with the same access is still a plain second handle.
  HANDLE same = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), frozen, GetCurrentProcess(), &same, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(MapViewOfFile(same, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(UnmapViewOfFile(writable));
  CloseHandle(same);
  CloseHandle(frozen);
  CloseHandle(section);
}

TEST(Sections, AViewAtAnAddressHint) {
  HANDLE section = NewSection(65536);
  // Reserving and releasing 64 KiB yields an address range that was free a moment ago, so it can
  // serve as the hint.
  void* hint = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(hint, nullptr);
  ASSERT_TRUE(VirtualFree(hint, 0, MEM_RELEASE));
  void* view = MapViewOfFileEx(section, FILE_MAP_WRITE, 0, 0, 0, hint);
  EXPECT_EQ(view, hint);
  // The range is taken now: the same hint fails instead of moving.
  EXPECT_EQ(MapViewOfFileEx(section, FILE_MAP_READ, 0, 0, 0, hint), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(section);
}

}  // namespace

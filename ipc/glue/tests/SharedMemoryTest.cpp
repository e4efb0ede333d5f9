/*
 * Checks shared memory handles, views, cursors and the handle parameter of IPC messages against
 * what the system really holds. The code under test uses Windows-style section calls, while
 * several tests look underneath through Linux descriptors, memfd and mmap. The allocated and
 * mapped tallies belong to the whole process, so tests save a starting value and compare with that
 * instead of zero. Injected faults and the log level are shared state too and are put back after
 * use. The parameter tests fill a message, read it back and compare the handle and the reported
 * errors.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/glue/SharedMemory.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc {
namespace {

using IPC::testing::ReportCollector;

TEST(SharedMemory, AHandleCountsItsSizeWhileItOwnsIt) {
  const uint64_t start = SharedMemoryAllocatedBytes();
  {
    // PageAlignedSize rounds one byte up to a whole page, which is the amount expected in the
    // tally.
    MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(PageAlignedSize(1));
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle.Size(), SystemPageSize());
    EXPECT_EQ(SharedMemoryAllocatedBytes(), start + SystemPageSize());
    // Ownership goes from handle to second to third by move construction and move assignment. The
    // tally must stay at one page throughout: counting a move as a new handle would add a page,
    // and letting an emptied source subtract would lose one.
    MutableSharedMemoryHandle second(std::move(handle));
    MutableSharedMemoryHandle third;
    third = std::move(second);
    EXPECT_FALSE(handle);
    EXPECT_FALSE(second);
    EXPECT_EQ(SharedMemoryAllocatedBytes(), start + SystemPageSize());
  }
  EXPECT_EQ(SharedMemoryAllocatedBytes(), start);
}

// Four threads each create, map and move 50 handles at the same time. If an addition or
// subtraction were lost to a race, the totals after the join would differ from those at the start.
TEST(SharedMemory, TalliesStayBalancedAcrossThreads) {
  const uint64_t allocated = SharedMemoryAllocatedBytes();
  const uint64_t mapped = SharedMemoryMappedBytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(4096);
        SharedMemoryMapping view = handle.Map();
        if (view) view.Bytes()[0] = 1;
        // Locals are destroyed in reverse order, so this handle closes before the view is
        // unmapped. The two tallies therefore drop at different moments, and a view outlives its
        // handle.
        MutableSharedMemoryHandle moved(std::move(handle));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(SharedMemoryAllocatedBytes(), allocated);
  EXPECT_EQ(SharedMemoryMappedBytes(), mapped);
}

TEST(SharedMemory, ViewsCountWhileMappedAndShareTheBytes) {
  const uint64_t start = SharedMemoryMappedBytes();
  MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(8192);
  ASSERT_TRUE(handle);
  {
    SharedMemoryMapping writable = handle.Map();
    ASSERT_TRUE(writable);
    // The tally counts views, not sections: this view adds 8192, and the second view of the same
    // section below brings the total to 16384.
    EXPECT_EQ(SharedMemoryMappedBytes(), start + 8192);
    memcpy(writable.Bytes(), "shared", 6);
    // The clone is a second handle to the same section, so a view made from it shows the bytes
    // written through the first.
    MutableSharedMemoryHandle clone = handle.Clone();
    SharedMemoryMapping other = clone.MapReadOnly();
    ASSERT_TRUE(other);
    EXPECT_EQ(memcmp(other.Bytes(), "shared", 6), 0);
    EXPECT_EQ(SharedMemoryMappedBytes(), start + 16384);
  }
  EXPECT_EQ(SharedMemoryMappedBytes(), start);

  // A view at an address hint from a released reserve.
  void* hint = FindFreeAddressSpace(8192);
  ASSERT_NE(hint, nullptr);
  SharedMemoryMapping placed = handle.Map(hint);
  ASSERT_TRUE(placed);
  // The hint is a wish for an exact place, so landing elsewhere counts as a failure.
  EXPECT_EQ(placed.Address(), hint);
}

TEST(SharedMemory, MappingPastTheSizeIsRefusedWithALogLine) {
  MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(4096);
  ASSERT_TRUE(handle);
  // The refusal is logged at Error level, so the module has to be enabled before the mapping
  // attempts and is switched off again after the capture.
  LogModuleManager::GetModule("SharedMemory")->SetLevel(LogLevel::Error);
  ::testing::internal::CaptureStderr();
  // One byte more than the section holds.
  SharedMemoryMapping mapping = handle.MapSubregion(0, 4097);
  // UINT64_MAX + 2 wraps around to 1, which would pass a plain check of offset plus size against
  // 4096. The bounds check has to allow for the overflow.
  SharedMemoryMapping wrapped = handle.MapSubregion(UINT64_MAX, 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  LogModuleManager::GetModule("SharedMemory")->SetLevel(LogLevel::Disabled);
  EXPECT_FALSE(mapping);
  EXPECT_FALSE(wrapped);
  EXPECT_NE(log.find("cannot map region exceeding aHandle.Size()"), std::string::npos) << log;
}

TEST(SharedMemory, SectionsOf4GiBOrMoreAreNotMade) {
  EXPECT_FALSE(MutableSharedMemoryHandle::Create(uint64_t(1) << 32));
  EXPECT_FALSE(MutableSharedMemoryHandle::Create(0));
  // Clears the last error, so that the code checked below must come from this call.
  SetLastError(0);
  // The size is passed as two 32-bit halves: high 1 and low 0 make exactly 4 GiB, the same size
  // that Create refused above.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 0, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(SharedMemory, CommitLimitIsRetried) {
  // Create still returns a handle despite the injected 1455, while the injected
  // ERROR_ACCESS_DENIED further down makes it fail.
  winpal::InjectFault("CreateFileMappingW", 1455, 0, 2);
  MutableSharedMemoryHandle retried = MutableSharedMemoryHandle::Create(4096);
  EXPECT_TRUE(retried);
  winpal::InjectFault("CreateFileMappingW", ERROR_ACCESS_DENIED, 0, 1);
  EXPECT_FALSE(MutableSharedMemoryHandle::Create(4096));
  // Faults are process-wide, so one left behind could hit a later test.
  winpal::ClearInjectedFaults();
}

// Counts the descriptors of this process that are page-file sections and that accept a write.
int WritableSectionDescriptors() {
  // One descriptor can add two, one for a successful write and one for a writable shared mapping.
  // Zero therefore means that neither way in worked for the sections found.
  int writable = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    char link[256] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator. The zeroed buffer and the length one short of its size supply
    // it. The entries "." and ".." are not links and drop out here.
    if (readlink(path.c_str(), link, sizeof(link) - 1) <= 0) continue;
    if (strncmp(link, "/memfd:section", 14) != 0) continue;
    // Opening through /proc asks for write access afresh, so a section is caught even if the
    // descriptor already held is read-only.
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) continue;
    // Writes into byte 0 of whatever accepts it, so callers must compare the contents before
    // calling this function.
    if (pwrite(fd, "x", 1, 0) == 1) ++writable;
    void* view = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      ++writable;
      munmap(view, 4096);
    }
    close(fd);
  }
  closedir(dir);
  return writable;
}

TEST(SharedMemory, AFrozenSectionCannotBeWrittenAgain) {
  FreezableSharedMemoryHandle freezable = FreezableSharedMemoryHandle::Create(4096);
  ASSERT_TRUE(freezable);
  // Mapping consumes the freezable handle. Freezing then consumes the mapping and gives back the
  // existing view together with a read-only handle.
  FreezableSharedMemoryMapping writable = std::move(freezable).Map();
  ASSERT_TRUE(writable);
  memcpy(writable.Bytes(), "frozen", 6);
  auto [kept, frozen] = std::move(writable).FreezeWithMapping();
  ASSERT_TRUE(frozen);
  ASSERT_TRUE(kept);
  // The freezer's own view still writes; nobody gets a new writable view or descriptor.
  kept.Bytes()[6] = '!';
  EXPECT_FALSE(frozen.MapWritableForTest());
  SharedMemoryMapping view = frozen.Map();
  ASSERT_TRUE(view);
  // Six bytes were written before the freeze and the seventh through the kept view after it, so a
  // new read-only view must share the same pages instead of a copy.
  EXPECT_EQ(memcmp(view.Bytes(), "frozen!", 7), 0);
  // Looks at the whole process, so a writable section left open elsewhere would be counted as
  // well.
  EXPECT_EQ(WritableSectionDescriptors(), 0);
}

// The 3 MiB section is written with a 2 MiB window. The first mapping fails, the window shrinks to
// 1 MiB, and the write must still finish and keep that smaller size.
TEST(SharedMemory, CursorRetriesAFailedWindowAtHalfTheSize) {
  const uint64_t size = 3 << 20;
  MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(size);
  ASSERT_TRUE(handle);
  std::vector<uint8_t> data(size);
  // i * 31 repeats every 256 bytes, so by itself it would look the same in each MiB. Adding i >>
  // 20 makes offsets 0, 1 MiB and 2 MiB hold 0, 1 and 2, and a window mapped at the wrong offset
  // shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 20));
  const uint64_t mappedBefore = SharedMemoryMappedBytes();
  SharedMemoryCursor writer(std::move(handle), 2 << 20);
  winpal::InjectFault("MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_TRUE(writer.Write(data.data(), size));
  winpal::ClearInjectedFaults();
  EXPECT_EQ(writer.ChunkSize(), uint64_t(1) << 20);
  EXPECT_FALSE(writer.Write(data.data(), 1));  // past the end

  // Taking the handle must also drop the writer's current view, which the mapped tally confirms
  // before the reader maps anything.
  SharedMemoryCursor reader(writer.TakeHandle());
  EXPECT_EQ(SharedMemoryMappedBytes(), mappedBefore);
  std::vector<uint8_t> back(size);
  ASSERT_TRUE(reader.Read(back.data(), size));
  EXPECT_EQ(back, data);
}

// The section is exactly one granule long, so there is no smaller window to fall back to and a
// single failed mapping makes the write fail.
TEST(SharedMemory, CursorGivesUpAtTheAllocationGranularity) {
  MutableSharedMemoryHandle handle =
      MutableSharedMemoryHandle::Create(SystemAllocationGranularity());
  SharedMemoryCursor cursor(std::move(handle));
  winpal::InjectFault("MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY);
  char byte = 1;
  EXPECT_FALSE(cursor.Write(&byte, 1));
  winpal::ClearInjectedFaults();
}

// ---- The handle parameter ----

TEST(SharedMemoryHandleParam, InvalidHandlesWithAndWithoutSize) {
  // A false flag is followed directly by the size. Reading succeeds with either size, and the
  // invalid handle keeps the size that was sent.
  for (uint64_t size : {uint64_t(0), uint64_t(4096)}) {
    SCOPED_TRACE(size);
    IPC::Message message(1, 1);
    IPC::MessageWriter writer(message);
    writer.WriteBool(false);
    writer.WriteUInt64(size);
    IPC::MessageReader reader(message);
    MutableSharedMemoryHandle handle;
    ASSERT_TRUE(ReadSharedMemoryHandle(&reader, &handle));
    EXPECT_FALSE(handle);
    EXPECT_EQ(handle.Size(), size);
  }
}

TEST(SharedMemoryHandleParam, RoundTripMovesTheSection) {
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  MutableSharedMemoryHandle sent = MutableSharedMemoryHandle::Create(4096);
  // The temporary view lasts until the end of this statement, and the bytes stay in the section
  // after it is unmapped.
  memcpy(sent.Map().Bytes(), "abc", 3);
  WriteSharedMemoryHandle(&writer, std::move(sent));
  // Writing the parameter takes the handle away from the sender.
  EXPECT_FALSE(sent);
  IPC::MessageReader reader(message);
  MutableSharedMemoryHandle received;
  ASSERT_TRUE(ReadSharedMemoryHandle(&reader, &received));
  EXPECT_EQ(received.Size(), 4096u);
  EXPECT_EQ(memcmp(received.Map().Bytes(), "abc", 3), 0);
}

HANDLE FileMapping(int aFd, DWORD aProtect) {
  HANDLE file = winpal::HandleFromFileDescriptor(aFd, "", GENERIC_READ | GENERIC_WRITE);
  HANDLE mapping = CreateFileMappingW(file, nullptr, aProtect, 0, 4096, nullptr);
  // The section stays usable after its file handle is closed, so just the mapping is returned.
  CloseHandle(file);
  return mapping;
}

// The first three sections have the announced size and are refused because of what backs them. The
// last is an ordinary page-file section, refused because it holds 4096 bytes while the message
// claims 8192.
TEST(SharedMemoryHandleParam, UnsafeSectionsAreRefused) {
  FILE* regular = tmpfile();
  ASSERT_NE(regular, nullptr);
  ASSERT_EQ(ftruncate(fileno(regular), 4096), 0);
  int unsealed = memfd_create("section", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(unsealed, 4096), 0);
  FILE* image = tmpfile();
  ASSERT_EQ(ftruncate(fileno(image), 4096), 0);
  const struct {
    const char* mName;
    HANDLE mSection;
    uint64_t mAnnounced;
  } rows[] = {
      {"regular file", FileMapping(dup(fileno(regular)), PAGE_READWRITE), 4096},
      {"unsealed memfd", FileMapping(unsealed, PAGE_READWRITE), 4096},
      {"image section", FileMapping(dup(fileno(image)), PAGE_READONLY | SEC_IMAGE), 4096},
      {"smaller than announced",
       CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr), 8192},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    ASSERT_NE(row.mSection, nullptr);
    // Taken while the row's section is open and before the message owns it, so a closed section
    // shows as one handle fewer.
    size_t live = winpal::LiveHandleCount();
    ReportCollector reports;
    IPC::Message message(1, 1);
    IPC::MessageWriter writer(message);
    writer.WriteBool(true);
    ASSERT_TRUE(message.AttachHandle(UniqueFileHandle(row.mSection)));
    writer.WriteUInt64(row.mAnnounced);
    IPC::MessageReader reader(message, reports.Actor());
    MutableSharedMemoryHandle handle;
    EXPECT_FALSE(ReadSharedMemoryHandle(&reader, &handle));
    EXPECT_FALSE(handle);
    EXPECT_EQ(reports.mReports,
              std::vector<std::string>{"Shared memory PlatformHandle is not safe to map"});
    EXPECT_EQ(winpal::LiveHandleCount(), live - 1);  // the refused handle is closed
  }
  fclose(regular);
  fclose(image);
}

// Each row breaks the parameter at a different step, and the reports show which step noticed.
// Where the handle itself cannot be read, the reader's own message comes first and the shared
// memory one follows.
TEST(SharedMemoryHandleParam, MalformedParameters) {
  const struct {
    const char* mName;
    void (*mFill)(IPC::Message&);
    std::vector<std::string> mReports;
  } rows[] = {
      {"empty",
       [](IPC::Message&) {},
       {"Error reading file handle validity", "Failed to read shared memory PlatformHandle"}},
      {"index without a handle",
       [](IPC::Message& m) {
         // Writes the flag and an index by hand without attaching anything, so the index points at
         // no handle.
         IPC::MessageWriter w(m);
         w.WriteBool(true);
         w.WriteUInt32(0);
         w.WriteUInt64(4096);
       },
       {"File handle not found in message!", "Failed to read shared memory PlatformHandle"}},
      {"no size",
       [](IPC::Message& m) { IPC::MessageWriter(m).WriteBool(false); },
       {"Failed to read shared memory handle size"}},
      {"handle with size 0",
       [](IPC::Message& m) {
         // A real handle with size 0 is an error, whereas an invalid handle with size 0 is
         // accepted in the test above.
         IPC::MessageWriter w(m);
         w.WriteBool(true);
         (void)m.AttachHandle(MutableSharedMemoryHandle::Create(4096).TakePlatformHandle());
         w.WriteUInt64(0);
       },
       {"Unexpected PlatformHandle for zero-sized shared memory handle"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    ReportCollector reports;
    IPC::Message message(1, 1);
    row.mFill(message);
    IPC::MessageReader reader(message, reports.Actor());
    MutableSharedMemoryHandle handle;
    EXPECT_FALSE(ReadSharedMemoryHandle(&reader, &handle));
    EXPECT_EQ(reports.mReports, row.mReports);
  }
}

TEST(SharedMemory, ReportsCarryBothTallies) {
  MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(4096);
  std::vector<std::string> paths;
  // The callback captures nothing, so the list reaches it through the aData pointer.
  CollectSharedMemoryReports(
      [](const char* aProcess, const char* aPath, int32_t aKind, int32_t aUnits, int64_t aAmount,
         const char*, void* aData) {
        EXPECT_STREQ(aProcess, "");
        EXPECT_EQ(aKind, 2);
        EXPECT_EQ(aUnits, 0);
        EXPECT_GE(aAmount, 0);
        static_cast<std::vector<std::string>*>(aData)->emplace_back(aPath);
      },
      &paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"shmem-allocated", "shmem-mapped"}));
}

// Collects what a reporter sends, checking kind and units on the way. It is reference counted, and
// the private destructor keeps it from being created on the stack or deleted directly.
class ReportPaths final : public bqIHandleReportCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                    int32_t aUnits, int64_t aAmount, const bqACString&, bqISupports*) override {
    EXPECT_TRUE(aProcess.IsEmpty());
    EXPECT_EQ(aKind, bqIMemoryReporter::KIND_OTHER);
    EXPECT_EQ(aUnits, bqIMemoryReporter::UNITS_BYTES);
    mEntries.emplace_back(aPath.get(), aAmount);
    return BQ_OK;
  }
  std::vector<std::pair<std::string, int64_t>> mEntries;

 private:
  ~ReportPaths() = default;
};
BQ_IMPL_ISUPPORTS(ReportPaths, bqIHandleReportCallback)

// Stands in for the memory reporter manager: keeps what is registered strongly.
std::vector<RefPtr<bqIMemoryReporter>>* sStrongReporters = nullptr;

TEST(SharedMemory, TheFirstHandleRegistersTheReporterOnce) {
  std::vector<RefPtr<bqIMemoryReporter>> registered;
  // The hook is a lambda without captures, so it finds the local list through this global pointer.
  sStrongReporters = &registered;
  ServicesHooks hooks = GetServicesHooks();
  hooks.addStrongMemoryReporter = [](bqIMemoryReporter* aReporter) {
    sStrongReporters->emplace_back(aReporter);
    return BQ_OK;
  };
  AutoSeamOverride guard(ServicesSeam(), hooks);
  // An earlier test in this process may already have registered the reporter. Forgetting that
  // after the hook is in place makes the next Create register again, this time into the local
  // list.
  ResetSharedMemoryReporterForTesting();
  MutableSharedMemoryHandle first = MutableSharedMemoryHandle::Create(4096);
  MutableSharedMemoryHandle second = MutableSharedMemoryHandle::Create(4096);
  ASSERT_EQ(registered.size(), 1u);

  RefPtr<ReportPaths> paths = new ReportPaths();
  ASSERT_EQ(registered[0]->CollectReports(paths, nullptr, false), BQ_OK);
  ASSERT_EQ(paths->mEntries.size(), 2u);
  EXPECT_EQ(paths->mEntries[0].first, "shmem-allocated");
  // Two handles of 4096 bytes are open. The tally covers the whole process, so this is a lower
  // bound and not an exact value.
  EXPECT_GE(paths->mEntries[0].second, 8192);
  EXPECT_EQ(paths->mEntries[1].first, "shmem-mapped");
  // The list is a local variable, so the global must not keep pointing at it after the test.
  sStrongReporters = nullptr;
}

}  // namespace
}  // namespace halvane::ipc

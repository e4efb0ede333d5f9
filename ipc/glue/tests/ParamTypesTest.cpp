// Big buffers, file descriptors and atoms as message parameters, and the semaphore.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/glue/BigBuffer.h"
#include "ipc/glue/FileDescriptor.h"
#include "ipc/glue/InterProcessSemaphore.h"
#include "kelcom/atoms/bqQzAtoms.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc {
namespace {

using IPC::testing::MessageWithPayload;
using IPC::testing::Payload;
using IPC::testing::ReportCollector;
using Bytes = std::vector<uint8_t>;

// ---- BigBuffer ----

TEST(BigBuffer, StorageFollowsTheThreshold) {
  // The rows sit on both sides of the limit: 65536 bytes still live on the heap and travel inside
  // the payload, while one byte more moves the data to shared memory and adds exactly one handle
  // to the message.
  const struct {
    uint64_t mSize;
    bool mShared;
    uint32_t mHandles;
  } rows[] = {{0, false, 0}, {65536, false, 0}, {65537, true, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mSize);
    BigBuffer buffer(row.mSize);
    EXPECT_EQ(buffer.IsShared(), row.mShared);
    if (row.mShared) {
      // The region is rounded up to whole pages, so it may be larger than the size asked for;
      // Size() on the buffer still gives the exact number.
      EXPECT_EQ(buffer.SharedHandle().Size(), PageAlignedSize(row.mSize));
    }
    // The pattern wraps at 256, so a shifted or truncated copy shows up as a mismatch in the loop
    // at the end.
    for (uint64_t i = 0; i < row.mSize; ++i) buffer.Data()[i] = uint8_t(i * 3);

    IPC::Message message(1, 1);
    IPC::MessageWriter writer(message);
    BigBuffer::Write(&writer, std::move(buffer));
    // Reading the moved-from buffer is deliberate here, since Write promises to leave it at size
    // 0.
    EXPECT_EQ(buffer.Size(), 0u);  // the sender's buffer is empty after sending
    EXPECT_EQ(message.NumHandles(), row.mHandles);
    if (!row.mShared) {
      // Twelve bytes come first, eight for the size and four for the shared flag, then the data
      // padded to a multiple of four. The empty row gives 12 and the 65536 row gives 65548.
      EXPECT_EQ(message.payload_size(), 12 + ((row.mSize + 3) & ~3ull));
    }

    IPC::MessageReader reader(message);
    BigBuffer received;
    ASSERT_TRUE(BigBuffer::Read(&reader, &received));
    ASSERT_EQ(received.Size(), row.mSize);
    EXPECT_EQ(received.IsShared(), row.mShared);
    for (uint64_t i = 0; i < row.mSize; ++i) {
      // FAIL leaves the test at the first wrong byte, where an EXPECT could print tens of
      // thousands of failures.
      if (received.Data()[i] != uint8_t(i * 3)) FAIL() << i;
    }
  }
}

TEST(BigBuffer, MalformedBuffersAreRefused) {
  auto sharedWithSize = [](uint64_t aAnnounced, uint64_t aRegion) {
    auto* message = new IPC::Message(1, 1);
    IPC::MessageWriter writer(*message);
    // Size, shared flag and handle go out in the order BigBuffer::Read takes them, but the
    // announced size and the region's size are chosen separately so that they can disagree.
    writer.WriteUInt64(aAnnounced);
    writer.WriteBool(true);
    WriteSharedMemoryHandle(&writer, MutableSharedMemoryHandle::Create(aRegion));
    return message;
  };
  // Each row owns a raw message until the loop adopts it. With 4096-byte pages 70000 rounds up to
  // 73728: announcing 73729 needs more than the region has, and a region of 147456 is refused as
  // well, so the rounded size must match exactly. The heap row announces 0x40000000 bytes and
  // carries two.
  const struct {
    const char* mName;
    IPC::Message* mMessage;
    const char* mReport;
  } rows[] = {
      {"size above the region", sharedWithSize(PageAlignedSize(70000) + 1, PageAlignedSize(70000)),
       "Failed to map data shmem"},
      {"region larger than the rounded size", sharedWithSize(70000, PageAlignedSize(70000) * 2),
       "Failed to map data shmem"},
      {"no format", MessageWithPayload({1, 0, 0, 0, 0, 0, 0, 0}),
       "Failed to read data size and format"},
      {"heap bytes missing", MessageWithPayload({0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}),
       "Failed to read data"},
      {"empty handle", MessageWithPayload({0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           1, 0, 0, 0, 0, 0}),
       "Failed to read data shmem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    // Takes over the row's raw pointer, so the message is freed at the end of this round.
    std::unique_ptr<IPC::Message> message(row.mMessage);
    ReportCollector reports;
    IPC::MessageReader reader(*message, reports.Actor());
    BigBuffer buffer;
    EXPECT_FALSE(BigBuffer::Read(&reader, &buffer));
    // This has to stop the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(reports.mReports.empty());
    // Just the last report is compared, which leaves room for a nested read to have reported
    // something before it.
    EXPECT_EQ(reports.mReports.back(), row.mReport);
  }
}

// ---- FileDescriptor ----

TEST(FileDescriptor, TravelsAsADuplicateAndTheSenderKeepsItsOwn) {
  // An event stands in for a file: the descriptor merely needs a kernel handle that can be
  // duplicated.
  FileDescriptor original(UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  FileDescriptor::Write(&writer, original);
  EXPECT_TRUE(original.IsValid());
  // The payload holds the validity flag 1 and then handle index 0. The handle itself is attached
  // to the message and does not appear among these bytes.
  EXPECT_EQ(Payload(message), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  IPC::MessageReader reader(message);
  FileDescriptor received;
  ASSERT_TRUE(FileDescriptor::Read(&reader, &received));
  EXPECT_TRUE(received.IsValid());
  // The handle values differ because the receiver got a duplicate; with equal values both
  // descriptors would own the same handle.
  EXPECT_FALSE(received == original);
}

TEST(FileDescriptor, AnInvalidDescriptorIsOnlyTheFlag) {
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  FileDescriptor::Write(&writer, FileDescriptor());
  EXPECT_EQ(Payload(message), (Bytes{0, 0, 0, 0}));
  IPC::MessageReader reader(message);
  FileDescriptor received;
  ::testing::internal::CaptureStderr();
  // The capture must already be running, as this read prints the complaint. It still returns true:
  // a flag of 0 is a well-formed message that happens to carry an invalid descriptor.
  ASSERT_TRUE(FileDescriptor::Read(&reader, &received));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Roruri protocol Error: Received an invalid file descriptor\n");
  EXPECT_FALSE(received.IsValid());
}

TEST(FileDescriptor, ReadFailures) {
  // The first payload ends before the flag. The second says that a handle follows at index 0, yet
  // no handle is attached to the message.
  const struct {
    Bytes mPayload;
    const char* mReport;
  } rows[] = {
      {{}, "Error reading file handle validity"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "File handle not found in message!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mReport);
    std::unique_ptr<IPC::Message> message(MessageWithPayload(row.mPayload));
    ReportCollector reports;
    IPC::MessageReader reader(*message, reports.Actor());
    FileDescriptor received;
    EXPECT_FALSE(FileDescriptor::Read(&reader, &received));
    EXPECT_EQ(reports.mReports, std::vector<std::string>{row.mReport});
  }
}

TEST(FileDescriptor, StreamsOnDuplicates) {
  // Cleared before each call, so that the value checked afterwards can only come from that call.
  errno = 0;
  EXPECT_EQ(FileDescriptorToFILE(FileDescriptor(), "r"), nullptr);
  // Error 9 is EBADF.
  EXPECT_EQ(errno, 9);
  errno = 0;
  EXPECT_FALSE(FILEToFileDescriptor(nullptr).IsValid());
  EXPECT_EQ(errno, 9);

  FILE* host = tmpfile();
  ASSERT_NE(host, nullptr);
  // The duplicated descriptor keeps the temporary file open once host is closed.
  FileDescriptor file(UniqueFileHandle(winpal::HandleFromFileDescriptor(
      dup(fileno(host)), "", GENERIC_READ | GENERIC_WRITE)));
  fclose(host);
  FILE* stream = FileDescriptorToFILE(file, "w+");
  ASSERT_NE(stream, nullptr);
  fputs("descriptor", stream);
  // Moves the text out of the stdio buffer into the file before a descriptor is taken from the
  // stream.
  fflush(stream);
  FileDescriptor descriptor = FILEToFileDescriptor(stream);
  ASSERT_TRUE(descriptor.IsValid());
  fclose(stream);
  FILE* again = FileDescriptorToFILE(descriptor, "r");
  ASSERT_NE(again, nullptr);
  // Duplicates of one open file share its position, which the write left at 10, so without going
  // back to the start the read would find nothing.
  rewind(again);
  char text[16] = {};
  ASSERT_NE(fgets(text, sizeof(text), again), nullptr);
  EXPECT_STREQ(text, "descriptor");
  fclose(again);
}

// ---- Atoms ----

class AtomParam : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table belongs to the whole process and outlives a single test, so it is set up by the
    // first test that needs it.
    if (!detail::AtomTableExists()) InitAtomTable();
  }
};

TEST_F(AtomParam, StaticByIndexDynamicByText) {
  RefPtr<InternedAtom> dynamic = AtomizeString(u"not-a-static-atom-text");
  // The last entry has the highest valid index, the edge that the next test steps over.
  const InternedStaticAtom* last = &bqQzAtoms::Array()[bqQzAtoms::kCount - 1];
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  WriteAtomParam(&writer, const_cast<InternedStaticAtom*>(last));
  WriteAtomParam(&writer, dynamic);
  Bytes payload = Payload(message);
  // The low byte comes first: bytes 0x98 0x0A would give 0x0A98, which is 2712.
  uint16_t index = uint16_t(payload[0] | payload[1] << 8);
  EXPECT_EQ(index, bqQzAtoms::kCount - 1);
  // The index is two bytes padded with 0xBF to four, so the second atom starts at offset 4. There
  // 0xFFFF says that text follows instead of an index, and the next four bytes are the text's void
  // flag, here 0.
  EXPECT_EQ(Bytes(payload.begin() + 4, payload.begin() + 12),
            (Bytes{0xFF, 0xFF, 0xBF, 0xBF, 0, 0, 0, 0}));
  IPC::MessageReader reader(message);
  RefPtr<InternedAtom> a, b;
  ASSERT_TRUE(ReadAtomParam(&reader, &a));
  ASSERT_TRUE(ReadAtomParam(&reader, &b));
  // Both comparisons are by identity: the index leads back to the table's own entry, and atomizing
  // the same text finds the atom that already exists.
  EXPECT_EQ(a.get(), last);
  EXPECT_EQ(b, dynamic);
}

TEST_F(AtomParam, IndicesPastTheTableAreRefused) {
  // 0xFFFE is the highest number that can still be an index, as 0xFFFF marks text.
  for (uint32_t index : {uint32_t(bqQzAtoms::kCount), 2712u, 2713u, 0xFFFEu}) {
    SCOPED_TRACE(index);
    // The fixed numbers are skipped if the table is long enough to make them valid; kCount itself
    // is tested in any case.
    if (index < bqQzAtoms::kCount) continue;
    std::unique_ptr<IPC::Message> message(
        MessageWithPayload({uint8_t(index), uint8_t(index >> 8), 0xBF, 0xBF}));
    IPC::MessageReader reader(*message);
    RefPtr<InternedAtom> atom;
    EXPECT_FALSE(ReadAtomParam(&reader, &atom));
  }
  // 0xFFFF with a void text is the empty atom.
  std::unique_ptr<IPC::Message> message(MessageWithPayload({0xFF, 0xFF, 0xBF, 0xBF, 1, 0, 0, 0}));
  IPC::MessageReader reader(*message);
  RefPtr<InternedAtom> atom;
  ASSERT_TRUE(ReadAtomParam(&reader, &atom));
  EXPECT_EQ(atom->GetLength(), 0u);
}

TEST_F(AtomParam, TheEmptyAtomTravelsAsTextUnlessStatic) {
  RefPtr<InternedAtom> empty = AtomizeString(u"");
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  WriteAtomParam(&writer, empty);
  Bytes payload = Payload(message);
  // Whether the empty string is a static atom depends on the table. If it is, the padded index
  // makes four bytes; otherwise the marker, a void flag of 0 and a length of 0 make twelve.
  if (empty->IsStatic()) {
    EXPECT_EQ(payload.size(), 4u);
  } else {
    EXPECT_EQ(payload, (Bytes{0xFF, 0xFF, 0xBF, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// ---- InterProcessSemaphore ----

TEST(InterProcessSemaphore, CountsSignals) {
  auto semaphore = InterProcessSemaphore::Create(0);
  ASSERT_TRUE(semaphore);
  // A timeout of zero polls: with the count at 0 it fails at once. The signal below raises the
  // count to 1, and the single successful wait uses it up.
  EXPECT_FALSE(semaphore->Wait(0.0));
  semaphore->Signal();
  EXPECT_TRUE(semaphore->Wait(0.0));
  EXPECT_FALSE(semaphore->Wait(0.0));

  // A clone adopted elsewhere shares the count.
  auto other = InterProcessSemaphore::Adopt(semaphore->CloneHandle());
  ASSERT_TRUE(other);
  std::thread signaller([&] { other->Signal(); });
  // Waits without a limit, so it returns only if the signal given through the other handle reaches
  // the same semaphore.
  EXPECT_TRUE(semaphore->Wait());
  signaller.join();
}

TEST(InterProcessSemaphore, AdoptTakesOnlyLiveSemaphores) {
  // Taken before any handle is made, as the baseline for the leak check at the end.
  const size_t live = winpal::LiveHandleCount();
  HANDLE closed = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(InterProcessSemaphore::Adopt(UniqueFileHandle(closed)), nullptr);
  // This handle is live but names an event, so being open is not enough to be adopted.
  EXPECT_EQ(InterProcessSemaphore::Adopt(
                UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr))),
            nullptr);
  // Equal counts mean that the refused event was closed by Adopt and not left behind.
  EXPECT_EQ(winpal::LiveHandleCount(), live);
}

}  // namespace
}  // namespace halvane::ipc

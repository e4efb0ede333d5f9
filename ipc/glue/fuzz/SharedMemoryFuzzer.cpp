// The shared-memory handle and Shmem readers over synthetic sections of the input's sizes and
// kinds (sealed page-file sections, unsealed memory, files, image sections), with the input's
// announced sizes and ids. Whatever a reader accepts must be mappable and touchable over its
// whole announced size.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/SharedMemory.h"
#include "ipc/glue/Shmem.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"

namespace {

void IgnoreReport(halvane::ipc::IProtocol*, const char*) {}

struct Input {
  const uint8_t* mData;
  size_t mSize;
  // Reads a little-endian number of up to aBytes bytes, which must be at most 8 to keep the shift
  // below 64, and moves past them. Bytes 34 12 at the end of the input with aBytes 3 give 0x1234:
  // missing high bytes count as zero, so short input yields zero fields instead of an error.
  uint64_t Take(size_t aBytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < aBytes && mSize > 0; ++i, ++mData, --mSize) {
      value |= uint64_t(*mData) << (8 * i);
    }
    return value;
  }
};

// Sizes the file before mapping it, because the zero maximum size passed to CreateFileMappingW
// stands for the file's current length. A descriptor of -1 from a failed memfd_create or dup fails
// in ftruncate and comes back as a null section.
HANDLE FileSection(int aFd, uint32_t aSize, DWORD aProtect) {
  if (ftruncate(aFd, aSize) != 0) {
    close(aFd);
    return nullptr;
  }
  HANDLE file = winpal::HandleFromFileDescriptor(aFd, "", GENERIC_READ | GENERIC_WRITE);
  if (!file) return nullptr;
  HANDLE section = CreateFileMappingW(file, nullptr, aProtect, 0, 0, nullptr);
  // The section keeps its own reference to the file, so this handle can go at once.
  CloseHandle(file);
  return section;
}

// Uses the low two bits of the kind. The caller takes 0x80 and 0x40 of the same byte for other
// choices, so 0xC2 still lands in case 2.
HANDLE MakeSection(uint8_t aKind, uint32_t aSize) {
  switch (aKind % 4) {
    case 0:
      return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, aSize, nullptr);
    case 1:
      return FileSection(memfd_create("section", MFD_CLOEXEC), aSize, PAGE_READWRITE);
    case 2: {
      FILE* file = tmpfile();
      if (!file) return nullptr;
      // fclose closes the stream's own descriptor, so the section is built on a duplicate.
      HANDLE section = FileSection(dup(fileno(file)), aSize, PAGE_READWRITE);
      fclose(file);
      return section;
    }
    default: {
      FILE* file = tmpfile();
      if (!file) return nullptr;
      HANDLE section = FileSection(dup(fileno(file)), aSize, PAGE_READONLY | SEC_IMAGE);
      fclose(file);
      return section;
    }
  }
}

// Reads one byte in each 4096-byte step and then the last byte: a mapping of 5000 bytes is read at
// 0, 4096 and 4999. The volatile sink keeps the reads from being optimised away.
void Touch(const halvane::ipc::SharedMemoryMapping& aMapping) {
  uint8_t sum = 0;
  for (uint64_t i = 0; i < aMapping.Size(); i += 4096) sum = uint8_t(sum + aMapping.Bytes()[i]);
  if (aMapping.Size()) sum = uint8_t(sum + aMapping.Bytes()[aMapping.Size() - 1]);
  volatile uint8_t sink = sum;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::ipc;
  Input in{aData, aSize};
  IPC::MessageActorHooks hooks = IPC::MessageActorSeam().Get();
  hooks.fatalError = IgnoreReport;
  halvane::AutoSeamOverride<IPC::MessageActorHooks> guard(IPC::MessageActorSeam(), hooks);
  int actor = 0;
  // Points at an int, so nothing may call through it. The no-op fatalError hook ignores its actor
  // argument, which is what lets this pointer be handed to the readers.
  auto* fakeActor = reinterpret_cast<IProtocol*>(&actor);

  const uint8_t kind = uint8_t(in.Take(1));
  // Gives 1 to 1048576 bytes, never zero: a taken value of 0x100000 wraps to 0 and yields a
  // one-byte section.
  const uint32_t sectionSize = uint32_t(1 + in.Take(3) % (1 << 20));
  const uint8_t valid = uint8_t(in.Take(1));
  const uint32_t index = uint32_t(in.Take(1)) % 3;
  // Three bytes keep the announced size below 16 MiB, near the real section sizes; eight bytes
  // reach the whole 64-bit range.
  const uint64_t announced = in.Take(1) & 1 ? in.Take(8) : in.Take(3);
  const int64_t id = int64_t(in.Take(8));

  IPC::Message message(IPC::Message::MSG_ROUTING_CONTROL, SHMEM_CREATED_MESSAGE_TYPE);
  IPC::MessageWriter writer(message);
  // Bit 0x80 selects the shared-segment form, in which the segment id precedes the handle fields.
  // The same bit must steer the reading below.
  if (kind & 0x80) writer.WriteInt64(id);
  writer.WriteBool(valid & 1);
  if (valid & 1) {
    HANDLE section = MakeSection(kind, sectionSize);
    if (!section) return 0;
    // The index names the attached handle, or one past the list.
    writer.WriteUInt32(index);
    bqTArray<halvane::UniqueFileHandle> handles;
    handles.AppendElement(halvane::UniqueFileHandle(section));
    // With index 1 a second section of 4096 bytes is attached, so the index is valid but names
    // memory of another size than sectionSize. Index 2 stays beyond the single attached handle.
    if (index == 1) handles.AppendElement(halvane::UniqueFileHandle(MakeSection(0, 4096)));
    message.ReplaceHandles(std::move(handles));
  }
  writer.WriteUInt64(announced);

  if (kind & 0x80) {
    int64_t lastId = 0;
    SharedSegmentTable table((kind & 0x40) ? ProtocolSide::Parent : ProtocolSide::Child, &lastId,
                             fakeActor);
    (void)table.OnSharedSegmentCreated(message);
    // The table's content, not the ignored result above, decides whether there is a segment to
    // touch at both ends.
    if (SharedSegment* segment = table.LookupSharedSegment(id)) {
      volatile uint8_t first = segment->Data()[0];
      volatile uint8_t last = segment->Data()[segment->Size() - 1];
      (void)first, (void)last;
    }
    IPC::Message param(1, 1);
    IPC::MessageWriter paramWriter(param);
    paramWriter.WriteInt64(id);
    // The size claimed here is independent of the segment's own size, so ReadShmemParam has to
    // compare the two.
    paramWriter.WriteUInt64(in.Take(4));
    IPC::MessageReader paramReader(param, fakeActor);
    Shmem shmem;
    if (ReadShmemParam(&paramReader, table, &shmem) && shmem.IsReadable()) {
      HLV_RELEASE_ASSERT(shmem.Size() <= shmem.Segment()->Size());
      if (shmem.Size()) {
        volatile uint8_t end = shmem.Data()[shmem.Size() - 1];
        (void)end;
      }
    }
    return 0;
  }

  IPC::MessageReader reader(message, fakeActor);
  MutableSharedMemoryHandle handle;
  if (ReadSharedMemoryHandle(&reader, &handle) && handle) {
    // Accepted: the whole announced size must be backed by memory that cannot shrink.
    SharedMemoryMapping mapping = handle.Map();
    // A failed mapping is an acceptable outcome; a successful one must be readable throughout.
    if (mapping) Touch(mapping);
  }
  return 0;
}

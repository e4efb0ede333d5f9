/*
 * Sends file handles and interned atoms in messages, and converts handles to and from C stdio
 * streams. Sending and both stream conversions work on a duplicate handle, so the source keeps its
 * own and each copy is closed separately. Reading tells a broken message, which returns false,
 * from a descriptor sent without a handle, which returns true.
 */
#include "ipc/glue/FileDescriptor.h"

#include <errno.h>
#include <stdint.h>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "kelcom/atoms/bqQzAtoms.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32.h"
#include "platform/win/ucrt.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sIPCLog("ipc");
constexpr uint16_t kDynamicAtom = 0xFFFF;

}  // namespace

void FileDescriptor::Write(IPC::MessageWriter* aWriter, const FileDescriptor& aDescriptor) {
  UniqueFileHandle duplicate = aDescriptor.ClonePlatformHandle();
  // A failed duplication is sent like an empty descriptor, so the receiver sees no handle rather
  // than a broken message.
  const bool valid = bool(duplicate);
  aWriter->WriteBool(valid);
  if (valid && !aWriter->GetMessage()->AttachHandle(std::move(duplicate))) {
    aWriter->FatalError("Too many file handles for one message!");
    HLV_LOG(sIPCLog, LogLevel::Error,
            "[ipc\\duvurova\\src\\chrome\\common\\ipc_message_utils:1298] Too many file handles "
            "for one message!");
  }
}

bool FileDescriptor::Read(IPC::MessageReader* aReader, FileDescriptor* aResult) {
  bool valid;
  if (!aReader->ReadBool(&valid)) {
    aReader->FatalError("Error reading file handle validity");
    return false;
  }
  UniqueFileHandle handle;
  if (valid && !aReader->ConsumeHandle(&handle)) {
    aReader->FatalError("File handle not found in message!");
    return false;
  }
  // Assigned even when no handle was sent, so an old handle in aResult is replaced and an invalid
  // descriptor still reads as success.
  aResult->mHandle = std::move(handle);
  if (!aResult->IsValid()) {
    fprintf(stderr, "Roruri protocol Error: Received an invalid file descriptor\n");
  }
  return true;
}

FILE* FileDescriptorToFILE(const FileDescriptor& aDescriptor, const char* aMode) {
  if (!aDescriptor.IsValid()) {
    errno = 9;
    return nullptr;
  }
  UniqueFileHandle duplicate = aDescriptor.ClonePlatformHandle();
  if (!duplicate) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(duplicate.get()), 0);
  if (fd < 0) return nullptr;  // the duplicate closes here
  (void)duplicate.release();     // the C run-time descriptor owns it now
  FILE* stream = _fdopen(fd, aMode);
  if (!stream) {
    // Closing fd also closes the duplicate it owns, and may change errno, so the cause of the
    // _fdopen failure is saved across it.
    int error = errno;
    _close(fd);
    errno = error;
  }
  return stream;
}

FileDescriptor FILEToFileDescriptor(FILE* aStream) {
  if (!aStream) {
    errno = 9;
    return FileDescriptor();
  }
  int fd = _fileno(aStream);
  if (fd < 0) return FileDescriptor();
  // The stream still owns this handle, hence the duplicate below; closing the original would break
  // the stream.
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!handle || handle == INVALID_HANDLE_VALUE) return FileDescriptor();
  return FileDescriptor(DuplicateFileHandle(handle));
}

void WriteAtomParam(IPC::MessageWriter* aWriter, InternedAtom* aAtom) {
  if (aAtom->IsStatic()) {
    const auto* first = bqQzAtoms::Array();
    // The index is the distance from the table's first entry, so the atom at entry 5 is sent as 5;
    // 0xFFFF is kept as the marker for text.
    aWriter->WriteUInt16(uint16_t(static_cast<const InternedStaticAtom*>(aAtom) - first));
    return;
  }
  aWriter->WriteUInt16(kDynamicAtom);
  bqString text;
  aAtom->ToString(text);
  IPC::WriteString16Param(aWriter, text);
}

bool ReadAtomParam(IPC::MessageReader* aReader, RefPtr<InternedAtom>* aResult) {
  uint16_t index;
  if (!aReader->ReadUInt16(&index)) return false;
  if (index == kDynamicAtom) {
    auto text = IPC::ReadString16Param(aReader);
    if (!text.mOk) return false;
    if (text.mValue.IsVoid()) text.mValue.SetVoid(false);
    *aResult = AtomizeString(text.mValue);
    return true;
  }
  // Both ends run the same build, so the table's own row count bounds the index.
  if (index >= bqQzAtoms::kCount) return false;
  *aResult = const_cast<InternedStaticAtom*>(&bqQzAtoms::Array()[index]);
  return true;
}

}  // namespace halvane::ipc

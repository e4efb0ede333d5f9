// FileDescriptor: an owned file handle that travels in a message as an attached handle (the
// sender keeps its own: writing sends a duplicate); and the atom parameter, an index into the
// static atom table when it can be, else the atom's text.
#ifndef IPC_GLUE_FILEDESCRIPTOR_H_
#define IPC_GLUE_FILEDESCRIPTOR_H_

#include <stdio.h>

#include "kelcom/atoms/InternedAtom.h"
#include "platform/hlvglue/FileHandleDeleter.h"

namespace IPC {
class MessageReader;
class MessageWriter;
}  // namespace IPC

namespace halvane::ipc {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(UniqueFileHandle aHandle) : mHandle(std::move(aHandle)) {}
  FileDescriptor(FileDescriptor&&) = default;
  FileDescriptor& operator=(FileDescriptor&&) = default;

  bool IsValid() const { return bool(mHandle); }
  HANDLE Get() const { return mHandle.get(); }
  UniqueFileHandle ClonePlatformHandle() const { return DuplicateFileHandle(mHandle.get()); }
  UniqueFileHandle TakePlatformHandle() { return std::move(mHandle); }
  bool operator==(const FileDescriptor& aOther) const { return Get() == aOther.Get(); }

  static void Write(IPC::MessageWriter* aWriter, const FileDescriptor& aDescriptor);
  [[nodiscard]] static bool Read(IPC::MessageReader* aReader, FileDescriptor* aResult);

 private:
  UniqueFileHandle mHandle;
};

// A stdio stream on a duplicate of the handle; null with errno set (9 without a handle).
FILE* FileDescriptorToFILE(const FileDescriptor& aDescriptor, const char* aMode);
// A descriptor with a duplicate of the stream's handle; invalid with errno 9 for no stream.
FileDescriptor FILEToFileDescriptor(FILE* aStream);

// The atom parameter: a 16-bit static index, or 0xFFFF and the text.
void WriteAtomParam(IPC::MessageWriter* aWriter, InternedAtom* aAtom);
[[nodiscard]] bool ReadAtomParam(IPC::MessageReader* aReader, RefPtr<InternedAtom>* aResult);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_FILEDESCRIPTOR_H_

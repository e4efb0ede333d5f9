// Private to the pipe, completion and process stand-ins: the pipe end object, stream transfer
// with descriptors, and the naming and adoption of descriptors handed between processes.
#ifndef PLATFORM_WIN_POSIX_PIPESINTERNAL_H_
#define PLATFORM_WIN_POSIX_PIPESINTERNAL_H_

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/Handles.h"
#include "platform/win/wintypes.h"

namespace winpal::detail {

// One end of a named pipe: a Unix-domain socket. A server end holds the listening socket until
// ConnectNamedPipe puts the accepted connection in its place (same descriptor number).
class PipeObject : public FileObject {
 public:
  PipeObject(int aFd, uint32_t aAccess, uint32_t aFlags, bool aMessageType);
  ~PipeObject() override;

  bool MessageType() const { return mMessageType; }

  struct Batch {
    uint64_t mEndOffset;  // stream offset after the read that brought them
    std::vector<int> mFds;
    bool mTruncated;
  };

  std::mutex mLock;  // guards the fields below
  std::string mSocketPath;  // while listening
  bool mListening = false;
  bool mConnected = false;
  bool mReadModeMessage = false;
  uint64_t mReceived = 0;  // bytes read so far
  std::deque<Batch> mArrived;

 private:
  const bool mMessageType;
};

// Reads from a stream descriptor (waiting for data when aWait, else never blocking); a pipe end
// also collects the descriptors that arrive. Returns what read() returns, with errno.
ssize_t StreamReceive(FileObject& aFile, void* aBuffer, size_t aSize, bool aWait = false);
bool IsPipeEnd(const FileObject& aFile);

// A write in progress: the bytes and the handles to send beside them (kept alive until sent).
struct StreamWrite {
  const char* mData = nullptr;
  size_t mSize = 0;
  size_t mDone = 0;
  std::vector<HandleObjectRef> mHandles;
  size_t mHandlesDone = 0;
};
// Sends as much as the socket takes now; true when it is all sent. False with errno when the
// send failed (EAGAIN: try again when writable). Never raises SIGPIPE.
bool StreamSend(int aFd, StreamWrite& aWrite, int* aErrno);

// An overlapped write of a file associated with a completion port (aHandled false otherwise):
// what WriteFile returns, with the last error set (ERROR_IO_PENDING while it waits for room).
bool OverlappedPortWrite(const std::shared_ptr<FileObject>& aFile, StreamWrite aWrite,
                         DWORD* aWritten, LPOVERLAPPED aOverlapped, bool& aHandled);

// The object type name of a descriptor from kernel facts ("Section", "File", "Event" ...).
std::string KernelObjectTypeName(int aFd);
// A new handle owning aFd, of the kind the kernel facts give; null with the last error set (the
// descriptor is closed then).
HANDLE AdoptReceivedDescriptor(int aFd);

// Section helpers of the mapping stand-ins.
bool DescribeSection(const HandleObject& aObject, uint64_t* aSize, bool* aWritable);
HandleObjectRef MakeSectionObject(int aFd, uint64_t aSize, bool aWritable);

// Pipe names: "\\.\pipe\<name>" to the socket file; false with ERROR_INVALID_NAME (or the
// directory's error).
bool PipeSocketPath(const WCHAR* aName, std::string& aPath);
bool IsPipeName(const WCHAR* aName);
// CreateFileW of a pipe name: the client end.
HANDLE OpenPipeClient(const WCHAR* aName, DWORD aAccess, DWORD aFlags);

// Inheritance: a line describing a handle for a child that gets the descriptor as aChildFd, and
// its adoption in the child before main. Empty when the kind cannot be inherited.
std::string DescribeForChild(HANDLE aHandle, const HandleObjectRef& aObject, int aChildFd);
constexpr const char kInheritedHandlesVariable[] = "WINPAL_INHERITED_HANDLES";

// The thread's last NT status (RtlGetLastNtStatus).
void SetLastNtStatus(NTSTATUS aStatus);

}  // namespace winpal::detail

#endif  // PLATFORM_WIN_POSIX_PIPESINTERNAL_H_

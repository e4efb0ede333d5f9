// Completion ports and overlapped I/O. A port is a queue of completion packets; reads and stream
// writes that cannot complete at once wait on the layer's one I/O thread, which polls their
// descriptors and completes them into their ports.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/posix/FilesInternal.h"
#include "platform/win/posix/PipesInternal.h"

using namespace winpal;
using namespace winpal::detail;

namespace winpal::detail {

namespace {

struct Packet {
  ULONG_PTR mKey;
  DWORD mBytes;
  LPOVERLAPPED mOverlapped;
  DWORD mError;
};

class CompletionPortObject : public HandleObject {
 public:
  CompletionPortObject() : HandleObject(HandleKind::kOther) {}

  void Post(const Packet& aPacket) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      mQueue.push_back(aPacket);
    }
    mReady.notify_one();
  }

  // Closing the last handle of the port ends every wait on it.
  bool OnLastHandleClosed() override {
    {
      std::lock_guard<std::mutex> lock(mLock);
      mClosed = true;
    }
    mReady.notify_all();
    return true;
  }

  // False with the last error set: WAIT_TIMEOUT, or ERROR_ABANDONED_WAIT_0 once the port is
  // closed.
  bool Take(DWORD aMilliseconds, Packet& aOut) {
    std::unique_lock<std::mutex> lock(mLock);
    auto ready = [&] { return !mQueue.empty() || mClosed; };
    if (aMilliseconds == INFINITE) {
      mReady.wait(lock, ready);
    } else if (!mReady.wait_for(lock, std::chrono::milliseconds(aMilliseconds), ready)) {
      SetThreadLastError(WAIT_TIMEOUT);
      return false;
    }
    if (mClosed) {
      SetThreadLastError(ERROR_ABANDONED_WAIT_0);
      return false;
    }
    aOut = mQueue.front();
    mQueue.pop_front();
    return true;
  }

 private:
  std::mutex mLock;
  std::condition_variable mReady;
  std::deque<Packet> mQueue;
  bool mClosed = false;
};

std::shared_ptr<CompletionPortObject> LookupPort(HANDLE aHandle) {
  auto port = std::dynamic_pointer_cast<CompletionPortObject>(LookupHandle(aHandle));
  if (!port) SetThreadLastError(ERROR_INVALID_HANDLE);
  return port;
}

// Wakes GetOverlappedResult callers that wait for a record to complete.
std::mutex sCompletedLock;
std::condition_variable sCompleted;

// The record's status word is written by the thread that completes it and read by
// GetOverlappedResult on another, so it is published with release and read with acquire.
void SetRecordStatus(LPOVERLAPPED aOverlapped, DWORD aStatus) {
  __atomic_store_n(&aOverlapped->Internal, ULONG_PTR(aStatus), __ATOMIC_RELEASE);
}

// Starts an overlapped operation: the record is pending and its event unsignalled.
void StartRecord(LPOVERLAPPED aOverlapped) {
  SetRecordStatus(aOverlapped, ERROR_IO_PENDING);
  if (aOverlapped->hEvent) (void)ResetEvent(aOverlapped->hEvent);
}

// Completes an overlapped operation: the record carries the outcome, its event is signalled and
// the port gets the packet.
void Complete(CompletionPortObject& aPort, ULONG_PTR aKey, LPOVERLAPPED aOverlapped, DWORD aBytes,
              DWORD aError) {
  HANDLE event = aOverlapped->hEvent;
  __atomic_store_n(&aOverlapped->InternalHigh, ULONG_PTR(aBytes), __ATOMIC_RELAXED);
  {
    // The event is signalled before a waiter in GetOverlappedResult can see the outcome and
    // return, as callers that then look at the event expect.
    std::lock_guard<std::mutex> lock(sCompletedLock);
    SetRecordStatus(aOverlapped, aError);
    if (event) (void)SetEvent(event);
  }
  sCompleted.notify_all();
  aPort.Post({aKey, aBytes, aOverlapped, aError});
}

// The Windows error of a failed send: a peer that went away is a broken pipe.
DWORD StreamWriteError(int aErrno) {
  if (aErrno == EPIPE || aErrno == ECONNRESET || aErrno == ENOTCONN) return ERROR_BROKEN_PIPE;
  return Win32ErrorFromErrno(aErrno);
}

// The Windows error of a stream read that got nothing: end of stream is a broken pipe.
DWORD StreamReadError(ssize_t aGot, int aErrno) {
  if (aGot == 0) return ERROR_BROKEN_PIPE;
  if (aErrno == ECONNRESET || aErrno == EPIPE) return ERROR_BROKEN_PIPE;
  return Win32ErrorFromErrno(aErrno);
}

struct PendingRead {
  uint64_t mId;
  std::shared_ptr<FileObject> mFile;
  std::shared_ptr<CompletionPortObject> mPort;
  ULONG_PTR mKey;
  void* mBuffer;
  DWORD mSize;
  LPOVERLAPPED mOverlapped;
};

struct PendingWrite {
  uint64_t mId;
  std::shared_ptr<FileObject> mFile;
  std::shared_ptr<CompletionPortObject> mPort;
  ULONG_PTR mKey;
  StreamWrite mWrite;
  LPOVERLAPPED mOverlapped;
};

// The I/O thread: polls the descriptors of waiting reads and writes and completes them. Writes
// of one file go out in the order they were issued.
class IoThread {
 public:
  static IoThread& Get() {
    static IoThread* sThread = new IoThread();  // lives as long as the process
    return *sThread;
  }

  void Add(PendingRead aRead) {
    std::lock_guard<std::mutex> lock(mLock);
    aRead.mId = ++mLastId;
    mPending.push_back(std::move(aRead));
    Wake();
  }

  // Starts a write: at once when no earlier write of the file waits, else behind it. True when
  // it finished at once (its completion is queued); false with ERROR_IO_PENDING, or with the
  // error of a send that failed at once (nothing queued).
  bool StartWrite(PendingWrite aWrite, DWORD* aWritten) {
    StartRecord(aWrite.mOverlapped);
    std::unique_lock<std::mutex> lock(mLock);
    bool queued = false;
    for (const PendingWrite& other : mWrites) queued |= other.mFile == aWrite.mFile;
    if (!queued) {
      int error = 0;
      if (StreamSend(aWrite.mFile->Fd(), aWrite.mWrite, &error)) {
        lock.unlock();
        DWORD bytes = static_cast<DWORD>(aWrite.mWrite.mDone);
        if (aWritten) *aWritten = bytes;
        Complete(*aWrite.mPort, aWrite.mKey, aWrite.mOverlapped, bytes, 0);
        return true;
      }
      if (error != EAGAIN && error != EWOULDBLOCK) {
        SetRecordStatus(aWrite.mOverlapped, StreamWriteError(error));
        SetThreadLastError(StreamWriteError(error));
        return false;
      }
    }
    aWrite.mId = ++mLastId;
    mWrites.push_back(std::move(aWrite));
    Wake();
    SetThreadLastError(ERROR_IO_PENDING);
    return false;
  }

  // Cancels the waiting reads and writes of a file (one record, or all for null); returns how
  // many.
  size_t Cancel(const FileObject* aFile, LPOVERLAPPED aOverlapped) {
    std::vector<PendingRead> cancelled;
    std::vector<PendingWrite> cancelledWrites;
    {
      std::unique_lock<std::mutex> lock(mLock);
      // A completion of this file that the I/O thread is delivering still writes its record:
      // once Cancel returns (a close, say) the record's owner may free it.
      mDeliveredCondition.wait(lock, [&] {
        return std::find(mDelivering.begin(), mDelivering.end(), aFile) == mDelivering.end();
      });
      for (auto it = mWrites.begin(); it != mWrites.end();) {
        if (it->mFile.get() == aFile && (!aOverlapped || it->mOverlapped == aOverlapped)) {
          cancelledWrites.push_back(std::move(*it));
          it = mWrites.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = mPending.begin(); it != mPending.end();) {
        if (it->mFile.get() == aFile && (!aOverlapped || it->mOverlapped == aOverlapped)) {
          cancelled.push_back(std::move(*it));
          it = mPending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (PendingRead& read : cancelled) {
      Complete(*read.mPort, read.mKey, read.mOverlapped, 0, ERROR_OPERATION_ABORTED);
    }
    for (PendingWrite& write : cancelledWrites) {
      Complete(*write.mPort, write.mKey, write.mOverlapped,
               static_cast<DWORD>(write.mWrite.mDone), ERROR_OPERATION_ABORTED);
    }
    if (!cancelled.empty() || !cancelledWrites.empty()) {
      std::lock_guard<std::mutex> lock(mLock);
      Wake();  // stop polling the cancelled descriptors
    }
    return cancelled.size() + cancelledWrites.size();
  }

 private:
  IoThread() {
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([this] { Run(); }).detach();
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t rv = write(mWakeFd, &one, sizeof(one));
    (void)rv;
  }

  void Run() {
    std::vector<struct pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      fds.assign(1, {mWakeFd, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard<std::mutex> lock(mLock);
        for (const PendingRead& read : mPending) {
          fds.push_back({read.mFile->Fd(), POLLIN, 0});
          ids.push_back(read.mId);
        }
        std::vector<const FileObject*> seen;
        for (const PendingWrite& write : mWrites) {
          // Only the oldest write of each file is being sent.
          bool first = true;
          for (const FileObject* file : seen) first &= file != write.mFile.get();
          if (!first) continue;
          seen.push_back(write.mFile.get());
          fds.push_back({write.mFile->Fd(), POLLOUT, 0});
          ids.push_back(write.mId);
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t count;
        ssize_t rv = read(mWakeFd, &count, sizeof(count));
        (void)rv;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].events & POLLOUT) {
          TryWrite(ids[i]);
        } else {
          TryComplete(ids[i]);
        }
      }
    }
  }

  // Reads for a waiting entry whose descriptor polled ready (it may have been cancelled since).
  void TryComplete(uint64_t aId) {
    PendingRead done;
    ssize_t got;
    int err = 0;
    {
      std::lock_guard<std::mutex> lock(mLock);
      auto it = mPending.begin();
      while (it != mPending.end() && it->mId != aId) ++it;
      if (it == mPending.end()) return;
      do {
        got = StreamReceive(*it->mFile, it->mBuffer, it->mSize);
      } while (got < 0 && errno == EINTR);
      err = errno;
      if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;  // spurious: keep waiting
      done = std::move(*it);
      mPending.erase(it);
      mDelivering.push_back(done.mFile.get());
    }
    if (got > 0) {
      Complete(*done.mPort, done.mKey, done.mOverlapped, static_cast<DWORD>(got), 0);
    } else {
      Complete(*done.mPort, done.mKey, done.mOverlapped, 0, StreamReadError(got, err));
    }
    Delivered(done.mFile.get());
  }

  // Continues the oldest write of a file that polled writable, and any that can follow it.
  void TryWrite(uint64_t aId) {
    std::vector<std::pair<PendingWrite, DWORD>> done;
    {
      std::lock_guard<std::mutex> lock(mLock);
      auto it = mWrites.begin();
      while (it != mWrites.end() && it->mId != aId) ++it;
      if (it == mWrites.end()) return;
      const FileObject* file = it->mFile.get();
      for (;;) {
        int error = 0;
        DWORD result = 0;
        if (!StreamSend(file->Fd(), it->mWrite, &error)) {
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          result = StreamWriteError(error);
        }
        done.emplace_back(std::move(*it), result);
        mWrites.erase(it);
        it = mWrites.begin();
        while (it != mWrites.end() && it->mFile.get() != file) ++it;
        if (it == mWrites.end()) break;
      }
      if (!done.empty()) mDelivering.push_back(file);
    }
    for (auto& [write, error] : done) {
      Complete(*write.mPort, write.mKey, write.mOverlapped, static_cast<DWORD>(write.mWrite.mDone),
               error);
    }
    if (!done.empty()) Delivered(done.front().first.mFile.get());
  }

  // A completion taken off the lists has reached its record and port.
  void Delivered(const FileObject* aFile) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      mDelivering.erase(std::find(mDelivering.begin(), mDelivering.end(), aFile));
    }
    mDeliveredCondition.notify_all();
  }

  std::mutex mLock;
  std::deque<PendingWrite> mWrites;
  std::vector<PendingRead> mPending;
  // Files whose completions are off the lists but not yet delivered (one entry per delivery).
  std::vector<const FileObject*> mDelivering;
  std::condition_variable mDeliveredCondition;
  uint64_t mLastId = 0;
  int mWakeFd = -1;
};

void CancelOnClose(FileObject& aFile) {
  uintptr_t key;
  if (aFile.CompletionPort(&key)) IoThread::Get().Cancel(&aFile, nullptr);
}

}  // namespace

bool OverlappedPortRead(const std::shared_ptr<FileObject>& aFile, void* aBuffer, DWORD aSize,
                        DWORD* aRead, LPOVERLAPPED aOverlapped, bool& aHandled) {
  uintptr_t key = 0;
  auto port = std::static_pointer_cast<CompletionPortObject>(aFile->CompletionPort(&key));
  aHandled = port && (aFile->Flags() & FILE_FLAG_OVERLAPPED);
  if (!aHandled) return false;
  StartRecord(aOverlapped);
  struct stat st;
  bool regular = fstat(aFile->Fd(), &st) == 0 && S_ISREG(st.st_mode);
  ssize_t got;
  do {
    if (regular) {
      off_t offset = static_cast<off_t>((uint64_t(aOverlapped->u.s.OffsetHigh) << 32) |
                                        aOverlapped->u.s.Offset);
      got = pread(aFile->Fd(), aBuffer, aSize, offset);
    } else {
      got = StreamReceive(*aFile, aBuffer, aSize);
    }
  } while (got < 0 && errno == EINTR);
  int err = errno;
  if (got > 0 || (got == 0 && aSize == 0)) {
    if (aRead) *aRead = static_cast<DWORD>(got);
    Complete(*port, key, aOverlapped, static_cast<DWORD>(got), 0);
    return true;
  }
  if (!regular && got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    IoThread::Get().Add({0, aFile, port, key, aBuffer, aSize, aOverlapped});
    SetThreadLastError(ERROR_IO_PENDING);
    return false;
  }
  // A read that fails at once queues nothing.
  const DWORD error = regular && got == 0 ? ERROR_HANDLE_EOF : StreamReadError(got, err);
  SetRecordStatus(aOverlapped, error);
  SetThreadLastError(error);
  return false;
}

bool OverlappedPortWrite(const std::shared_ptr<FileObject>& aFile, StreamWrite aWrite,
                         DWORD* aWritten, LPOVERLAPPED aOverlapped, bool& aHandled) {
  uintptr_t key = 0;
  auto port = std::static_pointer_cast<CompletionPortObject>(aFile->CompletionPort(&key));
  struct stat st;
  aHandled = port && (aFile->Flags() & FILE_FLAG_OVERLAPPED) && fstat(aFile->Fd(), &st) == 0 &&
             !S_ISREG(st.st_mode);
  if (!aHandled) return false;
  return IoThread::Get().StartWrite({0, aFile, port, key, std::move(aWrite), aOverlapped},
                                    aWritten);
}

size_t CancelOverlappedReads(const FileObject& aFile, LPOVERLAPPED aOverlapped) {
  if (!aFile.CompletionPort(nullptr)) return 0;  // nothing can be waiting
  return IoThread::Get().Cancel(&aFile, aOverlapped);
}

}  // namespace winpal::detail

extern "C" {

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads) {
  (void)NumberOfConcurrentThreads;
  if (FileHandle == INVALID_HANDLE_VALUE) {
    if (ExistingCompletionPort) {
      SetThreadLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    SetFileCloseHook(&CancelOnClose);
    return InsertHandle(std::make_shared<CompletionPortObject>());
  }
  auto file = LookupHandleOf<FileObject>(FileHandle, HandleKind::kFile);
  if (!file) return nullptr;
  std::shared_ptr<CompletionPortObject> port;
  HANDLE result = ExistingCompletionPort;
  if (ExistingCompletionPort) {
    port = LookupPort(ExistingCompletionPort);
    if (!port) return nullptr;
  } else {
    port = std::make_shared<CompletionPortObject>();
    result = InsertHandle(port);
    if (!result) return nullptr;
  }
  if (!file->SetCompletionPort(port, CompletionKey)) {
    if (!ExistingCompletionPort) CloseHandleEntry(result);
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetFileCloseHook(&CancelOnClose);
  // Streams must not block the reader: a read that has to wait is handed to the I/O thread.
  struct stat st;
  if ((file->Flags() & FILE_FLAG_OVERLAPPED) && fstat(file->Fd(), &st) == 0 &&
      !S_ISREG(st.st_mode)) {
    int flags = fcntl(file->Fd(), F_GETFL);
    if (flags >= 0) fcntl(file->Fd(), F_SETFL, flags | O_NONBLOCK);
  }
  return result;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds) {
  auto port = LookupPort(CompletionPort);
  if (!port) return FALSE;
  Packet packet;
  if (!port->Take(dwMilliseconds, packet)) {
    if (lpOverlapped) *lpOverlapped = nullptr;
    return FALSE;
  }
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = packet.mBytes;
  if (lpCompletionKey) *lpCompletionKey = packet.mKey;
  if (lpOverlapped) *lpOverlapped = packet.mOverlapped;
  if (packet.mError) {
    SetThreadLastError(packet.mError);
    return FALSE;
  }
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (!lpOverlapped || !LookupHandleOf<FileObject>(hFile, HandleKind::kFile)) {
    if (!lpOverlapped) SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto status = [&] { return DWORD(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)); };
  if (status() == ERROR_IO_PENDING) {
    if (!bWait) {
      SetThreadLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    std::unique_lock<std::mutex> lock(sCompletedLock);
    sCompleted.wait(lock, [&] { return status() != ERROR_IO_PENDING; });
  }
  const DWORD result = status();
  if (lpNumberOfBytesTransferred) {
    *lpNumberOfBytesTransferred =
        DWORD(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_RELAXED));
  }
  if (result != 0) {
    SetThreadLastError(result);
    return FALSE;
  }
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
  auto port = LookupPort(CompletionPort);
  if (!port) return FALSE;
  port->Post({dwCompletionKey, dwNumberOfBytesTransferred, lpOverlapped, 0});
  return TRUE;
}

}  // extern "C"

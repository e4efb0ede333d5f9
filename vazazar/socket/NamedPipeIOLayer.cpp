/*
 * Makes a Windows named pipe usable as a socket descriptor: the layer's methods forward to a
 * connection object kept in the descriptor's secret. Data passes through a read and a write
 * buffer, and polling both starts operations and collects finished ones. A completion reaches the
 * service's thread, which finds the connection by its key and merely wakes the socket thread, so
 * the next poll fetches the result. Connections and service refer to each other until a pipe is
 * retired or the service shuts down. A connection's lock is taken before the service's, never
 * while holding it.
 */
#include "vazazar/socket/NamedPipeIOLayer.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/NativeCodePage.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "vazazar/base/bqSocketTransportService.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle sPipeLog("NamedPipeWin");
#define PIPE_LOG(...) HLV_LOG(sPipeLog, LogLevel::Debug, __VA_ARGS__)
#define PIPE_ERROR(...) HLV_LOG(sPipeLog, LogLevel::Error, __VA_ARGS__)

// Runtime errors of this layer that the runtime's header does not name.
constexpr KTErrorCode kInvalidMethodError = -5996;
constexpr KTErrorCode kIoError = -5991;
// Reported in place of would-block when the connection is set to blocking and a read has nothing
// to give or a write finds no room.
constexpr KTErrorCode kIoPendingError = -5989;

// The size of the read buffer and of the write buffer, and so also the most that can wait unsent.
constexpr DWORD kBufferSize = 65536;
// Bounds how long the service thread waits before it looks at its lists again. With no completions
// coming in, a retired pipe is closed after about this time at the latest.
constexpr DWORD kServiceWaitMs = 1000;

// Both are filled by InitLayer, which has to run before either is used.
KTDescIdentity sIdentity = KT_INVALID_IO_LAYER;
KTIOMethods sMethods;

// Guards the pointer below and its creation; the service's own lists have their own lock.
detail::MutexImpl sServiceLock;
RefPtr<PipeCompletionService> sService;

// Makes the socket thread poll again: what a completion changed is collected by its next poll.
void WakeSocketThread() {
  if (bqSocketTransportService* sts = bqSocketTransportService::Instance()) {
    // A socket thread that is gone has no poll to repeat.
    (void)sts->Dispatch(NewRunnableFunction("NamedPipeWake", [] {}),
                        bqIEventTarget::DISPATCH_NORMAL);
  }
}

// Both forms of "no handle" occur: CreateFileW fails with INVALID_HANDLE_VALUE and CreateEventA
// with null, while mPipe starts as the first and is set to the second on disconnecting.
bool IsValid(HANDLE aHandle) { return aHandle && aHandle != INVALID_HANDLE_VALUE; }

// One pipe with its buffers and overlapped records. The descriptor holds a reference, and so does
// the service while the pipe is registered or waiting to be closed; the buffers and records
// therefore stay in memory after the descriptor is gone.
class NamedPipeConnection final : public PipeDataObserver {
 public:
  explicit NamedPipeConnection(RefPtr<PipeCompletionService> aService)
      : mService(std::move(aService)),
        mReadBuffer(new uint8_t[kBufferSize]),
        mWriteBuffer(new uint8_t[kBufferSize]) {
    // Zeroed records have null events, which CloseEvent takes as nothing to close if the pipe
    // never got connected.
    memset(&mReadOverlapped, 0, sizeof(mReadOverlapped));
    memset(&mWriteOverlapped, 0, sizeof(mWriteOverlapped));
  }

  void AddRef() override { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  // The decrement both releases and acquires, so that the thread that deletes sees what the others
  // did before they let go.
  void Release() override {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The socket thread polls while the transport reads and writes on its callers' threads:
  // every operation holds mLock.
  bqresult Connect(const bqAString& aPath);
  // For callers that do not hold mLock. The read and write steps already hold it, and locking a
  // std::mutex twice on one thread is not allowed, so they call DisconnectLocked.
  void Disconnect() {
    std::lock_guard<std::mutex> lock(mLock);
    DisconnectLocked();
  }
  int32_t Read(void* aBuffer, int32_t aSize, bool aPeek);
  int32_t Write(const void* aBuffer, int32_t aSize);
  int16_t GetPollFlags(int16_t aInFlags, int16_t* aOutFlags);
  // Counts the bytes already in the read buffer; what still waits in the pipe is not included.
  int64_t Available() {
    std::lock_guard<std::mutex> lock(mLock);
    return int64_t(mReadEnd) - int64_t(mReadBegin);
  }
  KTStatus Sync();
  bool IsNonBlocking() {
    std::lock_guard<std::mutex> lock(mLock);
    return mNonBlocking;
  }
  void SetNonBlocking(bool aNonBlocking) {
    std::lock_guard<std::mutex> lock(mLock);
    mNonBlocking = aNonBlocking;
  }

  // Both callbacks run on the service's thread without mLock, so they must not touch the buffers
  // or the pending flags.
  bqresult OnDataAvailable(DWORD aBytes, LPOVERLAPPED aOverlapped) override;
  bqresult OnError(DWORD aError, LPOVERLAPPED aOverlapped) override;

 private:
  ~NamedPipeConnection() override {
    CloseEvent(&mReadOverlapped);
    CloseEvent(&mWriteOverlapped);
  }

  bool IsConnected() const { return IsValid(mPipe); }
  void DisconnectLocked();
  static void CloseEvent(OVERLAPPED* aRecord);
  int32_t DoRead();
  int32_t DoReadContinue();
  int32_t DoWrite();
  int32_t DoWriteContinue();

  // Starts at zero: whoever creates a connection must add the first reference.
  std::atomic<uint32_t> mRefCnt{0};
  std::mutex mLock;
  // Null if the service could not be created; Connect then fails, so a valid mPipe implies a
  // service.
  RefPtr<PipeCompletionService> mService;
  HANDLE mPipe = INVALID_HANDLE_VALUE;
  // The system writes to these records while an operation is outstanding, and their addresses tell
  // the callbacks which kind of operation finished. They must neither move nor be reused before
  // the result is collected.
  OVERLAPPED mReadOverlapped;
  OVERLAPPED mWriteOverlapped;
  std::unique_ptr<uint8_t[]> mReadBuffer;
  // Bytes from mReadBegin up to mReadEnd are received but not yet handed out. A new read starts
  // when the two are equal, because it fills the buffer from the front again.
  DWORD mReadBegin = 0;
  DWORD mReadEnd = 0;
  // Set while a read's result has still to be collected by DoReadContinue; a second read must not
  // start meanwhile.
  bool mHasPendingRead = false;
  std::unique_ptr<uint8_t[]> mWriteBuffer;
  // Bytes from mWriteBegin up to mWriteEnd are accepted but not confirmed as sent. An outstanding
  // write covers a range starting at mWriteBegin, so new data goes after mWriteEnd and nothing is
  // shifted.
  DWORD mWriteBegin = 0;
  DWORD mWriteEnd = 0;
  bool mHasPendingWrite = false;
  bool mNonBlocking = true;
};

// Opens the pipe, hands it to the service and stores it last, so a failure on the way leaves the
// connection unconnected. Until RegisterPipe succeeds this method closes the handle itself; after
// that, closing it is the service's task.
bqresult NamedPipeConnection::Connect(const bqAString& aPath) {
  std::lock_guard<std::mutex> lock(mLock);
  if (!mService) return BQ_ERROR_FAILURE;
  HANDLE pipe = CreateFileW(reinterpret_cast<LPCWSTR>(aPath.get()), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    PIPE_ERROR("[%p] CreateFile error (%lu)", this, (unsigned long)GetLastError());
    return BQ_ERROR_FAILURE;
  }
  // Reads follow message boundaries: one read returns data of one message at most. A message
  // larger than the buffer comes in parts, for example 100000 bytes as 65536 and then 34464.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    PIPE_ERROR("[%p] SetNamedPipeHandleState error (%lu)", this, (unsigned long)GetLastError());
    CloseHandle(pipe);
    return BQ_ERROR_FAILURE;
  }
  bqresult rv = mService->RegisterPipe(pipe, this);
  if (BQ_FAILED(rv)) {
    CloseHandle(pipe);
    return rv;
  }
  HANDLE readEvent = CreateEventA(nullptr, TRUE, TRUE, "NamedPipeRead");
  HANDLE writeEvent = readEvent ? CreateEventA(nullptr, TRUE, TRUE, "NamedPipeWrite") : nullptr;
  if (!readEvent || !writeEvent) {
    // The service already holds the pipe: it closes the handle on its thread.
    (void)mService->UnregisterPipe(pipe, this);
    if (readEvent) CloseHandle(readEvent);
    return BQ_ERROR_FAILURE;
  }
  mPipe = pipe;
  mReadOverlapped.hEvent = readEvent;
  mWriteOverlapped.hEvent = writeEvent;
  return BQ_OK;
}

// Needs mLock. It may run more than once, say after a failed read and again on close: the invalid
// mPipe and the cleared events make the second pass do nothing.
void NamedPipeConnection::DisconnectLocked() {
  if (IsValid(mPipe)) {
    (void)mService->UnregisterPipe(mPipe, this);  // always succeeds
  }
  mPipe = nullptr;
  // A record whose operation is still outstanding is finished by the I/O thread, which signals
  // its event: that event is closed with the connection, once the service has closed the pipe.
  if (!mHasPendingRead) CloseEvent(&mReadOverlapped);
  if (!mHasPendingWrite) CloseEvent(&mWriteOverlapped);
}

void NamedPipeConnection::CloseEvent(OVERLAPPED* aRecord) {
  if (IsValid(aRecord->hEvent)) CloseHandle(aRecord->hEvent);
  aRecord->hEvent = nullptr;
}

int32_t NamedPipeConnection::Read(void* aBuffer, int32_t aSize, bool aPeek) {
  std::lock_guard<std::mutex> lock(mLock);
  if (!IsConnected()) {
    KT_SetError(KT_NOT_CONNECTED_ERROR, 0);
    return -1;
  }
  // The pipe is asked when the buffer is empty; otherwise the call is served from memory, even if
  // that gives less than was requested.
  if (mReadBegin == mReadEnd) {
    int32_t got = mHasPendingRead ? DoReadContinue() : DoRead();
    if (got <= 0) {
      KT_SetError(mNonBlocking ? KT_WOULD_BLOCK_ERROR : kIoPendingError, 0);
      return -1;
    }
  }
  // A negative size counts as 0. With 30 bytes left and 100 wanted, 30 are copied; the caller has
  // to ask again for more.
  const DWORD count = std::min<DWORD>(DWORD(std::max(aSize, 0)), mReadEnd - mReadBegin);
  memcpy(aBuffer, &mReadBuffer[mReadBegin], count);
  // A peek leaves the position alone, so the next read returns the same bytes.
  if (!aPeek) mReadBegin += count;
  return int32_t(count);
}

int32_t NamedPipeConnection::Write(const void* aBuffer, int32_t aSize) {
  std::lock_guard<std::mutex> lock(mLock);
  if (!IsConnected()) {
    KT_SetError(KT_NOT_CONNECTED_ERROR, 0);
    return -1;
  }
  // Space at the front is regained once everything has been sent. No write can be outstanding
  // then, as one always covers at least one unsent byte.
  if (mWriteBegin == mWriteEnd) {
    mWriteBegin = 0;
    mWriteEnd = 0;
  }
  // Takes what fits behind mWriteEnd: at 65000, a request for 1000 bytes is accepted for 536. The
  // count returned means buffered, not sent.
  const DWORD count = std::min<DWORD>(DWORD(std::max(aSize, 0)), kBufferSize - mWriteEnd);
  if (count == 0) {
    KT_SetError(mNonBlocking ? KT_WOULD_BLOCK_ERROR : kIoPendingError, 0);
    return -1;
  }
  memcpy(&mWriteBuffer[mWriteEnd], aBuffer, count);
  mWriteEnd += count;
  // What the pipe takes now is sent; the rest goes out on later polls.
  if (mHasPendingWrite) {
    (void)DoWriteContinue();
  } else if (mWriteBegin != mWriteEnd) {
    (void)DoWrite();
  }
  return int32_t(count);
}

KTStatus NamedPipeConnection::Sync() {
  std::lock_guard<std::mutex> lock(mLock);
  if (mHasPendingWrite) {
    // A zero timeout makes this a question, not a wait: success if the outstanding write's event
    // is signalled, failure if not.
    return WaitForSingleObject(mWriteOverlapped.hEvent, 0) == WAIT_OBJECT_0 ? KT_SUCCESS
                                                                            : KT_FAILURE;
  }
  return KT_SUCCESS;
}

// Starts a read into the empty buffer; needs mLock and no outstanding read. Returns the byte
// count, 0 if nothing has arrived yet, or -1 after disconnecting.
int32_t NamedPipeConnection::DoRead() {
  mReadBegin = 0;
  mReadEnd = 0;
  if (ReadFile(mPipe, mReadBuffer.get(), kBufferSize, &mReadEnd,
               mNonBlocking ? &mReadOverlapped : nullptr)) {
    PIPE_LOG("[%s][%p] %lu bytes read", "DoRead", this, (unsigned long)mReadEnd);
    return int32_t(mReadEnd);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    mHasPendingRead = true;
    return 0;
  }
  // The buffer is full but the message goes on. DoReadContinue fetches the count, meets the same
  // error there, clears the flag and returns the first part as ordinary data.
  if (error == ERROR_MORE_DATA) {
    mHasPendingRead = true;
    return DoReadContinue();
  }
  PIPE_ERROR("[%s] ReadFile failed (%lu)", "DoRead", (unsigned long)error);
  DisconnectLocked();
  KT_SetError(kIoError, 0);
  return -1;
}

// Collects the outstanding read without waiting. While it is still running 0 is returned and the
// flag stays set, so a later poll or read asks again.
int32_t NamedPipeConnection::DoReadContinue() {
  if (GetOverlappedResult(mPipe, &mReadOverlapped, &mReadEnd, FALSE)) {
    mHasPendingRead = false;
    // An outstanding read that finishes with no bytes is taken as the end of the connection.
    if (mReadEnd == 0) {
      DisconnectLocked();
      KT_SetError(KT_NOT_CONNECTED_ERROR, 0);
      return -1;
    }
  } else {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return 0;
    if (error == ERROR_MORE_DATA) {
      mHasPendingRead = false;  // the rest of the message comes with the next read
    } else {
      PIPE_ERROR("[%s]: GetOverlappedResult failed (%lu)", "DoReadContinue",
                 (unsigned long)error);
      DisconnectLocked();
      KT_SetError(kIoError, 0);
      return -1;
    }
  }
  PIPE_LOG("[%s][%p] %lu bytes read", "DoReadContinue", this, (unsigned long)mReadEnd);
  return int32_t(mReadEnd);
}

// Sends the unsent range; it must not be empty, and no write may be outstanding. mWriteBegin moves
// just by what was written at once; for a pending write it stays put until DoWriteContinue learns
// the count.
int32_t NamedPipeConnection::DoWrite() {
  DWORD written = 0;
  if (WriteFile(mPipe, &mWriteBuffer[mWriteBegin], mWriteEnd - mWriteBegin, &written,
                mNonBlocking ? &mWriteOverlapped : nullptr)) {
    mWriteBegin += written;
    PIPE_LOG("[%s][%p] %lu bytes written", "DoWrite", this, (unsigned long)written);
    return int32_t(written);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    mHasPendingWrite = true;
    return 0;
  }
  PIPE_ERROR("[%s] WriteFile failed (%lu)", "DoWrite", (unsigned long)error);
  DisconnectLocked();
  KT_SetError(kIoError, 0);
  return -1;
}

int32_t NamedPipeConnection::DoWriteContinue() {
  DWORD written = 0;
  if (GetOverlappedResult(mPipe, &mWriteOverlapped, &written, FALSE)) {
    mHasPendingWrite = false;
    // Data added while the write was under way stays unsent: with 10 bytes in flight and 5 added
    // behind them, 5 remain here for the next DoWrite.
    mWriteBegin += written;
    PIPE_LOG("[%s][%p] %lu bytes written", "DoWriteContinue", this, (unsigned long)written);
    return int32_t(written);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_IO_INCOMPLETE) return 0;
  PIPE_ERROR("[%s] GetOverlappedResult failed (%lu)", "DoWriteContinue", (unsigned long)error);
  DisconnectLocked();
  KT_SetError(kIoError, 0);
  return -1;
}

// Does work besides reporting: asking for readability starts a read or collects one, and asking
// for writability pushes buffered data on. Without these polls a finished operation would go
// unnoticed until the next read or write call.
int16_t NamedPipeConnection::GetPollFlags(int16_t aInFlags, int16_t* aOutFlags) {
  std::lock_guard<std::mutex> lock(mLock);
  int16_t out = 0;
  if (aInFlags & KT_POLL_READ) {
    // Unread bytes answer the question at once; starting a read here would overwrite them.
    if (mReadBegin < mReadEnd) {
      out |= KT_POLL_READ;
    } else {
      const int32_t got = mHasPendingRead ? DoReadContinue() : DoRead();
      if (got > 0) {
        out |= KT_POLL_READ;
      } else if (got < 0) {
        out |= KT_POLL_ERR;
      }
    }
  }
  if (aInFlags & KT_POLL_WRITE) {
    int32_t sent = 0;
    bool decided = false;
    if (mHasPendingWrite) {
      sent = DoWriteContinue();
    } else if (mWriteBegin < mWriteEnd) {
      sent = DoWrite();
    } else {
      out |= KT_POLL_WRITE;  // nothing waits: there is room
      decided = true;
    }
    if (!decided) {
      if (sent < 0) {
        // Writable is reported once the buffer has drained completely. After a partial write the
        // flag stays off, and a later poll sends the rest.
        out |= KT_POLL_ERR;
      } else if (sent > 0 && !mHasPendingWrite && mWriteBegin == mWriteEnd) {
        out |= KT_POLL_WRITE;
      }
    }
  }
  *aOutFlags = out;
  return out;
}

// Recognises the operation by the address of its record and leaves the result alone: the byte
// count is logged, and the woken socket thread fetches it under mLock.
bqresult NamedPipeConnection::OnDataAvailable(DWORD aBytes, LPOVERLAPPED aOverlapped) {
  if (aOverlapped == &mReadOverlapped) {
    PIPE_LOG("[%s] %p read %d bytes", "OnDataAvailable", this, int(aBytes));
  } else if (aOverlapped == &mWriteOverlapped) {
    PIPE_LOG("[%s] %p write %d bytes", "OnDataAvailable", this, int(aBytes));
  } else {
    return BQ_ERROR_FAILURE;
  }
  WakeSocketThread();
  return BQ_OK;
}

// The error is not stored. The poll that follows gets it from GetOverlappedResult and disconnects
// there.
bqresult NamedPipeConnection::OnError(DWORD aError, LPOVERLAPPED) {
  PIPE_ERROR("[%s] error code=%d", "OnError", int(aError));
  WakeSocketThread();
  return BQ_OK;
}

// ---- Layer methods ----

NamedPipeConnection* ConnectionOf(KTFileDesc* aFd) {
  // The identity is checked before the cast, since the secret of another layer's descriptor would
  // point to something else.
  if (!aFd || !aFd->secret || aFd->identity != sIdentity) {
    PIPE_ERROR("cannot get named pipe info");
    KT_SetError(KT_BAD_DESCRIPTOR_ERROR, 0);
    return nullptr;
  }
  return reinterpret_cast<NamedPipeConnection*>(aFd->secret);
}

KTStatus LayerClose(KTFileDesc* aFd) {
  if (aFd && aFd->secret && aFd->identity == sIdentity) {
    auto* connection = reinterpret_cast<NamedPipeConnection*>(aFd->secret);
    // Dropping the descriptor's reference would not be enough, as the service's list holds another
    // one. Disconnecting first moves the pipe to the retired list, from which the service closes
    // it and lets the connection go.
    connection->Disconnect();
    aFd->secret = nullptr;
    aFd->identity = KT_INVALID_IO_LAYER;
    connection->Release();
  }
  if (aFd) (void)KT_GetDefaultIOMethods()->close(aFd);  // frees the descriptor
  return KT_SUCCESS;
}

KTStatus LayerConnect(KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime) {
  NamedPipeConnection* connection = ConnectionOf(aFd);
  if (!connection) return KT_FAILURE;
  if (!aAddr) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  // The length is bounded by the field, so a path that fills it without a terminating zero is not
  // read past its end.
  const size_t length = strnlen(aAddr->local.path, sizeof(aAddr->local.path));
  bqString path;
  if (BQ_FAILED(ConvertNativeCodePageToWide(bqCString(aAddr->local.path, length), path))) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, 0);
    return KT_FAILURE;
  }
  return BQ_SUCCEEDED(connection->Connect(path)) ? KT_SUCCESS : KT_FAILURE;
}

// LayerConnect has either opened the pipe or failed by the time it returns, so nothing is left to
// continue.
KTStatus LayerConnectContinue(KTFileDesc*, int16_t) { return KT_SUCCESS; }

int32_t LayerRead(KTFileDesc* aFd, void* aBuffer, int32_t aAmount) {
  NamedPipeConnection* connection = ConnectionOf(aFd);
  return connection ? connection->Read(aBuffer, aAmount, false) : -1;
}

int32_t LayerWrite(KTFileDesc* aFd, const void* aBuffer, int32_t aAmount) {
  NamedPipeConnection* connection = ConnectionOf(aFd);
  return connection ? connection->Write(aBuffer, aAmount) : -1;
}

// Flags and timeout are ignored; a send is a plain write.
int32_t LayerSend(KTFileDesc* aFd, const void* aBuffer, int32_t aAmount, int32_t,
                  KTIntervalTime) {
  return LayerWrite(aFd, aBuffer, aAmount);
}

int32_t LayerRecv(KTFileDesc* aFd, void* aBuffer, int32_t aAmount, int32_t aFlags,
                  KTIntervalTime) {
  NamedPipeConnection* connection = ConnectionOf(aFd);
  if (!connection) return -1;
  // Plain receiving and peeking are supported; other flags are refused, not silently dropped.
  if (aFlags == 0) return connection->Read(aBuffer, aAmount, false);
  if (aFlags == KT_MSG_PEEK) return connection->Read(aBuffer, aAmount, true);
  KT_SetError(KT_UNKNOWN_ERROR, 0);
  return -1;
}

int64_t LayerAvailable(KTFileDesc* aFd) {
  NamedPipeConnection* connection = ConnectionOf(aFd);
  return connection ? connection->Available() : -1;
}

KTStatus LayerSync(KTFileDesc* aFd) {
  NamedPipeConnection* connection = ConnectionOf(aFd);
  return connection ? connection->Sync() : KT_FAILURE;
}

int16_t LayerPoll(KTFileDesc* aFd, int16_t aInFlags, int16_t* aOutFlags) {
  NamedPipeConnection* connection = ConnectionOf(aFd);
  if (!connection) return -1;
  return connection->GetPollFlags(aInFlags, aOutFlags);
}

KTStatus LayerGetSocketOption(KTFileDesc* aFd, KTSocketOptionData* aData) {
  switch (aData->option) {
    case KT_SockOpt_Nonblocking: {
      NamedPipeConnection* connection = ConnectionOf(aFd);
      if (!connection) return KT_FAILURE;
      aData->value.non_blocking = connection->IsNonBlocking();
      return KT_SUCCESS;
    }
    // These two report 1 without looking at the descriptor, in line with the setter, which accepts
    // them and does nothing.
    case KT_SockOpt_Keepalive:
      aData->value.keep_alive = 1;
      return KT_SUCCESS;
    case KT_SockOpt_NoDelay:
      aData->value.no_delay = 1;
      return KT_SUCCESS;
    default:
      KT_SetError(kInvalidMethodError, 0);
      return KT_FAILURE;
  }
}

KTStatus LayerSetSocketOption(KTFileDesc* aFd, const KTSocketOptionData* aData) {
  switch (aData->option) {
    case KT_SockOpt_Nonblocking: {
      NamedPipeConnection* connection = ConnectionOf(aFd);
      if (!connection) return KT_FAILURE;
      connection->SetNonBlocking(aData->value.non_blocking);
      return KT_SUCCESS;
    }
    case KT_SockOpt_Keepalive:
    case KT_SockOpt_NoDelay:
      return KT_SUCCESS;  // a pipe has neither
    default:
      KT_SetError(kInvalidMethodError, 0);
      return KT_FAILURE;
  }
}

void InitLayer() {
  // The initialiser of a local static runs once even if several threads arrive together, and later
  // callers wait for it. No one can therefore see a half-filled method table.
  static const bool sDone = [] {
    sIdentity = KT_GetUniqueIdentity("Named Pipe layer");
    // Starts from the default table, so methods not replaced below keep their default behaviour.
    sMethods = *KT_GetDefaultIOMethods();
    sMethods.close = LayerClose;
    sMethods.read = LayerRead;
    sMethods.write = LayerWrite;
    sMethods.available64 = LayerAvailable;
    sMethods.fsync = LayerSync;
    sMethods.connect = LayerConnect;
    sMethods.connectcontinue = LayerConnectContinue;
    sMethods.recv = LayerRecv;
    sMethods.send = LayerSend;
    sMethods.poll = LayerPoll;
    sMethods.getsocketoption = LayerGetSocketOption;
    sMethods.setsocketoption = LayerSetSocketOption;
    return true;
  }();
  (void)sDone;
}

}  // namespace

// ---- The completion service ----

BQ_IMPL_ISUPPORTS(PipeCompletionService, bqIObserver)

PipeCompletionService::~PipeCompletionService() {
  // Shutdown leaves the value of mPort in place after closing it, so the flag has to prevent a
  // second close.
  if (mPort && !mPortClosed) CloseHandle(mPort);
}

RefPtr<PipeCompletionService> PipeCompletionService::GetOrCreate() {
  detail::MutexAutoLock lock(sServiceLock);
  if (!sService) {
    RefPtr<PipeCompletionService> service = new PipeCompletionService();
    // The pointer is stored after a successful Init, so after a failure the next call tries again.
    // Callers must be ready for null.
    if (BQ_FAILED(service->Init())) return nullptr;
    sService = service;
    (void)CallOnMainThread("PipeCompletionService::ClearOnShutdown", [] {
      ClearOnShutdown(&sService, ShutdownPhase::KelcomShutdownFinal);
    });  // without a main thread there is no shutdown to clear it at
  }
  return sService;
}

bqresult PipeCompletionService::Init() {
  RefPtr<PipeCompletionService> self = this;
  // The captured reference keeps the service alive until the main thread has run this.
  auto addObserver = [self] {
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      (void)obs->AddObserver(self, "kelcom-shutdown", false);  // tests may run without one
    }
  };
  if (BQ_IsMainThread()) {
    addObserver();
  } else {
    (void)CallOnMainThread("PipeCompletionService::AddObserver", addObserver);
  }
  mPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!mPort) {
    // Undoes what has been done so far: here the observer, and in the thread's case below also the
    // port.
    Shutdown();
    return BQ_ERROR_FAILURE;
  }
  ThreadCreationOptions options;
  options.stackSize = 256 * 1024;
  bqresult rv = BQ_NewNamedThread(bqCString("NamedPipeSrv"), getter_AddRefs(mThread), nullptr,
                                  options);
  if (BQ_FAILED(rv)) {
    Shutdown();
    return rv;
  }
  return BQ_OK;
}

bqresult PipeCompletionService::RegisterPipe(HANDLE aPipe, PipeDataObserver* aObserver) {
  if (!aObserver || !IsValid(aPipe)) return BQ_ERROR_INVALID_ARG;
  // The observer's address becomes the key of the pipe's completions. No operation has been
  // started on the pipe yet, so no completion can arrive before the observer is listed below.
  HANDLE port = CreateIoCompletionPort(aPipe, mPort, reinterpret_cast<ULONG_PTR>(aObserver), 1);
  if (!port) {
    PIPE_ERROR("CreateIoCompletionPort error (%lu)", (unsigned long)GetLastError());
    return BQ_ERROR_FAILURE;
  }
  if (port != mPort) {
    PIPE_ERROR("CreateIoCompletionPort got unexpected value %p (should be %p)", port, mPort);
    CloseHandle(port);
    return BQ_ERROR_FAILURE;
  }
  std::lock_guard<std::mutex> lock(mLock);
  mObservers.push_back(aObserver);
  // The first observer starts the loop. If an earlier loop has not yet noticed that the list was
  // empty, it carries on with the new observer; the extra run waits its turn on the same thread
  // and ends at once if the list is empty by then.
  if (mObservers.size() == 1) {
    RefPtr<PipeCompletionService> self = this;
    bqresult rv = mThread ? mThread->Dispatch(NewRunnableFunction("PipeCompletionService::Run",
                                                                  [self] { self->Run(); }),
                                              bqIEventTarget::DISPATCH_NORMAL)
                          : BQ_ERROR_NOT_INITIALIZED;
    if (BQ_FAILED(rv)) {
      PIPE_ERROR("Dispatch to thread failed (%08x)", unsigned(rv));
      mObservers.clear();
      return rv;
    }
    mLooping = true;
  }
  return BQ_OK;
}

// The handle is not closed here but handed to the service thread. Its observer is kept alongside,
// so that the buffers and records of the pipe exist at least until the handle has been closed.
bqresult PipeCompletionService::UnregisterPipe(HANDLE aPipe, PipeDataObserver* aObserver) {
  std::lock_guard<std::mutex> lock(mLock);
  auto found = std::find(mObservers.begin(), mObservers.end(), aObserver);
  if (found != mObservers.end()) mObservers.erase(found);
  mRetiredHandles.push_back(aPipe);
  mRetiredObservers.push_back(aObserver);
  return BQ_OK;
}

// Answers false when there is no thread or when the thread cannot tell.
bool PipeCompletionService::IsOnServiceThread() {
  bool on = false;
  return mThread && BQ_SUCCEEDED(mThread->IsOnCurrentThread(&on)) && on;
}

bqresult PipeCompletionService::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (aTopic && strcmp(aTopic, "kelcom-shutdown") == 0) Shutdown();
  return BQ_OK;
}

// Under mLock.
void PipeCompletionService::CleanRetired() {
  // Handles are closed before the references are dropped, which may delete connections. These in
  // turn release the service, so the caller must hold a reference of its own: Run has it through
  // its runnable, Shutdown through a local.
  for (HANDLE handle : mRetiredHandles) {
    if (IsValid(handle)) CloseHandle(handle);
  }
  mRetiredHandles.clear();
  mRetiredObservers.clear();
}

// Runs on the service thread until the last observer has gone or shutdown begins. Each turn closes
// retired pipes, then waits for one completion and passes it to its connection.
void PipeCompletionService::Run() {
  while (!mShutdown.load()) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      if (mObservers.empty()) {
        PIPE_LOG("no observer, stop loop");
        mLooping = false;
        break;
      }
      CleanRetired();
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(mPort, &bytes, &key, &overlapped, kServiceWaitMs);
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok) {
      // No completion within the wait: go round again, which closes pipes retired meanwhile or
      // ends the loop if no observer is left.
      if (error == WAIT_TIMEOUT) continue;
      // The port was closed under the wait, which is how Shutdown stops this thread.
      if (error == ERROR_ABANDONED_WAIT_0) break;
      // Without a record no completion was taken from the port. With one, an operation has failed,
      // and its connection is told further down.
      if (!overlapped) {
        PIPE_ERROR("invalid overlapped (%lu)", (unsigned long)error);
        continue;
      }
    }
    RefPtr<PipeDataObserver> observer;
    {
      std::lock_guard<std::mutex> lock(mLock);
      // The key is compared as a number and not followed, because its connection may have been
      // unregistered and deleted. The reference taken here keeps a found one alive during the
      // callback, which runs without the lock.
      for (const RefPtr<PipeDataObserver>& candidate : mObservers) {
        if (reinterpret_cast<ULONG_PTR>(candidate.get()) == key) observer = candidate;
      }
    }
    if (!observer) {
      PIPE_ERROR("observer %p not found", reinterpret_cast<void*>(key));
      continue;
    }
    if (ok) {
      PIPE_LOG("OnDataAvailable: obs=%p, bytes=%lu", observer.get(), (unsigned long)bytes);
      (void)observer->OnDataAvailable(bytes, overlapped);  // only logs and wakes
    } else {
      PIPE_ERROR("GetQueuedCompletionStatus %p failed, error=%lu", observer.get(),
                 (unsigned long)error);
      (void)observer->OnError(error, overlapped);  // only logs and wakes
    }
  }
  std::lock_guard<std::mutex> lock(mLock);
  CleanRetired();
  // A registration since the loop's last look has started the next run already.
  if (mObservers.empty() || mShutdown.load()) mLooping = false;
}

// Callable more than once and after a partial Init. The exchange lets one caller join the thread;
// when there is no thread, the other branch closes the port.
void PipeCompletionService::Shutdown() {
  RefPtr<PipeCompletionService> self = this;  // the observer service may hold the last ref
  auto removeObserver = [self] {
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      (void)obs->RemoveObserver(self, "kelcom-shutdown");  // it may never have been added
    }
  };
  if (BQ_IsMainThread()) {
    removeObserver();
  } else {
    (void)CallOnMainThread("PipeCompletionService::RemoveObserver", removeObserver);
  }
  // The thread may still read mPort: the handle is closed but the value stays.
  if (mThread && !mShutdown.exchange(1)) {
    mPortClosed = true;
    if (mPort) CloseHandle(mPort);  // ends the thread's wait with an abandoned-wait error
    (void)mThread->Shutdown();      // joins it
  } else if (mPort && !mPortClosed) {
    mPortClosed = true;
    CloseHandle(mPort);
  }
  // Pipes unregistered while no loop ran would otherwise keep their connections, which hold
  // this service.
  std::lock_guard<std::mutex> lock(mLock);
  mObservers.clear();
  CleanRetired();
}

KTDescIdentity NamedPipeLayerIdentity() {
  // Without this, a call made before the first layer exists would return the invalid identity.
  InitLayer();
  return sIdentity;
}

KTFileDesc* CreateNamedPipeLayer() {
  InitLayer();
  KTFileDesc* layer = KT_CreateIOLayerStub(sIdentity, &sMethods);
  if (!layer) {
    PIPE_ERROR("CreateNamedPipeLayer() failed.");
    return nullptr;
  }
  // The service may be null here; the layer is still created, and connecting it fails later.
  auto* connection = new NamedPipeConnection(PipeCompletionService::GetOrCreate());
  connection->AddRef();  // the descriptor's reference, released by the layer's close
  layer->secret = reinterpret_cast<KTFilePrivate*>(connection);
  return layer;
}

}  // namespace halvane::net

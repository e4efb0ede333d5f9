// Platform pipe streams over a real overlapped pipe, read on the parent's IPC I/O thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/PlatformPipeIO.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/PlatformPipeInputStream.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_pipes.h"

namespace halvane::ipc {
namespace {

// Counts its calls; waits for the next one.
class Callback final : public bqIInputStreamCallback {
 public:
  // The count must be thread-safe because the test thread holds the callback while the callback
  // thread calls and releases it.
  BQ_DECL_THREADSAFE_ISUPPORTS

  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    std::lock_guard<std::mutex> guard(mLock);
    ++mCalls;
    mCalled.notify_all();
    return BQ_OK;
  }
  int Calls() {
    std::lock_guard<std::mutex> guard(mLock);
    return mCalls;
  }
  // The count is never reset, so a second wait on the same callback has to ask for 2. There is no
  // timeout: a call that never comes hangs the test.
  void WaitForCalls(int aCalls) {
    std::unique_lock<std::mutex> guard(mLock);
    mCalled.wait(guard, [&] { return mCalls >= aCalls; });
  }

 private:
  // Private, so that the object can only be deleted by its last Release and not placed on the
  // stack.
  ~Callback() = default;
  std::mutex mLock;
  std::condition_variable mCalled;
  int mCalls = 0;
};
BQ_IMPL_ISUPPORTS(Callback, bqIInputStreamCallback)

class PlatformPipeTest : public ::testing::Test {
 protected:
  // Later steps build on earlier ones: the thread manager and timers come before the IPC I/O
  // thread, and that thread before the pipe support that runs on it. TearDown goes through them in
  // reverse.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    TaskController::Create();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
    StartIpcIoThreadParent();
    InstallPlatformPipeIO();
    ASSERT_EQ(BQ_NewNamedThread(bqCString("PipeCallbacks"), getter_AddRefs(mCallbackThread)),
              BQ_OK);
    MakePipe();
  }
  void TearDown() override {
    // Both handles are closed only if the fixture still owns them; whoever closes one or gives it
    // away must set the member to INVALID_HANDLE_VALUE.
    if (mWriter != INVALID_HANDLE_VALUE) {
      CloseHandle(mWriter);
    }
    if (mReader != INVALID_HANDLE_VALUE) {
      CloseHandle(mReader);
    }
    EXPECT_EQ(mCallbackThread->Shutdown(), BQ_OK);
    mCallbackThread = nullptr;
    UninstallPlatformPipeIO();
    StopIpcIoThreadParent();
    bqTimerImpl::Shutdown();
    bqThreadManager& manager = bqThreadManager::get();
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
    manager.ResetForTesting();
    TaskController::Stop();
    detail::UnmarkCurrentThreadAsMain();
  }

  void MakePipe() {
    // The process id and a running number keep names apart between parallel runs and between
    // tests: the first pipe of process 1234 ends in "1234-0".
    std::u16string name = u"\\\\.\\pipe\\platform-pipe-test-";
    for (char c : std::to_string(GetCurrentProcessId()) + "-" + std::to_string(sPipeCount++)) {
      // Digits and the hyphen are ASCII, so widening each char gives the right UTF-16 unit.
      name += char16_t(c);
    }
    const char16_t* wide = name.c_str();
    // Only the reading end is overlapped, as the stream needs. The writer is opened without the
    // flag, so its writes return when they are done.
    mReader = CreateNamedPipeW(wide, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(mReader, INVALID_HANDLE_VALUE);
    mWriter =
        CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mWriter, INVALID_HANDLE_VALUE);
    // The client connected between the creation of the pipe and this call. Windows then returns
    // FALSE with ERROR_PIPE_CONNECTED, which means that the connection is in place.
    EXPECT_FALSE(ConnectNamedPipe(mReader, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
  }

  RefPtr<bqIAsyncInputStream> MakeStream(uint32_t aBufferSize) {
    RefPtr<bqIAsyncInputStream> stream;
    EXPECT_EQ(NewPlatformPipeInputStream(mReader, aBufferSize, getter_AddRefs(stream)), BQ_OK);
    // Without this TearDown would close the handle a second time.
    mReader = INVALID_HANDLE_VALUE;  // the stream owns it now
    return stream;
  }

  // The tests write a few bytes at a time, well within the pipe's 4096-byte buffer, so a write
  // finishes even when no read is outstanding.
  void Write(const std::string& aText) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(mWriter, aText.data(), DWORD(aText.size()), &written, nullptr));
    ASSERT_EQ(written, DWORD(aText.size()));
  }

  // Runs what was posted to the thread so far, and waits for it.
  static void Flush(bqIEventTarget* aTarget) {
    // The runnable refers to these locals, which is why Flush must not return before it has run.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    ASSERT_EQ(aTarget->Dispatch(NewRunnableFunction("flush",
                                                    [&] {
                                                      std::lock_guard<std::mutex> guard(lock);
                                                      finished = true;
                                                      // Notifying while the lock is held keeps the waiter
                                                      // from returning and destroying the condition
                                                      // variable during the call.
                                                      done.notify_one();
                                                    }),
                                bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return finished; });
  }
  static void FlushIOThread() { Flush(IpcIoThread::Get()->GetEventTarget()); }

  static std::string ReadAll(bqIAsyncInputStream* aStream) {
    std::string text;
    char buffer[64];
    uint32_t read = 0;
    // Ends on a would-block status, or on BQ_OK with no bytes, which is how a normally closed
    // stream reports its end. Without the check of read, that second case would loop forever.
    while (aStream->Read(buffer, sizeof(buffer), &read) == BQ_OK && read) {
      text.append(buffer, read);
    }
    return text;
  }

  // Shared by all tests of the process, so that every pipe gets a new number.
  static inline int sPipeCount = 0;
  HANDLE mReader = INVALID_HANDLE_VALUE;
  HANDLE mWriter = INVALID_HANDLE_VALUE;
  RefPtr<bqIThread> mCallbackThread;
};

TEST_F(PlatformPipeTest, BytesArriveAfterAWaitAndTheEndOfTheDeviceEndsTheStream) {
  RefPtr<bqIAsyncInputStream> stream = MakeStream(4096);
  // This and the 5 given to read below are not zero, so the checks prove that the calls store a
  // zero even when there is nothing to read.
  uint64_t available = 7;
  EXPECT_EQ(stream->Available(&available), BQ_OK);
  EXPECT_EQ(available, 0u);
  char buffer[16];
  uint32_t read = 5;
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_BASE_STREAM_WOULD_BLOCK);
  EXPECT_EQ(read, 0u);
  bool nonBlocking = false;
  EXPECT_EQ(stream->IsNonBlocking(&nonBlocking), BQ_OK);
  EXPECT_TRUE(nonBlocking);

  RefPtr<Callback> callback = new Callback();
  // The wait is also what gets a read going on the I/O thread; the bytes written next complete it.
  ASSERT_EQ(stream->AsyncWait(callback, 0, 0, mCallbackThread), BQ_OK);
  Write("hello");
  callback->WaitForCalls(1);
  EXPECT_EQ(stream->Available(&available), BQ_OK);
  EXPECT_EQ(available, 5u);
  EXPECT_EQ(ReadAll(stream), "hello");
  // With the five bytes consumed and the writer still there, the stream is empty but not at its
  // end.
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_BASE_STREAM_WOULD_BLOCK);

  // The writer goes: the next read completes with a broken pipe and the stream closes normally.
  ASSERT_EQ(stream->AsyncWait(callback, 0, 0, mCallbackThread), BQ_OK);
  CloseHandle(mWriter);
  mWriter = INVALID_HANDLE_VALUE;
  callback->WaitForCalls(2);  // told by the close, after the status changed
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  // After a normal close Read succeeds with zero bytes, whereas Available gives the closed status
  // itself.
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(stream->Available(&available), BQ_BASE_STREAM_CLOSED);
}

TEST_F(PlatformPipeTest, MoreThanTheBufferArrivesInOrderOneBufferAtATime) {
  RefPtr<bqIAsyncInputStream> stream = MakeStream(4);
  RefPtr<Callback> callback = new Callback();
  Write("0123456789");
  std::string text;
  // The ten bytes pass through a four-byte buffer, for instance as 0123, 4567 and 89, with a new
  // wait for each round. The callback's count is cumulative, so the round's number is also the
  // count to wait for.
  for (int wait = 1; text.size() < 10; ++wait) {
    ASSERT_EQ(stream->AsyncWait(callback, 0, 0, mCallbackThread), BQ_OK);
    callback->WaitForCalls(wait);
    uint64_t available = 0;
    ASSERT_EQ(stream->Available(&available), BQ_OK);
    // Checked before reading, while the buffer holds what one round brought in.
    EXPECT_LE(available, 4u);
    text += ReadAll(stream);
  }
  EXPECT_EQ(text, "0123456789");
}

TEST_F(PlatformPipeTest, ClosingWhileAReadIsOutstandingCancelsIt) {
  RefPtr<bqIAsyncInputStream> stream = MakeStream(4096);
  RefPtr<Callback> callback = new Callback();
  ASSERT_EQ(stream->AsyncWait(callback, 0, 0, mCallbackThread), BQ_OK);
  FlushIOThread();  // the read is issued and waits for bytes
  // Nothing was written, so the outstanding read must not have woken the callback yet.
  EXPECT_EQ(callback->Calls(), 0);
  ASSERT_EQ(stream->Close(), BQ_OK);
  // Close returned after the cancelled read completed: the stream is closed and told so once.
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  callback->WaitForCalls(1);
  // The I/O thread is flushed first because it may still post to the callback thread. After both,
  // a second notification would have been counted.
  FlushIOThread();
  Flush(mCallbackThread);
  EXPECT_EQ(callback->Calls(), 1);
  // Bytes written afterwards reach nobody.
  DWORD written = 0;
  // The result is ignored: with the reading end gone the write may well fail.
  WriteFile(mWriter, "x", 1, &written, nullptr);
  FlushIOThread();
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

TEST_F(PlatformPipeTest, ClosureOnlyWaitsIgnoreBytesAndClosedStreamsCallBackAtOnce) {
  RefPtr<bqIAsyncInputStream> stream = MakeStream(4096);
  RefPtr<Callback> first = new Callback();
  ASSERT_EQ(stream->AsyncWait(first, 0, 0, mCallbackThread), BQ_OK);
  Write("abc");
  // The first wait brings "abc" into the stream's buffer, and it is left unread on purpose for the
  // closure-only wait that follows.
  first->WaitForCalls(1);

  RefPtr<Callback> closure = new Callback();
  ASSERT_EQ(stream->AsyncWait(closure, bqIAsyncInputStream::WAIT_CLOSURE_ONLY, 0, mCallbackThread),
            BQ_OK);
  // Gives a mistaken wake-up time to travel through both threads before the count is checked.
  FlushIOThread();
  Flush(mCallbackThread);
  EXPECT_EQ(closure->Calls(), 0);  // unread bytes do not wake a closure-only wait

  // A close with a success code still leaves the stream closed, and tells the waiter.
  ASSERT_EQ(stream->CloseWithStatus(BQ_OK), BQ_OK);
  closure->WaitForCalls(1);
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);

  RefPtr<Callback> late = new Callback();
  // The stream is already closed, so no later event could trigger this callback; the wait itself
  // has to.
  ASSERT_EQ(stream->AsyncWait(late, 0, 0, mCallbackThread), BQ_OK);
  late->WaitForCalls(1);
}

TEST_F(PlatformPipeTest, AFailureStatusReachesReaders) {
  RefPtr<bqIAsyncInputStream> stream = MakeStream(16);
  ASSERT_EQ(stream->CloseWithStatus(BQ_ERROR_FILE_NOT_FOUND), BQ_OK);
  char buffer[4];
  uint32_t read = 0;
  // A failure status comes back from Read as well, in contrast to a normal close, where Read
  // returns BQ_OK and zero bytes.
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), BQ_ERROR_FILE_NOT_FOUND);
  uint64_t available = 0;
  EXPECT_EQ(stream->Available(&available), BQ_ERROR_FILE_NOT_FOUND);
  // Closing again changes nothing.
  ASSERT_EQ(stream->Close(), BQ_OK);
  // The first status stays; a later plain close does not replace it with BQ_BASE_STREAM_CLOSED.
  EXPECT_EQ(stream->StreamStatus(), BQ_ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformPipeTest, CreationRefusesBadArgumentsAndAMissingIOThread) {
  RefPtr<bqIAsyncInputStream> stream;
  // Refused because of the handle alone, as the pipe support is installed at this point. mReader
  // is not involved and remains usable for the next call.
  EXPECT_EQ(NewPlatformPipeInputStream(INVALID_HANDLE_VALUE, 16, getter_AddRefs(stream)),
            BQ_ERROR_INVALID_ARG);
  // Removing the support makes creation fail although the arguments are good.
  UninstallPlatformPipeIO();
  EXPECT_EQ(NewPlatformPipeInputStream(mReader, 16, getter_AddRefs(stream)),
            BQ_ERROR_NOT_AVAILABLE);
  mReader = INVALID_HANDLE_VALUE;  // closed by the refusal
  EXPECT_FALSE(stream);
  // Put back so that the removal in TearDown finds it installed, as after the other tests.
  InstallPlatformPipeIO();
}

}  // namespace
}  // namespace halvane::ipc

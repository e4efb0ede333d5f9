// The named-pipe I/O layer: a runtime descriptor whose only layer is a Windows named pipe, so
// that the SOCKS layer can reach a local proxy at "\\.\pipe\<name>". Reads and writes run as
// overlapped I/O through two 64 KiB buffers; a process-wide completion-port service on its own
// thread ("NamedPipeSrv") learns when they finish and wakes the socket thread, whose next poll
// collects the result.
#ifndef VAZAZAR_SOCKET_NAMEDPIPEIOLAYER_H_
#define VAZAZAR_SOCKET_NAMEDPIPEIOLAYER_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/wintypes.h"

class bqIThread;

namespace halvane::net {

// A descriptor with the named-pipe layer and an unconnected pipe; null when none can be made.
// Its connect takes a local address whose path is the pipe's name.
KTFileDesc* CreateNamedPipeLayer();

// The identity of the named-pipe layer (made by the first CreateNamedPipeLayer).
KTDescIdentity NamedPipeLayerIdentity();

// Told on the service thread how an overlapped operation of its pipe ended.
class PipeDataObserver {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual bqresult OnDataAvailable(DWORD aBytesTransferred, LPOVERLAPPED aOverlapped) = 0;
  virtual bqresult OnError(DWORD aError, LPOVERLAPPED aOverlapped) = 0;

 protected:
  virtual ~PipeDataObserver() = default;
};

// The completion port every pipe of the process is associated with, and the thread that waits
// on it. The thread's loop runs while pipes are registered and ends with the last of them.
class PipeCompletionService final : public bqIObserver {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The process's service, made on first use; null when it cannot be started.
  static RefPtr<PipeCompletionService> GetOrCreate();

  // Associates aPipe with the port; aObserver (also the completion key) hears of its
  // operations until it is unregistered.
  bqresult RegisterPipe(HANDLE aPipe, PipeDataObserver* aObserver);
  // The handle is closed and the observer released on the service thread, before its next
  // wait: no completion reaches the observer after that.
  bqresult UnregisterPipe(HANDLE aPipe, PipeDataObserver* aObserver);
  bool IsOnServiceThread();
  // Whether the service thread is in its loop (it leaves it when no pipe is registered).
  bool IsLooping() const { return mLooping.load(); }

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Stops the thread and closes the port; the service is unusable afterwards.
  void Shutdown();

 private:
  PipeCompletionService() = default;
  ~PipeCompletionService();
  bqresult Init();
  void Run();
  void CleanRetired();

  HANDLE mPort = nullptr;
  bool mPortClosed = false;  // touched by Shutdown and the destructor only
  std::atomic<uint32_t> mShutdown{0};
  std::atomic<bool> mLooping{false};
  bqCOMPtr<bqIThread> mThread;
  std::mutex mLock;
  std::vector<RefPtr<PipeDataObserver>> mObservers;
  std::vector<RefPtr<PipeDataObserver>> mRetiredObservers;
  std::vector<HANDLE> mRetiredHandles;
};

}  // namespace halvane::net

#endif  // VAZAZAR_SOCKET_NAMEDPIPEIOLAYER_H_

// The two Windows pumps. MessagePumpForUI serves threads that own windows: it interleaves window
// messages with tasks through a hidden message-only window, a private "have work" message and a
// window timer as the backstop for delayed work. MessagePumpForIO serves the IPC I/O threads: it
// sleeps in an I/O completion port and hands completions of overlapped I/O to their handlers.
// Both are created, run and destroyed on their loop's thread; ScheduleWork may come from any
// thread and keeps at most one wake-up outstanding.
#ifndef IPC_DUVUROVA_SRC_BASE_MESSAGEPUMPWIN_H_
#define IPC_DUVUROVA_SRC_BASE_MESSAGEPUMPWIN_H_

#include <atomic>
#include <deque>
#include <vector>

#include "ipc/duvurova/src/base/MessagePump.h"
#include "platform/win/user32.h"
#include "platform/win/wintypes.h"

namespace base {

class MessagePumpWin : public MessagePump {
 public:
  // Told before and after each window message the UI pump dispatches.
  class Observer {
   public:
    virtual void WillProcessMessage(const MSG& aMsg) = 0;
    virtual void DidProcessMessage(const MSG& aMsg) = 0;

   protected:
    ~Observer() = default;
  };

  // Observers added during a notification are called from the next message on (existing-only),
  // or already in the same notification (all).
  enum class ObserverMode : bool { ExistingOnly = false, All = true };

  // The observers and the two notifications. Observers may add and remove observers from inside
  // a notification: a removal then empties the entry, and the outermost notification drops the
  // empty entries when it ends.
  class ObserverList {
   public:
    explicit ObserverList(ObserverMode aMode = ObserverMode::ExistingOnly) : mMode(aMode) {}
    void Add(Observer* aObserver) { mObservers.push_back(aObserver); }
    void Remove(Observer* aObserver);
    void NotifyWillProcess(const MSG& aMsg) { Notify(aMsg, &Observer::WillProcessMessage); }
    void NotifyDidProcess(const MSG& aMsg) { Notify(aMsg, &Observer::DidProcessMessage); }
    void SetMode(ObserverMode aMode) { mMode = aMode; }
    // Entries, empty ones included (tests).
    size_t EntryCount() const { return mObservers.size(); }

   private:
    void Notify(const MSG& aMsg, void (Observer::*aCall)(const MSG&));

    std::vector<Observer*> mObservers;
    int32_t mDepth = 0;
    ObserverMode mMode;
  };

  void AddObserver(Observer* aObserver) { mObservers.Add(aObserver); }
  void RemoveObserver(Observer* aObserver) { mObservers.Remove(aObserver); }
  ObserverList& Observers() { return mObservers; }

  // Pushes a run state, runs the pump's own loop, pops the state.
  void Run(MessagePumpDelegate* aDelegate) override;
  void Quit() override;

 protected:
  struct RunState {
    MessagePumpDelegate* mDelegate;
    bool mShouldQuit;
    int mRunDepth;
  };

  ~MessagePumpWin() override = default;
  virtual void DoRunLoop() = 0;
  // Milliseconds until the delayed work is due, rounded up; -1 without delayed work.
  int GetCurrentDelay() const;

  ObserverList mObservers;
  TimeTicks mDelayedWorkTime;
  // 1 while a wake-up message or packet is outstanding; changed only by exchange.
  std::atomic<int32_t> mHaveWork{0};
  RunState* mState = nullptr;
};

class MessagePumpForUI : public MessagePumpWin {
 public:
  static constexpr UINT kHaveWorkMessage = WM_USER + 1;
  static constexpr UINT kMinimumTimerMs = 10;

  MessagePumpForUI();

  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& aDelayedWorkTime) override;

  // The single steps of a turn; the message-deferral code of synchronous waits reuses them.
  // Takes one window message and handles it; a quit message is ignored (the loop has its own).
  bool ProcessNextWindowsMessage();
  // After a have-work message: takes the next message in its place (skipping its companion
  // WM_NULL), lets a new have-work message be posted and handles the message; a quit message is
  // posted again.
  bool ProcessPumpReplacementMessage();
  // Waits until a window message arrives or the delayed work is due.
  void WaitForWork();
  HWND MessageWindow() const { return mWindow; }
  // For tests: the period the window timer was last set to, in ms (0 before any).
  UINT LastTimerPeriodMs() const { return mLastTimerPeriodMs; }

 protected:
  ~MessagePumpForUI() override;
  void DoRunLoop() override;
  bool ProcessMessageHelper(const MSG& aMsg);
  UINT_PTR TimerId() const { return reinterpret_cast<UINT_PTR>(this); }

 private:
  static LRESULT WndProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
  void HandleWorkMessage();
  void HandleTimerMessage();

  HWND mWindow = nullptr;
  UINT mLastTimerPeriodMs = 0;
};

class MessagePumpForIO : public MessagePumpWin {
 public:
  class IOHandler;

  // Owned by the object that starts the I/O; the pump frees a context whose handler has been
  // cleared when its completion arrives.
  struct IOContext {
    OVERLAPPED mOverlapped;
    IOHandler* mHandler;
  };

  class IOHandler {
   public:
    virtual void OnIOCompleted(IOContext* aContext, DWORD aBytesTransferred, DWORD aError) = 0;

   protected:
    ~IOHandler() = default;
  };

  MessagePumpForIO();

  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& aDelayedWorkTime) override;

  // Reports the file's completions to aHandler (the handler's address is the completion key).
  void RegisterIOHandler(HANDLE aFile, IOHandler* aHandler);
  // Delivers one completion (to aFilter's only, when given: others are kept for later, in arrival
  // order), or consumes the wake-up; false when nothing came within aTimeoutMs.
  bool WaitForIOCompletion(DWORD aTimeoutMs, IOHandler* aFilter);
  // Where completions (and the wake-up packet) are queued; null when it could not be made.
  HANDLE CompletionPort() const { return mPort; }

 protected:
  ~MessagePumpForIO() override;
  void DoRunLoop() override;

 private:
  struct IOItem {
    IOHandler* mHandler;
    IOContext* mContext;
    DWORD mBytesTransferred;
    DWORD mError;
  };
  bool GetIOItem(DWORD aTimeoutMs, IOItem* aItem);

  HANDLE mPort = nullptr;
  std::deque<IOItem> mCompletedIO;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_MESSAGEPUMPWIN_H_

// Turns the signalling of a kernel object into a task on the watching thread: StartWatching
// registers a one-shot wait with the system thread pool, whose callback posts the watch to the
// loop of the thread that started it; there the delegate is told. One object at a time; the
// watcher and its delegate belong to the watching thread, which must have a MessageLoop, and
// the watch ends by itself when that loop is destroyed.
#ifndef IPC_DUVUROVA_SRC_BASE_OBJECTWATCHER_H_
#define IPC_DUVUROVA_SRC_BASE_OBJECTWATCHER_H_

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "platform/win/wintypes.h"

namespace base {

class ObjectWatcher final : public MessageLoop::DestructionObserver {
 public:
  class Delegate {
   public:
    virtual void OnObjectSignaled(HANDLE aObject) = 0;

   protected:
    ~Delegate() = default;
  };

  ObjectWatcher();
  ~ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;

  // False (logged) when already watching or when the wait cannot be registered. To keep
  // watching after a signal, the delegate starts a new watch.
  bool StartWatching(HANDLE aObject, Delegate* aDelegate);
  // Ends the watch; a watch already posted then does nothing. False when there was none.
  bool StopWatching();

  void WillDestroyLoop() override;

  // For tests: the pool has seen the signal of the current watch.
  bool DidSignalForTesting() const;

  class Watch;

 private:
  RefPtr<Watch> mWatch;
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_OBJECTWATCHER_H_

// The engine's own threads: a joinable thread with a requested stack size, created through the
// runtime's _beginthreadex and joined by waiting on its handle, and the small services around it
// (processor count, naming the calling thread, sleeping). OsThread adds the start protocol the
// helper-thread pool uses: the new thread runs only once its creator has recorded its handle.
// A thread object belongs to the thread that creates and joins it.
#ifndef JS_SRC_VM_ENGINETHREAD_H_
#define JS_SRC_VM_ENGINETHREAD_H_

#include <stddef.h>
#include <stdint.h>

namespace js {

// A thread's identity: its handle and its system id; equal when the ids are.
class ThreadId {
 public:
  ThreadId() = default;
  ThreadId(void* aHandle, uint32_t aId) : mHandle(aHandle), mId(aId) {}
  bool operator==(const ThreadId& aOther) const { return mId == aOther.mId; }
  bool operator!=(const ThreadId& aOther) const { return !(*this == aOther); }
  void* Handle() const { return mHandle; }
  uint32_t Id() const { return mId; }
  static ThreadId ThisThreadId();

 private:
  friend class EngineThread;
  void* mHandle = nullptr;
  uint32_t mId = 0;
};

class EngineThread {
 public:
  using Start = unsigned (*)(void* aArgument);

  explicit EngineThread(uint32_t aStackSize = 0) : mStackSize(aStackSize) {}
  // Stops the process when the thread was started and never joined.
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // False (the object left empty) when no thread could be started.
  [[nodiscard]] bool Create(Start aStart, void* aArgument);
  void Join();
  bool Joinable() const { return mId.mId != 0; }
  const ThreadId& Id() const { return mId; }
  uint32_t StackSize() const { return mStackSize; }

 private:
  ThreadId mId;
  uint32_t mStackSize;
};

// Number of logical processors, asked of the system once.
uint32_t CachedProcessorCount();
// Tests only: forget the cached count.
void ResetCachedProcessorCountForTesting();
// Names the calling thread; a null name stops the process.
void NameCurrentThreadForDebugger(const char* aName);
void SleepCurrentThread(int64_t aMilliseconds);

// EngineThread with the start handshake: Start returns once the handle is stored, and the entry
// runs after that.
class OsThread {
 public:
  using Entry = void (*)(void* aFirst, void* aSecond);
  explicit OsThread(uint32_t aStackSize) : mThread(aStackSize) {}
  [[nodiscard]] bool Start(Entry aEntry, void* aFirst, void* aSecond);
  void Join() { mThread.Join(); }
  bool Joinable() const { return mThread.Joinable(); }
  const ThreadId& Id() const { return mThread.Id(); }

 private:
  EngineThread mThread;
};

}  // namespace js

#endif  // JS_SRC_VM_ENGINETHREAD_H_

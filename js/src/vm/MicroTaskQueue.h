// The context's internal microtask queue: the jobs that run when the current script task ends.
//
// Two first-in first-out queues, regular and debug; every taking operation serves the debug
// queue first. Each queue is a front vector holding its oldest entries in reverse order (the
// last element runs next) and a back vector of newer entries in arrival order; when the front
// runs empty the back is flipped into it, so every operation is amortised constant time.
//
// An entry is a value: a job object queued by the engine, or the address of an embedding task
// stored as a value's raw bits (never a GC-thing tag). The null value means "no entry" in the
// results of taking and peeking and is never stored. Everything here runs on the context's
// thread.
#ifndef JS_SRC_VM_MICROTASKQUEUE_H_
#define JS_SRC_VM_MICROTASKQUEUE_H_

#include <stdint.h>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

class Tracer;

class InternalMicroTaskQueue {
 public:
  using Entries = EngineVector<JS::Value, 0>;

  [[nodiscard]] bool enqueueRegular(const JS::Value& aEntry) { return enqueue(mRegular, aEntry); }
  [[nodiscard]] bool enqueueDebug(const JS::Value& aEntry) { return enqueue(mDebug, aEntry); }
  // The entry runs before every other regular entry.
  [[nodiscard]] bool prependRegular(const JS::Value& aEntry);

  JS::Value takeNext();
  JS::Value takeNextDebug() { return take(mDebug); }
  JS::Value takeNextRegular() { return take(mRegular); }
  JS::Value peekNext() const;

  bool hasAny() const { return hasRegular() || hasDebug(); }
  bool hasRegular() const { return !mRegular.front.Empty(); }
  bool hasDebug() const { return !mDebug.front.Empty(); }

  void trace(Tracer* aTrc);

 private:
  struct Queue {
    Entries front;  // oldest entries, reversed
    Entries back;   // newer entries, in arrival order
  };
  static bool enqueue(Queue& aQueue, const JS::Value& aEntry);
  static JS::Value take(Queue& aQueue);
  static void flip(Queue& aQueue);

  Queue mRegular;
  Queue mDebug;
};

// A queue taken off a context while a debugger pauses script; it keeps the taken queue rooted.
class SavedJobQueue;

}  // namespace js

namespace JS {

[[nodiscard]] bool EnqueueRegularMicroTask(JSContext* aCx, const JS::Value& aEntry);
[[nodiscard]] bool PrependRegularMicroTask(JSContext* aCx, const JS::Value& aEntry);
[[nodiscard]] bool EnqueueDebugMicroTask(JSContext* aCx, const JS::Value& aEntry);
// Embedding tasks (aTask's address as the entry's bits).
[[nodiscard]] bool EnqueueHostMicroTask(JSContext* aCx, const void* aTask);
[[nodiscard]] bool EnqueueHostDebugMicroTask(JSContext* aCx, const void* aTask);
[[nodiscard]] bool PrependHostMicroTask(JSContext* aCx, const void* aTask);

JS::Value DequeueNextMicroTask(JSContext* aCx);
JS::Value DequeueNextDebugMicroTask(JSContext* aCx);
JS::Value DequeueNextRegularMicroTask(JSContext* aCx);
JS::Value PeekNextMicroTask(JSContext* aCx);
bool HasAnyMicroTasks(JSContext* aCx);
bool HasRegularMicroTasks(JSContext* aCx);
bool HasDebugMicroTasks(JSContext* aCx);

// Takes the context's queue off it (the context gets a fresh empty one); null after reporting
// out of memory, the context keeping its queue. Restoring puts the saved queue back and frees
// the temporary one with whatever it still holds.
js::SavedJobQueue* SaveJobQueue(JSContext* aCx);
void RestoreJobQueue(JSContext* aCx, js::SavedJobQueue* aSaved);

// Runs the queued jobs in order until the queue is empty: a job object is called with no
// arguments; an embedding task is skipped. An exception a job throws goes to aReport (or is
// cleared when null), and the draining goes on. False when a job was stopped uncatchably.
[[nodiscard]] bool RunQueuedJobs(JSContext* aCx, void (*aReport)(JSContext* aCx, void* aData),
                                 void* aData);

}  // namespace JS

#endif  // JS_SRC_VM_MICROTASKQUEUE_H_

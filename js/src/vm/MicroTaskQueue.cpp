/*
 * Keeps a context's pending microtasks and drains them by calling the job objects. The enqueuing
 * entry points get their queue from js::Queue, which builds it on first use and registers a root
 * tracer, so that waiting entries stay alive; taking, peeking and testing work on an existing
 * queue and treat a missing one as empty. Newcomers enter a queue's back vector and leave from the
 * end of its front vector, with flip moving them across. SaveJobQueue and RestoreJobQueue swap the
 * context's queue around nested work, while the record in tContextQueues keeps the swapped-out
 * queues traced.
 */
#include "js/src/vm/MicroTaskQueue.h"

#include <new>

#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"

namespace js {

bool InternalMicroTaskQueue::enqueue(Queue& aQueue, const JS::Value& aEntry) {
  if (!aQueue.back.Append(aEntry)) return false;
  // The emptiness tests and peekNext look at the front alone, so the first entry must not wait in
  // the back. A queued on an empty queue is flipped to the front at once; B and C then stay in the
  // back until A is taken.
  if (aQueue.front.Empty()) flip(aQueue);
  return true;
}

bool InternalMicroTaskQueue::prependRegular(const JS::Value& aEntry) {
  // take() pops from the end of the front, so appending there puts the entry ahead of the rest. Of
  // two prepended entries, the later one runs first.
  return mRegular.front.Append(aEntry);
}

void InternalMicroTaskQueue::flip(Queue& aQueue) {
  // The front is empty here: the back's entries move over with the oldest last.
  size_t count = aQueue.back.Length();
  // Reserving the whole count up front is what lets the loop below ignore the result of Append.
  if (!aQueue.front.Reserve(count)) {
    // No room to move them: the back keeps its entries in order and they move one at a time.
    if (!aQueue.front.Append(aQueue.back[0])) return;
    aQueue.back.Erase(0);
    return;
  }
  // A back of [A, B, C] becomes a front of [C, B, A], from which PopBack gives A, then B, then C.
  for (size_t i = count; i > 0; --i) (void)aQueue.front.Append(aQueue.back[i - 1]);
  aQueue.back.Clear();
}

JS::Value InternalMicroTaskQueue::take(Queue& aQueue) {
  if (aQueue.front.Empty()) return JS::NullValue();
  JS::Value entry = aQueue.front.Back();
  aQueue.front.PopBack();
  // Refilled as soon as the last front entry leaves rather than at the next take, because
  // hasRegular and hasDebug are asked in between.
  if (aQueue.front.Empty() && !aQueue.back.Empty()) flip(aQueue);
  return entry;
}

JS::Value InternalMicroTaskQueue::takeNext() {
  if (hasDebug()) return take(mDebug);
  return take(mRegular);
}

JS::Value InternalMicroTaskQueue::peekNext() const {
  if (hasDebug()) return mDebug.front[mDebug.front.Length() - 1];
  if (hasRegular()) return mRegular.front[mRegular.front.Length() - 1];
  return JS::NullValue();
}

void InternalMicroTaskQueue::trace(Tracer* aTrc) {
  // Entries are passed by address, so a collector that moves a job object can update the entry in
  // place.
  for (Entries* entries : {&mRegular.front, &mRegular.back, &mDebug.front, &mDebug.back}) {
    for (JS::Value& entry : *entries) JS::TraceHeapEdge(aTrc, &entry, "microtask-queue-entry");
  }
}

class SavedJobQueue {
 public:
  explicit SavedJobQueue(InternalMicroTaskQueue* aQueue) : queue(aQueue) {}
  InternalMicroTaskQueue* queue;
};

namespace {

// The queues of a context are traced through one root tracer per context: the current queue
// and the saved ones live in this record.
struct ContextQueues {
  JSContext* cx = nullptr;
  EngineVector<InternalMicroTaskQueue*, 2> saved;
};

void TraceContextQueues(Tracer* aTrc, void* aData) {
  auto* queues = static_cast<ContextQueues*>(aData);
  if (!queues->cx) return;
  if (queues->cx->microTaskQueue) queues->cx->microTaskQueue->trace(aTrc);
  for (InternalMicroTaskQueue* queue : queues->saved) queue->trace(aTrc);
}

// One record per runtime thread's context; the shell and tests run one context per runtime.
thread_local ContextQueues* tContextQueues = nullptr;

void DestroyQueue(JSContext* aCx) {
  aCx->microTaskQueue->~InternalMicroTaskQueue();
  js_free(aCx->microTaskQueue);
  aCx->microTaskQueue = nullptr;
  if (tContextQueues && tContextQueues->cx == aCx) {
    // The root tracer stays registered with the runtime; it finds no context any more.
    tContextQueues->cx = nullptr;
  }
}

InternalMicroTaskQueue* NewQueue(JSContext* aCx) {
  void* memory = js_malloc(sizeof(InternalMicroTaskQueue));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return new (memory) InternalMicroTaskQueue();
}

InternalMicroTaskQueue* Queue(JSContext* aCx) {
  if (aCx->microTaskQueue) return aCx->microTaskQueue;
  if (!tContextQueues) {
    // Lives as long as the thread: the runtime's root list may still point at it.
    tContextQueues = new (std::nothrow) ContextQueues();
    if (!tContextQueues) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
  }
  // Registration comes before cx is stored and before a queue exists, so a failure leaves the
  // context without a queue and the next call tries again.
  if (tContextQueues->cx != aCx) {
    if (!AddBlackRootTracer(aCx->runtime(), TraceContextQueues, tContextQueues)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    tContextQueues->cx = aCx;
  }
  InternalMicroTaskQueue* queue = NewQueue(aCx);
  if (!queue) return nullptr;
  aCx->microTaskQueue = queue;
  // The destroyer is stored along with the queue: memory from js_malloc and placement new needs an
  // explicit destructor call and js_free, not delete.
  aCx->destroyMicroTaskQueue = DestroyQueue;
  return queue;
}

bool Grown(JSContext* aCx, bool aOk) {
  if (!aOk) aCx->ReportOutOfMemory();
  return aOk;
}

JS::Value HostEntry(const void* aTask) {
  return JS::Value::FromRawBits(uint64_t(reinterpret_cast<uintptr_t>(aTask)));
}

}  // namespace

}  // namespace js

namespace JS {

using js::InternalMicroTaskQueue;

bool EnqueueRegularMicroTask(JSContext* aCx, const JS::Value& aEntry) {
  InternalMicroTaskQueue* queue = js::Queue(aCx);
  if (!queue) return false;
  // Cleared before the append, so a failed append leaves it cleared too; RunQueuedJobs sets it
  // again after a full drain.
  aCx->jobQueueKnownEmpty = false;
  return js::Grown(aCx, queue->enqueueRegular(aEntry));
}

bool PrependRegularMicroTask(JSContext* aCx, const JS::Value& aEntry) {
  InternalMicroTaskQueue* queue = js::Queue(aCx);
  if (!queue) return false;
  aCx->jobQueueKnownEmpty = false;
  return js::Grown(aCx, queue->prependRegular(aEntry));
}

bool EnqueueDebugMicroTask(JSContext* aCx, const JS::Value& aEntry) {
  InternalMicroTaskQueue* queue = js::Queue(aCx);
  if (!queue) return false;
  return js::Grown(aCx, queue->enqueueDebug(aEntry));
}

bool EnqueueHostMicroTask(JSContext* aCx, const void* aTask) {
  return EnqueueRegularMicroTask(aCx, js::HostEntry(aTask));
}

bool EnqueueHostDebugMicroTask(JSContext* aCx, const void* aTask) {
  return EnqueueDebugMicroTask(aCx, js::HostEntry(aTask));
}

bool PrependHostMicroTask(JSContext* aCx, const void* aTask) {
  return PrependRegularMicroTask(aCx, js::HostEntry(aTask));
}

JS::Value DequeueNextMicroTask(JSContext* aCx) {
  return aCx->microTaskQueue ? aCx->microTaskQueue->takeNext() : JS::NullValue();
}

JS::Value DequeueNextDebugMicroTask(JSContext* aCx) {
  return aCx->microTaskQueue ? aCx->microTaskQueue->takeNextDebug() : JS::NullValue();
}

JS::Value DequeueNextRegularMicroTask(JSContext* aCx) {
  return aCx->microTaskQueue ? aCx->microTaskQueue->takeNextRegular() : JS::NullValue();
}

JS::Value PeekNextMicroTask(JSContext* aCx) {
  return aCx->microTaskQueue ? aCx->microTaskQueue->peekNext() : JS::NullValue();
}

bool HasAnyMicroTasks(JSContext* aCx) {
  return aCx->microTaskQueue && aCx->microTaskQueue->hasAny();
}

bool HasRegularMicroTasks(JSContext* aCx) {
  return aCx->microTaskQueue && aCx->microTaskQueue->hasRegular();
}

bool HasDebugMicroTasks(JSContext* aCx) {
  return aCx->microTaskQueue && aCx->microTaskQueue->hasDebug();
}

js::SavedJobQueue* SaveJobQueue(JSContext* aCx) {
  InternalMicroTaskQueue* current = js::Queue(aCx);
  if (!current) return nullptr;
  InternalMicroTaskQueue* fresh = js::NewQueue(aCx);
  if (!fresh) return nullptr;
  auto* saved = new (std::nothrow) js::SavedJobQueue(current);
  // After the swap the context no longer leads to the current queue, so the saved list must hold
  // it first for its entries to stay traced.
  if (!saved || !js::tContextQueues->saved.Append(current)) {
    delete saved;
    fresh->~InternalMicroTaskQueue();
    js_free(fresh);
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  aCx->microTaskQueue = fresh;
  return saved;
}

void RestoreJobQueue(JSContext* aCx, js::SavedJobQueue* aSaved) {
  InternalMicroTaskQueue* temporary = aCx->microTaskQueue;
  aCx->microTaskQueue = aSaved->queue;
  auto& saved = js::tContextQueues->saved;
  for (size_t i = 0; i < saved.Length(); ++i) {
    if (saved[i] == aSaved->queue) {
      saved.Erase(i);
      break;
    }
  }
  if (temporary) {
    temporary->~InternalMicroTaskQueue();
    js_free(temporary);
  }
  delete aSaved;
}

bool RunQueuedJobs(JSContext* aCx, void (*aReport)(JSContext* aCx, void* aData), void* aData) {
  // The queue is asked afresh on each turn, so jobs queued by a running job are drained by the
  // same loop.
  for (;;) {
    JS::Value entry = DequeueNextMicroTask(aCx);
    if (entry.IsNull()) break;
    if (!entry.IsObject() || !js::IsCallable(entry.ToObjectOrNull())) continue;
    JS::Value ignored;
    if (js::CallObject(aCx, entry.ToObjectOrNull(), JS::UndefinedValue(), nullptr, 0, &ignored)) {
      continue;
    }
    // A failed call without a pending exception cannot be caught by script. Draining ends here,
    // the remaining jobs stay queued and jobQueueKnownEmpty is not set.
    if (!aCx->IsExceptionPending()) return false;
    if (aReport) {
      aReport(aCx, aData);
    } else {
      aCx->ClearExceptionIfThrowing();
    }
  }
  aCx->jobQueueKnownEmpty = true;
  return true;
}

}  // namespace JS

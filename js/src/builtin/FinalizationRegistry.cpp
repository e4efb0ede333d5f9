/*
 * Lets script ask for a callback with a held value once a target has been collected. Registering
 * makes a record, puts it in the registry's strong list, chains it under its unregister token and
 * hands it to the collector's weak-target tables. When the target dies, the collector appends the
 * record to the registry's queue and passes the queue's job to the embedding, which runs the
 * callback later, outside the collection. A record's queue slot is the state all these paths
 * share: unregistering clears it, and the lists and token chains drop or skip such records
 * afterwards. InstallWeakTargetBuiltins and the host callback must both be set for this to run by
 * itself.
 */
#include "js/src/builtin/FinalizationRegistry.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/builtin/WeakMapObject.h"
#include "js/src/builtin/WeakRef.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/gc/Tracer.h"
#include "js/src/gc/WeakTargetTables.h"
#include "js/src/public/CallAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/WeakMap.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;
// Record objects in order, traced strongly by the object that owns the list.
using RecordList = EngineVector<JS::Value, 1>;

// One hook for the whole process, not one per runtime or context. While it is null, dead targets
// still get their records queued, but no job is handed out.
JS::CleanupFinalizationRegistryCallback sCleanupHook = nullptr;
void* sCleanupHookData = nullptr;

// Registry slots: its queue, the weak map from unregister tokens to the newest record of each
// token, and every record it holds (private list).
constexpr uint32_t kRegistryQueueSlot = 0;
constexpr uint32_t kRegistryTokensSlot = 1;
constexpr uint32_t kRegistryRecordsSlot = 2;
constexpr uint32_t kRegistrySlotCount = 3;

// Queue slots: the callback, the incumbent global or null, the records waiting for clean-up
// (private list), whether the embedding holds its job, the job function, whether the registry
// was seen alive.
constexpr uint32_t kQueueCallbackSlot = 0;
constexpr uint32_t kQueueIncumbentSlot = 1;
constexpr uint32_t kQueueRecordsSlot = 2;
constexpr uint32_t kQueueQueuedSlot = 3;
constexpr uint32_t kQueueJobSlot = 4;
constexpr uint32_t kQueueHasRegistrySlot = 5;
constexpr uint32_t kQueueSlotCount = 6;

// Record slots 0 and 1 stay unused (the weak-target tables hold the per-target lists); 2 is the
// queue while registered, 3 the held value, 4 the next older record of the same token.
constexpr uint32_t kRecordQueueSlot = 2;
constexpr uint32_t kRecordHeldValueSlot = 3;
constexpr uint32_t kRecordNextSlot = 4;
constexpr uint32_t kRecordSlotCount = 5;

// Null while the owner is still being constructed and after its finalizer ran.
RecordList* ListOf(JSObject* aObject, uint32_t aSlot) {
  return static_cast<RecordList*>(SlotPrivatePointer(aObject->asNative()->getSlot(aSlot)));
}

// The null test matters: the queue's list is attached at the end of the constructor, and the
// allocations before that may collect and trace the queue. Each element is passed by address, so a
// moving collection can update it in place.
void TraceList(Tracer* aTrc, RecordList* aList) {
  if (!aList) return;
  for (size_t i = 0; i < aList->Length(); ++i)
    JS::TraceHeapEdge(aTrc, &(*aList)[i], "vector element");
}

// The list keeps the records, and through them the held values, alive as long as the registry. The
// targets are not in the records, so this does not keep them alive.
void TraceRegistry(Tracer* aTrc, JSObject* aObject) {
  TraceList(aTrc, ListOf(aObject, kRegistryRecordsSlot));
}
// The slot owns the list. Deleting null is harmless, which covers a registry whose construction
// failed before it got one.
void FinalizeRegistry(NativeObject* aObject) {
  delete ListOf(aObject, kRegistryRecordsSlot);
  aObject->initSlot(kRegistryRecordsSlot, PrivateSlotValue(nullptr));
}
void TraceQueue(Tracer* aTrc, JSObject* aObject) {
  TraceList(aTrc, ListOf(aObject, kQueueRecordsSlot));
}
void FinalizeQueue(NativeObject* aObject) {
  delete ListOf(aObject, kQueueRecordsSlot);
  aObject->initSlot(kQueueRecordsSlot, PrivateSlotValue(nullptr));
}

constexpr JSClassOps kRegistryOps = {.resolve = nullptr,
                                     .mayResolve = nullptr,
                                     .call = nullptr,
                                     .trace = TraceRegistry,
                                     .weakmapKeyDelegate = nullptr,
                                     .finalize = FinalizeRegistry};
constexpr JSClassOps kQueueOps = {.resolve = nullptr,
                                  .mayResolve = nullptr,
                                  .call = nullptr,
                                  .trace = TraceQueue,
                                  .weakmapKeyDelegate = nullptr,
                                  .finalize = FinalizeQueue};

// Queues and records are internal: they are created without a prototype, and the callback receives
// the held value, not the record.
const JSClass FinalizationQueueClass = {"FinalizationQueue", ClassReservedSlots(kQueueSlotCount),
                                        &kQueueOps};
const JSClass FinalizationRecordClass = {"FinalizationRecord", ClassReservedSlots(kRecordSlotCount),
                                         nullptr};
// The prototype object gets a class of its own without reserved slots, so ThisRegistry refuses it
// as a receiver and no method reads registry slots from it.
const JSClass FinalizationRegistryPrototypeClass = {"FinalizationRegistry.prototype", 0, nullptr};

bool IsRegistered(JSObject* aRecord) {
  return aRecord->asNative()->getSlot(kRecordQueueSlot).IsObject();
}

// Clearing the held value releases it at once, though the record itself may stay in the registry's
// list, a token chain or the waiting list until those let go of it.
void Unregister(JSObject* aRecord) {
  aRecord->asNative()->setSlot(kRecordQueueSlot, JS::UndefinedValue());
  aRecord->asNative()->setSlot(kRecordHeldValueSlot, JS::UndefinedValue());
}

// Runs the callback for the waiting records, the last queued first; stops at a throwing call,
// leaving the rest queued.
bool CleanupQueuedRecords(JSContext* aCx, JSObject* aQueue, const JS::Value& aCallback) {
  // The callback is script and may collect, so everything used across the call is rooted.
  RootedValue queue(aCx->runtime(), RootKind::Value, JS::ObjectValue(aQueue));
  RootedValue callback(aCx->runtime(), RootKind::Value, aCallback);
  RootedValue record(aCx->runtime(), RootKind::Value);
  RootedValue held(aCx->runtime(), RootKind::Value);
  while (true) {
    // Fetched afresh on each round, since the callback may have moved the queue, or emptied the
    // list through a nested cleanupSome.
    RecordList* list = ListOf(queue.get().ToObjectOrNull(), kQueueRecordsSlot);
    if (!list || list->Empty()) return true;
    record.set(list->Back());
    // Taken off before the call, so a nested clean-up cannot meet the same record. With A, B and C
    // waiting, C is called first; if B then throws, A alone stays queued and B is not retried.
    list->PopBack();
    JSObject* recordObject = record.get().ToObjectOrNull();
    // The record may have been unregistered after its target died and it was queued.
    if (!IsRegistered(recordObject)) continue;
    held.set(recordObject->asNative()->getSlot(kRecordHeldValueSlot));
    // Done before the call: an unregister from inside the callback no longer counts this record,
    // and the rooted copy keeps the held value alive.
    Unregister(recordObject);
    JS::Value ignored;
    if (!JS::CallFunctionValue(aCx, JS::UndefinedValue(), callback.get(),
                               JS::ArgumentValues{1, &held.get()}, &ignored)) {
      return false;
    }
  }
}

// The job function given to the embedding; its extended slot 0 leads to the queue, so it needs no
// reference to the registry.
bool CleanupJob(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* queue = FunctionExtendedSlot(call.callee(), 0).ToObjectOrNull();
  // Cleared before any callback runs, so that targets dying during the clean-up can have the job
  // scheduled again. It also stays clear when a callback throws, and the records left over are
  // then taken by the next job or by cleanupSome.
  queue->asNative()->setSlot(kQueueQueuedSlot, JS::BooleanValue(false));
  if (!CleanupQueuedRecords(aCx, queue, queue->asNative()->getSlot(kQueueCallbackSlot))) {
    return false;
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

NativeObject* ThisRegistry(JSContext* aCx, const JS::Value& aThis, const char* aWhat) {
  if (!aThis.IsObject() || aThis.ToObjectOrNull()->getClass() != &FinalizationRegistryObjectClass) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_NOT_A_FINALIZATION_REGISTRY, aWhat);  // the error
    return nullptr;
  }
  return aThis.ToObjectOrNull()->asNative();
}

// Builds the job, the queue, the token map and the registry in that order, rooting each one before
// the next allocation, which may collect. Job and queue point at each other: the job finds its
// records through the queue, and the queue finds the job to schedule.
bool RegistryConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "FinalizationRegistry");
  }
  if (!IsCallable(call.arg(0))) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, call.arg(0));
    return false;
  }
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, call.newTarget(), kProtoKeyFinalizationRegistry, &proto)) {
    return false;
  }
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyFinalizationRegistry);
    if (!proto) return false;
  }
  RootedValue protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  RootedValue callback(aCx->runtime(), RootKind::Value, call.arg(0));
  NativeObject* job = NewNativeFunction(aCx, CleanupJob, 0, nullptr, fnflags::kExtended);
  if (!job) return false;
  RootedValue jobRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(job));
  NativeObject* queue = NativeObject::Create(aCx, &FinalizationQueueClass, nullptr,
                                             NativeObject::AllocKindForSlots(kQueueSlotCount));
  if (!queue) return false;
  NativeObject* incumbent = CurrentGlobal(aCx);
  queue->initSlot(kQueueCallbackSlot, callback.get());
  queue->initSlot(kQueueIncumbentSlot, incumbent ? JS::ObjectValue(incumbent) : JS::NullValue());
  // Set to null first, because the allocations below may trace this queue before its list exists.
  queue->initSlot(kQueueRecordsSlot, PrivateSlotValue(nullptr));
  queue->initSlot(kQueueQueuedSlot, JS::BooleanValue(false));
  queue->initSlot(kQueueJobSlot, jobRoot.get());
  queue->initSlot(kQueueHasRegistrySlot, JS::BooleanValue(false));
  RootedValue queueRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(queue));
  SetFunctionExtendedSlot(jobRoot.get().ToObjectOrNull(), 0, queueRoot.get());
  NativeObject* tokens = NewWeakMapObject(aCx);
  if (!tokens) return false;
  RootedValue tokensRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(tokens));
  NativeObject* registry =
      NativeObject::Create(aCx, &FinalizationRegistryObjectClass, protoRoot.get().ToObjectOrNull(),
                           NativeObject::AllocKindForSlots(kRegistrySlotCount));
  if (!registry) return false;
  registry->initSlot(kRegistryQueueSlot, queueRoot.get());
  registry->initSlot(kRegistryTokensSlot, tokensRoot.get());
  registry->initSlot(kRegistryRecordsSlot, PrivateSlotValue(nullptr));
  // Both lists are allocated after the last step that can otherwise fail, so this branch is the
  // one place that has to free them by hand. Once stored in the slots they belong to the
  // finalizers.
  auto* records = new (std::nothrow) RecordList();
  auto* waiting = new (std::nothrow) RecordList();
  if (!records || !waiting) {
    delete records;
    delete waiting;
    aCx->ReportOutOfMemory();
    return false;
  }
  registry->setSlot(kRegistryRecordsSlot, PrivateSlotValue(records));
  queueRoot.get().ToObjectOrNull()->asNative()->setSlot(kQueueRecordsSlot,
                                                        PrivateSlotValue(waiting));
  queueRoot.get().ToObjectOrNull()->asNative()->setSlot(kQueueHasRegistrySlot,
                                                        JS::BooleanValue(true));
  call.setResult(JS::ObjectValue(registry));
  return true;
}

// Drops the records that are no longer registered, when the list has doubled since the last
// time, so that a registry that registers and unregisters for ever keeps a bounded list.
void PruneRecords(RecordList* aList) {
  size_t length = aList->Length();
  if (length < 32 || (length & (length - 1)) != 0) return;
  size_t kept = 0;
  for (size_t i = 0; i < length; ++i) {
    if (IsRegistered((*aList)[i].ToObjectOrNull())) (*aList)[kept++] = (*aList)[i];
  }
  aList->ShrinkTo(kept);
}

// Whether a held value is the target itself (a symbol in any of its zone-local handles).
bool SameWeakTarget(const JS::Value& aHeld, const JS::Value& aTarget) {
  // Compares cells rather than values. The first test keeps WeakKeyCell away from held values that
  // have no such cell, such as numbers.
  return CanBeHeldWeakly(aHeld) && WeakKeyCell(aHeld) == WeakKeyCell(aTarget);
}

// Checks all arguments before allocating, then enters the record in the list, the token map and
// the collector's table. A failure at any of these steps undoes the earlier ones, so a failed call
// leaves no registration behind.
bool RegistryRegister(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  NativeObject* registry =
      ThisRegistry(aCx, call.thisv(), "Receiver of FinalizationRegistry.register call");
  if (!registry) return false;
  const JS::Value& target = call.arg(0);
  if (!CanBeHeldWeakly(target)) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_FINALIZATION_REGISTRY_TARGET);
  }
  if (SameWeakTarget(call.arg(1), target)) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_HELD_VALUE);
  }
  const JS::Value& token = call.arg(2);
  // Undefined alone means that there is no token; any other value must be one that can be held
  // weakly.
  if (!token.IsUndefined() && !CanBeHeldWeakly(token)) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_UNREGISTER_TOKEN, "FinalizationRegistry.register");
  }
  RootedValue registryRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(registry));
  RootedValue targetRoot(aCx->runtime(), RootKind::Value, target);
  RootedValue held(aCx->runtime(), RootKind::Value, call.arg(1));
  RootedValue tokenRoot(aCx->runtime(), RootKind::Value, token);
  NativeObject* record = NativeObject::Create(aCx, &FinalizationRecordClass, nullptr,
                                              NativeObject::AllocKindForSlots(kRecordSlotCount));
  if (!record) return false;
  // Read again from the root, as creating the record may have moved the registry. The queue is
  // read after that allocation for the same reason.
  registry = registryRoot.get().ToObjectOrNull()->asNative();
  JSObject* queue = registry->getSlot(kRegistryQueueSlot).ToObjectOrNull();
  for (uint32_t i = 0; i < kRecordSlotCount; ++i) record->initSlot(i, JS::UndefinedValue());
  record->initSlot(kRecordQueueSlot, JS::ObjectValue(queue));
  record->initSlot(kRecordHeldValueSlot, held.get());
  RootedValue recordRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(record));

  RecordList* records = ListOf(registry, kRegistryRecordsSlot);
  // Pruning comes before the append, so that the new record is the last element and PopBack
  // removes exactly it on the failure paths below.
  PruneRecords(records);
  if (!records->Append(recordRoot.get())) {
    aCx->ReportOutOfMemory();
    return false;
  }
  // The list lives outside the heap: a young record is found through the registry.
  gc::PostBarrierWholeCell(registry, nullptr, record);
  ObjectToObjectWeakMap* tokens =
      WeakMapOf(registry->getSlot(kRegistryTokensSlot).ToObjectOrNull()->asNative());
  JSObject* previous = nullptr;
  // Records of one token form a chain, newest first. After r1, r2 and r3 are registered with the
  // same token, the map holds r3, whose next slot leads to r2 and from there to r1.
  if (!tokenRoot.get().IsUndefined()) {
    previous = tokens->lookup(WeakKeyCell(tokenRoot.get()));
    if (previous) record->setSlot(kRecordNextSlot, JS::ObjectValue(previous));
    if (!tokens->put(WeakKeyCell(tokenRoot.get()), record)) {
      records->PopBack();
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  if (!gc::RegisterFinalizationRecord(aCx, WeakKeyCell(targetRoot.get()), record, queue)) {
    records->PopBack();
    // Puts the token map back as it was: the previous newest record returns as the head, or the
    // entry goes if this record was the token's first.
    if (!tokenRoot.get().IsUndefined()) {
      if (previous) {
        (void)tokens->put(WeakKeyCell(tokenRoot.get()), previous);  // overwrites in place
      } else {
        tokens->remove(WeakKeyCell(tokenRoot.get()));
      }
    }
    return false;
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

// Walks the token's whole chain and answers true if at least one record was still registered. With
// r3, r2, r1 chained and r2 already cleaned up, r3 and r1 are unregistered and the result is true;
// an unknown token gives false.
bool RegistryUnregister(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  NativeObject* registry =
      ThisRegistry(aCx, call.thisv(), "Receiver of FinalizationRegistry.unregister call");
  if (!registry) return false;
  const JS::Value& token = call.arg(0);
  if (!CanBeHeldWeakly(token)) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_UNREGISTER_TOKEN,
                                  "FinalizationRegistry.unregister");
  }
  ObjectToObjectWeakMap* tokens =
      WeakMapOf(registry->getSlot(kRegistryTokensSlot).ToObjectOrNull()->asNative());
  JSObject* record = tokens->lookup(WeakKeyCell(token));
  bool removed = false;
  while (record) {
    if (IsRegistered(record)) {
      Unregister(record);
      removed = true;
    }
    JS::Value next = record->asNative()->getSlot(kRecordNextSlot);
    // The link is read before it is cleared; cutting it keeps a record that survives elsewhere
    // from holding the older ones alive.
    record->asNative()->setSlot(kRecordNextSlot, JS::UndefinedValue());
    record = next.IsObject() ? next.ToObjectOrNull() : nullptr;
  }
  tokens->remove(WeakKeyCell(token));
  call.setResult(JS::BooleanValue(removed));
  return true;
}

// Runs the waiting clean-ups immediately, with the given callback for this call alone or else the
// registry's own. The queued flag is left as it is, so a job already with the embedding still runs
// and may find the list empty.
bool RegistryCleanupSome(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  NativeObject* registry =
      ThisRegistry(aCx, call.thisv(), "Receiver of FinalizationRegistry.cleanupSome call");
  if (!registry) return false;
  const JS::Value& callback = call.arg(0);
  if (!callback.IsUndefined() && !IsCallable(callback)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, callback);
    return false;
  }
  JSObject* queue = registry->getSlot(kRegistryQueueSlot).ToObjectOrNull();
  JS::Value function =
      callback.IsUndefined() ? queue->asNative()->getSlot(kQueueCallbackSlot) : callback;
  if (!CleanupQueuedRecords(aCx, queue, function)) return false;
  call.setResult(JS::UndefinedValue());
  return true;
}

JSObject* CreateRegistryConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, RegistryConstructor, 1, aKey);
}

JSObject* CreateRegistryPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &FinalizationRegistryPrototypeClass, objectProto);
}

const JS::FunctionSpec kRegistryProtoFunctions[] = {
    JS_FN_SPEC("register", RegistryRegister, 2),
    JS_FN_SPEC("unregister", RegistryUnregister, 1),
    JS_FN_SPEC("cleanupSome", RegistryCleanupSome, 0),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kRegistryProtoProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "FinalizationRegistry"),
    JS::PropertySpec{},
};

// ---- What the collector calls, from inside a collection ----

void QueueRecord(JSObject* aQueue, JSObject* aRecord) {
  if (!IsRegistered(aRecord)) return;
  RecordList* list = ListOf(aQueue, kQueueRecordsSlot);
  if (!list || !list->Append(JS::ObjectValue(aRecord))) {
    HLV_CRASH("FinalizationQueueObject::queueRecordsToBeCleanedUp");
  }
}

// Hands out at most one job at a time: if ten targets die before it runs, the first call schedules
// it and the others return true at once. Without a hook the flag stays false, so a later call can
// still schedule the records already waiting.
bool ScheduleCleanup(JSObject* aQueue) {
  NativeObject* queue = aQueue->asNative();
  if (queue->getSlot(kQueueQueuedSlot).ToBoolean()) return true;
  if (!sCleanupHook) return false;
  const JS::Value& incumbent = queue->getSlot(kQueueIncumbentSlot);
  sCleanupHook(queue->getSlot(kQueueJobSlot).ToObjectOrNull(),
               incumbent.IsObject() ? incumbent.ToObjectOrNull() : nullptr, sCleanupHookData);
  // Set after the hook returns, so the hook has to store the job and run it later. A job run
  // inside the hook would clear the flag too early, and this line would then block further
  // scheduling.
  queue->setSlot(kQueueQueuedSlot, JS::BooleanValue(true));
  return true;
}

}  // namespace

const JSClass FinalizationRegistryObjectClass = {
    "FinalizationRegistry", ClassReservedSlots(kRegistrySlotCount), &kRegistryOps};

const StandardClassSpec kFinalizationRegistryClassSpec = {
    CreateRegistryConstructor, CreateRegistryPrototype,  nullptr, nullptr,
    kRegistryProtoFunctions,   kRegistryProtoProperties, nullptr, 0};

// Gives the collector its way into this code; the two WeakRef handlers are installed in the same
// call.
void InstallWeakTargetBuiltins() {
  gc::WeakTargetSeam().Install({
      .clearWeakRefTarget = ClearWeakRefTarget,
      .weakRefTargetMoved = MoveWeakRefTarget,
      .queueRecord = QueueRecord,
      .scheduleCleanup = ScheduleCleanup,
  });
}

}  // namespace js

namespace JS {

// Replaces any earlier callback for all contexts, and null turns scheduling off. The data pointer
// is kept as given and passed back on each call, so it must stay valid while the callback is
// installed.
void SetHostCleanupFinalizationRegistryCallback(JSContext*,
                                                CleanupFinalizationRegistryCallback aCallback,
                                                void* aData) {
  js::sCleanupHook = aCallback;
  js::sCleanupHookData = aData;
}

}  // namespace JS

// Weak references and finalization records: filing under targets, clearing and queueing when
// targets die, and following targets that move.
#include "js/src/gc/WeakTargetTables.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "js/src/gc/Compacting.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using JS::GCOptions;
using JS::GCReason;
using test::TestHeap;

// Plain test objects play every role here: target, weak reference, record and queue. These two
// casts give them the pointer type that a call or a log entry expects.
Cell* C(void* aThing) { return reinterpret_cast<Cell*>(aThing); }
JSObject* O(void* aThing) { return reinterpret_cast<JSObject*>(aThing); }

// What the built-ins were told.
struct BuiltinLog {
  // Entries are kept in call order, which the tests compare, and they hold addresses as they were
  // at the time of the call.
  std::vector<JSObject*> cleared;
  std::vector<std::pair<JSObject*, Cell*>> moved;
  std::vector<std::pair<JSObject*, JSObject*>> queued;  // {queue, record}
  std::vector<JSObject*> scheduled;
};
// A global, because the hooks below are plain functions that get no context argument to carry a
// log.
BuiltinLog sLog;

void Cleared(JSObject* aWeakRef) { sLog.cleared.push_back(aWeakRef); }
void Moved(JSObject* aWeakRef, Cell* aTarget) { sLog.moved.push_back({aWeakRef, aTarget}); }
void Queued(JSObject* aQueue, JSObject* aRecord) { sLog.queued.push_back({aQueue, aRecord}); }
bool Scheduled(JSObject* aQueue) {
  sLog.scheduled.push_back(aQueue);
  return true;
}

class GCWeakTargets : public testing::Test {
 protected:
  GCWeakTargets()
      : builtins(WeakTargetSeam(), {.clearWeakRefTarget = Cleared,
                                    .weakRefTargetMoved = Moved,
                                    .queueRecord = Queued,
                                    .scheduleCleanup = Scheduled}) {
    // Runs after the members are constructed, so each test starts with an empty log whatever the
    // previous test or the setup of this heap left in it.
    sLog = BuiltinLog();
  }
  JSContext* cx() const { return heap.cx(); }
  // The result is not rooted. A cell lives through collect() only if the test roots it or puts it
  // in a rooted vector, and many tests leave one out to make it die.
  Cell* newCell() { return C(heap.newObject()); }
  void collect(GCOptions aOptions = GCOptions::Normal) {
    JS::NonIncrementalGC(cx(), aOptions, GCReason::API);
  }

  // Declared before the heap, so it is constructed first and destroyed last. The test hooks are
  // therefore in place for as long as the heap exists, its teardown included.
  halvane::AutoSeamOverride<WeakTargetHooks> builtins;
  TestHeap heap;
};

TEST_F(GCWeakTargets, WeakRefsToDeadTargetsAreClearedAndToLiveOnesKept) {
  RootedGCVector<Cell> live(heap.rt());
  Cell* liveTarget = newCell();
  Cell* deadTarget = newCell();
  Cell* ref1 = newCell();
  Cell* ref2 = newCell();
  Cell* ref3 = newCell();
  // deadTarget is left out of the roots. Both weak references to it stay alive, because a
  // reference that died as well would not be told anything.
  for (Cell* c : {liveTarget, ref1, ref2, ref3}) ASSERT_TRUE(live->Append(c));
  ASSERT_TRUE(RegisterWeakRef(cx(), liveTarget, O(ref1)));
  ASSERT_TRUE(RegisterWeakRef(cx(), deadTarget, O(ref2)));
  ASSERT_TRUE(RegisterWeakRef(cx(), deadTarget, O(ref3)));
  WeakTargetTables* tables = heap.zone()->weakTargets;
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->weakRefCount(deadTarget), 2u) << "one entry for both";
  collect();
  // Newest first.
  EXPECT_EQ(sLog.cleared, (std::vector<JSObject*>{O(ref3), O(ref2)}));
  // The collection must take away the entry of the dead target alone; the live one still has its
  // single reference.
  EXPECT_TRUE(IsFinalizationObserverTarget(liveTarget));
  EXPECT_EQ(tables->weakRefCount(liveTarget), 1u);
  sLog.cleared.clear();
  // Removing the last weak reference of a target removes its entry.
  UnregisterWeakRef(liveTarget, O(ref1));
  EXPECT_FALSE(IsFinalizationObserverTarget(liveTarget));
  collect();
  EXPECT_TRUE(sLog.cleared.empty());
}

TEST_F(GCWeakTargets, AWeakRefThatDiesFirstLeavesItsTargetsList) {
  Rooted<Cell*> target(heap.rt(), RootKind::Object, newCell());
  // The reverse of the test above: the observer dies and the target lives. No clearing may be
  // reported for a dead weak reference, and once its list is empty the target no longer counts as
  // observed.
  Cell* ref = newCell();  // dies
  ASSERT_TRUE(RegisterWeakRef(cx(), target.get(), O(ref)));
  collect();
  EXPECT_TRUE(sLog.cleared.empty());
  EXPECT_FALSE(IsFinalizationObserverTarget(target.get()));
}

TEST_F(GCWeakTargets, RecordsOfADeadTargetAreQueuedOnceAndTheirQueueScheduledOnce) {
  RootedGCVector<Cell> live(heap.rt());
  Cell* queue = newCell();
  Cell* otherQueue = newCell();
  std::vector<Cell*> records;
  for (int i = 0; i < 4; ++i) records.push_back(newCell());
  Cell* deadRecord = newCell();  // dies itself
  for (Cell* c : {queue, otherQueue}) ASSERT_TRUE(live->Append(c));
  for (Cell* c : records) ASSERT_TRUE(live->Append(c));
  Cell* target = newCell();          // dies
  Cell* unregistered = newCell();    // dies, but its record was taken back
  Cell* liveTarget = newCell();
  ASSERT_TRUE(live->Append(liveTarget));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(RegisterFinalizationRecord(cx(), target, O(records[size_t(i)]), O(queue)));
  }
  // A fourth record for the same target, but not rooted. It must be missing from the queue log,
  // which expects three entries.
  ASSERT_TRUE(RegisterFinalizationRecord(cx(), target, O(deadRecord), O(queue)));
  ASSERT_TRUE(RegisterFinalizationRecord(cx(), unregistered, O(records[3]), O(otherQueue)));
  // The same record is filed under two targets. Taking it back from one must leave the other
  // filing alone, which the count of 1 for the live target confirms at the end.
  ASSERT_TRUE(RegisterFinalizationRecord(cx(), liveTarget, O(records[3]), O(otherQueue)));
  // The queue is the token that selects what to remove, and the result is the number of records
  // removed. Without this call the dying target would add an entry for otherQueue to both logs.
  EXPECT_EQ(UnregisterFinalizationRecords(unregistered, O(otherQueue)), 1u);
  collect();
  // The three live records, newest first, then one schedule for their queue.
  std::vector<std::pair<JSObject*, JSObject*>> expected = {
      {O(queue), O(records[2])}, {O(queue), O(records[1])}, {O(queue), O(records[0])}};
  EXPECT_EQ(sLog.queued, expected);
  // Three records went to one queue, yet it is scheduled once.
  EXPECT_EQ(sLog.scheduled, (std::vector<JSObject*>{O(queue)}));
  // A live target keeps its record.
  EXPECT_EQ(heap.zone()->weakTargets->recordCount(liveTarget), 1u);
  // Nothing happens again in the next collection.
  sLog = BuiltinLog();
  collect();
  EXPECT_TRUE(sLog.queued.empty());
  EXPECT_TRUE(sLog.scheduled.empty());
}

TEST_F(GCWeakTargets, RecordsOfADeadQueueAreDropped) {
  RootedGCVector<Cell> live(heap.rt());
  Cell* record = newCell();
  Cell* queue = newCell();  // its registry died
  Cell* target = newCell();
  ASSERT_TRUE(live->Append(record));
  ASSERT_TRUE(live->Append(target));
  ASSERT_TRUE(RegisterFinalizationRecord(cx(), target, O(record), O(queue)));
  // The target is still alive, so nothing is due for queueing. The record goes because its queue
  // died, and the count of 0 shows that this does not wait for the target's death.
  collect();
  EXPECT_TRUE(sLog.queued.empty());
  EXPECT_EQ(heap.zone()->weakTargets->recordCount(target), 0u);
}

TEST_F(GCWeakTargets, TargetsWithoutIdsAreNeverObserved) {
  Cell* cell = newCell();
  EXPECT_FALSE(IsFinalizationObserverTarget(cell));
  uint64_t id;
  // Must come after the query above: it checks that asking about a cell did not give it an id as a
  // side effect.
  EXPECT_FALSE(LookupCellUniqueId(cell, &id)) << "the query made no id";
}

TEST_F(GCWeakTargets, ObserversInAnotherZoneSeeTheirTargetDie) {
  auto other = std::make_unique<JS::Zone>(JS::ZoneKind::System);
  ZoneHeap* otherHeap = NewZoneHeap(heap.rt(), other.get());
  ASSERT_NE(otherHeap, nullptr);
  // New cells go to the context's current zone. Switching before and after one allocation puts the
  // weak reference in the other zone and its target in the system zone.
  cx()->SetZone(other.get());
  Rooted<Cell*> ref(heap.rt(), RootKind::Object, newCell());
  cx()->SetZone(heap.rt()->systemZone);
  Cell* target = newCell();
  ASSERT_TRUE(RegisterWeakRef(cx(), target, O(ref.get())));
  // Incremental: the zones are swept in separate groups.
  heap.gc()->incrementalGCEnabled = true;
  // The smallest work budget splits the collection into many slices, so the weak reference has to
  // be cleared across zones that are not swept together.
  JS::StartIncrementalGC(cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
  while (JS::IsIncrementalGCInProgress(cx())) {
    JS::IncrementalGCSlice(cx(), GCReason::API, SliceBudget(WorkBudget(1)));
  }
  EXPECT_EQ(sLog.cleared, (std::vector<JSObject*>{O(ref.get())}));
  // The zone's heap was made separately from the Zone and is destroyed by hand, while the
  // unique_ptr still keeps the Zone alive.
  DestroyZoneHeap(otherHeap);
}

TEST_F(GCWeakTargets, AMinorCollectionFollowsPromotedCellsAndSeesYoungTargetsDie) {
  heap.enableNursery();
  RootedGCVector<Cell> live(heap.rt());
  Cell* target = C(heap.newNurseryObject());
  Cell* ref = C(heap.newNurseryObject());
  Cell* tenuredRef = newCell();
  Cell* queue = newCell();
  Cell* record = C(heap.newNurseryObject());
  Cell* deadRecord = C(heap.newNurseryObject());  // its registry dropped it
  Cell* dyingTarget = C(heap.newNurseryObject());
  // The order fixes the indices used after the collection: target 0, ref 1, tenuredRef 2, queue 3,
  // record 4. The dying target and the dead record are left out.
  for (Cell* c : {target, ref, tenuredRef, queue, record}) ASSERT_TRUE(live->Append(c));
  // If one of these cells were tenured already, the minor collection would neither move nor free
  // it, and the checks below would prove nothing.
  for (Cell* c : {target, ref, dyingTarget, record, deadRecord}) ASSERT_TRUE(IsInsideNursery(c));
  ASSERT_TRUE(RegisterWeakRef(cx(), target, O(ref)));
  ASSERT_TRUE(RegisterWeakRef(cx(), dyingTarget, O(tenuredRef)));
  ASSERT_TRUE(RegisterFinalizationRecord(cx(), target, O(deadRecord), O(queue)));
  ASSERT_TRUE(RegisterFinalizationRecord(cx(), dyingTarget, O(record), O(queue)));
  heap.minorGC();

  // The minor collection updates the rooted vector but not the local variables, which still hold
  // the old nursery addresses. New addresses must be read from the vector.
  Cell* newTarget = live.get()[0];
  Cell* newRef = live.get()[1];
  Cell* newRecord = live.get()[4];
  ASSERT_FALSE(IsInsideNursery(newTarget));
  ASSERT_EQ(sLog.moved.size(), 1u);
  // Both sides were promoted, so the hook has to get the new address of the reference as well as
  // that of the target. The tenured reference is not in this list, because its target died.
  EXPECT_EQ(sLog.moved[0], std::make_pair(O(newRef), newTarget));
  EXPECT_EQ(sLog.cleared, (std::vector<JSObject*>{O(tenuredRef)}));
  std::vector<std::pair<JSObject*, JSObject*>> queued = {{O(queue), O(newRecord)}};
  EXPECT_EQ(sLog.queued, queued);
  EXPECT_EQ(sLog.scheduled, (std::vector<JSObject*>{O(queue)}));
  WeakTargetTables* tables = heap.zone()->weakTargets;
  EXPECT_EQ(tables->weakRefCount(newTarget), 1u) << "found at the new address";
  EXPECT_EQ(tables->recordCount(newTarget), 0u) << "the dead record left";

  // Nothing young is left, so a major collection has nothing more to say.
  sLog = BuiltinLog();
  collect();
  EXPECT_TRUE(sLog.cleared.empty());
  EXPECT_TRUE(sLog.queued.empty());
  EXPECT_EQ(tables->weakRefCount(live.get()[0]), 1u);
}

TEST_F(GCWeakTargets, MovedTargetsAndObserversAreFollowed) {
  heap.gc()->compactingEnabled = true;
  // A sparse heap so that compaction moves the target and its weak references.
  RootedGCVector<Cell> live(heap.rt());
  // Keeps every fourth cell, 1250 of 5000, which leaves holes throughout the arenas for the
  // compaction to close.
  for (int i = 0; i < 5000; ++i) {
    Cell* c = newCell();
    if (i % 4 == 0) {
      ASSERT_TRUE(live->Append(c));
    }
  }
  Cell* target = live.get()[live->Length() - 1];
  Cell* ref1 = live.get()[live->Length() - 2];
  Cell* ref2 = live.get()[live->Length() - 3];
  ASSERT_TRUE(RegisterWeakRef(cx(), target, O(ref1)));
  ASSERT_TRUE(RegisterWeakRef(cx(), target, O(ref2)));
  collect(GCOptions::Shrink);
  Cell* newTarget = live.get()[live->Length() - 1];
  // A precondition for the rest: if the target had stayed in place, finding it in the tables would
  // say nothing about following moves.
  ASSERT_NE(newTarget, target) << "the target moved";
  EXPECT_TRUE(sLog.cleared.empty());
  ASSERT_EQ(sLog.moved.size(), 2u);
  for (auto& [weakRef, to] : sLog.moved) EXPECT_EQ(to, newTarget);
  // The references are reported at their own new addresses.
  std::vector<JSObject*> refs = {sLog.moved[0].first, sLog.moved[1].first};
  // Newest first again: ref2 was registered last and sits third from the end, so it comes before
  // ref1.
  std::vector<JSObject*> expected = {O(live.get()[live->Length() - 3]),
                                     O(live.get()[live->Length() - 2])};
  EXPECT_EQ(refs, expected);
  WeakTargetTables* tables = heap.zone()->weakTargets;
  EXPECT_EQ(tables->weakRefCount(newTarget), 2u) << "found at the new address";
}

}  // namespace
}  // namespace js::gc

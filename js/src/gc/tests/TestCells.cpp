/*
 * Backs the collector's tests with hand-laid-out cells and the hooks that let the collector trace
 * them. Constructing a TestHeap makes a context and heap, then installs hooks that tell cells
 * apart by the class pointer in word 0; its destructor puts the earlier hooks back. Tests build a
 * graph with the allocation helpers and Link, run markAll or minorGC, and the collector calls back
 * into the tracing and weak-map functions here. Weak maps and leaf data live outside the GC heap
 * and belong to the TestHeap.
 */
#include "js/src/gc/tests/TestCells.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

// The sanitizer runtime looks this function up by name, so it must stay exported and must not be
// dropped as unreferenced. The option makes an allocation that cannot be met return null instead
// of aborting the process.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace js::gc::test {

namespace {
// The collector notes missing neighbours through the log modules.
class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);
}  // namespace

// The address of each class object is its identity: tracing compares pointers, and the name serves
// only for display.
const TestClass kTestObjectClass = {"TestObject"};
const TestClass kTestLeafClass = {"TestLeaf"};
const TestClass kTestWeakMapClass = {"TestWeakMap"};
const TestClass kTestBufferHolderClass = {"TestBufferHolder"};

namespace {

// A leaf matches none of the branches and so reports no edges. Only the first slotCount slots of a
// test object are visited.
void TraceTestObject(Tracer* aTrc, JSObject* aObject) {
  auto* header = reinterpret_cast<const TestClass**>(aObject);
  if (*header == &kTestWeakMapClass) {
    // Marking reaches the entries through the weak-map pass; other tracers see them all.
    if (!aTrc->isMarkingTracer()) {
      TestWeakMap* map = reinterpret_cast<TestWeakMapObject*>(aObject)->map;
      map->ops->traceEntries(aTrc, map);
    }
    return;
  }
  if (*header == &kTestBufferHolderClass) {
    VisitBufferEdge(aTrc, &reinterpret_cast<TestBufferHolder*>(aObject)->buffer, "holder buffer");
    return;
  }
  if (*header == &kTestObjectClass) {
    auto* object = reinterpret_cast<TestObject*>(aObject);
    for (size_t i = 0; i < object->slotCount; ++i) {
      AutoTracingIndex index(aTrc, i);
      JS::TraceHeapEdge(aTrc, &object->slots[i], "objectFixedSlots");
    }
  }
}

// Leaves, weak map objects and buffer holders all use Object0, so one answer covers the three;
// only the 56-byte test object needs Object4.
AllocKind TestTenureKind(JSObject* aObject) {
  return *reinterpret_cast<const TestClass**>(aObject) == &kTestObjectClass ? TestObject::kKind
                                                                            : TestLeaf::kKind;
}

const char* TestClassName(JSObject* aObject) {
  return (*reinterpret_cast<const TestClass**>(aObject))->name;
}

// An unmarked cell also comes back as Gray, so the colour means something only when aMarked is
// true.
MarkColor ColorOf(const Cell* aCell, bool* aMarked) {
  *aMarked = IsMarkedAny(aCell);
  return IsMarkedBlack(aCell) ? MarkColor::Black : MarkColor::Gray;
}

}  // namespace

size_t sMarkEntriesCalls = 0;

namespace {

// A value gets the weaker of the map's and the key's colours, and only in the pass for that
// colour. With a black map and a gray key, the black pass skips the entry and the gray pass marks
// the value. The result is true only if some value was not yet marked strongly enough, so repeated
// calls over an unchanged graph end up returning false.
bool MarkTestEntries(GCMarker* aMarker, WeakMapBase* aMap) {
  auto* map = static_cast<TestWeakMap*>(aMap);
  bool mapMarked;
  MarkColor mapColor = ColorOf(map->owner, &mapMarked);
  MarkColor current = aMarker->markColor();
  ++sMarkEntriesCalls;
  bool marked = false;
  bool recordEdges = mapMarked && aMarker->isWeakMarking();
  for (auto it = EngineHashMap<Cell*, Cell*>::ModIterator(map->entries); !it.Done(); it.Next()) {
    bool keyMarked;
    MarkColor keyColor = ColorOf(it.Get().key, &keyMarked);
    // A key weaker than the map keeps its value through an ephemeron edge in weak-marking mode.
    if (recordEdges && (!keyMarked || uint8_t(keyColor) < uint8_t(mapColor)) &&
        it.Get().key->zoneHeap()->isGCMarking() &&
        !aMarker->addEphemeronEdge(it.Get().key, it.Get().value, mapColor)) {
      // After one failed insertion no more edges are recorded in this call, but the direct marking
      // below still goes on for the remaining entries.
      recordEdges = false;
    }
    if (!mapMarked || !keyMarked) continue;
    MarkColor weaker = uint8_t(keyColor) < uint8_t(mapColor) ? keyColor : mapColor;
    if (weaker != current) continue;
    Cell* value = it.Get().value;
    // This must be read before marking. In a gray pass a value that is already black counts as
    // marked, so it is not reported as progress.
    bool before = current == MarkColor::Black ? IsMarkedBlack(value) : IsMarkedAny(value);
    aMarker->markAndTraverseEdge(value, value->getTraceKind());
    marked |= !before;
  }
  return marked;
}

void TraceTestEntries(Tracer* aTrc, WeakMapBase* aMap) {
  auto* map = static_cast<TestWeakMap*>(aMap);
  for (auto it = EngineHashMap<Cell*, Cell*>::ModIterator(map->entries); !it.Done(); it.Next()) {
    Cell* key = it.Get().key;
    TraceCellEdge(aTrc, &key, "WeakMap key");
    TraceCellEdge(aTrc, &it.Get().value, "WeakMap entry value");
  }
}

// Losing either side drops the entry, so no surviving entry refers to a dying cell.
void SweepTestEntries(WeakMapBase* aMap) {
  auto* map = static_cast<TestWeakMap*>(aMap);
  for (auto it = EngineHashMap<Cell*, Cell*>::ModIterator(map->entries); !it.Done(); it.Next()) {
    if (IsAboutToBeFinalized(it.Get().key) || IsAboutToBeFinalized(it.Get().value)) {
      it.RemoveCurrent();
    }
  }
}

}  // namespace

const WeakMapOps TestWeakMap::kOps = {
    .name = "TestWeakMap",
    .markEntries = MarkTestEntries,
    .traceEntries = TraceTestEntries,
    .sweep = SweepTestEntries,
    .traceNurseryEntries = TraceTestEntries,
};

TestWeakMap::TestWeakMap(GCMarker* aMarker, TestWeakMapObject* aOwner)
    : WeakMapBase(&kOps, aMarker, reinterpret_cast<Cell*>(aOwner)) {}

TestWeakMapObject* TestHeap::newWeakMap() {
  auto* object =
      reinterpret_cast<TestWeakMapObject*>(AllocateTenuredCell(mCx, TestWeakMapObject::kKind));
  HLV_RELEASE_ASSERT(object);
  object->cls = &kTestWeakMapClass;
  // The map is an ordinary C++ allocation; mWeakMaps owns it, so it outlives its owner cell if
  // that cell dies first.
  object->map = new TestWeakMap(gc()->marker, object);
  mWeakMaps.push_back(object->map);
  return object;
}

void TestHeap::markAll() {
  GCMarker* marker = gc()->marker;
  marker->beginMarking();
  SliceBudget unlimited = SliceBudget::Unlimited();
  // An unlimited budget must finish in a single slice, so any other result stops the test at once.
  HLV_RELEASE_ASSERT(marker->markSlice(unlimited) == GCMarker::SliceResult::Finished);
  marker->endMarking();
}

TestHeap::TestHeap() : mSaved(GetObjectModelHooks()) {
  mCx = JS::CreateContext(0, nullptr);
  HLV_RELEASE_ASSERT(mCx);
  // The collector's own tests start without a nursery; enableNursery switches it on.
  HLV_RELEASE_ASSERT(InitRuntimeHeap(mCx->runtime(), NurseryStart::Off));
  // Starting from the current hooks keeps every hook that is not overridden below.
  ObjectModelHooks model = GetObjectModelHooks();
  model.traceChildren = TraceTestObject;
  model.className = TestClassName;
  model.tenureKind = TestTenureKind;
  // Test objects are traced whole.
  model.slotLayout = ObjectModelSeam().Defaults().slotLayout;
  model.traceClassChildren = ObjectModelSeam().Defaults().traceClassChildren;
  ObjectModelSeam().Install(model);
  mSite = new AllocSite(mCx->Zone());
}

TestHeap::~TestHeap() {
  ObjectModelSeam().Install(mSaved);
  delete mSite;
  for (void* data : mLeafData) {
    free(data);
  }
  for (TestWeakMap* map : mWeakMaps) {
    delete map;
  }
  FinishRuntimeHeap(mCx->runtime());
  JS::DestroyContext(mCx);
}

TestObject* TestHeap::newObject(size_t aSlots) {
  auto* object = reinterpret_cast<TestObject*>(AllocateTenuredCell(mCx, TestObject::kKind));
  HLV_RELEASE_ASSERT(object && aSlots <= TestObject::kMaxSlots);
  object->cls = &kTestObjectClass;
  object->slotCount = aSlots;
  // All five slots are set whatever aSlots says: newObject(2) traces two slots, yet the other
  // three still hold valid values.
  for (JS::Value& v : object->slots) {
    v = JS::UndefinedValue();
  }
  return object;
}

TestLeaf* TestHeap::newLeaf(size_t aLength) {
  auto* leaf = reinterpret_cast<TestLeaf*>(AllocateTenuredCell(mCx, TestLeaf::kKind));
  HLV_RELEASE_ASSERT(leaf);
  leaf->cls = &kTestLeafClass;
  // A zero length still allocates one byte, so data does not depend on how calloc treats a zero
  // size; length stays 0.
  leaf->data = static_cast<uint8_t*>(calloc(aLength ? aLength : 1, 1));
  leaf->length = aLength;
  mLeafData.push_back(leaf->data);
  return leaf;
}

TestBufferHolder* TestHeap::newBufferHolder(size_t aBytes, uint8_t aFill, bool aInNursery) {
  Cell* cell = aInNursery
                   ? AllocateNurseryOrTenuredCell(mCx, mSite, sizeof(TestBufferHolder),
                                                  JS::TraceKind::Object, TestBufferHolder::kKind)
                   : AllocateTenuredCell(mCx, TestBufferHolder::kKind);
  HLV_RELEASE_ASSERT(cell);
  auto* holder = reinterpret_cast<TestBufferHolder*>(cell);
  holder->cls = &kTestBufferHolderClass;
  holder->size = aBytes;
  // Buffer ownership follows where the cell really landed, not aInNursery, because a nursery
  // request may fall back to a tenured cell.
  holder->buffer = zone()->bufferHeap.allocate(aBytes, IsInsideNursery(cell));
  HLV_RELEASE_ASSERT(holder->buffer);
  memset(holder->buffer, aFill, aBytes);
  return holder;
}

TestObject* TestHeap::newNurseryObject(size_t aSlots, AllocSite* aSite) {
  auto* object = reinterpret_cast<TestObject*>(
      AllocateNurseryOrTenuredCell(mCx, aSite ? aSite : mSite, sizeof(TestObject),
                                   JS::TraceKind::Object, TestObject::kKind));
  HLV_RELEASE_ASSERT(object && aSlots <= TestObject::kMaxSlots);
  object->cls = &kTestObjectClass;
  object->slotCount = aSlots;
  for (JS::Value& v : object->slots) {
    v = JS::UndefinedValue();
  }
  return object;
}

void TestHeap::enableNursery() { HLV_RELEASE_ASSERT(GetNursery(gc()).enable()); }

void TestHeap::minorGC(JS::GCReason aReason) {
  GetNursery(gc()).collect(JS::GCOptions::Normal, aReason);
}

void TestHeap::LinkWithBarrier(TestObject* aFrom, size_t aSlot, TestObject* aTo) {
  // The old value has to be saved before Link overwrites the slot, since the barrier takes both
  // the old and the new value.
  JS::Value previous = aFrom->slots[aSlot];
  Link(aFrom, aSlot, aTo);
  PostBarrierValueField(&aFrom->slots[aSlot], previous, aFrom->slots[aSlot]);
}

// A null target stores a null value. The slot index is not checked, and an edge at or beyond
// slotCount would not be traced.
void TestHeap::Link(TestObject* aFrom, size_t aSlot, TestObject* aTo) {
  aFrom->slots[aSlot] = aTo ? JS::ObjectValue(reinterpret_cast<JSObject*>(aTo)) : JS::NullValue();
}

// Both vectors grow together, so names[i] describes things[i].
void RecordingTracer::onChild(JS::GCCellPtr aThing, const char* aName) {
  char name[128];
  FormatEdgeName(this, aName, name, sizeof(name));
  names.push_back(name);
  things.push_back(aThing);
}

std::string ReadWholeFile(const std::string& aPath) {
  FILE* file = fopen(aPath.c_str(), "r");
  EXPECT_NE(file, nullptr) << aPath;
  // EXPECT_NE records the failure but does not leave the function, so the null file needs its own
  // exit before fread.
  if (!file) return "";
  std::string contents;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) contents.append(buffer, n);
  fclose(file);
  return contents;
}

}  // namespace js::gc::test

// Realm fuses over a started engine (their cascades, use counters, invalidation, invariant checks
// and the changes of built-ins that pop them) and the dependency bookkeeping of fuses (key
// vectors, runtime fuses across zones).
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Fuses.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/RealmFuses.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "kelcom/base/Seam.h"

namespace js {
namespace {

// The callbacks below are plain functions, so what they observe has to go into file-level
// variables. SetUp empties all four, which keeps one test's records out of the next.
std::vector<int> sCounters;
std::vector<FuseDependent> sInvalidated;
std::set<void*> sDeadScripts;
int sLiveQueries = 0;

void RecordCounter(JSObject*, int aCounter) { sCounters.push_back(aCounter); }
void RecordInvalidation(const FuseDependent& aDependent, const char*) {
  sInvalidated.push_back(aDependent);
}
// Counting the queries lets a test tell whether a compaction ran and how many keys it looked at. A
// script is live unless the test has put its address into sDeadScripts.
bool LiveUnlessDead(const FuseDependent& aDependent) {
  ++sLiveQueries;
  return !sDeadScripts.count(aDependent.script);
}

class FusesTest : public EngineFixture {
 protected:
  void SetUp() override {
    // The base class goes first because cx() is needed right after it to reach the runtime.
    EngineFixture::SetUp();
    sCounters.clear();
    sInvalidated.clear();
    sDeadScripts.clear();
    sLiveQueries = 0;
    cx()->runtime()->useCounterCallback = RecordCounter;
  }
  void TearDown() override {
    // Cleared while cx() can still be used, before the base class takes the engine down.
    cx()->runtime()->useCounterCallback = nullptr;
    EngineFixture::TearDown();
  }
  // Looks the realm up on each call. The tests that make a new realm per case depend on this: they
  // read the fuses of the realm that is current then, not those of the realm the fixture began
  // with.
  RealmFuses& Fuses() { return CurrentRealm(cx())->fuses; }
  // Returns the indices of all popped fuses, so a comparison with the expected set also catches a
  // fuse that popped but should not have.
  std::set<size_t> Popped() {
    std::set<size_t> popped;
    for (size_t i = 0; i < kRealmFuseCount; ++i) {
      if (!Fuses().get(i).intact()) popped.insert(i);
    }
    return popped;
  }
  FuseDependentHooks Hooks() { return {RecordInvalidation, LiveUnlessDead}; }
  // The watched built-ins, and the two symbols the scripts use as globals.
  void MakeBuiltins(Realm* aRealm) {
    for (uint32_t key : {kProtoKeyArray, kProtoKeyMap, kProtoKeySet, kProtoKeyWeakMap,
                         kProtoKeyWeakSet, kProtoKeyIterator, kProtoKeyReflect}) {
      // A failed ASSERT returns from this helper only; the calling test goes on.
      ASSERT_NE(GetOrCreateConstructor(cx(), aRealm->global, key), nullptr) << key;
    }
    const WellKnownSymbols* symbols = cx()->runtime()->wellKnownSymbols;
    const std::pair<const char*, WellKnownSymbolCode> names[] = {
        {"iteratorSymbol", WellKnownSymbolCode::iterator},
        {"speciesSymbol", WellKnownSymbolCode::species}};
    for (const auto& [name, code] : names) {
      ObjectOpResult result;
      ASSERT_TRUE(NativeDefineProperty(
          cx(), aRealm->global, PropertyKey::FromAtom(Atom(name)),
          PropertyDescriptor::Data(JS::SymbolValue(symbols->Get(code))), &result));
    }
  }
};

// One row: the fuses to pop, in order, then the complete set that must be popped afterwards and
// the complete sequence of counters reported. Repeats matter in the sequence: popping fuse 0 twice
// leaves the set at {0, 1} but reports 5 twice. Popping fuse 5 brings down four fuses in all and
// still reports 5 just once.
struct CascadeCase {
  const char* what;
  std::vector<size_t> pops;
  std::set<size_t> popped;
  std::vector<int> counters;
};

TEST_F(FusesTest, PopsCascadeAndReportUseCounters) {
  const CascadeCase cases[] = {
      {"a prototype fuse pops the array-iterator and get-iterator fuses, not fuse 3",
       {5},
       {0, 1, 2, 5},
       {5}},
      {"fuse 3 pops the get-iterator fuses only", {3}, {0, 1, 3}, {5}},
      {"popping fuse 0 again still reports", {0, 0}, {0, 1}, {5, 5}},
      {"the array species fuse reports on every pop", {10, 10}, {10}, {11, 11}},
      {"the promise fuse reports counter 12", {14}, {14}, {12}},
      {"a collection fuse pops alone", {16}, {16}, {}},
  };
  for (const CascadeCase& c : cases) {
    // Each case gets a realm of its own, since pops add up within a realm and the expected sets
    // assume that all fuses start intact.
    Realm* realm = NewRealmWithGlobal(cx());
    ASSERT_NE(realm, nullptr);
    sCounters.clear();
    for (size_t pop : c.pops) PopRealmFuse(cx(), pop);
    EXPECT_EQ(Popped(), c.popped) << c.what;
    EXPECT_EQ(sCounters, c.counters) << c.what;
    // The words the fast paths read follow fuses 0, 2, 16 and 17.
    EXPECT_EQ(Fuses().optimizeGetIterator != 0, c.popped.count(0) == 1) << c.what;
    EXPECT_EQ(Fuses().optimizeArrayIteratorPrototype != 0, c.popped.count(2) == 1) << c.what;
    EXPECT_EQ(Fuses().optimizeMapObjectIterator != 0, c.popped.count(16) == 1) << c.what;
    // The checks above only ask for a nonzero word. Here the exact value counts: 0 for an intact
    // fuse, kPoppedFuseWord for a popped one.
    for (size_t i = 0; i < kRealmFuseCount; ++i) {
      EXPECT_EQ(Fuses().get(i).word, c.popped.count(i) ? kPoppedFuseWord : 0u) << c.what << i;
    }
    DestroyRealm(cx(), realm);
  }
}

TEST_F(FusesTest, InvalidatingFusesInvalidateTheirDependentsOnce) {
  // The hooks must be in place before the first pop, or sInvalidated would stay empty.
  halvane::AutoSeamOverride guard(FuseDependentSeam(), Hooks());
  // The addresses of these integers serve as script identities; the hooks compare them and never
  // read through them.
  int scriptA = 0, scriptB = 0;
  ASSERT_TRUE(Fuses().fuse10.AddDependentScript(cx(), {&scriptA, 1}));
  ASSERT_TRUE(Fuses().fuse1.AddDependentScript(cx(), {&scriptB, 2}));
  PopRealmFuse(cx(), 10);
  // The second pop must find no dependent left, although this same fuse reports its use counter on
  // every pop.
  PopRealmFuse(cx(), 10);
  ASSERT_EQ(sInvalidated.size(), 1u);
  EXPECT_EQ(sInvalidated[0].script, &scriptA);
  // Fuse 1 pops with fuse 0; once popped, popping fuse 0 again invalidates nothing more.
  PopRealmFuse(cx(), 0);
  PopRealmFuse(cx(), 0);
  ASSERT_EQ(sInvalidated.size(), 2u);
  EXPECT_EQ(sInvalidated[1].script, &scriptB);
}

TEST_F(FusesTest, InvariantsHoldBeforeAndAfterTheBuiltinsExist) {
  // The fixture's global makes its classes on first use: Array.prototype does not exist yet.
  ASSERT_EQ(GlobalPrototypeSlot(global(), kProtoKeyArray), nullptr);
  // With no built-in made yet there is nothing that could have been changed, so the invariants of
  // fuses 3 and 10 must hold here.
  EXPECT_TRUE(Fuses().fuse3.CheckInvariant(cx()));
  EXPECT_TRUE(Fuses().fuse10.CheckInvariant(cx()));
  MakeBuiltins(CurrentRealm(cx()));
  // Making the built-ins pops nothing, and every invariant holds.
  EXPECT_EQ(Popped(), std::set<size_t>());
  for (size_t i = 0; i < kRealmFuseCount; ++i) {
    // Array.prototype[Symbol.iterator] and Array[Symbol.species] come with the array iterators
    // and the species getters, which the realm does not hold yet.
    if (i == 3 || i == 10) continue;
    EXPECT_TRUE(Fuses().get(i).CheckInvariant(cx())) << Fuses().get(i).Name();
  }
}

// One row: a script, the complete set of fuses it must pop, and the fuse whose own invariant must
// fail afterwards. When the set is empty, brokenInvariant is not read, so its 0 in the last row
// means nothing.
struct ScriptPopCase {
  const char* what;
  const char* script;
  std::set<size_t> popped;
  size_t brokenInvariant;
};

// Changing a watched built-in pops its fuse and what cascades from it; building the built-ins and
// ordinary objects' properties pop nothing.
TEST_F(FusesTest, ChangingAWatchedBuiltinPopsItsFuse) {
  // Fuses 6, 8 and 9 bring down 0, 1 and 2; fuse 3 brings down 0 and 1; fuses 10, 17 and 18 pop
  // alone. The species script defines its property as configurable first, because the second
  // defineProperty could not change the value otherwise.
  const ScriptPopCase cases[] = {
      {"redefining Array.prototype[iteratorSymbol]",
       "Object.defineProperty(Array.prototype, iteratorSymbol, { value: function () {} });",
       {0, 1, 3},
       3},
      {"assigning Array.prototype[iteratorSymbol]",
       "Array.prototype[iteratorSymbol] = 2;",
       {0, 1, 3},
       3},
      {"deleting Array.prototype[iteratorSymbol]",
       "delete Array.prototype[iteratorSymbol];",
       {0, 1, 3},
       3},
      {"Object.prototype.return", "Object.prototype.return = 1;", {0, 1, 2, 9}, 9},
      {"Iterator.prototype.return", "Iterator.prototype.return = 1;", {0, 1, 2, 6}, 6},
      {"Iterator.prototype's prototype",
       "Object.setPrototypeOf(Iterator.prototype, null);",
       {0, 1, 2, 8},
       8},
      {"Map.prototype.set", "Map.prototype.set = function () {};", {18}, 18},
      {"Set.prototype[iteratorSymbol]", "Set.prototype[iteratorSymbol] = null;", {17}, 17},
      {"Array's species",
       "Object.defineProperty(Array, speciesSymbol, { value: 1, configurable: true });"
       "Object.defineProperty(Array, speciesSymbol, { value: 2 });",
       {10},
       10},
      {"an ordinary object's return", "var o = { next() {} }; o.return = 1;", {}, 0},
  };
  for (const ScriptPopCase& c : cases) {
    Realm* realm = NewRealmWithGlobal(cx());
    ASSERT_NE(realm, nullptr);
    // Has to run before the script, which finds iteratorSymbol and speciesSymbol as globals made
    // here.
    MakeBuiltins(realm);
    EXPECT_EQ(Run(c.script), "") << c.what;
    EXPECT_EQ(Popped(), c.popped) << c.what;
    if (!c.popped.empty()) {
      EXPECT_FALSE(Fuses().get(c.brokenInvariant).CheckInvariant(cx())) << c.what;
    }
    DestroyRealm(cx(), realm);
  }
}

TEST_F(FusesTest, KeyVectorsSkipRepeatsAndCompactByTheTwoNPlusTwoRule) {
  halvane::AutoSeamOverride guard(FuseDependentSeam(), Hooks());
  int a = 0, b = 0, c = 0;
  FuseDependentSet set;
  ASSERT_TRUE(AddFuseDependentKey(set, {&a, 1}));
  // A repeated key succeeds without being stored, so three additions leave two keys.
  ASSERT_TRUE(AddFuseDependentKey(set, {&a, 1}));
  ASSERT_TRUE(AddFuseDependentKey(set, {&b, 1}));
  ASSERT_EQ(set.dependents.Length(), 2u);
  EXPECT_EQ(set.dependents[1].script, &b);
  // Two keys, none at the last compaction: the third addition compacts first.
  EXPECT_EQ(sLiveQueries, 0);
  // Marked dead only now, after both keys are stored, so that the compaction has one key to drop
  // and one to keep.
  sDeadScripts.insert(&a);
  // The limit is 2 * 0 + 2 = 2 keys, which is reached. Both keys are queried, a is dropped, b
  // moves to the front and c is appended. The vector then holds two keys, but
  // lengthAfterCompaction is 1 because c came after the compaction.
  ASSERT_TRUE(AddFuseDependentKey(set, {&c, 1}));
  EXPECT_EQ(sLiveQueries, 2);
  ASSERT_EQ(set.dependents.Length(), 2u);
  EXPECT_EQ(set.dependents[0].script, &b);
  EXPECT_EQ(set.lengthAfterCompaction, 1u);
  // With n = 1 the next compaction waits for 2n + 2 = 4 keys.
  int d = 0, e = 0;
  ASSERT_TRUE(AddFuseDependentKey(set, {&d, 1}));
  EXPECT_EQ(sLiveQueries, 2);
  ASSERT_TRUE(AddFuseDependentKey(set, {&e, 1}));
  EXPECT_EQ(sLiveQueries, 2);
  // The same script with another number is a different key, so this is no repeat. It finds four
  // keys stored (b, c, d, e) and queries all of them, taking the count from 2 to 6.
  ASSERT_TRUE(AddFuseDependentKey(set, {&e, 2}));
  EXPECT_EQ(sLiveQueries, 6);
}

TEST_F(FusesTest, RuntimeFusePopInvalidatesEveryZoneOnce) {
  halvane::AutoSeamOverride guard(FuseDependentSeam(), Hooks());
  RuntimeFuse& fuse = cx()->runtime()->fuses.hasSeenObjectEmulateUndefinedFuse;
  RuntimeFuse& other = cx()->runtime()->fuses.hasSeenArrayExceedsInt32LengthFuse;
  JS::Zone second(JS::ZoneKind::System);
  second.shapeZone = new ShapeZone();
  gc::ZoneHeap* heap = gc::NewZoneHeap(cx()->runtime(), &second);
  ASSERT_NE(heap, nullptr);
  JS::Zone* first = cx()->Zone();
  int s1 = 0, s2 = 0, s3 = 0;
  // A dependency is filed under the context's current zone, which is why the test switches zones
  // before it adds s2.
  ASSERT_TRUE(AddRuntimeFuseDependency(&fuse, cx(), {&s1, 1}));
  ASSERT_TRUE(AddRuntimeFuseDependency(&other, cx(), {&s3, 1}));
  cx()->SetZone(&second);
  ASSERT_TRUE(AddRuntimeFuseDependency(&fuse, cx(), {&s2, 1}));
  // Switched back before the pop, so the invalidation of s2 shows that the pop reaches beyond the
  // current zone.
  cx()->SetZone(first);
  fuse.PopAndInvalidate(cx());
  EXPECT_FALSE(fuse.intact());
  EXPECT_EQ(fuse.word(), kPoppedFuseWord);
  ASSERT_EQ(sInvalidated.size(), 2u);
  // Compared as a set, so the test does not depend on the order in which the zones are visited.
  EXPECT_EQ(std::set<void*>({sInvalidated[0].script, sInvalidated[1].script}),
            std::set<void*>({&s1, &s2}));
  for (JS::Zone* zone : {first, &second}) {
    // The popped fuse's key vectors must be empty and those of any other fuse must not. In the
    // first zone the set holding s3 therefore stays filled.
    for (FuseDependencySet& set : zone->shapeZone->runtimeFuseDependencies->sets) {
      EXPECT_EQ(set.keys.dependents.Empty(), set.fuse == &fuse);
    }
  }
  fuse.PopAndInvalidate(cx());
  EXPECT_EQ(sInvalidated.size(), 2u);
  EXPECT_TRUE(other.intact());
  // This zone was put together by hand and is taken apart the same way. The pointer is nulled
  // because the zone itself lives until the end of the test.
  gc::DestroyZoneHeap(heap);
  delete second.shapeZone;
  second.shapeZone = nullptr;
}

}  // namespace
}  // namespace js

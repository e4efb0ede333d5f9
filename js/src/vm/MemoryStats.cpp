/*
 * Measures the JavaScript heap and files the bytes under zones, realms and the runtime. One walk
 * drives this: a zone callback opens the records, an arena callback books the arena's cells as
 * unused, and a cell callback moves each live cell's bytes to the counter for its kind.
 * CollectMemoryStats also groups strings, classes and script sources by content or name and then
 * splits large groups off as notable items. Zone and realm totals are summed before their split,
 * which subtracts from the records. AddTabMemorySizes runs the same callbacks over one zone
 * without grouping, and the visitors report counters under path names.
 */
#include "js/src/vm/MemoryStats.h"

#include <string.h>

#include <new>

#include <utility>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/GCParameters.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Nursery.h"
#include "js/src/vm/CStringUtils.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/HeapDump.h"
#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectSizes.h"
#include "js/src/vm/PropMap.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"
#include "kelcom/strings/bqTSubstring.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"

namespace JS {

// ---- Records ------------------------------------------------------------------------------------

void StringSizes::add(const StringSizes& aOther) {
  gcHeapLatin1 += aOther.gcHeapLatin1;
  gcHeapTwoByte += aOther.gcHeapTwoByte;
  mallocHeapLatin1 += aOther.mallocHeapLatin1;
  mallocHeapTwoByte += aOther.mallocHeapTwoByte;
  // Counts one call as one copy, whatever aOther.numCopies holds. For an entry of the string map
  // that gives the number of strings: it starts at 1 on insertion, and two more equal strings make
  // it 3.
  ++numCopies;
}

void StringSizes::subtract(const StringSizes& aOther) {
  gcHeapLatin1 -= aOther.gcHeapLatin1;
  gcHeapTwoByte -= aOther.gcHeapTwoByte;
  mallocHeapLatin1 -= aOther.mallocHeapLatin1;
  mallocHeapTwoByte -= aOther.mallocHeapTwoByte;
  --numCopies;
}

void ShapeSizes::add(const ShapeSizes& aOther) {
  shapesGCHeapShared += aOther.shapesGCHeapShared;
  shapesGCHeapDict += aOther.shapesGCHeapDict;
  shapesGCHeapBase += aOther.shapesGCHeapBase;
  shapesMallocHeapCache += aOther.shapesMallocHeapCache;
}

// The add, subtract and total functions below all expand this one list, so a field left out would
// be missing from the sums, from the subtraction and from the test against the notable threshold
// alike.
#define FOR_EACH_CLASS_SIZE(F)                                                                 \
  F(objectsGCHeap) F(objectsGCBuffersSlots) F(objectsGCBuffersElementsNormal)                  \
  F(objectsMallocHeapElementsArrayBuffer) F(objectsMallocHeapElementsAsmJS)                    \
  F(objectsMallocHeapGlobalData) F(objectsMallocHeapMisc) F(objectsNonHeapElementsNormal)      \
  F(objectsNonHeapElementsShared) F(objectsNonHeapElementsWasm)                                \
  F(objectsNonHeapElementsWasmShared) F(objectsNonHeapCodeWasm) F(objectsNonHeapMisc)

void ObjectClassSizes::add(const ObjectClassSizes& aOther) {
#define ADD(f) f += aOther.f;
  FOR_EACH_CLASS_SIZE(ADD)
#undef ADD
}

// The fields are unsigned, so aOther must have been added before. FindNotableClasses meets this by
// taking out a group whose objects were all added to the same classInfo.
void ObjectClassSizes::subtract(const ObjectClassSizes& aOther) {
#define SUB(f) f -= aOther.f;
  FOR_EACH_CLASS_SIZE(SUB)
#undef SUB
}

size_t ObjectClassSizes::total() const {
  size_t n = 0;
#define SUM(f) n += f;
  FOR_EACH_CLASS_SIZE(SUM)
#undef SUM
  return n;
}

// classInfo is not in this list and has to be handled by hand. objectsPrivate is, which
// AddTabMemorySizes must allow for when it splits leadingTotal().
#define FOR_EACH_REALM_SIZE(F)                                                                 \
  F(objectsPrivate) F(scriptsGCHeap) F(scriptsGCBuffers) F(baselineData) F(allocSites)         \
  F(zodData) F(jitScripts) F(realmObject) F(realmTables) F(innerViewsTable)                    \
  F(objectMetadataTable) F(savedStacksSet) F(nonSyntacticLexicalScopesTable)

void RealmMemoryStats::addToTotals(const RealmMemoryStats& aOther) {
#define ADD(f) f += aOther.f;
  FOR_EACH_REALM_SIZE(ADD)
#undef ADD
  classInfo.add(aOther.classInfo);
}

size_t RealmMemoryStats::leadingTotal() const {
  size_t n = 0;
#define SUM(f) n += f;
  FOR_EACH_REALM_SIZE(SUM)
#undef SUM
  return n;
}

// Flat counters only; nested ones such as gcBuffers and stringInfo are added separately.
// AddTabMemorySizes expands the list too and books each field in it as other, so a new entry also
// changes the per-tab figures.
#define FOR_EACH_ZONE_SIZE(F)                                                                  \
  F(symbolsGCHeap) F(bigIntsGCHeap) F(bigIntsGCBuffers) F(gcHeapArenaAdmin) F(jitCodesGCHeap)  \
  F(getterSettersGCHeap) F(propMapsGCHeapCompact) F(propMapsGCHeapNormal)                      \
  F(propMapsGCHeapDict) F(propMapChildren) F(propMapTables) F(scopesGCHeap)                    \
  F(scopesGCBuffers) F(regExpSharedsGCHeap) F(regExpSharedsMallocHeap) F(zoneObject)          \
  F(regexpZone) F(jitZone) F(cacheIRStubs) F(objectFuses) F(uniqueIdMap) F(propMapHashTables) \
  F(shapeTables) F(compartmentObjects) F(crossCompartmentWrapperTables)                        \
  F(compartmentsPrivateData) F(scriptCountsMap)

void ZoneMemoryStats::addToTotals(const ZoneMemoryStats& aOther) {
#define ADD(f) f += aOther.f;
  FOR_EACH_ZONE_SIZE(ADD)
#undef ADD
  gcBuffers.used += aOther.gcBuffers.used;
  gcBuffers.free += aOther.gcBuffers.free;
  gcBuffers.admin += aOther.gcBuffers.admin;
  gcBuffers.chunks += aOther.gcBuffers.chunks;
  gcBuffers.freeRegions += aOther.gcBuffers.freeRegions;
  gcBuffers.largeAllocs += aOther.gcBuffers.largeAllocs;
  unusedGCThings.add(aOther.unusedGCThings);
  stringInfo.add(aOther.stringInfo);
  shapeInfo.add(aOther.shapeInfo);
}

// The sizes are copied, but the filename changes owner: the source is left with null, so the
// buffer is freed by one record. Moving records into the result vectors depends on this, for the
// string and class records below as well.
NotableScriptSource::NotableScriptSource(NotableScriptSource&& aOther) noexcept
    : ScriptSourceSizes(aOther), filename(std::exchange(aOther.filename, nullptr)) {}
NotableScriptSource& NotableScriptSource::operator=(NotableScriptSource&& aOther) noexcept {
  if (this != &aOther) {
    js_free(filename);
    static_cast<ScriptSourceSizes&>(*this) = aOther;
    filename = std::exchange(aOther.filename, nullptr);
  }
  return *this;
}
NotableScriptSource::~NotableScriptSource() { js_free(filename); }

NotableString::NotableString(NotableString&& aOther) noexcept
    : StringSizes(aOther), buffer(std::exchange(aOther.buffer, nullptr)), length(aOther.length) {}
NotableString& NotableString::operator=(NotableString&& aOther) noexcept {
  if (this != &aOther) {
    js_free(buffer);
    static_cast<StringSizes&>(*this) = aOther;
    buffer = std::exchange(aOther.buffer, nullptr);
    length = aOther.length;
  }
  return *this;
}
NotableString::~NotableString() { js_free(buffer); }

NotableClass::NotableClass(NotableClass&& aOther) noexcept
    : ObjectClassSizes(aOther), className(std::exchange(aOther.className, nullptr)) {}
NotableClass& NotableClass::operator=(NotableClass&& aOther) noexcept {
  if (this != &aOther) {
    js_free(className);
    static_cast<ObjectClassSizes&>(*this) = aOther;
    className = std::exchange(aOther.className, nullptr);
  }
  return *this;
}
NotableClass::~NotableClass() { js_free(className); }

}  // namespace JS

// aSize is signed because both directions use it: OnArenaForStats adds the bytes of all cells in
// an arena, and StatsCellCallback subtracts those of each live one. 4032 added and fifty times 64
// subtracted leave 832 unused. The case numbers are JS::TraceKind values cast by the callers; 6
// has no field and ends in the crash.
void UnusedGCThingSizes::addToKind(uint32_t aTraceKind, intptr_t aSize) {
  size_t* field = nullptr;
  switch (aTraceKind) {
    case 0: field = &object; break;
    case 1: field = &bigInt; break;
    case 2: field = &string; break;
    case 3: field = &getterSetter; break;
    case 4: field = &symbol; break;
    case 5: field = &shape; break;
    case 7: field = &baseShape; break;
    case 8: field = &jitcode; break;
    case 9: field = &script; break;
    case 10: field = &scope; break;
    case 11: field = &regExpShared; break;
    case 12: field = &propMap; break;
    default: HLV_CRASH("Bad trace kind for UnusedGCThingSizes");
  }
  *field = size_t(intptr_t(*field) + aSize);
}

void UnusedGCThingSizes::add(const UnusedGCThingSizes& aOther) {
  object += aOther.object;
  script += aOther.script;
  shape += aOther.shape;
  baseShape += aOther.baseShape;
  getterSetter += aOther.getterSetter;
  propMap += aOther.propMap;
  string += aOther.string;
  symbol += aOther.symbol;
  bigInt += aOther.bigInt;
  jitcode += aOther.jitcode;
  scope += aOther.scope;
  regExpShared += aOther.regExpShared;
}

// Has to sum all the fields that addToKind can reach; bytes left out here would turn up in
// gcHeapUnusedArenas, which is computed as a remainder.
size_t UnusedGCThingSizes::totalSize() const {
  return object + script + shape + baseShape + getterSetter + propMap + string + symbol + bigInt +
         jitcode + scope + regExpShared;
}

namespace js {

namespace {

constexpr uint32_t kGolden = 0x9E3779B9u;
// Strings are hashed by length and at most this many leading characters, which bounds the work for
// linear ones; Match still compares in full.
constexpr size_t kStringHashChars = 128;
constexpr int64_t kGroupingBudgetMs = 5000;
constexpr int32_t kStringsPerClockRead = 1000;
constexpr size_t kMiB = size_t(1) << 20;
// Bookkeeping at the start of every chunk in use.
constexpr size_t kChunkAdminBytes = 16384;

template <typename T>
T* NewMap() {
  void* memory = js_malloc(sizeof(T));
  return memory ? new (memory) T() : nullptr;
}
template <typename T>
void DeleteMap(T* aMap) {
  if (!aMap) return;
  aMap->~T();
  js_free(aMap);
}

// The five bits shifted out at the top come back at the bottom: 0x80000001 becomes 0x30. Rotating
// before each xor makes AddToHash depend on the order of the values.
inline uint32_t RotateLeft5(uint32_t aValue) { return (aValue << 5) | (aValue >> 27); }
inline uint32_t AddToHash(uint32_t aHash, uint32_t aValue) {
  return kGolden * (RotateLeft5(aHash) ^ aValue);
}

// The characters of any string, as 16-bit units, in aOut (ropes are copied out, not flattened).
struct StringChars {
  // Linear strings are read in place, so the string must outlive this object; a rope is copied
  // whole, whatever part of it is needed. mCopy stays null unless a rope was copied, and at()
  // picks its source by that.
  explicit StringChars(const JSString* aString) : mString(aString) {
    if (aString->IsRope()) {
      mCopy = CopyRopeTwoByteChars(nullptr, aString, MallocArena);
      if (!mCopy) HLV_CRASH("oom");
    }
  }
  ~StringChars() { js_free(mCopy); }
  char16_t at(size_t aIndex) const { return mCopy ? mCopy[aIndex] : mString->CharAt(aIndex); }

  const JSString* mString;
  char16_t* mCopy = nullptr;
};

// Groups cells by content: separate strings with equal characters land in one map entry. Linear
// and rope forms of the same text must hash alike, so both branches feed the same 16-bit units to
// AddToHash.
struct StringContentHasher {
  using Lookup = JSString*;
  static HashNumber Hash(JSString* aString) {
    size_t length = aString->Length();
    size_t n = length < kStringHashChars ? length : kStringHashChars;
    uint32_t chars = 0;
    if (aString->IsLinear()) {
      for (size_t i = 0; i < n; ++i) chars = AddToHash(chars, aString->CharAt(i));
    } else {
      StringChars all(aString);
      for (size_t i = 0; i < n; ++i) chars = AddToHash(chars, all.at(i));
    }
    // Equivalent to three AddToHash steps from 0: the length, a zero, then the character hash.
    // Strings of equal length that agree in their first 128 characters get the same hash and are
    // told apart by Match.
    uint32_t a = kGolden * uint32_t(length);
    uint32_t b = kGolden * RotateLeft5(a);
    return AddToHash(b, chars);
  }
  static bool Match(JSString* aKey, JSString* aLookup) {
    // Cheap rejection before any rope is copied. Past this point the lengths are equal, so one
    // index bound serves both strings.
    if (aKey->Length() != aLookup->Length()) return false;
    size_t length = aKey->Length();
    if (aKey->IsLinear() && aLookup->IsLinear()) {
      for (size_t i = 0; i < length; ++i) {
        if (aKey->CharAt(i) != aLookup->CharAt(i)) return false;
      }
      return true;
    }
    StringChars a(aKey);
    StringChars b(aLookup);
    for (size_t i = 0; i < length; ++i) {
      if (a.at(i) != b.at(i)) return false;
    }
    return true;
  }
};

// Keys are compared by text, so equal names stored at different addresses share an entry. The map
// holds the pointers, not the characters; the names must outlive it, and the extraction functions
// duplicate those they keep.
struct CStringHasher {
  using Lookup = const char*;
  static HashNumber Hash(const char* aText) {
    uint32_t hash = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aText); *p; ++p) {
      hash = AddToHash(hash, *p);
    }
    return hash;
  }
  static bool Match(const char* aKey, const char* aLookup) { return strcmp(aKey, aLookup) == 0; }
};

using StringsMap = EngineHashMap<JSString*, JS::StringSizes, StringContentHasher>;
using ClassesMap = EngineHashMap<const char*, JS::ObjectClassSizes, CStringHasher>;
using SourcesMap = EngineHashMap<const char*, JS::ScriptSourceSizes, CStringHasher>;

// Fine fills grouping maps for notable items; Coarse leaves null in their place and fills the
// counters alone.
enum class Granularity { Fine, Coarse };

// The state of one walk. The grouping maps exist between the callback that makes a record and
// the extraction of its notable items; they are kept beside the records, by record index.
struct MemoryStatsClosure {
  MemoryStatsClosure(JS::MemoryStats* aStats, JS::ObjectPrivateSizer* aPrivateSizer,
                     Granularity aGranularity, bool aAnonymize)
      : stats(aStats), privateSizer(aPrivateSizer), granularity(aGranularity),
        anonymize(aAnonymize) {}
  MemoryStatsClosure(const MemoryStatsClosure&) = delete;
  MemoryStatsClosure& operator=(const MemoryStatsClosure&) = delete;

  JS::MemoryStats* stats;
  JS::ObjectPrivateSizer* privateSizer;
  Granularity granularity;
  bool anonymize;
  // Many scripts can share one source; this set makes its bytes count once.
  EngineHashSet<ScriptSource*> seenSources;
  EngineHashMap<void*, size_t> realmIndex;  // realm -> index in stats->realms
  // Runs parallel to stats->zones, as allClasses does to stats->realms: one entry per record, null
  // included, since the extraction uses the record's index for both.
  EngineVector<StringsMap*, 0> allStrings;  // by zone record
  EngineVector<ClassesMap*, 0> allClasses;  // by realm record
  SourcesMap* allScriptSources = nullptr;
  halvane::TimeStamp deadline;
  int32_t stepsLeft = kStringsPerClockRead;

  ~MemoryStatsClosure() {
    // After a complete run these are null. Maps are still here when CollectMemoryStats returns
    // early, for example because a notable item could not be appended.
    for (StringsMap* map : allStrings) DeleteMap(map);
    for (ClassesMap* map : allClasses) DeleteMap(map);
    DeleteMap(allScriptSources);
  }

  StringsMap* currentStrings() { return allStrings[stats->zones.Length() - 1]; }
};

bool InNursery(const gc::Cell* aCell) { return aCell->chunk()->header.storeBuffer != nullptr; }

// A 32-byte cell counts as 40 in the nursery and as 32 elsewhere. Kinds that StatsCellCallback
// adds without this function are booked at their plain size.
size_t NurseryAdjusted(const gc::Cell* aCell, size_t aThingSize) {
  return InNursery(aCell) ? aThingSize + 8 : aThingSize;
}

// Bytes the string's characters hold outside its cell (a shared buffer counts for every string
// that holds it); borrowed and inline characters count nothing here.
size_t StringMallocSize(const JSString* aString, JS::MallocSizeOf aMallocSizeOf) {
  // Has to come first: the code below passes character pointers on to be measured, and inline or
  // borrowed characters are not the start of a heap block.
  if (!aString->IsLinear() || aString->IsInline() || aString->IsDependent() ||
      aString->IsPermanentAtom()) {
    return 0;
  }
  if (aString->HasSharedBuffer()) {
    return aMallocSizeOf(halvane::StringBuffer::FromData(aString->RawChars()));
  }
  if (aString->IsExternal()) {
    const JSExternalStringCallbacks* callbacks = aString->ExternalCallbacks();
    if (!callbacks) return 0;
    return aString->HasLatin1Chars()
               ? callbacks->sizeOfBuffer(aString->Latin1Chars(), aMallocSizeOf)
               : callbacks->sizeOfBuffer(aString->TwoByteChars(), aMallocSizeOf);
  }
  return aMallocSizeOf(aString->RawChars());
}

// The realm must have been registered by OnZoneForStats, or the process stops. The returned
// pointer refers into stats->realms and holds as long as that vector does not grow; room for the
// realms is reserved before the walk.
JS::RealmMemoryStats* RealmRecordFor(MemoryStatsClosure* aClosure, void* aRealm,
                                     size_t* aIndex = nullptr) {
  auto p = aClosure->realmIndex.Find(aRealm);
  if (!p.Found()) HLV_RELEASE_ASSERT(false && "realmStats_");
  if (aIndex) *aIndex = p->value;
  return &aClosure->stats->realms[p->value];
}

// Groups by class name within one realm; the same class in two realms yields two entries, each
// tested against the threshold by itself. Classes without a name share one entry.
void AddClassForStats(MemoryStatsClosure* aClosure, size_t aRealm, const char* aName,
                      const JS::ObjectClassSizes& aSizes) {
  const char* name = aName ? aName : "<no class name>";
  ClassesMap* map = aClosure->allClasses[aRealm];
  HLV_RELEASE_ASSERT(map);
  auto p = map->FindForInsert(name);
  if (p.Found()) {
    p->value.add(aSizes);
  } else {
    (void)map->InsertAt(p, name, aSizes);  // a failed insertion leaves the item in the totals
  }
}

// Called for each script, but counts a source when it is first met: three scripts from one source
// add its size once. In the map, different sources with the same filename, or without one, fall
// into one entry.
void AddSourceForStats(MemoryStatsClosure* aClosure, ScriptSource* aSource) {
  auto seen = aClosure->seenSources.FindForInsert(aSource);
  if (seen.Found()) return;
  (void)aClosure->seenSources.InsertAt(seen, aSource);

  JS::ScriptSourceSizes sizes;
  sizes.misc = aClosure->stats->mallocSizeOf(aSource);
  sizes.numScripts = 1;
  aClosure->stats->runtime.scriptSourceInfo.add(sizes);
  if (aClosure->granularity == Granularity::Coarse) return;

  HLV_RELEASE_ASSERT(aClosure->allScriptSources);
  const char* name = aSource->filename() ? aSource->filename() : "<no filename>";
  auto p = aClosure->allScriptSources->FindForInsert(name);
  if (p.Found()) {
    p->value.add(sizes);
  } else {
    (void)aClosure->allScriptSources->InsertAt(p, name, sizes);
  }
}

// Runs before the arenas and cells of the zone are visited and prepares what they rely on: the
// current zone record, the realm records and the lookup from realm to index. Records and map slots
// are appended together, so their indexes stay equal.
void OnZoneForStats(JSRuntime* aRuntime, void* aData, JS::Zone* aZone) {
  auto* closure = static_cast<MemoryStatsClosure*>(aData);
  JS::MemoryStats* stats = closure->stats;
  HLV_RELEASE_ASSERT(stats->zones.Append(JS::ZoneMemoryStats()));
  JS::ZoneMemoryStats& record = stats->zones[stats->zones.Length() - 1];
  record.isTotals = false;
  StringsMap* strings = nullptr;
  if (closure->granularity == Granularity::Fine) {
    strings = NewMap<StringsMap>();
    if (!strings) HLV_CRASH("oom");
  }
  HLV_RELEASE_ASSERT(closure->allStrings.Append(strings));
  stats->AttachZoneExtra(aZone, &record);
  stats->currentZone = &record;

  // The zone's realms, compartment by compartment.
  for (Compartment* comp = aRuntime->compartments; comp; comp = comp->nextInRuntime) {
    for (Realm* realm = comp->realms; realm; realm = realm->nextInCompartment) {
      // Compartments are reached through the runtime, not the zone, so realms of other zones turn
      // up here and are left for their own zone's callback.
      if (realm->zone != aZone) continue;
      HLV_RELEASE_ASSERT(stats->realms.Append(JS::RealmMemoryStats()));
      size_t index = stats->realms.Length() - 1;
      JS::RealmMemoryStats& realmRecord = stats->realms[index];
      realmRecord.isTotals = false;
      ClassesMap* classes = nullptr;
      if (closure->granularity == Granularity::Fine) {
        classes = NewMap<ClassesMap>();
        if (!classes) HLV_CRASH("oom");
      }
      HLV_RELEASE_ASSERT(closure->allClasses.Append(classes));
      stats->AttachRealmExtra(realm, &realmRecord);
      if (!closure->realmIndex.Put(static_cast<void*>(realm), index)) HLV_CRASH("oom");
      realmRecord.realmObject = stats->mallocSizeOf(realm);
    }
  }
}

void OnArenaForStats(JSRuntime* aRuntime, void* aData, gc::Arena* aArena,
                     JS::TraceKind aTraceKind, size_t aThingSize) {
  (void)aRuntime;
  auto* closure = static_cast<MemoryStatsClosure*>(aData);
  // Bytes that cells can occupy, live or not; the rest of the arena is administration. With a
  // 4096-byte arena and 63 cells of 64 bytes, 4032 are usable and 64 administrative.
  size_t used = gc::ThingsPerArena(aArena->allocKind) * aThingSize;
  JS::ZoneMemoryStats* zone = closure->stats->currentZone;
  zone->gcHeapArenaAdmin += gc::kArenaSize - used;
  zone->unusedGCThings.addToKind(uint32_t(aTraceKind), intptr_t(used));
}

// Adds the string to the zone's counters unconditionally, then tries to group it by content. Every
// early return lies after the counters, so a skipped grouping costs notable items but no bytes in
// the sums.
void AddStringForStats(MemoryStatsClosure* aClosure, JSString* aString, size_t aThingSize) {
  JS::MemoryStats* stats = aClosure->stats;
  JS::ZoneMemoryStats* zone = stats->currentZone;
  JS::StringSizes sizes;
  size_t gcSize = NurseryAdjusted(reinterpret_cast<gc::Cell*>(aString), aThingSize);
  size_t mallocSize = StringMallocSize(aString, stats->mallocSizeOf);
  if (aString->HasLatin1Chars()) {
    sizes.gcHeapLatin1 = gcSize;
    sizes.mallocHeapLatin1 = mallocSize;
  } else {
    sizes.gcHeapTwoByte = gcSize;
    sizes.mallocHeapTwoByte = mallocSize;
  }
  sizes.numCopies = 1;
  zone->stringInfo.gcHeapLatin1 += sizes.gcHeapLatin1;
  zone->stringInfo.gcHeapTwoByte += sizes.gcHeapTwoByte;
  zone->stringInfo.mallocHeapLatin1 += sizes.mallocHeapLatin1;
  zone->stringInfo.mallocHeapTwoByte += sizes.mallocHeapTwoByte;
  ++zone->stringInfo.numCopies;
  ++zone->stringsSeen;

  if (aClosure->granularity == Granularity::Coarse) return;
  // With anonymize set no string reaches the map, so no string contents are copied into notable
  // items.
  if (aClosure->anonymize || zone->notableStringsTruncated) return;
  // stepsLeft starts at 1000 and hits 0 on the thousandth string, when the clock is read. Past the
  // deadline it is not refilled, so in the next zone the first string reads the clock again and
  // ends grouping there as well.
  if (--aClosure->stepsLeft <= 0) {
    if (halvane::TimeStamp::Now() >= aClosure->deadline) {
      zone->notableStringsTruncated = true;
      return;
    }
    aClosure->stepsLeft = kStringsPerClockRead;
  }
  StringsMap* map = aClosure->currentStrings();
  HLV_RELEASE_ASSERT(map);
  auto p = map->FindForInsert(aString);
  if (p.Found()) {
    p->value.add(sizes);
  } else {
    (void)map->InsertAt(p, aString, sizes);  // ignored on failure: the totals stay complete
  }
}

// Charges the object to the realm of its shape: first to the realm's class totals, then, in a fine
// walk, to the entry for its class name. FindNotableClasses later subtracts from the former what
// it finds in the latter, so both must receive the same sizes.
void AddObjectForStats(MemoryStatsClosure* aClosure, JSObject* aObject, size_t aThingSize) {
  JS::MemoryStats* stats = aClosure->stats;
  size_t index = 0;
  JS::RealmMemoryStats* realm = RealmRecordFor(aClosure, aObject->shape()->realm(), &index);
  JS::ObjectClassSizes sizes;
  sizes.objectsGCHeap = NurseryAdjusted(aObject, aThingSize);
  if (aObject->isNative()) {
    ObjectClassSizes own;
    ObjectAddSizeOfExcludingThis(aObject->asNative(), stats->mallocSizeOf, &own);
    sizes.objectsGCBuffersSlots = own.objectsGCBuffersSlots;
    sizes.objectsGCBuffersElementsNormal = own.objectsGCBuffersElementsNormal;
    sizes.objectsMallocHeapMisc = own.objectsMallocHeapMisc;
    sizes.objectsNonHeapMisc = own.objectsNonHeapMisc;
  }
  realm->classInfo.add(sizes);
  if (aClosure->granularity == Granularity::Fine) {
    AddClassForStats(aClosure, index, aObject->getClass()->name, sizes);
  }
  JS::ObjectPrivateSizer* sizer = aClosure->privateSizer;
  void* iface = nullptr;
  // Three things must hold: a sizer was passed, it has a lookup function, and that function yields
  // a non-null interface. The size goes to the realm, not to the class, so no notable class
  // includes it.
  if (sizer && sizer->getPrivateInterface && sizer->getPrivateInterface(aObject, &iface) && iface) {
    realm->objectsPrivate += sizer->SizeOfPrivate(iface);
  }
}

void AddScriptForStats(MemoryStatsClosure* aClosure, BaseScript* aScript, size_t aThingSize) {
  JSObject* sourceObject = aScript->sourceObject();
  HLV_RELEASE_ASSERT(sourceObject);
  JS::RealmMemoryStats* realm = RealmRecordFor(aClosure, sourceObject->shape()->realm());
  realm->scriptsGCHeap += aThingSize;
  ScriptSource* source = ScriptSourceObject::sourceOf(sourceObject);
  HLV_RELEASE_ASSERT(source && "hasSource()");
  AddSourceForStats(aClosure, source);
}

// Relies on OnArenaForStats having booked the cell's arena. Objects and scripts are charged to a
// realm, strings go through grouping, and the other kinds add to a counter in the current zone.
void StatsCellCallback(JSRuntime* aRuntime, void* aData, JS::GCCellPtr aCell, size_t aThingSize) {
  (void)aRuntime;
  auto* closure = static_cast<MemoryStatsClosure*>(aData);
  JS::ZoneMemoryStats* zone = closure->stats->currentZone;
  gc::Cell* cell = aCell.asCell();
  JS::TraceKind kind = aCell.kind();
  switch (kind) {
    case JS::TraceKind::Object:
      AddObjectForStats(closure, reinterpret_cast<JSObject*>(cell), aThingSize);
      break;
    case JS::TraceKind::BigInt:
      zone->bigIntsGCHeap += NurseryAdjusted(cell, aThingSize);
      break;
    case JS::TraceKind::String:
      AddStringForStats(closure, reinterpret_cast<JSString*>(cell), aThingSize);
      break;
    case JS::TraceKind::GetterSetter:
      zone->getterSettersGCHeap += NurseryAdjusted(cell, aThingSize);
      break;
    case JS::TraceKind::Symbol:
      zone->symbolsGCHeap += aThingSize;
      break;
    case JS::TraceKind::Shape: {
      auto* shape = reinterpret_cast<Shape*>(cell);
      if (shape->isDictionary()) {
        zone->shapeInfo.shapesGCHeapDict += aThingSize;
      } else {
        zone->shapeInfo.shapesGCHeapShared += aThingSize;
      }
      break;
    }
    case JS::TraceKind::BaseShape:
      zone->shapeInfo.shapesGCHeapBase += aThingSize;
      break;
    case JS::TraceKind::JitCode:
      zone->jitCodesGCHeap += aThingSize;
      break;
    case JS::TraceKind::Script:
      AddScriptForStats(closure, reinterpret_cast<BaseScript*>(cell), aThingSize);
      break;
    case JS::TraceKind::Scope:
      zone->scopesGCHeap += aThingSize;
      break;
    case JS::TraceKind::RegExpShared:
      zone->regExpSharedsGCHeap += aThingSize;
      break;
    case JS::TraceKind::PropMap: {
      auto* map = reinterpret_cast<PropMap*>(cell);
      if (map->isDictionary()) {
        zone->propMapsGCHeapDict += aThingSize;
      } else if (map->isCompact()) {
        zone->propMapsGCHeapCompact += aThingSize;
      } else {
        zone->propMapsGCHeapNormal += aThingSize;
      }
      break;
    }
    default:
      HLV_CRASH("invalid traceKind in StatsCellCallback");
  }
  // Uses the plain cell size, without the nursery addition, because OnArenaForStats booked plain
  // sizes. The cases above break rather than return, so this is reached for each kind they handle.
  zone->unusedGCThings.addToKind(uint32_t(kind), -intptr_t(aThingSize));
}

// Copies the first characters of aString, escaped and cut to the buffer, into a new buffer.
char* NotableStringBuffer(JSString* aString) {
  size_t length = aString->Length();
  // One byte per character plus one, up to the limit plus one: a 5-character string below the
  // limit gets 6 bytes. An escape can take several bytes, so fewer characters may fit.
  size_t bufferSize = (length < JS::kMaxNotableStringChars ? length : JS::kMaxNotableStringChars) + 1;
  char* buffer = static_cast<char*>(js_malloc(bufferSize));
  if (!buffer) HLV_CRASH("oom");
  if (aString->IsLinear()) {
    (void)WriteEscapedString(buffer, bufferSize, nullptr, aString, 0);
  } else {
    StringChars chars(aString);
    (void)WriteEscapedString(buffer, bufferSize, nullptr, chars.mCopy, length, 0);
  }
  return buffer;
}

// Moves groups of equal strings that reach the threshold out of the zone's sum into
// notableStrings, so that sum and list together still give all the bytes. If an append fails, that
// group stays in the sum and false is returned; the map is deleted either way, and its slot
// cleared so that the closure's destructor does not delete it again.
bool FindNotableStrings(MemoryStatsClosure* aClosure, size_t aZone) {
  JS::ZoneMemoryStats& zone = aClosure->stats->zones[aZone];
  StringsMap* map = aClosure->allStrings[aZone];
  HLV_RELEASE_ASSERT(map && "isSome()");
  bool ok = true;
  for (StringsMap::ModIterator it(*map); !it.Done(); it.Next()) {
    const JS::StringSizes& sizes = it.Get().value;
    if (sizes.total() < JS::kNotableThreshold) continue;
    JS::NotableString notable;
    static_cast<JS::StringSizes&>(notable) = sizes;
    notable.length = it.Get().key->Length();
    notable.buffer = NotableStringBuffer(it.Get().key);
    if (!zone.notableStrings.Append(std::move(notable))) {
      ok = false;
      break;
    }
    zone.stringInfo.subtract(sizes);
  }
  DeleteMap(map);
  aClosure->allStrings[aZone] = nullptr;
  return ok;
}

bool FindNotableClasses(MemoryStatsClosure* aClosure, size_t aRealm) {
  JS::RealmMemoryStats& realm = aClosure->stats->realms[aRealm];
  ClassesMap* map = aClosure->allClasses[aRealm];
  HLV_RELEASE_ASSERT(map && "isSome()");
  bool ok = true;
  for (ClassesMap::ModIterator it(*map); !it.Done(); it.Next()) {
    const JS::ObjectClassSizes& sizes = it.Get().value;
    if (sizes.total() < JS::kNotableThreshold) continue;
    JS::NotableClass notable;
    static_cast<JS::ObjectClassSizes&>(notable) = sizes;
    // The map key is a borrowed pointer; the record frees its className, so it needs a copy of its
    // own.
    notable.className = DuplicateCString(it.Get().key);
    if (!notable.className) HLV_CRASH("oom");
    if (!realm.notableClasses.Append(std::move(notable))) {
      ok = false;
      break;
    }
    realm.classInfo.subtract(sizes);
  }
  DeleteMap(map);
  aClosure->allClasses[aRealm] = nullptr;
  return ok;
}

bool FindNotableScriptSources(MemoryStatsClosure* aClosure) {
  JS::RuntimeMemorySizes& runtime = aClosure->stats->runtime;
  SourcesMap* map = aClosure->allScriptSources;
  HLV_RELEASE_ASSERT(map && "isSome()");
  bool ok = true;
  for (SourcesMap::ModIterator it(*map); !it.Done(); it.Next()) {
    const JS::ScriptSourceSizes& sizes = it.Get().value;
    // Tests misc, the one byte count AddSourceForStats fills in; numScripts is a count and not a
    // size.
    if (sizes.misc < JS::kNotableThreshold) continue;
    JS::NotableScriptSource notable;
    static_cast<JS::ScriptSourceSizes&>(notable) = sizes;
    notable.filename = DuplicateCString(it.Get().key);
    if (!notable.filename) HLV_CRASH("oom");
    if (!runtime.notableScriptSources.Append(std::move(notable))) {
      ok = false;
      break;
    }
    runtime.scriptSourceInfo.misc -= sizes.misc;
    --runtime.scriptSourceInfo.numScripts;
  }
  DeleteMap(map);
  aClosure->allScriptSources = nullptr;
  return ok;
}

// A null aOnlyZone counts the realms of all zones. The result sizes the reservations made before a
// walk, so it has to use the same traversal and zone test as OnZoneForStats.
size_t CountRealms(JSRuntime* aRuntime, JS::Zone* aOnlyZone) {
  size_t count = 0;
  for (Compartment* comp = aRuntime->compartments; comp; comp = comp->nextInRuntime) {
    for (Realm* realm = comp->realms; realm; realm = realm->nextInCompartment) {
      if (!aOnlyZone || realm->zone == aOnlyZone) ++count;
    }
  }
  return count;
}

// The walks visit arenas only: young cells are promoted first so that they are counted.
void EmptyNurseryForWalk(JSRuntime* aRuntime) {
  js::gc::Nursery* nursery = aRuntime->gc ? aRuntime->gc->nursery : nullptr;
  if (nursery && !nursery->isEmpty()) nursery->collect(JS::GCOptions::Normal, JS::GCReason::API);
}

}  // namespace

}  // namespace js

namespace JS {

using js::Granularity;
using js::MemoryStatsClosure;

// Order matters throughout: pending collection work is finished, room is reserved, the heap is
// walked, totals are summed, notable items are split off, and the leftover is computed last. False
// means that a reservation, the source map or the storing of a notable item failed; aStats may
// then be partly filled.
bool CollectMemoryStats(JSContext* aCx, MemoryStats* aStats, ObjectPrivateSizer* aPrivateSizer,
                        bool aAnonymize) {
  JSRuntime* rt = aCx->runtime();
  if (JS::IsIncrementalGCInProgress(aCx)) {
    JS::FinishIncrementalGC(aCx, JS::GCReason::PREPARE_FOR_TRACING);
  }
  js::gc::GCRuntime* gc = rt->gc;
  js::EmptyNurseryForWalk(rt);
  // Background sweeping and decommitting finish before the heap is walked.
  js::WaitForAllHelperTasks();
  size_t zoneCount = gc->zones.Length();
  // Reserving now keeps the record addresses fixed during the walk and lets a lack of memory be
  // reported by the return value instead of a failed assertion in OnZoneForStats.
  if (!aStats->realms.Reserve(js::CountRealms(rt, nullptr)) || !aStats->zones.Reserve(zoneCount)) {
    return false;
  }

  aStats->gcHeapChunkTotal = size_t(JS_GetGCParameter(aCx, JSGC_TOTAL_CHUNKS)) * js::kMiB;
  aStats->gcHeapUnusedChunks = size_t(JS_GetGCParameter(aCx, JSGC_UNUSED_CHUNKS)) * js::kMiB;
  // Discarded arenas inside the chunks are the decommitted pages.
  js::gc::IterateChunks(rt, &aStats->gcHeapDecommittedPages,
                        [](JSRuntime*, void* aData, js::gc::Chunk* aChunk) {
                          size_t bits = 0;
                          // One bit stands for one arena: a word with three bits set adds three
                          // arena sizes.
                          for (uint32_t word : aChunk->discardedBits) {
                            bits += size_t(__builtin_popcount(word));
                          }
                          *static_cast<size_t*>(aData) += js::gc::kArenaSize * bits;
                        });

  MemoryStatsClosure closure(aStats, aPrivateSizer, Granularity::Fine, aAnonymize);
  closure.allScriptSources = js::NewMap<js::SourcesMap>();
  if (!closure.allScriptSources) return false;
  if (!closure.allStrings.Reserve(zoneCount) ||
      !closure.allClasses.Reserve(aStats->realms.Capacity())) {
    return false;
  }
  // Taken after the collection and the reservations, so that the 5000 ms are not spent before the
  // walk begins.
  closure.deadline = halvane::TimeStamp::FromRawTicks(
      halvane::TimeStamp::Now().RawTicks() +
      uint64_t(halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(
          double(js::kGroupingBudgetMs))));

  // Held until the function returns, past the walk itself: the string maps are keyed by cell
  // pointers, and FindNotableStrings still reads characters through them.
  js::AutoHeapTracingScope tracing(rt);
  js::gc::IterateHeap(rt, &closure, js::OnZoneForStats, nullptr, js::OnArenaForStats,
                      js::StatsCellCallback);
  aStats->currentZone = nullptr;

  if (!js::FindNotableScriptSources(&closure)) return false;
  // Must precede the split, which subtracts from the zones. If a zone holds 100 KB of strings and
  // 20 KB become notable, the total keeps 100 while the zone drops to 80.
  for (const ZoneMemoryStats& zone : aStats->zones) aStats->zoneTotals.addToTotals(zone);
  for (size_t i = 0; i < aStats->zones.Length(); ++i) {
    if (!js::FindNotableStrings(&closure, i)) return false;
  }
  // Summed before the split for the same reason; gcHeapGCThings below needs the objects of notable
  // classes to be included.
  for (const RealmMemoryStats& realm : aStats->realms) aStats->realmTotals.addToTotals(realm);
  for (size_t i = 0; i < aStats->realms.Length(); ++i) {
    if (!js::FindNotableClasses(&closure, i)) return false;
  }

  const ZoneMemoryStats& z = aStats->zoneTotals;
  // Cells alone, without buffers outside them. Scripts and objects come from the realm totals
  // because their callbacks charge a realm; the other kinds are in the zone totals.
  aStats->gcHeapGCThings = z.symbolsGCHeap + z.bigIntsGCHeap + z.jitCodesGCHeap +
                           z.getterSettersGCHeap + z.propMapsGCHeapCompact +
                           z.propMapsGCHeapNormal + z.propMapsGCHeapDict + z.scopesGCHeap +
                           z.regExpSharedsGCHeap + z.stringInfo.gcHeapLatin1 +
                           z.stringInfo.gcHeapTwoByte + z.shapeInfo.shapesGCHeapShared +
                           z.shapeInfo.shapesGCHeapDict + z.shapeInfo.shapesGCHeapBase +
                           aStats->realmTotals.scriptsGCHeap +
                           aStats->realmTotals.classInfo.objectsGCHeap;
  // Charged for chunks in use: 10 chunks with 2 unused give 8 * 16384 = 131072 bytes.
  aStats->gcHeapChunkAdmin =
      ((aStats->gcHeapChunkTotal - aStats->gcHeapUnusedChunks) / js::kMiB) * js::kChunkAdminBytes;
  // What is left of the chunks once everything else is accounted for.
  size_t accounted = aStats->gcHeapUnusedChunks + aStats->gcHeapDecommittedPages +
                     z.gcHeapArenaAdmin + aStats->gcHeapChunkAdmin +
                     z.unusedGCThings.totalSize() + aStats->gcHeapGCThings;
  // The parts are measured separately and could add up to more than the chunks; the comparison
  // turns that into 0 instead of an unsigned wraparound.
  aStats->gcHeapUnusedArenas =
      aStats->gcHeapChunkTotal > accounted ? aStats->gcHeapChunkTotal - accounted : 0;
  return true;
}

// Adds one zone's sizes to the caller's buckets without clearing them, so several zones can be
// summed by repeated calls. On false aSizes is unchanged, as the buckets are written after the
// last step that can fail.
bool AddTabMemorySizes(JSContext* aCx, Zone* aZone, MallocSizeOf aMallocSizeOf,
                       ObjectPrivateSizer* aPrivateSizer, TabMemorySizes* aSizes) {
  JSRuntime* rt = aCx->runtime();
  js::EmptyNurseryForWalk(rt);
  MemoryStats stats(aMallocSizeOf);
  size_t realmCount = js::CountRealms(rt, aZone);
  if (!stats.realms.Reserve(realmCount) || !stats.zones.Reserve(1)) return false;
  // Coarse, so the map slots stay null and allScriptSources is not needed. The last argument has
  // no effect, since grouping is skipped before anonymize is read.
  MemoryStatsClosure closure(&stats, aPrivateSizer, Granularity::Coarse, false);
  if (!closure.allStrings.Reserve(1) || !closure.allClasses.Reserve(realmCount)) return false;
  js::AutoHeapTracingScope tracing(rt);
  js::gc::IterateHeapForZone(aZone, &closure, js::OnZoneForStats, nullptr, js::OnArenaForStats,
                             js::StatsCellCallback);
  stats.currentZone = nullptr;
  for (const ZoneMemoryStats& zone : stats.zones) stats.zoneTotals.addToTotals(zone);
  for (const RealmMemoryStats& realm : stats.realms) stats.realmTotals.addToTotals(realm);

  const ZoneMemoryStats& z = stats.zoneTotals;
// The flat zone counters all go into other, and the nested ones named below are added to it by
// hand. Strings are left out here because they have a bucket of their own.
#define ADD_OTHER(f) aSizes->other += z.f;
  FOR_EACH_ZONE_SIZE(ADD_OTHER)
#undef ADD_OTHER
  aSizes->other += z.gcBuffers.used + z.gcBuffers.free + z.gcBuffers.admin +
                   z.unusedGCThings.totalSize() + z.shapeInfo.shapesGCHeapShared +
                   z.shapeInfo.shapesGCHeapDict + z.shapeInfo.shapesGCHeapBase +
                   z.shapeInfo.shapesMallocHeapCache;
  aSizes->strings += z.stringInfo.total();
  aSizes->private_ += stats.realmTotals.objectsPrivate;
  // leadingTotal() includes objectsPrivate, which has just gone to private_. With 500 in all and
  // 120 private, other receives 380.
  aSizes->other += stats.realmTotals.leadingTotal() - stats.realmTotals.objectsPrivate;
  aSizes->objects += stats.realmTotals.classInfo.total();
  return true;
}

// Rows are reported in table order, zeros included, so a visitor gets the same paths on each call.
// The path literals stay valid after the visit, while the table lives for this call alone.
void VisitRuntimeStatsPaths(const RuntimeMemorySizes& aSizes, StatsPathVisitor aVisit,
                            void* aData) {
  const struct {
    const char* path;
    size_t bytes;
  } fields[] = {
      {"runtime/runtime-object", aSizes.object},
      {"runtime/atoms-table", aSizes.atomsTable},
      {"runtime/atoms-mark-bitmaps", aSizes.atomsMarkBitmaps},
      {"runtime/self-host-stencil", aSizes.selfHostStencil},
      {"runtime/contexts", aSizes.contexts},
      {"runtime/temporary", aSizes.temporary},
      {"runtime/interpreter-stack", aSizes.interpreterStack},
      {"runtime/shared-immutable-strings-cache", aSizes.sharedImmutableStringsCache},
      {"runtime/shared-intl-data", aSizes.sharedIntlData},
      {"runtime/uncompressed-source-cache", aSizes.uncompressedSourceCache},
      {"runtime/script-data", aSizes.scriptData},
      {"wasm-runtime", aSizes.wasmRuntime},
      {"wasm-guard-pages", aSizes.wasmGuardPages},
      {"wasm-cont-stacks", aSizes.wasmContStacks},
      {"runtime/jit-lazylink", aSizes.jitLazyLink},
      {"runtime/gc/marker", aSizes.gcMarker},
      {"runtime/gc/nursery-committed", aSizes.gcNurseryCommitted},
      {"runtime/gc/nursery-malloced-buffers", aSizes.gcNurseryMallocedBuffers},
      {"runtime/gc/store-buffer/vals", aSizes.storeBufferVals},
      {"runtime/gc/store-buffer/cells", aSizes.storeBufferCells},
      {"runtime/gc/store-buffer/slots", aSizes.storeBufferSlots},
      {"runtime/gc/store-buffer/whole-cells", aSizes.storeBufferWholeCells},
      {"runtime/gc/store-buffer/generics", aSizes.storeBufferGenerics},
  };
  for (const auto& field : fields) aVisit(aData, field.path, field.bytes);
}

// The paths carry no zone name, so the caller has to tell zones apart. String sizes and gcBuffers
// have no row, and unusedGCThings appears as one sum over the kinds.
void VisitZoneStatsPaths(const ZoneMemoryStats& aStats, StatsPathVisitor aVisit, void* aData) {
  const struct {
    const char* path;
    size_t bytes;
  } fields[] = {
      {"symbols/gc-heap", aStats.symbolsGCHeap},
      {"bigints/gc-heap", aStats.bigIntsGCHeap},
      {"bigints/gc-buffers", aStats.bigIntsGCBuffers},
      {"gc-heap-arena-admin", aStats.gcHeapArenaAdmin},
      {"jit-codes-gc-heap", aStats.jitCodesGCHeap},
      {"getter-setters-gc-heap", aStats.getterSettersGCHeap},
      {"property-maps/gc-heap/compact", aStats.propMapsGCHeapCompact},
      {"property-maps/gc-heap/normal", aStats.propMapsGCHeapNormal},
      {"property-maps/gc-heap/dict", aStats.propMapsGCHeapDict},
      {"property-maps/malloc-heap/children", aStats.propMapChildren},
      {"property-maps/malloc-heap/tables", aStats.propMapTables},
      {"scopes/gc-heap", aStats.scopesGCHeap},
      {"scopes/gc-buffers", aStats.scopesGCBuffers},
      {"regexp-shareds/gc-heap", aStats.regExpSharedsGCHeap},
      {"regexp-shareds/malloc-heap", aStats.regExpSharedsMallocHeap},
      {"zone-object", aStats.zoneObject},
      {"regexp-zone", aStats.regexpZone},
      {"jit-zone", aStats.jitZone},
      {"cacheir-stubs", aStats.cacheIRStubs},
      {"object-fuses", aStats.objectFuses},
      {"unique-id-map", aStats.uniqueIdMap},
      {"propmap-tables", aStats.propMapHashTables},
      {"shape-tables", aStats.shapeTables},
      {"compartments/compartment-objects", aStats.compartmentObjects},
      {"compartments/cross-compartment-wrapper-tables", aStats.crossCompartmentWrapperTables},
      {"compartments/private-data", aStats.compartmentsPrivateData},
      {"script-counts-map", aStats.scriptCountsMap},
      {"unused-gc-things", aStats.unusedGCThings.totalSize()},
      {"shapes/gc-heap/shared", aStats.shapeInfo.shapesGCHeapShared},
      {"shapes/gc-heap/dict", aStats.shapeInfo.shapesGCHeapDict},
      {"shapes/gc-heap/base", aStats.shapeInfo.shapesGCHeapBase},
      {"shapes/malloc-heap/shape-cache", aStats.shapeInfo.shapesMallocHeapCache},
      {"code/zod", aStats.code.zod},
      {"code/baseline", aStats.code.baseline},
      {"code/regexp", aStats.code.regexp},
      {"code/other", aStats.code.other},
      {"code/unused", aStats.code.unused},
  };
  for (const auto& field : fields) aVisit(aData, field.path, field.bytes);
}

// The object rows come from classInfo, which for a single realm no longer contains the notable
// classes once CollectMemoryStats has run; those are in notableClasses. objectsPrivate has no row
// here.
void VisitRealmStatsPaths(const RealmMemoryStats& aStats, StatsPathVisitor aVisit, void* aData) {
  const ObjectClassSizes& c = aStats.classInfo;
  const struct {
    const char* path;
    size_t bytes;
  } fields[] = {
      {"scripts/gc-heap", aStats.scriptsGCHeap},
      {"scripts/gc-buffers", aStats.scriptsGCBuffers},
      {"baseline/data", aStats.baselineData},
      {"alloc-sites", aStats.allocSites},
      {"zod-data", aStats.zodData},
      {"jit-scripts", aStats.jitScripts},
      {"realm-object", aStats.realmObject},
      {"realm-tables", aStats.realmTables},
      {"inner-views", aStats.innerViewsTable},
      {"object-metadata", aStats.objectMetadataTable},
      {"saved-stacks-set", aStats.savedStacksSet},
      {"non-syntactic-lexical-scopes-table", aStats.nonSyntacticLexicalScopesTable},
      {"objects/gc-heap", c.objectsGCHeap},
      {"objects/gc-buffers/slots", c.objectsGCBuffersSlots},
      {"objects/gc-buffers/elements/normal", c.objectsGCBuffersElementsNormal},
      {"objects/malloc-heap/elements/array-buffer", c.objectsMallocHeapElementsArrayBuffer},
      {"objects/malloc-heap/elements/asm.js", c.objectsMallocHeapElementsAsmJS},
      {"objects/malloc-heap/global-data", c.objectsMallocHeapGlobalData},
      {"objects/malloc-heap/misc", c.objectsMallocHeapMisc},
      {"objects/non-heap/elements/normal", c.objectsNonHeapElementsNormal},
      {"objects/non-heap/elements/shared", c.objectsNonHeapElementsShared},
      {"objects/non-heap/elements/wasm", c.objectsNonHeapElementsWasm},
      {"objects/non-heap/elements/wasm-shared", c.objectsNonHeapElementsWasmShared},
      {"objects/non-heap/code/wasm", c.objectsNonHeapCodeWasm},
      {"objects/non-heap/misc", c.objectsNonHeapMisc},
  };
  for (const auto& field : fields) aVisit(aData, field.path, field.bytes);
}

// Reports chunk space that belongs to no zone; bytes inside arenas in use are covered by zone and
// realm counters. CollectMemoryStats must have filled the four fields.
void VisitMemoryStatsPaths(const MemoryStats& aStats, StatsPathVisitor aVisit, void* aData) {
  aVisit(aData, "gc-heap/decommitted-pages", aStats.gcHeapDecommittedPages);
  aVisit(aData, "gc-heap/unused-chunks", aStats.gcHeapUnusedChunks);
  aVisit(aData, "gc-heap/unused-arenas", aStats.gcHeapUnusedArenas);
  aVisit(aData, "gc-heap/chunk-admin", aStats.gcHeapChunkAdmin);
}

namespace {

// A compartment is judged by its first realm, so the predicate is applied once even if there are
// several. Compartments without realms, or whose first realm is in the atoms zone, are in neither
// the system nor the user count.
template <typename Pred>
size_t CountCompartments(JSContext* aCx, Pred aPred) {
  size_t count = 0;
  JSRuntime* rt = aCx->runtime();
  for (js::Compartment* comp = rt->compartments; comp; comp = comp->nextInRuntime) {
    js::Realm* first = comp->realms;
    if (!first || first->zone == rt->atomsZone) continue;
    if (aPred(first)) ++count;
  }
  return count;
}

// Tests each realm by itself, so a compartment with three system realms adds 3 here and 1 in
// CountCompartments.
template <typename Pred>
size_t CountRealmsWhere(JSContext* aCx, Pred aPred) {
  size_t count = 0;
  JSRuntime* rt = aCx->runtime();
  for (js::Compartment* comp = rt->compartments; comp; comp = comp->nextInRuntime) {
    for (js::Realm* realm = comp->realms; realm; realm = realm->nextInCompartment) {
      if (realm->zone != rt->atomsZone && aPred(realm)) ++count;
    }
  }
  return count;
}

}  // namespace

size_t CountSystemCompartments(JSContext* aCx) {
  return CountCompartments(aCx, [](js::Realm* aRealm) { return aRealm->isSystem; });
}
// Uses the opposite predicate of CountSystemCompartments, so the two add up to all compartments
// that pass the filter.
size_t CountUserCompartments(JSContext* aCx) {
  return CountCompartments(aCx, [](js::Realm* aRealm) { return !aRealm->isSystem; });
}
size_t CountSystemRealms(JSContext* aCx) {
  return CountRealmsWhere(aCx, [](js::Realm* aRealm) { return aRealm->isSystem; });
}
size_t CountUserRealms(JSContext* aCx) {
  return CountRealmsWhere(aCx, [](js::Realm* aRealm) { return !aRealm->isSystem; });
}

}  // namespace JS

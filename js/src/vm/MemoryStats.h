// Memory statistics for the memory reporters: plain records for the runtime, each zone and each
// realm, with running totals, the notable strings, classes and script sources (16384 bytes or
// more, reported on lines of their own) and the four-figure summary of one tab's zone. The
// comment after each field is the fragment of the report path the reporters give it.
#ifndef JS_SRC_VM_MEMORYSTATS_H_
#define JS_SRC_VM_MEMORYSTATS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineVector.h"

struct JSContext;

namespace JS {

class Zone;
using MallocSizeOf = size_t (*)(const void* aBlock);

}  // namespace JS

namespace js {
struct Realm;
}

namespace JS {

// Items this large or larger are notable.
constexpr size_t kNotableThreshold = 16384;
// Characters kept of a notable string.
constexpr size_t kMaxNotableStringChars = 1023;

struct ScriptSourceSizes {
  size_t misc = 0;
  uint32_t numScripts = 0;

  void add(const ScriptSourceSizes& aOther) {
    misc += aOther.misc;
    numScripts += aOther.numScripts;
  }
};

struct NotableScriptSource : ScriptSourceSizes {
  NotableScriptSource() = default;
  NotableScriptSource(NotableScriptSource&& aOther) noexcept;
  NotableScriptSource& operator=(NotableScriptSource&& aOther) noexcept;
  ~NotableScriptSource();
  char* filename = nullptr;  // owned
};

struct StringSizes {
  size_t gcHeapLatin1 = 0;
  size_t gcHeapTwoByte = 0;
  size_t mallocHeapLatin1 = 0;
  size_t mallocHeapTwoByte = 0;
  uint32_t numCopies = 0;

  size_t sizeOfLiveGCThings() const { return gcHeapLatin1 + gcHeapTwoByte; }
  size_t total() const { return gcHeapLatin1 + gcHeapTwoByte + mallocHeapLatin1 + mallocHeapTwoByte; }
  void add(const StringSizes& aOther);
  void subtract(const StringSizes& aOther);
};

struct NotableString : StringSizes {
  NotableString() = default;
  NotableString(NotableString&& aOther) noexcept;
  NotableString& operator=(NotableString&& aOther) noexcept;
  ~NotableString();
  char* buffer = nullptr;  // owned: the first characters, escaped, NUL-terminated
  size_t length = 0;       // the string's full length
};

struct ShapeSizes {
  size_t shapesGCHeapShared = 0;     // "shapes/gc-heap/shared"
  size_t shapesGCHeapDict = 0;       // "shapes/gc-heap/dict"
  size_t shapesGCHeapBase = 0;       // "shapes/gc-heap/base"
  size_t shapesMallocHeapCache = 0;  // "shapes/malloc-heap/shape-cache"
  void add(const ShapeSizes& aOther);
};

struct JitCodeSizes {
  size_t zod = 0;       // "code/zod"
  size_t baseline = 0;  // "code/baseline"
  size_t regexp = 0;    // "code/regexp"
  size_t other = 0;     // "code/other"
  size_t unused = 0;    // "code/unused"
};

// The zone's buffer allocator, under "js-main-runtime-gc-buffers/".
struct GCBufferSizes {
  size_t used = 0;
  size_t free = 0;
  size_t admin = 0;
  size_t chunks = 0;
  size_t freeRegions = 0;
  size_t largeAllocs = 0;
};

}  // namespace JS

// Free cell space in non-empty arenas, by kind ("unused-gc-things" reports the sum).
struct UnusedGCThingSizes {
  size_t object = 0;
  size_t script = 0;
  size_t shape = 0;
  size_t baseShape = 0;
  size_t getterSetter = 0;
  size_t propMap = 0;
  size_t string = 0;
  size_t symbol = 0;
  size_t bigInt = 0;
  size_t jitcode = 0;
  size_t scope = 0;
  size_t regExpShared = 0;

  // By trace kind; kind 6 or above 12 stops the process.
  void addToKind(uint32_t aTraceKind, intptr_t aSize);
  void add(const UnusedGCThingSizes& aOther);
  size_t totalSize() const;
};

namespace JS {

struct ZoneMemoryStats {
  size_t symbolsGCHeap = 0;                  // "symbols/gc-heap"
  size_t bigIntsGCHeap = 0;                  // "bigints/gc-heap"
  size_t bigIntsGCBuffers = 0;               // "bigints/gc-buffers"
  size_t gcHeapArenaAdmin = 0;               // "gc-heap-arena-admin"
  size_t jitCodesGCHeap = 0;                 // "jit-codes-gc-heap"
  size_t getterSettersGCHeap = 0;            // "getter-setters-gc-heap"
  size_t propMapsGCHeapCompact = 0;          // "property-maps/gc-heap/compact"
  size_t propMapsGCHeapNormal = 0;           // "property-maps/gc-heap/normal"
  size_t propMapsGCHeapDict = 0;             // "property-maps/gc-heap/dict"
  size_t propMapChildren = 0;                // "property-maps/malloc-heap/children"
  size_t propMapTables = 0;                  // "property-maps/malloc-heap/tables"
  size_t scopesGCHeap = 0;                   // "scopes/gc-heap"
  size_t scopesGCBuffers = 0;                // "scopes/gc-buffers"
  size_t regExpSharedsGCHeap = 0;            // "regexp-shareds/gc-heap"
  size_t regExpSharedsMallocHeap = 0;        // "regexp-shareds/malloc-heap"
  size_t zoneObject = 0;                     // "zone-object"
  size_t regexpZone = 0;                     // "regexp-zone"
  size_t jitZone = 0;                        // "jit-zone"
  size_t cacheIRStubs = 0;                   // "cacheir-stubs"
  size_t objectFuses = 0;                    // "object-fuses"
  size_t uniqueIdMap = 0;                    // "unique-id-map"
  size_t propMapHashTables = 0;              // "propmap-tables"
  size_t shapeTables = 0;                    // "shape-tables"
  size_t compartmentObjects = 0;             // "compartments/compartment-objects"
  size_t crossCompartmentWrapperTables = 0;  // "compartments/cross-compartment-wrapper-tables"
  size_t compartmentsPrivateData = 0;        // "compartments/private-data"
  size_t scriptCountsMap = 0;                // "script-counts-map"
  GCBufferSizes gcBuffers;
  UnusedGCThingSizes unusedGCThings;
  StringSizes stringInfo;  // strings that are not notable
  ShapeSizes shapeInfo;
  JitCodeSizes code;
  void* extra = nullptr;  // the embedder's, set by AttachZoneExtra
  js::EngineVector<NotableString, 0> notableStrings;
  bool isTotals = true;
  bool notableStringsTruncated = false;
  // Reported as "js-notable-truncated-strings-count" when the zone is truncated.
  size_t stringsSeen = 0;

  // Adds aOther to these totals (code, stringsSeen and truncation are not summed).
  void addToTotals(const ZoneMemoryStats& aOther);
};

struct ObjectClassSizes {
  size_t objectsGCHeap = 0;                         // "objects/gc-heap"
  size_t objectsGCBuffersSlots = 0;                 // "objects/gc-buffers/slots"
  size_t objectsGCBuffersElementsNormal = 0;        // "objects/gc-buffers/elements/normal"
  size_t objectsMallocHeapElementsArrayBuffer = 0;  // "objects/malloc-heap/elements/array-buffer"
  size_t objectsMallocHeapElementsAsmJS = 0;        // "objects/malloc-heap/elements/asm.js"
  size_t objectsMallocHeapGlobalData = 0;           // "objects/malloc-heap/global-data"
  size_t objectsMallocHeapMisc = 0;                 // "objects/malloc-heap/misc"
  size_t objectsNonHeapElementsNormal = 0;          // "objects/non-heap/elements/normal"
  size_t objectsNonHeapElementsShared = 0;          // "objects/non-heap/elements/shared"
  size_t objectsNonHeapElementsWasm = 0;            // "objects/non-heap/elements/wasm"
  size_t objectsNonHeapElementsWasmShared = 0;      // "objects/non-heap/elements/wasm-shared"
  size_t objectsNonHeapCodeWasm = 0;                // "objects/non-heap/code/wasm"
  size_t objectsNonHeapMisc = 0;                    // "objects/non-heap/misc"

  void add(const ObjectClassSizes& aOther);
  void subtract(const ObjectClassSizes& aOther);
  size_t total() const;
};

struct NotableClass : ObjectClassSizes {
  NotableClass() = default;
  NotableClass(NotableClass&& aOther) noexcept;
  NotableClass& operator=(NotableClass&& aOther) noexcept;
  ~NotableClass();
  char* className = nullptr;  // owned
};

struct RealmMemoryStats {
  size_t objectsPrivate = 0;
  size_t scriptsGCHeap = 0;                   // "scripts/gc-heap"
  size_t scriptsGCBuffers = 0;                // "scripts/gc-buffers"
  size_t baselineData = 0;                    // "baseline/data"
  size_t allocSites = 0;                      // "alloc-sites"
  size_t zodData = 0;                         // "zod-data"
  size_t jitScripts = 0;                      // "jit-scripts"
  size_t realmObject = 0;                     // "realm-object"
  size_t realmTables = 0;                     // "realm-tables"
  size_t innerViewsTable = 0;                 // "inner-views"
  size_t objectMetadataTable = 0;             // "object-metadata"
  size_t savedStacksSet = 0;                  // "saved-stacks-set"
  size_t nonSyntacticLexicalScopesTable = 0;  // "non-syntactic-lexical-scopes-table"
  ObjectClassSizes classInfo;                 // objects whose class is not notable
  void* extra = nullptr;                      // the embedder's, set by AttachRealmExtra
  js::EngineVector<NotableClass, 0> notableClasses;
  bool isTotals = true;

  void addToTotals(const RealmMemoryStats& aOther);
  // The thirteen leading sizes.
  size_t leadingTotal() const;
};

struct RuntimeMemorySizes {
  size_t object = 0;                       // "runtime/runtime-object"
  size_t atomsTable = 0;                   // "runtime/atoms-table"
  size_t atomsMarkBitmaps = 0;             // "runtime/atoms-mark-bitmaps"
  size_t selfHostStencil = 0;              // "runtime/self-host-stencil"
  size_t contexts = 0;                     // "runtime/contexts"
  size_t temporary = 0;                    // "runtime/temporary"
  size_t interpreterStack = 0;             // "runtime/interpreter-stack"
  size_t sharedImmutableStringsCache = 0;  // "runtime/shared-immutable-strings-cache"
  size_t sharedIntlData = 0;               // "runtime/shared-intl-data"
  size_t uncompressedSourceCache = 0;      // "runtime/uncompressed-source-cache"
  size_t scriptData = 0;                   // "runtime/script-data"
  size_t wasmRuntime = 0;                  // "wasm-runtime"
  size_t wasmGuardPages = 0;               // "wasm-guard-pages"
  size_t wasmContStacks = 0;               // "wasm-cont-stacks"
  size_t jitLazyLink = 0;                  // "runtime/jit-lazylink"
  ScriptSourceSizes scriptSourceInfo;      // script sources that are not notable
  size_t gcMarker = 0;                     // "runtime/gc/marker"
  size_t gcNurseryCommitted = 0;           // "runtime/gc/nursery-committed"
  size_t gcNurseryMallocedBuffers = 0;     // "runtime/gc/nursery-malloced-buffers"
  size_t storeBufferVals = 0;              // "runtime/gc/store-buffer/vals"
  size_t storeBufferCells = 0;             // "runtime/gc/store-buffer/cells"
  size_t storeBufferSlots = 0;             // "runtime/gc/store-buffer/slots"
  size_t storeBufferOther = 0;             // not reported
  size_t storeBufferWholeCells = 0;        // "runtime/gc/store-buffer/whole-cells"
  size_t storeBufferGenerics = 0;          // "runtime/gc/store-buffer/generics"
  js::EngineVector<NotableScriptSource, 0> notableScriptSources;
};

struct MemoryStats {
  explicit MemoryStats(MallocSizeOf aMallocSizeOf) : mallocSizeOf(aMallocSizeOf) {}
  virtual ~MemoryStats() = default;
  // Called for every new record before it is filled; the embedder may set its extra field.
  virtual void AttachRealmExtra(js::Realm* aRealm, RealmMemoryStats* aStats) {
    (void)aRealm;
    (void)aStats;
  }
  virtual void AttachZoneExtra(Zone* aZone, ZoneMemoryStats* aStats) {
    (void)aZone;
    (void)aStats;
  }

  size_t gcHeapChunkTotal = 0;
  size_t gcHeapDecommittedPages = 0;  // "gc-heap/decommitted-pages"
  size_t gcHeapUnusedChunks = 0;      // "gc-heap/unused-chunks"
  size_t gcHeapUnusedArenas = 0;      // "gc-heap/unused-arenas"
  size_t gcHeapChunkAdmin = 0;        // "gc-heap/chunk-admin"
  size_t gcHeapGCThings = 0;
  RuntimeMemorySizes runtime;
  RealmMemoryStats realmTotals;
  ZoneMemoryStats zoneTotals;
  js::EngineVector<RealmMemoryStats, 0> realms;
  js::EngineVector<ZoneMemoryStats, 0> zones;
  ZoneMemoryStats* currentZone = nullptr;
  MallocSizeOf mallocSizeOf;
};

struct TabMemorySizes {
  size_t objects = 0;
  size_t strings = 0;
  size_t private_ = 0;
  size_t other = 0;
};

// Sizes of embedder objects that JS objects wrap.
class ObjectPrivateSizer {
 public:
  virtual size_t SizeOfPrivate(void* aIface) = 0;
  // Whether aObject wraps an embedder object, handed out through aIface.
  bool (*getPrivateInterface)(void* aObject, void** aIface) = nullptr;

 protected:
  ~ObjectPrivateSizer() = default;
};

// The report-path fragment of every size field of a record, with its value, in field order
// (the reporters put their prefixes in front). Class sizes are the ones of the realm's
// remaining classes ("objects/..."); notable items are not visited.
using StatsPathVisitor = void (*)(void* aData, const char* aPath, size_t aBytes);
void VisitRuntimeStatsPaths(const RuntimeMemorySizes& aSizes, StatsPathVisitor aVisit, void* aData);
void VisitZoneStatsPaths(const ZoneMemoryStats& aStats, StatsPathVisitor aVisit, void* aData);
void VisitRealmStatsPaths(const RealmMemoryStats& aStats, StatsPathVisitor aVisit, void* aData);
void VisitMemoryStatsPaths(const MemoryStats& aStats, StatsPathVisitor aVisit, void* aData);

// Fills aStats (whose vectors are empty) for the context's runtime. With aAnonymize, strings are
// not grouped by content. False when a record or notable vector cannot grow.
[[nodiscard]] bool CollectMemoryStats(JSContext* aCx, MemoryStats* aStats,
                                      ObjectPrivateSizer* aPrivateSizer, bool aAnonymize);
// Measures one zone and adds it to the four figures of aSizes. False when the record vectors
// cannot be reserved.
[[nodiscard]] bool AddTabMemorySizes(JSContext* aCx, Zone* aZone, MallocSizeOf aMallocSizeOf,
                                     ObjectPrivateSizer* aPrivateSizer, TabMemorySizes* aSizes);
size_t CountSystemCompartments(JSContext* aCx);
size_t CountUserCompartments(JSContext* aCx);
size_t CountSystemRealms(JSContext* aCx);
size_t CountUserRealms(JSContext* aCx);

}  // namespace JS

#endif  // JS_SRC_VM_MEMORYSTATS_H_

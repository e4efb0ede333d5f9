// Classes, base shapes and shapes, and the zone's tables that make shapes unique.
//
// Every object points at a shape: its base shape (class, realm, prototype), object flags and,
// for native objects, the property map with the number of its entries in use and the fixed-slot
// count. Shapes are immutable and shared, so equal descriptions give one shape cell and shapes
// compare by pointer. Dictionary shapes belong to one object and stay out of the tables.
#ifndef JS_SRC_VM_SHAPE_H_
#define JS_SRC_VM_SHAPE_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/PropMap.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

class JSObject;
struct JSContext;

namespace js {

class NativeObject;
class ObjectFuseMap;
struct ZoneFuseDependencies;
class Tracer;

// Class hooks of native objects.
struct JSClassOps {
  // Lazily defines aKey on aObject; *aResolved tells whether it did. False: an exception.
  bool (*resolve)(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, bool* aResolved);
  // Whether resolve could define aKey, asked without running it (null: it could).
  bool (*mayResolve)(PropertyKey aKey, JSObject* aMaybeObject);
  // Calls the object as a function (getters and setters are called through it).
  bool (*call)(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis, const JS::Value* aArgs,
               uint32_t aArgc, JS::Value* aResult);
  // Traces what the class keeps outside its slots.
  void (*trace)(Tracer* aTrc, JSObject* aObject);
  // The object a weak-map key stands for (a wrapper's target), or null.
  JSObject* (*weakmapKeyDelegate)(JSObject* aKey);
  // Frees what the object owns outside the heap when its cell dies.
  void (*finalize)(NativeObject* aObject);
  // Defines every property resolve would define, before the object's own keys are listed (null:
  // resolve defines nothing a key list must show). False: an exception.
  bool (*enumerate)(JSContext* aCx, NativeObject* aObject) = nullptr;
};

struct PropertyResult;

// Object operations of classes that answer lookups themselves (with environments and the like).
struct JSObjectOps {
  // The same contract as LookupPropertyById: the holder (null when absent) and the result.
  bool (*lookupProperty)(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JSObject** aHolder,
                         PropertyResult* aResult);
};

// Class flags: bits 8 to 15 hold the reserved-slot count.
constexpr uint32_t kClassReservedSlotsShift = 8;
constexpr uint32_t ClassReservedSlots(uint32_t aCount) {
  return aCount << kClassReservedSlotsShift;
}
constexpr uint32_t kClassIsProxy = 1u << 18;
constexpr uint32_t kClassIsGlobal = 0x20000;
// The class is one of the environment classes: reserved slot 0 holds the enclosing environment.
constexpr uint32_t kClassIsEnvironment = 1u << 24;

struct JSClass {
  const char* name;
  uint32_t flags;
  const JSClassOps* cOps;
  const JSObjectOps* oOps = nullptr;

  uint32_t reservedSlots() const { return (flags >> kClassReservedSlotsShift) & 0xFF; }
  bool isNative() const { return !(flags & kClassIsProxy); }
  auto resolveHook() const { return cOps ? cOps->resolve : nullptr; }
  auto lookupPropertyOp() const { return oOps ? oOps->lookupProperty : nullptr; }
  bool isGlobal() const { return flags & kClassIsGlobal; }
  bool isEnvironment() const { return flags & kClassIsEnvironment; }
  auto mayResolveHook() const { return cOps ? cOps->mayResolve : nullptr; }
  auto enumerateHook() const { return cOps ? cOps->enumerate : nullptr; }
};

// A prototype word: 0 none, 1 lazy, else the object.
class TaggedProto {
 public:
  static constexpr uintptr_t kLazy = 1;
  TaggedProto() = default;
  explicit TaggedProto(JSObject* aObject) : mBits(uintptr_t(aObject)) {}
  static TaggedProto Lazy() { return FromBits(kLazy); }
  static TaggedProto FromBits(uintptr_t aBits) {
    TaggedProto proto;
    proto.mBits = aBits;
    return proto;
  }
  bool isObject() const { return mBits > kLazy; }
  bool isLazy() const { return mBits == kLazy; }
  JSObject* toObjectOrNull() const {
    return isObject() ? reinterpret_cast<JSObject*>(mBits) : nullptr;
  }
  uintptr_t bits() const { return mBits; }
  bool operator==(const TaggedProto& aOther) const { return mBits == aOther.mBits; }
  // 0 none, 1 lazy, else the low 32 bits of the prototype's unique id (made when missing).
  HashNumber hashCode() const;

 private:
  uintptr_t mBits = 0;
};

class BaseShape : public gc::Cell {
 public:
  static BaseShape* FindOrCreate(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                 TaggedProto aProto);
  const JSClass* clasp() const { return mClass; }
  void* realm() const { return mRealm; }
  TaggedProto proto() const { return TaggedProto::FromBits(mProto); }

 private:
  const JSClass* mClass;
  void* mRealm;
  uintptr_t mProto;
};
static_assert(sizeof(BaseShape) == 24, "a base shape fills its cell");

class Shape : public gc::Cell {
 public:
  enum class Kind : uint32_t { Proxy = 0, Shared = 1, WasmGC = 2, Dictionary = 3 };
  static constexpr uint32_t kMapLengthMask = 0xF;
  static constexpr uint32_t kKindShift = 4;
  static constexpr uint32_t kFixedSlotsShift = 6;
  static constexpr uint32_t kFixedSlotsMask = 0x1F;
  static constexpr uint32_t kSlotSpanShift = 11;
  static constexpr uint32_t kSlotSpanMask = 0x3FF;
  static constexpr uint32_t kMaxFixedSlots = 31;
  // Cache word tags.
  static constexpr uintptr_t kCacheSingleShape = 0;
  static constexpr uintptr_t kCacheShapeSet = 1;
  static constexpr uintptr_t kCacheInitialShape = 2;
  static constexpr uintptr_t kCacheIterator = 3;

  BaseShape* base() const { return mBase; }
  const JSClass* getObjectClass() const { return mBase->clasp(); }
  TaggedProto proto() const { return mBase->proto(); }
  void* realm() const { return mBase->realm(); }
  Kind kind() const { return Kind((mImmutableFlags >> kKindShift) & 3); }
  bool isNative() const { return mImmutableFlags & (1u << kKindShift); }
  bool isShared() const { return kind() == Kind::Shared; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }
  uint32_t immutableFlags() const { return mImmutableFlags; }
  uint32_t propMapLength() const { return mImmutableFlags & kMapLengthMask; }
  uint32_t numFixedSlots() const { return (mImmutableFlags >> kFixedSlotsShift) & kFixedSlotsMask; }
  uint32_t objectFlags() const { return mObjectFlags; }
  bool hasObjectFlag(uint32_t aFlag) const { return mObjectFlags & aFlag; }
  PropMap* propMap() const { return mPropMap; }
  uintptr_t cacheWord() const { return mCache; }
  // The slot span: cached for shared shapes under 1023, else computed from the map.
  uint32_t slotSpan() const;
  // The last property of the shape (its map entry at length - 1).
  PropertyKey lastKey() const { return mPropMap->getKey(propMapLength() - 1); }
  PropertyInfo lastInfo() const { return mPropMap->getPropertyInfo(propMapLength() - 1); }

  // Finds aKey: the holding map and index, or null (may build a lookup table).
  PropMap* lookup(JSContext* aCx, PropertyKey aKey, uint32_t* aIndex) {
    if (!mPropMap || !propMapLength()) return nullptr;
    return mPropMap->lookup(aCx, propMapLength(), aKey, aIndex);
  }
  PropMap* lookupPure(PropertyKey aKey, uint32_t* aIndex) {
    if (!mPropMap || !propMapLength()) return nullptr;
    return mPropMap->lookupPure(propMapLength(), aKey, aIndex);
  }

  static Shape* FindOrCreateInitial(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                    TaggedProto aProto, uint32_t aFixedSlots,
                                    uint32_t aObjectFlags = 0);
  static Shape* FindOrCreateInitialForAllocKind(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                                TaggedProto aProto, gc::AllocKind aKind,
                                                uint32_t aObjectFlags = 0);
  static Shape* FindOrCreateWithPropMap(JSContext* aCx, BaseShape* aBase, uint32_t aFixedSlots,
                                        PropMap* aMap, uint32_t aMapLength, uint32_t aObjectFlags,
                                        bool* aCreated = nullptr);
  static Shape* FindOrCreateInitialOrWithPropMap(JSContext* aCx, const JSClass* aClass,
                                                 void* aRealm, TaggedProto aProto,
                                                 uint32_t aFixedSlots, PropMap* aMap,
                                                 uint32_t aMapLength, uint32_t aObjectFlags);
  // The shape of proxies of aClass with aProto in aRealm (no properties, no fixed slots); one
  // per description, kept with the initial shapes. Null after reporting.
  static Shape* FindOrCreateProxy(JSContext* aCx, const JSClass* aClass, void* aRealm,
                                  TaggedProto aProto);
  // A new dictionary shape cell (never shared).
  static Shape* NewDictionary(JSContext* aCx, BaseShape* aBase, uint32_t aObjectFlags,
                              DictionaryPropMap* aMap, uint32_t aMapLength, uint32_t aFixedSlots);

  // The add-property cache: the shape reached from this one by adding {aKey, aFlags}, or null.
  Shape* lookupAddCache(PropertyKey aKey, uint8_t aFlags) const;
  // Remembers a transition (false: out of memory, the cache stays as it was; reported).
  [[nodiscard]] bool addToCache(JSContext* aCx, Shape* aTarget);

  // Dictionary shapes change in place.
  void updateDictionary(uint32_t aObjectFlags, DictionaryPropMap* aMap, uint32_t aMapLength);
  // Frees the shape's cache storage (shape finalization and purges).
  void purgeCache();

 private:
  friend class ShapeZone;
  void init(BaseShape* aBase, uint32_t aImmutableFlags, uint32_t aObjectFlags, PropMap* aMap) {
    mBase = aBase;
    mImmutableFlags = aImmutableFlags;
    mObjectFlags = aObjectFlags;
    mCache = 0;
    mPropMap = aMap;
  }

  BaseShape* mBase;
  uint32_t mImmutableFlags;
  uint32_t mObjectFlags;
  uintptr_t mCache;
  PropMap* mPropMap;
};
static_assert(sizeof(Shape) == 32, "a shape fills its cell");

// The number of fixed slots of an object allocation kind; other kinds stop the process.
uint32_t GetGCKindSlots(gc::AllocKind aKind);

// ---- The zone's tables ----------------------------------------------------------------------

struct InitialPropMapHasher {
  struct Lookup {
    PropertyKey key;
    PropertyInfo info;
  };
  static HashNumber Hash(const Lookup& aLookup) {
    return AddToHash(aLookup.key.hash(), aLookup.info.raw());
  }
  static bool Match(SharedPropMap* aMap, const Lookup& aLookup) {
    return aMap->getKey(0) == aLookup.key && aMap->getPropertyInfo(0) == aLookup.info;
  }
};

struct BaseShapeHasher {
  struct Lookup {
    const JSClass* clasp;
    void* realm;
    TaggedProto proto;
  };
  static HashNumber Hash(const Lookup& aLookup);
  static bool Match(BaseShape* aBase, const Lookup& aLookup);
};

struct InitialShapeHasher {
  struct Lookup {
    const JSClass* clasp;
    void* realm;
    TaggedProto proto;
    uint32_t fixedSlots;
    uint32_t objectFlags;
  };
  static HashNumber Hash(const Lookup& aLookup);
  static bool Match(Shape* aShape, const Lookup& aLookup);
};

struct PropMapShapeHasher {
  struct Lookup {
    BaseShape* base;
    PropMap* map;
    uint32_t mapLength;
    uint32_t fixedSlots;
    uint32_t objectFlags;
  };
  static HashNumber Hash(const Lookup& aLookup);
  static bool Match(Shape* aShape, const Lookup& aLookup);
};

// A set of add-property targets of one shape, keyed by their last key and flags.
struct AddPropertyShapeHasher {
  struct Lookup {
    PropertyKey key;
    uint8_t flags;
  };
  static HashNumber Hash(const Lookup& aLookup) {
    return AddToHash(aLookup.key.hash(), aLookup.flags);
  }
  static bool Match(Shape* aShape, const Lookup& aLookup) {
    return aShape->lastKey() == aLookup.key && aShape->lastInfo().flags() == aLookup.flags;
  }
};
using AddPropertyShapeSet = EngineHashSet<Shape*, AddPropertyShapeHasher>;

class ShapeZone {
 public:
  static constexpr size_t kAddPropertySetBytes = 24;
  ShapeZone() = default;
  ~ShapeZone();
  ShapeZone(const ShapeZone&) = delete;
  ShapeZone& operator=(const ShapeZone&) = delete;

  EngineHashSet<BaseShape*, BaseShapeHasher> baseShapes;
  EngineHashSet<SharedPropMap*, InitialPropMapHasher> initialPropMaps;
  EngineHashSet<Shape*, InitialShapeHasher> initialShapes;
  EngineHashSet<Shape*, PropMapShapeHasher> propMapShapes;
  EngineVector<Shape*, 0> shapesWithCache;
  // The zone's object fuses, made on first use (ObjectFuse.h).
  ObjectFuseMap* objectFuses = nullptr;
  // The zone's dependents of the runtime's fuses, made on first use (Fuses.h).
  ZoneFuseDependencies* runtimeFuseDependencies = nullptr;
  // The caches of the realm that last used them (ObjectCreation.h, NumberStrings.h): the seven
  // empty plain-object shapes with the default prototype by base kind, the four most recent
  // shapes of objects built from property lists, and the one-entry number-text cache. Emptied
  // whenever the zone sweeps (the collector purges the realms).
  struct RealmCaches {
    void* realm = nullptr;
    Shape* emptyShapes[7] = {};
    Shape* listShapes[4] = {};
    // The four most recently used proxy shapes, newest first.
    Shape* proxyShapes[4] = {};
    double numberValue = 0;
    int32_t numberRadix = 0;
    JSString* numberText = nullptr;
    void purge() {
      for (Shape*& shape : emptyShapes) shape = nullptr;
      for (Shape*& shape : listShapes) shape = nullptr;
      for (Shape*& shape : proxyShapes) shape = nullptr;
      numberText = nullptr;
    }
  } realmCaches;
  // The for-in iterator state of the zone (KeyEnumeration.h): its cache of snapshots and the list
  // of active ones. Owned through the two hooks its maker sets; purged whenever the zone sweeps.
  void* forInState = nullptr;
  void (*purgeForInState)(void* aState) = nullptr;
  void (*destroyForInState)(void* aState) = nullptr;

  // After marking (the zone sweeping): entries whose cell died leave the tables, which then
  // shrink to fit; dead shared maps leave their parents' children, and fuses of dead objects go.
  void sweep();
  // Drops every shape's cache (the collector discards caches).
  void purgeShapeCaches();
  [[nodiscard]] bool registerShapeWithCache(Shape* aShape) {
    return aShape->cacheWord() != 0 || shapesWithCache.Append(aShape);
  }
};

// The context zone's tables, made on first use (null after reporting out of memory).
ShapeZone* GetShapeZone(JSContext* aCx);

}  // namespace js

#endif  // JS_SRC_VM_SHAPE_H_

/*
 * Builds the script-visible Map and Set: constructors, prototype methods, iterators, the set
 * algebra, Map.groupBy and the C++ functions for embedders. A collection object keeps a raw
 * pointer to a hash table outside the collected heap in its one reserved slot, and its class hooks
 * trace and free that table. Keys go through NormalizeHashableValue first, which is what lets the
 * table hash and compare them by their bits. Natives check `this`, normalise the key, work on the
 * table and set the result; the embedding functions at the end share these helpers but assert the
 * class instead of reporting. Iterators and forEach walk a range tied to the table, so script may
 * change the collection between two steps.
 */
#include "js/src/builtin/MapObject.h"

#include <math.h>
#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/Symbols.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// ---- Keys ------------------------------------------------------------------------------------

namespace {

// NaN has many bit patterns, and keys are compared by raw bits. NormalizeHashableValue stores this
// one for all of them, so that a NaN key can be found again.
constexpr uint64_t kCanonicalNaNBits = 0x7FF8000000000000ull;
constexpr uint32_t kRemovedKeyMagic = 6;

// Strips the tag and reads the payload as a cell address. Nothing is checked here, so callers test
// IsBigInt first.
JS::BigInt* ToBigIntCell(const JS::Value& aValue) {
  return reinterpret_cast<JS::BigInt*>(aValue.AsRawBits() & JS::Value::kPayloadMask);
}

// Mixes the two per-table keys into the bits with xor, add, multiply and shifts, so that one value
// hashes differently in tables with different keys. The shifts fold high bits down, which matters
// because Hash keeps the low 32 bits of the result.
uint64_t MixBits(uint64_t aBits, const OrderedHashKeys& aKeys) {
  uint64_t h = (aBits ^ aKeys.k0) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  h = (h + aKeys.k1) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

}  // namespace

// Expects a normalised key. A BigInt hashes by its digits, since two equal BigInts can be separate
// cells; other keys hash by their raw bits, which for objects, atoms and symbols means by address.
// That is why a key moved by the collector makes relinking necessary in TraceTable.
uint32_t HashableValueOps::Hash(const JS::Value& aKey, const OrderedHashKeys& aKeys) {
  if (aKey.IsBigInt()) return uint32_t(MixBits(JS::BigInt::Hash(ToBigIntCell(aKey)), aKeys));
  return uint32_t(MixBits(aKey.AsRawBits(), aKeys));
}

// Equal bits mean the same key, except that the removed marker does not match even itself, so a
// lookup cannot land on a deleted entry. Unequal bits can still match when both are BigInts of
// equal value. Must agree with Hash: keys that match here have to hash alike.
bool HashableValueOps::Match(const JS::Value& aA, const JS::Value& aB) {
  if (aA == aB) return !IsRemoved(aA);
  return aA.IsBigInt() && aB.IsBigInt() && JS::BigInt::Equal(ToBigIntCell(aA), ToBigIntCell(aB));
}

bool HashableValueOps::IsRemoved(const JS::Value& aKey) { return aKey == RemovedKey(); }

// The marker key that IsRemoved tests for. Its Magic tag keeps its bits apart from those of the
// strings, numbers and objects used as keys.
JS::Value HashableValueOps::RemovedKey() {
  return JS::Value::Tagged(JS::Value::Magic, kRemovedKeyMagic);
}

// Turns a value into the form under which tables store and look it up, so that keys the language
// treats as the same have the same bits. Strings become atoms, NaN becomes one pattern, integral
// doubles become int32, and the rest passes unchanged. It can allocate through AtomizeString and
// fails only there. A lookup with a key that skipped this step can miss an existing entry.
bool NormalizeHashableValue(JSContext* aCx, const JS::Value& aValue, JS::Value* aKey) {
  if (aValue.IsString()) {
    JSAtom* atom = AtomizeString(aCx, aValue.ToString());
    if (!atom) return false;
    *aKey = JS::StringValue(atom);
    return true;
  }
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    if (d != d) {
      *aKey = JS::Value::FromRawBits(kCanonicalNaNBits);
      return true;
    }
    // The range test comes first because converting an out-of-range double to int32_t is undefined
    // in C++. So 3.0 becomes the int32 3, 2.5 and 2147483648.0 stay doubles, and -0.0 becomes 0,
    // because -0.0 compares equal to double(0). This is how -0 and +0 come to be one key.
    if (d >= -2147483648.0 && d <= 2147483647.0 && double(int32_t(d)) == d) {
      *aKey = JS::Int32Value(int32_t(d));
      return true;
    }
  }
  *aKey = aValue;
  return true;
}

// ---- The collection objects --------------------------------------------------------------------

namespace {

using RootedValue = Rooted<JS::Value>;

constexpr uint32_t kTableSlot = 0;

// A raw pointer kept in a slot as a value the collector does not follow (a small double).
JS::Value PointerValue(void* aPointer) {
  return JS::Value::FromRawBits(uint64_t(uintptr_t(aPointer)));
}
// Reverses PointerValue by reading the slot's raw bits as an address. T must be the type stored
// there for the object's class; the value carries no type to check against.
template <class T>
T* SlotPointer(JSObject* aObject, uint32_t aSlot) {
  return reinterpret_cast<T*>(uintptr_t(aObject->asNative()->getSlot(aSlot).AsRawBits()));
}

// Gives a new table its hash keys. With a current realm the two constants are overwritten by the
// realm's random pair; without one the constants are used as they stand.
OrderedHashKeys NewHashKeys(JSContext* aCx) {
  OrderedHashKeys keys{0x243F6A8885A308D3ull, 0x13198A2E03707344ull};
  if (Realm* realm = CurrentRealm(aCx)) realm->NextRandomKeyPair(&keys.k0, &keys.k1);
  return keys;
}

// Traces the keys, and for maps the values, of the live entries. Shared by both table types: the
// `requires` test drops the value step for sets, whose entries have no such member.
template <class Table>
void TraceTable(Tracer* aTrc, Table* aTable) {
  if (!aTable) return;
  bool moved = false;
  aTable->forEachLive([&](auto& aEntry) {
    // The key is traced through a copy so that a move shows up as a difference from the stored
    // one. A moved value needs no such care, as values take no part in hashing.
    JS::Value key = aEntry.key;
    JS::TraceHeapEdge(aTrc, &key, "HashableValue");
    if (key != aEntry.key) {
      aEntry.key = key;
      moved = true;
    }
    if constexpr (requires { aEntry.value; }) {
      JS::TraceHeapEdge(aTrc, &aEntry.value, "OrderedHashMapObject value");
    }
  });
  // Keys such as objects hash by address, so after a move their chains no longer fit their hash.
  // Relinking once after the walk, rather than per key, also keeps the table's links still while
  // forEachLive is running.
  if (moved) aTable->relinkAll();
}

void TraceMapObject(Tracer* aTrc, JSObject* aObject) {
  TraceTable(aTrc, SlotPointer<MapTable>(aObject, kTableSlot));
}
void TraceSetObject(Tracer* aTrc, JSObject* aObject) {
  TraceTable(aTrc, SlotPointer<SetTable>(aObject, kTableSlot));
}
// Frees the table, which the collector does not own. The slot is then set to a null pointer, so a
// later read finds no table; deleting null, as for a collection already emptied this way, does
// nothing.
void FinalizeMapObject(NativeObject* aObject) {
  delete SlotPointer<MapTable>(aObject, kTableSlot);
  aObject->initSlot(kTableSlot, PointerValue(nullptr));
}
void FinalizeSetObject(NativeObject* aObject) {
  delete SlotPointer<SetTable>(aObject, kTableSlot);
  aObject->initSlot(kTableSlot, PointerValue(nullptr));
}

constexpr JSClassOps kMapObjectOps = {.resolve = nullptr,
                                      .mayResolve = nullptr,
                                      .call = nullptr,
                                      .trace = TraceMapObject,
                                      .weakmapKeyDelegate = nullptr,
                                      .finalize = FinalizeMapObject};
constexpr JSClassOps kSetObjectOps = {.resolve = nullptr,
                                      .mayResolve = nullptr,
                                      .call = nullptr,
                                      .trace = TraceSetObject,
                                      .weakmapKeyDelegate = nullptr,
                                      .finalize = FinalizeSetObject};

// The prototypes have classes of their own, without a table slot. Map.prototype is therefore not a
// Map: MapThis refuses it, and no table pointer is read from an object that has none.
const JSClass MapPrototypeClass = {"Map.prototype", 0, nullptr};
const JSClass SetPrototypeClass = {"Set.prototype", 0, nullptr};

}  // namespace

const JSClass MapObjectClass = {"Map", ClassReservedSlots(1), &kMapObjectOps};
const JSClass SetObjectClass = {"Set", ClassReservedSlots(1), &kSetObjectOps};

bool IsMapObject(const JSObject* aObject) { return aObject->getClass() == &MapObjectClass; }
bool IsSetObject(const JSObject* aObject) { return aObject->getClass() == &SetObjectClass; }
// Does not check the class. Callers go through MapThis, IsMapObject or RequireTable first, or hold
// an object they have just created. The table stays at its address when the collector moves the
// object, since only the pointer in the slot is copied.
MapTable* MapObjectTable(JSObject* aMap) { return SlotPointer<MapTable>(aMap, kTableSlot); }
SetTable* SetObjectTable(JSObject* aSet) { return SlotPointer<SetTable>(aSet, kTableSlot); }

namespace {

// A new empty collection of aClass with aProto (null: the realm's prototype of aKey).
template <class Table>
NativeObject* NewCollection(JSContext* aCx, const JSClass* aClass, uint32_t aKey,
                            JSObject* aProto) {
  // Rooted before the first step that can allocate, because aProto arrives as a bare pointer that
  // a collection could make stale.
  RootedValue proto(aCx->runtime(), RootKind::Value,
                    aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  if (!aProto) {
    NativeObject* global = CurrentGlobal(aCx);
    if (!global) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    JSObject* standard = GetOrCreatePrototype(aCx, global, aKey);
    if (!standard) return nullptr;
    proto.set(JS::ObjectValue(standard));
  }
  // The table is made before the object because the class hooks read the slot as a table pointer.
  // Nothing that can fail stands between creating the object and filling its slot.
  auto* table = new (std::nothrow) Table(NewHashKeys(aCx));
  if (!table) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  NativeObject* object = NativeObject::Create(aCx, aClass, proto.get().ToObjectOrNull(),
                                              NativeObject::AllocKindForSlots(1));
  if (!object) {
    // The object that would have owned the table does not exist, so no finalizer will free it.
    delete table;
    return nullptr;
  }
  object->initSlot(kTableSlot, PointerValue(table));
  return object;
}

// Reports why a table could not grow and gives the caller a false to return: a table past its size
// limit gets the allocation overflow error, other failures count as out of memory.
bool ReportTableFailure(JSContext* aCx, OrderedHashResult aResult) {
  if (aResult == OrderedHashResult::Overflow) {
    return ReportErrorNumberASCII(aCx, JSMSG_ALLOC_OVERFLOW);
  }
  aCx->ReportOutOfMemory();
  return false;
}

// The tables live outside the heap: a young key or value stored in one is remembered by tracing
// the whole map or set again at the next minor collection.
void NoteStoredValue(JSObject* aOwner, const JS::Value& aValue) {
  if (aValue.IsObject()) gc::PostBarrierWholeCell(aOwner, nullptr, aValue.ToObjectOrNull());
}

// The common path for Map.prototype.set, getOrInsertComputed and MapObjectSet. The callback given
// to put ignores its bool, so the value is written whether the key is new or already present.
bool MapSetEntry(JSContext* aCx, JSObject* aMap, const JS::Value& aKey, const JS::Value& aValue) {
  JS::Value key;
  if (!NormalizeHashableValue(aCx, aKey, &key)) return false;
  OrderedHashResult result =
      MapObjectTable(aMap)->put(key, [&](MapEntry& aEntry, bool) { aEntry.value = aValue; });
  if (result != OrderedHashResult::Ok) return ReportTableFailure(aCx, result);
  // Runs only after a successful put, and on the normalised key, because that is the value the
  // table now holds.
  NoteStoredValue(aMap, key);
  NoteStoredValue(aMap, aValue);
  return true;
}

// The Set counterpart of MapSetEntry, behind Set.prototype.add and SetObjectAdd. There is no
// value, so only the key needs remembering for the next minor collection.
bool SetAddKey(JSContext* aCx, JSObject* aSet, const JS::Value& aKey) {
  JS::Value key;
  if (!NormalizeHashableValue(aCx, aKey, &key)) return false;
  OrderedHashResult result = SetObjectTable(aSet)->put(key);
  if (result != OrderedHashResult::Ok) return ReportTableFailure(aCx, result);
  NoteStoredValue(aSet, key);
  return true;
}

// Checks the receiver, which a native finds in aVp[1], and returns it, or null with the error
// already reported. Natives using it must return false on null without reporting again.
JSObject* MapThis(JSContext* aCx, JS::Value* aVp) {
  const JS::Value& thisv = aVp[1];
  if (thisv.IsObject() && IsMapObject(thisv.ToObjectOrNull())) return thisv.ToObjectOrNull();
  (void)ReportIncompatibleMethod(aCx, aVp);
  return nullptr;
}

JSObject* SetThis(JSContext* aCx, JS::Value* aVp) {
  const JS::Value& thisv = aVp[1];
  if (thisv.IsObject() && IsSetObject(thisv.ToObjectOrNull())) return thisv.ToObjectOrNull();
  (void)ReportIncompatibleMethod(aCx, aVp);
  return nullptr;
}

// Counts are uint32 while the small integer value is a signed 32-bit one. 2147483647 still fits;
// 2147483648 must become a double, or it would read as negative.
JS::Value CountValue(uint32_t aCount) {
  return aCount <= INT32_MAX ? JS::Int32Value(int32_t(aCount)) : DoubleValue(double(aCount));
}

// ---- Map.prototype
// -------------------------------------------------------------------------------

bool MapSize(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  call.setResult(CountValue(MapObjectTable(map)->count()));
  return true;
}

// A missing key and a key stored with undefined both give undefined here; MapHas tells them apart.
bool MapGet(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  JS::Value key;
  if (!NormalizeHashableValue(aCx, call.arg(0), &key)) return false;
  MapEntry* entry = MapObjectTable(map)->lookup(key);
  call.setResult(entry ? entry->value : JS::UndefinedValue());
  return true;
}

bool MapHas(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  JS::Value key;
  if (!NormalizeHashableValue(aCx, call.arg(0), &key)) return false;
  call.setResult(JS::BooleanValue(MapObjectTable(map)->lookup(key) != nullptr));
  return true;
}

bool MapDelete(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  JS::Value key;
  if (!NormalizeHashableValue(aCx, call.arg(0), &key)) return false;
  call.setResult(JS::BooleanValue(MapObjectTable(map)->remove(key)));
  return true;
}

bool MapClear(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  MapObjectTable(map)->clear();
  call.setResult(JS::UndefinedValue());
  return true;
}

// Finds or creates the entry with a single table operation. With a Map holding a→1, getOrInsert(a,
// 2) returns 1 and changes nothing, while getOrInsert(b, 2) stores 2 and returns it.
bool MapGetOrInsert(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  JS::Value key;
  if (!NormalizeHashableValue(aCx, call.arg(0), &key)) return false;
  MapEntry* entry = nullptr;
  bool added = false;
  OrderedHashResult result = MapObjectTable(map)->getOrAdd(key, &entry, &added);
  if (result != OrderedHashResult::Ok) return ReportTableFailure(aCx, result);
  // Only a fresh entry takes the argument; without this test an existing value would be replaced.
  // The entry pointer is used at once, before anything can rearrange the table.
  if (added) entry->value = call.arg(1);
  call.setResult(entry->value);
  return true;
}

// Like getOrInsert, but the value comes from calling the second argument with the key, and only
// when the key is absent. The callback is checked before the lookup, so a non-callable one is an
// error even if the key exists.
bool MapGetOrInsertComputed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  RootedValue mapRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(map));
  JS::Value callback = call.arg(1);
  if (!IsCallable(callback)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, callback);
    return false;
  }
  JS::Value key;
  if (!NormalizeHashableValue(aCx, call.arg(0), &key)) return false;
  RootedValue keyRoot(aCx->runtime(), RootKind::Value, key);
  if (MapEntry* entry = MapObjectTable(map)->lookup(key)) {
    call.setResult(entry->value);
    return true;
  }
  JS::Value value;
  // The callback receives the normalised key, so a -0 passed by script arrives as 0.
  JS::Value args[1] = {keyRoot.get()};
  if (!CallObject(aCx, callback.ToObjectOrNull(), JS::UndefinedValue(), args, 1, &value)) {
    return false;
  }
  RootedValue valueRoot(aCx->runtime(), RootKind::Value, value);
  // The callback may have changed the map, so nothing from the earlier lookup is reused.
  // MapSetEntry searches again, and if the callback itself stored this key, its value is
  // overwritten by the returned one.
  if (!MapSetEntry(aCx, mapRoot.get().ToObjectOrNull(), keyRoot.get(), valueRoot.get())) {
    return false;
  }
  call.setResult(valueRoot.get());
  return true;
}

// Shared body of keys, values and entries, which differ only in the kind stored in the iterator.
// The kind is read at each `next` call, where the yielded value is chosen.
bool MapIteratorFor(JSContext* aCx, unsigned aArgc, JS::Value* aVp, TableIterationKind aKind) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  JSObject* iterator = CreateMapIterator(aCx, map, aKind);
  if (!iterator) return false;
  call.setResult(JS::ObjectValue(iterator));
  return true;
}

bool MapKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return MapIteratorFor(aCx, aArgc, aVp, TableIterationKind::Keys);
}
bool MapValues(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return MapIteratorFor(aCx, aArgc, aVp, TableIterationKind::Values);
}
bool MapEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return MapIteratorFor(aCx, aArgc, aVp, TableIterationKind::Entries);
}

// forEach over a live range: entries added during the walk are visited, removed ones skipped.
template <class Table>
bool ForEachEntry(JSContext* aCx, JSObject* aTableObject, Table* aTable, const JS::Value& aCallback,
                  const JS::Value& aThis) {
  // Checked before the walk, so a non-callable argument is an error even for an empty collection.
  if (!IsCallable(aCallback)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, aCallback);
    return false;
  }
  // The callback can run script and trigger collections, so the collection, callback and `this`
  // value are rooted for the whole walk. Rooting the owner also keeps alive the table that the
  // range points into.
  RootedValue owner(aCx->runtime(), RootKind::Value, JS::ObjectValue(aTableObject));
  RootedValue callback(aCx->runtime(), RootKind::Value, aCallback);
  RootedValue thisv(aCx->runtime(), RootKind::Value, aThis);
  typename Table::Range range(aTable);
  while (!range.empty()) {
    // The reference is good only until script runs, as the callback may delete the entry or make
    // the table grow. Key and value are copied to roots and the range is advanced before the call.
    // For sets the value keeps its first setting, the key, so the callback gets (key, key, set).
    auto& entry = range.front();
    RootedValue key(aCx->runtime(), RootKind::Value, entry.key);
    RootedValue value(aCx->runtime(), RootKind::Value, entry.key);
    if constexpr (requires { entry.value; }) value.set(entry.value);
    range.popFront();
    JS::Value args[3] = {value.get(), key.get(), owner.get()};
    JS::Value ignored;
    if (!CallObject(aCx, callback.get().ToObjectOrNull(), thisv.get(), args, 3, &ignored)) {
      return false;
    }
  }
  return true;
}

bool MapForEach(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  if (!ForEachEntry(aCx, map, MapObjectTable(map), call.arg(0), call.arg(1))) return false;
  call.setResult(JS::UndefinedValue());
  return true;
}

// Returns the receiver unchanged, so a subclass reading its inherited species gets itself.
bool SpeciesGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  (void)aCx;
  NativeCall call{aArgc, aVp};
  call.setResult(call.thisv());
  return true;
}

// ---- Set.prototype
// -------------------------------------------------------------------------------

bool SetSize(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  call.setResult(CountValue(SetObjectTable(set)->count()));
  return true;
}

bool SetHas(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  JS::Value key;
  if (!NormalizeHashableValue(aCx, call.arg(0), &key)) return false;
  call.setResult(JS::BooleanValue(SetObjectTable(set)->lookup(key) != nullptr));
  return true;
}

bool SetDelete(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  JS::Value key;
  if (!NormalizeHashableValue(aCx, call.arg(0), &key)) return false;
  call.setResult(JS::BooleanValue(SetObjectTable(set)->remove(key)));
  return true;
}

bool SetClear(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  SetObjectTable(set)->clear();
  call.setResult(JS::UndefinedValue());
  return true;
}

// The Set version of MapIteratorFor. For sets the kinds Keys and Values yield the same thing, so
// `values` also serves as `keys` and as the default iterator.
bool SetIteratorFor(JSContext* aCx, unsigned aArgc, JS::Value* aVp, TableIterationKind aKind) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  JSObject* iterator = CreateSetIterator(aCx, set, aKind);
  if (!iterator) return false;
  call.setResult(JS::ObjectValue(iterator));
  return true;
}

bool SetValues(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetIteratorFor(aCx, aArgc, aVp, TableIterationKind::Values);
}
bool SetEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetIteratorFor(aCx, aArgc, aVp, TableIterationKind::Entries);
}

bool SetForEach(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  if (!ForEachEntry(aCx, set, SetObjectTable(set), call.arg(0), call.arg(1))) return false;
  call.setResult(JS::UndefinedValue());
  return true;
}

}  // namespace

// Returns the receiver so that calls can be chained. The constructor compares the `set` method it
// finds with this very function to decide whether it may copy without running script.
bool MapProtoSet(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* map = MapThis(aCx, aVp);
  if (!map) return false;
  if (!MapSetEntry(aCx, map, call.arg(0), call.arg(1))) return false;
  call.setResult(call.thisv());
  return true;
}

// Adds one key and returns the receiver for chaining. ConstructCollection recognises an unreplaced
// `add` by this function's address.
bool SetProtoAdd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  if (!SetAddKey(aCx, set, call.arg(0))) return false;
  call.setResult(call.thisv());
  return true;
}

// ---- Iterators
// -------------------------------------------------------------------------------------

namespace {

// Iterator slots: the collection (undefined once exhausted), the kind, and the live range.
constexpr uint32_t kIteratorTargetSlot = 0;
// Holds a TableIterationKind as an int32. It is written once, when the iterator is created.
constexpr uint32_t kIteratorKindSlot = 1;
constexpr uint32_t kIteratorRangeSlot = 2;

// The built-in prototype slots of the global that hold the two iterator prototypes.
constexpr uint32_t kMapIteratorProtoIndex = 12;
constexpr uint32_t kSetIteratorProtoIndex = 13;

// Frees the range object owned by the iterator. The collection is an ordinary value in the target
// slot and is not touched here.
void FinalizeMapIterator(NativeObject* aObject) {
  delete SlotPointer<MapTable::Range>(aObject, kIteratorRangeSlot);
  aObject->initSlot(kIteratorRangeSlot, PointerValue(nullptr));
}
void FinalizeSetIterator(NativeObject* aObject) {
  delete SlotPointer<SetTable::Range>(aObject, kIteratorRangeSlot);
  aObject->initSlot(kIteratorRangeSlot, PointerValue(nullptr));
}

// No trace hook: the collection sits in a slot as a normal object value, and the range is stored
// as a number-like value the collector does not follow. Only freeing the range needs a hook.
constexpr JSClassOps kMapIteratorOps = {.resolve = nullptr,
                                        .mayResolve = nullptr,
                                        .call = nullptr,
                                        .trace = nullptr,
                                        .weakmapKeyDelegate = nullptr,
                                        .finalize = FinalizeMapIterator};
constexpr JSClassOps kSetIteratorOps = {.resolve = nullptr,
                                        .mayResolve = nullptr,
                                        .call = nullptr,
                                        .trace = nullptr,
                                        .weakmapKeyDelegate = nullptr,
                                        .finalize = FinalizeSetIterator};

// Installed as [Symbol.iterator] only when the realm has no Iterator class to inherit it from, so
// that an iterator can itself be used in for-of.
bool IteratorReturnThis(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  (void)aCx;
  NativeCall call{aArgc, aVp};
  call.setResult(call.thisv());
  return true;
}

// {value, done} in the current realm.
bool MakeIterResult(JSContext* aCx, const JS::Value& aValue, bool aDone, JS::Value* aResult) {
  // Creating the result object can trigger a collection, and the caller's value may be referenced
  // from nowhere else.
  RootedValue value(aCx->runtime(), RootKind::Value, aValue);
  NativeObject* result = NewPlainObjectInRealm(aCx);
  if (!result) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(result));
  JSRuntime* rt = aCx->runtime();
  if (!DefineDataPropertyById(aCx, result, PropertyKey::NonIntAtom(rt->commonNames[cn::value]),
                              value.get(), AttrEnumerate) ||
      !DefineDataPropertyById(aCx, root.get().ToObjectOrNull(),
                              PropertyKey::NonIntAtom(rt->commonNames[cn::done]),
                              JS::BooleanValue(aDone), AttrEnumerate)) {
    return false;
  }
  *aResult = root.get();
  return true;
}

// The `next` method for both iterator classes. The receiver must have exactly the given class, as
// its slots are then read as a target, a kind and a range of this table type. One entry is taken
// per call, or a done result is given once the range is empty.
template <class Table>
bool IteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const JSClass* aClass,
                  bool aIsMap) {
  NativeCall call{aArgc, aVp};
  JS::Value thisv = call.thisv();
  if (!thisv.IsObject() || thisv.ToObjectOrNull()->getClass() != aClass) {
    return ReportIncompatibleMethod(aCx, aVp);
  }
  NativeObject* iterator = thisv.ToObjectOrNull()->asNative();
  RootedValue iterRoot(aCx->runtime(), RootKind::Value, thisv);
  auto* range = SlotPointer<typename Table::Range>(iterator, kIteratorRangeSlot);
  if (!iterator->getSlot(kIteratorTargetSlot).IsObject() || !range || range->empty()) {
    // The range is detached before the target slot is cleared, because that slot is what keeps the
    // collection and its table alive for the range. Once the target is undefined the iterator
    // stays finished: entries added to the collection later do not revive it.
    if (range) range->detach();
    iterator->setSlot(kIteratorTargetSlot, JS::UndefinedValue());
    JS::Value result;
    if (!MakeIterResult(aCx, JS::UndefinedValue(), true, &result)) return false;
    call.setResult(result);
    return true;
  }
  auto kind = TableIterationKind(iterator->getSlot(kIteratorKindSlot).ToInt32());
  // Key and value are copied into roots and the range advanced before anything is allocated. From
  // then on the table is not needed, and the entry counts as consumed even if building the result
  // fails.
  auto& entry = range->front();
  RootedValue key(aCx->runtime(), RootKind::Value, entry.key);
  RootedValue value(aCx->runtime(), RootKind::Value, entry.key);
  if constexpr (requires { entry.value; }) value.set(entry.value);
  range->popFront();
  JS::Value yielded;
  if (kind == TableIterationKind::Keys) {
    yielded = key.get();
  } else if (kind == TableIterationKind::Values) {
    yielded = value.get();
  } else {
    // An entry of a Map {a→1} is yielded as [a, 1]. A Set has no values, so its entry for a comes
    // out as [a, a].
    JS::Value pair[2] = {key.get(), aIsMap ? value.get() : key.get()};
    JSObject* array = NewArrayFromValues(aCx, pair, 2);
    if (!array) return false;
    yielded = JS::ObjectValue(array);
  }
  JS::Value result;
  if (!MakeIterResult(aCx, yielded, false, &result)) return false;
  call.setResult(result);
  return true;
}

bool MapIteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return IteratorNext<MapTable>(aCx, aArgc, aVp, &MapIteratorClass, true);
}
bool SetIteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return IteratorNext<SetTable>(aCx, aArgc, aVp, &SetIteratorClass, false);
}

// What differs between the two iterator prototypes: the slot of the global that caches it, its
// `next` native and its toStringTag text. Handed through EnsureBuiltinPrototype as an untyped
// pointer.
struct IteratorProtoInit {
  uint32_t index;
  Native next;
  const char* tag;
};

// Builds an iterator prototype and stores it in the global. It inherits from the prototype of the
// Iterator class if the realm knows that class, else from Object.prototype. aArg must point to an
// IteratorProtoInit.
bool InitIteratorPrototype(JSContext* aCx, NativeObject* aGlobal, void* aArg) {
  auto* init = static_cast<IteratorProtoInit*>(aArg);
  RootedValue global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  JSObject* base = nullptr;
  bool ownIterator = false;
  if (ClassSpecForProtoKey(kProtoKeyIterator)) {
    base = GetOrCreatePrototype(aCx, aGlobal, kProtoKeyIterator);
  } else {
    // Without the Iterator class the prototype answers [Symbol.iterator] itself.
    base = GetOrCreatePrototype(aCx, aGlobal, kProtoKeyObject);
    ownIterator = true;
  }
  if (!base) return false;
  NativeObject* proto = NewPlainObjectWithProto(aCx, base);
  if (!proto) return false;
  RootedValue protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  // Two end markers: the first can be replaced by the [Symbol.iterator] entry below, and the list
  // then still ends with the second.
  JS::FunctionSpec functions[] = {JS_FN_SPEC("next", init->next, 0), JS_FN_SPEC_END,
                                  JS_FN_SPEC_END};
  if (ownIterator) {
    functions[1] = JS_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::iterator)),
                              IteratorReturnThis, 0);
  }
  if (!DefineFunctionsFromSpec(aCx, proto, functions)) return false;
  JSAtom* tag = Atomize(aCx, init->tag, strlen(init->tag));
  if (!tag || !DefineToStringTagProperty(aCx, protoRoot.get().ToObjectOrNull(), tag)) return false;
  // Stored last, so that a failure in an earlier step leaves no half-built prototype in the
  // global.
  StoreBuiltinPrototype(global.get().ToObjectOrNull()->asNative(), init->index,
                        protoRoot.get().ToObjectOrNull());
  return true;
}

// Creates an iterator of either class over aTable, which must belong to aOwner. The prototype is
// made on demand, so a script that iterates no collection does not pay for it.
template <class Table>
JSObject* CreateTableIterator(JSContext* aCx, JSObject* aOwner, Table* aTable,
                              TableIterationKind aKind, const JSClass* aClass,
                              IteratorProtoInit aInit) {
  // Building the prototype and the iterator can allocate, which may move aOwner. aTable stays
  // valid as a bare pointer, because the table is outside the heap and lives as long as its rooted
  // owner.
  RootedValue owner(aCx->runtime(), RootKind::Value, JS::ObjectValue(aOwner));
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // aInit is this function's own copy, so its address holds good for the length of the call.
  JSObject* proto = EnsureBuiltinPrototype(aCx, global, aInit.index, InitIteratorPrototype, &aInit);
  if (!proto) return nullptr;
  NativeObject* iterator =
      NativeObject::Create(aCx, aClass, proto, NativeObject::AllocKindForSlots(3));
  if (!iterator) return nullptr;
  auto* range = new (std::nothrow) typename Table::Range(aTable);
  if (!range) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  iterator->initSlot(kIteratorTargetSlot, owner.get());
  iterator->initSlot(kIteratorKindSlot, JS::Int32Value(int32_t(aKind)));
  iterator->initSlot(kIteratorRangeSlot, PointerValue(range));
  return iterator;
}

}  // namespace

// Three reserved slots, matching the target, kind and range indices and the slot count given to
// NativeObject::Create. A new slot has to be added in each of these places.
const JSClass MapIteratorClass = {"Map Iterator", ClassReservedSlots(3), &kMapIteratorOps};
const JSClass SetIteratorClass = {"Set Iterator", ClassReservedSlots(3), &kSetIteratorOps};

JSObject* CreateMapIterator(JSContext* aCx, JSObject* aMap, TableIterationKind aKind) {
  return CreateTableIterator(aCx, aMap, MapObjectTable(aMap), aKind, &MapIteratorClass,
                             {kMapIteratorProtoIndex, MapIteratorNext, "Map Iterator"});
}

JSObject* CreateSetIterator(JSContext* aCx, JSObject* aSet, TableIterationKind aKind) {
  return CreateTableIterator(aCx, aSet, SetObjectTable(aSet), aKind, &SetIteratorClass,
                             {kSetIteratorProtoIndex, SetIteratorNext, "Set Iterator"});
}

// ---- Constructors ------------------------------------------------------------------------------

namespace {

// Whether aObject's own or inherited aKey is a data property holding a native function of
// aNative (the built-in method nobody replaced).
bool HasOriginalNativeMethod(JSContext* aCx, JSObject* aObject, PropertyKey aKey, Native aNative) {
  // A plain property read could run a getter and make the test itself visible to script. If the
  // lookup without effects gives no answer, the method counts as replaced and the caller takes the
  // general path.
  JS::Value value;
  if (!GetPropertyWithoutEffects(aCx, aObject, aKey, &value)) return false;
  if (!value.IsObject() || !IsFunctionObject(value.ToObjectOrNull())) return false;
  JSObject* function = value.ToObjectOrNull();
  return FunctionIsNative(function) && FunctionNative(function) == aNative;
}

PropertyKey IteratorKey(JSContext* aCx) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
}

// Whether iterating aSource (a collection of aClass) runs only the built-in iterator methods.
bool HasDefaultIteration(JSContext* aCx, JSObject* aSource, Native aIteratorNative,
                         uint32_t aProtoIndex, Native aNext) {
  // Two things could put script into the iteration: the method that makes the iterator, and `next`
  // on the iterator prototype. The first is looked up from the source itself, so an override on
  // the object or a subclass is noticed too.
  if (!HasOriginalNativeMethod(aCx, aSource, IteratorKey(aCx), aIteratorNative)) return false;
  NativeObject* global = CurrentGlobal(aCx);
  JSObject* iterProto = global ? BuiltinPrototypeSlot(global, aProtoIndex) : nullptr;
  if (!iterProto) return true;  // made with the first iterator, untouched until then
  return HasOriginalNativeMethod(
      aCx, iterProto, PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::next]), aNext);
}

// Carries the constructor's state through the untyped argument of IterateValues. It points at the
// roots rather than holding values, so that AddFromItem sees objects at their current address
// after a collection.
struct AdderState {
  RootedValue* collection;
  RootedValue* adder;
  bool isMap;
};

// Called for each item of a constructor's iterable. A Set passes the item to `add` as it is; a Map
// reads properties 0 and 1 of the item and passes them to `set`. Adding through the looked-up
// method lets a subclass override take effect.
bool AddFromItem(JSContext* aCx, const JS::Value& aItem, void* aData) {
  auto* state = static_cast<AdderState*>(aData);
  if (!state->isMap) {
    JS::Value args[1] = {aItem};
    JS::Value ignored;
    return CallObject(aCx, state->adder->get().ToObjectOrNull(), state->collection->get(), args, 1,
                      &ignored);
  }
  // Map items must be objects, though not necessarily arrays: {0: "a", 1: 5} adds a→5. A primitive
  // such as the string "ab" is an error, even though it could be indexed.
  if (!aItem.IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INVALID_MAP_ITERABLE, "Map");
  }
  RootedValue item(aCx->runtime(), RootKind::Value, aItem);
  JS::Value key;
  if (!GetPropertyOfObject(aCx, item.get().ToObjectOrNull(), PropertyKey::Int(0), &key)) {
    return false;
  }
  // The key is rooted because reading property 1 may run a getter, and with it a collection.
  RootedValue keyRoot(aCx->runtime(), RootKind::Value, key);
  JS::Value value;
  if (!GetPropertyOfObject(aCx, item.get().ToObjectOrNull(), PropertyKey::Int(1), &value)) {
    return false;
  }
  JS::Value args[2] = {keyRoot.get(), value};
  JS::Value ignored;
  return CallObject(aCx, state->adder->get().ToObjectOrNull(), state->collection->get(), args, 2,
                    &ignored);
}

// Body of both constructors. After the `new` check it creates the empty collection, then fills it
// by one of two ways: a direct table copy when no script could notice the difference, or calls of
// the adder for each iterated item.
bool ConstructCollection(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aIsMap) {
  NativeCall call{aArgc, aVp};
  const char* name = aIsMap ? "Map" : "Set";
  uint32_t key = aIsMap ? kProtoKeyMap : kProtoKeySet;
  if (!call.constructing()) return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, name);
  JSObject* proto = nullptr;
  // Only `new` through another constructor, such as a subclass, needs its prototype looked up. For
  // a plain `new Map` proto stays null and NewCollection takes the realm's own prototype.
  if (call.newTarget() != call.callee() &&
      !GetPrototypeFromConstructor(aCx, call.newTarget(), key, &proto)) {
    return false;
  }
  NativeObject* object = aIsMap ? NewCollection<MapTable>(aCx, &MapObjectClass, key, proto)
                                : NewCollection<SetTable>(aCx, &SetObjectClass, key, proto);
  if (!object) return false;
  RootedValue collection(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  JS::Value iterable = call.arg(0);
  // `new Map()` and `new Map(null)` end here, before the adder is looked up, so a broken `set`
  // method does no harm to an empty construction.
  if (iterable.IsNullOrUndefined()) {
    call.setResult(collection.get());
    return true;
  }
  RootedValue iterableRoot(aCx->runtime(), RootKind::Value, iterable);
  JSRuntime* rt = aCx->runtime();
  PropertyKey adderKey = PropertyKey::NonIntAtom(rt->commonNames[aIsMap ? cn::set : cn::add]);
  // The copy of a collection whose adder and iteration are the built-in ones runs no script.
  Native adderNative = aIsMap ? MapProtoSet : SetProtoAdd;
  if (iterable.IsObject() && HasOriginalNativeMethod(aCx, object, adderKey, adderNative)) {
    JSObject* source = iterable.ToObjectOrNull();
    // Default iteration of a Map means its [Symbol.iterator] is still the `entries` native, as
    // FinishMapInit aliased it. A Map given to the Set constructor does not qualify, since it
    // would have to yield [key, value] arrays.
    if (aIsMap && IsMapObject(source) &&
        HasDefaultIteration(aCx, source, MapEntries, kMapIteratorProtoIndex, MapIteratorNext)) {
      MapTable* target = MapObjectTable(collection.get().ToObjectOrNull());
      bool ok = true;
      MapObjectTable(source)->forEachLive([&](MapEntry& aEntry) {
        // The walk is not stopped from inside this callback, so after a failure the remaining
        // entries are passed over. This also keeps a second error from being reported on top of
        // the first.
        if (!ok) return;
        JS::Value value = aEntry.value;
        OrderedHashResult result =
            target->put(aEntry.key, [&](MapEntry& aNew, bool) { aNew.value = value; });
        if (result != OrderedHashResult::Ok) {
          ok = ReportTableFailure(aCx, result);
          return;
        }
        NoteStoredValue(collection.get().ToObjectOrNull(), aEntry.key);
        NoteStoredValue(collection.get().ToObjectOrNull(), value);
      });
      if (!ok) return false;
      call.setResult(collection.get());
      return true;
    }
    // For a Set the default iterator is the `values` native. Copying goes key by key through put,
    // because the new table has its own hash keys and cannot take over the source's chains.
    if (!aIsMap && IsSetObject(source) &&
        HasDefaultIteration(aCx, source, SetValues, kSetIteratorProtoIndex, SetIteratorNext)) {
      SetTable* target = SetObjectTable(collection.get().ToObjectOrNull());
      bool ok = true;
      SetObjectTable(source)->forEachLive([&](SetEntry& aEntry) {
        if (!ok) return;
        OrderedHashResult result = target->put(aEntry.key);
        if (result != OrderedHashResult::Ok) {
          ok = ReportTableFailure(aCx, result);
          return;
        }
        NoteStoredValue(collection.get().ToObjectOrNull(), aEntry.key);
      });
      if (!ok) return false;
      call.setResult(collection.get());
      return true;
    }
  }
  JS::Value adder;
  // The adder is read once, before iteration starts, and reused for each item. Script replacing
  // the method midway does not affect this construction.
  if (!GetPropertyOfObject(aCx, collection.get().ToObjectOrNull(), adderKey, &adder)) return false;
  if (!IsCallable(adder)) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, DescribeValueType(adder));
  }
  RootedValue adderRoot(aCx->runtime(), RootKind::Value, adder);
  AdderState state{&collection, &adderRoot, aIsMap};
  if (!IterateValues(aCx, iterableRoot.get(), AddFromItem, &state)) return false;
  call.setResult(collection.get());
  return true;
}

}  // namespace

bool MapConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructCollection(aCx, aArgc, aVp, true);
}

bool SetConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructCollection(aCx, aArgc, aVp, false);
}

// ---- Set algebra -------------------------------------------------------------------------------

namespace {

// GetSetRecord: the size, has and keys of the argument.
struct SetRecord {
  // Kept as a double because the other object may report a size beyond 32 bits, or Infinity.
  double size;
  RootedValue object;
  RootedValue has;
  RootedValue keys;
  explicit SetRecord(JSContext* aCx)
      : size(0),
        object(aCx->runtime(), RootKind::Value),
        has(aCx->runtime(), RootKind::Value),
        keys(aCx->runtime(), RootKind::Value) {}
};

// Reads the set-like argument in the fixed order size, has, keys, which getters on it can observe.
// The argument need not be a Set: a Map fits too, whereas an array fails, because its missing size
// converts to NaN. The later steps rely on `has` and `keys` being callable.
bool GetSetRecord(JSContext* aCx, const JS::Value& aOther, SetRecord* aRecord) {
  if (!aOther.IsObject()) {
    ReportNotObject(aCx, aOther);
    return false;
  }
  aRecord->object.set(aOther);
  JSRuntime* rt = aCx->runtime();
  JS::Value rawSize;
  if (!GetPropertyOfObject(aCx, aOther.ToObjectOrNull(),
                           PropertyKey::NonIntAtom(rt->commonNames[cn::size]), &rawSize)) {
    return false;
  }
  double size = 0;
  if (!ConvertValueToNumber(aCx, rawSize, &size)) return false;
  if (size != size) {
    return ReportErrorNumberASCII(aCx, JSMSG_UNEXPECTED_TYPE, "size", "NaN");
  }
  // Drops the fraction; adding 0.0 turns -0 into +0. A size of 2.9 counts as 2 and -0.5 as 0,
  // while -1 is refused below.
  size = trunc(size) + 0.0;
  if (size < 0) return ReportErrorNumberASCII(aCx, JSMSG_UNEXPECTED_TYPE, "size", "negative");
  aRecord->size = size;
  JS::Value has;
  if (!GetPropertyOfObject(aCx, aRecord->object.get().ToObjectOrNull(),
                           PropertyKey::NonIntAtom(rt->commonNames[cn::has]), &has)) {
    return false;
  }
  if (!IsCallable(has)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, has);
    return false;
  }
  aRecord->has.set(has);
  JS::Value keys;
  if (!GetPropertyOfObject(aCx, aRecord->object.get().ToObjectOrNull(),
                           PropertyKey::NonIntAtom(rt->commonNames[cn::keys]), &keys)) {
    return false;
  }
  if (!IsCallable(keys)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, keys);
    return false;
  }
  aRecord->keys.set(keys);
  return true;
}

// Answers the simple cases inline and leaves the remaining types to ConvertValueToBooleanSlow. NaN
// is the double that needs the d == d test, since it differs from 0 yet is false.
bool ToBooleanValue(const JS::Value& aValue) {
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

// Calls the record's `has` with the other object as `this`. The answer may be any value and is
// taken by truthiness. This runs script, so table entry references must not be held across it.
bool RecordHas(JSContext* aCx, SetRecord& aRecord, const JS::Value& aKey, bool* aResult) {
  JS::Value args[1] = {aKey};
  JS::Value result;
  if (!CallObject(aCx, aRecord.has.get().ToObjectOrNull(), aRecord.object.get(), args, 1,
                  &result)) {
    return false;
  }
  *aResult = ToBooleanValue(result);
  return true;
}

// Walks the keys iterator of the record (next read once); aStep answers whether to go on.
template <class Step>
bool IterateRecordKeys(JSContext* aCx, SetRecord& aRecord, Step&& aStep, bool aCloseOnStop) {
  // aStep returns false for a reported failure, which ends the walk with false; clearing its flag
  // ends the walk early with success. With aCloseOnStop, an early end also calls the iterator's
  // `return` method.
  JSRuntime* rt = aCx->runtime();
  JS::Value iteratorValue;
  if (!CallObject(aCx, aRecord.keys.get().ToObjectOrNull(), aRecord.object.get(), nullptr, 0,
                  &iteratorValue)) {
    return false;
  }
  if (!iteratorValue.IsObject()) {
    ReportNotObject(aCx, iteratorValue);
    return false;
  }
  RootedValue iterator(rt, RootKind::Value, iteratorValue);
  JS::Value next;
  if (!GetPropertyOfObject(aCx, iterator.get().ToObjectOrNull(),
                           PropertyKey::NonIntAtom(rt->commonNames[cn::next]), &next)) {
    return false;
  }
  RootedValue nextRoot(rt, RootKind::Value, next);
  for (;;) {
    // The check sits here rather than beside the read of `next`, so a non-callable `next` is
    // reported when it is about to be called. The value itself does not change between rounds.
    if (!IsCallable(nextRoot.get())) {
      ReportValueError(aCx, JSMSG_NOT_FUNCTION, nextRoot.get());
      return false;
    }
    JS::Value resultValue;
    if (!CallObject(aCx, nextRoot.get().ToObjectOrNull(), iterator.get(), nullptr, 0,
                    &resultValue)) {
      return false;
    }
    if (!resultValue.IsObject()) {
      ReportNotObject(aCx, resultValue);
      return false;
    }
    RootedValue result(rt, RootKind::Value, resultValue);
    JS::Value done;
    if (!GetPropertyOfObject(aCx, result.get().ToObjectOrNull(),
                             PropertyKey::NonIntAtom(rt->commonNames[cn::done]), &done)) {
      return false;
    }
    // A finished iterator needs no closing, and its `value` is not read.
    if (ToBooleanValue(done)) return true;
    JS::Value value;
    if (!GetPropertyOfObject(aCx, result.get().ToObjectOrNull(),
                             PropertyKey::NonIntAtom(rt->commonNames[cn::value]), &value)) {
      return false;
    }
    bool goOn = true;
    if (!aStep(value, &goOn)) return false;
    if (!goOn) {
      // Stopping early leaves the iterator unfinished, so it gets the chance to clean up. A
      // missing `return` is fine; one that is not callable, throws or gives a non-object makes the
      // whole walk fail.
      if (aCloseOnStop) {
        JS::Value method;
        if (!GetPropertyOfObject(aCx, iterator.get().ToObjectOrNull(),
                                 PropertyKey::NonIntAtom(rt->commonNames[cn::return_]), &method)) {
          return false;
        }
        if (!method.IsNullOrUndefined()) {
          if (!IsCallable(method)) {
            ReportValueError(aCx, JSMSG_NOT_FUNCTION, method);
            return false;
          }
          JS::Value closed;
          if (!CallObject(aCx, method.ToObjectOrNull(), iterator.get(), nullptr, 0, &closed)) {
            return false;
          }
          if (!closed.IsObject()) {
            ReportNotObject(aCx, closed);
            return false;
          }
        }
      }
      return true;
    }
  }
}

// A new Set (default prototype) holding the keys of aSource.
NativeObject* CopySet(JSContext* aCx, JSObject* aSource) {
  // Rooted across NewCollection, which allocates. The source's table is fetched only afterwards,
  // from the root.
  RootedValue source(aCx->runtime(), RootKind::Value, JS::ObjectValue(aSource));
  NativeObject* copy = NewCollection<SetTable>(aCx, &SetObjectClass, kProtoKeySet, nullptr);
  if (!copy) return nullptr;
  SetTable* target = SetObjectTable(copy);
  bool ok = true;
  SetObjectTable(source.get().ToObjectOrNull())->forEachLive([&](SetEntry& aEntry) {
    // As in the constructor's copy, entries after a failure are skipped, and the half-filled copy
    // is then dropped by returning null.
    if (!ok) return;
    OrderedHashResult result = target->put(aEntry.key);
    if (result != OrderedHashResult::Ok) {
      ok = ReportTableFailure(aCx, result);
      return;
    }
    NoteStoredValue(copy, aEntry.key);
  });
  return ok ? copy : nullptr;
}

enum class SetOp { Union, Intersection, Difference, SymmetricDifference };

// Shared body of union, intersection, difference and symmetricDifference. The receiver is not
// modified: the result is a new Set with the realm's prototype, even when the receiver is an
// instance of a subclass. Where there is a choice, the side with fewer keys is walked.
bool SetAlgebra(JSContext* aCx, unsigned aArgc, JS::Value* aVp, SetOp aOp) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  RootedValue thisSet(aCx->runtime(), RootKind::Value, JS::ObjectValue(set));
  SetRecord record(aCx);
  if (!GetSetRecord(aCx, call.arg(0), &record)) return false;
  // The receiver is read from its root only now, since the getters on the argument may have run
  // script and caused a collection.
  JSObject* thisObject = thisSet.get().ToObjectOrNull();
  NativeObject* result = nullptr;
  // An intersection grows from nothing. The other operations start from a copy of the receiver and
  // add to it or remove from it.
  if (aOp == SetOp::Intersection) {
    result = NewCollection<SetTable>(aCx, &SetObjectClass, kProtoKeySet, nullptr);
  } else {
    result = CopySet(aCx, thisObject);
  }
  if (!result) return false;
  RootedValue resultRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(result));
  // The tables are fetched through the roots at each use, because the result and receiver objects
  // may move while script runs between two keys.
  auto resultTable = [&]() { return SetObjectTable(resultRoot.get().ToObjectOrNull()); };
  auto thisTable = [&]() { return SetObjectTable(thisSet.get().ToObjectOrNull()); };
  // Expects a normalised key: those taken from the receiver already are, those from the other
  // object's iterator are normalised before they come here.
  auto putKey = [&](const JS::Value& aKey) {
    OrderedHashResult r = resultTable()->put(aKey);
    if (r != OrderedHashResult::Ok) return ReportTableFailure(aCx, r);
    NoteStoredValue(resultRoot.get().ToObjectOrNull(), aKey);
    return true;
  };
  // Only these two operations can be answered by asking the other side. With 3 keys here and a
  // size of 10 there, 3 `has` calls do; with a size of 2, walking the 2 keys is shorter. Union and
  // symmetricDifference must see the other's keys in any case.
  bool iterateThis = (aOp == SetOp::Intersection || aOp == SetOp::Difference) &&
                     double(thisTable()->count()) <= record.size;
  if (iterateThis) {
    SetTable::Range range(thisTable());
    while (!range.empty()) {
      // The key is copied and the range advanced before `has` is called, as that script may delete
      // the entry or add others to the receiver.
      RootedValue key(aCx->runtime(), RootKind::Value, range.front().key);
      range.popFront();
      bool inOther = false;
      if (!RecordHas(aCx, record, key.get(), &inOther)) return false;
      if (aOp == SetOp::Intersection && inOther && !putKey(key.get())) return false;
      // Removes from the copy, not from the table being walked. {1,2,3} minus {2,3,4} starts as
      // {1,2,3}, loses 2 and 3 as `has` answers true, and leaves {1}.
      if (aOp == SetOp::Difference && inOther) (void)resultTable()->remove(key.get());
    }
  } else {
    bool ok = IterateRecordKeys(
        aCx, record,
        [&](const JS::Value& aValue, bool*) {
          JS::Value key;
          // An iterator written in script can yield -0, integral doubles or unatomised strings.
          // Unless normalised, they would miss their equals in both tables.
          if (!NormalizeHashableValue(aCx, aValue, &key)) return false;
          switch (aOp) {
            case SetOp::Union:
              return putKey(key);
            case SetOp::Intersection:
              if (thisTable()->lookup(key)) return putKey(key);
              return true;
            case SetOp::Difference:
              (void)resultTable()->remove(key);
              return true;
            case SetOp::SymmetricDifference:
              // Membership is tested against the receiver, not the growing result. If the other
              // side yields 5 twice and the receiver lacks it, 5 is put twice and stays; testing
              // the result would remove it the second time.
              if (thisTable()->lookup(key)) {
                (void)resultTable()->remove(key);
                return true;
              }
              return putKey(key);
          }
          return true;
        },
        false);
    if (!ok) return false;
  }
  call.setResult(resultRoot.get());
  return true;
}

enum class SetTest { Subset, Superset, Disjoint };

// Shared body of isSubsetOf, isSupersetOf and isDisjointFrom. Sizes settle some cases without
// calling into the other object; otherwise the answer starts as true and the first counterexample
// ends the walk.
bool SetPredicate(JSContext* aCx, unsigned aArgc, JS::Value* aVp, SetTest aTest) {
  NativeCall call{aArgc, aVp};
  JSObject* set = SetThis(aCx, aVp);
  if (!set) return false;
  RootedValue thisSet(aCx->runtime(), RootKind::Value, JS::ObjectValue(set));
  SetRecord record(aCx);
  if (!GetSetRecord(aCx, call.arg(0), &record)) return false;
  auto thisTable = [&]() { return SetObjectTable(thisSet.get().ToObjectOrNull()); };
  // Counted after GetSetRecord, whose property reads can run script that changes the receiver.
  double count = double(thisTable()->count());
  bool answer = true;
  // Subset has to check each key of the receiver, and Superset each key of the other side.
  // Disjoint gives the same answer from either side and walks the smaller one.
  bool walkThis = aTest == SetTest::Subset || (aTest == SetTest::Disjoint && count <= record.size);
  // A set of 4 keys cannot lie within one of 3, so no `has` call is made. The Superset test below
  // is the mirror image.
  if (aTest == SetTest::Subset && count > record.size) {
    call.setResult(JS::BooleanValue(false));
    return true;
  }
  if (aTest == SetTest::Superset && count < record.size) {
    call.setResult(JS::BooleanValue(false));
    return true;
  }
  if (walkThis) {
    // An empty receiver skips the loop and keeps the answer true: it is a subset of, and disjoint
    // from, whatever it is compared with.
    SetTable::Range range(thisTable());
    while (!range.empty()) {
      RootedValue key(aCx->runtime(), RootKind::Value, range.front().key);
      range.popFront();
      bool inOther = false;
      if (!RecordHas(aCx, record, key.get(), &inOther)) return false;
      if ((aTest == SetTest::Subset && !inOther) || (aTest == SetTest::Disjoint && inOther)) {
        answer = false;
        break;
      }
    }
  } else {
    bool ok = IterateRecordKeys(
        aCx, record,
        [&](const JS::Value& aValue, bool* aGoOn) {
          JS::Value key;
          if (!NormalizeHashableValue(aCx, aValue, &key)) return false;
          bool inThis = thisTable()->lookup(key) != nullptr;
          // {1,2}.isSupersetOf({1,9}) finds 1 and goes on, then misses 9, so the answer is false
          // and the walk stops. The `true` passed below has the other side's iterator closed at
          // that point.
          if ((aTest == SetTest::Superset && !inThis) || (aTest == SetTest::Disjoint && inThis)) {
            answer = false;
            *aGoOn = false;
          }
          return true;
        },
        true);
    if (!ok) return false;
  }
  call.setResult(JS::BooleanValue(answer));
  return true;
}

bool SetUnion(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetAlgebra(aCx, aArgc, aVp, SetOp::Union);
}
bool SetIntersection(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetAlgebra(aCx, aArgc, aVp, SetOp::Intersection);
}
bool SetDifference(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetAlgebra(aCx, aArgc, aVp, SetOp::Difference);
}
bool SetSymmetricDifference(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetAlgebra(aCx, aArgc, aVp, SetOp::SymmetricDifference);
}
bool SetIsSubsetOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetPredicate(aCx, aArgc, aVp, SetTest::Subset);
}
bool SetIsSupersetOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetPredicate(aCx, aArgc, aVp, SetTest::Superset);
}
bool SetIsDisjointFrom(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SetPredicate(aCx, aArgc, aVp, SetTest::Disjoint);
}

// Map.groupBy(items, callback): a Map from each callback result to the items that gave it.
bool MapGroupBy(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value items = call.arg(0);
  // Both arguments are checked before the iterable is touched, with the items first.
  if (items.IsNullOrUndefined()) {
    ReportValueError(aCx, JSMSG_NOT_ITERABLE, items);
    return false;
  }
  JS::Value callback = call.arg(1);
  if (!IsCallable(callback)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, callback);
    return false;
  }
  NativeObject* groups = NewCollection<MapTable>(aCx, &MapObjectClass, kProtoKeyMap, nullptr);
  if (!groups) return false;
  RootedValue groupsRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(groups));
  RootedValue callbackRoot(aCx->runtime(), RootKind::Value, callback);
  // Each group's items are appended to the array stored under the group's key.
  struct State {
    RootedValue* groups;
    RootedValue* callback;
    // A double, so that counting goes on past the 32-bit range.
    double index;
  } state{&groupsRoot, &callbackRoot, 0};
  auto step = [](JSContext* aCx2, const JS::Value& aItem, void* aData) -> bool {
    auto* s = static_cast<State*>(aData);
    RootedValue item(aCx2->runtime(), RootKind::Value, aItem);
    JS::Value args[2] = {aItem, DoubleValue(s->index)};
    // Gives the callback its index as an int32 where it fits, such as 0 or 2147483647; from
    // 2147483648 on the double is passed.
    if (args[1].IsDouble() && s->index <= INT32_MAX) args[1] = JS::Int32Value(int32_t(s->index));
    s->index += 1;
    JS::Value keyValue;
    if (!CallObject(aCx2, s->callback->get().ToObjectOrNull(), JS::UndefinedValue(), args, 2,
                    &keyValue)) {
      return false;
    }
    JS::Value key;
    // Groups follow Map key equality: results 0 and -0 share a group, as do NaN results.
    if (!NormalizeHashableValue(aCx2, keyValue, &key)) return false;
    RootedValue keyRoot(aCx2->runtime(), RootKind::Value, key);
    MapTable* table = MapObjectTable(s->groups->get().ToObjectOrNull());
    MapEntry* entry = table->lookup(key);
    if (!entry) {
      JSObject* list = NewArrayFromValues(aCx2, nullptr, 0);
      if (!list) return false;
      RootedValue listRoot(aCx2->runtime(), RootKind::Value, JS::ObjectValue(list));
      // Creating the array may have moved the map, so its table is fetched again through the root
      // rather than trusting the earlier pointer.
      table = MapObjectTable(s->groups->get().ToObjectOrNull());
      OrderedHashResult r =
          table->put(keyRoot.get(), [&](MapEntry& aNew, bool) { aNew.value = listRoot.get(); });
      if (r != OrderedHashResult::Ok) return ReportTableFailure(aCx2, r);
      NoteStoredValue(s->groups->get().ToObjectOrNull(), keyRoot.get());
      NoteStoredValue(s->groups->get().ToObjectOrNull(), listRoot.get());
      // Looked up afresh so that both paths reach the append with a valid entry pointer.
      entry = table->lookup(keyRoot.get());
    }
    // The stored values are arrays made just above, and the map is not given to script until
    // groupBy returns. That is why the value can be used as an array without a check.
    NativeObject* list = entry->value.ToObjectOrNull()->asNative();
    uint32_t length = ArrayLength(list);
    return DefineDataElement(aCx2, list, length, item.get(), AttrEnumerate);
  };
  if (!IterateValues(aCx, items, step, &state)) return false;
  call.setResult(groupsRoot.get());
  return true;
}

// ---- Class descriptions -----------------------------------------------------------------------

JSObject* CreateMapConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, MapConstructor, 0, aKey);
}
JSObject* CreateSetConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, SetConstructor, 0, aKey);
}
// Makes an ordinary object that inherits from Object.prototype and has the table-free prototype
// class, so it is not itself a Map.
JSObject* CreateMapPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &MapPrototypeClass, objectProto);
}
JSObject* CreateSetPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &SetPrototypeClass, objectProto);
}

// [Symbol.iterator] (and Set's keys) are the very function objects of entries (values).
bool AliasMethod(JSContext* aCx, JSObject* aPrototype, const char* aFrom, PropertyKey aTo) {
  // Rooted because making the atom and reading the property can allocate before the prototype is
  // used again.
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  JSAtom* name = Atomize(aCx, aFrom, strlen(aFrom));
  if (!name) return false;
  JS::Value function;
  if (!GetPropertyOfObject(aCx, aPrototype, PropertyKey::FromAtom(name), &function)) return false;
  // Attributes of 0 leave out AttrEnumerate, so the alias does not show up in for-in.
  return DefineDataPropertyById(aCx, proto.get().ToObjectOrNull(), aTo, function, 0);
}

// Has to run after the prototype's functions are defined, because it reads `entries` back from the
// prototype. HasDefaultIteration counts on this alias being the MapEntries native.
bool FinishMapInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  return AliasMethod(aCx, aPrototype, "entries", IteratorKey(aCx));
}

// `values` is the one real method; `keys` and [Symbol.iterator] are aliases of it, which is why
// kSetProtoFunctions has no `keys` entry. The prototype is rooted because the first alias may
// allocate before the second is made.
bool FinishSetInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  if (!AliasMethod(aCx, aPrototype, "values", IteratorKey(aCx))) return false;
  return AliasMethod(aCx, proto.get().ToObjectOrNull(), "values",
                     PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::keys]));
}

const JS::FunctionSpec kMapFunctions[] = {
    JS_FN_SPEC("groupBy", MapGroupBy, 2),
    JS_FN_SPEC_END,
};

// Gives the constructor its species getter. The empty PropertySpec at the end closes the list, as
// it does in the other property tables.
const JS::PropertySpec kMapStaticProperties[] = {
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)), SpeciesGetter),
    JS::PropertySpec{},
};

const JS::FunctionSpec kMapProtoFunctions[] = {
    JS_FN_SPEC("get", MapGet, 1),
    JS_FN_SPEC("has", MapHas, 1),
    JS_FN_SPEC("set", MapProtoSet, 2),
    JS_FN_SPEC("delete", MapDelete, 1),
    JS_FN_SPEC("keys", MapKeys, 0),
    JS_FN_SPEC("values", MapValues, 0),
    JS_FN_SPEC("clear", MapClear, 0),
    JS_FN_SPEC("forEach", MapForEach, 1),
    JS_FN_SPEC("getOrInsert", MapGetOrInsert, 2),
    JS_FN_SPEC("getOrInsertComputed", MapGetOrInsertComputed, 2),
    JS_FN_SPEC("entries", MapEntries, 0),
    JS_FN_SPEC_END,
};

// `size` is a getter on the prototype, so reading it on something other than a Map reports an
// error through MapThis instead of giving undefined.
const JS::PropertySpec kMapProtoProperties[] = {
    GetterSpec("size", MapSize),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)), "Map"),
    JS::PropertySpec{},
};

const JS::PropertySpec kSetStaticProperties[] = {
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)), SpeciesGetter),
    JS::PropertySpec{},
};

// The number in each row is the function's `length` seen by script, not a check on the arguments
// passed.
const JS::FunctionSpec kSetProtoFunctions[] = {
    JS_FN_SPEC("has", SetHas, 1),
    JS_FN_SPEC("add", SetProtoAdd, 1),
    JS_FN_SPEC("delete", SetDelete, 1),
    JS_FN_SPEC("entries", SetEntries, 0),
    JS_FN_SPEC("clear", SetClear, 0),
    JS_FN_SPEC("forEach", SetForEach, 1),
    JS_FN_SPEC("union", SetUnion, 1),
    JS_FN_SPEC("difference", SetDifference, 1),
    JS_FN_SPEC("intersection", SetIntersection, 1),
    JS_FN_SPEC("symmetricDifference", SetSymmetricDifference, 1),
    JS_FN_SPEC("isSubsetOf", SetIsSubsetOf, 1),
    JS_FN_SPEC("isSupersetOf", SetIsSupersetOf, 1),
    JS_FN_SPEC("isDisjointFrom", SetIsDisjointFrom, 1),
    JS_FN_SPEC("values", SetValues, 0),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kSetProtoProperties[] = {
    GetterSpec("size", SetSize),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)), "Set"),
    JS::PropertySpec{},
};

}  // namespace

// Ties the pieces together for class setup: the two create functions, static functions and
// properties, prototype functions and properties, then the finishing step that needs the prototype
// functions in place.
const StandardClassSpec kMapClassSpec = {
    CreateMapConstructor, CreateMapPrototype,  kMapFunctions, kMapStaticProperties,
    kMapProtoFunctions,   kMapProtoProperties, FinishMapInit, 0};
// The null entry is the list of static functions: Set has none, while Map has groupBy.
const StandardClassSpec kSetClassSpec = {
    CreateSetConstructor, CreateSetPrototype,  nullptr,       kSetStaticProperties,
    kSetProtoFunctions,   kSetProtoProperties, FinishSetInit, 0};

}  // namespace js

// ---- Embedding functions -----------------------------------------------------------------------

namespace JS {

namespace {

// Guards the table casts of the embedding functions. A wrong class trips a release assertion
// rather than reporting a script error, so callers have to unwrap and check the object beforehand.
JSObject* RequireTable(JSObject* aObject, const js::JSClass* aClass) {
  HLV_RELEASE_ASSERT(aObject->getClass() == aClass, "unwrapped->is<TableObject>()");
  return aObject;
}

}  // namespace

// Makes an empty Map with the current realm's standard prototype, without going through the script
// constructor. Returns null after reporting a failure.
JSObject* CreateMapObject(JSContext* aCx) {
  return js::NewCollection<js::MapTable>(aCx, &js::MapObjectClass, js::kProtoKeyMap, nullptr);
}

uint32_t MapObjectSize(JSContext*, JSObject* aMap) {
  return js::MapObjectTable(RequireTable(aMap, &js::MapObjectClass))->count();
}

// The result is undefined both for a missing key and for a stored undefined; MapObjectHas
// separates the two. False means that normalising the key failed, not that the key is absent.
bool MapObjectGet(JSContext* aCx, JSObject* aMap, const Value& aKey, Value* aValue) {
  Value key;
  if (!js::NormalizeHashableValue(aCx, aKey, &key)) return false;
  js::MapEntry* entry = js::MapObjectTable(RequireTable(aMap, &js::MapObjectClass))->lookup(key);
  *aValue = entry ? entry->value : UndefinedValue();
  return true;
}

bool MapObjectHas(JSContext* aCx, JSObject* aMap, const Value& aKey, bool* aFound) {
  Value key;
  if (!js::NormalizeHashableValue(aCx, aKey, &key)) return false;
  *aFound = js::MapObjectTable(RequireTable(aMap, &js::MapObjectClass))->lookup(key) != nullptr;
  return true;
}

// Stores through the same helper as Map.prototype.set, without looking up a `set` method, so
// script overrides are not consulted.
bool MapObjectSet(JSContext* aCx, JSObject* aMap, const Value& aKey, const Value& aValue) {
  return js::MapSetEntry(aCx, RequireTable(aMap, &js::MapObjectClass), aKey, aValue);
}

// The return value tells whether the operation worked; whether an entry was there to delete is
// given in *aRemoved.
bool MapObjectDelete(JSContext* aCx, JSObject* aMap, const Value& aKey, bool* aRemoved) {
  Value key;
  if (!js::NormalizeHashableValue(aCx, aKey, &key)) return false;
  *aRemoved = js::MapObjectTable(RequireTable(aMap, &js::MapObjectClass))->remove(key);
  return true;
}

bool MapObjectClear(JSContext*, JSObject* aMap) {
  js::MapObjectTable(RequireTable(aMap, &js::MapObjectClass))->clear();
  return true;
}

namespace {
// Shared by the three functions below: makes the iterator and writes it to *aOut, which is left
// untouched on failure.
bool MapIteratorOut(JSContext* aCx, JSObject* aMap, js::TableIterationKind aKind, Value* aOut) {
  JSObject* iterator = js::CreateMapIterator(aCx, RequireTable(aMap, &js::MapObjectClass), aKind);
  if (!iterator) return false;
  *aOut = ObjectValue(iterator);
  return true;
}
bool SetIteratorOut(JSContext* aCx, JSObject* aSet, js::TableIterationKind aKind, Value* aOut) {
  JSObject* iterator = js::CreateSetIterator(aCx, RequireTable(aSet, &js::SetObjectClass), aKind);
  if (!iterator) return false;
  *aOut = ObjectValue(iterator);
  return true;
}
}  // namespace

bool MapObjectKeys(JSContext* aCx, JSObject* aMap, Value* aIterator) {
  return MapIteratorOut(aCx, aMap, js::TableIterationKind::Keys, aIterator);
}
bool MapObjectValues(JSContext* aCx, JSObject* aMap, Value* aIterator) {
  return MapIteratorOut(aCx, aMap, js::TableIterationKind::Values, aIterator);
}
bool MapObjectEntries(JSContext* aCx, JSObject* aMap, Value* aIterator) {
  return MapIteratorOut(aCx, aMap, js::TableIterationKind::Entries, aIterator);
}

// Runs the same live walk as Map.prototype.forEach, so the callback may change the map. A failing
// callback ends the walk with false.
bool MapObjectForEach(JSContext* aCx, JSObject* aMap, const Value& aCallback, const Value& aThis) {
  return js::ForEachEntry(aCx, aMap, js::MapObjectTable(RequireTable(aMap, &js::MapObjectClass)),
                          aCallback, aThis);
}

// Appends key and value alternately, so {a→1, b→2} adds a, 1, b, 2 behind whatever aOut already
// holds. No script runs. On failure aOut keeps what was appended so far, possibly a key without
// its value.
bool MapObjectCollectEntries(JSContext* aCx, JSObject* aMap, js::EngineVector<Value, 8>* aOut) {
  bool ok = true;
  js::MapObjectTable(RequireTable(aMap, &js::MapObjectClass))->forEachLive([&](js::MapEntry& e) {
    // After the first failed append the remaining entries are skipped, and the error is reported
    // once, after the walk.
    if (ok && (!aOut->Append(e.key) || !aOut->Append(e.value))) ok = false;
  });
  if (!ok) aCx->ReportOutOfMemory();
  return ok;
}

JSObject* CreateSetObject(JSContext* aCx) {
  return js::NewCollection<js::SetTable>(aCx, &js::SetObjectClass, js::kProtoKeySet, nullptr);
}

uint32_t SetObjectSize(JSContext*, JSObject* aSet) {
  return js::SetObjectTable(RequireTable(aSet, &js::SetObjectClass))->count();
}

bool SetObjectHas(JSContext* aCx, JSObject* aSet, const Value& aKey, bool* aFound) {
  Value key;
  if (!js::NormalizeHashableValue(aCx, aKey, &key)) return false;
  *aFound = js::SetObjectTable(RequireTable(aSet, &js::SetObjectClass))->lookup(key) != nullptr;
  return true;
}

// Adds through the table directly, as Set.prototype.add does, and does not look up a
// script-defined `add`.
bool SetObjectAdd(JSContext* aCx, JSObject* aSet, const Value& aKey) {
  return js::SetAddKey(aCx, RequireTable(aSet, &js::SetObjectClass), aKey);
}

bool SetObjectDelete(JSContext* aCx, JSObject* aSet, const Value& aKey, bool* aRemoved) {
  Value key;
  if (!js::NormalizeHashableValue(aCx, aKey, &key)) return false;
  *aRemoved = js::SetObjectTable(RequireTable(aSet, &js::SetObjectClass))->remove(key);
  return true;
}

bool SetObjectClear(JSContext*, JSObject* aSet) {
  js::SetObjectTable(RequireTable(aSet, &js::SetObjectClass))->clear();
  return true;
}

// Uses the Values kind on purpose: a set's keys are its values, and script's `keys` is likewise an
// alias of `values`.
bool SetObjectKeys(JSContext* aCx, JSObject* aSet, Value* aIterator) {
  return SetIteratorOut(aCx, aSet, js::TableIterationKind::Values, aIterator);
}
bool SetObjectValues(JSContext* aCx, JSObject* aSet, Value* aIterator) {
  return SetIteratorOut(aCx, aSet, js::TableIterationKind::Values, aIterator);
}
bool SetObjectEntries(JSContext* aCx, JSObject* aSet, Value* aIterator) {
  return SetIteratorOut(aCx, aSet, js::TableIterationKind::Entries, aIterator);
}

// The callback receives the key twice and then the set, as with Set.prototype.forEach.
bool SetObjectForEach(JSContext* aCx, JSObject* aSet, const Value& aCallback, const Value& aThis) {
  return js::ForEachEntry(aCx, aSet, js::SetObjectTable(RequireTable(aSet, &js::SetObjectClass)),
                          aCallback, aThis);
}

// Appends one value per live key, with no script run. As with the map version, a failure leaves
// the keys appended so far in aOut.
bool SetObjectCollectKeys(JSContext* aCx, JSObject* aSet, js::EngineVector<Value, 8>* aOut) {
  bool ok = true;
  js::SetObjectTable(RequireTable(aSet, &js::SetObjectClass))->forEachLive([&](js::SetEntry& e) {
    if (ok && !aOut->Append(e.key)) ok = false;
  });
  if (!ok) aCx->ReportOutOfMemory();
  return ok;
}

}  // namespace JS

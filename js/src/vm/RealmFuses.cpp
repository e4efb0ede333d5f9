/*
 * Keeps a realm's fuses in step with the built-in objects they describe. A property or prototype
 * change enters through NoteRealmFuseWatchedChange, which matches the object and key to a fuse
 * index and hands it to PopRealmFuse; the cascade there marks the fuse and those resting on it,
 * invalidates dependent compilations, and the fast-path words are refreshed last.
 * CheckRealmFuseInvariant works the other way, testing a fuse's claim against the objects or the
 * fuses beneath it. The watch has to run before the change is applied, because it recognises
 * objects and existing properties by their old state.
 */
#include "js/src/vm/RealmFuses.h"

#include <stdio.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SelfHosting.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// Filled by position: the macro drops aIndex, so the entries of FOR_EACH_REALM_FUSE must stay in
// index order for kRealmFuseNames[N] to name fuse N.
const char* const kRealmFuseNames[kRealmFuseCount] = {
#define REALM_FUSE_NAME(aIndex, aName, aKind) aName,
    FOR_EACH_REALM_FUSE(REALM_FUSE_NAME)
#undef REALM_FUSE_NAME
};

// Touches neither the dependent scripts nor the fast-path words. A pop that must reach those goes
// through PopRealmFuse.
void RealmFuse::Pop(JSContext*) { word = kPoppedFuseWord; }

void RealmFuse::AssertInvariant(JSContext* aCx) {
  // A popped fuse promises nothing, so its invariant is not tested.
  if (!intact() || CheckInvariant(aCx)) return;
  fprintf(stderr, "Fuse %s failed invariant check\n", Name());
  HLV_CRASH("Failed invariant check");
}

bool InvalidatingRealmFuse::AddDependentScript(JSContext* aCx, const FuseDependent& aScript) {
  // The set is looked up in the current realm but keyed by this fuse, so the context must be in
  // the realm that owns the fuse. Failing to get the set and failing to add the key both give
  // false.
  FuseDependencySet* set =
      GetOrCreateFuseDependencySet(CurrentRealm(aCx)->fuses.dependentScripts, this);
  return set && AddFuseDependentKey(set->keys, aScript);
}

RealmFuse& RealmFuses::get(size_t aIndex) {
  switch (aIndex) {
#define REALM_FUSE_CASE(aIndex, aName, aKind) \
  case aIndex:                                \
    return fuse##aIndex;
    FOR_EACH_REALM_FUSE(REALM_FUSE_CASE)
#undef REALM_FUSE_CASE
  }
  // Indexes 0 to 21 have all returned from the switch, so only an out-of-range index gets here and
  // fails the assertion; the return below merely satisfies the signature.
  HLV_RELEASE_ASSERT(aIndex < kRealmFuseCount);
  return fuse0;
}

void RealmFuses::syncFastPathWords() {
  // The words have the opposite sense of intact(): 0 means the fast path may be taken, 1 that its
  // fuse has popped. Their zero defaults therefore match a fresh set of fuses.
  optimizeGetIterator = fuse0.intact() ? 0 : 1;
  optimizeArrayIteratorPrototype = fuse2.intact() ? 0 : 1;
  optimizeMapObjectIterator = fuse16.intact() ? 0 : 1;
  optimizeSetObjectIterator = fuse17.intact() ? 0 : 1;
}

namespace {

constexpr int kUseCounterOptimizeGetIterator = 5;
constexpr int kUseCounterOptimizeArraySpecies = 11;
constexpr int kUseCounterOptimizePromiseLookup = 12;

void ReportUseCounter(JSContext* aCx, int aCounter) {
  JSRuntime* runtime = aCx->runtime();
  Realm* realm = CurrentRealm(aCx);
  if (runtime->useCounterCallback && realm && realm->global) {
    runtime->useCounterCallback(realm->global, aCounter);
  }
}

// The invalidating pop: only an intact fuse is popped and its dependents invalidated.
void InvalidatingPop(JSContext* aCx, RealmFuses& aFuses, RealmFuse& aFuse) {
  // Fuse 1 comes here on each pop of fuses 0 and 2 to 9; the early return keeps later ones from
  // invalidating the same scripts again.
  if (!aFuse.intact()) return;
  // Marked before the invalidation, so whatever reads the fuse during it already sees it popped.
  aFuse.word = kPoppedFuseWord;
  for (FuseDependencySet& set : aFuses.dependentScripts) set.InvalidateForFuse(aCx, &aFuse);
}

// The shared tail of the iterator cascades: fuse 1 rests on fuse 0, so both go together. The
// counter is reported on each call, also when fuse 0 had popped earlier.
void PopGetIterator(JSContext* aCx, RealmFuses& aFuses) {
  aFuses.fuse0.Pop(aCx);
  InvalidatingPop(aCx, aFuses, aFuses.fuse1);
  ReportUseCounter(aCx, kUseCounterOptimizeGetIterator);
}

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(Name(aCx, aIndex));
}
PropertyKey SymbolKey(JSContext* aCx, WellKnownSymbolCode aCode) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aCode));
}

// Null without a global, without a prototype in the slot or for a non-native one. The invariant
// checks take null as holding, since there is no object yet whose change could break them.
NativeObject* Prototype(JSContext* aCx, uint32_t aKey) {
  Realm* realm = CurrentRealm(aCx);
  if (!realm || !realm->global) return nullptr;
  JSObject* proto = GlobalPrototypeSlot(realm->global, aKey);
  return proto && proto->isNative() ? proto->asNative() : nullptr;
}
NativeObject* Constructor(JSContext* aCx, uint32_t aKey) {
  Realm* realm = CurrentRealm(aCx);
  if (!realm || !realm->global) return nullptr;
  JSObject* ctor = GlobalConstructorSlot(realm->global, aKey);
  return ctor && ctor->isNative() ? ctor->asNative() : nullptr;
}

// The own property of aHolder: found at all, and its data value (undefined for accessors and
// custom data properties, which *aIsData reports as false).
bool OwnProperty(JSContext* aCx, NativeObject* aHolder, PropertyKey aKey, bool* aIsData,
                 JS::Value* aValue, JSObject** aGetter = nullptr) {
  PropertyResult prop;
  // An unanswered lookup, an absent property and one that is not a native property look alike to
  // the caller, so the checks built on this fail rather than assume the built-in is in place.
  if (!NativeLookupOwnPropertyPure(aCx, aHolder, aKey, &prop) ||
      prop.kind != PropertyResult::Kind::NativeProperty) {
    return false;
  }
  *aIsData = prop.info.isDataProperty();
  *aValue = *aIsData ? aHolder->getSlot(prop.info.slot()) : JS::UndefinedValue();
  // Written only for accessors, so the caller must set its getter to null first, as SpeciesCheck
  // does. The slot of an accessor holds the getter and setter pair, not a value.
  if (aGetter && prop.info.isAccessorProperty()) {
    auto* pair = static_cast<GetterSetter*>(aHolder->getSlot(prop.info.slot()).ToPrivateGCThing());
    *aGetter = pair ? pair->getter : nullptr;
  }
  return true;
}

// Another realm's copy of a built-in is a different function, so the function's realm must equal
// the holder's.
bool SameRealmFunction(const JSObject* aHolder, const JS::Value& aValue) {
  return aValue.IsObject() && IsFunctionObject(aValue.ToObjectOrNull()) &&
         JS::GetObjectRealmOrNull(aValue.ToObjectOrNull()) ==
             JS::GetObjectRealmOrNull(const_cast<JSObject*>(aHolder));
}

// A data property holding the realm's self-hosted aName.
bool HoldsSelfHosted(JSContext* aCx, NativeObject* aHolder, PropertyKey aKey, uint32_t aName) {
  bool isData;
  JS::Value value;
  if (!OwnProperty(aCx, aHolder, aKey, &isData, &value)) return false;
  return isData && SameRealmFunction(aHolder, value) &&
         IsSelfHostedFunctionWithName(value, Name(aCx, aName));
}

// A data property holding a built-in native of the realm.
bool HoldsNative(JSContext* aCx, NativeObject* aHolder, PropertyKey aKey) {
  bool isData;
  JS::Value value;
  if (!OwnProperty(aCx, aHolder, aKey, &isData, &value)) return false;
  return isData && SameRealmFunction(aHolder, value) &&
         !FunctionIsInterpreted(value.ToObjectOrNull());
}

bool HasNoOwn(JSContext* aCx, NativeObject* aHolder, PropertyKey aKey) {
  // With no holder there is nothing that could carry the property.
  if (!aHolder) return true;
  PropertyResult prop;
  // A lookup that cannot be answered counts as holding.
  if (!NativeLookupOwnPropertyPure(aCx, aHolder, aKey, &prop)) return true;
  return !prop.found();
}

// %ArrayIteratorPrototype% is known by what it holds: "next" is the realm's self-hosted
// ArrayIteratorNext.
bool IsArrayIteratorPrototype(JSContext* aCx, NativeObject* aObject) {
  return HoldsSelfHosted(aCx, aObject, NameKey(aCx, cn::next), cn::ArrayIteratorNext);
}

// Species lookup goes from the prototype's "constructor" to that constructor's Symbol.species, so
// both steps must be untouched: the first a data property holding the realm's own constructor, the
// second an accessor whose getter is the named self-hosted function. A missing prototype passes,
// but a prototype without its constructor fails.
bool SpeciesCheck(JSContext* aCx, uint32_t aKey, uint32_t aGetterName) {
  NativeObject* proto = Prototype(aCx, aKey);
  if (!proto) return true;
  NativeObject* ctor = Constructor(aCx, aKey);
  bool isData;
  JS::Value value;
  if (!ctor || !OwnProperty(aCx, proto, NameKey(aCx, cn::constructor), &isData, &value) ||
      !isData || !value.IsObject() || value.ToObjectOrNull() != ctor) {
    return false;
  }
  JSObject* getter = nullptr;
  if (!OwnProperty(aCx, ctor, SymbolKey(aCx, WellKnownSymbolCode::species), &isData, &value,
                   &getter) ||
      !getter) {
    return false;
  }
  return SameRealmFunction(ctor, JS::ObjectValue(getter)) &&
         IsSelfHostedFunctionWithName(JS::ObjectValue(getter), Name(aCx, aGetterName));
}

// The fuses of the collections' iterators and adders: the prototype's Symbol.iterator (no
// name) or named method holds the built-in native.
struct CollectionFuse {
  size_t fuse;
  uint32_t protoKey;
  bool iterator;
  uint32_t name;
};
// Read in both directions: the invariant check finds a row by fuse index, the watch by holder and
// key. For example, a change of an existing Set.prototype.add matches row 19, while the same key
// on WeakSet.prototype matches row 21.
constexpr CollectionFuse kCollectionFuses[] = {
    {16, kProtoKeyMap, true, 0},
    {17, kProtoKeySet, true, 0},
    {18, kProtoKeyMap, false, cn::set},
    {19, kProtoKeySet, false, cn::add},
    {20, kProtoKeyWeakMap, false, cn::set},
    {21, kProtoKeyWeakSet, false, cn::add},
};
PropertyKey CollectionFuseKey(JSContext* aCx, const CollectionFuse& aFuse) {
  return aFuse.iterator ? SymbolKey(aCx, WellKnownSymbolCode::iterator) : NameKey(aCx, aFuse.name);
}

}  // namespace

namespace detail {

// Needs a context that is in a realm. It only reads, and leaves popping or crashing to the caller.
bool CheckRealmFuseInvariant(JSContext* aCx, size_t aIndex) {
  RealmFuses& fuses = CurrentRealm(aCx)->fuses;
  // %ArrayIteratorPrototype% is not reachable from the global: its checks hold until the
  // global keeps it.
  NativeObject* arrayIterProto = nullptr;
  NativeObject* iterProto = Prototype(aCx, kProtoKeyIterator);
  NativeObject* objectProto = Prototype(aCx, kProtoKeyObject);
  switch (aIndex) {
    case 0:
      // Fuses 0, 1 and 2 stand for other fuses, so their check reads flags instead of objects. It
      // stays true only while every pop of an underlying fuse also pops these, which the cascade
      // below takes care of.
      return fuses.fuse2.intact() && fuses.fuse3.intact();
    case 1:
      // The zone's table of optimised get-iterator sites comes with the optimising compiler;
      // until then it holds no entry.
      return fuses.fuse0.intact();
    case 2:
      for (size_t i = 4; i <= 9; ++i) {
        if (!fuses.get(i).intact()) return false;
      }
      return true;
    case 3: {
      NativeObject* arrayProto = Prototype(aCx, kProtoKeyArray);
      return !arrayProto ||
             HoldsSelfHosted(aCx, arrayProto, SymbolKey(aCx, WellKnownSymbolCode::iterator),
                             cn::dollar_ArrayValues);
    }
    case 4:
      return !arrayIterProto ||
             HoldsSelfHosted(aCx, arrayIterProto, NameKey(aCx, cn::next), cn::ArrayIteratorNext);
    case 5:
      return HasNoOwn(aCx, arrayIterProto, NameKey(aCx, cn::return_));
    case 6:
      return HasNoOwn(aCx, iterProto, NameKey(aCx, cn::return_));
    case 7:
      if (!arrayIterProto) return true;
      if (!iterProto) HLV_CRASH("Can we have the array iter proto without the iterator proto?");
      return arrayIterProto->staticPrototype() == iterProto;
    case 8:
      return !iterProto || iterProto->staticPrototype() == objectProto;
    case 9:
      return HasNoOwn(aCx, objectProto, NameKey(aCx, cn::return_));
    case 10:
      return SpeciesCheck(aCx, kProtoKeyArray, cn::dollar_ArraySpecies);
    case 11:
      return SpeciesCheck(aCx, kProtoKeyArrayBuffer, cn::dollar_ArrayBufferSpecies);
    case 12:
      return SpeciesCheck(aCx, kProtoKeySharedArrayBuffer, cn::dollar_SharedArrayBufferSpecies);
    default:
      for (const CollectionFuse& c : kCollectionFuses) {
        if (c.fuse != aIndex) continue;
        NativeObject* proto = Prototype(aCx, c.protoKey);
        return !proto || HoldsNative(aCx, proto, CollectionFuseKey(aCx, c));
      }
      // The typed-array, Promise and RegExp checks come with those classes' realm data.
      return true;
  }
}

// Each case pops the named fuse first and then what rests on it. Index 6, for example, marks fuse
// 6, then fuse 2, then fuses 0 and 1, and reports the get-iterator counter. Index 3 leaves fuse 2
// intact, because only fuse 0 rests on it. A new dependency between fuses needs its step here as
// well as in CheckRealmFuseInvariant.
void PopRealmFuseWithCascade(JSContext* aCx, RealmFuses& aFuses, size_t aIndex) {
  switch (aIndex) {
    case 0:
      PopGetIterator(aCx, aFuses);
      return;
    case 2:
    case 3:
      aFuses.get(aIndex).word = kPoppedFuseWord;
      PopGetIterator(aCx, aFuses);
      return;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      aFuses.get(aIndex).word = kPoppedFuseWord;
      aFuses.fuse2.word = kPoppedFuseWord;
      PopGetIterator(aCx, aFuses);
      return;
    case 10:
      InvalidatingPop(aCx, aFuses, aFuses.fuse10);
      ReportUseCounter(aCx, kUseCounterOptimizeArraySpecies);
      return;
    case 1:
    case 13:
    case 15:
      InvalidatingPop(aCx, aFuses, aFuses.get(aIndex));
      return;
    case 14:
      aFuses.fuse14.Pop(aCx);
      ReportUseCounter(aCx, kUseCounterOptimizePromiseLookup);
      return;
    default:
      // Fuses 11, 12 and 16 to 21 come here: none has dependent scripts or another fuse resting on
      // it.
      aFuses.get(aIndex).Pop(aCx);
      return;
  }
}

}  // namespace detail

void PopRealmFuse(JSContext* aCx, size_t aIndex) {
  RealmFuses& fuses = CurrentRealm(aCx)->fuses;
  fuses.get(aIndex).PopWithCascade(aCx, fuses);
  // Synced after the cascade because one pop can change several words: popping fuse 4 also pops 2
  // and 0, so both optimizeArrayIteratorPrototype and optimizeGetIterator become 1.
  fuses.syncFastPathWords();
}

void NoteRealmFuseWatchedChange(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                bool aProtoChange) {
  JSRuntime* runtime = aCx->runtime();
  // The keys below are built from these two tables, so a change made before they exist cannot be
  // matched.
  if (!runtime->commonNames || !runtime->wellKnownSymbols) return;
  PropertyKey iterator = SymbolKey(aCx, WellKnownSymbolCode::iterator);
  PropertyKey species = SymbolKey(aCx, WellKnownSymbolCode::species);
  PropertyKey returnKey = NameKey(aCx, cn::return_);
  PropertyKey nextKey = NameKey(aCx, cn::next);
  PropertyKey constructorKey = NameKey(aCx, cn::constructor);
  PropertyKey setKey = NameKey(aCx, cn::set);
  PropertyKey addKey = NameKey(aCx, cn::add);
  // A quick way out for keys no fuse watches, before the realm is looked up. A fuse that watches
  // another key must add it here, or its changes never get further. For a prototype change the key
  // is ignored.
  if (!aProtoChange && aKey != iterator && aKey != species && aKey != returnKey &&
      aKey != nextKey && aKey != constructorKey && aKey != setKey && aKey != addKey) {
    return;
  }
  Realm* realm = JS::GetObjectRealmOrNull(aObject);
  // While the global is being made, its built-ins are still being defined, and that must not count
  // as breaking them.
  if (!realm || !realm->global || realm->initializingGlobal) return;
  NativeObject* global = realm->global;
  // The fuses are the realm's whose object changes.
  AutoRealm entered(aCx, realm);
  // PopRealmFuse works on the current realm, hence the realm entered above. Testing the fuse first
  // keeps a repeated change from running the cascade and reporting its counter again.
  auto popIfIntact = [&](size_t aIndex) {
    if (realm->fuses.get(aIndex).intact()) PopRealmFuse(aCx, aIndex);
  };
  bool isArrayIterProto = IsArrayIteratorPrototype(aCx, aObject);
  JSObject* iterProto = GlobalPrototypeSlot(global, kProtoKeyIterator);
  if (aProtoChange) {
    if (isArrayIterProto) popIfIntact(7);
    if (aObject == iterProto) popIfIntact(8);
    return;
  }
  // Handled before the test for an existing property, because these fuses claim absence: the very
  // first definition of "return" on Object.prototype breaks fuse 9.
  if (aKey == returnKey) {
    if (isArrayIterProto) popIfIntact(5);
    if (aObject == iterProto) popIfIntact(6);
    if (aObject == GlobalPrototypeSlot(global, kProtoKeyObject)) popIfIntact(9);
    return;
  }
  // The other fuses watch a property's value: its first definition breaks nothing.
  if (HasNoOwn(aCx, aObject, aKey)) return;
  if (aObject == GlobalPrototypeSlot(global, kProtoKeyArray)) {
    if (aKey == iterator) popIfIntact(3);
    if (aKey == constructorKey) popIfIntact(10);
    return;
  }
  if (isArrayIterProto && aKey == nextKey) {
    popIfIntact(4);
    return;
  }
  // Symbol.species sits on the constructor, not the prototype, yet guards the same fuse as a
  // change of Array.prototype.constructor.
  if (aKey == species && aObject == GlobalConstructorSlot(global, kProtoKeyArray)) {
    popIfIntact(10);
    return;
  }
  for (const CollectionFuse& c : kCollectionFuses) {
    if (aKey == CollectionFuseKey(aCx, c) && aObject == GlobalPrototypeSlot(global, c.protoKey)) {
      popIfIntact(c.fuse);
    }
  }
}

// Until the hook is set, property changes do not reach the fuses through it, so it has to be
// installed before script can alter built-ins.
void InstallRealmFuseWatch() { SetRealmFuseWatchHook(NoteRealmFuseWatchedChange); }

}  // namespace js

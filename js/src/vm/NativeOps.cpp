/*
 * Carries out property lookup, read, write, define and delete on objects, and name lookup on
 * environment chains. Own lookups on native objects meet in LookupOwnCommon, which tries indexed
 * element hooks, dense elements, the property map and last the class's resolve hook; callers then
 * act on the kind in the PropertyResult. Objects that are not native go to one installed table of
 * operations, and classes can register hooks, so registration has to come before use. A false
 * return means an error or, in the effect-free forms, that no answer can be given; a refused
 * operation is told through ObjectOpResult instead.
 */
#include "js/src/vm/NativeOps.h"

#include <string.h>

#include "js/src/vm/CStringUtils.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ObjectFuse.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// The (object, key) pairs whose resolve hook runs on this thread, innermost first.
struct ResolvingEntry {
  // Entries live in the stack frames of LookupOwnCommon, so each one must be unlinked before its
  // frame returns, also when the hook fails.
  NativeObject* object;
  PropertyKey key;
  ResolvingEntry* next;
};
// Head of this thread's list; null while no resolve hook is running.
thread_local ResolvingEntry* tResolving = nullptr;

// Matches object and key together: while a hook resolves "x" on an object, a nested lookup of "y"
// on the same object may still run the hook, but a nested lookup of "x" may not.
bool IsResolving(NativeObject* aObject, PropertyKey aKey) {
  for (ResolvingEntry* entry = tResolving; entry; entry = entry->next) {
    if (entry->object == aObject && entry->key == aKey) return true;
  }
  return false;
}

// Before handing an operation to a hook or a callee: beyond the stack limit "too much recursion".
[[nodiscard]] bool CheckRecursion(JSContext* aCx) {
  // Without a known stack base there is no limit to measure against, so the call goes ahead.
  // Otherwise the address of a local stands for the current stack depth.
  if (!aCx->HasNativeStackBase()) return true;
  int marker;
  if (aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm())) {
    return true;
  }
  aCx->ReportOverRecursed();
  return false;
}

// Goes through the class's call hook, so being callable is a property of the class here. A callee
// without the hook is reported with its class name. The callee must not be null; callers test for
// a missing getter or setter first.
bool CallFunction(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis, const JS::Value* aArgs,
                  uint32_t aArgc, JS::Value* aResult) {
  if (!CheckRecursion(aCx)) return false;
  const JSClass* clasp = aCallee->getClass();
  if (!clasp->cOps || !clasp->cOps->call) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, clasp->name);
  }
  return clasp->cOps->call(aCx, aCallee, aThis, aArgs, aArgc, aResult);
}

// A data slot of a fused object is about to change value.
void NotePropertyValueChange(JSContext* aCx, NativeObject* aObject, PropertyInfo aInfo) {
  // The shape flag is tested first so that objects without a fuse pay for no map lookup. A zone
  // without a fuse map, or an object without an entry in it, has nobody to tell.
  if (!aObject->hasFlag(kObjectFlagHasObjectFuse)) return;
  ShapeZone* shapes = aCx->Zone()->shapeZone;
  if (!shapes || !shapes->objectFuses) return;
  if (ObjectFuse* fuse = shapes->objectFuses->get(aObject)) {
    fuse->handlePropertyValueChange(aCx, aInfo);
  }
}

bool IsArray(const NativeObject* aObject) {
  return IsArrayClass(aObject->shape()->getObjectClass());
}

// Null while the runtime has no common names table; IsLengthKey then compares characters instead.
JSAtom* LengthAtom(JSContext* aCx) {
  return aCx->runtime()->commonNames ? aCx->runtime()->commonNames[cn::length] : nullptr;
}

// With the common names in place, identity of the atom decides. Before that the test falls back to
// six Latin-1 characters spelling the word, so array lengths are recognized either way.
bool IsLengthKey(JSContext* aCx, PropertyKey aKey) {
  if (!aKey.isAtom()) return false;
  if (JSAtom* length = LengthAtom(aCx)) return aKey.toAtom() == length;
  JSAtom* atom = aKey.toAtom();
  return atom->Length() == 6 && atom->HasLatin1Chars() &&
         memcmp(atom->Latin1Chars(), "length", 6) == 0;
}

enum class RecursionCheck : bool { No, Yes };

// The one own-property lookup for native objects. True with nothing found means the property is
// absent, and the stop field then says whether a prototype walk must end here. False means an
// error, or with aPure that a resolve hook would have to run. aCx may be null only with aPure,
// since the hook path uses it.
bool LookupOwnCommon(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                     PropertyResult* aResult, bool aPure,
                     RecursionCheck aCheck = RecursionCheck::Yes) {
  *aResult = PropertyResult();
  // This comes before all other storage: once the hooks claim a key, neither the property map nor
  // the prototype chain may answer for it. An index outside the elements is therefore not merely
  // absent but sets OutOfRange, which makes the callers stop walking.
  if (const IndexedElementHooks* indexed = IndexedElementHooksFor(aObject->getClass())) {
    int64_t element;
    if (indexed->classify(aObject, aKey, &element)) {
      if (element >= 0) {
        aResult->kind = PropertyResult::Kind::IndexedElement;
        aResult->elementIndex = uint64_t(element);
      } else {
        aResult->stop = PropertyResult::Stop::OutOfRange;
      }
      return true;
    }
  }
  // Integer keys may live in the dense elements or in the property map. A hole or an index past
  // the initialized length is no answer yet, so the lookup goes on to the map.
  if (aKey.isInt()) {
    uint32_t index = aKey.toInt();
    if (index < aObject->getDenseInitializedLength()) {
      const JS::Value& element = aObject->getDenseElement(index);
      if (!IsHole(element)) {
        // The hole is the only magic value allowed among dense elements. Meeting another one
        // crashes here rather than handing it out as an ordinary value.
        if (IsMagic(element)) HLV_CRASH("HLV_RELEASE_ASSERT(whyMagic() == why)");
        aResult->kind = PropertyResult::Kind::Dense;
        aResult->denseIndex = index;
        return true;
      }
    }
  }
  uint32_t entry;
  // Without a context the lookup must use the form that takes none; with one, the pure lookup
  // shares the ordinary shape lookup.
  PropMap* map = aPure && !aCx ? aObject->shape()->lookupPure(aKey, &entry)
                               : aObject->shape()->lookup(aCx, aKey, &entry);
  if (map) {
    aResult->kind = PropertyResult::Kind::NativeProperty;
    aResult->info = map->getPropertyInfo(entry);
    return true;
  }
  // The hook is asked only after the elements and the map have missed, so properties already
  // defined on the object never reach it.
  auto resolve = aObject->getClass()->resolveHook();
  if (!resolve) return true;
  if (aPure) return false;
  // The hook for this very pair is already running further out. Calling it again would recurse
  // without end, so the property counts as absent and the walk stops.
  if (IsResolving(aObject, aKey)) {
    aResult->stop = PropertyResult::Stop::Resolving;
    return true;
  }
  if (aCheck == RecursionCheck::Yes && !CheckRecursion(aCx)) return false;
  ResolvingEntry resolving{aObject, aKey, tResolving};
  tResolving = &resolving;
  // The hook runs in the realm of the object, not of the caller. The caller's realm and the list
  // head are put back before the result is tested, so a failing hook leaves neither changed.
  void* savedRealm = aCx->Realm();
  aCx->SetRealm(aObject->shape()->realm());
  bool resolved = false;
  bool ok = resolve(aCx, aObject, aKey, &resolved);
  aCx->SetRealm(savedRealm);
  tResolving = resolving.next;
  if (!ok) return false;
  if (!resolved) return true;
  // The hook may have defined the property as a dense element or as a named one and may have
  // changed the shape, so both places are searched afresh. If neither has it, the result stays not
  // found even though the hook said resolved.
  if (aKey.isInt() && aObject->containsDenseElement(aKey.toInt())) {
    aResult->kind = PropertyResult::Kind::Dense;
    aResult->denseIndex = aKey.toInt();
    return true;
  }
  map = aObject->shape()->lookup(aCx, aKey, &entry);
  if (map) {
    aResult->kind = PropertyResult::Kind::NativeProperty;
    aResult->info = map->getPropertyInfo(entry);
  }
  return true;
}

// The value of a custom data property: the array length is the only one native objects have.
JS::Value CustomDataValue(NativeObject* aObject) {
  if (IsArray(aObject)) {
    // Lengths go up to 4294967295 but an int32 value ends at 2147483647. A length of 2147483647 is
    // given as an int32, 2147483648 as a double.
    uint32_t length = ArrayLength(aObject);
    return length <= 0x7FFFFFFF ? JS::Int32Value(int32_t(length)) : DoubleValue(double(length));
  }
  return JS::UndefinedValue();
}

// Filled from the front and never emptied; a null entry marks the first free place.
const CustomDataClassHooks* sCustomDataHooks[4] = {};

// The family is a run of sIndexedCount adjacent JSClass objects starting here; null means that
// none is registered.
const JSClass* sIndexedFirst = nullptr;
size_t sIndexedCount = 0;
const IndexedElementHooks* sIndexedHooks = nullptr;

}  // namespace

void RegisterIndexedElementClasses(const JSClass* aFirst, size_t aCount,
                                   const IndexedElementHooks* aHooks) {
  // Registering again with the same first class is allowed and replaces the count and the hooks. A
  // second family would overwrite the first one's range, hence the assertion.
  HLV_RELEASE_ASSERT(!sIndexedFirst || sIndexedFirst == aFirst,
                     "one family of integer-indexed classes");
  sIndexedFirst = aFirst;
  sIndexedCount = aCount;
  sIndexedHooks = aHooks;
}

// Membership is a range test on the class's address, so the registered classes must be elements of
// one array. With a count of 3, the first class and the two after it match, and the next one does
// not.
const IndexedElementHooks* IndexedElementHooksFor(const JSClass* aClass) {
  if (!sIndexedFirst || aClass < sIndexedFirst || aClass >= sIndexedFirst + sIndexedCount) {
    return nullptr;
  }
  return sIndexedHooks;
}

void RegisterCustomDataClassHooks(const CustomDataClassHooks* aHooks) {
  // Stops at the first entry that is free or already holds the same hooks, so registering twice
  // takes one place. A fifth distinct table finds no place and crashes.
  for (const CustomDataClassHooks*& entry : sCustomDataHooks) {
    if (entry == aHooks || entry == nullptr) {
      entry = aHooks;
      return;
    }
  }
  HLV_CRASH("too many classes with custom data hooks");
}

const CustomDataClassHooks* CustomDataClassHooksFor(const JSClass* aClass) {
  for (const CustomDataClassHooks* entry : sCustomDataHooks) {
    if (entry && entry->clasp == aClass) return entry;
  }
  return nullptr;
}

namespace {

// Reads a property that a lookup has found. aHolder is the object it was found on, while aReceiver
// is what a getter sees as this, so a getter inherited from a prototype still works on the
// original object. The kind must not be NonNative, because whatever is left after the first two
// tests is read through its PropertyInfo.
bool GetPropertyValue(JSContext* aCx, NativeObject* aHolder, const PropertyResult& aProp,
                      const JS::Value& aReceiver, JS::Value* aValue, PropertyKey aKey) {
  if (aProp.kind == PropertyResult::Kind::Dense) {
    *aValue = aHolder->getDenseElement(aProp.denseIndex);
    return true;
  }
  if (aProp.kind == PropertyResult::Kind::IndexedElement) {
    return IndexedElementHooksFor(aHolder->getClass())->get(aCx, aHolder, aProp.elementIndex,
                                                            aValue);
  }
  PropertyInfo info = aProp.info;
  if (info.isDataProperty()) {
    *aValue = aHolder->getSlot(info.slot());
    return true;
  }
  // A custom data property has no slot to read, so this test must come before the slot access
  // below. A class's own hooks take precedence over the built-in array length.
  if (info.isCustomDataProperty()) {
    if (const CustomDataClassHooks* hooks = CustomDataClassHooksFor(aHolder->getClass())) {
      return hooks->get(aCx, aHolder, aKey, aValue);
    }
    *aValue = CustomDataValue(aHolder);
    return true;
  }
  // The slot of an accessor property holds its getter/setter pair as a private GC thing, not a
  // script value. The cast is right only because data and custom data properties have been dealt
  // with above.
  auto* pair = static_cast<GetterSetter*>(aHolder->getSlot(info.slot()).ToPrivateGCThing());
  if (!pair->getter) {
    *aValue = JS::UndefinedValue();
    return true;
  }
  return CallFunction(aCx, pair->getter, aReceiver, nullptr, 0, aValue);
}

// Lays the fields present in the descriptor over aBase; absent fields keep the base's bits. For a
// new property the base is 0, so a descriptor with only a value gives a property that is not
// writable, enumerable or configurable. For an existing one the base is its current flags, so the
// same descriptor changes no attribute.
uint8_t FlagsFromDescriptor(const PropertyDescriptor& aDesc, uint8_t aBase) {
  uint8_t flags = aBase;
  if (aDesc.hasConfigurable) {
    flags = aDesc.configurable ? (flags | kConfigurable) : (flags & ~kConfigurable);
  }
  if (aDesc.hasEnumerable) {
    flags = aDesc.enumerable ? (flags | kEnumerable) : (flags & ~kEnumerable);
  }
  if (aDesc.isAccessorDescriptor()) {
    // Writable has no meaning for an accessor, so its bit goes together with the custom data bit.
    flags = (flags & ~(kWritable | kCustomDataProperty)) | kAccessorProperty;
  } else if (aDesc.isDataDescriptor()) {
    // An accessor turned into a data property starts out not writable, unless the descriptor says
    // otherwise on the next line. A generic descriptor reaches neither branch and keeps the kind
    // of property.
    if (flags & kAccessorProperty) flags &= ~(kAccessorProperty | kWritable);
    if (aDesc.hasWritable) flags = aDesc.writable ? (flags | kWritable) : (flags & ~kWritable);
  }
  return flags;
}

bool AddDataProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, uint8_t aFlags,
                     const JS::Value& aValue) {
  uint32_t slot;
  if (!aObject->addProperty(aCx, aKey, aFlags, &slot)) return false;
  aObject->setSlot(slot, aValue);
  return true;
}

bool AddAccessorProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, uint8_t aFlags,
                         JSObject* aGetter, JSObject* aSetter) {
  // The pair is allocated before the property is added. Should the allocation fail, the object has
  // not been touched and no property is left with an empty slot where a pair is expected.
  GetterSetter* pair = NewGetterSetter(aCx, aObject, aGetter, aSetter);
  if (!pair) return false;
  uint32_t slot;
  if (!aObject->addProperty(aCx, aKey, aFlags, &slot)) return false;
  aObject->setSlot(slot, JS::PrivateGCThingValue(pair));
  return true;
}

// Converts a value to a number for SetArrayLength. While it is null, only doubles and non-negative
// int32 values are accepted as lengths.
LengthToNumberHook sLengthToNumber = nullptr;

// Setting an array's length: elements at or past the new length go (non-configurable named
// elements stop the truncation, leaving the length one past them).
bool SetArrayLength(JSContext* aCx, NativeObject* aArray, const JS::Value& aValue,
                    ObjectOpResult* aResult) {
  uint32_t newLength;
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    newLength = uint32_t(aValue.ToInt32());
  } else {
    // ToUint32 and ToNumber of the value, each a conversion of its own; they must agree.
    double d;
    if (aValue.IsDouble()) {
      uint64_t bits = aValue.AsRawBits();
      memcpy(&d, &bits, sizeof(d));
    } else {
      double first;
      if (!sLengthToNumber) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
      if (!sLengthToNumber(aCx, aValue, &first)) return false;
      if (!sLengthToNumber(aCx, aValue, &d)) return false;
      // An object whose conversion yields 1 and then 2 is rejected. NaN differs from itself, so
      // two NaN results are let through as agreeing and then fail the range test below.
      if (!(first == d || (first != first && d != d))) {
        return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
      }
    }
    // The negated form also catches NaN, for which both comparisons are false. The round trip
    // through uint32_t rejects fractions: 1.5 becomes 1 and no longer matches. The range is tested
    // first because converting a double outside it to uint32_t is undefined. Negative zero passes
    // and gives length 0.
    if (!(d >= 0 && d <= 4294967295.0) || double(uint32_t(d)) != d) {
      return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
    }
    newLength = uint32_t(d);
  }
  // The header is fetched only now because the conversions above can run script, which may change
  // the array's length or move its elements.
  ObjectElements* header = aArray->elementsHeader();
  uint32_t oldLength = ArrayLength(aArray);
  if (newLength == oldLength) return aResult->succeed();
  if (header->hasNonwritableArrayLength()) return aResult->fail(JSMSG_READ_ONLY);
  if (newLength < oldLength) {
    if (header->isSealed() && newLength < aArray->getDenseInitializedLength()) {
      // Sealed elements cannot go: the length stops after the last one left.
      uint32_t keep = aArray->getDenseInitializedLength();
      while (keep > newLength && !aArray->containsDenseElement(keep - 1)) --keep;
      // Example: a sealed array with initialized length 5, a hole at 4 and a value at 3 is cut to
      // 2. keep goes from 5 to 4 and stops there, so the length becomes 4 and the operation is
      // refused. If only holes lie at or past the new length, keep reaches it and the truncation
      // goes on.
      if (keep > newLength) {
        aArray->setDenseInitializedLength(keep);
        SetArrayLengthField(aArray, keep);
        return aResult->fail(JSMSG_CANT_TRUNCATE_ARRAY);
      }
    }
    if (newLength < aArray->getDenseInitializedLength()) {
      aArray->setDenseInitializedLength(newLength);
    }
    // Named indexed properties past the new length.
    if (aArray->hasFlag(kObjectFlagIndexed)) {
      // Goes from the highest index down, so that a refusal leaves the length just past the
      // element that could not go. From 5 to 2 it visits 4, 3 and 2; a non-configurable property
      // at 3 leaves length 4. The lookup is repeated for each index because removing a property
      // can change the shape.
      for (uint32_t index = oldLength; index-- > newLength;) {
        uint32_t entry;
        PropMap* map = aArray->shape()->lookup(aCx, PropertyKey::Int(index), &entry);
        if (!map) continue;
        if (!map->getPropertyInfo(entry).configurable()) {
          SetArrayLengthField(aArray, index + 1);
          return aResult->fail(JSMSG_CANT_TRUNCATE_ARRAY);
        }
        if (!aArray->removeProperty(aCx, PropertyKey::Int(index))) return false;
      }
    }
  } else if (IsEmptyElementsHeader(header)) {
    if (!aArray->growElements(aCx, 1)) return false;
  }
  SetArrayLengthField(aArray, newLength);
  return aResult->succeed();
}

}  // namespace

void SetLengthToNumberHook(LengthToNumberHook aHook) { sLengthToNumber = aHook; }

// Copies the bits as they are and does not look for an integral value, so 1.0 stays a double and
// does not become an int32.
JS::Value DoubleValue(double aValue) {
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof(bits));
  return JS::Value::FromRawBits(bits);
}

// Numbers are compared by value across both representations, so int32 1 equals double 1.0. NaN
// equals NaN, and +0 differs from -0, unlike with the == of doubles. An int32 zero counts as +0.
bool SameValue(const JS::Value& aA, const JS::Value& aB) {
  auto asDouble = [](const JS::Value& aValue, double* aOut) {
    if (aValue.IsInt32()) {
      *aOut = aValue.ToInt32();
      return true;
    }
    if (aValue.IsDouble()) {
      uint64_t bits = aValue.AsRawBits();
      memcpy(aOut, &bits, sizeof(*aOut));
      return true;
    }
    return false;
  };
  double a, b;
  if (asDouble(aA, &a) && asDouble(aB, &b)) {
    if (a != a && b != b) return true;
    // Both compare equal to zero here, so only the sign bit can tell +0 from -0.
    if (a == 0 && b == 0) return __builtin_signbit(a) == __builtin_signbit(b);
    return a == b;
  }
  return aA == aB;
}

// Builds a full descriptor: with every attribute marked present, a define overrides the existing
// attributes instead of keeping them.
PropertyDescriptor PropertyDescriptor::Data(const JS::Value& aValue, uint8_t aFlags) {
  PropertyDescriptor desc;
  desc.hasValue = desc.hasWritable = desc.hasEnumerable = desc.hasConfigurable = true;
  desc.value = aValue;
  desc.writable = aFlags & kWritable;
  desc.enumerable = aFlags & kEnumerable;
  desc.configurable = aFlags & kConfigurable;
  return desc;
}

// Getter and setter are marked present even when null. A null one thus means an undefined accessor
// function, not one to be taken over from the existing property.
PropertyDescriptor PropertyDescriptor::Accessor(JSObject* aGetter, JSObject* aSetter,
                                                uint8_t aFlags) {
  PropertyDescriptor desc;
  desc.hasGetter = desc.hasSetter = desc.hasEnumerable = desc.hasConfigurable = true;
  desc.getter = aGetter;
  desc.setter = aSetter;
  desc.enumerable = aFlags & kEnumerable;
  desc.configurable = aFlags & kConfigurable;
  return desc;
}

namespace {
// One table serves all objects that are not native; null until it is installed.
const NonNativeObjectOps* sNonNativeOps = nullptr;
}  // namespace

void SetNonNativeObjectOps(const NonNativeObjectOps* aOps) { sNonNativeOps = aOps; }
bool HasNonNativeObjectOps() { return sNonNativeOps != nullptr; }
const NonNativeObjectOps& NonNativeOps() {
  // Carrying on would treat the object's memory as slots and elements it does not have, so a
  // missing table is fatal.
  if (!sNonNativeOps) HLV_CRASH("non-native object without its object operations");
  return *sNonNativeOps;
}

bool NativeLookupOwnProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                             PropertyResult* aResult) {
  // The parameter type is no proof: asNative is a bare cast, so other objects can arrive here.
  // Their result says only that the property exists; its info is not filled in and must not be
  // used to read a slot.
  if (!aObject->isNative()) {
    bool found = false;
    if (!NonNativeOps().hasOwn(aCx, aObject, aKey, &found)) return false;
    *aResult = PropertyResult();
    if (found) aResult->kind = PropertyResult::Kind::NonNative;
    return true;
  }
  return LookupOwnCommon(aCx, aObject, aKey, aResult, /* aPure = */ false);
}

// The object must really be native, as nothing here tests it. False means that a resolve hook
// would have to run and is not an error.
bool NativeLookupOwnPropertyPure(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                 PropertyResult* aResult) {
  return LookupOwnCommon(aCx, aObject, aKey, aResult, /* aPure = */ true);
}

bool LookupPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JSObject** aHolder,
                        PropertyResult* aResult) {
  // Chain lookups hand nothing to another object's operations: no recursion check.
  for (JSObject* current = aObject; current;) {
    // A class with its own lookup operation takes over the rest of the search, its prototypes
    // included, so the walk does not come back here.
    if (auto lookup = current->getClass()->lookupPropertyOp()) {
      return lookup(aCx, current, aKey, aHolder, aResult);
    }
    // The has operation answers for everything from this object on. The holder is therefore this
    // object itself, even if the property lies further along its chain.
    if (!current->isNative()) {
      bool found = false;
      if (!NonNativeOps().has(aCx, current, aKey, &found)) return false;
      *aResult = PropertyResult();
      if (found) aResult->kind = PropertyResult::Kind::NonNative;
      *aHolder = found ? current : nullptr;
      return true;
    }
    if (!LookupOwnCommon(aCx, current->asNative(), aKey, aResult, /* aPure = */ false,
                         RecursionCheck::No)) {
      return false;
    }
    if (aResult->found()) {
      *aHolder = current;
      return true;
    }
    // A stopped search ends without a holder although prototypes remain: an integer index outside
    // a class's indexed elements must not be found on a prototype.
    if (aResult->shouldStop()) break;
    current = current->staticPrototype();
  }
  *aHolder = nullptr;
  return true;
}

namespace {
// What a miss on an object with a resolve hook leads to: asking the class's may-resolve hook, or
// giving up at once.
enum class MayResolve : bool { Ask, GiveUp };

// The prototype walk of the side-effect-free forms.
bool LookupWithoutEffectsFrom(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                              JSObject** aHolder, PropertyResult* aResult, MayResolve aRule) {
  // False means that the answer cannot be had without running code; nothing has been reported and
  // the caller needs another way. A class with its own lookup operation and an object that is not
  // native end the walk like this at once.
  for (JSObject* current = aObject; current;) {
    if (current->getClass()->lookupPropertyOp() || !current->isNative()) return false;
    if (!LookupOwnCommon(aCx, current->asNative(), aKey, aResult, /* aPure = */ true)) {
      // A resolve hook would run: its may-resolve hook can still rule the key out.
      auto mayResolve = current->getClass()->mayResolveHook();
      // Only a may-resolve hook that says no lets the walk go on; the key then counts as absent on
      // this object and the prototype is next.
      if (aRule == MayResolve::GiveUp || !mayResolve || mayResolve(aKey, current)) return false;
      *aResult = PropertyResult();
    }
    if (aResult->found()) {
      *aHolder = current;
      return true;
    }
    if (aResult->shouldStop()) break;
    current = current->staticPrototype();
  }
  *aHolder = nullptr;
  return true;
}

// The class name must match as well as the call hook, so callable objects of other classes do not
// count as functions.
bool IsFunctionObject(JSObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  return clasp->cOps && clasp->cOps->call && strcmp(clasp->name, "Function") == 0;
}

// Step 5 of the reads: plain data slots only.
bool ReadFoundWithoutEffects(JSObject* aHolder, const PropertyResult& aProp, JS::Value* aValue) {
  NativeObject* holder = aHolder->asNative();
  if (aProp.kind == PropertyResult::Kind::Dense) {
    *aValue = holder->getDenseElement(aProp.denseIndex);
    return true;
  }
  // Accessors would have to call a getter, and custom data or indexed elements would go through
  // class hooks, so these are left to the full read.
  if (aProp.kind != PropertyResult::Kind::NativeProperty || !aProp.info.isDataProperty()) {
    return false;
  }
  *aValue = holder->getSlot(aProp.info.slot());
  return true;
}
}  // namespace

bool LookupPropertyWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  JSObject** aHolder, PropertyResult* aResult) {
  return LookupWithoutEffectsFrom(aCx, aObject, aKey, aHolder, aResult, MayResolve::Ask);
}

// The own-property form of LookupPropertyWithoutEffects, with the same meaning of false. A key
// that the may-resolve hook rules out is reported as absent.
bool LookupOwnPropertyWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                     PropertyResult* aResult) {
  if (aObject->getClass()->lookupPropertyOp() || !aObject->isNative()) return false;
  if (LookupOwnCommon(aCx, aObject->asNative(), aKey, aResult, /* aPure = */ true)) return true;
  auto mayResolve = aObject->getClass()->mayResolveHook();
  if (!mayResolve || mayResolve(aKey, aObject)) return false;
  *aResult = PropertyResult();
  return true;
}

bool GetPropertyWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                               JS::Value* aValue) {
  JSObject* holder;
  PropertyResult prop;
  if (!LookupPropertyWithoutEffects(aCx, aObject, aKey, &holder, &prop)) return false;
  if (!prop.found()) {
    *aValue = JS::UndefinedValue();
    return true;
  }
  return ReadFoundWithoutEffects(holder, prop, aValue);
}

// For an accessor aFound is already true when the function returns false: the property exists, but
// its value cannot be read without a call.
bool GetOwnPropertyWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  JS::Value* aValue, bool* aFound) {
  PropertyResult prop;
  if (!LookupOwnPropertyWithoutEffects(aCx, aObject, aKey, &prop)) return false;
  if (!prop.found()) {
    *aFound = false;
    *aValue = JS::UndefinedValue();
    return true;
  }
  *aFound = true;
  if (!aObject->isNative()) return false;
  return ReadFoundWithoutEffects(aObject, prop, aValue);
}

// True with a null getter covers an absent property, a data property, and an accessor whose getter
// is missing or not a plain function. A property found as an element gives false.
bool GetGetterWithoutEffects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                             JSObject** aGetter) {
  JSObject* holder;
  PropertyResult prop;
  if (!LookupPropertyWithoutEffects(aCx, aObject, aKey, &holder, &prop)) return false;
  *aGetter = nullptr;
  if (!prop.found()) return true;
  if (prop.kind != PropertyResult::Kind::NativeProperty) return false;
  if (!prop.info.isAccessorProperty()) return true;
  auto* pair =
      static_cast<GetterSetter*>(holder->asNative()->getSlot(prop.info.slot()).ToPrivateGCThing());
  if (pair->getter && IsFunctionObject(pair->getter)) *aGetter = pair->getter;
  return true;
}

// Slot 0 of an environment object holds the enclosing environment or null. Classes that define
// environments must keep that slot for it, since walks over the chain rely on it.
JSObject* EnclosingEnvironment(JSObject* aEnvironment) {
  const JSClass* clasp = aEnvironment->getClass();
  if (clasp->isEnvironment()) return aEnvironment->asNative()->getSlot(0).ToObjectOrNull();
  // A global ends the chain; other objects are enclosed by their realm's global, which realms
  // do not hold yet.
  return nullptr;
}

// Each environment is searched with its whole prototype chain before the next one out.
// aEnvironment is the link of the chain on which the name was found and aHolder the object that
// has the property; they differ when the property is inherited.
bool LookupNameOnEnvironmentChain(JSContext* aCx, PropertyKey aName, JSObject* aChain,
                                  JSObject** aEnvironment, JSObject** aHolder,
                                  PropertyResult* aResult) {
  for (JSObject* env = aChain; env; env = EnclosingEnvironment(env)) {
    *aResult = PropertyResult();
    if (!LookupPropertyById(aCx, env, aName, aHolder, aResult)) return false;
    if (aResult->found()) {
      *aEnvironment = env;
      return true;
    }
  }
  *aEnvironment = nullptr;
  *aHolder = nullptr;
  *aResult = PropertyResult();
  return true;
}

bool LookupNameWithoutEffects(JSContext* aCx, PropertyKey aName, JSObject* aChain,
                              JSObject** aHolder, PropertyResult* aResult) {
  // An empty chain succeeds and leaves both outputs as the caller set them. A chain searched to
  // its end clears them.
  if (!aChain) return true;
  for (JSObject* env = aChain; env; env = EnclosingEnvironment(env)) {
    *aResult = PropertyResult();
    // The stricter rule applies here: a miss on an object with a resolve hook ends the whole
    // lookup, without asking its may-resolve hook.
    if (!LookupWithoutEffectsFrom(aCx, env, aName, aHolder, aResult, MayResolve::GiveUp)) {
      return false;
    }
    if (aResult->found()) return true;
  }
  *aHolder = nullptr;
  *aResult = PropertyResult();
  return true;
}

// The result must describe a property of aEnvironment itself, because the slot number is used on
// that object. Results without a data slot, the name in dot_this and environments of class "With"
// are answered with false before the slot is read.
bool IsUninitializedLexicalBinding(JSContext* aCx, JSObject* aEnvironment, PropertyKey aKey,
                                   const PropertyResult& aResult, bool* aUninitialized) {
  *aUninitialized = false;
  JSAtom** names = aCx->runtime()->commonNames;
  if (names && aKey.isAtom() && aKey.toAtom() == names[cn::dot_this]) return true;
  if (aResult.kind != PropertyResult::Kind::NativeProperty || !aResult.info.isDataProperty()) {
    return true;
  }
  if (strcmp(aEnvironment->getClass()->name, "With") == 0) return true;
  *aUninitialized =
      aEnvironment->asNative()->getSlot(aResult.info.slot()) == UninitializedLexicalValue();
  return true;
}

// Gives the environment on which an assignment to the name is to act. The global is returned
// without being searched, so a name found nowhere ends up there; a chain without a global gives
// its last environment. Null is returned when a lookup fails or the binding is not initialized
// yet.
JSObject* LookupBindNameEnvironment(JSContext* aCx, PropertyKey aName, JSObject* aChain) {
  JSObject* holder = nullptr;
  PropertyResult prop;
  JSObject* env = aChain;
  while (env && !env->getClass()->isGlobal()) {
    if (!LookupPropertyById(aCx, env, aName, &holder, &prop)) return nullptr;
    if (prop.found()) break;
    JSObject* enclosing = EnclosingEnvironment(env);
    if (!enclosing) break;
    env = enclosing;
  }
  // A binding inherited from a prototype is not one of the environment's own lexical bindings, so
  // the check is left out for it.
  if (holder && holder == env) {
    bool uninitialized;
    if (!IsUninitializedLexicalBinding(aCx, env, aName, prop, &uninitialized)) return nullptr;
    if (uninitialized) {
      // The name goes into the message as UTF-8.
      JSAtom* atom = aName.toAtom();
      EngineVector<char, 64> text;
      for (uint32_t i = 0; i < atom->Length(); ++i) {
        uint32_t code = atom->CharAt(i);
        // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. The extra increment skips the low half. A surrogate without its
        // partner is passed on alone.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < atom->Length()) {
          uint32_t low = atom->CharAt(i + 1);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
          }
        }
        uint8_t bytes[4];
        size_t length = EncodeCodePointUtf8(bytes, code);
        for (size_t b = 0; b < length; ++b) {
          if (!text.Append(char(bytes[b]))) {
            aCx->ReportOutOfMemory();
            return nullptr;
          }
        }
      }
      if (!text.Append('\0')) {
        aCx->ReportOutOfMemory();
        return nullptr;
      }
      (void)ReportErrorNumberUTF8(aCx, JSMSG_UNINITIALIZED_LEXICAL, text.Begin());
      return nullptr;
    }
  }
  return env;
}

// Walks the prototypes with the receiver unchanged, so a getter found further up gets the original
// this. An object that is not native takes over the rest of the read, and a chain that ends or
// stops gives undefined.
bool NativeGetProperty(JSContext* aCx, NativeObject* aObject, const JS::Value& aReceiver,
                       PropertyKey aKey, JS::Value* aValue) {
  for (NativeObject* current = aObject; current;) {
    if (!current->isNative()) return NonNativeOps().get(aCx, current, aReceiver, aKey, aValue);
    PropertyResult prop;
    if (!NativeLookupOwnProperty(aCx, current, aKey, &prop)) return false;
    if (prop.found()) return GetPropertyValue(aCx, current, prop, aReceiver, aValue, aKey);
    if (prop.shouldStop()) break;
    JSObject* proto = current->staticPrototype();
    current = proto ? proto->asNative() : nullptr;
  }
  *aValue = JS::UndefinedValue();
  return true;
}

// Has no context and so can neither call functions nor report errors. False means only that the
// full read is needed, as for accessors, class hooks or an object that is not native. An absent
// property is a proper answer: undefined and true.
bool NativeGetPropertyNoGC(NativeObject* aObject, PropertyKey aKey, JS::Value* aValue) {
  for (NativeObject* current = aObject; current;) {
    if (!current->isNative()) return false;
    PropertyResult prop;
    if (!LookupOwnCommon(nullptr, current, aKey, &prop, /* aPure = */ true)) return false;
    if (prop.kind == PropertyResult::Kind::Dense) {
      *aValue = current->getDenseElement(prop.denseIndex);
      return true;
    }
    if (prop.kind == PropertyResult::Kind::IndexedElement) return false;
    if (prop.found()) {
      if (!prop.info.isDataProperty()) return false;
      *aValue = current->getSlot(prop.info.slot());
      return true;
    }
    if (prop.shouldStop()) break;
    JSObject* proto = current->staticPrototype();
    current = proto ? proto->asNative() : nullptr;
  }
  *aValue = JS::UndefinedValue();
  return true;
}

// The holder decides, not the result's kind: it is null when the chain ends and also when the
// search was stopped.
bool NativeHasProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, bool* aFound) {
  JSObject* holder;
  PropertyResult prop;
  if (!LookupPropertyById(aCx, aObject, aKey, &holder, &prop)) return false;
  *aFound = holder != nullptr;
  return true;
}

// aDesc is written only when the property exists. For elements and the array length, the
// attributes come partly from the elements header, since the property flags alone do not tell
// them.
bool NativeGetOwnPropertyDescriptor(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                    PropertyDescriptor* aDesc, bool* aFound) {
  if (!aObject->isNative()) {
    return NonNativeOps().getOwnPropertyDescriptor(aCx, aObject, aKey, aDesc, aFound);
  }
  PropertyResult prop;
  if (!NativeLookupOwnProperty(aCx, aObject, aKey, &prop)) return false;
  *aFound = prop.found();
  if (!prop.found()) return true;
  PropertyDescriptor desc;
  if (prop.kind == PropertyResult::Kind::Dense) {
    ObjectElements* header = aObject->elementsHeader();
    // Dense elements have no flags of their own. They start as plain data properties, and the
    // header's sealed and frozen bits, which hold for all elements at once, take attributes away.
    uint8_t flags = kDefaultDataFlags;
    if (header->isSealed()) flags &= ~kConfigurable;
    if (header->isFrozen()) flags &= ~kWritable;
    desc = PropertyDescriptor::Data(aObject->getDenseElement(prop.denseIndex), flags);
  } else if (prop.kind == PropertyResult::Kind::IndexedElement) {
    JS::Value value;
    if (!GetPropertyValue(aCx, aObject, prop, JS::ObjectValue(aObject), &value, aKey)) return false;
    desc = PropertyDescriptor::Data(value, kDefaultDataFlags);
  } else if (prop.info.isAccessorProperty()) {
    auto* pair = static_cast<GetterSetter*>(aObject->getSlot(prop.info.slot()).ToPrivateGCThing());
    desc = PropertyDescriptor::Accessor(pair->getter, pair->setter, prop.info.flags());
  } else {
    uint8_t flags = prop.info.flags();
    // Making an array's length read-only sets a bit in the elements header and leaves the
    // property's flags alone, so the flags would still say writable.
    if (prop.info.isCustomDataProperty() && IsArray(aObject) &&
        aObject->elementsHeader()->hasNonwritableArrayLength()) {
      flags &= ~kWritable;
    }
    JS::Value value;
    if (!GetPropertyValue(aCx, aObject, prop, JS::ObjectValue(aObject), &value, aKey)) return false;
    desc = PropertyDescriptor::Data(value, flags);
  }
  *aDesc = desc;
  return true;
}

namespace {

// Moves a dense element to a named property (for attributes elements cannot carry).
bool SparsifyDenseElement(JSContext* aCx, NativeObject* aObject, uint32_t aIndex, uint8_t aFlags) {
  // The value is read before the hole overwrites it. The element must be gone before the named
  // property is added, because lookups try the elements first and the index would otherwise exist
  // twice. Taking out the last element lowers the initialized length rather than leaving a hole at
  // the end.
  JS::Value value = aObject->getDenseElement(aIndex);
  if (!aObject->toDictionaryMode(aCx)) return false;
  aObject->setDenseElementHole(aIndex);
  if (aIndex + 1 == aObject->getDenseInitializedLength()) {
    aObject->setDenseInitializedLength(aIndex);
  }
  return AddDataProperty(aCx, aObject, PropertyKey::Int(aIndex), aFlags, value);
}

// Adds an absent property from a full or partial descriptor.
bool AddFromDescriptor(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                       const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  if (!aObject->nonProxyIsExtensible()) {
    return aResult->fail(JSMSG_CANT_DEFINE_PROP_OBJECT_NOT_EXTENSIBLE);
  }
  // The object has no such property yet, so attributes missing from the descriptor come out as
  // false. Only a descriptor that spells out all three can become a dense element below.
  uint8_t flags = FlagsFromDescriptor(aDesc, 0);
  uint32_t index;
  bool isIndex = aKey.isArrayIndex(&index);
  // Adding index 5 to an array of length 3 would raise the length to 6, which a read-only length
  // forbids. Indexes below the length are not affected.
  if (isIndex && IsArray(aObject) && index >= ArrayLength(aObject)) {
    if (aObject->elementsHeader()->hasNonwritableArrayLength()) {
      return aResult->fail(JSMSG_CANT_DEFINE_PAST_ARRAY_LENGTH);
    }
  }
  JS::Value value = aDesc.hasValue ? aDesc.value : JS::UndefinedValue();
  bool accessor = aDesc.isAccessorDescriptor();
  bool stored = false;
  if (accessor) {
    if (!AddAccessorProperty(aCx, aObject, aKey, flags, aDesc.getter, aDesc.setter)) return false;
    stored = true;
  } else if (aKey.isInt() && flags == kDefaultDataFlags &&
             !aObject->hasFlag(kObjectFlagFrozenElements)) {
    // Elements can hold only plain data properties with default attributes, so the rest become
    // named ones. Incomplete is not an error: the elements would not take the index, and the
    // property is added by name below.
    DenseResult dense = aObject->reserveDenseElements(aCx, index, 1);
    if (dense == DenseResult::Failure) return false;
    if (dense == DenseResult::Success) {
      aObject->setDenseElement(index, value);
      stored = true;
    }
  }
  if (!stored && !AddDataProperty(aCx, aObject, aKey, flags, value)) return false;
  // An index at or past the length, accessor or data, lengthens an array.
  if (isIndex && IsArray(aObject) && index >= ArrayLength(aObject)) {
    // The shared empty header must not be written, so an array that has stored only named elements
    // gets a header of its own before its length is set.
    if (IsEmptyElementsHeader(aObject->elementsHeader()) && !aObject->growElements(aCx, 1)) {
      return false;
    }
    SetArrayLengthField(aObject, index + 1);
  }
  if (!stored && aKey.isInt()) {
    // A sparse index may let the named indexed properties become dense again.
    if (aObject->tryDensifyIndexedProperties(aCx) == DenseResult::Failure) return false;
  }
  return aResult->succeed();
}

}  // namespace

// Picks who defines the property: the operations of objects that are not native, then the indexed
// element hooks for keys they claim, then a class's define hook, and last the ordinary path. The
// ordinary path is a function of its own so that it can be entered without these hooks.
bool NativeDefineProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                          const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  if (!aObject->isNative()) {
    return NonNativeOps().defineProperty(aCx, aObject, aKey, aDesc, aResult);
  }
  if (const IndexedElementHooks* indexed = IndexedElementHooksFor(aObject->getClass())) {
    int64_t element;
    if (indexed->classify(aObject, aKey, &element)) {
      // Elements are writable, enumerable, configurable data properties that cannot change.
      if (element < 0) return aResult->fail(JSMSG_DEFINE_BAD_INDEX);
      // A descriptor may repeat the fixed attributes or leave them out, but not contradict them: a
      // value alone is stored, while a value with writable false is refused. Nothing is stored
      // before this test has passed.
      if ((aDesc.hasConfigurable && !aDesc.configurable) ||
          (aDesc.hasEnumerable && !aDesc.enumerable) || aDesc.isAccessorDescriptor() ||
          (aDesc.hasWritable && !aDesc.writable)) {
        return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      }
      if (aDesc.hasValue) return indexed->set(aCx, aObject, aKey, aDesc.value, aResult);
      return aResult->succeed();
    }
  }
  if (const CustomDataClassHooks* hooks = CustomDataClassHooksFor(aObject->getClass())) {
    if (hooks->define) return hooks->define(aCx, aObject, aKey, aDesc, aResult);
  }
  return NativeDefinePropertyOrdinary(aCx, aObject, aKey, aDesc, aResult);
}

bool NativeDefinePropertyOrdinary(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                  const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  if (IsArray(aObject) && IsLengthKey(aCx, aKey)) {
    // The length is a non-configurable, non-enumerable data property.
    ObjectElements* header = aObject->elementsHeader();
    if (aDesc.isAccessorDescriptor() || (aDesc.hasConfigurable && aDesc.configurable) ||
        (aDesc.hasEnumerable && aDesc.enumerable)) {
      return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
    }
    // Once the length is read-only, a define may only confirm it: it can repeat the present value
    // and attributes but not change the number or make it writable again.
    if (header->hasNonwritableArrayLength()) {
      if (aDesc.hasWritable && aDesc.writable) return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      if (aDesc.hasValue && !SameValue(aDesc.value, CustomDataValue(aObject))) {
        return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      }
      return aResult->succeed();
    }
    // The value goes first, because a read-only length could no longer be set. With a value of 0
    // and writable false, the array is emptied and then locked.
    if (aDesc.hasValue) {
      if (!SetArrayLength(aCx, aObject, aDesc.value, aResult)) return false;
      if (!aResult->ok()) return true;
    }
    if (aDesc.hasWritable && !aDesc.writable) {
      // The header is fetched again since setting the length can have replaced the elements. The
      // shared empty header must not get the flag either, or every array without storage would
      // have a read-only length.
      if (IsEmptyElementsHeader(aObject->elementsHeader()) && !aObject->growElements(aCx, 1)) {
        return false;
      }
      aObject->elementsHeader()->flags |= ObjectElements::kNonWritableArrayLength;
    }
    return aResult->succeed();
  }

  PropertyResult prop;
  if (!NativeLookupOwnProperty(aCx, aObject, aKey, &prop)) return false;
  if (!prop.found()) return AddFromDescriptor(aCx, aObject, aKey, aDesc, aResult);

  // The current attributes.
  uint8_t current;
  if (prop.kind == PropertyResult::Kind::Dense) {
    ObjectElements* header = aObject->elementsHeader();
    current = kDefaultDataFlags;
    if (header->isSealed()) current &= ~kConfigurable;
    if (header->isFrozen()) current &= ~kWritable;
  } else {
    current = prop.info.flags();
  }
  bool currentAccessor = current & kAccessorProperty;
  // All refusals for a non-configurable property are decided here, before anything is changed.
  // What remains allowed is repeating the present state, giving a writable property a new value,
  // and making a writable property read-only.
  if (!(current & kConfigurable)) {
    if (aDesc.hasConfigurable && aDesc.configurable) return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
    if (aDesc.hasEnumerable && aDesc.enumerable != bool(current & kEnumerable)) {
      return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
    }
    // Data and accessor may not be swapped. A descriptor with neither kind of field passes, since
    // it does not ask for a change of kind.
    if (aDesc.isAccessorDescriptor() != currentAccessor &&
        (aDesc.isAccessorDescriptor() || aDesc.isDataDescriptor())) {
      return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
    }
    if (currentAccessor) {
      auto* pair =
          static_cast<GetterSetter*>(aObject->getSlot(prop.info.slot()).ToPrivateGCThing());
      if ((aDesc.hasGetter && aDesc.getter != pair->getter) ||
          (aDesc.hasSetter && aDesc.setter != pair->setter)) {
        return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      }
    } else if (!(current & kWritable)) {
      if (aDesc.hasWritable && aDesc.writable) return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      if (aDesc.hasValue) {
        JS::Value existing;
        if (!GetPropertyValue(aCx, aObject, prop, JS::ObjectValue(aObject), &existing, aKey)) {
          return false;
        }
        if (!SameValue(aDesc.value, existing)) return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      }
    }
  }

  uint8_t flags = FlagsFromDescriptor(aDesc, current);
  if (prop.kind == PropertyResult::Kind::Dense) {
    // The element can stay dense if its attributes do not change. In a sealed array an element is
    // writable and enumerable but not configurable; a descriptor with only a value keeps exactly
    // these flags and is stored in place. One with enumerable false does not match and moves the
    // element to a named property.
    if (flags == kDefaultDataFlags ||
        (flags == (current & ~kAccessorProperty) && !aDesc.isAccessorDescriptor())) {
      if (aDesc.hasValue) {
        if (aObject->elementsHeader()->isFrozen() &&
            !SameValue(aDesc.value, aObject->getDenseElement(prop.denseIndex))) {
          return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
        }
        aObject->setDenseElement(prop.denseIndex, aDesc.value);
      }
      return aResult->succeed();
    }
    // The element is moved with its present attributes and changed afterwards by the common code
    // below. The lookup is repeated because prop still describes a dense element and has no slot
    // to work with.
    if (!SparsifyDenseElement(aCx, aObject, prop.denseIndex, current)) return false;
    if (!NativeLookupOwnProperty(aCx, aObject, aKey, &prop)) return false;
    HLV_RELEASE_ASSERT(prop.kind == PropertyResult::Kind::NativeProperty);
  }

  // A generic descriptor (attributes only) keeps an accessor's getter and setter.
  if (aDesc.isAccessorDescriptor() || (currentAccessor && !aDesc.isDataDescriptor())) {
    JSObject* getter = aDesc.getter;
    JSObject* setter = aDesc.setter;
    if (currentAccessor) {
      auto* pair =
          static_cast<GetterSetter*>(aObject->getSlot(prop.info.slot()).ToPrivateGCThing());
      if (!aDesc.hasGetter) getter = pair->getter;
      if (!aDesc.hasSetter) setter = pair->setter;
    }
    // A new pair is made instead of changing the old one, and it is allocated before
    // changeProperty, so a failed allocation leaves the property as it was. The half the
    // descriptor does not mention has been taken over from the old pair.
    GetterSetter* pair = NewGetterSetter(aCx, aObject, getter, setter);
    if (!pair) return false;
    uint32_t slot;
    if (!aObject->changeProperty(aCx, aKey, flags, &slot)) return false;
    aObject->setSlot(slot, JS::PrivateGCThingValue(pair));
    return aResult->succeed();
  }
  JS::Value value;
  if (aDesc.hasValue) {
    value = aDesc.value;
  } else if (currentAccessor) {
    value = JS::UndefinedValue();
  } else if (!GetPropertyValue(aCx, aObject, prop, JS::ObjectValue(aObject), &value, aKey)) {
    return false;
  }
  uint32_t slot;
  if (!aObject->changeProperty(aCx, aKey, flags, &slot)) return false;
  // A custom data property has no slot, so there is nothing to store here. Where there is one, the
  // fuse is told before the slot changes.
  if (slot != PropertyInfo::kNoSlot) {
    if (aDesc.hasValue) NotePropertyValueChange(aCx, aObject, PropertyInfo(flags, slot));
    aObject->setSlot(slot, value);
  }
  return aResult->succeed();
}

// Walks from aObject up its prototypes to find who decides the write: a setter, a read-only
// property or a class hook ends it there. If a writable property on another object, or nothing at
// all, is found, the receiver gets the property as its own.
bool NativeSetProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                       const JS::Value& aValue, const JS::Value& aReceiver,
                       ObjectOpResult* aResult) {
  // True only when the receiver is aObject itself, not for just any object. It guards the direct
  // stores below, which skip the define step.
  bool receiverIsObject = aReceiver.IsObject() && aReceiver.ToObjectOrNull() == aObject;
  for (NativeObject* current = aObject; current;) {
    if (!current->isNative()) {
      return NonNativeOps().set(aCx, current, aKey, aValue, aReceiver, aResult);
    }
    if (const IndexedElementHooks* indexed = IndexedElementHooksFor(current->getClass())) {
      int64_t element;
      if (indexed->classify(current, aKey, &element)) {
        // The receiver itself further up the chain converts the value too.
        if (aReceiver.IsObject() && aReceiver.ToObjectOrNull() == current) {
          return indexed->set(aCx, current, aKey, aValue, aResult);
        }
        // An index outside another object's elements is dropped silently and counts as success;
        // the receiver does not get a property.
        if (element < 0) return aResult->succeed();
        // A writable element of another object: the receiver gets the property.
        break;
      }
    }
    PropertyResult prop;
    if (!NativeLookupOwnProperty(aCx, current, aKey, &prop)) return false;
    if (prop.kind == PropertyResult::Kind::Dense) {
      // A frozen element refuses the write even when it lies on a prototype: the receiver does not
      // get a property of its own that would hide it.
      if (current->elementsHeader()->isFrozen()) return aResult->fail(JSMSG_READ_ONLY);
      if (current == aObject && receiverIsObject) {
        current->setDenseElement(prop.denseIndex, aValue);
        return aResult->succeed();
      }
      break;
    }
    if (prop.kind == PropertyResult::Kind::NativeProperty) {
      PropertyInfo info = prop.info;
      if (info.isAccessorProperty()) {
        auto* pair = static_cast<GetterSetter*>(current->getSlot(info.slot()).ToPrivateGCThing());
        // An accessor decides the write wherever it is found on the chain. Its setter runs with
        // the receiver as this, and what it returns is dropped.
        if (!pair->setter) return aResult->fail(JSMSG_GETTER_ONLY);
        JS::Value ignored;
        if (!CallFunction(aCx, pair->setter, aReceiver, &aValue, 1, &ignored)) return false;
        return aResult->succeed();
      }
      bool writable = info.writable();
      if (info.isCustomDataProperty() && IsArray(current) &&
          current->elementsHeader()->hasNonwritableArrayLength()) {
        writable = false;
      }
      if (!writable) return aResult->fail(JSMSG_READ_ONLY);
      if (current == aObject && receiverIsObject) {
        if (info.isCustomDataProperty()) {
          // Writing the length goes through the truncation code, since a plain store would leave
          // elements at or past the new length.
          if (IsArray(current)) return SetArrayLength(aCx, current, aValue, aResult);
          if (const CustomDataClassHooks* hooks = CustomDataClassHooksFor(current->getClass())) {
            return hooks->set(aCx, current, aKey, aValue, aResult);
          }
          return aResult->succeed();
        }
        // Both notices have to come before the store, while the slot still holds the old value.
        NoteFuseWatchedChange(aCx, current, aKey, false);
        NotePropertyValueChange(aCx, current, info);
        current->setSlot(info.slot(), aValue);
        return aResult->succeed();
      }
      break;
    }
    if (prop.shouldStop()) break;
    JSObject* proto = current->staticPrototype();
    current = proto ? proto->asNative() : nullptr;
  }
  // The property goes on the receiver, which must be an object.
  if (!aReceiver.IsObject()) return aResult->fail(JSMSG_SET_NON_OBJECT_RECEIVER);
  NativeObject* receiver = aReceiver.ToObjectOrNull()->asNative();
  PropertyDescriptor existing;
  bool found;
  // The receiver can differ from aObject and can have a property of its own that the walk never
  // saw, so it is asked again. An accessor or a read-only property there refuses the write.
  if (!NativeGetOwnPropertyDescriptor(aCx, receiver, aKey, &existing, &found)) return false;
  if (found) {
    if (existing.isAccessorDescriptor()) return aResult->fail(JSMSG_OVERWRITING_ACCESSOR);
    if (!existing.writable) return aResult->fail(JSMSG_READ_ONLY);
    // With only the value present, the define keeps the attributes of the existing property. A
    // full descriptor would reset a non-enumerable property to the defaults.
    PropertyDescriptor valueOnly;
    valueOnly.hasValue = true;
    valueOnly.value = aValue;
    return NativeDefineProperty(aCx, receiver, aKey, valueOnly, aResult);
  }
  uint32_t index;
  // With its elements frozen, the receiver takes no new index either, whether dense or named.
  if (receiver->hasFlag(kObjectFlagFrozenElements) && aKey.isArrayIndex(&index)) {
    return aResult->fail(JSMSG_READ_ONLY);
  }
  return NativeDefineProperty(aCx, receiver, aKey, PropertyDescriptor::Data(aValue), aResult);
}

// Deleting an absent property succeeds, and prototypes are not looked at. Elements served by class
// hooks can never be deleted; dense ones are refused once the elements are sealed.
bool NativeDeleteProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                          ObjectOpResult* aResult) {
  if (!aObject->isNative()) return NonNativeOps().deleteProperty(aCx, aObject, aKey, aResult);
  PropertyResult prop;
  if (!NativeLookupOwnProperty(aCx, aObject, aKey, &prop)) return false;
  if (!prop.found()) return aResult->succeed();
  if (prop.kind == PropertyResult::Kind::IndexedElement) return aResult->fail(JSMSG_CANT_DELETE);
  if (prop.kind == PropertyResult::Kind::Dense) {
    if (aObject->elementsHeader()->isSealed()) return aResult->fail(JSMSG_CANT_DELETE);
    uint32_t index = prop.denseIndex;
    // Deleting the last element shortens the initialized part instead of leaving a hole: with
    // initialized length 3, deleting index 2 leaves 2 and deleting index 0 makes a hole. The
    // length of an array stays the same in both cases.
    if (index + 1 == aObject->getDenseInitializedLength()) {
      aObject->setDenseInitializedLength(index);
    } else {
      aObject->setDenseElementHole(index);
    }
    return aResult->succeed();
  }
  if (!prop.info.configurable()) return aResult->fail(JSMSG_CANT_DELETE);
  // The class is told before the property goes, so a hook that fails leaves it in place. This
  // comes after the configurable test, so the hook does not hear of refused deletions.
  if (const CustomDataClassHooks* hooks = CustomDataClassHooksFor(aObject->getClass())) {
    if (hooks->onDelete && !hooks->onDelete(aCx, aObject, aKey)) return false;
  }
  if (!aObject->removeProperty(aCx, aKey)) return false;
  return aResult->succeed();
}

}  // namespace js

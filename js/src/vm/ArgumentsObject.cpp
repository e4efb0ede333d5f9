/*
 * Implements both classes of arguments objects, keeping element values in a malloc'd ArgumentsData
 * block and resolving own properties on demand. Create fills the block and reserved slots; from
 * then on the resolve hook adds a property when it is first looked up, and GetValue and SetValue
 * go to the storage for its value. A mapped element whose formal lives in a call object is stored
 * as a magic marker that Element and SetElement follow. Deleting or redefining a property first
 * records it in the flag word or the deleted bitmap, which the resolve hook consults so that it
 * does not come back. InstallArgumentsObjects connects all this to the object model and the
 * interpreter.
 */
#include "js/src/vm/ArgumentsObject.h"

#include <string.h>

#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

JSAtom* CommonName(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }

bool IsNameKey(JSContext* aCx, PropertyKey aKey, uint32_t aName) {
  return aKey == PropertyKey::NonIntAtom(CommonName(aCx, aName));
}

// The iterator key is a symbol rather than an atom, so IsNameKey cannot match it.
bool IsIteratorKey(JSContext* aCx, PropertyKey aKey) {
  return aKey ==
         PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
}

// The element index of aKey, when it is one.
bool ElementIndex(PropertyKey aKey, uint32_t* aIndex) {
  // A negative int would turn into a huge uint32_t, which the callers' comparison with the initial
  // length rejects. Callers must make that comparison before they touch storage or bitmap.
  if (aKey.isInt()) {
    *aIndex = uint32_t(aKey.toInt());
    return true;
  }
  return false;
}

// Drops const so that the const accessors can reach the slots; every use here only reads.
NativeObject* AsNative(const JSObject* aObject) {
  return const_cast<JSObject*>(aObject)->asNative();
}

// Flags are only ever added: the OR leaves the length in the upper bits alone, and nothing clears
// a flag again. With 3 actual arguments the word is 96, and adding kLengthOverridden makes it 97,
// which still decodes to length 3.
void SetFlags(NativeObject* aObject, int32_t aFlags) {
  int32_t word = aObject->getSlot(ArgumentsObject::kInitialLengthSlot).ToInt32();
  aObject->setSlot(ArgumentsObject::kInitialLengthSlot, JS::Int32Value(word | aFlags));
}

// Slot 0 means "not forwarded" in Create, so the smallest marker payload is kForwardedBase + 1,
// that is 16. Magic values with a smaller payload are not markers and count as plain values.
bool IsForwarded(const JS::Value& aValue) {
  return IsMagic(aValue) && uint32_t(aValue.AsRawBits()) >= ArgumentsObject::kForwardedBase + 1;
}

// Walks numArgs entries rather than the initial length, because formals without an actual argument
// also keep their values in the block. The data is null when Create failed to allocate it, and
// then there is nothing to trace.
void TraceArguments(Tracer* aTrc, JSObject* aObject) {
  ArgumentsData* data = ArgumentsObject::Data(aObject);
  if (!data) return;
  for (uint32_t i = 0; i < data->numArgs; ++i) {
    (void)TraceValueEdgeChecked(aTrc, &data->args[i], "array element");
  }
}

// The object owns both blocks. The bitmap goes first because its pointer is read from the data
// block.
void FinalizeArguments(NativeObject* aObject) {
  ArgumentsData* data = ArgumentsObject::Data(aObject);
  if (!data) return;
  js_free(data->rare);
  js_free(data);
}

bool MayResolveHook(PropertyKey aKey, JSObject*) {
  // Integer ids, index atoms, "length", "callee" and the iterator symbol; the names are
  // checked in the resolve hook itself.
  (void)aKey;
  return true;
}

bool DefineCustom(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, uint8_t aFlags) {
  return aObject->addCustomDataProperty(aCx, aKey, aFlags);
}

// Sets aResolved only when a property was really added; returning true with it false means the key
// is not, or no longer, provided by this class. False is returned for errors alone.
bool ResolveCommon(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, bool* aResolved,
                   bool aMapped) {
  *aResolved = false;
  int32_t flags = ArgumentsObject::Flags(aObject);
  if (IsIteratorKey(aCx, aKey)) {
    if (flags & ArgumentsObject::kIteratorOverridden) return true;
    if (!ArgumentsObject::MaterializeIterator(aCx, aObject)) return false;
    *aResolved = (ArgumentsObject::Flags(aObject) & ArgumentsObject::kIteratorOverridden) != 0;
    return true;
  }
  uint32_t index;
  if (ElementIndex(aKey, &index)) {
    // The limit is the number of actual arguments, not the storage size. For a function with 3
    // formals called with 1 argument, index 0 resolves while 1 and 2 do not, although the storage
    // has entries for them.
    if (index >= ArgumentsObject::InitialLength(aObject) ||
        ArgumentsObject::IsElementDeleted(aObject, index)) {
      return true;
    }
    // Only the attributes are stored on the object here; the value stays in the argument storage
    // and is fetched through GetValue.
    if (!DefineCustom(aCx, aObject, aKey, kConfigurable | kEnumerable | kWritable)) return false;
    *aResolved = true;
    return true;
  }
  if (IsNameKey(aCx, aKey, cn::length)) {
    if (flags & ArgumentsObject::kLengthOverridden) return true;
    if (!DefineCustom(aCx, aObject, aKey, kConfigurable | kWritable)) return false;
    *aResolved = true;
    return true;
  }
  if (IsNameKey(aCx, aKey, cn::callee)) {
    if (aMapped) {
      if (flags & ArgumentsObject::kCalleeOverridden) return true;
      if (!DefineCustom(aCx, aObject, aKey, kConfigurable | kWritable)) return false;
      *aResolved = true;
      return true;
    }
    // In the unmapped class "callee" is an accessor whose getter and setter are both the realm's
    // throwing function. It is permanent, so no override flag is checked before defining it.
    JSObject* thrower = GetOrCreateThrowTypeErrorFunction(aCx, CurrentGlobal(aCx));
    if (!thrower) return false;
    if (!DefineAccessorFromAttributes(aCx, aObject, aKey, thrower, thrower,
                                      AttrPermanent | AttrResolving)) {
      return false;
    }
    *aResolved = true;
  }
  return true;
}

bool ResolveMapped(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, bool* aResolved) {
  return ResolveCommon(aCx, aObject, aKey, aResolved, true);
}

bool ResolveUnmapped(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, bool* aResolved) {
  return ResolveCommon(aCx, aObject, aKey, aResolved, false);
}

// Looks up each lazy key purely for the side effect of resolving it, so that an enumeration sees
// the full set of properties; the found result is not used. Deleted or overridden keys stay absent
// because the resolve hook declines them.
bool EnumerateHook(JSContext* aCx, NativeObject* aObject) {
  bool found;
  PropertyKey names[] = {
      PropertyKey::NonIntAtom(CommonName(aCx, cn::length)),
      PropertyKey::NonIntAtom(CommonName(aCx, cn::callee)),
      PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator)),
  };
  for (PropertyKey key : names) {
    if (!HasOwnProperty(aCx, aObject, key, &found)) return false;
  }
  uint32_t length = ArgumentsObject::InitialLength(aObject);
  for (uint32_t i = 0; i < length; ++i) {
    if (!HasOwnProperty(aCx, aObject, PropertyKey::Int(int32_t(i)), &found)) return false;
  }
  return true;
}

// Records the deletion so that the next lookup does not resolve the property afresh. Only the
// element case can fail, since it may have to allocate the bitmap.
bool OnDelete(JSContext* aCx, NativeObject* aObject, PropertyKey aKey) {
  uint32_t index;
  if (ElementIndex(aKey, &index)) {
    if (index < ArgumentsObject::InitialLength(aObject) &&
        !ArgumentsObject::IsElementDeleted(aObject, index)) {
      return ArgumentsObject::SetElementDeletedBit(aCx, aObject, index);
    }
    // An index past the initial length, or one already marked, is not tied to the storage, so
    // there is nothing to record.
    return true;
  }
  if (IsNameKey(aCx, aKey, cn::length)) {
    SetFlags(aObject, ArgumentsObject::kLengthOverridden);
  } else if (IsNameKey(aCx, aKey, cn::callee)) {
    SetFlags(aObject, ArgumentsObject::kCalleeOverridden);
  } else if (IsIteratorKey(aCx, aKey)) {
    SetFlags(aObject, ArgumentsObject::kIteratorOverridden);
  }
  return true;
}

// Supplies the current value of a custom data property. When the key has been overridden or
// deleted, aValue is left as the caller passed it and the call still succeeds.
bool GetValue(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, JS::Value* aValue) {
  uint32_t index;
  int32_t flags = ArgumentsObject::Flags(aObject);
  if (ElementIndex(aKey, &index)) {
    if (index < ArgumentsObject::InitialLength(aObject) &&
        !ArgumentsObject::IsElementDeleted(aObject, index)) {
      *aValue = ArgumentsObject::Element(aObject, index);
    }
    return true;
  }
  // For the unmapped class "length" is the only custom property besides the elements, so any other
  // key is taken as "length" without a test. In the mapped class what remains after this branch is
  // "callee". The iterator does not come here because it is defined as an ordinary property.
  if (!ArgumentsObject::IsMapped(aObject) || IsNameKey(aCx, aKey, cn::length)) {
    if (!(flags & ArgumentsObject::kLengthOverridden)) {
      *aValue = JS::Int32Value(int32_t(ArgumentsObject::InitialLength(aObject)));
    }
    return true;
  }
  if (!(flags & ArgumentsObject::kCalleeOverridden)) {
    *aValue = aObject->getSlot(ArgumentsObject::kCalleeSlot);
  }
  return true;
}

// A live element is written in place, which keeps a mapped formal and its element in step. Any
// other key is deleted and defined again as an ordinary property with the new value.
bool SetValue(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, const JS::Value& aValue,
              ObjectOpResult* aResult) {
  PropertyDescriptor desc;
  bool found = false;
  // The descriptor has to be fetched before the deletion below, as it carries the attributes that
  // the ordinary replacement keeps.
  if (!NativeGetOwnPropertyDescriptor(aCx, aObject, aKey, &desc, &found)) return false;
  uint32_t index;
  if (ElementIndex(aKey, &index) && index < ArgumentsObject::InitialLength(aObject) &&
      !ArgumentsObject::IsElementDeleted(aObject, index)) {
    ArgumentsObject::SetElement(aObject, index, aValue);
    return aResult->succeed();
  }
  HLV_RELEASE_ASSERT(found, "isSome()");
  // "length", "callee", or an element that no longer maps: an ordinary property from now on.
  desc.value = aValue;
  desc.hasValue = true;
  ObjectOpResult ignored;
  if (!NativeDeleteProperty(aCx, aObject, aKey, &ignored)) return false;
  return NativeDefinePropertyOrdinary(aCx, aObject, aKey, desc, aResult);
}

// Makes the lazily resolvable property aKey ordinary before it is redefined.
bool MaterializeFor(JSContext* aCx, NativeObject* aObject, PropertyKey aKey) {
  if (IsNameKey(aCx, aKey, cn::length)) return ArgumentsObject::MaterializeLength(aCx, aObject);
  if (IsIteratorKey(aCx, aKey)) return ArgumentsObject::MaterializeIterator(aCx, aObject);
  // The unmapped "callee" is already an accessor and not a custom property, so it needs no
  // conversion.
  if (IsNameKey(aCx, aKey, cn::callee) && ArgumentsObject::IsMapped(aObject)) {
    return ArgumentsObject::MaterializeCallee(aCx, aObject);
  }
  return true;
}

// Any redefinition of a live element cuts it loose from the storage. The element is first rebuilt
// as an ordinary property with its current value and attributes, and aDesc is then applied on top,
// so fields missing from aDesc keep what the element had.
bool DefineUnmapped(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                    const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  if (!MaterializeFor(aCx, aObject, aKey)) return false;
  uint32_t index;
  if (ElementIndex(aKey, &index) && index < ArgumentsObject::InitialLength(aObject) &&
      !ArgumentsObject::IsElementDeleted(aObject, index)) {
    // A redefined element becomes an ordinary property holding its current value.
    PropertyResult prop;
    if (!NativeLookupOwnProperty(aCx, aObject, aKey, &prop)) return false;
    JS::Value value = ArgumentsObject::Element(aObject, index);
    // Marked before the property is removed, since a lookup in between would otherwise resolve the
    // element again as a custom property.
    if (!ArgumentsObject::SetElementDeletedBit(aCx, aObject, index)) return false;
    if (prop.found()) {
      // The custom bit is stripped because the replacement stores its own value; the remaining
      // attributes carry over.
      uint8_t flags = prop.info.flags() & ~kCustomDataProperty;
      if (!aObject->removeProperty(aCx, aKey)) return false;
      ObjectOpResult ignored;
      if (!NativeDefinePropertyOrdinary(aCx, aObject, aKey, PropertyDescriptor::Data(value, flags),
                                        &ignored)) {
        return false;
      }
    }
  }
  return NativeDefinePropertyOrdinary(aCx, aObject, aKey, aDesc, aResult);
}

// A live element takes one of two paths. A data or generic descriptor that leaves it writable
// changes only attributes and value, and the element stays mapped. An accessor, or a descriptor
// with writable false, turns it into an ordinary property and ends the mapping. Keys that are not
// live elements go straight to the ordinary definition.
bool DefineMapped(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                  const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  if (!MaterializeFor(aCx, aObject, aKey)) return false;
  uint32_t index = 0;
  bool isMapped = ElementIndex(aKey, &index) && index < ArgumentsObject::InitialLength(aObject) &&
                  !ArgumentsObject::IsElementDeleted(aObject, index);
  PropertyDescriptor desc = aDesc;
  bool dataDesc = !aDesc.isAccessorDescriptor();
  bool makesReadOnly = dataDesc && aDesc.hasWritable && !aDesc.writable;
  // Making an element read-only without giving a value must freeze what the formal holds now, so
  // the current value is added to the descriptor while the mapping still exists.
  if (isMapped && makesReadOnly && !aDesc.hasValue) {
    desc.value = ArgumentsObject::Element(aObject, index);
    desc.hasValue = true;
  }
  // Sets the bit only to force the bitmap's allocation, then clears it again so that the element
  // still counts as mapped. For index 70 that is bit 6 of words[1]. kElementOverridden stays set,
  // which is harmless because it says only that the bitmap exists.
  if (isMapped && !(ArgumentsObject::Flags(aObject) & ArgumentsObject::kElementOverridden)) {
    // Made now so that the marking below cannot fail.
    if (!ArgumentsObject::SetElementDeletedBit(aCx, aObject, index)) return false;
    ArgumentsObject::Data(aObject)->rare->words[index / 64] &= ~(uint64_t(1) << (index % 64));
  }
  if (isMapped && dataDesc && !makesReadOnly) {
    // The element stays a custom data property: only its attributes change.
    PropertyResult prop;
    if (!NativeLookupOwnProperty(aCx, aObject, aKey, &prop)) return false;
    if (prop.found() && prop.kind == PropertyResult::Kind::NativeProperty) {
      uint8_t flags = prop.info.flags();
      // A configurable element takes the requested attributes, and those the descriptor omits keep
      // their value. A non-configurable one refuses to become configurable or to change its
      // enumerability.
      if (flags & kConfigurable) {
        if (aDesc.hasEnumerable) {
          flags = aDesc.enumerable ? (flags | kEnumerable) : (flags & ~kEnumerable);
        }
        if (aDesc.hasConfigurable && !aDesc.configurable) flags &= ~kConfigurable;
        uint32_t slot;
        if (!aObject->changeProperty(aCx, aKey, flags, &slot)) return false;
      } else if ((aDesc.hasConfigurable && aDesc.configurable) ||
                 (aDesc.hasEnumerable && aDesc.enumerable != bool(flags & kEnumerable))) {
        return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      }
    }
    // Goes through SetElement so that a forwarded formal sees the new value in its call object.
    if (aDesc.hasValue) ArgumentsObject::SetElement(aObject, index, aDesc.value);
    return aResult->succeed();
  }
  if (isMapped) {
    // The element turns into an ordinary property: it stops mapping once defined.
    PropertyResult prop;
    if (!NativeLookupOwnProperty(aCx, aObject, aKey, &prop)) return false;
    JS::Value current = ArgumentsObject::Element(aObject, index);
    if (prop.found() && prop.kind == PropertyResult::Kind::NativeProperty) {
      uint8_t flags = prop.info.flags() & ~kCustomDataProperty;
      // These refusals come before any change, so the element is still mapped when they are
      // reported.
      if (!(flags & kConfigurable) &&
          ((aDesc.hasConfigurable && aDesc.configurable) || aDesc.isAccessorDescriptor())) {
        return aResult->fail(JSMSG_CANT_REDEFINE_PROP);
      }
      // Unmapped first: the lookups of the redefinition must not resolve the element again
      // as a mapped one (whose value would then read as deleted).
      bool ok = ArgumentsObject::SetElementDeletedBit(aCx, aObject, index);
      HLV_RELEASE_ASSERT(ok, "ok (shouldn't fail after getOrCreateRareData)");
      if (!aObject->removeProperty(aCx, aKey)) return false;
      ObjectOpResult ignored;
      if (!NativeDefinePropertyOrdinary(aCx, aObject, aKey,
                                        PropertyDescriptor::Data(current, flags), &ignored)) {
        return false;
      }
    }
  }
  if (!NativeDefinePropertyOrdinary(aCx, aObject, aKey, desc, aResult)) return false;
  // A refused definition is reported through aResult while the function itself returns true; false
  // is kept for errors.
  if (!aResult->ok()) return true;
  if (isMapped) {
    // The formal must still receive a value given together with writable false, so it is written
    // to the storage or call object before the mapping ends.
    if (dataDesc && desc.hasValue) ArgumentsObject::SetElement(aObject, index, desc.value);
    bool ok = ArgumentsObject::SetElementDeletedBit(aCx, aObject, index);
    HLV_RELEASE_ASSERT(ok, "ok (shouldn't fail after getOrCreateRareData)");
  }
  return aResult->succeed();
}

// The two tables differ only in the resolve hook, which fixes the aMapped argument of
// ResolveCommon.
const JSClassOps kMappedOps = {ResolveMapped,  MayResolveHook, nullptr,
                               TraceArguments, nullptr,        FinalizeArguments};
const JSClassOps kUnmappedOps = {ResolveUnmapped, MayResolveHook, nullptr,
                                 TraceArguments,  nullptr,        FinalizeArguments};

// Only the define hook differs between the tables; the shared hooks ask IsMapped where the classes
// behave differently.
const CustomDataClassHooks kMappedHooks = {
    &ArgumentsObject::mappedClass_, GetValue, SetValue, DefineMapped, OnDelete, EnumerateHook};
const CustomDataClassHooks kUnmappedHooks = {
    &ArgumentsObject::unmappedClass_, GetValue, SetValue, DefineUnmapped, OnDelete, EnumerateHook};

}  // namespace

// Both classes have the same name, so they are told apart by the address of the JSClass. The
// finalizer may run off the main thread, so it must keep to the object's own slot and its malloc'd
// blocks.
const JSClass ArgumentsObject::mappedClass_ = {
    "Arguments", ClassReservedSlots(kSlotCount) | kClassBackgroundFinalize, &kMappedOps};
const JSClass ArgumentsObject::unmappedClass_ = {
    "Arguments", ClassReservedSlots(kSlotCount) | kClassBackgroundFinalize, &kUnmappedOps};

bool ArgumentsObject::IsArgumentsObject(const JSObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  return clasp == &mappedClass_ || clasp == &unmappedClass_;
}

bool ArgumentsObject::IsMapped(const JSObject* aObject) {
  return aObject->getClass() == &mappedClass_;
}

// The cast to unsigned makes the shift fill with zeros, so all 27 bits above the flags belong to
// the length. The result is fixed at creation: assigning to or deleting "length" does not change
// it.
uint32_t ArgumentsObject::InitialLength(const JSObject* aObject) {
  return uint32_t(AsNative(aObject)->getSlot(kInitialLengthSlot).ToInt32()) >> kFlagBits;
}

int32_t ArgumentsObject::Flags(const JSObject* aObject) {
  return AsNative(aObject)->getSlot(kInitialLengthSlot).ToInt32() & ((1 << kFlagBits) - 1);
}

// The pointer is stored as raw bits, and a plain user-space address has none of the tag bits set,
// so the value reads as a double. A slot not yet filled is no double and yields null, which the
// trace and finalize hooks rely on.
ArgumentsData* ArgumentsObject::Data(const JSObject* aObject) {
  const JS::Value& v = AsNative(aObject)->getSlot(kDataSlot);
  if (!v.IsDouble()) return nullptr;
  return reinterpret_cast<ArgumentsData*>(uintptr_t(v.AsRawBits()));
}

// The flag is tested first because rare is null until the first deletion. aIndex must be below the
// initial length, as the bitmap has no bits beyond it.
bool ArgumentsObject::IsElementDeleted(const JSObject* aObject, uint32_t aIndex) {
  if (!(Flags(aObject) & kElementOverridden)) return false;
  ArgumentsData* data = Data(aObject);
  return (data->rare->words[aIndex / 64] >> (aIndex % 64)) & 1;
}

// Does not look at the deleted bit; callers that care test IsElementDeleted first.
JS::Value ArgumentsObject::Element(const JSObject* aObject, uint32_t aIndex) {
  ArgumentsData* data = Data(aObject);
  const JS::Value& v = data->args[aIndex];
  if (!IsForwarded(v)) return v;
  HLV_RELEASE_ASSERT(Flags(aObject) & kForwardedArguments, "anyArgIsForwarded()");
  NativeObject* callObject =
      AsNative(aObject)->getSlot(kMaybeCallSlot).ToObjectOrNull()->asNative();
  // Undoes the encoding of Create: payload 19 means slot 19 - 15 = 4 of the call object.
  uint32_t slot = uint32_t(v.AsRawBits()) - kForwardedBase;
  HLV_RELEASE_ASSERT(slot < callObject->slotSpan(), "slot < slotSpan()");
  return callObject->getSlot(slot);
}

// Writes through a marker rather than over it, since replacing the marker would break the link
// between the element and the closed-over formal.
void ArgumentsObject::SetElement(JSObject* aObject, uint32_t aIndex, const JS::Value& aValue) {
  ArgumentsData* data = Data(aObject);
  const JS::Value& v = data->args[aIndex];
  if (IsForwarded(v)) {
    NativeObject* callObject =
        aObject->asNative()->getSlot(kMaybeCallSlot).ToObjectOrNull()->asNative();
    callObject->setSlot(uint32_t(v.AsRawBits()) - kForwardedBase, aValue);
    return;
  }
  data->args[aIndex] = aValue;
}

// Marks an element as no longer mapped, allocating the bitmap on first use. The value in the
// storage is left alone, so a formal keeps it after its element is deleted. Once the bitmap exists
// the call cannot fail, which DefineMapped depends on.
bool ArgumentsObject::SetElementDeletedBit(JSContext* aCx, JSObject* aObject, uint32_t aIndex) {
  ArgumentsData* data = Data(aObject);
  if (!data->rare) {
    uint32_t length = InitialLength(aObject);
    // One bit per element, rounded up to whole 64-bit words: length 70 gives (70 + 63) / 64 = 2
    // words, or 16 bytes. Length 0 still gets one word.
    size_t bytes = ((length + 63) / 64) * 8;
    if (bytes == 0) bytes = 8;
    auto* rare = static_cast<RareArgumentsData*>(js_malloc(bytes));
    if (!rare) {
      aCx->ReportOutOfMemory();
      return false;
    }
    memset(rare, 0, bytes);
    // The pointer is stored before the flag is set, because IsElementDeleted dereferences it as
    // soon as the flag is seen.
    data->rare = rare;
    SetFlags(aObject->asNative(), kElementOverridden);
  }
  data->rare->words[aIndex / 64] |= uint64_t(1) << (aIndex % 64);
  return true;
}

// Returns null after a failed allocation. If the data block is what failed, the new object is
// dropped with its data slot unfilled, and Data then reports null for it.
NativeObject* ArgumentsObject::Create(JSContext* aCx, bool aMapped, JSObject* aCallee,
                                      const JS::Value* aArgv, uint32_t aActuals,
                                      uint32_t aNumFormals, const uint32_t* aForwardedSlots,
                                      JSObject* aCallObject) {
  NativeObject* global = CurrentGlobal(aCx);
  JSObject* proto = GlobalPrototypeSlot(global, kProtoKeyObject);
  NativeObject* object =
      NewObjectWithGivenProtoAndKind(aCx, aMapped ? &mappedClass_ : &unmappedClass_, proto,
                                     NativeObject::AllocKindForSlots(kSlotCount), 0);
  if (!object) return nullptr;
  // The storage must cover every formal as well as every actual argument: 3 formals and 1 argument
  // give 3 entries, the last two undefined, while the initial length stays 1.
  uint32_t numArgs = aNumFormals > aActuals ? aNumFormals : aActuals;
  auto* data = static_cast<ArgumentsData*>(js_malloc(ArgumentsData::SizeFor(numArgs)));
  if (!data) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  data->rare = nullptr;
  data->numArgs = numArgs;
  data->padding = 0;
  // SizeFor reserves one entry even when numArgs is 0; neither loop below would initialize it.
  data->args[0] = JS::UndefinedValue();
  for (uint32_t i = 0; i < aActuals; ++i) data->args[i] = aArgv[i];
  for (uint32_t i = aActuals; i < numArgs; ++i) data->args[i] = JS::UndefinedValue();
  object->initSlot(kDataSlot, JS::Value::FromRawBits(uint64_t(reinterpret_cast<uintptr_t>(data))));
  object->setSlot(kCalleeSlot, JS::ObjectValue(aCallee));
  int32_t word = int32_t(aActuals << kFlagBits);
  // Forwarding applies to the mapped class alone; unmapped elements are independent copies of the
  // arguments.
  if (aMapped && aForwardedSlots && aCallObject) {
    for (uint32_t i = 0; i < aNumFormals; ++i) {
      if (aForwardedSlots[i] == 0) continue;
      // The marker replaces the argument copied above, so from here on the element's value is
      // whatever the call object holds in that slot. A formal in slot 4 gets payload 19.
      data->args[i] = JS::Value::Tagged(JS::Value::Magic, kForwardedBase + aForwardedSlots[i]);
      word |= kForwardedArguments;
    }
    // The object keeps the call object reachable through this slot, and only when at least one
    // marker refers to it.
    if (word & kForwardedArguments) object->setSlot(kMaybeCallSlot, JS::ObjectValue(aCallObject));
  }
  object->setSlot(kInitialLengthSlot, JS::Int32Value(word));
  return object;
}

// Replaces the custom "length" with an ordinary property of the same value and attributes. The
// flag is set last, so after a failure in between "length" can still be resolved.
bool ArgumentsObject::MaterializeLength(JSContext* aCx, NativeObject* aObject) {
  if (Flags(aObject) & kLengthOverridden) return true;
  PropertyKey key = PropertyKey::NonIntAtom(CommonName(aCx, cn::length));
  if (!aObject->removeProperty(aCx, key)) return false;
  ObjectOpResult result;
  if (!NativeDefinePropertyOrdinary(
          aCx, aObject, key,
          PropertyDescriptor::Data(JS::Int32Value(int32_t(InitialLength(aObject))),
                                   kConfigurable | kWritable),
          &result)) {
    return false;
  }
  SetFlags(aObject, kLengthOverridden);
  return true;
}

// Follows the same steps as MaterializeLength, with the value taken from kCalleeSlot. It fits the
// mapped class only, as the unmapped "callee" is an accessor.
bool ArgumentsObject::MaterializeCallee(JSContext* aCx, NativeObject* aObject) {
  if (Flags(aObject) & kCalleeOverridden) return true;
  PropertyKey key = PropertyKey::NonIntAtom(CommonName(aCx, cn::callee));
  if (!aObject->removeProperty(aCx, key)) return false;
  ObjectOpResult result;
  if (!NativeDefinePropertyOrdinary(
          aCx, aObject, key,
          PropertyDescriptor::Data(aObject->getSlot(kCalleeSlot), kConfigurable | kWritable),
          &result)) {
    return false;
  }
  SetFlags(aObject, kCalleeOverridden);
  return true;
}

// Can return true without defining the property, namely when the prototype's "values" is not
// callable. kIteratorOverridden then stays clear, so a caller that needs to know must check the
// flag.
bool ArgumentsObject::MaterializeIterator(JSContext* aCx, NativeObject* aObject) {
  if (Flags(aObject) & kIteratorOverridden) return true;
  // The iterator is the realm's Array.prototype.values (the Array class is made for it).
  Rooted<JS::Value> object(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  JSObject* arrayProto = GetOrCreatePrototype(aCx, CurrentGlobal(aCx), kProtoKeyArray);
  if (!arrayProto) return false;
  JS::Value values;
  if (!GetPropertyOfObject(aCx, arrayProto, PropertyKey::NonIntAtom(CommonName(aCx, cn::values)),
                           &values)) {
    return false;
  }
  if (!IsCallable(values)) return true;
  aObject = object.get().ToObjectOrNull()->asNative();
  PropertyKey key =
      PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  ObjectOpResult result;
  if (!NativeDefinePropertyOrdinary(aCx, aObject, key,
                                    PropertyDescriptor::Data(values, kConfigurable | kWritable),
                                    &result)) {
    return false;
  }
  SetFlags(aObject, kIteratorOverridden);
  return true;
}

namespace {

JSObject* CreateForInterpreter(JSContext* aCx, bool aMapped, JSObject* aCallee,
                               const JS::Value* aArgv, uint32_t aActuals, uint32_t aNumFormals,
                               const uint32_t* aForwardedSlots, JSObject* aCallObject) {
  return ArgumentsObject::Create(aCx, aMapped, aCallee, aArgv, aActuals, aNumFormals,
                                 aForwardedSlots, aCallObject);
}

// Reads the raw entry without following a marker, so a forwarded formal has to be read from its
// call object instead. aIndex is limited by numArgs, not by the initial length, and formals
// without an argument are therefore valid here.
JS::Value FormalOf(JSObject* aArgsObj, uint32_t aIndex) {
  return ArgumentsObject::Data(aArgsObj)->args[aIndex];
}

// Updates the same entry the element reads, which is how an assignment to a formal shows up in a
// mapped object. On a forwarded formal it would overwrite the marker, so those must be written in
// the call object.
void SetFormalOf(JSObject* aArgsObj, uint32_t aIndex, const JS::Value& aValue) {
  ArgumentsObject::Data(aArgsObj)->args[aIndex] = aValue;
}

const ArgumentsObjectHooks kInterpreterHooks = {CreateForInterpreter, FormalOf, SetFormalOf};

}  // namespace

// Has to run before the interpreter creates its first arguments object. The tables have static
// storage, so the registered pointers stay valid.
void InstallArgumentsObjects() {
  RegisterCustomDataClassHooks(&kMappedHooks);
  RegisterCustomDataClassHooks(&kUnmappedHooks);
  SetArgumentsObjectHooks(&kInterpreterHooks);
}

}  // namespace js

/*
 * Implements JavaScript's Array: the constructor, its statics, the prototype methods, and helpers
 * that create arrays and read or write elements and lengths. A prototype method usually converts
 * this to an object, reads the length once, resolves its arguments, and then works on the dense
 * element vector or through property operations that can run script. Dense shortcuts need checks
 * on the array and its prototype chain, because holes, accessors and inherited indices require the
 * generic steps. Fallible steps report failure as false or null, so callers stop there.
 * kArrayClassSpec gathers the natives for class set-up.
 */
#include "js/src/builtin/Array.h"
#include "js/src/builtin/Object.h"

#include <math.h>
#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/ArrayIteratorObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/TypedArrayObject.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/SIMD.h"

namespace js {

// Lengths are held in uint64_t but capped here, so they convert to a double and back exactly, and
// the sum of two of them cannot overflow 64 bits.
constexpr uint64_t kMaxSafeLength = 9007199254740991ull;  // 2^53 - 1
// Upper bound on the slots NewArrayPartlyAllocatedWithProto reserves up front; a longer array
// still gets its full length.
constexpr uint32_t kEagerCapacity = 65533;

// ---- Rooted storage -------------------------------------------------------------------------

RootedValueBuffer::RootedValueBuffer(JSContext* aCx) {
  // Pushes this buffer on the runtime's list of traceable stack roots: the link remembers the old
  // head and then becomes the head. From here until the destructor a collection can find the
  // values.
  StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
  mLink = {head, *head, static_cast<TraceableRoot*>(this)};
  *head = &mLink;
}

// Restores the head saved at construction, which is right only if buffers die in the reverse order
// of their creation. Keep them as block-scoped locals.
RootedValueBuffer::~RootedValueBuffer() { *mLink.head = mLink.previous; }

void RootedValueBuffer::trace(Tracer* aTrc, const char*) {
  // Each slot is handed over by address, so a collection that moves a cell can update the stored
  // value in place.
  for (JS::Value& v : values) (void)TraceValueEdgeChecked(aTrc, &v, "array-values");
}

namespace {

using RootedValue = Rooted<JS::Value>;

bool Append(JSContext* aCx, RootedValueBuffer& aVector, const JS::Value& aValue) {
  // Growth can move the storage, so a pointer into the values does not survive an append;
  // ArrayFrom fills its slots before it takes one. A failed growth is reported here, and callers
  // just return false.
  if (!aVector.values.Append(aValue)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

// True means go on. The service routine is entered only when an interrupt is pending, and false
// from it ends the native. Long loops ask once per element, because a length can reach 2^53 - 1.
bool CheckInterrupt(JSContext* aCx) { return !aCx->HasPendingInterrupt() || aCx->ServiceInterrupt(); }

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(Name(aCx, aIndex));
}
PropertyKey SymbolKey(JSContext* aCx, WellKnownSymbolCode aCode) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aCode));
}

// ToIntegerOrInfinity.
bool ToIntegerOrInfinity(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  // An int32 is already an integer, so it skips the conversion, which can run script when the
  // value is an object.
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  // NaN becomes 0 and infinities pass through. Adding 0.0 turns a negative zero into a positive
  // one: -0.5 truncates to -0 and ends as 0.
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = d != d ? 0 : trunc(d) + 0.0;
  return true;
}

// A relative index argument resolved against aLength (negative counts from the end).
bool RelativeIndex(JSContext* aCx, const JS::Value& aValue, uint64_t aLength, uint64_t aDefault,
                   uint64_t* aOut) {
  // Only undefined selects the default; null converts to 0.
  if (aValue.IsUndefined()) {
    *aOut = aDefault;
    return true;
  }
  double rel;
  if (!ToIntegerOrInfinity(aCx, aValue, &rel)) return false;
  // With length 5, -2 gives 3, -9 gives -4 and is clamped to 0, and 9 gives 5. Comparing as
  // doubles before the cast keeps infinities and huge values out of the integer conversion.
  double len = double(aLength);
  if (rel < 0) {
    rel += len;
    *aOut = rel < 0 ? 0 : uint64_t(rel);
  } else {
    *aOut = rel > len ? aLength : uint64_t(rel);
  }
  return true;
}

JS::Value IndexValue(uint64_t aIndex) {
  // Indices up to 2^31 - 1 become int32 values and larger ones become doubles, since an int32
  // cannot hold them.
  return aIndex <= 0x7FFFFFFF ? JS::Int32Value(int32_t(aIndex)) : DoubleValue(double(aIndex));
}

bool ThisObject(JSContext* aCx, const NativeCall& aArgs, JSObject** aOut) {
  *aOut = ConvertValueToObject(aCx, aArgs.thisv());
  return *aOut != nullptr;
}

// ToBoolean of any value.
bool ConvertValueToBooleanSlowAny(const JS::Value& aValue) {
  // Types with a direct answer are settled here and the slow routine gets the rest, such as
  // strings and objects. NaN and both zeros count as false.
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

// Beyond the stack limit: "too much recursion".
bool CheckRecursionForArrays(JSContext* aCx) {
  // The address of a local stands for the current stack position. Without a recorded stack base
  // there is nothing to compare it with, so the check passes.
  if (!aCx->HasNativeStackBase()) return true;
  int marker;
  if (aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm())) return true;
  aCx->ReportOverRecursed();
  return false;
}

// Largest element count the push shortcut will put in the dense vector; a longer result takes the
// generic path.
constexpr uint64_t kMaxDenseElementsForPush = ObjectElements::kMaxDenseElements;

bool RequireCallable(JSContext* aCx, const JS::Value& aValue) {
  if (IsCallable(aValue)) return true;
  ReportValueError(aCx, JSMSG_NOT_FUNCTION, aValue);
  return false;
}

}  // namespace

// ---- Indexed-property tests -----------------------------------------------------------------

bool MightHaveNonDenseIndexedOwnProperties(JSObject* aObject) {
  // A false answer promises that an index missing from the dense vector is missing from the object
  // itself. Doubtful cases answer true, which only costs the caller its shortcut.
  if (!aObject->isNative()) return true;
  if (aObject->hasFlag(kObjectFlagIndexed)) return true;
  const JSClass* clasp = aObject->getClass();
  // A typed array's elements live in its buffer, never in the dense vector.
  if (IsTypedArrayClass(clasp)) return true;
  // A resolve hook can create properties during a lookup. Index 0 stands for any index in the
  // question to the may-resolve hook, and a class without that second hook counts as able to
  // resolve one.
  if (clasp->resolveHook()) {
    auto mayResolve = clasp->mayResolveHook();
    if (!mayResolve || mayResolve(PropertyKey::Int(0), aObject)) return true;
  }
  return false;
}

bool PrototypeChainMightHaveIndexedProperties(NativeObject* aObject) {
  // The own-property test comes first because it answers true for a non-native prototype, so the
  // asNative call after it sees native objects alone. Dense elements on a prototype count too,
  // since a hole in the receiver reads through to them.
  for (JSObject* proto = aObject->staticPrototype(); proto; proto = proto->staticPrototype()) {
    if (MightHaveNonDenseIndexedOwnProperties(proto)) return true;
    if (proto->asNative()->getDenseInitializedLength() != 0) return true;
    // A lazy prototype is not known yet, so the walk cannot rule out indexed properties behind it.
    if (proto->taggedProto().isLazy()) return true;
  }
  return aObject->taggedProto().isLazy();
}

bool MightHaveNonDenseIndexedProperties(JSObject* aObject) {
  // The first half also keeps non-native objects away from the asNative call in the second. The
  // object's own dense elements are not part of the question.
  return MightHaveNonDenseIndexedOwnProperties(aObject) ||
         PrototypeChainMightHaveIndexedProperties(aObject->asNative());
}

bool IsArrayObject(const JSObject* aObject) { return IsArrayClass(aObject->getClass()); }

namespace {
// Read by both CanReadDense and CanWriteDense. Turning it off sends the natives through the
// generic steps, so both routes can be exercised on the same input.
bool sDenseFastPaths = true;
}  // namespace

void SetArrayDenseFastPathsForTesting(bool aEnabled) { sDenseFastPaths = aEnabled; }

// Packed means that the dense vector covers the whole length and has no hole. A read below the
// length then cannot reach the prototype chain.
bool IsPackedArray(JSObject* aObject) {
  if (!IsArrayObject(aObject)) return false;
  NativeObject* array = aObject->asNative();
  return array->getDenseInitializedLength() == ArrayLength(array) &&
         array->elementsHeader()->isPacked();
}

namespace {

// Whether the dense vector may be read for [0, aEnd) with absent indices meaning undefined.
bool CanReadDense(JSObject* aObject, uint64_t aEnd) {
  if (!sDenseFastPaths) return false;
  // Dense indices are 32 bits wide, so a longer range is refused before the casts that follow.
  if (aEnd > 0xFFFFFFFFull || !aObject->isNative()) return false;
  // A packed array that covers the range needs no look at its prototypes, because no read can
  // miss. Otherwise a missing index may stand for undefined only if nothing on the chain can
  // supply it.
  if (IsPackedArray(aObject) && aObject->asNative()->getDenseInitializedLength() >= aEnd) {
    return true;
  }
  return !MightHaveNonDenseIndexedProperties(aObject);
}

// Whether element writes to an Array may go straight to its dense vector.
bool CanWriteDense(JSObject* aObject) {
  if (!sDenseFastPaths || !IsArrayObject(aObject)) return false;
  NativeObject* array = aObject->asNative();
  ObjectElements* header = array->elementsHeader();
  // Writes to frozen or sealed arrays, or to ones with a read-only length, have to go through the
  // generic path, which applies the property rules and reports a refusal.
  if (header->isFrozen() || header->isSealed() || header->hasNonwritableArrayLength()) return false;
  // Writing past the end adds a property, which a non-extensible array must refuse. The flag
  // tested next keeps direct writes away from an array that an iteration may be walking.
  if (!array->nonProxyIsExtensible()) return false;
  if (header->flags & ObjectElements::kMaybeInIteration) return false;
  // An ordinary set would consult an inherited setter or read-only index, so the chain must hold
  // no indexed property.
  return !MightHaveNonDenseIndexedProperties(array);
}

}  // namespace

// ---- Canonical indices ----------------------------------------------------------------------

namespace {
template <typename CharT>
bool ParseArrayIndex(const CharT* aChars, size_t aLength, uint32_t* aIndex) {
  // The largest index, 4294967294, has ten digits. The limit also keeps the 64-bit sum below from
  // overflowing.
  if (aLength == 0 || aLength > 10) return false;
  if (aChars[0] < '0' || aChars[0] > '9') return false;
  // Only the canonical form counts: "0" is an index, "00" and "07" are not.
  if (aChars[0] == '0') {
    if (aLength != 1) return false;
    *aIndex = 0;
    return true;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < aLength; ++i) {
    CharT c = aChars[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
  }
  // 2^32 - 1 is the largest length, so the last index is one less: "4294967294" passes and
  // "4294967295" does not.
  if (value > 4294967294ull) return false;
  *aIndex = uint32_t(value);
  return true;
}
}  // namespace

bool StringToArrayIndex(JSString* aString, uint32_t* aIndex) {
  // An atom already knows whether it is an index, so its characters are not parsed to decide that.
  // The value comes from the string's cached index or, without one, from IndexAtomValue.
  if (aString->IsAtom()) {
    if (!aString->IsIndexAtom()) return false;
    *aIndex = aString->HasIndexValue() ? aString->IndexValue()
                                       : IndexAtomValue(static_cast<JSAtom*>(aString));
    return true;
  }
  if (aString->HasIndexValue()) {
    *aIndex = aString->IndexValue();
    return true;
  }
  // A string that is not linear answers false without being flattened, so false does not prove
  // that the text is no index. Flatten it first where that matters.
  if (!aString->IsLinear()) return false;
  return aString->HasLatin1Chars()
             ? ParseArrayIndex(aString->Latin1Chars(), aString->Length(), aIndex)
             : ParseArrayIndex(aString->TwoByteChars(), aString->Length(), aIndex);
}

bool CharsToArrayIndex(const char16_t* aChars, size_t aLength, uint32_t* aIndex) {
  return ParseArrayIndex(aChars, aLength, aIndex);
}

// ---- Length ---------------------------------------------------------------------------------

bool ValueToLength(JSContext* aCx, const JS::Value& aValue, uint64_t* aLength) {
  // The result lies in 0 to 2^53 - 1: -3 and NaN give 0, 4.7 gives 4 and infinity gives the upper
  // bound. The cap is tested before the cast, so the double fits.
  if (aValue.IsInt32()) {
    *aLength = aValue.ToInt32() < 0 ? 0 : uint64_t(aValue.ToInt32());
    return true;
  }
  double d;
  if (aValue.IsDouble()) {
    d = aValue.ToDouble();
  } else if (!ConvertValueToNumber(aCx, aValue, &d)) {
    return false;
  }
  if (d != d || d <= 0) {
    *aLength = 0;
    return true;
  }
  d = trunc(d);
  *aLength = d >= double(kMaxSafeLength) ? kMaxSafeLength : uint64_t(d);
  return true;
}

bool GetObjectLength(JSContext* aCx, JSObject* aObject, uint64_t* aLength) {
  // An Array's length is a field and is read without running script. For other objects the lookup
  // and the conversion can both run script, so natives test for dense access after this call, not
  // before.
  if (IsArrayObject(aObject)) {
    *aLength = ArrayLength(aObject->asNative());
    return true;
  }
  RootedValue value(aCx->runtime(), RootKind::Value);
  if (!GetPropertyOfObject(aCx, aObject, NameKey(aCx, cn::length), &value.get())) return false;
  return ValueToLength(aCx, value.get(), aLength);
}

bool SetArrayLengthValue(JSContext* aCx, NativeObject* aArray, const JS::Value& aValue) {
  // There are two kinds of failure. False from the set means that it failed outright; a refused
  // write, such as to a read-only length, comes back in the result and becomes an error here.
  ObjectOpResult result;
  if (!NativeSetProperty(aCx, aArray, NameKey(aCx, cn::length), aValue, JS::ObjectValue(aArray),
                         &result)) {
    return false;
  }
  if (!result.ok()) {
    return ReportPropertyOpFailure(aCx, aArray, NameKey(aCx, cn::length), result.failureCode());
  }
  return true;
}

bool StoreObjectLength(JSContext* aCx, JSObject* aObject, uint64_t aLength) {
  JS::Value value = IndexValue(aLength);
  // Setting an Array's length also removes elements past the new end. On other objects length is
  // an ordinary property, and elements have to be deleted one by one.
  if (IsArrayObject(aObject)) return SetArrayLengthValue(aCx, aObject->asNative(), value);
  ObjectOpResult result;
  PropertyKey key = NameKey(aCx, cn::length);
  if (!NativeSetProperty(aCx, aObject->asNative(), key, value, JS::ObjectValue(aObject), &result)) {
    return false;
  }
  return result.ok() || ReportPropertyOpFailure(aCx, aObject, key, result.failureCode());
}

bool StoreObjectLength32(JSContext* aCx, JSObject* aObject, uint32_t aLength) {
  return StoreObjectLength(aCx, aObject, aLength);
}

// ---- Elements -------------------------------------------------------------------------------

bool IndexToPropertyKey64(JSContext* aCx, uint64_t aIndex, PropertyKey* aKey) {
  // Up to 2^31 - 1 the index fits an integer key. Past that its decimal text is made into an atom,
  // and since that allocates, building a key can fail.
  if (aIndex <= 0x7FFFFFFF) {
    *aKey = PropertyKey::Int(uint32_t(aIndex));
    return true;
  }
  JSAtom* atom = NumberToAtom(aCx, double(aIndex));
  if (!atom) return false;
  *aKey = AtomToPropertyKey(atom);
  return true;
}

bool GetElementOrHoleWithReceiver(JSContext* aCx, JSObject* aObject, JSObject* aReceiver,
                                  uint64_t aIndex, bool* aHole, JS::Value* aValue) {
  // A dense slot holds the value itself with no getter to call, so the receiver does not matter on
  // this path.
  if (aObject->isNative() && aIndex < aObject->asNative()->getDenseInitializedLength()) {
    const JS::Value& element = aObject->asNative()->getDenseElement(uint32_t(aIndex));
    HLV_RELEASE_ASSERT(!IsMagic(element) || IsHole(element), "whyMagic() == why");
    if (!IsHole(element)) {
      *aHole = false;
      *aValue = element;
      return true;
    }
  }
  // A dense hole also arrives here, since a prototype may still supply the index. Asking first and
  // getting afterwards tells a missing element from a stored undefined, and the receiver is passed
  // on for getters.
  PropertyKey key;
  if (!IndexToPropertyKey64(aCx, aIndex, &key)) return false;
  bool found;
  if (!NativeHasProperty(aCx, aObject->asNative(), key, &found)) return false;
  if (!found) {
    *aHole = true;
    *aValue = JS::UndefinedValue();
    return true;
  }
  *aHole = false;
  return NativeGetProperty(aCx, aObject->asNative(), JS::ObjectValue(aReceiver), key, aValue);
}

bool GetElementOrHole(JSContext* aCx, JSObject* aObject, uint64_t aIndex, bool* aHole,
                      JS::Value* aValue) {
  return GetElementOrHoleWithReceiver(aCx, aObject, aObject, aIndex, aHole, aValue);
}

bool GetElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex, JS::Value* aValue) {
  // Unlike GetElementOrHole, this does not tell a missing index from undefined. It suits natives
  // whose rule is a plain get, such as join, at and the find family.
  if (aObject->isNative() && aIndex < aObject->asNative()->getDenseInitializedLength()) {
    const JS::Value& element = aObject->asNative()->getDenseElement(uint32_t(aIndex));
    if (!IsMagic(element)) {
      *aValue = element;
      return true;
    }
  }
  PropertyKey key;
  if (!IndexToPropertyKey64(aCx, aIndex, &key)) return false;
  return GetPropertyOfObject(aCx, aObject, key, aValue);
}

bool HasElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex, bool* aFound) {
  // The range test rejects an index whose low 32 bits happen to name a dense element: 2^32 + 1
  // would otherwise answer for index 1.
  if (aObject->isNative() && aObject->asNative()->containsDenseElement(uint32_t(aIndex)) &&
      aIndex <= 0xFFFFFFFFull) {
    *aFound = true;
    return true;
  }
  PropertyKey key;
  if (!IndexToPropertyKey64(aCx, aIndex, &key)) return false;
  return NativeHasProperty(aCx, aObject->asNative(), key, aFound);
}

bool SetElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex,
                         const JS::Value& aValue) {
  // An ordinary set: setters and read-only properties on the prototype chain are honoured, and a
  // refused write becomes an error instead of being ignored.
  PropertyKey key;
  if (!IndexToPropertyKey64(aCx, aIndex, &key)) return false;
  ObjectOpResult result;
  if (!NativeSetProperty(aCx, aObject->asNative(), key, aValue, JS::ObjectValue(aObject),
                         &result)) {
    return false;
  }
  return result.ok() || ReportPropertyOpFailure(aCx, aObject, key, result.failureCode());
}

bool DefineElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex,
                            const JS::Value& aValue) {
  // Defines an own property, so inherited setters do not run. The natives use this to fill the
  // results they create, and SetElementAtIndex64 to change the object they were called on.
  PropertyKey key;
  if (!IndexToPropertyKey64(aCx, aIndex, &key)) return false;
  return DefinePropertyOrReport(aCx, aObject, key, PropertyDescriptor::Data(aValue));
}

bool DeleteElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex) {
  PropertyKey key;
  if (!IndexToPropertyKey64(aCx, aIndex, &key)) return false;
  ObjectOpResult result;
  if (!NativeDeleteProperty(aCx, aObject->asNative(), key, &result)) return false;
  // A refused delete, for instance of a non-configurable element, is an error. The suppression
  // step follows a successful delete only.
  if (!result.ok()) return ReportPropertyOpFailure(aCx, aObject, key, result.failureCode());
  return SuppressDeletedProperty(aCx, aObject, key);
}

bool CopyElementsToValues(JSContext* aCx, JSObject* aObject, uint32_t aCount, JS::Value* aValues) {
  // aValues needs room for aCount entries. A failure part-way leaves the earlier entries written.
  for (uint32_t i = 0; i < aCount; ++i) {
    if (!GetElementAtIndex64(aCx, aObject, i, &aValues[i])) return false;
  }
  return true;
}

bool ArrayAppendDenseElement(JSContext* aCx, NativeObject* aArray, const JS::Value& aValue) {
  // Defines at the index equal to the current length, so the array's length grows by one through
  // the usual rule.
  uint32_t length = ArrayLength(aArray);
  return DefineElementAtIndex64(aCx, aArray, length, aValue);
}

// ---- Allocation -----------------------------------------------------------------------------

JSObject* ArrayPrototypeOfRealm(JSContext* aCx) {
  return GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyArray);
}

NativeObject* NewDenseEmptyArray(JSContext* aCx, JSObject* aProto) {
  return NewArrayPartlyAllocatedWithProto(aCx, 0, aProto);
}

NativeObject* NewArrayPartlyAllocatedWithProto(JSContext* aCx, uint32_t aLength, JSObject* aProto) {
  // A null prototype asks for the current realm's Array.prototype. That lookup can fail, and the
  // failure is passed on as null.
  JSObject* proto = aProto ? aProto : ArrayPrototypeOfRealm(aCx);
  if (!proto) return nullptr;
  // Length and capacity are separate: a length of 1000000 is kept in full while 65533 slots are
  // reserved. Elements not yet written are holes.
  uint32_t capacity = aLength < kEagerCapacity ? aLength : kEagerCapacity;
  return NewArrayObject(aCx, proto, aLength, capacity);
}

NativeObject* NewArrayCopyingValuesWithProto(JSContext* aCx, uint32_t aCount,
                                             const JS::Value* aValues, JSObject* aProto) {
  // The values are copied into the dense vector as one block, so the count must fit there; there
  // is no slower fallback.
  if (aCount > ObjectElements::kMaxDenseElements) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  JSObject* proto = aProto ? aProto : ArrayPrototypeOfRealm(aCx);
  if (!proto) return nullptr;
  NativeObject* array = NewArrayObject(aCx, proto, aCount, aCount);
  if (!array) return nullptr;
  // An empty array returns before the copy, so aValues may be null when the count is 0.
  if (aCount == 0) return array;
  array->setDenseInitializedLength(aCount);
  // The block copy bypasses the barrier of single writes, so the whole range is reported right
  // after it; otherwise the collector could miss references to young cells. The start given is
  // past any shifted slots.
  memcpy(array->elements(), aValues, sizeof(JS::Value) * aCount);
  PostWriteBarrierSlots(array, array->elementsHeader()->numShifted(), aCount);
  return array;
}

NativeObject* NewArrayCopyingValues(JSContext* aCx, uint32_t aCount, const JS::Value* aValues) {
  return NewArrayCopyingValuesWithProto(aCx, aCount, aValues, nullptr);
}

NativeObject* NewArrayCopyingStrings(JSContext* aCx, uint32_t aCount, JSString* const* aStrings) {
  // The strings are first wrapped in a rooted buffer, which keeps them reachable while the array
  // is allocated.
  RootedValueBuffer values(aCx);
  for (uint32_t i = 0; i < aCount; ++i) {
    if (!Append(aCx, values, JS::StringValue(aStrings[i]))) return nullptr;
  }
  return NewArrayCopyingValues(aCx, aCount, values.values.Begin());
}

// ---- Constructors and species ---------------------------------------------------------------

bool IsArrayConstructor(const JS::Value& aValue) {
  if (!aValue.IsObject() || !IsFunctionObject(aValue.ToObjectOrNull())) return false;
  JSObject* fun = aValue.ToObjectOrNull();
  // Compares the native function pointer, so the Array constructor of another realm counts as
  // well; ArraySpeciesCreate tells the two apart itself.
  return FunctionIsNative(fun) && FunctionNative(fun) == ArrayConstructor;
}

bool ConstructWithArgs(JSContext* aCx, JSObject* aConstructor, const JS::Value* aArgs,
                       uint32_t aArgc, JS::Value* aResult) {
  if (!GetGlobalObjectHooks().isConstructor(aConstructor)) {
    ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, JS::ObjectValue(aConstructor));
    return false;
  }
  // The call expects the callee, a constructing marker in the place of this, the arguments, and
  // new.target at the end. Two arguments make five slots, and CallArgs points at the first.
  RootedValueBuffer base(aCx);
  if (!Append(aCx, base, JS::ObjectValue(aConstructor)) ||
      !Append(aCx, base, IsConstructingValue())) {
    return false;
  }
  for (uint32_t i = 0; i < aArgc; ++i) {
    if (!Append(aCx, base, aArgs[i])) return false;
  }
  if (!Append(aCx, base, JS::ObjectValue(aConstructor))) return false;
  CallArgs args{base.values.Begin(), aArgc, true};
  return GetInterpreterHooks().constructGeneric(aCx, args, aResult);
}

namespace {

// ArrayCreate or the species constructor's result.
bool ArraySpeciesCreate(JSContext* aCx, JSObject* aSource, uint64_t aLength, JS::Value* aResult) {
  // Creates an Array in this realm. The 32-bit length limit belongs to this path; a species
  // constructor is handed the length as it is.
  auto plain = [&]() -> bool {
    if (aLength > 0xFFFFFFFFull) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
    NativeObject* array = NewArrayPartlyAllocatedWithProto(aCx, uint32_t(aLength), nullptr);
    if (!array) return false;
    *aResult = JS::ObjectValue(array);
    return true;
  };
  // A source that is not an Array gives a plain Array, whatever its constructor property holds.
  if (!IsArrayObject(aSource)) return plain();
  RootedValue ctor(aCx->runtime(), RootKind::Value);
  if (!GetPropertyOfObject(aCx, aSource, NameKey(aCx, cn::constructor), &ctor.get())) {
    return false;
  }
  if (IsArrayConstructor(ctor.get())) {
    JSObject* realmArray = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyArray);
    if (!realmArray) return false;
    // The Array constructor of another realm makes an Array of this realm.
    if (ctor.get().ToObjectOrNull() != realmArray) return plain();
  }
  // The root is reused: after this it holds the constructor's Symbol.species value. Null there
  // means the same as undefined, which selects the plain Array.
  if (ctor.get().IsObject()) {
    if (!GetPropertyOfObject(aCx, ctor.get().ToObjectOrNull(),
                             SymbolKey(aCx, WellKnownSymbolCode::species), &ctor.get())) {
      return false;
    }
    if (ctor.get().IsNull()) ctor.set(JS::UndefinedValue());
  }
  if (ctor.get().IsUndefined()) return plain();
  if (!ctor.get().IsObject() || !GetGlobalObjectHooks().isConstructor(ctor.get().ToObjectOrNull())) {
    ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, ctor.get());
    return false;
  }
  JS::Value length = IndexValue(aLength);
  return ConstructWithArgs(aCx, ctor.get().ToObjectOrNull(), &length, 1, aResult);
}

}  // namespace

JSObject* CreateArraySpecies(JSContext* aCx, JSObject* aSource, uint64_t aLength) {
  RootedValue result(aCx->runtime(), RootKind::Value);
  if (!ArraySpeciesCreate(aCx, aSource, aLength, &result.get())) return nullptr;
  // Constructing through the species may hand back something other than an object, which is
  // reported here so that callers can rely on a non-null object.
  if (!result.get().IsObject()) {
    ReportNotObject(aCx, result.get());
    return nullptr;
  }
  return result.get().ToObjectOrNull();
}

bool ArrayConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* proto = nullptr;
  // new.target differs from the callee for a subclass, and its prototype is then used. Otherwise
  // proto stays null, which selects the realm's own.
  if (args.constructing() && args.newTarget() != args.callee()) {
    if (!GetPrototypeFromConstructor(aCx, args.newTarget(), kProtoKeyArray, &proto)) return false;
  }
  NativeObject* array;
  // A single number is a length and anything else is a list of elements: Array(3) has three holes,
  // while Array("3") and Array(1, 2) hold their arguments.
  if (aArgc == 1 && args.arg(0).IsNumber()) {
    JS::Value v = args.arg(0);
    uint32_t length;
    if (v.IsInt32()) {
      if (v.ToInt32() < 0) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
      length = uint32_t(v.ToInt32());
    } else {
      double d = v.ToDouble();
      // The negated range test also catches NaN, and it runs before the cast because converting an
      // out-of-range double to uint32_t is undefined. 1.5 passes the range test but fails the
      // round trip.
      if (!(d >= 0 && d <= 4294967295.0) || double(uint32_t(d)) != d) {
        return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
      }
      length = uint32_t(d);
    }
    array = NewArrayPartlyAllocatedWithProto(aCx, length, proto);
  } else {
    // The arguments start at aVp + 2, after the callee and this.
    array = NewArrayCopyingValuesWithProto(aCx, aArgc, aVp + 2, proto);
  }
  if (!array) return false;
  args.setResult(JS::ObjectValue(array));
  return true;
}

// ---- Array.prototype natives ----------------------------------------------------------------

namespace {

// A new Array from the values; the result of the call.
bool ResultArray(JSContext* aCx, NativeCall& aArgs, RootedValueBuffer& aValues) {
  // Creates a plain Array without asking the source for a species, which is what with and
  // toReversed need.
  NativeObject* array =
      NewArrayCopyingValues(aCx, uint32_t(aValues.values.Length()), aValues.values.Begin());
  if (!array) return false;
  aArgs.setResult(JS::ObjectValue(array));
  return true;
}

bool ReportTooLong(JSContext* aCx) { return ReportErrorNumberASCII(aCx, JSMSG_TOO_LONG_ARRAY); }

bool ArrayPush(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  // The length is at most 2^53 - 1 and aArgc is 32 bits wide, so the sum cannot wrap. The check
  // comes before the first write, so a refused push leaves the elements as they were.
  if (length + aArgc > kMaxSafeLength) return ReportTooLong(aCx);
  // Dense: append at the initialized end of a packed, writable Array.
  if (CanWriteDense(obj) && IsPackedArray(obj) && length + aArgc <= kMaxDenseElementsForPush) {
    NativeObject* array = obj->asNative();
    uint32_t start = uint32_t(length);
    // Only Failure is an error. Another answer can still leave too little room, so capacity and
    // initialized length are tested before the direct write, and the generic loop takes over when
    // they do not fit.
    if (array->reserveDenseElements(aCx, start, aArgc) == DenseResult::Failure) return false;
    if (array->getDenseCapacity() >= start + aArgc && array->getDenseInitializedLength() == start) {
      // Nothing that can collect may run between raising the initialized length and filling the
      // new slots. The length field follows, so the array stays packed.
      array->setDenseInitializedLength(start + aArgc);
      for (uint32_t i = 0; i < aArgc; ++i) array->initDenseElement(start + i, args.arg(i));
      SetArrayLengthField(array, start + aArgc);
      args.setResult(IndexValue(start + aArgc));
      return true;
    }
  }
  // Each set can run script. The final length is still worked out from the length read at the
  // start, not from the object's state after the sets.
  for (uint32_t i = 0; i < aArgc; ++i) {
    if (!SetElementAtIndex64(aCx, obj, length + i, args.arg(i))) return false;
  }
  if (!StoreObjectLength(aCx, obj, length + aArgc)) return false;
  args.setResult(IndexValue(length + aArgc));
  return true;
}

bool ArrayPop(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue element(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (length == 0) {
    // An empty object still has its length written: pop on a plain object without a length leaves
    // it with length 0.
    if (!StoreObjectLength(aCx, obj, 0)) return false;
    args.setResult(JS::UndefinedValue());
    return true;
  }
  uint64_t index = length - 1;
  if (CanWriteDense(obj) && IsPackedArray(obj)) {
    NativeObject* array = obj->asNative();
    // The element moves into a root before the vector shrinks, because its slot is given up then.
    element.set(array->getDenseElement(uint32_t(index)));
    array->setDenseInitializedLength(uint32_t(index));
    SetArrayLengthField(array, uint32_t(index));
    args.setResult(element.get());
    return true;
  }
  // The order is get, delete, length, and each step can run script that sees the state so far. A
  // failure in one leaves the earlier steps done.
  if (!GetElementAtIndex64(aCx, obj, index, &element.get())) return false;
  if (!DeleteElementAtIndex64(aCx, obj, index)) return false;
  if (!StoreObjectLength(aCx, obj, index)) return false;
  args.setResult(element.get());
  return true;
}

// Moves [aFrom, aFrom + aCount) to aTo one element at a time by the generic steps (present
// elements are set, absent ones deleted), ascending or descending.
bool MoveElements(JSContext* aCx, JSObject* aObj, uint64_t aFrom, uint64_t aTo, uint64_t aCount) {
  RootedValue value(aCx->runtime(), RootKind::Value);
  // The direction keeps a source from being overwritten before it is read. shift on four elements
  // moves 1 to 0, 2 to 1 and 3 to 2; unshift of two onto three moves 2 to 4, 1 to 3 and then 0 to
  // 2.
  bool ascending = aTo < aFrom;
  for (uint64_t n = 0; n < aCount; ++n) {
    if (!CheckInterrupt(aCx)) return false;
    uint64_t offset = ascending ? n : aCount - 1 - n;
    bool hole;
    if (!GetElementOrHole(aCx, aObj, aFrom + offset, &hole, &value.get())) return false;
    // A hole moves as a hole. Without the delete, an old value would survive at the target.
    if (hole) {
      if (!DeleteElementAtIndex64(aCx, aObj, aTo + offset)) return false;
    } else if (!SetElementAtIndex64(aCx, aObj, aTo + offset, value.get())) {
      return false;
    }
  }
  return true;
}

bool ArrayShift(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue first(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (length == 0) {
    if (!StoreObjectLength(aCx, obj, 0)) return false;
    args.setResult(JS::UndefinedValue());
    return true;
  }
  if (CanWriteDense(obj) && IsPackedArray(obj)) {
    NativeObject* array = obj->asNative();
    uint32_t newLength = uint32_t(length - 1);
    first.set(array->getDenseElement(0));
    // Moves the remaining elements down by one as a block. The vacated last slot falls outside the
    // new initialized length, and the length field is brought into line with it.
    array->moveDenseElements(0, 1, newLength);
    array->setDenseInitializedLength(newLength);
    SetArrayLengthField(array, newLength);
    args.setResult(first.get());
    return true;
  }
  if (!GetElementAtIndex64(aCx, obj, 0, &first.get())) return false;
  if (!MoveElements(aCx, obj, 1, 0, length - 1)) return false;
  // The last index still holds its old value after the move. It is deleted explicitly, because on
  // an array-like object a smaller length removes nothing.
  if (!DeleteElementAtIndex64(aCx, obj, length - 1)) return false;
  if (!StoreObjectLength(aCx, obj, length - 1)) return false;
  args.setResult(first.get());
  return true;
}

bool ArrayUnshift(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  // Without arguments nothing is moved or set, but the length is still written back.
  if (aArgc > 0) {
    if (length + aArgc > kMaxSafeLength) return ReportTooLong(aCx);
    // The move comes first, so writing the new values at the front does not destroy elements that
    // still have to be kept.
    if (!MoveElements(aCx, obj, 0, aArgc, length)) return false;
    for (uint32_t j = 0; j < aArgc; ++j) {
      if (!SetElementAtIndex64(aCx, obj, j, args.arg(j))) return false;
    }
  }
  if (!StoreObjectLength(aCx, obj, length + aArgc)) return false;
  args.setResult(IndexValue(length + aArgc));
  return true;
}

bool ArrayReverse(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue lower(aCx->runtime(), RootKind::Value);
  RootedValue upper(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (CanWriteDense(obj) && IsPackedArray(obj)) {
    NativeObject* array = obj->asNative();
    // hi is one past the upper element, so the loop stops in the middle for odd and even lengths:
    // five elements swap 0 with 4 and 1 with 3, four swap 0 with 3 and 1 with 2.
    for (uint32_t lo = 0, hi = uint32_t(length); lo + 1 < hi; ++lo, --hi) {
      lower.set(array->getDenseElement(lo));
      array->setDenseElement(lo, array->getDenseElement(hi - 1));
      array->setDenseElement(hi - 1, lower.get());
    }
    args.setResult(root.get());
    return true;
  }
  // The middle element of an odd length has no partner and stays where it is.
  uint64_t middle = length / 2;
  for (uint64_t lo = 0; lo != middle; ++lo) {
    if (!CheckInterrupt(aCx)) return false;
    uint64_t hi = length - lo - 1;
    bool lowerHole, upperHole;
    if (!GetElementOrHole(aCx, obj, lo, &lowerHole, &lower.get())) return false;
    if (!GetElementOrHole(aCx, obj, hi, &upperHole, &upper.get())) return false;
    // Both sides were read before either is written. A side that receives a value is set, a side
    // that receives a hole is deleted, and a pair of holes is left alone.
    if (!upperHole) {
      if (!SetElementAtIndex64(aCx, obj, lo, upper.get())) return false;
    } else if (!lowerHole && !DeleteElementAtIndex64(aCx, obj, lo)) {
      return false;
    }
    if (!lowerHole) {
      if (!SetElementAtIndex64(aCx, obj, hi, lower.get())) return false;
    } else if (!upperHole && !DeleteElementAtIndex64(aCx, obj, hi)) {
      return false;
    }
  }
  args.setResult(root.get());
  return true;
}

bool ArraySlice(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue result(aCx->runtime(), RootKind::Value);
  RootedValue value(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length, start, end;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (!RelativeIndex(aCx, args.arg(0), length, 0, &start)) return false;
  if (!RelativeIndex(aCx, args.arg(1), length, length, &end)) return false;
  // slice(-2) on five elements gives start 3, end 5 and count 2. An end at or before the start
  // gives 0 and an empty result.
  uint64_t count = end > start ? end - start : 0;
  if (!ArraySpeciesCreate(aCx, obj, count, &result.get())) return false;
  RootedObject target(aCx, result.get().ToObjectOrNull());
  uint64_t n = 0;
  for (uint64_t k = start; k < end; ++k, ++n) {
    if (!CheckInterrupt(aCx)) return false;
    bool hole;
    if (!GetElementOrHole(aCx, obj, k, &hole, &value.get())) return false;
    // n goes on counting over a hole, so the gap keeps its place in the result.
    if (!hole && !DefineElementAtIndex64(aCx, target, n, value.get())) return false;
  }
  // Holes at the end define nothing, and a species result need not have the right length, so the
  // count is stored explicitly.
  if (!StoreObjectLength(aCx, target, n)) return false;
  args.setResult(result.get());
  return true;
}

bool IsConcatSpreadable(JSContext* aCx, const JS::Value& aValue, bool* aSpreadable) {
  *aSpreadable = false;
  // Primitives are not spread, strings included; they are appended as one element.
  if (!aValue.IsObject()) return true;
  RootedValue flag(aCx->runtime(), RootKind::Value);
  if (!GetPropertyOfObject(aCx, aValue.ToObjectOrNull(),
                           SymbolKey(aCx, WellKnownSymbolCode::isConcatSpreadable), &flag.get())) {
    return false;
  }
  // Any value but undefined decides by its truthiness, so an Array can opt out and an array-like
  // object can opt in. Undefined leaves the decision to the Array test.
  if (!flag.get().IsUndefined()) {
    *aSpreadable = flag.get().IsBoolean() ? flag.get().ToBoolean()
                                          : (flag.get().IsInt32() ? flag.get().ToInt32() != 0
                                                                  : ConvertValueToBooleanSlowAny(flag.get()));
    return true;
  }
  return JS::IsArrayOrReportRevoked(aCx, aValue.ToObjectOrNull(), aSpreadable);
}

bool ArrayConcat(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue result(aCx->runtime(), RootKind::Value);
  RootedValue value(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  if (!ArraySpeciesCreate(aCx, obj, 0, &result.get())) return false;
  RootedObject target(aCx, result.get().ToObjectOrNull());
  uint64_t n = 0;
  // Item 0 is this and item i is argument i - 1, so the loop includes aArgc itself.
  for (uint32_t i = 0; i <= aArgc; ++i) {
    JS::Value item = i == 0 ? root.get() : args.arg(i - 1);
    bool spreadable;
    if (!IsConcatSpreadable(aCx, item, &spreadable)) return false;
    if (spreadable) {
      JSObject* source = item.ToObjectOrNull();
      uint64_t length;
      if (!GetObjectLength(aCx, source, &length)) return false;
      // Tested for the whole item before its first element is copied. Both numbers are at most
      // 2^53 - 1, so the sum cannot wrap.
      if (n + length > kMaxSafeLength) return ReportTooLong(aCx);
      for (uint64_t k = 0; k < length; ++k, ++n) {
        if (!CheckInterrupt(aCx)) return false;
        bool hole;
        if (!GetElementOrHole(aCx, source, k, &hole, &value.get())) return false;
        if (!hole && !DefineElementAtIndex64(aCx, target, n, value.get())) return false;
      }
    } else {
      if (n >= kMaxSafeLength) return ReportTooLong(aCx);
      if (!DefineElementAtIndex64(aCx, target, n, item)) return false;
      ++n;
    }
  }
  // Holes advance n without a define, so those at the end of the last item show up only through
  // this store.
  if (!StoreObjectLength(aCx, target, n)) return false;
  args.setResult(result.get());
  return true;
}

// The search kinds of the dense scan.
bool DenseStrictEquals(const JS::Value& aElement, const JS::Value& aSearch, bool aSameValueZero) {
  // A hole matches in includes(undefined) and nowhere else. Below, NaN equals NaN for includes but
  // not for indexOf, and 0 equals -0 for both.
  if (IsHole(aElement)) return aSameValueZero && aSearch.IsUndefined();
  if (aSearch.IsNumber()) {
    if (!aElement.IsNumber()) return false;
    double a = aElement.ToNumber(), b = aSearch.ToNumber();
    if (aSameValueZero && a != a && b != b) return true;
    return a == b;
  }
  if (aSearch.IsString()) {
    return aElement.IsString() && EqualStrings(aElement.ToString(), aSearch.ToString());
  }
  // The dense scans send a BigInt search value to the generic path, so a BigInt here is an element
  // compared with a value of another type, which is unequal. What remains is compared by identity.
  if (aSearch.IsBigInt() || aElement.IsBigInt()) return false;
  return aElement == aSearch;
}

enum class SearchKind { IndexOf, LastIndexOf, Includes };

bool ArraySearch(JSContext* aCx, unsigned aArgc, JS::Value* aVp, SearchKind aKind) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue value(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  JS::Value notFound = aKind == SearchKind::Includes ? JS::BooleanValue(false) : JS::Int32Value(-1);
  // An empty object answers before the start argument is converted, so that argument's script does
  // not run.
  if (length == 0) {
    args.setResult(notFound);
    return true;
  }
  JS::Value search = args.arg(0);
  bool includes = aKind == SearchKind::Includes;
  if (aKind == SearchKind::LastIndexOf) {
    double n = double(length) - 1;
    // The argument count decides, not a test for undefined: lastIndexOf(x) starts at the last
    // index, while lastIndexOf(x, undefined) starts at 0.
    if (aArgc > 1) {
      if (!ToIntegerOrInfinity(aCx, args.arg(1), &n)) return false;
      // With length 5, a start of 9 is cut to 4 and -2 becomes 3. A start of -9 ends as -4, and
      // nothing is searched.
      if (n >= 0) {
        if (n > double(length) - 1) n = double(length) - 1;
      } else {
        n += double(length);
      }
    }
    if (n < 0) {
      args.setResult(notFound);
      return true;
    }
    uint64_t start = uint64_t(n);
    // Tested after the start was converted, since that can run script and change the object.
    if (CanReadDense(obj, start + 1) && !search.IsBigInt()) {
      NativeObject* native = obj->asNative();
      uint32_t init = native->getDenseInitializedLength();
      // The counter is compared before it is decreased, so the body sees start down to 0 and the
      // unsigned value is not used after it wraps.
      for (uint64_t k = start + 1; k-- > 0;) {
        if (k >= init) continue;
        const JS::Value& element = native->getDenseElement(uint32_t(k));
        if (!IsHole(element) && DenseStrictEquals(element, search, false)) {
          args.setResult(IndexValue(k));
          return true;
        }
      }
      args.setResult(notFound);
      return true;
    }
    for (uint64_t k = start + 1; k-- > 0;) {
      if (!CheckInterrupt(aCx)) return false;
      bool hole;
      if (!GetElementOrHole(aCx, obj, k, &hole, &value.get())) return false;
      bool equal = false;
      if (!hole && !strictlyEqual(aCx, value.get(), search, &equal)) return false;
      if (equal) {
        args.setResult(IndexValue(k));
        return true;
      }
    }
    args.setResult(notFound);
    return true;
  }
  uint64_t start;
  if (!RelativeIndex(aCx, args.arg(1), length, 0, &start)) return false;
  // The length was read before the start conversion, which may have shortened the array. The dense
  // test therefore comes after it, and the scan is bounded by the current initialized length.
  if (CanReadDense(obj, length) && !search.IsBigInt()) {
    NativeObject* native = obj->asNative();
    uint32_t init = native->getDenseInitializedLength();
    uint64_t scanEnd = length < init ? length : init;
    // Values compared by identity (objects, symbols, booleans, null, undefined for indexOf):
    // one scan for the bit pattern.
    bool identity = !search.IsNumber() && !search.IsString() && !search.IsBigInt() &&
                    !(includes && search.IsUndefined());
    if (identity) {
      // A start past the end of the scan would make the unsigned difference below wrap to a huge
      // count.
      if (start < scanEnd) {
        const uint64_t* base = reinterpret_cast<const uint64_t*>(native->elements());
        const uint64_t* hit =
            halvane::SIMD::memchr64(base + start, search.AsRawBits(), size_t(scanEnd - start));
        if (hit) {
          // The pointer difference is taken from index 0, not from start, so it is the element's
          // index.
          args.setResult(includes ? JS::BooleanValue(true) : IndexValue(uint64_t(hit - base)));
          return true;
        }
      }
      args.setResult(notFound);
      return true;
    }
    for (uint64_t k = start; k < scanEnd; ++k) {
      const JS::Value& element = native->getDenseElement(uint32_t(k));
      HLV_RELEASE_ASSERT(!IsMagic(element) || IsHole(element), "whyMagic() == why");
      if (DenseStrictEquals(element, search, includes)) {
        args.setResult(includes ? JS::BooleanValue(true) : IndexValue(k));
        return true;
      }
    }
    // Indices past the initialized length read as undefined.
    if (includes && search.IsUndefined() && scanEnd < length && start < length) {
      args.setResult(JS::BooleanValue(true));
      return true;
    }
    args.setResult(notFound);
    return true;
  }
  for (uint64_t k = start; k < length; ++k) {
    if (!CheckInterrupt(aCx)) return false;
    bool equal = false;
    // includes uses a plain get, so a hole compares as undefined; indexOf first asks whether the
    // index exists. [,].includes(undefined) is true and [,].indexOf(undefined) is -1.
    if (includes) {
      if (!GetElementAtIndex64(aCx, obj, k, &value.get())) return false;
      if (!sameValueZero(aCx, value.get(), search, &equal)) return false;
    } else {
      bool hole;
      if (!GetElementOrHole(aCx, obj, k, &hole, &value.get())) return false;
      if (!hole && !strictlyEqual(aCx, value.get(), search, &equal)) return false;
    }
    if (equal) {
      args.setResult(includes ? JS::BooleanValue(true) : IndexValue(k));
      return true;
    }
  }
  args.setResult(notFound);
  return true;
}

bool ArrayIndexOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ArraySearch(aCx, aArgc, aVp, SearchKind::IndexOf);
}
bool ArrayLastIndexOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ArraySearch(aCx, aArgc, aVp, SearchKind::LastIndexOf);
}
bool ArrayIncludes(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ArraySearch(aCx, aArgc, aVp, SearchKind::Includes);
}

// Joins the elements with the separator; an object already being joined gives "".
JSString* JoinElements(JSContext* aCx, JSObject* aObj, JSString* aSeparator, bool aLocale,
                       uint64_t aLength) {
  AutoCycleDetector detector(aCx, aObj);
  bool cyclic;
  if (!detector.Init(&cyclic)) return nullptr;
  // An array that holds itself reaches this point in the inner join: with a = [1] and a.push(a),
  // the outer call adds "1" and the separator, the inner one adds nothing, and the result is "1,".
  if (cyclic) return Name(aCx, cn::empty);
  uint64_t length = aLength;
  RootedValue value(aCx->runtime(), RootKind::Value);
  RootedValue sep(aCx->runtime(), RootKind::Value, JS::StringValue(aSeparator));
  StringBuilder sb(aCx);
  for (uint64_t k = 0; k < length; ++k) {
    if (!CheckInterrupt(aCx)) return nullptr;
    // The separator goes before each element but the first, also when null or undefined adds no
    // text: [1, null, 2] gives "1,,2".
    if (k > 0 && !sb.AppendLinearString(sep.get().ToString())) return nullptr;
    if (!GetElementAtIndex64(aCx, aObj, k, &value.get())) return nullptr;
    if (value.get().IsNullOrUndefined()) continue;
    // The method is looked up on the object made from the element but called with the element
    // itself as this. Its result replaces the element and still goes through the string conversion
    // below.
    if (aLocale) {
      JSObject* element = ConvertValueToObject(aCx, value.get());
      if (!element) return nullptr;
      JSAtom* name = Atomize(aCx, "toLocaleString", 14);
      if (!name) return nullptr;
      RootedValue fn(aCx->runtime(), RootKind::Value);
      if (!GetPropertyOfObject(aCx, element, PropertyKey::NonIntAtom(name), &fn.get())) {
        return nullptr;
      }
      if (!RequireCallable(aCx, fn.get())) return nullptr;
      if (!CallObject(aCx, fn.get().ToObjectOrNull(), value.get(), nullptr, 0, &value.get())) {
        return nullptr;
      }
    }
    JSString* text = ConvertValueToString(aCx, value.get());
    if (!text) return nullptr;
    // The builder takes linear strings, so the text is flattened before it is appended.
    text = FlattenString(aCx, text);
    if (!text || !sb.AppendLinearString(text)) return nullptr;
  }
  return sb.FinishString();
}

bool ArrayJoin(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue sep(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  // The length is read once, before the separator's conversion.
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  JSString* separator;
  // Only undefined gives the comma; join(null) puts the text "null" between the elements.
  if (args.arg(0).IsUndefined()) {
    separator = Atomize(aCx, ",", 1);
  } else {
    separator = ConvertValueToString(aCx, args.arg(0));
    if (separator) separator = FlattenString(aCx, separator);
  }
  if (!separator) return false;
  sep.set(JS::StringValue(separator));
  JSString* text = JoinElements(aCx, obj, separator, false, length);
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

bool ArrayToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue fn(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  if (!GetPropertyOfObject(aCx, obj, NameKey(aCx, cn::join), &fn.get())) return false;
  // The intrinsic Object.prototype.toString, whatever Object.prototype holds now.
  if (!IsCallable(fn.get())) {
    // The call's own frame is reused: this becomes the converted object, and the result slot is
    // shared, so nothing has to be copied back.
    aVp[1] = root.get();
    return ObjectProtoToString(aCx, 0, aVp);
  }
  return CallObject(aCx, fn.get().ToObjectOrNull(), root.get(), nullptr, 0, &args.vp[0]);
}

bool ArrayToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  JSString* text = JoinElementsForLocale(aCx, obj, length);
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

bool ArrayToSourceNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // this is not converted here: a primitive is refused with an error that describes its type.
  if (!args.thisv().IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "Array.prototype.toSource",
                                  "method", DescribeValueType(args.thisv()));
  }
  JSString* text = ArrayToSource(aCx, args.thisv().ToObjectOrNull());
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

// splice, and toSpliced when aCopy.
bool SpliceImpl(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aCopy) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue result(aCx->runtime(), RootKind::Value);
  RootedValue value(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length, start;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (!RelativeIndex(aCx, args.arg(0), length, 0, &start)) return false;
  // The first two arguments are the start and the delete count, and the rest are inserted.
  uint64_t insertCount = aArgc > 2 ? aArgc - 2 : 0;
  uint64_t deleteCount;
  // The number of arguments matters, not their values: splice() removes nothing, splice(1) removes
  // everything from index 1, and splice(1, undefined) removes nothing because undefined converts
  // to 0.
  if (aArgc == 0) {
    deleteCount = 0;
  } else if (aArgc == 1) {
    deleteCount = length - start;
  } else {
    double dc;
    if (!ToIntegerOrInfinity(aCx, args.arg(1), &dc)) return false;
    if (dc < 0) dc = 0;
    // Clamped to what lies after start, so the subtraction for newLength cannot go below zero. On
    // five elements, splice(1, 2, x) gives start 1, deleteCount 2, insertCount 1 and newLength 4.
    deleteCount = dc > double(length - start) ? length - start : uint64_t(dc);
  }
  uint64_t newLength = length + insertCount - deleteCount;
  if (newLength > kMaxSafeLength) return ReportTooLong(aCx);
  // The copying form makes a plain Array without a species and does not write to the source. n
  // runs on through the front part, the inserted values and the tail; plain gets are used, so the
  // result has no holes.
  if (aCopy) {
    if (newLength > 0xFFFFFFFFull) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
    NativeObject* target = NewArrayPartlyAllocatedWithProto(aCx, 0, nullptr);
    if (!target) return false;
    result.set(JS::ObjectValue(target));
    uint64_t n = 0;
    for (uint64_t k = 0; k < start; ++k, ++n) {
      if (!GetElementAtIndex64(aCx, obj, k, &value.get())) return false;
      if (!DefineElementAtIndex64(aCx, target, n, value.get())) return false;
    }
    for (uint64_t j = 0; j < insertCount; ++j, ++n) {
      if (!DefineElementAtIndex64(aCx, target, n, args.arg(uint32_t(2 + j)))) return false;
    }
    for (uint64_t k = start + deleteCount; k < length; ++k, ++n) {
      if (!CheckInterrupt(aCx)) return false;
      if (!GetElementAtIndex64(aCx, obj, k, &value.get())) return false;
      if (!DefineElementAtIndex64(aCx, target, n, value.get())) return false;
    }
    args.setResult(result.get());
    return true;
  }
  if (!ArraySpeciesCreate(aCx, obj, deleteCount, &result.get())) return false;
  RootedObject removed(aCx, result.get().ToObjectOrNull());
  // The removed elements are copied out before anything is moved over them, and holes among them
  // stay holes in the result.
  for (uint64_t k = 0; k < deleteCount; ++k) {
    if (!CheckInterrupt(aCx)) return false;
    bool hole;
    if (!GetElementOrHole(aCx, obj, start + k, &hole, &value.get())) return false;
    if (!hole && !DefineElementAtIndex64(aCx, removed, k, value.get())) return false;
  }
  if (!StoreObjectLength(aCx, removed, deleteCount)) return false;
  if (insertCount < deleteCount) {
    // The tail moves down. In the example with five elements, indices 3 and 4 go to 2 and 3, and
    // then index 4 is deleted, working from the end towards the new length.
    if (!MoveElements(aCx, obj, start + deleteCount, start + insertCount,
                      length - start - deleteCount)) {
      return false;
    }
    for (uint64_t k = length; k > newLength; --k) {
      if (!CheckInterrupt(aCx)) return false;
      if (!DeleteElementAtIndex64(aCx, obj, k - 1)) return false;
    }
  } else if (insertCount > deleteCount) {
    // The tail moves up to make room, last element first, because MoveElements picks the
    // direction. Equal counts need no move at all.
    if (!MoveElements(aCx, obj, start + deleteCount, start + insertCount,
                      length - start - deleteCount)) {
      return false;
    }
  }
  // The gap is free by now, so these writes replace elements that were copied to the result or
  // moved away.
  for (uint64_t j = 0; j < insertCount; ++j) {
    if (!SetElementAtIndex64(aCx, obj, start + j, args.arg(uint32_t(2 + j)))) return false;
  }
  if (!StoreObjectLength(aCx, obj, newLength)) return false;
  args.setResult(result.get());
  return true;
}

bool ArraySplice(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SpliceImpl(aCx, aArgc, aVp, false);
}
bool ArrayToSpliced(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SpliceImpl(aCx, aArgc, aVp, true);
}

bool ArrayWith(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  double rel;
  if (!ToIntegerOrInfinity(aCx, args.arg(0), &rel)) return false;
  double actual = rel >= 0 ? rel : double(length) + rel;
  // An index out of range is an error rather than clamped as in slice: on three elements -1 means
  // 2, while 3 and -4 throw. Infinity fails the same test, so the later cast is in range.
  if (actual >= double(length) || actual < 0) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  }
  if (length > 0xFFFFFFFFull) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
  RootedValueBuffer values(aCx);
  for (uint64_t k = 0; k < length; ++k) {
    if (!CheckInterrupt(aCx)) return false;
    JS::Value v;
    // The replaced index is not read from the source, so a getter there does not run.
    if (k == uint64_t(actual)) {
      v = args.arg(1);
    } else if (!GetElementAtIndex64(aCx, obj, k, &v)) {
      return false;
    }
    if (!Append(aCx, values, v)) return false;
  }
  return ResultArray(aCx, args, values);
}

bool ArrayAt(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  double rel;
  if (!ToIntegerOrInfinity(aCx, args.arg(0), &rel)) return false;
  double k = rel >= 0 ? rel : double(length) + rel;
  // On three elements at(-1) reads index 2, while at(3) and at(-4) give undefined instead of an
  // error.
  if (k < 0 || k >= double(length)) {
    args.setResult(JS::UndefinedValue());
    return true;
  }
  return GetElementAtIndex64(aCx, obj, uint64_t(k), &args.vp[0]);
}

bool ArrayFill(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length, start, end;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (!RelativeIndex(aCx, args.arg(1), length, 0, &start)) return false;
  if (!RelativeIndex(aCx, args.arg(2), length, length, &end)) return false;
  // Indices are set whether or not they existed, so holes in the range are filled. An object used
  // as the value is shared by the filled elements, not copied.
  for (uint64_t k = start; k < end; ++k) {
    if (!CheckInterrupt(aCx)) return false;
    if (!SetElementAtIndex64(aCx, obj, k, args.arg(0))) return false;
  }
  args.setResult(root.get());
  return true;
}

bool ArrayCopyWithin(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length, to, from, end;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (!RelativeIndex(aCx, args.arg(0), length, 0, &to)) return false;
  if (!RelativeIndex(aCx, args.arg(1), length, 0, &from)) return false;
  if (!RelativeIndex(aCx, args.arg(2), length, length, &end)) return false;
  uint64_t count = end > from ? end - from : 0;
  // Cuts the count so that the target range does not run past the length: with length 5, to 1 and
  // from 0, five elements are asked for and four fit.
  if (length - to < count) count = length - to;
  if (count > 0) {
    // When the target starts inside the source range, copying upwards would overwrite elements not
    // yet read. In the example with four elements, index 3 goes to 4 first and 0 goes to 1 last.
    bool backwards = from < to && to < from + count;
    RootedValue value(aCx->runtime(), RootKind::Value);
    for (uint64_t n = 0; n < count; ++n) {
      if (!CheckInterrupt(aCx)) return false;
      uint64_t offset = backwards ? count - 1 - n : n;
      bool hole;
      if (!GetElementOrHole(aCx, obj, from + offset, &hole, &value.get())) return false;
      if (hole) {
        if (!DeleteElementAtIndex64(aCx, obj, to + offset)) return false;
      } else if (!SetElementAtIndex64(aCx, obj, to + offset, value.get())) {
        return false;
      }
    }
  }
  args.setResult(root.get());
  return true;
}

// The callback natives: forEach, map, filter, some, every, find, findIndex, findLast,
// findLastIndex.
enum class Iteration { ForEach, Map, Filter, Some, Every, Find, FindIndex, FindLast, FindLastIndex };

bool IterateWithCallback(JSContext* aCx, unsigned aArgc, JS::Value* aVp, Iteration aKind) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue result(aCx->runtime(), RootKind::Value);
  RootedValue callback(aCx->runtime(), RootKind::Value, args.arg(0));
  RootedValue thisArg(aCx->runtime(), RootKind::Value, args.arg(1));
  JSObject* thisObject;
  if (!ThisObject(aCx, args, &thisObject)) return false;
  root.set(JS::ObjectValue(thisObject));
  // The callback can run collections that move both objects.
  RootedObject obj(aCx, thisObject);
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  // Checked after the length is read and before a result array is made, so a bad callback throws
  // even when there are no elements.
  if (!RequireCallable(aCx, callback.get())) return false;
  bool finds = aKind == Iteration::Find || aKind == Iteration::FindIndex ||
               aKind == Iteration::FindLast || aKind == Iteration::FindLastIndex;
  bool reverse = aKind == Iteration::FindLast || aKind == Iteration::FindLastIndex;
  RootedObject target(aCx, nullptr);
  if (aKind == Iteration::Map || aKind == Iteration::Filter) {
    // map asks for the full length because it stores each result at its source index and so keeps
    // holes in place. filter starts from 0 and packs what it keeps.
    if (!ArraySpeciesCreate(aCx, obj, aKind == Iteration::Map ? length : 0, &result.get())) {
      return false;
    }
    target = result.get().ToObjectOrNull();
  }
  uint64_t kept = 0;
  JS::Value callArgs[3];
  // Rooted slots: 0 holds the element, 1 its index, 2 the object and 3 the callback's result.
  RootedValueBuffer frame(aCx);
  if (!Append(aCx, frame, JS::UndefinedValue()) || !Append(aCx, frame, JS::UndefinedValue()) ||
      !Append(aCx, frame, root.get()) || !Append(aCx, frame, JS::UndefinedValue())) {
    return false;
  }
  // The length was fixed before the first call, so elements that the callback appends are not
  // visited.
  for (uint64_t n = 0; n < length; ++n) {
    if (!CheckInterrupt(aCx)) return false;
    uint64_t k = reverse ? length - 1 - n : n;
    bool hole = false;
    // The find family visits holes as undefined. The other kinds skip an index that is missing
    // when its turn comes, including one that the callback has deleted.
    if (finds) {
      if (!GetElementAtIndex64(aCx, obj, k, &frame.values[0])) return false;
    } else if (!GetElementOrHole(aCx, obj, k, &hole, &frame.values[0])) {
      return false;
    }
    if (hole) continue;
    frame.values[1] = IndexValue(k);
    // Refilled from the rooted frame on each pass, because a collection during the last call can
    // have updated the references held there.
    callArgs[0] = frame.values[0];
    callArgs[1] = frame.values[1];
    callArgs[2] = frame.values[2];
    if (!CallObject(aCx, callback.get().ToObjectOrNull(), thisArg.get(), callArgs, 3,
                    &frame.values[3])) {
      return false;
    }
    JS::Value out = frame.values[3];
    bool truthy = out.IsBoolean()   ? out.ToBoolean()
                  : out.IsInt32()   ? out.ToInt32() != 0
                  : out.IsUndefined() || out.IsNull() ? false
                                                      : ConvertValueToBooleanSlowAny(out);
    switch (aKind) {
      case Iteration::ForEach:
        break;
      case Iteration::Map:
        if (!DefineElementAtIndex64(aCx, target, k, out)) return false;
        break;
      case Iteration::Filter:
        // The truthy test comes first, so kept advances only for an element that passes. The
        // element itself is stored, not the callback's answer.
        if (truthy && !DefineElementAtIndex64(aCx, target, kept++, frame.values[0])) return false;
        break;
      case Iteration::Some:
        if (truthy) {
          args.setResult(JS::BooleanValue(true));
          return true;
        }
        break;
      case Iteration::Every:
        if (!truthy) {
          args.setResult(JS::BooleanValue(false));
          return true;
        }
        break;
      case Iteration::Find:
      case Iteration::FindLast:
        if (truthy) {
          args.setResult(frame.values[0]);
          return true;
        }
        break;
      case Iteration::FindIndex:
      case Iteration::FindLastIndex:
        if (truthy) {
          args.setResult(IndexValue(k));
          return true;
        }
        break;
    }
  }
  // Reached when no callback result ended the loop early. With no elements, some gives false and
  // every gives true.
  switch (aKind) {
    case Iteration::ForEach:
    case Iteration::Find:
    case Iteration::FindLast:
      args.setResult(JS::UndefinedValue());
      break;
    case Iteration::Map:
    case Iteration::Filter:
      args.setResult(result.get());
      break;
    case Iteration::Some:
      args.setResult(JS::BooleanValue(false));
      break;
    case Iteration::Every:
      args.setResult(JS::BooleanValue(true));
      break;
    case Iteration::FindIndex:
    case Iteration::FindLastIndex:
      args.setResult(JS::Int32Value(-1));
      break;
  }
  return true;
}

// Expands to one native per kind, since the signature of a native has no room for that parameter.
#define ITERATION_NATIVE(name, kind)                                \
  bool name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {       \
    return IterateWithCallback(aCx, aArgc, aVp, Iteration::kind);   \
  }
ITERATION_NATIVE(ArrayForEach, ForEach)
ITERATION_NATIVE(ArrayMap, Map)
ITERATION_NATIVE(ArrayFilter, Filter)
ITERATION_NATIVE(ArraySome, Some)
ITERATION_NATIVE(ArrayEvery, Every)
ITERATION_NATIVE(ArrayFind, Find)
ITERATION_NATIVE(ArrayFindIndex, FindIndex)
ITERATION_NATIVE(ArrayFindLast, FindLast)
ITERATION_NATIVE(ArrayFindLastIndex, FindLastIndex)
#undef ITERATION_NATIVE

bool ReduceImpl(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aRight) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue callback(aCx->runtime(), RootKind::Value, args.arg(0));
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (!RequireCallable(aCx, callback.get())) return false;
  RootedValueBuffer frame(aCx);  // accumulator, value, index, object
  if (!Append(aCx, frame, JS::UndefinedValue()) || !Append(aCx, frame, JS::UndefinedValue()) ||
      !Append(aCx, frame, JS::UndefinedValue()) || !Append(aCx, frame, root.get())) {
    return false;
  }
  // n counts steps rather than indices, so one loop serves both directions: from the right with
  // length 4, step 0 is index 3.
  uint64_t n = 0;
  // Decided by the argument count, so an explicit undefined is a real initial value.
  if (aArgc >= 2) {
    frame.values[0] = args.arg(1);
  } else {
    bool found = false;
    // The first element present becomes the accumulator. n is raised once more after the find, so
    // the main loop goes on with the next element. A source with no elements, or holes only, ends
    // in the error.
    for (; n < length && !found; ++n) {
      uint64_t k = aRight ? length - 1 - n : n;
      bool hole;
      if (!GetElementOrHole(aCx, obj, k, &hole, &frame.values[0])) return false;
      found = !hole;
    }
    if (!found) return ReportErrorNumberASCII(aCx, JSMSG_EMPTY_ARRAY_REDUCE);
  }
  for (; n < length; ++n) {
    if (!CheckInterrupt(aCx)) return false;
    uint64_t k = aRight ? length - 1 - n : n;
    bool hole;
    if (!GetElementOrHole(aCx, obj, k, &hole, &frame.values[1])) return false;
    if (hole) continue;
    frame.values[2] = IndexValue(k);
    JS::Value callArgs[4] = {frame.values[0], frame.values[1], frame.values[2], frame.values[3]};
    // The result lands in slot 0 and is the accumulator of the next call: adding up [1, 2, 3]
    // takes slot 0 through 1, 3 and 6.
    if (!CallObject(aCx, callback.get().ToObjectOrNull(), JS::UndefinedValue(), callArgs, 4,
                    &frame.values[0])) {
      return false;
    }
  }
  args.setResult(frame.values[0]);
  return true;
}

bool ArrayReduce(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReduceImpl(aCx, aArgc, aVp, false);
}
bool ArrayReduceRight(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReduceImpl(aCx, aArgc, aVp, true);
}

// FlattenIntoArray; returns the next target index in *aNext.
bool FlattenIntoArray(JSContext* aCx, JSObject* aTarget, JSObject* aSource, uint64_t aSourceLength,
                      uint64_t aStart, double aDepth, JSObject* aMapper, const JS::Value& aThisArg,
                      uint64_t* aNext) {
  RootedValue element(aCx->runtime(), RootKind::Value);
  // The next free index in the result. A nested call starts from it and writes it back, so
  // numbering runs on across levels: [1, [2, [3]]] at depth 1 stores 1 at 0, 2 at 1 and [3] at 2.
  uint64_t target = aStart;
  for (uint64_t k = 0; k < aSourceLength; ++k) {
    if (!CheckInterrupt(aCx)) return false;
    bool hole;
    if (!GetElementOrHole(aCx, aSource, k, &hole, &element.get())) return false;
    if (hole) continue;
    // The mapper runs at the outermost level alone, since the recursive call passes null. Its
    // result, not the source element, is then tested for flattening.
    if (aMapper) {
      JS::Value callArgs[3] = {element.get(), IndexValue(k), JS::ObjectValue(aSource)};
      if (!CallObject(aCx, aMapper, aThisArg, callArgs, 3, &element.get())) return false;
    }
    bool flatten = false;
    // At depth 0 the Array test is not made and elements are stored as they are. The test itself
    // can fail, for example on a revoked proxy.
    if (aDepth > 0 && element.get().IsObject() &&
        !JS::IsArrayOrReportRevoked(aCx, element.get().ToObjectOrNull(), &flatten)) {
      return false;
    }
    if (flatten) {
      // Script controls the nesting, and with an infinite depth an array that contains itself
      // would recurse without end, so the stack is checked at each level.
      if (!CheckRecursionForArrays(aCx)) return false;
      uint64_t length;
      if (!GetObjectLength(aCx, element.get().ToObjectOrNull(), &length)) return false;
      if (!FlattenIntoArray(aCx, aTarget, element.get().ToObjectOrNull(), length, target,
                            aDepth - 1, nullptr, JS::UndefinedValue(), &target)) {
        return false;
      }
    } else {
      if (target >= kMaxSafeLength) return ReportTooLong(aCx);
      if (!DefineElementAtIndex64(aCx, aTarget, target, element.get())) return false;
      ++target;
    }
  }
  *aNext = target;
  return true;
}

bool ArrayFlat(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue result(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  // A missing depth means 1, and NaN or a negative depth means 0. Infinity stays infinite when
  // each level subtracts 1, so it flattens completely.
  double depth = 1;
  if (!args.arg(0).IsUndefined()) {
    if (!ToIntegerOrInfinity(aCx, args.arg(0), &depth)) return false;
    if (depth < 0) depth = 0;
  }
  if (!ArraySpeciesCreate(aCx, obj, 0, &result.get())) return false;
  uint64_t next;
  if (!FlattenIntoArray(aCx, result.get().ToObjectOrNull(), obj, length, 0, depth, nullptr,
                        JS::UndefinedValue(), &next)) {
    return false;
  }
  args.setResult(result.get());
  return true;
}

bool ArrayFlatMap(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedValue result(aCx->runtime(), RootKind::Value);
  RootedValue mapper(aCx->runtime(), RootKind::Value, args.arg(0));
  RootedValue thisArg(aCx->runtime(), RootKind::Value, args.arg(1));
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (!RequireCallable(aCx, mapper.get())) return false;
  if (!ArraySpeciesCreate(aCx, obj, 0, &result.get())) return false;
  uint64_t next;
  // The depth is fixed at 1, so one level of the arrays that the mapper returns is unpacked.
  if (!FlattenIntoArray(aCx, result.get().ToObjectOrNull(), obj, length, 0, 1,
                        mapper.get().ToObjectOrNull(), thisArg.get(), &next)) {
    return false;
  }
  args.setResult(result.get());
  return true;
}

bool ArrayToReversed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue root(aCx->runtime(), RootKind::Value);
  RootedObject obj(aCx, nullptr);
  if (!ThisObject(aCx, args, &obj.get())) return false;
  root.set(JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  if (length > 0xFFFFFFFFull) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
  RootedValueBuffer values(aCx);
  // Reads from the last index down and appends in that order, without writing to the source. Plain
  // gets are used, so the result has no holes.
  for (uint64_t k = length; k-- > 0;) {
    if (!CheckInterrupt(aCx)) return false;
    JS::Value v;
    if (!GetElementAtIndex64(aCx, obj, k, &v) || !Append(aCx, values, v)) return false;
  }
  return ResultArray(aCx, args, values);
}

// ---- Statics ----

bool ArrayIsArray(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  bool isArray = false;
  // Primitives answer false at once. For an object the test can fail, and the error is then raised
  // instead of an answer.
  if (args.arg(0).IsObject() &&
      !JS::IsArrayOrReportRevoked(aCx, args.arg(0).ToObjectOrNull(), &isArray)) {
    return false;
  }
  args.setResult(JS::BooleanValue(isArray));
  return true;
}

bool IsOtherConstructor(JSContext* aCx, const JS::Value& aThis) {
  if (!aThis.IsObject()) return false;
  JSObject* obj = aThis.ToObjectOrNull();
  if (!GetGlobalObjectHooks().isConstructor(obj)) return false;
  JSObject* realmArray = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyArray);
  // True means that of and from have to construct through this. The realm's own Array, and a this
  // value that is no constructor, get a plain Array instead.
  return obj != realmArray;
}

bool ArrayOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (aCx->IsExceptionPending()) return false;
  if (!IsOtherConstructor(aCx, args.thisv())) {
    if (aCx->IsExceptionPending()) return false;
    NativeObject* array = NewArrayCopyingValues(aCx, aArgc, aVp + 2);
    if (!array) return false;
    args.setResult(JS::ObjectValue(array));
    return true;
  }
  RootedValue result(aCx->runtime(), RootKind::Value);
  // The constructor receives the count and not the elements, which are defined one by one
  // afterwards. The length is stored at the end because the constructor need not have set it.
  JS::Value count = JS::Int32Value(int32_t(aArgc));
  if (!ConstructWithArgs(aCx, args.thisv().ToObjectOrNull(), &count, 1, &result.get())) {
    return false;
  }
  if (!result.get().IsObject()) {
    ReportNotObject(aCx, result.get());
    return false;
  }
  RootedObject target(aCx, result.get().ToObjectOrNull());
  for (uint32_t k = 0; k < aArgc; ++k) {
    if (!DefineElementAtIndex64(aCx, target, k, args.arg(k))) return false;
  }
  if (!StoreObjectLength32(aCx, target, aArgc)) return false;
  args.setResult(result.get());
  return true;
}

// Array.from: iterables through their iterator, else array-likes.
bool ArrayFrom(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValueBuffer roots(aCx);  // this, items, mapFn, thisArg, result, iterator, next, value
  for (uint32_t i = 0; i < 8; ++i) {
    if (!Append(aCx, roots, JS::UndefinedValue())) return false;
  }
  // Points into the rooted buffer, so nothing may be appended to it from here on.
  JS::Value* r = roots.values.Begin();
  r[0] = args.thisv();
  r[1] = args.arg(0);
  r[2] = args.arg(1);
  r[3] = args.arg(2);
  // Undefined means no mapping. Any other value must be callable, and that is settled before the
  // items are looked at.
  bool mapping = !r[2].IsUndefined();
  if (mapping && !RequireCallable(aCx, r[2])) return false;
  bool useConstructor = IsOtherConstructor(aCx, r[0]);
  // IsOtherConstructor has no way to return a failure, so a pending exception is tested for
  // separately from its answer.
  if (aCx->IsExceptionPending()) return false;
  // GetMethod(items, @@iterator).
  JS::Value& method = r[6];
  // Null and undefined skip the lookup and are left to the object conversion on the array-like
  // route below.
  if (!r[1].IsNullOrUndefined()) {
    JSObject* items = ConvertValueToObject(aCx, r[1]);
    if (!items) return false;
    if (!GetPropertyOfObject(aCx, items, SymbolKey(aCx, WellKnownSymbolCode::iterator), &method)) {
      return false;
    }
  }
  auto mapValue = [&](uint64_t aIndex, JS::Value* aValue) -> bool {
    // Writes the mapped value back over the original. The map function gets the value and the
    // index, but not the source as Array.prototype.map would pass it.
    if (!mapping) return true;
    JS::Value callArgs[2] = {*aValue, IndexValue(aIndex)};
    return CallObject(aCx, r[2].ToObjectOrNull(), r[3], callArgs, 2, aValue);
  };
  if (!method.IsNullOrUndefined()) {
    if (!RequireCallable(aCx, method)) return false;
    // The number of elements is not known yet, so the constructor is called without arguments
    // here, unlike on the array-like route.
    if (useConstructor) {
      if (!ConstructWithArgs(aCx, r[0].ToObjectOrNull(), nullptr, 0, &r[4])) return false;
    } else {
      NativeObject* array = NewDenseEmptyArray(aCx);
      if (!array) return false;
      r[4] = JS::ObjectValue(array);
    }
    if (!CallObject(aCx, method.ToObjectOrNull(), r[1], nullptr, 0, &r[5])) return false;
    if (!r[5].IsObject()) {
      ReportNotObject(aCx, r[5]);
      return false;
    }
    // Slot 6 held the iterator method until now and is reused for next, which is looked up once
    // and kept for all steps.
    if (!GetPropertyOfObject(aCx, r[5].ToObjectOrNull(), NameKey(aCx, cn::next), &r[6])) {
      return false;
    }
    uint64_t k = 0;
    for (;; ++k) {
      if (!CheckInterrupt(aCx)) return false;
      if (!RequireCallable(aCx, r[6])) return false;
      if (!CallObject(aCx, r[6].ToObjectOrNull(), r[5], nullptr, 0, &r[7])) return false;
      if (!r[7].IsObject()) {
        ReportNotObject(aCx, r[7]);
        return false;
      }
      JSObject* step = r[7].ToObjectOrNull();
      JS::Value done;
      if (!GetPropertyOfObject(aCx, step, NameKey(aCx, cn::done), &done)) return false;
      bool isDone = done.IsBoolean()   ? done.ToBoolean()
                    : done.IsInt32()   ? done.ToInt32() != 0
                    : done.IsNullOrUndefined() ? false
                                               : ConvertValueToBooleanSlowAny(done);
      // Leaving here makes k the number of elements stored, which is the final length. A value
      // that comes with done is ignored.
      if (isDone) break;
      if (!GetPropertyOfObject(aCx, step, NameKey(aCx, cn::value), &r[7])) return false;
      // A failure to map or store closes the iterator. Failures of next, done or value return
      // directly above, without calling the iterator's return method.
      bool ok = mapValue(k, &r[7]) &&
                DefineElementAtIndex64(aCx, r[4].ToObjectOrNull(), k, r[7]);
      if (!ok) {
        // IteratorClose with the pending exception kept.
        JS::Value exception;
        // If no exception can be fetched there is nothing to keep, so the call ends without
        // running the iterator's return method.
        if (!aCx->GetPendingException(&exception)) return false;
        RootedValue saved(aCx->runtime(), RootKind::Value, exception);
        aCx->ClearExceptionIfThrowing();
        JS::Value returnFn;
        JSAtom* returnName = Atomize(aCx, "return", 6);
        if (returnName &&
            GetPropertyOfObject(aCx, r[5].ToObjectOrNull(), PropertyKey::NonIntAtom(returnName),
                                &returnFn) &&
            IsCallable(returnFn)) {
          JS::Value ignored;
          (void)CallObject(aCx, returnFn.ToObjectOrNull(), r[5], nullptr, 0, &ignored);
        }
        // Whatever the return method threw is dropped and the saved exception put back, so the
        // caller sees the first error.
        aCx->ClearExceptionIfThrowing();
        aCx->SetPendingExceptionAndStack(saved.get(), nullptr);
        return false;
      }
    }
    if (!StoreObjectLength(aCx, r[4].ToObjectOrNull(), k)) return false;
    args.setResult(r[4]);
    return true;
  }
  JSObject* arrayLike = ConvertValueToObject(aCx, r[1]);
  if (!arrayLike) return false;
  r[1] = JS::ObjectValue(arrayLike);
  uint64_t length;
  if (!GetObjectLength(aCx, arrayLike, &length)) return false;
  if (useConstructor) {
    // The length is known on this route, so the constructor receives it as its argument.
    JS::Value lengthValue = IndexValue(length);
    if (!ConstructWithArgs(aCx, r[0].ToObjectOrNull(), &lengthValue, 1, &r[4])) return false;
  } else {
    if (length > 0xFFFFFFFFull) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
    NativeObject* array = NewArrayPartlyAllocatedWithProto(aCx, uint32_t(length), nullptr);
    if (!array) return false;
    r[4] = JS::ObjectValue(array);
  }
  for (uint64_t k = 0; k < length; ++k) {
    if (!CheckInterrupt(aCx)) return false;
    if (!GetElementAtIndex64(aCx, arrayLike, k, &r[7])) return false;
    if (!mapValue(k, &r[7])) return false;
    if (!DefineElementAtIndex64(aCx, r[4].ToObjectOrNull(), k, r[7])) return false;
  }
  if (!StoreObjectLength(aCx, r[4].ToObjectOrNull(), length)) return false;
  args.setResult(r[4]);
  return true;
}

bool ArraySpeciesGetter(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // Returning this means that a subclass without a species of its own is constructed by slice, map
  // and the other species users.
  args.setResult(args.thisv());
  return true;
}

}  // namespace

// ---- Source text ----------------------------------------------------------------------------

JSString* ArrayToSource(JSContext* aCx, JSObject* aObject) {
  AutoCycleDetector detector(aCx, aObject);
  bool cyclic;
  if (!detector.Init(&cyclic)) return nullptr;
  StringBuilder sb(aCx);
  // An Array inside itself prints as [] at the inner place, so a = [1] followed by a.push(a) gives
  // [1, []].
  if (cyclic) {
    if (!sb.AppendLiteral("[]")) return nullptr;
    return sb.FinishString();
  }
  uint64_t length;
  if (!GetObjectLength(aCx, aObject, &length)) return nullptr;
  RootedValue value(aCx->runtime(), RootKind::Value);
  if (!sb.Append(u'[')) return nullptr;
  for (uint64_t k = 0; k < length; ++k) {
    if (!CheckInterrupt(aCx)) return nullptr;
    bool hole;
    if (!GetElementOrHole(aCx, aObject, k, &hole, &value.get())) return nullptr;
    if (!hole) {
      JSString* text;
      // Nested Arrays recurse, strings are put in quotes with quotes and backslashes escaped, and
      // other values use their ordinary string form, so a stored undefined prints as undefined.
      if (value.get().IsObject() && IsArrayObject(value.get().ToObjectOrNull())) {
        text = ArrayToSource(aCx, value.get().ToObjectOrNull());
      } else if (value.get().IsString()) {
        StringBuilder quoted(aCx);
        JSString* flat = FlattenString(aCx, value.get().ToString());
        if (!flat || !quoted.Append(u'"')) return nullptr;
        for (size_t i = 0; i < flat->Length(); ++i) {
          char16_t c = flat->CharAt(i);
          if (c == '"' || c == '\\') {
            if (!quoted.Append(u'\\')) return nullptr;
          }
          if (!quoted.Append(c)) return nullptr;
        }
        if (!quoted.Append(u'"')) return nullptr;
        text = quoted.FinishString();
      } else {
        text = ConvertValueToString(aCx, value.get());
      }
      if (!text) return nullptr;
      text = FlattenString(aCx, text);
      if (!text || !sb.AppendLinearString(text)) return nullptr;
    }
    // A hole prints no text, and a hole at the end needs a comma of its own, because the last
    // comma of an array literal does not count as an element: [1,,] has length 2 and prints as [1,
    // ,].
    if (k + 1 < length || hole) {
      if (k + 1 < length && !sb.AppendLiteral(", ")) return nullptr;
      if (k + 1 == length && hole && !sb.Append(u',')) return nullptr;
    }
  }
  if (!sb.Append(u']')) return nullptr;
  return sb.FinishString();
}

// ---- Class description ----------------------------------------------------------------------

namespace {

JSObject* CreateArrayConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, ArrayConstructor, 1, aKey);
}

JSObject* CreateArrayPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  // Array.prototype is itself an Array of length 0, with Object.prototype behind it.
  return NewArrayObject(aCx, objectProto, 0, 0);
}

const char* const kUnscopables[] = {"at",         "copyWithin", "entries",  "fill",
                                    "find",       "findIndex",  "findLast", "findLastIndex",
                                    "flat",       "flatMap",    "includes", "keys",
                                    "toReversed", "toSorted",   "toSpliced", "values"};

bool FinishArrayPrototype(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  // Both objects may be young: every allocation below can move them, so they are read back from
  // their roots after each one.
  RootedObject proto(aCx, aPrototype);
  RootedObject unscopables(aCx, NewPlainObjectWithProto(aCx, nullptr));
  if (!unscopables.get()) return false;
  // The object must have no prototype, or names inherited from Object.prototype would be looked up
  // through it as well. If the new object still has one, it is removed here.
  if (unscopables->staticPrototype() && !unscopables->asNative()->setPrototype(aCx, nullptr)) {
    return false;
  }
  for (const char* name : kUnscopables) {
    JSAtom* atom = Atomize(aCx, name, strlen(name));
    if (!atom) return false;
    if (!DefineDataPropertyById(aCx, unscopables, AtomToPropertyKey(atom), JS::BooleanValue(true),
                                AttrEnumerate)) {
      return false;
    }
  }
  // values and Symbol.iterator are one function.
  RootedValue values(aCx->runtime(), RootKind::Value);
  // The function is read back from the prototype, so the methods of kArrayProtoFunctions have to
  // be defined before this step runs.
  if (GetPropertyOfObject(aCx, proto, NameKey(aCx, cn::values), &values.get()) &&
      values.get().IsObject()) {
    PropertyDescriptor desc = PropertyDescriptor::Data(values.get(), kConfigurable | kWritable);
    PropertyKey iterator = SymbolKey(aCx, WellKnownSymbolCode::iterator);
    if (!DefinePropertyOrReport(aCx, proto, iterator, desc)) return false;
  }
  PropertyKey key = SymbolKey(aCx, WellKnownSymbolCode::unscopables);
  // Configurable only: script can redefine the property but not assign to it, and it does not show
  // up in enumeration.
  PropertyDescriptor desc = PropertyDescriptor::Data(JS::ObjectValue(unscopables), kConfigurable);
  return DefinePropertyOrReport(aCx, proto, key, desc);
}

const JS::FunctionSpec kArrayStatics[] = {
    JS_FN_SPEC("isArray", ArrayIsArray, 1),
    JS_FN_SPEC("from", ArrayFrom, 1),
    JS_FN_SPEC("of", ArrayOf, 0),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kArrayStaticProperties[] = {
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)), ArraySpeciesGetter),
    JS::PropertySpec{},
};

// The number is the function's length property as script sees it; it does not limit the arguments
// a native receives. Some names here are repeated in kUnscopables, so a change to one needs a look
// at the other.
const JS::FunctionSpec kArrayProtoFunctions[] = {
    JS_FN_SPEC("toSource", ArrayToSourceNative, 0),
    JS_FN_SPEC("toString", ArrayToString, 0),
    JS_FN_SPEC("toLocaleString", ArrayToLocaleString, 0),
    JS_FN_SPEC("join", ArrayJoin, 1),
    JS_FN_SPEC("reverse", ArrayReverse, 0),
    JS_FN_SPEC("sort", ArrayPrototypeSort, 1),
    JS_FN_SPEC("push", ArrayPush, 1),
    JS_FN_SPEC("pop", ArrayPop, 0),
    JS_FN_SPEC("shift", ArrayShift, 0),
    JS_FN_SPEC("unshift", ArrayUnshift, 1),
    JS_FN_SPEC("splice", ArraySplice, 2),
    JS_FN_SPEC("concat", ArrayConcat, 1),
    JS_FN_SPEC("slice", ArraySlice, 2),
    JS_FN_SPEC("lastIndexOf", ArrayLastIndexOf, 1),
    JS_FN_SPEC("indexOf", ArrayIndexOf, 1),
    JS_FN_SPEC("forEach", ArrayForEach, 1),
    JS_FN_SPEC("map", ArrayMap, 1),
    JS_FN_SPEC("filter", ArrayFilter, 1),
    JS_FN_SPEC("reduce", ArrayReduce, 1),
    JS_FN_SPEC("reduceRight", ArrayReduceRight, 1),
    JS_FN_SPEC("some", ArraySome, 1),
    JS_FN_SPEC("every", ArrayEvery, 1),
    JS_FN_SPEC("find", ArrayFind, 1),
    JS_FN_SPEC("findIndex", ArrayFindIndex, 1),
    JS_FN_SPEC("copyWithin", ArrayCopyWithin, 2),
    JS_FN_SPEC("fill", ArrayFill, 1),
    JS_FN_SPEC("includes", ArrayIncludes, 1),
    JS_FN_SPEC("flatMap", ArrayFlatMap, 1),
    JS_FN_SPEC("flat", ArrayFlat, 0),
    JS_FN_SPEC("at", ArrayAt, 1),
    JS_FN_SPEC("findLast", ArrayFindLast, 1),
    JS_FN_SPEC("findLastIndex", ArrayFindLastIndex, 1),
    JS_FN_SPEC("toReversed", ArrayToReversed, 0),
    JS_FN_SPEC("toSorted", ArrayPrototypeToSorted, 1),
    JS_FN_SPEC("toSpliced", ArrayToSpliced, 2),
    JS_FN_SPEC("with", ArrayWith, 2),
    JS_FN_SPEC("keys", ArrayKeys, 0),
    JS_FN_SPEC("values", ArrayValues, 0),
    JS_FN_SPEC("entries", ArrayEntries, 0),
    JS_FN_SPEC_END,
};

}  // namespace

// The fields are matched by position: constructor and prototype creators, the statics, the
// prototype functions, and then the finishing step.
const StandardClassSpec kArrayClassSpec = {CreateArrayConstructor,
                                           CreateArrayPrototype,
                                           kArrayStatics,
                                           kArrayStaticProperties,
                                           kArrayProtoFunctions,
                                           nullptr,
                                           FinishArrayPrototype,
                                           0};

JSString* JoinElementsForLocale(JSContext* aCx, JSObject* aObj, uint64_t aLength) {
  // The locale form uses a fixed comma and takes no separator from script. The length comes from
  // the caller, so it is not read a second time.
  JSAtom* comma = Atomize(aCx, ",", 1);
  if (!comma) return nullptr;
  return JoinElements(aCx, aObj, comma, true, aLength);
}

// ---- Public interface -----------------------------------------------------------------------

}  // namespace js

namespace JS {

JSObject* NewArrayObjectWithLength(JSContext* aCx, size_t aLength) {
  JSObject* proto = js::ArrayPrototypeOfRealm(aCx);
  if (!proto) return nullptr;
  // Asks for capacity for the whole length, without the cap that NewArrayPartlyAllocatedWithProto
  // applies.
  return js::NewArrayObject(aCx, proto, uint32_t(aLength), uint32_t(aLength));
}

JSObject* NewArrayObjectFromValues(JSContext* aCx, const Value* aValues, size_t aCount) {
  return js::NewArrayCopyingValues(aCx, uint32_t(aCount), aValues);
}

// Goes by the class alone and cannot fail, so a proxy for an array answers false here.
// IsArrayWithAnswer asks non-native objects through their own hook instead.
bool ObjectIsArray(JSContext*, JSObject* aObject, bool* aIsArray) {
  *aIsArray = js::IsArrayObject(aObject);
  return true;
}

bool ValueIsArray(JSContext* aCx, const Value& aValue, bool* aIsArray) {
  if (!aValue.IsObject()) {
    *aIsArray = false;
    return true;
  }
  return ObjectIsArray(aCx, aValue.ToObjectOrNull(), aIsArray);
}

bool GetArrayLengthUint32(JSContext* aCx, JSObject* aObject, uint32_t* aLength) {
  uint64_t length;
  if (!js::GetObjectLength(aCx, aObject, &length)) return false;
  // An array-like object can have a length past 32 bits. That is an error rather than a truncated
  // answer, and *aLength is then left unwritten.
  if (length > 0xFFFFFFFFull) return js::ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
  *aLength = uint32_t(length);
  return true;
}

bool SetArrayLengthUint32(JSContext* aCx, JSObject* aObject, uint32_t aLength) {
  return js::StoreObjectLength32(aCx, aObject, aLength);
}

// Every object is native until proxies exist: only Arrays answer Array.
bool IsArrayWithAnswer(JSContext* aCx, JSObject* aObject, IsArrayAnswer* aAnswer) {
  // A non-native object answers through its hook, whose byte is cast straight to IsArrayAnswer, so
  // the hook's numbers must match that enum. Native objects are judged by their class.
  if (!aObject->isNative()) {
    uint8_t answer = 1;
    if (!js::NonNativeOps().isArray(aCx, aObject, &answer)) return false;
    *aAnswer = IsArrayAnswer(answer);
    return true;
  }
  *aAnswer = js::IsArrayObject(aObject) ? IsArrayAnswer::Array : IsArrayAnswer::NotArray;
  return true;
}

bool IsArrayOrReportRevoked(JSContext* aCx, JSObject* aObject, bool* aIsArray) {
  IsArrayAnswer answer;
  if (!IsArrayWithAnswer(aCx, aObject, &answer)) return false;
  // On this path *aIsArray is not written, so callers must not read it after a false return.
  if (answer == IsArrayAnswer::RevokedProxy) {
    return js::ReportErrorNumberASCII(aCx, JSMSG_PROXY_REVOKED);
  }
  *aIsArray = answer == IsArrayAnswer::Array;
  return true;
}

}  // namespace JS

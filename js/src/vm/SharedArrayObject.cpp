/*
 * Implements the SharedArrayBuffer built-in on two levels: raw blocks counted by atomic
 * references, and script objects that each hold one of those references. The constructor converts
 * its arguments, allocates a block and wraps it through NewWith; the finalizer gives the reference
 * back, and the last drop frees the block. The getters, grow and slice first check their receiver
 * and then work on the block behind it. Growing changes an atomic length inside storage reserved
 * at creation, so the data never moves. A class description and a few embedding queries sit at the
 * end.
 */
#include "js/src/vm/SharedArrayObject.h"

#include <stdio.h>

#include <new>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/SharedMemoryOps.h"
#include "js/src/vm/Symbols.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// The data starts 16-byte aligned after the header, as malloc gives the block.
const size_t SharedArrayRawBuffer::kHeaderSize = (sizeof(SharedArrayRawBuffer) + 15) & ~size_t(15);

// ---- Raw buffers ----

SharedArrayRawBuffer::SharedArrayRawBuffer(bool aGrowable, size_t aLength, size_t aCapacity)
    : mIsGrowableJS(aGrowable), mLength(aLength), mCapacity(aCapacity) {}

// Reserves header and full capacity in one zeroed block, so a later grow only has to raise
// mLength: the new bytes are already there and already zero. With a length of 16 and a capacity of
// 64, kHeaderSize + 64 bytes are taken at once.
SharedArrayRawBuffer* SharedArrayRawBuffer::AllocateJS(JSContext* aCx, bool aGrowable,
                                                       size_t aLength, size_t aCapacity) {
  void* block = js_arena_calloc(ArrayBufferContentsArena, kHeaderSize + aCapacity, 1);
  if (!block) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // Only the header is constructed in place; the data bytes behind it keep the zeros from calloc.
  // The count starts at 1, and that reference belongs to the caller.
  return new (block) SharedArrayRawBuffer(aGrowable, aLength, aCapacity);
}

// A length above the limit stops the process here instead of raising a script error, so callers
// test it first. The constructor compares against the same limit, and slice never asks for more
// than its source's length.
SharedArrayRawBuffer* SharedArrayRawBuffer::Allocate(JSContext* aCx, size_t aLength) {
  HLV_RELEASE_ASSERT(aLength <= ArrayBufferObject::ByteLengthLimit,
                     "length <= ArrayBufferObject::ByteLengthLimit");
  return AllocateJS(aCx, false, aLength, aLength);
}

// Both sizes are held to the limit, but their order is the caller's duty: aLength must not exceed
// aMaxLength, which the constructor checks before it gets here.
SharedArrayRawBuffer* SharedArrayRawBuffer::AllocateGrowable(JSContext* aCx, size_t aLength,
                                                             size_t aMaxLength) {
  HLV_RELEASE_ASSERT(aLength <= ArrayBufferObject::ByteLengthLimit,
                     "length <= ArrayBufferObject::ByteLengthLimit");
  HLV_RELEASE_ASSERT(aMaxLength <= ArrayBufferObject::ByteLengthLimit,
                     "maxLength <= ArrayBufferObject::ByteLengthLimit");
  return AllocateJS(aCx, true, aLength, aMaxLength);
}

// Adds one with a compare-and-swap loop instead of a plain increment, so the count can never wrap
// from kRefcountLimit to 0 and have the block freed under its holders. A failed exchange reloads
// count, so the limit is tested again on each round.
bool SharedArrayRawBuffer::addReference() {
  uint32_t count = mRefcount.load(std::memory_order_relaxed);
  // The caller must already hold a reference, or be covered by one; a count of 0 means the block
  // is being destroyed and cannot be revived.
  HLV_RELEASE_ASSERT(count > 0, "refcount_ > 0");
  do {
    if (count == kRefcountLimit) return false;
  } while (!mRefcount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
  return true;
}

std::atomic<BufferWaitersDetacher> sBufferWaitersDetacher{nullptr};

// The release store pairs with the acquire load in dropReference, so a thread that sees the
// function pointer also sees whatever was set up before it was installed.
void SetBufferWaitersDetacher(BufferWaitersDetacher aDetacher) {
  sBufferWaitersDetacher.store(aDetacher, std::memory_order_release);
}

// fetch_sub returns the count before the subtraction, so exactly one caller sees 1 and does the
// freeing. The acquire-release order makes what other holders wrote before their own drops visible
// to that caller. After this call the pointer must not be used unless another reference is held.
void SharedArrayRawBuffer::dropReference() {
  uint32_t before = mRefcount.fetch_sub(1, std::memory_order_acq_rel);
  HLV_RELEASE_ASSERT(before > 0, "refcount_ > 0");
  if (before != 1) return;
  // The last holder: no thread can reach the buffer or wait on it any more, but asynchronous
  // waiters may still be listed.
  if (mWaiters.next != &mWaiters) {
    if (BufferWaitersDetacher detach = sBufferWaitersDetacher.load(std::memory_order_acquire)) {
      // This has to run before the destructor: the list head is a member of this block, and the
      // listed nodes link back to it.
      detach(&mWaiters);
    }
  }
  this->~SharedArrayRawBuffer();
  // The header lies at the start of the calloc block, so freeing this releases the data bytes with
  // it. The destructor is called by hand because the object was built with placement new.
  js_free(this);
}

// ---- Objects ----

namespace {

// Shared by both classes. There is no trace hook because the two reserved slots hold a raw pointer
// and a number, neither of which refers to a garbage-collected cell.
const JSClassOps kSharedArrayBufferClassOps = {
    .resolve = nullptr,
    .mayResolve = nullptr,
    .call = nullptr,
    .trace = nullptr,
    .weakmapKeyDelegate = nullptr,
    .finalize = &SharedArrayBufferObject::Finalize,
};

// A finalizer receives no context, so the runtime is reached through the heap that the cell lives
// in.
JSRuntime* RuntimeOf(const gc::Cell* aCell) { return aCell->zoneHeap()->gc->rt; }

}  // namespace

// Script sees the same name for both classes; the engine tells them apart by the address of the
// class, as isGrowable does. The two reserved slots are RAWBUF_SLOT and LENGTH_SLOT.
const JSClass FixedLengthSharedArrayBufferObjectClass = {
    "SharedArrayBuffer", ClassReservedSlots(2), &kSharedArrayBufferClassOps};
const JSClass GrowableSharedArrayBufferObjectClass = {
    "SharedArrayBuffer", ClassReservedSlots(2), &kSharedArrayBufferClassOps};

// Common path of New and NewGrowable. Both failure returns come before the buffer is stored, so on
// null the caller still owns its reference; once the object exists nothing more can fail, and the
// reference passes to it. aLength is the fixed length or, for the growable class, the maximum.
SharedArrayBufferObject* SharedArrayBufferObject::NewWith(JSContext* aCx, const JSClass* aClass,
                                                          SharedArrayRawBuffer* aBuffer,
                                                          size_t aLength, JSObject* aProto) {
  if (!aProto) {
    aProto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeySharedArrayBuffer);
    if (!aProto) return nullptr;
  }
  NativeObject* object =
      NativeObject::Create(aCx, aClass, aProto, NativeObject::AllocKindForSlots(2));
  if (!object) return nullptr;
  // Both slots get valid values before anything else happens. Undefined in RAWBUF_SLOT is what
  // rawBufferObject reads as having no buffer.
  object->initSlot(RAWBUF_SLOT, JS::UndefinedValue());
  object->initSlot(LENGTH_SLOT, PrivateUintValue(0));
  JSRuntime* rt = aCx->runtime();
  HLV_RELEASE_ASSERT(rt->liveSABs != 0xffffffffffffffffULL,
                     "liveSABs != 0xffffffffffffffffui64");
  // Finalize subtracts one for every object without looking at its slots, so each object created
  // here must be counted, with no early return between creation and this line.
  ++rt->liveSABs;
  object->setSlot(RAWBUF_SLOT, PrivateSlotValue(aBuffer));
  object->setSlot(LENGTH_SLOT, PrivateUintValue(aLength));
  return static_cast<SharedArrayBufferObject*>(object);
}

SharedArrayBufferObject* SharedArrayBufferObject::New(JSContext* aCx,
                                                      SharedArrayRawBuffer* aBuffer,
                                                      size_t aLength, JSObject* aProto) {
  return NewWith(aCx, &FixedLengthSharedArrayBufferObjectClass, aBuffer, aLength, aProto);
}

SharedArrayBufferObject* SharedArrayBufferObject::NewGrowable(JSContext* aCx,
                                                              SharedArrayRawBuffer* aBuffer,
                                                              size_t aMaxLength,
                                                              JSObject* aProto) {
  return NewWith(aCx, &GrowableSharedArrayBufferObjectClass, aBuffer, aMaxLength, aProto);
}

// Differs from New in who cleans up: here the reference is consumed in either case, so a caller
// can simply return on null. Dropping it again after a failure would be one drop too many.
SharedArrayBufferObject* SharedArrayBufferObject::createFromNewRawBuffer(
    JSContext* aCx, SharedArrayRawBuffer* aBuffer, size_t aLength) {
  SharedArrayBufferObject* object = New(aCx, aBuffer, aLength);
  if (!object) aBuffer->dropReference();
  return object;
}

// Undoes NewWith: one live object fewer and one reference fewer. The raw block survives if another
// object, perhaps in another runtime, still holds it.
void SharedArrayBufferObject::Finalize(NativeObject* aObject) {
  JSRuntime* rt = RuntimeOf(aObject);
  HLV_RELEASE_ASSERT(rt->liveSABs > 0, "liveSABs > 0");
  --rt->liveSABs;
  auto* object = static_cast<SharedArrayBufferObject*>(aObject);
  if (SharedArrayRawBuffer* raw = object->rawBufferObject()) {
    raw->dropReference();
    // The finalizer writes no barriered slot: the object is dead.
    object->initSlot(RAWBUF_SLOT, JS::UndefinedValue());
  }
}

// ---- Natives ----

namespace {

using RootedValue = Rooted<JS::Value>;

// Uses the int32 form where the number fits: 2147483647 becomes an Int32 value, 2147483648 goes
// through NumberValue as a double.
JS::Value LengthValue(uint64_t aNumber) {
  if (aNumber < (uint64_t(1) << 31)) return JS::Int32Value(int32_t(aNumber));
  return NumberValue(double(aNumber));
}

// The this-value test: a SharedArrayBuffer (or the growable class when aGrowableOnly).
// Cross-compartment wrappers are looked through once the proxy layer can unwrap them; until
// then they are incompatible receivers.
SharedArrayBufferObject* RequireThis(JSContext* aCx, const NativeCall& aCall, const char* aName,
                                     bool aGrowableOnly = false) {
  const JS::Value& thisv = aCall.thisv();
  if (aGrowableOnly ? IsGrowableSharedArrayBufferValue(thisv) : IsSharedArrayBufferValue(thisv)) {
    return AsSharedArrayBuffer(thisv.ToObjectOrNull());
  }
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "SharedArrayBuffer", aName,
                               DescribeValueType(thisv));  // reported; the caller fails
  return nullptr;
}

// Non-negative int32 values are taken as they are. Everything else, negative numbers included,
// takes the general conversion, which can run script for an object argument and reports its own
// error on failure.
bool ToIndexArg(JSContext* aCx, const JS::Value& aValue, uint64_t* aOut) {
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    *aOut = uint64_t(aValue.ToInt32());
    return true;
  }
  return ConvertValueToIndex(aCx, aValue, JSMSG_BAD_INDEX, aOut);
}

// Turns a slice position into an offset in 0..aLength, counting negative values from the end. With
// a length of 10, -3 gives 7, -20 is clamped to 0 and 15 is clamped to 10. The arithmetic is done
// in int64_t so that length + relative can go below zero before clamping.
bool RelativeIndex(JSContext* aCx, const JS::Value& aValue, uint64_t aLength, uint64_t* aOut) {
  if (aValue.IsInt32()) {
    int64_t relative = aValue.ToInt32();
    int64_t length = int64_t(aLength);
    *aOut = uint64_t(relative < 0 ? (length + relative < 0 ? 0 : length + relative)
                                  : (relative > length ? length : relative));
    return true;
  }
  return ConvertValueToRelativeIndex(aCx, aValue, aLength, aOut);
}

// Function objects sit above this family, so the getter is not recognised by its native: the
// species is always read, which the default constructor's own getter answers with itself.
bool NoSpeciesShortcut(JSContext*, JSObject*) { return false; }

}  // namespace

// Answers with the receiver, so a subclass that inherits this getter is its own species and slice
// constructs an instance of the subclass.
bool SharedArrayBufferSpeciesGetter(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(call.thisv());
  return true;
}

// Steps run in an order script can observe: length, then the maxByteLength option, then the
// prototype lookup on newTarget, and only then the size limit and the allocation. Moving a step
// changes which error is thrown first when several apply.
bool SharedArrayBufferConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "SharedArrayBuffer");
  }
  uint64_t byteLength;
  if (!ToIndexArg(aCx, call.arg(0), &byteLength)) return false;
  bool hasMax = false;
  uint64_t maxByteLength = 0;
  if (call.argc >= 2 && call.arg(1).IsObject()) {
    // The options object is rooted because making the atom and reading the property can allocate,
    // and the read can run a script getter.
    RootedValue options(aCx->runtime(), RootKind::Value, call.arg(1));
    static const Latin1Char kName[] = "maxByteLength";
    JSAtom* name = AtomizeLatin1Chars(aCx, kName, sizeof kName - 1);
    if (!name) return false;
    JS::Value max;
    if (!GetPropertyOfObject(aCx, options.get().ToObjectOrNull(), PropertyKey::FromAtom(name),
                             &max)) {
      return false;
    }
    // An options object without maxByteLength, or with it undefined, yields a fixed-length buffer.
    // A value equal to the length still makes a growable buffer, only one with no room left to
    // grow.
    if (!max.IsUndefined()) {
      if (!ToIndexArg(aCx, max, &maxByteLength)) return false;
      if (maxByteLength < byteLength) {
        return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
      }
      hasMax = true;
    }
  }
  JSObject* proto = nullptr;
  JSObject* newTarget = call.newTarget();
  // For a plain new SharedArrayBuffer the new target is the callee, so the lookup is skipped and
  // proto stays null, which NewWith replaces with the standard prototype. Subclasses and
  // Reflect.construct take the lookup.
  if (newTarget && newTarget != call.callee() &&
      !GetPrototypeFromConstructor(aCx, newTarget, kProtoKeySharedArrayBuffer, &proto)) {
    return false;
  }
  RootedValue protoRoot(aCx->runtime(), RootKind::Value,
                        proto ? JS::ObjectValue(proto) : JS::NullValue());
  // Testing the larger of the two sizes is enough, since byteLength <= maxByteLength was
  // established above. It must come before the allocation, whose release assertions would
  // otherwise end the process on a length chosen by script.
  if ((hasMax ? maxByteLength : byteLength) > ArrayBufferObject::ByteLengthLimit) {
    return ReportErrorNumberASCII(aCx, JSMSG_SHARED_ARRAY_BAD_LENGTH);
  }
  SharedArrayRawBuffer* raw = hasMax ? SharedArrayRawBuffer::AllocateGrowable(
                                           aCx, size_t(byteLength), size_t(maxByteLength))
                                     : SharedArrayRawBuffer::Allocate(aCx, size_t(byteLength));
  if (!raw) return false;
  JSObject* protoObject = protoRoot.get().IsObject() ? protoRoot.get().ToObjectOrNull() : nullptr;
  SharedArrayBufferObject* object =
      hasMax ? SharedArrayBufferObject::NewGrowable(aCx, raw, size_t(maxByteLength), protoObject)
             : SharedArrayBufferObject::New(aCx, raw, size_t(byteLength), protoObject);
  if (!object) {
    // New and NewGrowable leave the reference with the caller on failure, so it is dropped here;
    // being the only one, it frees the block.
    raw->dropReference();
    return false;
  }
  call.setResult(JS::ObjectValue(object));
  return true;
}

// For a growable buffer this reads the shared atomic length, so two reads in a row may differ when
// another thread grows the buffer in between.
bool SharedArrayBufferByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  SharedArrayBufferObject* buffer = RequireThis(aCx, call, "byteLength");
  if (!buffer) return false;
  call.setResult(LengthValue(buffer->byteLength()));
  return true;
}

// The value comes from the object's own slot and does not change; for a fixed-length buffer it
// equals byteLength.
bool SharedArrayBufferMaxByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  SharedArrayBufferObject* buffer = RequireThis(aCx, call, "maxByteLength");
  if (!buffer) return false;
  call.setResult(LengthValue(buffer->maxByteLength()));
  return true;
}

bool SharedArrayBufferGrowableGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  SharedArrayBufferObject* buffer = RequireThis(aCx, call, "growable");
  if (!buffer) return false;
  call.setResult(JS::BooleanValue(buffer->isGrowable()));
  return true;
}

// Raises the shared length within the capacity reserved at creation. Every object over the same
// raw buffer sees the new length, because it is stored in the block and not in the object.
bool SharedArrayBufferGrow(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  SharedArrayBufferObject* buffer = RequireThis(aCx, call, "grow", true);
  if (!buffer) return false;
  RootedValue root(aCx->runtime(), RootKind::Value, call.thisv());
  uint64_t newByteLength;
  if (!ToIndexArg(aCx, call.arg(0), &newByteLength)) return false;
  // The conversion above may have run script and a collection, so the object is taken again from
  // the root instead of from the earlier pointer.
  buffer = AsSharedArrayBuffer(root.get().ToObjectOrNull());
  if (newByteLength > buffer->maxByteLength()) {
    return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
  }
  SharedArrayRawBuffer* raw = buffer->rawBufferObject();
  HLV_RELEASE_ASSERT(raw->isGrowableJS(), "isGrowableJS()");
  // Lock-free: another thread may grow the same buffer in between; the length never shrinks.
  size_t current = raw->volatileByteLength();
  // A failed exchange stores the present length in current, and both tests run again. Say the
  // length is 8 and 16 is asked for: if another thread sets 12 first, the next round raises 12 to
  // 16; if it sets 24, the request is now smaller and fails; if it sets 16, the loop ends with
  // success.
  while (current != newByteLength) {
    if (newByteLength < current) {
      return ReportErrorNumberASCII(aCx, JSMSG_SHARED_ARRAY_LENGTH_SMALLER_THAN_CURRENT);
    }
    if (raw->compareExchangeLength(current, size_t(newByteLength))) break;
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

// Copies a byte range into a new buffer. The length is read once and all positions are computed
// from it; since the length never shrinks, the range stays valid even if script or another thread
// grows the source meanwhile.
bool SharedArrayBufferSlice(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  SharedArrayBufferObject* buffer = RequireThis(aCx, call, "slice");
  if (!buffer) return false;
  RootedValue source(aCx->runtime(), RootKind::Value, call.thisv());
  uint64_t length = buffer->byteLength();
  uint64_t first = 0;
  uint64_t final = length;
  // A missing or undefined start keeps 0, and a missing or undefined end keeps the length.
  if (call.hasDefined(0) && !RelativeIndex(aCx, call.arg(0), length, &first)) return false;
  if (call.hasDefined(1) && !RelativeIndex(aCx, call.arg(1), length, &final)) return false;
  // With a length of 10, slice(2, -3) gives first 2, final 7 and 5 bytes. Crossed positions such
  // as slice(7, 2) give 0 instead of wrapping below zero.
  uint64_t newLength = final > first ? final - first : 0;
  JSObject* ctor = SpeciesConstructorForKey(aCx, source.get().ToObjectOrNull(),
                                            kProtoKeySharedArrayBuffer, NoSpeciesShortcut);
  if (!ctor) return false;
  RootedValue ctorRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(ctor));
  JSObject* defaultCtor =
      GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeySharedArrayBuffer);
  if (!defaultCtor) return false;
  RootedValue result(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  if (ctor == defaultCtor) {
    // The realm's own constructor: its buffer is made here without the detour through a call.
    SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(aCx, size_t(newLength));
    if (!raw) return false;
    SharedArrayBufferObject* made =
        SharedArrayBufferObject::createFromNewRawBuffer(aCx, raw, size_t(newLength));
    if (!made) return false;
    result.get() = JS::ObjectValue(made);
  } else {
    // A species constructor is arbitrary script, so nothing about its result is assumed; the
    // checks that follow must all pass before the copy.
    JS::Value arg = LengthValue(newLength);
    if (!GetGlobalObjectHooks().construct(aCx, ctorRoot.get().ToObjectOrNull(), &arg, 1,
                                          ctorRoot.get().ToObjectOrNull(), &result.get())) {
      return false;
    }
    JSObject* target = result.get().IsObject() ? result.get().ToObjectOrNull() : nullptr;
    if (!IsSharedArrayBuffer(target)) {
      return ReportErrorNumberASCII(aCx, JSMSG_NON_SHARED_ARRAY_BUFFER_RETURNED);
    }
    buffer = AsSharedArrayBuffer(source.get().ToObjectOrNull());
    SharedArrayBufferObject* made = AsSharedArrayBuffer(target);
    // Compares raw buffers and not objects, because two distinct objects may share one block, and
    // the copy would then overwrite its own source.
    if (made->rawBufferObject() == buffer->rawBufferObject()) {
      return ReportErrorNumberASCII(aCx, JSMSG_SAME_SHARED_ARRAY_BUFFER_RETURNED);
    }
    // A longer result is accepted: only its first newLength bytes are written. A shorter one would
    // make the copy run past its end.
    if (made->byteLength() < newLength) {
      // 24 characters are enough, as a 64-bit number has at most 20 decimal digits plus the
      // terminator.
      char wanted[24], got[24];
      snprintf(wanted, sizeof wanted, "%llu", static_cast<unsigned long long>(newLength));
      snprintf(got, sizeof got, "%llu", static_cast<unsigned long long>(made->byteLength()));
      return ReportErrorNumberASCII(aCx, JSMSG_SHORT_SHARED_ARRAY_BUFFER_RETURNED, wanted, got);
    }
  }
  // Both objects are read back from their roots, since creating the result may have collected
  // garbage on either path.
  buffer = AsSharedArrayBuffer(source.get().ToObjectOrNull());
  SharedArrayBufferObject* target = AsSharedArrayBuffer(result.get().ToObjectOrNull());
  if (newLength) {
    // Other threads may write the source during the copy, so an ordinary memcpy would be a data
    // race. The result may then mix old and new bytes.
    MemcpySafeWhenRacy(target->dataPointerShared(), buffer->dataPointerShared() + first,
                       size_t(newLength));
  }
  call.setResult(result.get());
  return true;
}

// ---- Class description ----

namespace {

JSObject* CreateConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, SharedArrayBufferConstructor, 1, aKey);
}

// The prototype is a plain object and not a SharedArrayBuffer, so reading byteLength directly on
// it fails the receiver check.
JSObject* CreatePrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &PlainObjectClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

// grow is present on every buffer's prototype, but its receiver test admits only the growable
// class. The end entry closes the list.
const JS::FunctionSpec kProtoFunctions[] = {
    JS_FN_SPEC("slice", SharedArrayBufferSlice, 2),
    JS_FN_SPEC("grow", SharedArrayBufferGrow, 1),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kProtoProperties[] = {
    GetterSpec("byteLength", SharedArrayBufferByteLengthGetter),
    GetterSpec("maxByteLength", SharedArrayBufferMaxByteLengthGetter),
    GetterSpec("growable", SharedArrayBufferGrowableGetter),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "SharedArrayBuffer"),
    JS::PropertySpec{},
};

// slice finds this property through SpeciesConstructorForKey. The empty entry ends the list.
const JS::PropertySpec kStaticProperties[] = {
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)),
               SharedArrayBufferSpeciesGetter),
    JS::PropertySpec{},
};

}  // namespace

const StandardClassSpec kSharedArrayBufferClassSpec = {
    CreateConstructor, CreatePrototype,  nullptr, kStaticProperties, kProtoFunctions,
    kProtoProperties,  nullptr,          0};

}  // namespace js

// ---- The embedding's queries ----

namespace JS {

namespace {

// The guarded unwrap: the object itself until wrappers can be unwrapped.
JSObject* UnwrapChecked(JSObject* aObject) { return aObject; }

// Null passes through as null, while any other object that is not a SharedArrayBuffer stops the
// process. Callers who are unsure of the type ask IsSharedArrayBufferMaybeWrapped first, which
// answers false for null.
js::SharedArrayBufferObject* RequireShared(JSObject* aObject) {
  JSObject* unwrapped = UnwrapChecked(aObject);
  if (!unwrapped) return nullptr;
  if (!js::IsSharedArrayBuffer(unwrapped)) HLV_CRASH("Invalid object. Dead wrapper?");
  return js::AsSharedArrayBuffer(unwrapped);
}

}  // namespace

bool IsSharedArrayBufferMaybeWrapped(JSObject* aObject) {
  return js::IsSharedArrayBuffer(UnwrapChecked(aObject));
}

size_t GetSharedArrayBufferByteLength(JSObject* aObject) {
  js::SharedArrayBufferObject* buffer = RequireShared(aObject);
  return buffer ? buffer->byteLength() : 0;
}

// On null the function returns before touching *aIsShared, so the caller must not read it then.
// The pointer carries no reference: it stays good only while the object or another holder keeps
// the raw buffer alive.
uint8_t* GetSharedArrayBufferData(JSObject* aObject, bool* aIsShared) {
  js::SharedArrayBufferObject* buffer = RequireShared(aObject);
  if (!buffer) return nullptr;
  *aIsShared = true;
  return buffer->dataPointerShared();
}

}  // namespace JS

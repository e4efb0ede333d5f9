// The ArrayBuffer constructor, its isView, the prototype methods and the four accessors.
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Symbols.h"
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/WasmBufferMemory.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// A view over the native calling convention's value array: vp[0] receives the result, vp[1] is the
// this value or the constructing marker, and the arguments start at vp[2]. It copies nothing, so
// vp must outlive it.
struct NativeCall {
  unsigned argc;
  JS::Value* vp;
  bool constructing() const { return IsConstructingMagic(vp[1]); }
  const JS::Value& thisv() const { return vp[1]; }
  JS::Value arg(unsigned aIndex) const {
    // Reading past argc would reach values that are not arguments, so a missing argument is given
    // as undefined.
    return aIndex < argc ? vp[2 + aIndex] : JS::UndefinedValue();
  }
  // An explicit undefined counts as absent, so slice(undefined) behaves like slice().
  bool hasDefined(unsigned aIndex) const { return aIndex < argc && !vp[2 + aIndex].IsUndefined(); }
  void setResult(const JS::Value& aValue) { vp[0] = aValue; }
};

// Numbers below 2^31 become int32 values and the rest doubles: 2147483647 stays an int32,
// 2147483648 does not. Byte lengths stay exact as doubles up to 2^53.
JS::Value NumberResult(uint64_t aNumber) {
  if (aNumber < (uint64_t(1) << 31)) return JS::Int32Value(int32_t(aNumber));
  double d = double(aNumber);
  return JS::Value::FromRawBits(*reinterpret_cast<const uint64_t*>(&d));
}

// Gives null for any receiver that is not an ArrayBuffer and reports nothing, which leaves the
// choice of error to the caller.
ArrayBufferObject* ThisBuffer(const NativeCall& aCall) {
  const JS::Value& thisv = aCall.thisv();
  if (!IsArrayBufferValue(thisv)) return nullptr;
  return static_cast<ArrayBufferObject*>(thisv.ToObjectOrNull()->asNative());
}

// The this-value test of the accessors and methods. Cross-compartment wrappers are looked
// through once the proxy layer can unwrap them; until then they are incompatible receivers.
ArrayBufferObject* RequireThisBuffer(JSContext* aCx, const NativeCall& aCall, const char* aName) {
  if (ArrayBufferObject* buffer = ThisBuffer(aCall)) return buffer;
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "ArrayBuffer", aName,
                               DescribeValueType(aCall.thisv()));  // reported; caller fails
  return nullptr;
}

// ToIndex: a non-negative integer up to 2^53 - 1, undefined giving 0.
bool ToIndex(JSContext* aCx, const JS::Value& aValue, uint64_t* aOut) {
  // Fast path for the common case. A negative int32 falls through to the general path, where the
  // range test rejects it.
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    *aOut = uint64_t(aValue.ToInt32());
    return true;
  }
  if (aValue.IsUndefined()) {
    *aOut = 0;
    return true;
  }
  double d;
  // Conversion can run script, for example a valueOf method, so callers must test the buffer's
  // state after this call and not rely on an earlier test.
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  // NaN becomes 0 and fractions are cut toward zero, so 3.9 gives 3 and -0.5 gives 0 instead of an
  // error.
  d = d != d ? 0 : trunc(d);
  // Turns negative zero, as left by truncating -0.5, into plain zero.
  if (d == 0) d = 0;
  // The bounds are checked while the value is still a double, because converting a negative or
  // infinite double to uint64_t is undefined.
  if (d < 0 || d > 9007199254740991.0) return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  *aOut = uint64_t(d);
  return true;
}

// A relative index clamped to [0, aLength].
bool ToRelativeIndex(JSContext* aCx, const JS::Value& aValue, uint64_t aLength, uint64_t* aOut) {
  double d;
  if (aValue.IsInt32()) {
    d = aValue.ToInt32();
  } else if (!ConvertValueToNumber(aCx, aValue, &d)) {
    return false;
  }
  d = d != d ? 0 : trunc(d);
  double length = double(aLength);
  // Negative indexes count from the end. With length 10, -3 gives 7, -20 gives 0 and 15 gives 10;
  // infinities clamp the same way, which keeps the final cast in range.
  if (d < 0) {
    d = length + d < 0 ? 0 : length + d;
  } else if (d > length) {
    d = length;
  }
  *aOut = uint64_t(d);
  return true;
}

}  // namespace

// Answers with the receiver, so a subclass that inherits this getter names itself as the species
// and slice then constructs an instance of that subclass.
bool ArrayBufferSpeciesGetter(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(call.thisv());
  return true;
}

namespace {
// Function objects sit above this family, so the getter is not recognised by its native: the
// species is always read, which the default constructor's own getter answers with itself.
bool NoSpeciesShortcut(JSContext*, JSObject*) { return false; }
}  // namespace

bool ArrayBufferByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferObject* buffer = RequireThisBuffer(aCx, call, "byteLength");
  if (!buffer) return false;
  call.setResult(NumberResult(buffer->byteLength()));
  return true;
}

bool ArrayBufferMaxByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferObject* buffer = RequireThisBuffer(aCx, call, "maxByteLength");
  if (!buffer) return false;
  uint64_t result;
  // For a resizable wasm buffer the maximum is taken from the page limit stored with the raw
  // memory, not from the buffer object's own maxByteLength.
  if ((buffer->flags() & 0x17) == (ArrayBufferObject::RESIZABLE | ArrayBufferObject::WASM)) {
    WasmRawBuffer* raw = WasmRawBuffer::FromDataPointer(buffer->dataPointer());
    HLV_RELEASE_ASSERT(raw->sourceMaxPages.has_value(), "isSome()");
    uint64_t pages = raw->sourceMaxPages->pages;
    // Guards the shift below against losing high bits. With a page size log of 16, 3 pages give
    // 196608 bytes, while 2^48 pages would overflow and stop here.
    HLV_RELEASE_ASSERT(pages <= (UINT64_MAX >> raw->pageSizeLog2),
                       "Invalid checked integer (division by zero or integer overflow)");
    result = pages << raw->pageSizeLog2;
  } else {
    result = buffer->maxByteLength();
  }
  call.setResult(NumberResult(result));
  return true;
}

bool ArrayBufferResizableGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferObject* buffer = RequireThisBuffer(aCx, call, "resizable");
  if (!buffer) return false;
  call.setResult(JS::BooleanValue(buffer->isResizable()));
  return true;
}

bool ArrayBufferDetachedGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferObject* buffer = RequireThisBuffer(aCx, call, "detached");
  if (!buffer) return false;
  call.setResult(JS::BooleanValue(buffer->isDetached()));
  return true;
}

// Converts the length, then reads the options, then finds the prototype, and allocates only after
// that. Each of the first three steps can run script, so their order is observable and should not
// be changed.
bool ArrayBufferConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "ArrayBuffer");
  }
  uint64_t byteLength;
  if (!ToIndex(aCx, call.arg(0), &byteLength)) return false;
  bool hasMax = false;
  uint64_t maxByteLength = 0;
  JS::Value options = call.arg(1);
  if (options.IsObject() && options.ToObjectOrNull()->isNative()) {
    static const Latin1Char kName[] = "maxByteLength";
    // The size is reduced by one to leave out the terminating zero.
    JSAtom* name = AtomizeLatin1Chars(aCx, kName, sizeof kName - 1);
    if (!name) return false;
    JS::Value max;
    NativeObject* object = options.ToObjectOrNull()->asNative();
    if (!NativeGetProperty(aCx, object, options, PropertyKey::FromAtom(name), &max)) return false;
    // An undefined maxByteLength means a fixed-length buffer, just as if no options were given. A
    // maximum of 0 is different: with length 0 it makes a resizable buffer that cannot grow.
    if (!max.IsUndefined()) {
      if (!ToIndex(aCx, max, &maxByteLength)) return false;
      // Equal values are allowed; only a maximum below the initial length is refused.
      if (maxByteLength < byteLength) {
        return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
      }
      hasMax = true;
    }
  }
  // The prototype comes from new.target, else it is the realm's ArrayBuffer.prototype.
  JSObject* proto = nullptr;
  // new.target sits directly after the arguments, so with two arguments it is at vp[4].
  JSObject* newTarget = call.constructing() ? call.vp[2 + call.argc].ToObjectOrNull() : nullptr;
  if (newTarget) {
    if (!GetPrototypeFromConstructor(aCx, newTarget, kProtoKeyArrayBuffer, &proto)) return false;
    // No usable prototype on new.target is not an error: the standard prototype takes its place. A
    // false return above is a real failure, already raised.
    if (!proto) {
      proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyArrayBuffer);
      if (!proto) return false;
    }
  }
  // Rooted because the allocation below can collect garbage while only this function refers to the
  // prototype. Null records that there is none to set.
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value,
                              proto ? JS::ObjectValue(proto) : JS::NullValue());
  // Checked after the prototype lookup, so a getter on new.target runs even for a length that is
  // then refused.
  if (byteLength > ArrayBufferObject::ByteLengthLimit) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
  }
  ArrayBufferObject* buffer;
  if (!hasMax) {
    buffer = ArrayBufferObject::AllocateZeroed(aCx, byteLength);
  } else {
    buffer = ArrayBufferObject::CreateResizable(aCx, byteLength, maxByteLength);
  }
  if (!buffer) return false;
  // The new buffer is reachable from nowhere else until the result is set, and setPrototype may
  // allocate.
  Rooted<JS::Value> bufferRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(buffer));
  if (protoRoot.get().IsObject() &&
      !buffer->setPrototype(aCx, protoRoot.get().ToObjectOrNull())) {
    return false;
  }
  call.setResult(bufferRoot.get());
  return true;
}

bool ArrayBufferIsView(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  (void)aCx;
  NativeCall call{aArgc, aVp};
  JS::Value arg = call.arg(0);
  // A missing or primitive argument gives false rather than an error; the object test must come
  // first because the view test needs an object.
  call.setResult(JS::BooleanValue(arg.IsObject() && IsArrayBufferView(arg.ToObjectOrNull())));
  return true;
}

// Checks what a species constructor returned and copies the range into it. Script may have run
// since slice measured the source, so neither buffer is taken on trust.
bool ArrayBufferSliceInto(JSContext* aCx, ArrayBufferObject* aSource, uint64_t aFirst,
                          uint64_t aNewLength, JSObject* aConstructed) {
  if (!IsArrayBuffer(aConstructed)) {
    return ReportErrorNumberASCII(aCx, JSMSG_NON_ARRAY_BUFFER_RETURNED);
  }
  auto* target = static_cast<ArrayBufferObject*>(aConstructed->asNative());
  if (target->isDetached()) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  if (target->isImmutable()) return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  // A constructor may hand back the buffer being sliced. Refusing it also ensures that the memcpy
  // below works on two different buffers.
  if (target == aSource) return ReportErrorNumberASCII(aCx, JSMSG_SAME_ARRAY_BUFFER_RETURNED);
  // A longer target is accepted, and its bytes past the copied range stay as the constructor left
  // them.
  if (target->byteLength() < aNewLength) {
    // A 64-bit number has at most 20 digits, so 24 characters hold it with its terminator.
    char wanted[24], got[24];
    snprintf(wanted, sizeof wanted, "%llu", static_cast<unsigned long long>(aNewLength));
    snprintf(got, sizeof got, "%llu", static_cast<unsigned long long>(target->byteLength()));
    return ReportErrorNumberASCII(aCx, JSMSG_SHORT_ARRAY_BUFFER_RETURNED, wanted, got);
  }
  // The source is tested again because the constructor could have detached it after slice made the
  // same test.
  if (aSource->isDetached()) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  uint64_t current = aSource->byteLength();
  if (aFirst < current) {
    // Limits the copy to what the source still holds. If slice wanted 6 bytes from offset 4 but
    // the source has since shrunk to 7, only 3 are copied; if it shrank to 4 or less, none are.
    uint64_t count = current - aFirst < aNewLength ? current - aFirst : aNewLength;
    if (count) memcpy(target->dataPointer(), aSource->dataPointer() + aFirst, size_t(count));
  }
  return true;
}

bool ArrayBufferSlice(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferObject* buffer = RequireThisBuffer(aCx, call, "slice");
  if (!buffer) return false;
  if (buffer->isDetached()) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  // The length is read once, before the arguments are converted, and both indexes are clamped
  // against this value. A resize during conversion is dealt with in ArrayBufferSliceInto.
  uint64_t length = buffer->byteLength();
  uint64_t first = 0;
  uint64_t final = length;
  if (call.hasDefined(0) && !ToRelativeIndex(aCx, call.arg(0), length, &first)) return false;
  if (call.hasDefined(1) && !ToRelativeIndex(aCx, call.arg(1), length, &final)) return false;
  // Crossed indexes give an empty result instead of wrapping: slice(2, 5) has length 3, slice(5,
  // 2) has length 0.
  uint64_t newLength = final > first ? final - first : 0;
  if (newLength > ArrayBufferObject::ByteLengthLimit) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
  }
  // The source must stay alive through the species lookup and the construct call, both of which
  // can run script and allocate.
  Rooted<JS::Value> source(aCx->runtime(), RootKind::Value, JS::ObjectValue(buffer));
  JSObject* ctor =
      SpeciesConstructorForKey(aCx, buffer, kProtoKeyArrayBuffer, NoSpeciesShortcut);
  if (!ctor) return false;
  Rooted<JS::Value> ctorRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(ctor));
  JSObject* defaultCtor = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyArrayBuffer);
  if (!defaultCtor) return false;
  Rooted<JS::Value> result(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  if (ctor == defaultCtor) {
    // The realm's own constructor: its buffer is made here without the detour through a call.
    JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyArrayBuffer);
    if (!proto) return false;
    ArrayBufferObject* made = ArrayBufferObject::AllocateZeroed(aCx, newLength, proto);
    if (!made) return false;
    result.get() = JS::ObjectValue(made);
  } else {
    // The species constructor gets the new length as its only argument and serves as its own
    // new.target.
    JS::Value arg = NumberResult(newLength);
    if (!GetGlobalObjectHooks().construct(aCx, ctorRoot.get().ToObjectOrNull(), &arg, 1,
                                          ctorRoot.get().ToObjectOrNull(), &result.get())) {
      return false;
    }
  }
  JSObject* target = result.get().IsObject() ? result.get().ToObjectOrNull() : nullptr;
  if (!target) return ReportErrorNumberASCII(aCx, JSMSG_NON_ARRAY_BUFFER_RETURNED);
  // The pointer is taken again from its root, since the calls in between may have collected
  // garbage.
  buffer = static_cast<ArrayBufferObject*>(source.get().ToObjectOrNull()->asNative());
  if (!ArrayBufferSliceInto(aCx, buffer, first, newLength, target)) return false;
  call.setResult(result.get());
  return true;
}

bool ArrayBufferResize(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // A fixed-length ArrayBuffer is refused as an incompatible receiver, like any other wrong
  // object, so ThisBuffer below needs no null test.
  if (!IsResizableArrayBufferValue(call.thisv())) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "ArrayBuffer", "resize",
                                  DescribeValueType(call.thisv()));
  }
  ArrayBufferObject* buffer = ThisBuffer(call);
  uint64_t newByteLength;
  // The argument is converted before the state tests, because its valueOf could detach or pin the
  // buffer.
  if (!ToIndex(aCx, call.arg(0), &newByteLength)) return false;
  if (buffer->isDetached()) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  if (buffer->isLengthPinned()) return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_PINNED);
  if (newByteLength > buffer->maxByteLength()) {
    return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
  }
  if (buffer->isWasm()) {
    // Wasm memory grows in whole 64 KiB pages: 131072 is accepted, 100000 is not.
    if (newByteLength % 65536) {
      return ReportErrorNumberASCII(aCx, JSMSG_WASM_ARRAYBUFFER_PAGE_MULTIPLE);
    }
    // Wasm memory never shrinks, but a resize to the current length passes.
    if (newByteLength < buffer->byteLength()) {
      return ReportErrorNumberASCII(aCx, JSMSG_WASM_ARRAYBUFFER_CANNOT_SHRINK);
    }
    WasmRawBuffer* raw = WasmRawBuffer::FromDataPointer(buffer->dataPointer());
    PageCount pages = PageCount::FromByteLength(newByteLength, raw->pageSizeLog2);
    // A failed growth is turned into an out-of-memory error here, so the script does not see a
    // false return without an exception.
    if (!GrowWasmInPlace(aCx, pages, buffer)) {
      aCx->ReportOutOfMemory();
      return false;
    }
  } else {
    ArrayBufferObject::Resize(aCx, buffer, newByteLength);
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

namespace {

// Shared body of transfer and transferToFixedLength. aKeepResizable decides whether a resizable
// source yields a resizable result, and aName is used only in the incompatible-receiver error.
bool Transfer(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aKeepResizable,
              const char* aName) {
  NativeCall call{aArgc, aVp};
  ArrayBufferObject* buffer = RequireThisBuffer(aCx, call, aName);
  if (!buffer) return false;
  uint64_t newByteLength;
  // Absence is tested separately because ToIndex turns undefined into 0, which would make
  // transfer() drop the contents instead of keeping the current length.
  if (!call.hasDefined(0)) {
    newByteLength = buffer->byteLength();
  } else if (!ToIndex(aCx, call.arg(0), &newByteLength)) {
    return false;
  }
  // These tests follow the conversion, which may have run script, and precede any move of the
  // contents, so a refused transfer leaves the source as it was.
  if (buffer->isDetached()) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  if (buffer->isImmutable()) return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  if (buffer->isLengthPinned()) return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_PINNED);
  if (buffer->isWasm() || buffer->isPreparedForAsmJS()) {
    return ReportErrorNumberASCII(aCx, JSMSG_WASM_NO_TRANSFER);
  }
  if (newByteLength > ArrayBufferObject::ByteLengthLimit) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
  }
  ArrayBufferObject* result;
  if (!aKeepResizable || !buffer->isResizable()) {
    result = ArrayBufferObject::TransferFixedLength(aCx, buffer, newByteLength);
  } else {
    // A resizable result keeps the source's maximum, so the new length must fit it. A fixed-length
    // result is bound only by the general limit above.
    if (newByteLength > buffer->maxByteLength()) {
      return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
    }
    result = ArrayBufferObject::TransferResizable(aCx, buffer, newByteLength);
  }
  if (!result) return false;
  // The object model makes buffers without a prototype; a script's transfer gives the realm's.
  Rooted<JS::Value> resultRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(result));
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyArrayBuffer);
  if (!proto || !result->setPrototype(aCx, proto)) return false;
  call.setResult(resultRoot.get());
  return true;
}

}  // namespace

bool ArrayBufferTransfer(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return Transfer(aCx, aArgc, aVp, true, "transfer");
}

bool ArrayBufferTransferToFixedLength(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return Transfer(aCx, aArgc, aVp, false, "transferToFixedLength");
}


// ---- Class description ----

namespace {

JSObject* CreateArrayBufferConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, ArrayBufferConstructor, 1, aKey);
}

// The prototype is a plain object, not an ArrayBuffer, so reading byteLength on it directly fails
// the receiver test.
JSObject* CreateArrayBufferPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &PlainObjectClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

// The numbers are the functions' length properties. transfer and transferToFixedLength give 0
// because their one argument is optional. The end marker must stay last, as the table carries no
// count.
const JS::FunctionSpec kArrayBufferProtoFunctions[] = {
    JS_FN_SPEC("slice", ArrayBufferSlice, 2),
    JS_FN_SPEC("resize", ArrayBufferResize, 1),
    JS_FN_SPEC("transfer", ArrayBufferTransfer, 0),
    JS_FN_SPEC("transferToFixedLength", ArrayBufferTransferToFixedLength, 0),
    JS_FN_SPEC_END,
};

// Accessors without setters, so scripts cannot assign these properties. The empty entry ends the
// table.
const JS::PropertySpec kArrayBufferProtoProperties[] = {
    GetterSpec("byteLength", ArrayBufferByteLengthGetter),
    GetterSpec("maxByteLength", ArrayBufferMaxByteLengthGetter),
    GetterSpec("resizable", ArrayBufferResizableGetter),
    GetterSpec("detached", ArrayBufferDetachedGetter),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "ArrayBuffer"),
    JS::PropertySpec{},
};

const JS::FunctionSpec kArrayBufferFunctions[] = {
    JS_FN_SPEC("isView", ArrayBufferIsView, 1),
    JS_FN_SPEC_END,
};

// Kept apart from the prototype's table because the species getter belongs on the constructor
// itself.
const JS::PropertySpec kArrayBufferStaticProperties[] = {
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)),
               ArrayBufferSpeciesGetter),
    JS::PropertySpec{},
};

}  // namespace

// The entries are matched by position: two creation functions, then the constructor's functions
// and properties, then the prototype's. The two function tables share a type, as do the two
// property tables, so swapping a pair would still compile.
const StandardClassSpec kArrayBufferClassSpec = {CreateArrayBufferConstructor,
                                                 CreateArrayBufferPrototype,
                                                 kArrayBufferFunctions,
                                                 kArrayBufferStaticProperties,
                                                 kArrayBufferProtoFunctions,
                                                 kArrayBufferProtoProperties,
                                                 nullptr,
                                                 0};

}  // namespace js

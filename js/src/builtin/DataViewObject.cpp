/*
 * Reads and writes numbers of one to eight bytes at byte positions in a buffer, and builds the
 * view objects that do so. The element accessors check the receiver, convert the arguments, then
 * check bounds against the buffer as it is at that moment, because conversion can run script that
 * detaches or resizes it. Bytes pass through a small local array, where they are reversed for
 * big-endian access and turned into or from a JS value. The constructor follows the same
 * convert-then-check order and picks one of three classes by the kind of buffer. The
 * JS::NewDataView functions go through that constructor too.
 */
#include "js/src/builtin/DataViewObject.h"

#include <string.h>

#include <algorithm>
#include <optional>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/SharedMemoryOps.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/TypedArrayObject.h"
#include "js/src/vm/ValueDecompile.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

void TraceView(Tracer* aTrc, JSObject* aObject) { ArrayBufferViewObject::Trace(aTrc, aObject); }

const JSClassOps kDataViewClassOps = {.resolve = nullptr,
                                      .mayResolve = nullptr,
                                      .call = nullptr,
                                      .trace = TraceView,
                                      .weakmapKeyDelegate = nullptr,
                                      .finalize = nullptr};

// The view's element type in the registry: none (one-byte elements).
constexpr int32_t kNoElementType = 12;

}  // namespace

// The slot counts decide allocation size: the constructor picks the class first and asks it for
// reservedSlots. The resizable class has three more than the others.
const JSClass FixedLengthDataViewObjectClass = {"DataView", ClassReservedSlots(4),
                                                &kDataViewClassOps};
const JSClass ResizableDataViewObjectClass = {"DataView", ClassReservedSlots(7),
                                              &kDataViewClassOps};
const JSClass ImmutableDataViewObjectClass = {"DataView", ClassReservedSlots(4),
                                              &kDataViewClassOps};

namespace {

using RootedValue = Rooted<JS::Value>;

// An unchecked cast: the object must already be known as a view, by IsDataView or because the
// constructor has just made it.
ArrayBufferViewObject* AsView(JSObject* aObject) {
  return static_cast<ArrayBufferViewObject*>(aObject->asNative());
}

// Int32 where the number fits, a double otherwise: 2147483647 stays an Int32 and 2147483648
// becomes a double.
JS::Value LengthValue(uint64_t aNumber) {
  if (aNumber < (uint64_t(1) << 31)) return JS::Int32Value(int32_t(aNumber));
  return NumberValue(double(aNumber));
}

bool ToBooleanValue(const JS::Value& aValue) {
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    return d == d && d != 0;
  }
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

bool ToIndexArg(JSContext* aCx, const JS::Value& aValue, uint64_t* aOut) {
  // A non-negative Int32 is already an index and needs no conversion. Negative numbers and other
  // types go to the general conversion, which can call an object's valueOf and so run script.
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    *aOut = uint64_t(aValue.ToInt32());
    return true;
  }
  return ConvertValueToIndex(aCx, aValue, JSMSG_BAD_INDEX, aOut);
}

bool BufferIsDetached(JSObject* aBuffer) {
  return IsArrayBuffer(aBuffer) && static_cast<ArrayBufferObject*>(aBuffer)->isDetached();
}

// Expects one of the two buffer kinds; whatever is not shared is cast to ArrayBufferObject
// unchecked.
uint64_t BufferByteLength(JSObject* aBuffer) {
  if (IsSharedArrayBuffer(aBuffer)) return AsSharedArrayBuffer(aBuffer)->byteLength();
  return static_cast<ArrayBufferObject*>(aBuffer)->byteLength();
}

bool BufferTracksLength(JSObject* aBuffer) {
  if (IsSharedArrayBuffer(aBuffer)) return AsSharedArrayBuffer(aBuffer)->isGrowable();
  return static_cast<ArrayBufferObject*>(aBuffer)->isResizable();
}

// The view's current byte length, or the detached or out-of-bounds error.
bool ViewByteLength(JSContext* aCx, ArrayBufferViewObject* aView, uint64_t* aLength) {
  // An empty result covers both a detached buffer and a view left outside a shrunken one; the code
  // below only decides which error to report.
  std::optional<uint64_t> length = aView->lengthIfInBounds();
  if (length) {
    *aLength = *length;
    return true;
  }
  if (!aView->isSharedMemory() && BufferIsDetached(aView->bufferObject())) {
    return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  }
  return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_RESIZED_BOUNDS);
}

// The first viewed byte now: buffers that move or resize are read through their current data.
uint8_t* ViewData(ArrayBufferViewObject* aView) {
  // A shared view's own data pointer is used as it stands; for other buffers the address is worked
  // out afresh on each call, so no caller should hold it across something that can move the data.
  if (aView->isSharedMemory()) return aView->dataPointerEither();
  auto* buffer = static_cast<ArrayBufferObject*>(aView->bufferObject());
  return buffer->dataPointer() + aView->dataByteOffset();
}

// Does no bounds check: aIndex and aSize must have passed CheckAccess, or the caller's own check
// in the case of DataViewReadUint32.
void ReadBytes(ArrayBufferViewObject* aView, uint64_t aIndex, uint8_t* aOut, size_t aSize) {
  const uint8_t* from = ViewData(aView) + aIndex;
  if (aView->isSharedMemory()) {
    // Other threads may write shared memory during the copy, and a plain memcpy racing with them
    // would be undefined behaviour.
    MemcpySafeWhenRacy(aOut, from, aSize);
  } else {
    memcpy(aOut, from, aSize);
  }
}

void WriteBytes(ArrayBufferViewObject* aView, uint64_t aIndex, const uint8_t* aBytes,
                size_t aSize) {
  uint8_t* to = ViewData(aView) + aIndex;
  if (aView->isSharedMemory()) {
    MemcpySafeWhenRacy(to, aBytes, aSize);
  } else {
    memcpy(to, aBytes, aSize);
  }
}

// Stored elements are in the machine's (little-endian) order; big-endian access reverses them.
void ToByteOrder(uint8_t* aBytes, size_t aSize, bool aLittleEndian) {
  // The value 0x01020304 lies in memory as 04 03 02 01; reversing gives 01 02 03 04, the
  // big-endian order. The step is its own inverse, so reads and writes share it.
  if (!aLittleEndian) std::reverse(aBytes, aBytes + aSize);
}

// The receiver test; cross-compartment wrappers are incompatible receivers until the proxy
// layer can unwrap them.
ArrayBufferViewObject* RequireThis(JSContext* aCx, const NativeCall& aCall, const char* aName) {
  const JS::Value& thisv = aCall.thisv();
  if (thisv.IsObject() && IsDataView(thisv.ToObjectOrNull())) return AsView(thisv.ToObjectOrNull());
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "DataView", aName,
                               DescribeValueType(thisv));  // reported; the caller fails
  return nullptr;
}

// The access checks after the conversions: length (detached, out of bounds) and the element's
// place inside the view.
bool CheckAccess(JSContext* aCx, ArrayBufferViewObject* aView, uint64_t aIndex, size_t aSize) {
  uint64_t length;
  if (!ViewByteLength(aCx, aView, &length)) return false;
  // The subtraction avoids overflow in aIndex + aSize, and the first test keeps it from wrapping
  // below zero. With length 8 and size 4, index 4 passes (8 - 4 = 4) while index 6 fails (8 - 6 =
  // 2).
  if (aIndex > length || length - aIndex < aSize) {
    return ReportErrorNumberASCII(aCx, JSMSG_OFFSET_OUT_OF_DATAVIEW);
  }
  return true;
}

constexpr size_t ElementBytes(Scalar::Type aType) {
  switch (aType) {
    case Scalar::Int8:
    case Scalar::Uint8:
      return 1;
    case Scalar::Int16:
    case Scalar::Uint16:
    case Scalar::Float16:
      return 2;
    case Scalar::Int32:
    case Scalar::Uint32:
    case Scalar::Float32:
      return 4;
    default:
      return 8;
  }
}

// One body for the getters, with the element type fixed at compile time. The index and byte-order
// conversions come before CheckAccess, so bounds are judged on the buffer as script has left it.
template <Scalar::Type Type>
bool GetValue(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName) {
  NativeCall call{aArgc, aVp};
  if (!RequireThis(aCx, call, aName)) return false;
  // Keeps the receiver alive and current over ToIndexArg, which can run script; the raw view
  // pointer is fetched from the root only afterwards.
  RootedValue self(aCx->runtime(), RootKind::Value, call.thisv());
  uint64_t index;
  if (!ToIndexArg(aCx, call.arg(0), &index)) return false;
  // A missing flag means false, so big-endian is the default.
  bool littleEndian = call.argc > 1 && ToBooleanValue(call.arg(1));
  ArrayBufferViewObject* view = AsView(self.get().ToObjectOrNull());
  constexpr size_t kSize = ElementBytes(Type);
  if (!CheckAccess(aCx, view, index, kSize)) return false;
  alignas(8) uint8_t bytes[kSize];
  ReadBytes(view, index, bytes, kSize);
  ToByteOrder(bytes, kSize, littleEndian);
  JS::Value result;
  // The element is decoded from the local copy, so later changes to the buffer cannot affect the
  // result. Loading can fail, and then no result is set.
  if (!LoadElement(aCx, Type, bytes, &result)) return false;
  call.setResult(result);
  return true;
}

// Mirrors GetValue, with a write at the end. The value is converted before the bounds check, so a
// value that cannot be converted reports its own error even when the index is out of range.
template <Scalar::Type Type>
bool SetValue(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName) {
  NativeCall call{aArgc, aVp};
  ArrayBufferViewObject* view = RequireThis(aCx, call, aName);
  if (!view) return false;
  // Refuses before any argument is converted, so a write that cannot happen runs no user script.
  if (view->getClass() == &ImmutableDataViewObjectClass) {
    return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  }
  RootedValue self(aCx->runtime(), RootKind::Value, call.thisv());
  uint64_t index;
  if (!ToIndexArg(aCx, call.arg(0), &index)) return false;
  ElementValue value;
  if (!ConvertToElement(aCx, Type, call.arg(1), &value)) return false;
  bool littleEndian = call.argc > 2 && ToBooleanValue(call.arg(2));
  view = AsView(self.get().ToObjectOrNull());
  constexpr size_t kSize = ElementBytes(Type);
  if (!CheckAccess(aCx, view, index, kSize)) return false;
  alignas(8) uint8_t bytes[kSize];
  StoreElement(Type, bytes, value);
  ToByteOrder(bytes, kSize, littleEndian);
  WriteBytes(view, index, bytes, kSize);
  call.setResult(JS::UndefinedValue());
  return true;
}

// Makes one getter and one setter per use; Name becomes part of both the function names and the
// method name in receiver errors, and SetType may differ from Type where the stored bits are
// equal.
#define DATA_VIEW_ACCESSORS(Name, Type, SetType)                               \
  bool DataViewGet##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {     \
    return GetValue<Scalar::Type>(aCx, aArgc, aVp, "get" #Name);               \
  }                                                                            \
  bool DataViewSet##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {     \
    return SetValue<Scalar::SetType>(aCx, aArgc, aVp, "set" #Name);            \
  }

// The signed and unsigned setters store the same bits.
DATA_VIEW_ACCESSORS(Int8, Int8, Int8)
DATA_VIEW_ACCESSORS(Uint8, Uint8, Int8)
DATA_VIEW_ACCESSORS(Int16, Int16, Int16)
DATA_VIEW_ACCESSORS(Uint16, Uint16, Int16)
DATA_VIEW_ACCESSORS(Int32, Int32, Int32)
DATA_VIEW_ACCESSORS(Uint32, Uint32, Int32)
DATA_VIEW_ACCESSORS(Float16, Float16, Float16)
DATA_VIEW_ACCESSORS(Float32, Float32, Float32)
DATA_VIEW_ACCESSORS(Float64, Float64, Float64)
DATA_VIEW_ACCESSORS(BigInt64, BigInt64, BigInt64)
DATA_VIEW_ACCESSORS(BigUint64, BigUint64, BigInt64)

#undef DATA_VIEW_ACCESSORS

bool DataViewBufferGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferViewObject* view = RequireThis(aCx, call, "buffer");
  if (!view) return false;
  // No length check here: the buffer is returned even when it is detached or the view is out of
  // bounds.
  call.setResult(view->getSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT));
  return true;
}

bool DataViewByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferViewObject* view = RequireThis(aCx, call, "byteLength");
  if (!view) return false;
  uint64_t length;
  if (!ViewByteLength(aCx, view, &length)) return false;
  call.setResult(LengthValue(length));
  return true;
}

bool DataViewByteOffsetGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ArrayBufferViewObject* view = RequireThis(aCx, call, "byteOffset");
  if (!view) return false;
  uint64_t length;
  // Called for its check: a detached or out-of-bounds view reports an error here, and the length
  // itself goes unused.
  if (!ViewByteLength(aCx, view, &length)) return false;
  call.setResult(LengthValue(view->byteOffsetIfInBounds().value_or(0)));
  return true;
}

}  // namespace

uint32_t DataViewReadUint32(ArrayBufferViewObject* aView, uint64_t aByteIndex,
                            bool aLittleEndian) {
  uint8_t bytes[4];
  ReadBytes(aView, aByteIndex, bytes, sizeof bytes);
  ToByteOrder(bytes, sizeof bytes, aLittleEndian);
  uint32_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

bool DataViewConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "DataView");
  }
  if (call.argc == 0) {
    return ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, "DataView constructor", "1", "",
                                  "0");
  }
  if (!call.arg(0).IsObject()) {
    return ReportErrorWithDecompiledValue(aCx, JSMSG_UNEXPECTED_TYPE, -1, call.arg(0), nullptr,
                                          "not an object");
  }
  RootedValue bufferRoot(aCx->runtime(), RootKind::Value, call.arg(0));
  JSObject* buffer = bufferRoot.get().ToObjectOrNull();
  if (!IsArrayBuffer(buffer) && !IsSharedArrayBuffer(buffer)) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "DataView", "ArrayBuffer",
                                  buffer->getClass()->name);
  }
  uint64_t offset;
  if (!ToIndexArg(aCx, call.arg(1), &offset)) return false;
  buffer = bufferRoot.get().ToObjectOrNull();
  if (BufferIsDetached(buffer)) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  uint64_t bufferLength = BufferByteLength(buffer);
  // An offset equal to the buffer's length is allowed and gives an empty view.
  if (offset > bufferLength) return ReportErrorNumberASCII(aCx, JSMSG_OFFSET_OUT_OF_BUFFER);
  bool tracks = false;
  uint64_t length;
  // Without a length, a resizable buffer gives a tracking view, whose 0 stands for no fixed
  // length; a fixed buffer of 16 bytes with offset 4 gives 12.
  if (!call.hasDefined(2)) {
    tracks = BufferTracksLength(buffer);
    length = tracks ? 0 : bufferLength - offset;
  } else {
    if (!ToIndexArg(aCx, call.arg(2), &length)) return false;
    if (offset + length > bufferLength) {
      return ReportErrorNumberASCII(aCx, JSMSG_INVALID_DATA_VIEW_LENGTH);
    }
  }
  JSObject* proto = nullptr;
  JSObject* newTarget = call.newTarget();
  if (newTarget && newTarget != call.callee() &&
      !GetPrototypeFromConstructor(aCx, newTarget, kProtoKeyDataView, &proto)) {
    return false;
  }
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyDataView);
    if (!proto) return false;
  }
  RootedValue protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  // The conversions and the prototype lookup may have run script: the buffer is checked again.
  buffer = bufferRoot.get().ToObjectOrNull();
  if (BufferIsDetached(buffer)) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  bool resizable = BufferTracksLength(buffer);
  // A buffer that cannot resize can only be lost by detaching, so the sum is tested again just for
  // resizable ones. For a tracking view length is 0, and the test is then on the offset alone.
  if (resizable && offset + length > BufferByteLength(buffer)) {
    return ReportErrorNumberASCII(aCx, JSMSG_OFFSET_OUT_OF_BUFFER);
  }
  // Resizable is decided first; isImmutable is asked only of ArrayBuffers, since a shared buffer
  // must not be cast to one.
  const JSClass* clasp = resizable ? &ResizableDataViewObjectClass
                         : (IsArrayBuffer(buffer) &&
                            static_cast<ArrayBufferObject*>(buffer)->isImmutable())
                             ? &ImmutableDataViewObjectClass
                             : &FixedLengthDataViewObjectClass;
  uint32_t slots = clasp->reservedSlots();
  NativeObject* object = NativeObject::Create(aCx, clasp, protoRoot.get().ToObjectOrNull(),
                                              NativeObject::AllocKindForSlots(slots));
  if (!object) return false;
  // Fills every reserved slot, so that the view holds proper values before init or initResizable
  // sets up the real ones.
  for (uint32_t i = 0; i < slots; ++i) object->initSlot(i, JS::UndefinedValue());
  ArrayBufferViewObject* view = AsView(object);
  buffer = bufferRoot.get().ToObjectOrNull();
  bool ok = resizable ? view->initResizable(aCx, buffer, offset, length, 1, tracks)
                      : view->init(aCx, buffer, offset, length, 1);
  if (!ok) return false;
  call.setResult(JS::ObjectValue(view));
  return true;
}

// ---- Class description ----

namespace {

// The three classes are registered here, before the constructor function exists, so no view can be
// made through it with an unregistered class.
JSObject* CreateConstructor(JSContext* aCx, uint32_t aKey) {
  for (const JSClass* clasp : {&FixedLengthDataViewObjectClass, &ResizableDataViewObjectClass,
                               &ImmutableDataViewObjectClass}) {
    RegisterArrayBufferViewClass(clasp, kNoElementType);
  }
  return NewClassConstructor(aCx, DataViewConstructor, 1, aKey);
}

// A class of its own, so IsDataView refuses the prototype and its accessors throw when called on
// it.
const JSClass DataViewPrototypeClass = {"DataView.prototype", 0, nullptr};

JSObject* CreatePrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &DataViewPrototypeClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

// The counts become each function's length: 1 for getters and 2 for setters, which leaves out the
// optional byte-order flag.
const JS::FunctionSpec kProtoFunctions[] = {
    JS_FN_SPEC("getInt8", DataViewGetInt8, 1),
    JS_FN_SPEC("getUint8", DataViewGetUint8, 1),
    JS_FN_SPEC("getInt16", DataViewGetInt16, 1),
    JS_FN_SPEC("getUint16", DataViewGetUint16, 1),
    JS_FN_SPEC("getInt32", DataViewGetInt32, 1),
    JS_FN_SPEC("getUint32", DataViewGetUint32, 1),
    JS_FN_SPEC("getFloat16", DataViewGetFloat16, 1),
    JS_FN_SPEC("getFloat32", DataViewGetFloat32, 1),
    JS_FN_SPEC("getFloat64", DataViewGetFloat64, 1),
    JS_FN_SPEC("getBigInt64", DataViewGetBigInt64, 1),
    JS_FN_SPEC("getBigUint64", DataViewGetBigUint64, 1),
    JS_FN_SPEC("setInt8", DataViewSetInt8, 2),
    JS_FN_SPEC("setUint8", DataViewSetUint8, 2),
    JS_FN_SPEC("setInt16", DataViewSetInt16, 2),
    JS_FN_SPEC("setUint16", DataViewSetUint16, 2),
    JS_FN_SPEC("setInt32", DataViewSetInt32, 2),
    JS_FN_SPEC("setUint32", DataViewSetUint32, 2),
    JS_FN_SPEC("setFloat16", DataViewSetFloat16, 2),
    JS_FN_SPEC("setFloat32", DataViewSetFloat32, 2),
    JS_FN_SPEC("setFloat64", DataViewSetFloat64, 2),
    JS_FN_SPEC("setBigInt64", DataViewSetBigInt64, 2),
    JS_FN_SPEC("setBigUint64", DataViewSetBigUint64, 2),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kProtoProperties[] = {
    GetterSpec("buffer", DataViewBufferGetter),
    GetterSpec("byteLength", DataViewByteLengthGetter),
    GetterSpec("byteOffset", DataViewByteOffsetGetter),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "DataView"),
    JS::PropertySpec{},
};

}  // namespace

const StandardClassSpec kDataViewClassSpec = {
    CreateConstructor, CreatePrototype, nullptr, nullptr, kProtoFunctions, kProtoProperties,
    nullptr,           0};

}  // namespace js

namespace JS {

namespace {

// aArgs must hold at least the offset. The count passed on is aArgc + 1 for the buffer, so with
// one argument the undefined third entry is not passed and the constructor sees no length.
JSObject* ConstructDataView(JSContext* aCx, JSObject* aBuffer, const JS::Value* aArgs,
                            uint32_t aArgc) {
  JSObject* ctor = js::GetGlobalObjectHooks().standardConstructor(aCx, js::kProtoKeyDataView);
  if (!ctor) return nullptr;
  JS::Value args[3] = {JS::ObjectValue(aBuffer), aArgs[0], aArgc > 1 ? aArgs[1] : UndefinedValue()};
  JS::Value result;
  if (!js::GetGlobalObjectHooks().construct(aCx, ctor, args, aArgc + 1, ctor, &result)) {
    return nullptr;
  }
  return result.ToObjectOrNull();
}

}  // namespace

JSObject* NewDataView(JSContext* aCx, JSObject* aBuffer, size_t aByteOffset, size_t aByteLength) {
  JS::Value args[2] = {js::LengthValue(aByteOffset), js::LengthValue(aByteLength)};
  return ConstructDataView(aCx, aBuffer, args, 2);
}

JSObject* NewDataView(JSContext* aCx, JSObject* aBuffer, size_t aByteOffset) {
  JS::Value args[1] = {js::LengthValue(aByteOffset)};
  return ConstructDataView(aCx, aBuffer, args, 1);
}

}  // namespace JS

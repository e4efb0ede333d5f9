/*
 * Implements the Atomics natives over typed array elements, and the waiter lists behind wait,
 * waitAsync and notify. The element operations check the array and index, convert the operands,
 * which can run script, then check the index again before touching memory through std::atomic_ref.
 * Waiters hang on a list in the shared raw buffer, keyed by byte offset and guarded by one futex
 * lock. A synchronous waiter sleeps on its own stack record; an asynchronous one is a heap record
 * linked to a promise task and an optional timeout task. Where both are needed, the helper-thread
 * lock is taken before the futex lock.
 */
#include "js/src/builtin/AtomicsObject.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <new>
#include <optional>
#include <vector>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/OffThreadPromise.h"
#include "js/src/vm/SelfHosting.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/Symbols.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// Depends on the order of Scalar::Type: what comes up to Uint32 is accepted, and of the types
// after it only the two BigInt ones are.
bool IsIntegerElementType(Scalar::Type aType) {
  return aType <= Scalar::Uint32 || aType == Scalar::BigInt64 || aType == Scalar::BigUint64;
}

// Tests the class pointer against an address range, so the immutable family's classes must lie
// next to each other in memory, from Int8 to Float16.
bool IsImmutableView(const TypedArrayObject* aArray) {
  const JSClass* clasp = aArray->getClass();
  return clasp >= TypedArrayClassFor(TypedArrayFamily::Immutable, Scalar::Int8) &&
         clasp <= TypedArrayClassFor(TypedArrayFamily::Immutable, Scalar::Float16);
}

// The address must be aligned for T, as std::atomic_ref requires. Callers name no memory order, so
// loads, stores and updates are sequentially consistent.
template <typename T>
std::atomic_ref<T> Element(uint8_t* aAddress) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(aAddress));
}

enum class Op { Exchange, Add, Sub, And, Or, Xor };

// Returns the value held before the operation. RunOp instantiates it with unsigned types only, so
// addition and subtraction wrap at the element width.
template <typename T>
T ReadModifyWrite(uint8_t* aAddress, Op aOp, T aOperand) {
  std::atomic_ref<T> element = Element<T>(aAddress);
  switch (aOp) {
    case Op::Exchange:
      return element.exchange(aOperand);
    case Op::Add:
      return element.fetch_add(aOperand);
    case Op::Sub:
      return element.fetch_sub(aOperand);
    case Op::And:
      return element.fetch_and(aOperand);
    case Op::Or:
      return element.fetch_or(aOperand);
    case Op::Xor:
      return element.fetch_xor(aOperand);
  }
  HLV_CRASH("unknown atomic operation");
}

// The element bits as a script value.
bool ElementResult(JSContext* aCx, Scalar::Type aType, uint64_t aBits, JS::Value* aOut) {
  // The cast to the element type decides the sign: bits 0xFF give -1 for Int8 and 255 for Uint8.
  // Higher bits left over from a wider value are dropped here.
  switch (aType) {
    case Scalar::Int8:
      *aOut = JS::Int32Value(int8_t(aBits));
      return true;
    case Scalar::Uint8:
      *aOut = JS::Int32Value(uint8_t(aBits));
      return true;
    case Scalar::Int16:
      *aOut = JS::Int32Value(int16_t(aBits));
      return true;
    case Scalar::Uint16:
      *aOut = JS::Int32Value(uint16_t(aBits));
      return true;
    case Scalar::Int32:
      *aOut = JS::Int32Value(int32_t(aBits));
      return true;
    // A Uint32 can exceed the int32 range, so the result is built as a double for small numbers
    // too.
    case Scalar::Uint32:
      *aOut = JS::Value::FromRawBits([&] {
        double d = double(uint32_t(aBits));
        uint64_t raw;
        memcpy(&raw, &d, sizeof raw);
        return raw;
      }());
      return true;
    // Creating the BigInt allocates and can fail. In the read-modify-write natives the memory has
    // already been changed by then.
    case Scalar::BigInt64:
    case Scalar::BigUint64: {
      JS::BigInt* bigint = aType == Scalar::BigInt64
                               ? JS::BigInt::CreateFromInt64(aCx, int64_t(aBits))
                               : JS::BigInt::CreateFromUint64(aCx, aBits);
      if (!bigint) return false;
      *aOut = JS::BigIntValue(bigint);
      return true;
    }
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
}

// The value argument's element bits: ToInt32 for the integer types, ToBigInt's low 64 bits for
// the BigInt ones.
bool ToElementBits(JSContext* aCx, Scalar::Type aType, const JS::Value& aValue, uint64_t* aOut) {
  // The result is not yet cut to the element width; that happens in the casts of RunOp and
  // CompareExchangeOf. For a Uint8 element, 300 stays 300 here and becomes 44 there.
  if (Scalar::IsBigIntType(aType)) {
    int64_t bits;
    if (!ToBigInt64(aCx, aValue, &bits)) return false;
    *aOut = uint64_t(bits);
    return true;
  }
  // Going through uint32_t zero-extends a negative number, so -1 becomes 0xFFFFFFFF and its low 8
  // or 16 bits are still right for the narrow types.
  int32_t number;
  if (aValue.IsInt32()) {
    number = aValue.ToInt32();
  } else if (!ConvertValueToInt32(aCx, aValue, &number)) {
    return false;
  }
  *aOut = uint64_t(uint32_t(number));
  return true;
}

// The second length check, after the value conversions ran script.
bool RecheckIndex(JSContext* aCx, TypedArrayObject* aArray, uint64_t aIndex) {
  // A conversion may have detached or shrunk the buffer, so the length is fetched afresh. Nothing
  // that runs script may come between this check and the access through ElementAddress.
  std::optional<uint64_t> length = aArray->length();
  if (!length) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  if (aIndex >= *length) return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  return true;
}

// Does no checking of its own: aIndex must have just passed RecheckIndex. The pointer must not be
// kept across a call that can run script.
uint8_t* ElementAddress(TypedArrayObject* aArray, uint64_t aIndex) {
  return aArray->elements() + aIndex * aArray->bytesPerElement();
}

// Runs one read-modify-write of element width on the element; the old bits.
uint64_t RunOp(Scalar::Type aType, uint8_t* aAddress, Op aOp, uint64_t aOperand) {
  // Signed and unsigned types of one width share an instantiation because the resulting bits are
  // the same. Adding 1 to an Int8 of 127 stores 0x80, and the old bits 0x7F are returned for
  // ElementResult to interpret.
  switch (aType) {
    case Scalar::Int8:
    case Scalar::Uint8:
      return ReadModifyWrite<uint8_t>(aAddress, aOp, uint8_t(aOperand));
    case Scalar::Int16:
    case Scalar::Uint16:
      return ReadModifyWrite<uint16_t>(aAddress, aOp, uint16_t(aOperand));
    case Scalar::Int32:
    case Scalar::Uint32:
      return ReadModifyWrite<uint32_t>(aAddress, aOp, uint32_t(aOperand));
    case Scalar::BigInt64:
    case Scalar::BigUint64:
      return ReadModifyWrite<uint64_t>(aAddress, aOp, aOperand);
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
}

// Returns the old value in both cases: on a mismatch compare_exchange_strong writes the found
// value into expected, and on a match expected already equals it. The expected argument is cut to
// the width first, so 261 matches a Uint8 element holding 5.
template <typename T>
uint64_t CompareExchangeOf(uint8_t* aAddress, uint64_t aExpected, uint64_t aReplacement) {
  T expected = T(aExpected);
  Element<T>(aAddress).compare_exchange_strong(expected, T(aReplacement));
  return expected;
}

// Both checks of the first two arguments; the typed array (rooted in aArrayRoot) and index.
bool CheckArguments(JSContext* aCx, const NativeCall& aCall, bool aWaitable, bool aWriteAccess,
                    RootedValue* aArrayRoot, uint64_t* aIndex) {
  TypedArrayObject* array = AtomicsCheckTypedArray(aCx, aCall.arg(0), aWaitable, aWriteAccess);
  if (!array) return false;
  // The array is rooted before the index is converted, because that conversion can run script and
  // trigger a collection.
  aArrayRoot->get() = JS::ObjectValue(array);
  return AtomicsCheckIndex(aCx, array, aCall.arg(1), aIndex);
}

// Shared body of the five arithmetic and bitwise natives and exchange; they differ only in aOp.
// The order of steps is observable from script: array check, index, value, second check, then the
// single atomic step.
bool ReadModifyWriteNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp, Op aOp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, true, &arrayRoot, &index)) return false;
  Scalar::Type type = AsTypedArray(arrayRoot.get().ToObjectOrNull())->type();
  uint64_t operand;
  if (!ToElementBits(aCx, type, call.arg(2), &operand)) return false;
  // Fetched from the root again, since the conversion above may have moved the array and left an
  // earlier pointer stale.
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  if (!RecheckIndex(aCx, array, index)) return false;
  uint64_t old = RunOp(type, ElementAddress(array, index), aOp, operand);
  JS::Value result;
  if (!ElementResult(aCx, type, old, &result)) return false;
  call.setResult(result);
  return true;
}

}  // namespace

const JSClass AtomicsObjectClass = {"Atomics", ClassProtoKeyFlags(kProtoKeyAtomics), nullptr};

// aWaitable narrows the accepted types to Int32 and BigInt64, the two that can be waited on.
// aWriteAccess refuses immutable views; load, wait and notify pass false and so still accept them.
// Returns null with an error reported.
TypedArrayObject* AtomicsCheckTypedArray(JSContext* aCx, const JS::Value& aValue, bool aWaitable,
                                         bool aWriteAccess) {
  // Cross-compartment wrappers are looked through once the proxy layer can unwrap them; until
  // then they are not typed arrays here.
  if (!aValue.IsObject() || !IsTypedArray(aValue.ToObjectOrNull())) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_BAD_ARRAY);  // reported; null follows
    return nullptr;
  }
  TypedArrayObject* array = AsTypedArray(aValue.ToObjectOrNull());
  // Only unshared arrays are tested for a detached buffer. An array without a buffer object passes
  // this step.
  if (!array->isSharedMemory()) {
    ArrayBufferObject* buffer = array->arrayBuffer();
    if (buffer && buffer->isDetached()) {
      (void)ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);  // reported
      return nullptr;
    }
  }
  if (aWriteAccess && IsImmutableView(array)) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);  // reported
    return nullptr;
  }
  Scalar::Type type = array->type();
  bool accepted = aWaitable ? (type == Scalar::Int32 || type == Scalar::BigInt64)
                            : IsIntegerElementType(type);
  if (!accepted) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_BAD_ARRAY);  // reported
    return nullptr;
  }
  return array;
}

// The length is read before the index is converted, so a valueOf that shrinks the array goes
// unnoticed here. Callers that access the element must therefore call RecheckIndex afterwards. An
// index equal to the length is refused.
bool AtomicsCheckIndex(JSContext* aCx, TypedArrayObject* aArray, const JS::Value& aIndex,
                       uint64_t* aOut) {
  std::optional<uint64_t> length = aArray->length();
  if (!length) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_RESIZED_BOUNDS);
  uint64_t index;
  // Non-negative int32 values skip the conversion; negative ones go through it so that it reports
  // the error.
  if (aIndex.IsInt32() && aIndex.ToInt32() >= 0) {
    index = uint64_t(aIndex.ToInt32());
  } else if (!ConvertValueToIndex(aCx, aIndex, JSMSG_BAD_INDEX, &index)) {
    return false;
  }
  if (index >= *length) return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  *aOut = index;
  return true;
}

bool AtomicsCompareExchange(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, true, &arrayRoot, &index)) return false;
  Scalar::Type type = AsTypedArray(arrayRoot.get().ToObjectOrNull())->type();
  // Both values are converted, in argument order, before the second check, since either conversion
  // can run script.
  uint64_t expected, replacement;
  if (!ToElementBits(aCx, type, call.arg(2), &expected) ||
      !ToElementBits(aCx, type, call.arg(3), &replacement)) {
    return false;
  }
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  if (!RecheckIndex(aCx, array, index)) return false;
  uint8_t* address = ElementAddress(array, index);
  uint64_t old;
  // The exchange uses the unsigned type of the element's width, so the comparison is one of bits;
  // the sign comes back in ElementResult.
  switch (type) {
    case Scalar::Int8:
    case Scalar::Uint8:
      old = CompareExchangeOf<uint8_t>(address, expected, replacement);
      break;
    case Scalar::Int16:
    case Scalar::Uint16:
      old = CompareExchangeOf<uint16_t>(address, expected, replacement);
      break;
    case Scalar::Int32:
    case Scalar::Uint32:
      old = CompareExchangeOf<uint32_t>(address, expected, replacement);
      break;
    case Scalar::BigInt64:
    case Scalar::BigUint64:
      old = CompareExchangeOf<uint64_t>(address, expected, replacement);
      break;
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
  JS::Value result;
  if (!ElementResult(aCx, type, old, &result)) return false;
  call.setResult(result);
  return true;
}

bool AtomicsLoad(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, false, &arrayRoot, &index)) return false;
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  // Load has no value argument, but converting the index can already have run script that detached
  // or shrank the array.
  if (!RecheckIndex(aCx, array, index)) return false;
  uint8_t* address = ElementAddress(array, index);
  uint64_t bits;
  // Loads by width alone; ElementResult applies the element type afterwards.
  switch (array->bytesPerElement()) {
    case 1:
      bits = Element<uint8_t>(address).load();
      break;
    case 2:
      bits = Element<uint16_t>(address).load();
      break;
    case 4:
      bits = Element<uint32_t>(address).load();
      break;
    default:
      bits = Element<uint64_t>(address).load();
      break;
  }
  JS::Value result;
  if (!ElementResult(aCx, array->type(), bits, &result)) return false;
  call.setResult(result);
  return true;
}

// Returns the converted argument, not what ended up in the element: storing 300 in a Uint8 element
// returns 300 while the element holds 44. That is why the value is kept apart from its bits.
bool AtomicsStore(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, true, &arrayRoot, &index)) return false;
  Scalar::Type type = AsTypedArray(arrayRoot.get().ToObjectOrNull())->type();
  RootedValue returned(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t bits;
  if (Scalar::IsBigIntType(type)) {
    JS::BigInt* bigint = ToBigInt(aCx, call.arg(2));
    if (!bigint) return false;
    // The BigInt stays rooted until it is returned. The low bits are then taken from this
    // converted value, so the script argument is converted only once.
    returned.get() = JS::BigIntValue(bigint);
    int64_t low;
    if (!ToBigInt64(aCx, returned.get(), &low)) return false;
    bits = uint64_t(low);
  } else {
    // The number returned is ToIntegerOrInfinity of the value (+0 for -0 and NaN).
    const JS::Value& value = call.arg(2);
    double number;
    if (value.IsInt32()) {
      number = value.ToInt32();
    } else {
      if (!ConvertValueToNumber(aCx, value, &number)) return false;
      // Adding 0.0 turns negative zero into positive zero: -0.5 truncates to -0 and is returned as
      // 0. NaN is replaced by 0 first because it is the only value unequal to itself.
      number = number != number ? 0 : trunc(number) + 0.0;
    }
    returned.get() = NumberValue(number);
    bits = uint64_t(uint32_t(DoubleToInt32(number)));
  }
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  if (!RecheckIndex(aCx, array, index)) return false;
  uint8_t* address = ElementAddress(array, index);
  switch (array->bytesPerElement()) {
    case 1:
      Element<uint8_t>(address).store(uint8_t(bits));
      break;
    case 2:
      Element<uint16_t>(address).store(uint16_t(bits));
      break;
    case 4:
      Element<uint32_t>(address).store(uint32_t(bits));
      break;
    default:
      Element<uint64_t>(address).store(bits);
      break;
  }
  call.setResult(returned.get());
  return true;
}

bool AtomicsExchange(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Exchange);
}
bool AtomicsAdd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Add);
}
bool AtomicsSub(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Sub);
}
bool AtomicsAnd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::And);
}
bool AtomicsOr(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Or);
}
bool AtomicsXor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Xor);
}

// Answers from a fixed list of widths rather than asking the platform. The argument is truncated
// first, so 4.9 counts as 4, and NaN becomes 0 and yields false.
bool AtomicsIsLockFree(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& value = call.arg(0);
  double size;
  if (value.IsInt32()) {
    size = value.ToInt32();
  } else {
    if (!ConvertValueToNumber(aCx, value, &size)) return false;
    size = size != size ? 0 : trunc(size);
  }
  bool lockFree = size == 1 || size == 2 || size == 4 || size == 8;
  call.setResult(JS::BooleanValue(lockFree));
  return true;
}

// The count is only validated and does not change how long the pause lasts. On x86 one pause
// instruction runs; on other targets the call just returns undefined.
bool AtomicsPause(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& count = call.arg(0);
  if (!count.IsUndefined() && !count.IsInt32()) {
    bool integral = false;
    if (count.IsDouble()) {
      double d = count.ToDouble();
      // isfinite is needed because infinity equals its own truncation. A double of 3.0 passes, 1.5
      // does not, and non-numbers are refused without being converted.
      integral = isfinite(d) && d == trunc(d);
    }
    if (!integral) return ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_PAUSE_BAD_COUNT);
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
  call.setResult(JS::UndefinedValue());
  return true;
}

// ---- Waiting and notifying ----

namespace {

// The enum value indexes the table, so the names must stay in the order of NotEqual, Woken and
// TimedOut. Failed has no text, and AtomicsDoWait returns before reaching this with it.
JSAtom* WaitResultAtom(JSContext* aCx, FutexWaitResult aResult) {
  static const char* const kNames[] = {"not-equal", "ok", "timed-out"};
  const char* name = kNames[int(aResult)];
  return Atomize(aCx, name, strlen(name));
}

// The process-wide futex lock: every waiter list and every sleeper's state.
halvane::detail::MutexImpl& FutexLock() {
  // Allocated on first use and never freed, so a thread or task that finishes late in process exit
  // can still lock it.
  static auto* lock = new halvane::detail::MutexImpl();
  return *lock;
}

// A synchronous waiter, on the sleeping thread's stack while it is in a buffer's list.
struct FutexWaiter : FutexWaiterListNode {
  FutexWaiter(uint64_t aOffset) : FutexWaiterListNode(Kind::Sync), offset(aOffset) {
    next = prev = nullptr;
  }
  // Byte offset from the start of the shared data, not an element index, so waiters that came
  // through different views of the same bytes match.
  uint64_t offset;
  // Set under the futex lock by a notifier, which has unlinked the node by then. It is the
  // condition the sleeping loop tests, so a spurious wake-up is not mistaken for a notify.
  bool woken = false;
  // Set under the futex lock by the interrupt hook, or by the waiter itself for an interrupt that
  // was already pending.
  bool interruptRequested = false;
  halvane::detail::ConditionVariableImpl cond;
};

// The list is circular with aHead as its sentinel, so inserting before the head adds at the tail.
// Waiters are therefore found in arrival order when walking from head->next. An empty list has a
// head linked to itself.
void Append(FutexWaiterListNode* aHead, FutexWaiterListNode* aNode) {
  aNode->prev = aHead->prev;
  aNode->next = aHead;
  aHead->prev->next = aNode;
  aHead->prev = aNode;
}

// Clears both links, and a null prev is how the other code recognises a node that is no longer
// listed. It must be called only on a listed node, since it follows both links.
void Unlink(FutexWaiterListNode* aNode) {
  aNode->prev->next = aNode->next;
  aNode->next->prev = aNode->prev;
  aNode->next = aNode->prev = nullptr;
}

}  // namespace

// Compares the element and joins the list under one hold of the futex lock, so a thread that
// stores and then notifies cannot slip in between and be missed. A negative aTimeoutTicks waits
// without limit. With a null aCx there is no interrupt handling. Failed means the caller must
// return false instead of a result text.
FutexWaitResult AtomicsWaitSync(SharedArrayRawBuffer* aBuffer, uint64_t aOffset, int64_t aValue,
                                size_t aElementSize, int64_t aTimeoutTicks, JSContext* aCx) {
  halvane::detail::MutexImpl& lock = FutexLock();
  lock.lock();
  // The flag is set while this context services an interrupt from inside a wait. The lock is
  // released during that time, so a handler that calls wait again would get here and is refused.
  if (aCx && aCx->futexHandlingInterrupt) {
    lock.unlock();
    (void)ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_WAIT_NOT_ALLOWED);
    return FutexWaitResult::Failed;
  }
  uint8_t* address = aBuffer->dataPointerShared() + aOffset;
  // The 4-byte element is read as signed and widened, matching the sign-extended aValue:
  // 0xFFFFFFFF compares equal to -1.
  int64_t current = aElementSize == 4 ? int64_t(Element<int32_t>(address).load())
                                      : Element<int64_t>(address).load();
  if (current != aValue) {
    lock.unlock();
    return FutexWaitResult::NotEqual;
  }
  FutexWaiter waiter(aOffset);
  Append(aBuffer->waiters(), &waiter);
  if (aCx) {
    // Makes the stack record visible to WakeWaiterForInterrupt, which another thread may call. It
    // has to be cleared under the lock before this function returns.
    aCx->futexWaiter = &waiter;
    // An interrupt requested before the waiter was visible is serviced first.
    waiter.interruptRequested = aCx->HasPendingInterrupt();
  }
  halvane::TimeStamp start = halvane::TimeStamp::Now();
  FutexWaitResult result = FutexWaitResult::Woken;
  // Spurious wake-ups go back to sleep for what is left of the timeout.
  while (!waiter.woken) {
    if (waiter.interruptRequested) {
      waiter.interruptRequested = false;
      aCx->futexHandlingInterrupt = true;
      // The lock is dropped because the interrupt service may run script that takes it again, for
      // instance through notify. The node stays listed, so a notify can reach it in the meantime.
      lock.unlock();
      bool go = aCx->ServiceInterrupt();
      lock.lock();
      aCx->futexHandlingInterrupt = false;
      if (!go) {
        result = FutexWaitResult::Failed;
        break;
      }
      // Goes back to the loop condition, which catches a notify that arrived while the lock was
      // free.
      continue;
    }
    if (aTimeoutTicks < 0) {
      waiter.cond.wait(lock);
      continue;
    }
    // Worked out from the start time on each round, so time spent on spurious wake-ups and
    // interrupt service counts against the timeout.
    int64_t left = aTimeoutTicks - (halvane::TimeStamp::Now() - start);
    if (left <= 0) {
      result = FutexWaitResult::TimedOut;
      break;
    }
    (void)waiter.cond.wait_for(lock, left);
  }
  // A notify that came while the interrupt service ran still counts as a wake-up.
  if (waiter.woken) result = FutexWaitResult::Woken;
  // A notify has already unlinked the node, and unlinking it again would follow null links. After
  // a timeout or a failed interrupt it is usually still listed and must leave before the stack
  // frame goes.
  if (waiter.prev) Unlink(&waiter);
  if (aCx) aCx->futexWaiter = nullptr;
  lock.unlock();
  return result;
}

namespace {

// Installed as the context's futex interrupt hook: a context asleep in Atomics.wait wakes to
// service its interrupt.
void WakeWaiterForInterrupt(JSContext* aCx) {
  // Setting the flag under the lock means the waiter either sees it before it sleeps or is woken
  // by the signal. A context that is not waiting has a null futexWaiter and nothing happens.
  halvane::detail::MutexImpl& lock = FutexLock();
  lock.lock();
  if (auto* waiter = static_cast<FutexWaiter*>(aCx->futexWaiter)) {
    waiter->interruptRequested = true;
    waiter->cond.notify_one();
  }
  lock.unlock();
}

}  // namespace

namespace {

class AsyncWaitTask;
class AsyncWaitTimeoutTask;

// An asynchronous waiter, on the heap from registration until it is notified, times out, is
// cancelled with its context or its buffer dies. Its links are guarded by the futex lock.
struct AsyncFutexWaiter : FutexWaiterListNode {
  AsyncFutexWaiter(uint64_t aOffset, JSContext* aCx)
      : FutexWaiterListNode(Kind::Async), offset(aOffset), cx(aCx) {
    next = prev = nullptr;
  }
  uint64_t offset;
  // Tells a notify whether the waiter belongs to the calling context, whose promises it settles
  // itself.
  JSContext* cx;
  // Set before the record is appended to the list, so code that finds the record there can use it
  // without a null test.
  AsyncWaitTask* task = nullptr;
  // Null when the wait has no limit or its timer is gone. Whichever of the two goes first must
  // clear the other's pointer under the futex lock.
  AsyncWaitTimeoutTask* timeout = nullptr;
};

// Woken is also the task's initial outcome, which is why the notify path never sets it. Abandoned
// leaves the promise pending.
enum class AsyncWaitOutcome : int32_t { Woken = 0, TimedOut = 1, Abandoned = 2 };

// Owns the promise of one Atomics.waitAsync and settles it on its own context's thread.
class AsyncWaitTask final : public OffThreadPromiseTask {
 public:
  AsyncWaitTask(JSContext* aCx, JSObject* aPromise)
      : OffThreadPromiseTask(aCx, aPromise),
        mRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPromise)) {}

  AsyncWaitOutcome outcome = AsyncWaitOutcome::Woken;
  // Cleared under the futex lock whenever the record is deleted elsewhere, so that
  // prepareForCancel does not touch freed memory.
  AsyncFutexWaiter* waiter = nullptr;

 protected:
  bool resolve(JSContext* aCx, JSObject* aPromise) override {
    // Returning true reports success while the promise stays unsettled, which is intended for a
    // buffer that died.
    if (outcome == AsyncWaitOutcome::Abandoned) return true;
    // The task runs from the event loop, so the promise's realm has to be entered before the atom
    // is made and the promise resolved.
    js::AutoRealm entered(aCx, JS::GetObjectRealmOrNull(aPromise));
    JSAtom* atom =
        WaitResultAtom(aCx, outcome == AsyncWaitOutcome::Woken ? FutexWaitResult::Woken
                                                               : FutexWaitResult::TimedOut);
    if (!atom) return false;
    JS::Value args[2] = {JS::ObjectValue(aPromise), JS::StringValue(atom)};
    JS::Value ignored;
    return CallSelfHostedFunction(aCx, "ResolvePromise", JS::UndefinedValue(), args, 2, &ignored);
  }
  void prepareForCancel() override;

 private:
  // Persistent because the task outlives the native call that created it; it keeps the promise
  // alive until the task is destroyed.
  PersistentRooted<JS::Value> mRoot;
};

// Handed to the embedding's delayed dispatch; when it runs on the waiter's thread it times the
// waiter out, unless a notify came first.
class AsyncWaitTimeoutTask final : public Dispatchable {
 public:
  // Null once a notify or a cancellation has won, in which case run only deletes the task.
  AsyncFutexWaiter* waiter = nullptr;

  void run(JSContext*, MaybeShuttingDown) override {
    {
      // The helper-thread lock comes first, in the same order as elsewhere in this code, and is
      // passed on to DispatchResolveAndDestroy. Taking the two the other way round could deadlock
      // against a notify.
      AutoLockHelperThreadState helperLock;
      halvane::detail::MutexImpl& lock = FutexLock();
      lock.lock();
      if (AsyncFutexWaiter* record = waiter) {
        // The record may already be off the list: DetachBufferWaiters unlinks waiters with a
        // timeout but leaves the record for this task.
        if (record->prev) Unlink(record);
        record->timeout = nullptr;
        AsyncWaitTask* task = record->task;
        task->outcome = AsyncWaitOutcome::TimedOut;
        task->waiter = nullptr;
        delete (record);
        waiter = nullptr;
        OffThreadPromiseTask::DispatchResolveAndDestroy(task, helperLock);
      }
      lock.unlock();
    }
    // Done after both locks are released. The task owns itself once it has been dispatched.
    delete this;
  }
  // Drops the timer without settling anything. The waiter's pointer is cleared so that a later
  // notify does not write to this deleted task, and the waiter itself stays listed with no time
  // limit.
  void transferToRuntime() override {
    halvane::detail::MutexImpl& lock = FutexLock();
    lock.lock();
    if (waiter) waiter->timeout = nullptr;
    waiter = nullptr;
    lock.unlock();
    delete this;
  }
};

// Removes the record when its context cancels the promise task. The timeout task may still be
// queued, so its pointer is cleared and it later finds nothing to do. Only the futex lock is taken
// here.
void AsyncWaitTask::prepareForCancel() {
  halvane::detail::MutexImpl& lock = FutexLock();
  lock.lock();
  if (AsyncFutexWaiter* record = waiter) {
    if (record->prev) Unlink(record);
    if (record->timeout) record->timeout->waiter = nullptr;
    delete (record);
    waiter = nullptr;
  }
  lock.unlock();
}

// The buffer is dying: its asynchronous waiters are unlinked; one with a timeout stays for its
// timeout task, which still answers "timed-out", the others are abandoned unsettled.
void DetachBufferWaiters(FutexWaiterListNode* aHead) {
  AutoLockHelperThreadState helperLock;
  halvane::detail::MutexImpl& lock = FutexLock();
  lock.lock();
  // Takes nodes off the front until the head points to itself again, so no node is left linked to
  // memory that is about to go.
  while (aHead->next != aHead) {
    FutexWaiterListNode* node = aHead->next;
    Unlink(node);
    if (node->kind != FutexWaiterListNode::Kind::Async) continue;
    auto* waiter = static_cast<AsyncFutexWaiter*>(node);
    // The record is now unlinked but not freed; its timeout task still holds it, settles the
    // promise and deletes it when the delay runs out.
    if (waiter->timeout) continue;
    AsyncWaitTask* task = waiter->task;
    task->outcome = AsyncWaitOutcome::Abandoned;
    task->waiter = nullptr;
    delete waiter;
    OffThreadPromiseTask::DispatchResolveAndDestroy(task, helperLock);
  }
  lock.unlock();
}

// Under both locks: wakes up to aCount waiters on the element at aOffset in arrival order.
// Asynchronous waiters of aCx are handed back in aOwnTasks to be settled by the caller; those
// of other contexts go to their own event loops.
int64_t NotifyWaitersLocked(AutoLockHelperThreadState& aHelperLock, SharedArrayRawBuffer* aBuffer,
                            uint64_t aOffset, int64_t aCount, JSContext* aCx,
                            std::vector<AsyncWaitTask*>* aOwnTasks) {
  // The loop compares woken with aCount for equality, so 0 wakes nobody and a negative count such
  // as -1 is never reached and wakes all matching waiters. Waiters at other offsets are passed
  // over and do not count.
  int64_t woken = 0;
  FutexWaiterListNode* head = aBuffer->waiters();
  for (FutexWaiterListNode* node = head->next; node != head && woken != aCount;) {
    // Read before the node is handled, because unlinking clears its links and an asynchronous
    // record is then deleted.
    FutexWaiterListNode* next = node->next;
    if (node->kind == FutexWaiterListNode::Kind::Sync) {
      auto* waiter = static_cast<FutexWaiter*>(node);
      if (waiter->offset == aOffset) {
        Unlink(waiter);
        // The sleeper owns the node and its condition variable on its stack. It cannot return and
        // destroy them while the lock is held here, so signalling after setting the flag is in
        // order.
        waiter->woken = true;
        waiter->cond.notify_one();
        ++woken;
      }
    } else if (node->kind == FutexWaiterListNode::Kind::Async) {
      auto* waiter = static_cast<AsyncFutexWaiter*>(node);
      if (waiter->offset == aOffset) {
        Unlink(waiter);
        // The timer stays queued and will delete itself; without this it would later use the
        // deleted record and settle the promise a second time.
        if (waiter->timeout) waiter->timeout->waiter = nullptr;
        AsyncWaitTask* task = waiter->task;
        task->waiter = nullptr;
        if (aCx && waiter->cx == aCx && aOwnTasks) {
          aOwnTasks->push_back(task);
        } else {
          OffThreadPromiseTask::DispatchResolveAndDestroy(task, aHelperLock);
        }
        delete (waiter);
        ++woken;
      }
    }
    node = next;
  }
  return woken;
}

}  // namespace

// For callers without a context: with a null aCx no waiter counts as the caller's own, so
// asynchronous ones are all dispatched to their event loops. A negative count wakes all waiters at
// the offset.
int64_t AtomicsNotifyWaiters(SharedArrayRawBuffer* aBuffer, uint64_t aOffset, int64_t aCount) {
  AutoLockHelperThreadState helperLock;
  halvane::detail::MutexImpl& lock = FutexLock();
  lock.lock();
  int64_t woken = NotifyWaitersLocked(helperLock, aBuffer, aOffset, aCount, nullptr, nullptr);
  lock.unlock();
  return woken;
}

namespace {

// Reports a message without arguments as a pending Error.
void ReportFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  (void)ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
}

}  // namespace

// Builds the object that waitAsync returns. Either the answer is known at once and becomes a
// string with async false, or a record is queued and the value is a promise. An empty timeout
// waits without limit. Returns null on failure.
JSObject* AtomicsWaitAsync(JSContext* aCx, SharedArrayRawBuffer* aBuffer, uint64_t aOffset,
                           int64_t aValue, size_t aElementSize,
                           std::optional<double> aTimeoutMilliseconds) {
  if (!aCx->runtime()->offThreadPromiseState.initialized()) {
    ReportFormatted(aCx, "Atomics.waitAsync not supported in this runtime.");
    return nullptr;
  }
  JS::Value promiseValue;
  // The promise is created before the locks are taken, because the call runs script code and
  // allocates. It is simply dropped if the answer turns out to be immediate.
  if (!CallSelfHostedFunction(aCx, "NewBuiltinPromise", JS::UndefinedValue(), nullptr, 0,
                              &promiseValue)) {
    return nullptr;
  }
  JSObject* promise = promiseValue.ToObjectOrNull();
  RootedValue promiseRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(promise));
  // Stays empty when a waiter was queued; the end of the function picks the string or the promise
  // by it.
  std::optional<FutexWaitResult> immediate;
  AsyncWaitTimeoutTask* timeoutTask = nullptr;
  {
    AutoLockHelperThreadState helperLock;
    halvane::detail::MutexImpl& lock = FutexLock();
    lock.lock();
    uint8_t* address = aBuffer->dataPointerShared() + aOffset;
    int64_t current = aElementSize == 4 ? int64_t(Element<int32_t>(address).load())
                                        : Element<int64_t>(address).load();
    // The comparison and the append share one hold of the lock, as in the synchronous wait. A
    // differing value is reported ahead of a zero timeout.
    if (current != aValue) {
      immediate = FutexWaitResult::NotEqual;
    } else if (aTimeoutMilliseconds && *aTimeoutMilliseconds == 0) {
      immediate = FutexWaitResult::TimedOut;
    } else {
      auto* task = new AsyncWaitTask(aCx, promise);
      auto* record = new (std::nothrow) AsyncFutexWaiter(aOffset, aCx);
      if (aTimeoutMilliseconds) timeoutTask = new AsyncWaitTimeoutTask();
      OffThreadPromiseTask* registered = task;
      // The record has not been linked or appended yet at this point, so no other thread can have
      // seen it and all three objects are freed here.
      if (!record || !OffThreadPromiseTask::InitCancellable(aCx, helperLock, &registered)) {
        lock.unlock();
        delete task;
        delete (record);
        delete timeoutTask;
        if (!record) aCx->ReportOutOfMemory();
        return nullptr;
      }
      // Record, task and timer now point at one another. All links are in place before the append,
      // which is what makes the record visible to a notify.
      record->task = task;
      task->waiter = record;
      if (timeoutTask) {
        record->timeout = timeoutTask;
        timeoutTask->waiter = record;
      }
      // Installed before the first record is appended, so that a dying buffer finds a function
      // that can release its asynchronous waiters.
      SetBufferWaitersDetacher(DetachBufferWaiters);
      Append(aBuffer->waiters(), record);
    }
    lock.unlock();
  }
  // Runs after the locks are released, since transferToRuntime takes the futex lock itself. A
  // notify may already have come by now; it clears only the task's pointer, so dispatching the
  // task is still valid.
  if (timeoutTask) {
    double delay = *aTimeoutMilliseconds;
    // Fractions are dropped, so 1.9 becomes 1, and larger delays are capped at 4294967295 ms,
    // about 49.7 days, because the dispatch takes 32 bits.
    uint32_t wholeMilliseconds = delay >= 4294967295.0 ? 4294967295u : uint32_t(delay);
    if (!aCx->runtime()->offThreadPromiseState.DelayedDispatch(timeoutTask, wholeMilliseconds)) {
      // Not taken: the wait goes on without a timeout.
      timeoutTask->transferToRuntime();
    }
  }
  JS::Value value;
  if (immediate) {
    JSAtom* atom = WaitResultAtom(aCx, *immediate);
    if (!atom) return nullptr;
    value = JS::StringValue(atom);
  } else {
    value = promiseRoot.get();
  }
  return NewWaitAsyncResult(aCx, !immediate, value);
}

JSObject* NewWaitAsyncResult(JSContext* aCx, bool aIsAsync, const JS::Value& aValue) {
  // Creating the object and defining its properties can trigger a collection, so the value, which
  // may be the new promise, is rooted first.
  RootedValue valueRoot(aCx->runtime(), RootKind::Value, aValue);
  NativeObject* result = NewPlainObjectInRealm(aCx);
  if (!result) return nullptr;
  RootedValue resultRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(result));
  if (!JS::DefinePropertyByTwoByteName(aCx, result, u"async", 5, JS::BooleanValue(aIsAsync),
                                       JS::kPropEnumerate) ||
      !JS::DefinePropertyByTwoByteName(aCx, result, u"value", 5, valueRoot.get(),
                                       JS::kPropEnumerate)) {
    return nullptr;
  }
  return result;
}

// Counts synchronous and asynchronous waiters at one byte offset. The kind is tested before the
// cast because the two record types store their offset separately.
size_t AtomicsWaiterCountForTesting(SharedArrayRawBuffer* aBuffer, uint64_t aOffset) {
  halvane::detail::MutexImpl& lock = FutexLock();
  lock.lock();
  size_t count = 0;
  FutexWaiterListNode* head = aBuffer->waiters();
  for (FutexWaiterListNode* node = head->next; node != head; node = node->next) {
    if ((node->kind == FutexWaiterListNode::Kind::Sync &&
         static_cast<FutexWaiter*>(node)->offset == aOffset) ||
        (node->kind == FutexWaiterListNode::Kind::Async &&
         static_cast<AsyncFutexWaiter*>(node)->offset == aOffset)) {
      ++count;
    }
  }
  lock.unlock();
  return count;
}

namespace {

// Includes where the view starts: index 2 of an Int32 view at byte offset 8 gives 2 * 4 + 8 = 16.
// Wait and notify both use this, so they meet even through differently placed views.
uint64_t SharedElementOffset(TypedArrayObject* aArray, uint64_t aIndex) {
  std::optional<uint64_t> offset = aArray->byteOffset();
  HLV_RELEASE_ASSERT(offset.has_value(), "isSome()");
  return aIndex * aArray->bytesPerElement() + *offset;
}

// Valid only for arrays on shared memory; both callers test isSharedMemory first.
SharedArrayRawBuffer* RawBufferOf(TypedArrayObject* aArray) {
  return AsSharedArrayBuffer(aArray->bufferObject())->rawBufferObject();
}

}  // namespace

namespace {

// Atomics.wait and Atomics.waitAsync: the checks in the standard's order, then the blocking or
// the asynchronous wait.
bool AtomicsDoWait(JSContext* aCx, bool aIsAsync, NativeCall& aCall) {
  TypedArrayObject* array = AtomicsCheckTypedArray(aCx, aCall.arg(0), true, false);
  if (!array) return false;
  // The general check accepts unshared arrays, which suits notify, but waiting is refused on them
  // before the index is converted.
  if (!array->isSharedMemory()) return ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_BAD_ARRAY);
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  uint64_t index;
  if (!AtomicsCheckIndex(aCx, array, aCall.arg(1), &index)) return false;
  Scalar::Type type = array->type();
  int64_t value;
  if (type == Scalar::Int32) {
    int32_t number;
    if (aCall.arg(2).IsInt32()) {
      number = aCall.arg(2).ToInt32();
    } else if (!ConvertValueToInt32(aCx, aCall.arg(2), &number)) {
      return false;
    }
    // Sign-extends to 64 bits, the form in which the wait functions compare a 4-byte element.
    value = number;
  } else if (!ToBigInt64(aCx, aCall.arg(2), &value)) {
    return false;
  }
  // Left empty for undefined, NaN and positive infinity, all of which mean waiting without limit.
  // Negative numbers, negative infinity included, become 0.
  std::optional<double> timeoutMilliseconds;
  const JS::Value& timeout = aCall.arg(3);
  if (!timeout.IsUndefined()) {
    double milliseconds;
    if (timeout.IsInt32()) {
      milliseconds = timeout.ToInt32();
    } else if (!ConvertValueToNumber(aCx, timeout, &milliseconds)) {
      return false;
    }
    if (milliseconds == milliseconds && milliseconds != INFINITY) {
      timeoutMilliseconds = milliseconds < 0 ? 0 : milliseconds;
    }
  }
  // Tested only after all arguments are converted, so a conversion error comes first. waitAsync
  // does not block and is allowed regardless.
  if (!aIsAsync && !aCx->futexCanWait) {
    return ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_WAIT_NOT_ALLOWED);
  }
  // The conversions above may have moved the array, so the pointer is taken from the root again
  // before the buffer and offset are derived.
  array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  SharedArrayRawBuffer* raw = RawBufferOf(array);
  uint64_t offset = SharedElementOffset(array, index);
  if (aIsAsync) {
    JSObject* result =
        AtomicsWaitAsync(aCx, raw, offset, value, array->bytesPerElement(), timeoutMilliseconds);
    if (!result) return false;
    aCall.setResult(JS::ObjectValue(result));
    return true;
  }
  int64_t timeoutTicks =
      timeoutMilliseconds
          ? halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(*timeoutMilliseconds)
          : -1;
  // Installed before sleeping; without it an interrupt requested from another thread would not
  // wake this context.
  SetFutexInterruptHook(WakeWaiterForInterrupt);
  FutexWaitResult result =
      AtomicsWaitSync(raw, offset, value, array->bytesPerElement(), timeoutTicks, aCx);
  // False without a result, because the wait was refused or its interrupt service asked to stop.
  if (result == FutexWaitResult::Failed) return false;
  JSAtom* atom = WaitResultAtom(aCx, result);
  if (!atom) return false;
  aCall.setResult(JS::StringValue(atom));
  return true;
}

}  // namespace

bool AtomicsWait(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  return AtomicsDoWait(aCx, false, call);
}

bool AtomicsWaitAsync(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  return AtomicsDoWait(aCx, true, call);
}

bool AtomicsNotify(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = AtomicsCheckTypedArray(aCx, call.arg(0), true, false);
  if (!array) return false;
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  uint64_t index;
  if (!AtomicsCheckIndex(aCx, array, call.arg(1), &index)) return false;
  // -1 stands for waking all waiters, which NotifyWaitersLocked gets by never reaching it.
  int64_t count = -1;
  const JS::Value& countValue = call.arg(2);
  if (!countValue.IsUndefined()) {
    double number;
    if (countValue.IsInt32()) {
      number = countValue.ToInt32();
    } else {
      if (!ConvertValueToNumber(aCx, countValue, &number)) return false;
      number = number != number ? 0 : trunc(number);
    }
    // Negative counts become 0. Numbers from 2 to the power 63 upwards, infinity included, do not
    // fit an int64_t and are treated as no limit; the cast is reached only for values that fit.
    count = number < 0 ? 0 : number >= 9223372036854775808.0 ? -1 : int64_t(number);
  }
  array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  // Nobody can wait on unshared memory, so the answer is 0, given only after the index and count
  // have been checked and converted.
  if (!array->isSharedMemory()) {
    call.setResult(JS::Int32Value(0));
    return true;
  }
  // Collects this context's asynchronous waiters so they can be run after both locks are released.
  // Resolving a promise calls into the engine, which must not happen under the futex lock.
  std::vector<AsyncWaitTask*> ownTasks;
  int64_t woken;
  {
    AutoLockHelperThreadState helperLock;
    halvane::detail::MutexImpl& lock = FutexLock();
    lock.lock();
    woken = NotifyWaitersLocked(helperLock, RawBufferOf(array), SharedElementOffset(array, index),
                                count, aCx, &ownTasks);
    lock.unlock();
  }
  // This context's own waiters are settled now, in list order.
  for (AsyncWaitTask* task : ownTasks) task->run(aCx, Dispatchable::MaybeShuttingDown::No);
  // A number above INT32_MAX would not fit an int32 value, so it is returned as a double.
  call.setResult(woken <= INT32_MAX ? JS::Int32Value(int32_t(woken)) : NumberValue(double(woken)));
  return true;
}

// ---- Class description ----

namespace {

// Atomics stands where a constructor would: it has no prototype of its own.
JSObject* CreateAtomicsObject(JSContext* aCx, uint32_t) {
  // Needs the realm's Object.prototype as its prototype and fails if that cannot be obtained. The
  // object reserves no slots, as all its members are ordinary properties.
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &AtomicsObjectClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

// The third entry is each function's reported argument count. "wake" shares its native with
// "notify", so a change to one changes both.
const JS::FunctionSpec kAtomicsFunctions[] = {
    JS_FN_SPEC("compareExchange", AtomicsCompareExchange, 4),
    JS_FN_SPEC("load", AtomicsLoad, 2),
    JS_FN_SPEC("store", AtomicsStore, 3),
    JS_FN_SPEC("exchange", AtomicsExchange, 3),
    JS_FN_SPEC("add", AtomicsAdd, 3),
    JS_FN_SPEC("sub", AtomicsSub, 3),
    JS_FN_SPEC("and", AtomicsAnd, 3),
    JS_FN_SPEC("or", AtomicsOr, 3),
    JS_FN_SPEC("xor", AtomicsXor, 3),
    JS_FN_SPEC("isLockFree", AtomicsIsLockFree, 1),
    JS_FN_SPEC("wait", AtomicsWait, 4),
    JS_FN_SPEC("waitAsync", AtomicsWaitAsync, 4),
    JS_FN_SPEC("notify", AtomicsNotify, 3),
    JS_FN_SPEC("wake", AtomicsNotify, 3),
    JS_FN_SPEC("pause", AtomicsPause, 0),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kAtomicsProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "Atomics"),
    JS::PropertySpec{},
};

}  // namespace

// The creation function sits in the constructor's place, and the functions and properties are
// installed on the object it returns.
const StandardClassSpec kAtomicsClassSpec = {CreateAtomicsObject, nullptr, kAtomicsFunctions,
                                             kAtomicsProperties,  nullptr, nullptr,
                                             nullptr,             0};

}  // namespace js

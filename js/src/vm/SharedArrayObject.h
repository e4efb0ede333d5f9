// SharedArrayBuffer storage and objects.
//
// A SharedArrayRawBuffer is the reference-counted block behind every SharedArrayBuffer object:
// several objects, in several threads and runtimes of the process, may point at one raw buffer,
// and it lives until the last holder drops its reference. Whoever keeps the pointer holds a
// reference (addReference before handing it on, dropReference when done). The bytes follow the
// header directly; script reads and writes them racily, so the engine's own copies into or out
// of them use the race-safe copies of js/src/vm/SharedMemoryOps.h.
//
// SharedArrayBufferObject is the script object over a raw buffer: a fixed-length class and a
// growable class, both named "SharedArrayBuffer", each holding one reference it drops when
// finalized.
#ifndef JS_SRC_VM_SHAREDARRAYOBJECT_H_
#define JS_SRC_VM_SHAREDARRAYOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/vm/ArrayBufferObject.h"

struct JSContext;

namespace js {

// A node of a raw buffer's list of waiters (Atomics.wait and waitAsync). The list is circular
// and headed by a node of kind ListHead, which an empty list points back to.
struct FutexWaiterListNode {
  enum class Kind : uint8_t { ListHead = 0, Sync = 1, Async = 2 };
  explicit FutexWaiterListNode(Kind aKind) : kind(aKind) {}
  FutexWaiterListNode* next = this;
  FutexWaiterListNode* prev = this;
  Kind kind;
};

// Settles and unlinks the waiters still listed when a raw buffer dies; installed by Atomics.
using BufferWaitersDetacher = void (*)(FutexWaiterListNode* aHead);
void SetBufferWaitersDetacher(BufferWaitersDetacher aDetacher);

class SharedArrayRawBuffer {
 public:
  // A zero-filled fixed-length block of aLength bytes; null after reporting out-of-memory.
  static SharedArrayRawBuffer* Allocate(JSContext* aCx, size_t aLength);
  // A growable block with aMaxLength bytes of capacity (all zero) and aLength accessible.
  static SharedArrayRawBuffer* AllocateGrowable(JSContext* aCx, size_t aLength,
                                                size_t aMaxLength);

  // Takes one more reference; false (nothing changed) when the count is saturated.
  [[nodiscard]] bool addReference();
  // Drops one reference; the last one frees the buffer.
  void dropReference();
  uint32_t refcount() const { return mRefcount.load(std::memory_order_acquire); }

  // The current byte length (growable buffers only grow).
  size_t volatileByteLength() const { return mLength.load(std::memory_order_seq_cst); }
  uint8_t* dataPointerShared() const {
    return reinterpret_cast<uint8_t*>(const_cast<SharedArrayRawBuffer*>(this)) + kHeaderSize;
  }
  bool isWasm() const { return mIsWasm; }
  bool isGrowableJS() const { return mIsGrowableJS; }
  // The capacity: the byte length of a fixed-length buffer, the maximum of a growable one.
  size_t capacity() const { return mCapacity; }

  // Raises the length of a growable JS buffer from aExpected to aNewLength; false (with
  // aExpected the length now) when another thread changed it first.
  bool compareExchangeLength(size_t& aExpected, size_t aNewLength) {
    return mLength.compare_exchange_strong(aExpected, aNewLength, std::memory_order_seq_cst);
  }

  // The head of the waiter list; guarded by the process-wide futex lock.
  FutexWaiterListNode* waiters() { return &mWaiters; }

  // Test hook: sets the reference count (saturation cases).
  void setRefcountForTesting(uint32_t aCount) { mRefcount.store(aCount); }

  static constexpr uint32_t kRefcountLimit = 0xFFFFFFFF;
  static const size_t kHeaderSize;

 private:
  SharedArrayRawBuffer(bool aGrowable, size_t aLength, size_t aCapacity);
  ~SharedArrayRawBuffer() = default;
  static SharedArrayRawBuffer* AllocateJS(JSContext* aCx, bool aGrowable, size_t aLength,
                                          size_t aCapacity);

  bool mIsWasm = false;
  bool mIsGrowableJS;
  std::atomic<uint32_t> mRefcount{1};
  std::atomic<size_t> mLength;
  size_t mCapacity;
  FutexWaiterListNode mWaiters{FutexWaiterListNode::Kind::ListHead};
};

extern const JSClass FixedLengthSharedArrayBufferObjectClass;
extern const JSClass GrowableSharedArrayBufferObjectClass;

inline bool IsSharedArrayBufferClass(const JSClass* aClass) {
  return aClass == &FixedLengthSharedArrayBufferObjectClass ||
         aClass == &GrowableSharedArrayBufferObjectClass;
}
inline bool IsSharedArrayBuffer(const JSObject* aObject) {
  return aObject && IsSharedArrayBufferClass(aObject->getClass());
}
// Receiver tests of the methods: either class, or the growable one.
inline bool IsSharedArrayBufferValue(const JS::Value& aValue) {
  return aValue.IsObject() && IsSharedArrayBuffer(aValue.ToObjectOrNull());
}
inline bool IsGrowableSharedArrayBufferValue(const JS::Value& aValue) {
  return aValue.IsObject() &&
         aValue.ToObjectOrNull()->getClass() == &GrowableSharedArrayBufferObjectClass;
}

class SharedArrayBufferObject : public NativeObject {
 public:
  static constexpr uint32_t RAWBUF_SLOT = 0;
  // The creation byte length (fixed-length) or the maximum byte length (growable).
  static constexpr uint32_t LENGTH_SLOT = 1;

  // A fixed-length object over aBuffer, taking over one reference the caller holds; on failure
  // (null, reported) the caller still holds it. aProto null: the realm's prototype.
  static SharedArrayBufferObject* New(JSContext* aCx, SharedArrayRawBuffer* aBuffer,
                                      size_t aLength, JSObject* aProto = nullptr);
  // The same for a growable object with the maximum byte length.
  static SharedArrayBufferObject* NewGrowable(JSContext* aCx, SharedArrayRawBuffer* aBuffer,
                                              size_t aMaxLength, JSObject* aProto = nullptr);
  // A fixed-length object over a raw buffer whose single reference it takes over; on failure
  // the reference is dropped.
  static SharedArrayBufferObject* createFromNewRawBuffer(JSContext* aCx,
                                                         SharedArrayRawBuffer* aBuffer,
                                                         size_t aLength);
  static void Finalize(NativeObject* aObject);

  // Null once finalized.
  SharedArrayRawBuffer* rawBufferObject() const {
    const JS::Value& v = getSlot(RAWBUF_SLOT);
    return v.IsUndefined() ? nullptr : static_cast<SharedArrayRawBuffer*>(SlotPrivatePointer(v));
  }
  bool isGrowable() const { return getClass() == &GrowableSharedArrayBufferObjectClass; }
  size_t lengthSlotValue() const { return size_t(SlotPrivateUint(getSlot(LENGTH_SLOT))); }
  // The accessible bytes now: the raw buffer's length when growable, else the creation length.
  size_t byteLength() const {
    return isGrowable() ? rawBufferObject()->volatileByteLength() : lengthSlotValue();
  }
  size_t maxByteLength() const { return lengthSlotValue(); }
  uint8_t* dataPointerShared() const { return rawBufferObject()->dataPointerShared(); }

 private:
  static SharedArrayBufferObject* NewWith(JSContext* aCx, const JSClass* aClass,
                                          SharedArrayRawBuffer* aBuffer, size_t aLength,
                                          JSObject* aProto);
};

inline SharedArrayBufferObject* AsSharedArrayBuffer(JSObject* aObject) {
  return static_cast<SharedArrayBufferObject*>(aObject->asNative());
}

// ---- Script-visible natives ----
[[nodiscard]] bool SharedArrayBufferConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SharedArrayBufferSpeciesGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SharedArrayBufferByteLengthGetter(JSContext* aCx, unsigned aArgc,
                                                     JS::Value* aVp);
[[nodiscard]] bool SharedArrayBufferMaxByteLengthGetter(JSContext* aCx, unsigned aArgc,
                                                        JS::Value* aVp);
[[nodiscard]] bool SharedArrayBufferGrowableGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SharedArrayBufferGrow(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SharedArrayBufferSlice(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

struct StandardClassSpec;
// The description the realm's standard-class set-up makes SharedArrayBuffer from.
extern const StandardClassSpec kSharedArrayBufferClassSpec;

}  // namespace js

namespace JS {

// Whether the object is a SharedArrayBuffer, or a wrapper whose checked unwrapping gives one.
bool IsSharedArrayBufferMaybeWrapped(JSObject* aObject);
// The current byte length; 0 when unwrapping is refused.
size_t GetSharedArrayBufferByteLength(JSObject* aObject);
// The data, with *aIsShared set; null when unwrapping is refused.
uint8_t* GetSharedArrayBufferData(JSObject* aObject, bool* aIsShared);

}  // namespace JS

#endif  // JS_SRC_VM_SHAREDARRAYOBJECT_H_

// ArrayBuffer objects: storage kinds and their charges, detaching, stealing and extracting
// contents, the natives (constructor, accessors, slice, resize, transfer) and the embedding
// interface.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/tests/ArrayBufferTestSupport.h"

namespace js::test {
namespace {

using AB = ArrayBufferObject;

// A fixed-length buffer has 4 reserved slots and a resizable one 5, with the bytes in value-sized
// slots after them. 17 bytes need 3 slots, 4 + 3 = 7, and the object gets 8. 96 bytes need 12 and
// fill all 16, so 97 go to malloc. With the extra reserved slot the resizable limit is 88 (5 + 11
// = 16), and 89 goes to malloc. A resizable buffer is sized and charged by its maximum: 10 of 100
// charges 100, not 10.
TEST_F(BufferTest, StorageKindAndSlotsBySize) {
  struct {
    bool resizable;
    uint64_t length;
    uint64_t max;
    AB::BufferKind kind;
    uint32_t fixedSlots;
    size_t charged;
  } cases[] = {
      {false, 0, 0, AB::INLINE, 4, 0},       {false, 16, 0, AB::INLINE, 6, 0},
      {false, 17, 0, AB::INLINE, 8, 0},      {false, 96, 0, AB::INLINE, 16, 0},
      {false, 97, 0, AB::MALLOCED, 4, 97},   {true, 0, 88, AB::INLINE, 16, 0},
      {true, 0, 8, AB::INLINE, 6, 0},        {true, 0, 89, AB::MALLOCED, 6, 89},
      {true, 10, 100, AB::MALLOCED, 6, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.resizable << " " << c.length << "/" << c.max);
    // Read anew for each case, because the buffers of earlier rounds may still hold their charge.
    size_t before = zoneMalloc();
    AB* buffer =
        c.resizable ? AB::CreateResizable(cx(), c.length, c.max) : AB::CreateZeroed(cx(), c.length);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->kind(), c.kind);
    EXPECT_EQ(buffer->numFixedSlots(), c.fixedSlots);
    EXPECT_EQ(zoneMalloc() - before, c.charged);
    EXPECT_EQ(buffer->byteLength(), c.length);
    EXPECT_EQ(buffer->isResizable(), c.resizable);
    EXPECT_EQ(buffer->hasInlineData(), c.kind == AB::INLINE);
    // The zero check runs to the maximum, past the current length, since a later resize makes
    // those bytes visible to scripts without a new allocation.
    uint64_t size = c.resizable ? c.max : c.length;
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(buffer->dataPointer()[i], 0) << i;
  }
}

// One byte over the limit is refused for the length and for the maximum alike, with the same
// error. A length above its own maximum (8 over 4) has an error of its own.
TEST_F(BufferTest, CreationLimits) {
  EXPECT_EQ(AB::CreateZeroed(cx(), AB::ByteLengthLimit + 1), nullptr);
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_BAD_ARRAY_LENGTH);
  EXPECT_EQ(AB::CreateResizable(cx(), 0, AB::ByteLengthLimit + 1), nullptr);
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_BAD_ARRAY_LENGTH);
  EXPECT_EQ(AB::CreateResizable(cx(), 8, 4), nullptr);
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
  // Immutability shows both in the flag and in a separate class, so code that compares class
  // pointers has to know two classes of buffer.
  AB* immutable = AB::CreateImmutable(cx(), 200);
  ASSERT_NE(immutable, nullptr);
  EXPECT_TRUE(immutable->isImmutable());
  EXPECT_EQ(immutable->getClass(), &ImmutableArrayBufferObjectClass);
}

// Detaching must reach everything that remembers the block: the buffer's first-view slot, the view
// table, the views' own length, offset and data slots, and the zone's malloc charge. A view left
// out would go on pointing at released bytes.
TEST_F(BufferTest, DetachClearsLengthsViewsAndCharge) {
  AB* buffer = AB::CreateResizable(cx(), 64, 200);
  ASSERT_NE(buffer, nullptr);
  ArrayBufferViewObject* first = viewOn(buffer, 8, 4);
  ArrayBufferViewObject* second = viewOn(buffer, 0, 0, true);
  // Two views of one buffer make one table entry. Detach has to remove it, which the count of 0
  // below confirms.
  ASSERT_EQ(ViewTableFor(cx())->entryCount(), 1u);
  // Taken after the views exist, so the difference is what Detach alone gives back: the maximum of
  // 200, not the current length of 64.
  size_t before = zoneMalloc();
  AB::Detach(cx(), buffer);
  EXPECT_EQ(before - zoneMalloc(), 200u);
  EXPECT_TRUE(buffer->isDetached());
  // Being resizable outlasts the detach although both lengths drop to 0, so this flag says nothing
  // about whether there are bytes.
  EXPECT_TRUE(buffer->isResizable());
  EXPECT_EQ(buffer->byteLength(), 0u);
  EXPECT_EQ(buffer->maxByteLength(), 0u);
  EXPECT_EQ(buffer->kind(), AB::NO_DATA);
  EXPECT_EQ(buffer->dataPointer(), nullptr);
  EXPECT_TRUE(buffer->getSlot(AB::FIRST_VIEW_SLOT).IsNull());
  EXPECT_EQ(ViewTableFor(cx())->entryCount(), 0u);
  for (ArrayBufferViewObject* view : {first, second}) {
    EXPECT_EQ(view->lengthSlot(), 0u);
    EXPECT_EQ(view->byteOffsetSlot(), 0u);
    EXPECT_TRUE(view->getSlot(ArrayBufferViewObject::VIEW_DATA_SLOT).IsUndefined());
    EXPECT_TRUE(view->isDetachedOrOutOfBounds());
  }
}

// Moving inline bytes to a malloc block changes their address, and views cache a pointer into
// them. Both views must therefore be rebased to the new block plus their own offset, here 8 and 4.
// The marker at byte 9 shows that the contents moved along.
TEST_F(BufferTest, EnsureNotInlineRebasesViewsAndRefusesPinned) {
  AB* buffer = AB::CreateZeroed(cx(), 32);
  ASSERT_NE(buffer, nullptr);
  buffer->dataPointer()[9] = 0x5A;
  ArrayBufferViewObject* a = viewOn(buffer, 8, 2);
  ArrayBufferViewObject* b = viewOn(buffer, 4, 1);
  ASSERT_TRUE(AB::EnsureNotInline(cx(), buffer));
  EXPECT_EQ(buffer->kind(), AB::MALLOCED);
  EXPECT_FALSE(buffer->hasInlineData());
  EXPECT_EQ(a->dataPointerEither(), buffer->dataPointer() + 8);
  EXPECT_EQ(b->dataPointerEither(), buffer->dataPointer() + 4);
  EXPECT_EQ(buffer->dataPointer()[9], 0x5A);

  // A pinned buffer is refused before anything changes: the error is set and the bytes stay
  // inline.
  AB* pinned = AB::CreateZeroed(cx(), 16);
  ASSERT_NE(pinned, nullptr);
  ASSERT_TRUE(JS::LockArrayBufferLength(pinned, true));
  EXPECT_FALSE(AB::EnsureNotInline(cx(), pinned));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_LENGTH_PINNED);
  EXPECT_EQ(pinned->kind(), AB::INLINE);
}

// The caller receives a block that it must release with free(), and the buffer ends up detached.
// The route depends on the storage: a malloc block is handed over, while inline bytes are copied
// out, as they lie inside the object's cell and could not be freed on their own.
TEST_F(BufferTest, StealContentsOfResizableShrinksTheBlock) {
  AB* buffer = AB::CreateResizable(cx(), 10, 100);
  ASSERT_NE(buffer, nullptr);
  memset(buffer->dataPointer(), 7, 10);
  size_t before = zoneMalloc();
  void* stolen = JS::StealArrayBufferContents(cx(), buffer);
  ASSERT_NE(stolen, nullptr);
  // The whole charge of 100 goes back, although only 10 bytes were in use, because the maximum was
  // what had been charged.
  EXPECT_EQ(before - zoneMalloc(), 100u);
  // Only a lower bound can be tested, as the allocator may round a block up.
  EXPECT_GE(malloc_usable_size(stolen), 10u);
  EXPECT_EQ(static_cast<uint8_t*>(stolen)[9], 7);
  EXPECT_TRUE(buffer->isDetached());
  free(stolen);

  // A current length of 0 must still yield a real block, because a null result is how the call
  // reports failure.
  AB* empty = AB::CreateResizable(cx(), 0, 100);
  ASSERT_NE(empty, nullptr);
  void* fresh = JS::StealArrayBufferContents(cx(), empty);
  EXPECT_NE(fresh, nullptr);
  free(fresh);

  // Inline bytes come out as a copy.
  AB* small = AB::CreateZeroed(cx(), 5);
  small->dataPointer()[4] = 3;
  uint8_t* copy = static_cast<uint8_t*>(JS::StealArrayBufferContents(cx(), small));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy[4], 3);
  free(copy);
}

TEST_F(BufferTest, StealRefusalsInOrder) {
  // The pin goes on first and the internal AB::Detach works in spite of it, unlike
  // JS::DetachArrayBuffer, which refuses a pinned buffer. That gives a buffer in both states, so
  // the error shows which check comes first.
  AB* detached = AB::CreateZeroed(cx(), 8);
  ASSERT_TRUE(JS::LockArrayBufferLength(detached, true));
  // Detached is reported before pinned.
  AB::Detach(cx(), detached);
  EXPECT_EQ(JS::StealArrayBufferContents(cx(), detached), nullptr);
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_TYPED_ARRAY_DETACHED);

  AB* immutable = AB::CreateImmutable(cx(), 8);
  EXPECT_EQ(JS::StealArrayBufferContents(cx(), immutable), nullptr);
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_IMMUTABLE);

  AB* pinned = AB::CreateZeroed(cx(), 8);
  ASSERT_TRUE(JS::LockArrayBufferLength(pinned, true));
  EXPECT_EQ(JS::StealArrayBufferContents(cx(), pinned), nullptr);
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_LENGTH_PINNED);

  // An object that is no buffer at all gets an error different from those of the three buffer
  // states above.
  NativeObject* plain = mHeap.newPlain();
  EXPECT_EQ(JS::StealArrayBufferContents(cx(), plain), nullptr);
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_REQUIRED);
}

// Stands in for an embedder's free function. It counts its calls through the user data pointer, so
// a missed or a second release shows in the count.
void CountingFree(void* aContents, void* aUserData) {
  ++*static_cast<int*>(aUserData);
  free(aContents);
}

// A block with its own free function cannot be handed on as plain malloc memory, so extraction
// gives nothing. It also leaves no exception and does not detach the buffer, which lets a caller
// tell "not movable" from a real failure such as the pinned case in ExtractForTransferByKind.
TEST_F(BufferTest, ExternalContentsAreFreedOnceAndNotTransferable) {
  int frees = 0;
  void* block = malloc(64);
  JSObject* object = JS::NewArrayBufferWithFreeFunction(
      cx(), 64, JS::UniqueExternalContents(block, {CountingFree, &frees}));
  ASSERT_NE(object, nullptr);
  auto* buffer = static_cast<AB*>(object->asNative());
  EXPECT_EQ(buffer->kind(), AB::EXTERNAL);
  // Two more than the 4 slots of a fixed-length MALLOCED buffer.
  EXPECT_EQ(buffer->numFixedSlots(), 6u);
  AB::BufferContents extracted = AB::ExtractContentsForTransfer(cx(), buffer);
  EXPECT_FALSE(extracted);
  EXPECT_FALSE(cx()->IsExceptionPending());
  EXPECT_FALSE(buffer->isDetached());
  // The detach has to come before the test returns: the free function writes to frees, which lives
  // in this stack frame.
  ASSERT_TRUE(JS::DetachArrayBuffer(cx(), buffer));
  EXPECT_EQ(frees, 1);
}

// Extraction yields MALLOCED contents that the caller must free, whatever the source was: 500
// bytes are over the inline limit of 96 and keep their address, while 5 inline bytes are copied
// into a new block. A pinned source gives empty contents with an error set.
TEST_F(BufferTest, ExtractForTransferByKind) {
  AB* malloced = AB::CreateZeroed(cx(), 500);
  // Read before the extraction, since detaching clears the buffer's data pointer.
  uint8_t* data = malloced->dataPointer();
  AB::BufferContents moved = AB::ExtractContentsForTransfer(cx(), malloced);
  EXPECT_EQ(moved.data, data);
  EXPECT_EQ(moved.kind, AB::MALLOCED);
  EXPECT_TRUE(malloced->isDetached());
  free(moved.data);

  AB* inlined = AB::CreateZeroed(cx(), 5);
  AB::BufferContents copied = AB::ExtractContentsForTransfer(cx(), inlined);
  EXPECT_NE(copied.data, nullptr);
  EXPECT_EQ(copied.kind, AB::MALLOCED);
  free(copied.data);

  AB* pinned = AB::CreateZeroed(cx(), 500);
  ASSERT_TRUE(JS::LockArrayBufferLength(pinned, true));
  EXPECT_FALSE(AB::ExtractContentsForTransfer(cx(), pinned));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_LENGTH_PINNED);
}

// Inline bytes cannot be prepared, and the refusal leaves the flag unset. After a malloc block has
// been marked, the buffer can no longer be detached, and the attempt reports its own error.
TEST_F(BufferTest, MarkForAsmJSByKind) {
  AB* inlined = AB::CreateZeroed(cx(), 8);
  EXPECT_FALSE(AB::MarkForAsmJS(inlined));
  EXPECT_EQ(inlined->flags() & AB::PREPARED_FOR_ASMJS, 0u);
  AB* malloced = AB::CreateZeroed(cx(), 200);
  EXPECT_TRUE(AB::MarkForAsmJS(malloced));
  EXPECT_EQ(malloced->flags() & 0x20, 0x20u);
  EXPECT_FALSE(JS::DetachArrayBuffer(cx(), malloced));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_WASM_NO_TRANSFER);
}

// The three buffers are added into one set of counters. The first total must reach 1000 yet stay
// below 2000, which shows that the marked block of 2000 was counted in its own field and not here.
// The 10 inline bytes belong to the object's cell and have no block to measure.
TEST_F(BufferTest, MemoryReportByKind) {
  AB* malloced = AB::CreateZeroed(cx(), 1000);
  AB* asmjs = AB::CreateZeroed(cx(), 2000);
  ASSERT_TRUE(AB::MarkForAsmJS(asmjs));
  AB* inlined = AB::CreateZeroed(cx(), 10);
  AB::ContentsSizes sizes;
  // The cast is needed because malloc_usable_size takes a pointer to non-const.
  auto sizeOf = [](const void* aBlock) { return malloc_usable_size(const_cast<void*>(aBlock)); };
  for (AB* buffer : {malloced, asmjs, inlined}) AB::AddSizeOfContents(buffer, sizeOf, &sizes, true);
  EXPECT_GE(sizes.mallocHeapElements, 1000u);
  EXPECT_LT(sizes.mallocHeapElements, 2000u);
  EXPECT_GE(sizes.asmJSMallocHeapElements, 2000u);
  EXPECT_EQ(sizes.nonHeapElementsWasm, 0u);
}

// ---- Natives ----

TEST_F(BufferTest, ConstructorOptions) {
  JS::Value result;
  NativeObject* options = mHeap.newPlain();
  mHeap.put(options, "maxByteLength", JS::Int32Value(4));
  EXPECT_EQ(
      failure(ArrayBufferConstructor, {}, {JS::Int32Value(8), JS::ObjectValue(options)}, true),
      JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);

  // Neither an options object without maxByteLength nor an options argument that is no object is
  // an error: both give a fixed-length buffer.
  NativeObject* empty = mHeap.newPlain();
  ASSERT_TRUE(
      call(ArrayBufferConstructor, {}, {JS::Int32Value(8), JS::ObjectValue(empty)}, &result, true));
  EXPECT_FALSE(resultBuffer(result)->isResizable());
  ASSERT_TRUE(
      call(ArrayBufferConstructor, {}, {JS::Int32Value(8), JS::Int32Value(5)}, &result, true));
  EXPECT_FALSE(resultBuffer(result)->isResizable());
  EXPECT_EQ(resultBuffer(result)->byteLength(), 8u);

  NativeObject* grow = mHeap.newPlain();
  mHeap.put(grow, "maxByteLength", JS::Int32Value(40));
  ASSERT_TRUE(
      call(ArrayBufferConstructor, {}, {JS::Int32Value(8), JS::ObjectValue(grow)}, &result, true));
  EXPECT_TRUE(resultBuffer(result)->isResizable());
  EXPECT_EQ(resultBuffer(result)->maxByteLength(), 40u);

  // 17179869185 is 2^34 + 1, too large for an int32 value, so it is passed as a double. It fails
  // as a length that is too big, while -1 below already fails the conversion to an index and gets
  // a different error.
  EXPECT_EQ(failure(ArrayBufferConstructor, {}, {DoubleValue(17179869185.0)}, true),
            JSMSG_BAD_ARRAY_LENGTH);
  EXPECT_EQ(failure(ArrayBufferConstructor, {}, {JS::Int32Value(-1)}, true), JSMSG_BAD_INDEX);
  // Without the final true the call is an ordinary one, not a construction, and the constructor
  // refuses it.
  EXPECT_EQ(failure(ArrayBufferConstructor, JS::UndefinedValue(), {JS::Int32Value(1)}),
            JSMSG_BUILTIN_CTOR_NO_NEW);
}

TEST_F(BufferTest, AccessorsAnswerAndRefusePlainObjects) {
  JS::Value result;
  // The getters read the slots only; the lengths are written without 2 GiB behind them.
  AB* big = AB::CreateResizable(cx(), 0, 8);
  ASSERT_NE(big, nullptr);
  // 2^31 is the first length that no longer fits an int32 value, so the getter must answer with a
  // double. One less, 2147483647, must still come back as an int32. A getter that always cast to
  // int32 would turn 2^31 negative.
  big->setSlot(AB::MAX_BYTE_LENGTH_SLOT, PrivateUintValue(uint64_t(1) << 31));
  ASSERT_TRUE(call(ArrayBufferMaxByteLengthGetter, JS::ObjectValue(big), {}, &result));
  EXPECT_TRUE(result.IsDouble());
  EXPECT_EQ(result.ToDouble(), 2147483648.0);
  big->setByteLength((uint64_t(1) << 31) - 1);
  ASSERT_TRUE(call(ArrayBufferByteLengthGetter, JS::ObjectValue(big), {}, &result));
  EXPECT_EQ(result, JS::Int32Value(2147483647));
  big->setByteLength(uint64_t(1) << 31);
  ASSERT_TRUE(call(ArrayBufferByteLengthGetter, JS::ObjectValue(big), {}, &result));
  EXPECT_EQ(result.ToDouble(), 2147483648.0);
  // The true lengths go back before the detach, so that no later step works with 2 GiB that were
  // never allocated.
  big->setByteLength(0);
  big->setSlot(AB::MAX_BYTE_LENGTH_SLOT, PrivateUintValue(8));
  ASSERT_TRUE(call(ArrayBufferResizableGetter, JS::ObjectValue(big), {}, &result));
  EXPECT_EQ(result, JS::BooleanValue(true));
  AB::Detach(cx(), big);
  ASSERT_TRUE(call(ArrayBufferDetachedGetter, JS::ObjectValue(big), {}, &result));
  EXPECT_EQ(result, JS::BooleanValue(true));
  ASSERT_TRUE(call(ArrayBufferMaxByteLengthGetter, JS::ObjectValue(big), {}, &result));
  EXPECT_EQ(result, JS::Int32Value(0));

  // For a fixed-length buffer the maximum is simply its length.
  AB* fixed = AB::CreateZeroed(cx(), 12);
  ASSERT_TRUE(call(ArrayBufferMaxByteLengthGetter, JS::ObjectValue(fixed), {}, &result));
  EXPECT_EQ(result, JS::Int32Value(12));

  NativeObject* plain = mHeap.newPlain();
  for (Native getter : {ArrayBufferByteLengthGetter, ArrayBufferMaxByteLengthGetter,
                        ArrayBufferResizableGetter, ArrayBufferDetachedGetter}) {
    EXPECT_EQ(failure(getter, JS::ObjectValue(plain), {}), JSMSG_INCOMPATIBLE_METHOD);
  }
}

// The realm's ArrayBuffer constructor and prototype as slice's species lookup sees them: the
// tests' buffers have no prototype, so the default constructor is taken.
JSObject* sRealmArrayBufferObject = nullptr;
// Gives the same object whichever key is asked for, so it can serve as both the constructor and
// the prototype hook. A test that installs it must first set sRealmArrayBufferObject to an object
// of its own heap.
JSObject* TestStandardObject(JSContext*, uint32_t) { return sRealmArrayBufferObject; }

// Negative bounds count from the end and everything is clamped to 0..8. With bytes 1 to 8,
// slice(-2) starts at 6 and gives 7, 8; slice(1, -5) runs from 1 to 3 and gives 2, 3; slice(5, 2)
// ends before it starts and is empty, not an error. A start of -1e300 must clamp to 0 while still
// a double, as it fits no integer type.
TEST_F(BufferTest, SliceBounds) {
  sRealmArrayBufferObject = mHeap.newPlain();
  // Starts from the current hooks and replaces just two, so the others keep working. The override
  // lasts as long as the object realm is in scope.
  GlobalObjectHooks hooks = GetGlobalObjectHooks();
  hooks.standardConstructor = TestStandardObject;
  hooks.standardPrototype = TestStandardObject;
  halvane::AutoSeamOverride<GlobalObjectHooks> realm(GlobalObjectSeam(), hooks);
  AB* buffer = AB::CreateZeroed(cx(), 8);
  for (int i = 0; i < 8; ++i) buffer->dataPointer()[i] = uint8_t(i + 1);
  struct {
    std::vector<JS::Value> args;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{JS::Int32Value(-2)}, {7, 8}},
      {{JS::Int32Value(5), JS::Int32Value(2)}, {}},
      {{}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{JS::Int32Value(1), JS::Int32Value(-5)}, {2, 3}},
      {{JS::UndefinedValue(), JS::Int32Value(100)}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{DoubleValue(-1e300)}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    JS::Value result;
    // The native is called directly with its raw frame: vp[0] is the callee slot and receives the
    // result, vp[1] is this, and the arguments follow. The undefined value pushed last is not
    // counted in the argument count.
    std::vector<JS::Value> vp{JS::UndefinedValue(), JS::ObjectValue(buffer)};
    for (const JS::Value& v : c.args) vp.push_back(v);
    vp.push_back(JS::UndefinedValue());
    ASSERT_TRUE(ArrayBufferSlice(cx(), unsigned(c.args.size()), vp.data()));
    result = vp[0];
    AB* slice = resultBuffer(result);
    EXPECT_EQ(slice->staticPrototype(), sRealmArrayBufferObject);
    std::vector<uint8_t> got(slice->dataPointer(), slice->dataPointer() + slice->byteLength());
    EXPECT_EQ(got, c.bytes);
  }
}

// The constructor that slice calls may be script code, so what it returns, and the source itself,
// must be checked after it ran. The helper is called directly with each bad outcome: source
// detached, result too short (2 bytes for 4), result no buffer, result the source itself.
TEST_F(BufferTest, SliceIntoChecksTheConstructedBuffer) {
  AB* source = AB::CreateZeroed(cx(), 8);
  AB* target = AB::CreateZeroed(cx(), 4);
  // A species constructor that detached this.
  AB::Detach(cx(), source);
  EXPECT_FALSE(ArrayBufferSliceInto(cx(), source, 0, 4, target));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_TYPED_ARRAY_DETACHED);

  AB* other = AB::CreateZeroed(cx(), 8);
  AB* tooShort = AB::CreateZeroed(cx(), 2);
  EXPECT_FALSE(ArrayBufferSliceInto(cx(), other, 0, 4, tooShort));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_SHORT_ARRAY_BUFFER_RETURNED);
  EXPECT_FALSE(ArrayBufferSliceInto(cx(), other, 0, 4, mHeap.newPlain()));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_NON_ARRAY_BUFFER_RETURNED);
  // The source has 8 bytes and would be long enough, so only the identity check can refuse it.
  EXPECT_FALSE(ArrayBufferSliceInto(cx(), other, 0, 4, other));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_SAME_ARRAY_BUFFER_RETURNED);
}

// Shrinking to 2 and growing back to 8 must not bring old contents back: byte 1 was never dropped
// and keeps its 9, byte 2 was dropped and reads 0.
TEST_F(BufferTest, ResizeZeroesDroppedBytes) {
  AB* buffer = AB::CreateResizable(cx(), 8, 16);
  memset(buffer->dataPointer(), 9, 8);
  JS::Value result;
  ASSERT_TRUE(call(ArrayBufferResize, JS::ObjectValue(buffer), {JS::Int32Value(2)}, &result));
  ASSERT_TRUE(call(ArrayBufferResize, JS::ObjectValue(buffer), {JS::Int32Value(8)}, &result));
  EXPECT_EQ(buffer->dataPointer()[1], 9);
  EXPECT_EQ(buffer->dataPointer()[2], 0);
  EXPECT_EQ(failure(ArrayBufferResize, JS::ObjectValue(buffer), {JS::Int32Value(17)}),
            JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
  // A fixed-length buffer is refused as an incompatible this value, before the requested length
  // matters, even though 1 would be a shorter length.
  AB* fixed = AB::CreateZeroed(cx(), 8);
  EXPECT_EQ(failure(ArrayBufferResize, JS::ObjectValue(fixed), {JS::Int32Value(1)}),
            JSMSG_INCOMPATIBLE_METHOD);
}

TEST_F(BufferTest, TransferMovesReallocatesOrCopies) {
  // Transferred buffers take the realm's ArrayBuffer.prototype.
  sRealmArrayBufferObject = mHeap.newPlain();
  GlobalObjectHooks hooks = GetGlobalObjectHooks();
  hooks.standardPrototype = TestStandardObject;
  halvane::AutoSeamOverride<GlobalObjectHooks> realm(GlobalObjectSeam(), hooks);
  JS::Value result;
  // Moving: the same block.
  AB* big = AB::CreateZeroed(cx(), 4096);
  big->dataPointer()[100] = 42;
  // Kept for the comparison below, because the transfer detaches big and clears its pointer.
  uint8_t* data = big->dataPointer();
  ASSERT_TRUE(call(ArrayBufferTransfer, JS::ObjectValue(big), {}, &result));
  AB* moved = resultBuffer(result);
  EXPECT_EQ(moved->staticPrototype(), sRealmArrayBufferObject);
  EXPECT_EQ(moved->dataPointer(), data);
  EXPECT_EQ(moved->byteLength(), 4096u);
  EXPECT_TRUE(big->isDetached());
  // Reallocating: longer, zero-padded.
  ASSERT_TRUE(call(ArrayBufferTransfer, JS::ObjectValue(moved), {JS::Int32Value(10000)}, &result));
  AB* grown = resultBuffer(result);
  EXPECT_EQ(grown->byteLength(), 10000u);
  EXPECT_EQ(grown->dataPointer()[100], 42);
  EXPECT_EQ(grown->dataPointer()[9999], 0);
  // Copying: inline bytes.
  AB* small = AB::CreateZeroed(cx(), 4);
  small->dataPointer()[3] = 5;
  ASSERT_TRUE(call(ArrayBufferTransfer, JS::ObjectValue(small), {JS::Int32Value(2)}, &result));
  EXPECT_EQ(resultBuffer(result)->byteLength(), 2u);
  // The transfer just above detached small, so a second one must fail.
  EXPECT_EQ(failure(ArrayBufferTransfer, JS::ObjectValue(small), {}), JSMSG_TYPED_ARRAY_DETACHED);

  // Resizable: transfer keeps the maximum, transferToFixedLength drops it.
  AB* resizable = AB::CreateResizable(cx(), 10, 300);
  ASSERT_TRUE(call(ArrayBufferTransfer, JS::ObjectValue(resizable), {}, &result));
  AB* keeps = resultBuffer(result);
  EXPECT_TRUE(keeps->isResizable());
  EXPECT_EQ(keeps->maxByteLength(), 300u);
  EXPECT_EQ(keeps->byteLength(), 10u);
  // 301 exceeds the kept maximum of 300. The failed transfer must leave its source intact, since
  // keeps is transferred again right below and still has its 10 bytes.
  EXPECT_EQ(failure(ArrayBufferTransfer, JS::ObjectValue(keeps), {JS::Int32Value(301)}),
            JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);
  ASSERT_TRUE(call(ArrayBufferTransferToFixedLength, JS::ObjectValue(keeps), {}, &result));
  EXPECT_FALSE(resultBuffer(result)->isResizable());
  EXPECT_EQ(resultBuffer(result)->byteLength(), 10u);
}

TEST_F(BufferTest, TransferToFixedLengthKeepsReallocatesOrCopies) {
  // The pattern runs from 1 to 251 and never gives 0, so a copied byte cannot be mistaken for zero
  // padding. Its period is no power of two, so a copy shifted by, say, 256 bytes would show.
  auto fill = [](AB* aBuffer) {
    for (uint64_t i = 0; i < aBuffer->byteLength(); ++i)
      aBuffer->dataPointer()[i] = uint8_t(i % 251 + 1);
  };
  // A move is possible only when the block already has the new size. For a resizable source that
  // means its maximum: 100 of 1000 moves when asked for 1000, but must reallocate when asked for
  // its own length of 100. An inline source is copied, and the new length decides where to: 200 is
  // over the inline limit, while 20 needs 3 data slots, 4 + 3 = 7, giving 8.
  struct {
    const char* name;
    bool resizable;
    uint64_t length;
    uint64_t max;
    uint64_t newLength;
    bool sameBlockOrInPlace;
    uint32_t fixedSlots;
  } cases[] = {
      {"same length moves", false, 1000, 0, 1000, true, 4},
      {"longer reallocates", false, 1000, 0, 2000, false, 4},
      {"shorter reallocates", false, 1000, 0, 500, false, 4},
      {"resizable to its maximum moves", true, 100, 1000, 1000, true, 4},
      {"resizable to its length reallocates", true, 100, 1000, 100, false, 4},
      {"inline to 200 copies", false, 50, 0, 200, false, 4},
      {"inline to 20 copies inline", false, 50, 0, 20, false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AB* source =
        c.resizable ? AB::CreateResizable(cx(), c.length, c.max) : AB::CreateZeroed(cx(), c.length);
    ASSERT_NE(source, nullptr);
    fill(source);
    uint8_t* oldData = source->dataPointer();
    size_t before = zoneMalloc();
    AB* target = AB::TransferFixedLength(cx(), source, c.newLength);
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(source->isDetached());
    EXPECT_FALSE(target->isResizable());
    EXPECT_EQ(target->byteLength(), c.newLength);
    EXPECT_EQ(target->numFixedSlots(), c.fixedSlots);
    // In a move the charge passes from source to target with the block, so the zone's total must
    // come out unchanged.
    if (c.sameBlockOrInPlace) {
      EXPECT_EQ(target->dataPointer(), oldData);
      EXPECT_EQ(zoneMalloc(), before);
    }
    for (uint64_t i = 0; i < c.newLength; ++i) {
      // Past the source's length the target must read 0, also in the resizable move, where bytes
      // 100 to 999 were in the block but not yet in use.
      uint8_t expected = i < c.length ? uint8_t(i % 251 + 1) : 0;
      ASSERT_EQ(target->dataPointer()[i], expected) << i;
    }
  }
  // Foreign blocks are never reallocated by the engine: a new length copies.
  void* block = calloc(1000, 1);
  // UniqueContents hands the block over to the buffer, so the test does not free it.
  auto* foreign = static_cast<AB*>(
      JS::NewArrayBufferWithOwnedContents(cx(), 1000, JS::UniqueContents(block))->asNative());
  AB* copied = AB::TransferFixedLength(cx(), foreign, 1500);
  ASSERT_NE(copied, nullptr);
  // The copy is an ordinary engine block and no longer a foreign one.
  EXPECT_EQ(copied->kind(), AB::MALLOCED);
  EXPECT_NE(copied->dataPointer(), block);
}

// Inline bytes lie in the object's own slots, so copying the slots carries them along, but the
// copied data pointer still leads into the old cell. FixInlineDataAfterMove must redirect it, or
// the moved buffer would read and write memory it no longer owns.
TEST_F(BufferTest, InlineDataFollowsAMovedObject) {
  AB* old = AB::CreateZeroed(cx(), 12);
  AB* moved = AB::CreateZeroed(cx(), 12);
  old->dataPointer()[0] = 4;
  // What compaction does: the slots are copied to the new cell.
  memcpy(moved->fixedSlots(), old->fixedSlots(), old->numFixedSlots() * sizeof(JS::Value));
  EXPECT_EQ(moved->dataPointer(), old->dataPointer());
  AB::FixInlineDataAfterMove(moved, old);
  EXPECT_EQ(moved->dataPointer(), moved->inlineDataPointer());
  EXPECT_EQ(moved->dataPointer()[0], 4);
}

// ---- Embedding interface ----

TEST_F(BufferTest, OwnedContentsWithNullDataGiveAnEmptyBuffer) {
  // Null contents win over the stated length of 100: the result is a valid buffer of length 0, not
  // a failure.
  JSObject* object = JS::NewArrayBufferWithOwnedContents(cx(), 100, nullptr);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(JS::ArrayBufferByteLength(object), 0u);
  void* block = malloc(100);
  JSObject* owned = JS::NewArrayBufferWithOwnedContents(cx(), 100, JS::UniqueContents(block));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(static_cast<AB*>(owned->asNative())->kind(), AB::MALLOCED_FOREIGN);
  // Set to true beforehand, so that the false below proves the call wrote it.
  bool shared = true;
  // The same address shows that the block was adopted and not copied.
  EXPECT_EQ(JS::ArrayBufferData(owned, &shared), block);
  EXPECT_FALSE(shared);
}

// The result of LockArrayBufferLength tells whether the state changed, so pinning twice gives
// false the second time. A pin blocks detaching until it is taken off again.
TEST_F(BufferTest, PinningTheLength) {
  AB* buffer = AB::CreateZeroed(cx(), 8);
  EXPECT_TRUE(JS::LockArrayBufferLength(buffer, true));
  EXPECT_FALSE(JS::LockArrayBufferLength(buffer, true));
  EXPECT_FALSE(JS::DetachArrayBuffer(cx(), buffer));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_LENGTH_PINNED);
  EXPECT_TRUE(JS::LockArrayBufferLength(buffer, false));
  EXPECT_TRUE(JS::DetachArrayBuffer(cx(), buffer));

  // Before a typed array has a buffer the pin is kept in its buffer slot.
  ArrayBufferViewObject* bufferless = newView(&kByteViewClass, 8);
  ASSERT_TRUE(bufferless->init(cx(), nullptr, 0, 4, 1));
  // With no buffer, false in this slot stands for unpinned and true for pinned, so code that reads
  // the slot must expect a boolean as well as an object.
  EXPECT_EQ(bufferless->getSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT), JS::BooleanValue(false));
  EXPECT_TRUE(JS::LockArrayBufferLength(bufferless, true));
  EXPECT_EQ(bufferless->getSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT), JS::BooleanValue(true));
  EXPECT_FALSE(JS::LockArrayBufferLength(bufferless, true));

  // Through a view with a buffer the buffer is pinned.
  AB* viewed = AB::CreateZeroed(cx(), 8);
  ArrayBufferViewObject* view = viewOn(viewed, 0, 2, false, &kByteViewClass);
  EXPECT_TRUE(JS::LockArrayBufferLength(view, true));
  EXPECT_TRUE(viewed->isLengthPinned());
}

// A span's pointer must not be null even when there are no bytes. A detached buffer has no data
// pointer, so the address 1 takes its place; it may be compared but never read.
TEST_F(BufferTest, SpansCopiesAndStableData) {
  AB* empty = AB::CreateZeroed(cx(), 0);
  bool shared = true;
  auto span = JS::ArrayBufferMaybeSharedSpan(empty, &shared);
  EXPECT_EQ(span.first, 0u);
  EXPECT_NE(span.second, nullptr);
  AB::Detach(cx(), empty);
  span = JS::ArrayBufferMaybeSharedSpan(empty, &shared);
  EXPECT_EQ(span.second, reinterpret_cast<uint8_t*>(1));

  AB* a = AB::CreateZeroed(cx(), 16);
  AB* b = AB::CreateZeroed(cx(), 16);
  a->dataPointer()[3] = 1;
  ASSERT_TRUE(JS::CopyArrayBufferRange(cx(), b, 0, a, 3, 4));
  EXPECT_EQ(b->dataPointer()[0], 1);
  // 1 + SIZE_MAX wraps round to 0, so a check that simply added offset and count would let this
  // pass. The next call tests the destination's end instead: 13 + 4 = 17 is past 16.
  EXPECT_FALSE(JS::CopyArrayBufferRange(cx(), b, 0, a, 1, SIZE_MAX));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_COPY_RANGE);
  EXPECT_FALSE(JS::CopyArrayBufferRange(cx(), b, 13, a, 0, 4));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_ARRAYBUFFER_COPY_RANGE);

  JSObject* copy = JS::NewArrayBufferCopy(cx(), a);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(static_cast<AB*>(copy->asNative())->dataPointer()[3], 1);

  EXPECT_FALSE(JS::EnsureStableArrayBufferData(cx(), mHeap.newPlain()));
  EXPECT_TRUE(cx()->IsExceptionPending());
  (void)mHeap.takeErrorNumber();  // the formatted report carries no table number
  // The 16 bytes of a were inline and would change address if the object moved, so making them
  // stable means taking them out to a malloc block.
  ASSERT_TRUE(JS::EnsureStableArrayBufferData(cx(), a));
  EXPECT_EQ(a->kind(), AB::MALLOCED);
}

}  // namespace
}  // namespace js::test

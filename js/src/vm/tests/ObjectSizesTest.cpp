// Object sizes and tenure kinds.
#include <gtest/gtest.h>
#include <malloc.h>

#include "js/src/vm/ObjectSizes.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// Does nothing when called; a class only needs to have a finalizer for the choice of kind to
// change.
void NoFinalize(NativeObject*) {}
constexpr JSClassOps kFinalizedOps = {.resolve = nullptr,
                                      .mayResolve = nullptr,
                                      .call = nullptr,
                                      .trace = nullptr,
                                      .weakmapKeyDelegate = nullptr,
                                      .finalize = NoFinalize};
// The classes share one name, so the results differ through the finalizer and the flag in bit 23,
// which selects background finalization.
const JSClass kPlainClass = {"WasmArrayObject", 0, nullptr};
const JSClass kForegroundClass = {"WasmArrayObject", 0, &kFinalizedOps};
const JSClass kBackgroundClass = {"WasmArrayObject", 1u << 23, &kFinalizedOps};
const JSClass kFloat64ArrayClass = {"Float64Array", ClassReservedSlots(4), nullptr};

TEST(ObjectSizesTest, TenureKindsOfArrayLikeObjects) {
  using K = gc::AllocKind;
  // Inline data is counted with the reserved slots: four slots and three 8-byte elements make 7,
  // rounded up to Object8. Fifteen array elements get Object2 although the largest kind has 16
  // slots, so the elements alone do not decide the fit. Data kept elsewhere does not affect the
  // size, however long it is.
  struct {
    const char* name;
    K kind;
    K expected;
  } cases[] = {
      {"array, 10 nursery elements", ArrayTenureKind(10, true), K::Object12},
      {"array, 15 nursery elements", ArrayTenureKind(15, true), K::Object2},
      {"array, elements outside the nursery", ArrayTenureKind(10, false), K::Object0},
      {"Float64Array of 3 inline",
       FixedLengthTypedArrayTenureKind(&kFloat64ArrayClass, 4, false, true,
                                       TypedArrayElementSize(7), 3),
       K::Object8Tenured},
      {"Float64Array of 13 inline",
       FixedLengthTypedArrayTenureKind(&kFloat64ArrayClass, 4, false, true,
                                       TypedArrayElementSize(7), 13),
       K::Object16Tenured},
      {"Float64Array over a buffer",
       FixedLengthTypedArrayTenureKind(&kFloat64ArrayClass, 4, true, false, 8, 1000), K::Object4},
      {"Float64Array, data elsewhere",
       FixedLengthTypedArrayTenureKind(&kFloat64ArrayClass, 4, false, false, 8, 1000),
       K::Object4Tenured},
      {"wasm i8 array of 100", WasmArrayTenureKind(&kPlainClass, false, 1, 100), K::Object16},
      {"wasm i8 array of 121", WasmArrayTenureKind(&kPlainClass, false, 1, 121), K::Object16},
      {"wasm i8 array of 100, finalized", WasmArrayTenureKind(&kForegroundClass, false, 1, 100),
       K::Object16Foreground},
      {"wasm i8 array of 121, background", WasmArrayTenureKind(&kBackgroundClass, false, 1, 121),
       K::Object16Tenured},
      {"wasm array out of line", WasmArrayTenureKind(&kPlainClass, true, 8, 1000000), K::Object2},
      {"wasm f64 array of 2", WasmArrayTenureKind(&kPlainClass, false, 8, 2), K::Object4},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, c.expected) << c.name;
}

TEST(ObjectSizesTest, InvalidInputsStop) {
  EXPECT_DEATH((void)TypedArrayElementSize(12), "invalid scalar type");
  // The byte length is 16 * 0x20000000, which is 2 to the power 33 and no longer fits 32 bits, so
  // the checked multiplication stops.
  EXPECT_DEATH((void)WasmArrayTenureKind(&kPlainClass, false, 16, 0x20000000),
               "Invalid checked integer");
}

TEST(ObjectSizesTest, BackgroundFinalizedKinds) {
  // The matching kinds do not form one range: 4, 7 and 8 qualify while 5 and 9 do not, so both
  // lists are needed.
  for (size_t kind : {4, 7, 8, 29, 32, 44}) {
    EXPECT_TRUE(IsBackgroundFinalizedKind(gc::AllocKind(kind))) << kind;
  }
  for (size_t kind : {0, 2, 5, 9, 28, 31}) {
    EXPECT_FALSE(IsBackgroundFinalizedKind(gc::AllocKind(kind))) << kind;
  }
}

// Reports what the allocator really set aside, which may exceed the request. The buffer checks
// below are therefore lower bounds.
size_t UsableSize(const void* aBlock) { return malloc_usable_size(const_cast<void*>(aBlock)); }

TEST(ObjectSizesTest, OwnedBuffersAreCounted) {
  ObjectTestHeap heap;
  NativeObject* bare = heap.newPlain();
  ObjectClassSizes sizes;
  ObjectAddSizeOfExcludingThis(bare, UsableSize, &sizes);
  EXPECT_EQ(sizes.objectsGCBuffersSlots, 0u) << "a shared slots header owns nothing";
  EXPECT_EQ(sizes.objectsGCBuffersElementsNormal, 0u);
  // 24 bytes and four fixed slots of 8 bytes make 56.
  EXPECT_EQ(ObjectTenuredSize(bare), 56u);

  // An Object0 has no fixed slots, so a single named property already needs a slots buffer, and
  // the indexed one below needs an elements buffer.
  NativeObject* grown = heap.newPlain(nullptr, gc::AllocKind::Object0);
  heap.put(grown, "a", JS::Int32Value(1));
  ObjectOpResult result;
  ASSERT_TRUE(NativeDefineProperty(heap.cx(), grown, PropertyKey::Int(0),
                                   PropertyDescriptor::Data(JS::Int32Value(1)), &result));
  // Sizes are added to what the structure holds. The bare object contributed nothing, so the
  // totals belong to this object.
  ObjectAddSizeOfExcludingThis(grown, UsableSize, &sizes);
  EXPECT_GE(sizes.objectsGCBuffersSlots, 16u + 6 * 8);
  EXPECT_GE(sizes.objectsGCBuffersElementsNormal, 8u * 8);
  // This comes to 24 + 48 + 48 = 120: six slots and six elements, without the further 16 bytes
  // that each buffer has in the bounds above.
  EXPECT_EQ(ObjectTenuredSize(grown), 24u + 6 * 8 + 6 * 8);
}

}  // namespace
}  // namespace js::test

// The typed-array interface of the embedding: creation from counts, buffers (also behind
// wrappers of another compartment) and objects, data spans, the queries through wrappers, the
// buffer-or-view predicates and the bytes of buffer sources.
#include <gtest/gtest.h>

#include <string>

#include "js/src/gc/Roots.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/TypedArrayAPI.h"
#include "js/src/tests/EmbeddingTestSupport.h"

namespace js::test {
namespace {

// Turns shared memory on so that scripts can use SharedArrayBuffer. SetUp calls RealmTest::SetUp
// directly and makes mGlobal itself, because the option has to be given when the global is
// created. The tests build their objects with Eval, and use Expose to hand natively made arrays to
// the scripts given to Run.
class TypedArrayAPITest : public GlobalTest {
 protected:
  void SetUp() override {
    RealmCreationOptions options;
    options.sharedMemoryAndAtomics = true;
    RealmTest::SetUp();
    mGlobal = NewGlobal(options);
  }
  // Binds aObject as a global of the current realm, so scripts can look at it.
  void Expose(const char* aName, JSObject* aObject) {
    // A null object is stored as null. A failed ASSERT here leaves only this helper; the calling
    // test continues.
    ASSERT_TRUE(JS::SetObjectPropertyByName(mCx, CurrentGlobal(mCx), aName,
                                            aObject ? JS::ObjectValue(aObject) : JS::NullValue()));
  }
  // The pending exception's text, or "none".
  std::string Failure() {
    // A call that fails without reporting anything yields "none", which then differs visibly from
    // the expected message.
    return JS::IsExceptionPending(mCx) ? PendingExceptionText() : std::string("none");
  }
};

// The Int8 rows lie on both sides of the change from inline elements to a separate buffer, 96 and
// 97 bytes. The refused counts are one element past 2^34 bytes: (2^33 + 1) * 2 for Int16 and (2^31
// + 1) * 8 for Float64.
TEST_F(TypedArrayAPITest, NewTypedArrayOfLength) {
  struct Row {
    const char* name;
    JSObject* (*make)(JSContext*, uint64_t);
    uint64_t count;
    const char* expected;  // "length,bytes,every element zero" or the error
  } rows[] = {
      {"Int8 inline", JS::NewTypedArrayOfLength<Scalar::Int8>, 96, "96,96,true"},
      {"Int8 with buffer", JS::NewTypedArrayOfLength<Scalar::Int8>, 97, "97,97,true"},
      {"Float64", JS::NewTypedArrayOfLength<Scalar::Float64>, 13, "13,104,true"},
      {"Float16", JS::NewTypedArrayOfLength<Scalar::Float16>, 3, "3,6,true"},
      {"BigUint64", JS::NewTypedArrayOfLength<Scalar::BigUint64>, 2, "2,16,true"},
      {"empty", JS::NewTypedArrayOfLength<Scalar::Uint8Clamped>, 0, "0,0,true"},
      {"Int16 too long", JS::NewTypedArrayOfLength<Scalar::Int16>, (uint64_t(1) << 33) + 1,
       "RangeError: invalid array length"},
      {"Float64 too long", JS::NewTypedArrayOfLength<Scalar::Float64>, (uint64_t(1) << 31) + 1,
       "RangeError: invalid array length"},
  };
  for (const Row& row : rows) {
    JSObject* made = row.make(mCx, row.count);
    // Success and failure are compared with the same field, so an unexpected error appears as its
    // message against the expected numbers, and an unexpected success as numbers against the
    // expected message.
    if (!made) {
      EXPECT_EQ(Failure(), row.expected) << row.name;
      continue;
    }
    Expose("t", made);
    // The loose == lets the BigInt element 0n match 0. For the empty array every() is true without
    // calling the function.
    EXPECT_EQ(Run("[t.length, t.byteLength, Array.prototype.every.call(t, x => x == 0)].join()"),
              row.expected)
        << row.name;
  }
}

// A negative length means up to the end of the buffer: offset 4 with -5 gives 16 - 4 = 12 elements
// of Uint8. Five Int16 elements from offset 8 would end at byte 18 and are refused. The misaligned
// Int32 row passes a plain object on purpose: getting the RangeError for offset 6 shows that
// alignment is tested before the kind of object.
TEST_F(TypedArrayAPITest, NewTypedArrayViewOverBuffer) {
  JSObject* buffer = Eval("new ArrayBuffer(16)");
  ASSERT_NE(buffer, nullptr);
  // Rooted because the evaluations and creations that follow allocate and may collect; the loop
  // reads its target from the root again in each round.
  Rooted<JS::Value> held(mCx->runtime(), RootKind::Value, JS::ObjectValue(buffer));
  JSObject* plain = Eval("({})");
  Rooted<JS::Value> plainHeld(mCx->runtime(), RootKind::Value, JS::ObjectValue(plain));
  struct Row {
    const char* name;
    JSObject* (*make)(JSContext*, JSObject*, uint64_t, int64_t);
    bool overPlainObject;
    uint64_t offset;
    int64_t length;
    const char* expected;  // "length,byteOffset" or the error
  } rows[] = {
      {"to the end", JS::NewTypedArrayViewOverBuffer<Scalar::Uint8>, false, 4, -5, "12,4"},
      {"given length", JS::NewTypedArrayViewOverBuffer<Scalar::Int32>, false, 8, 2, "2,8"},
      {"misaligned, checked first", JS::NewTypedArrayViewOverBuffer<Scalar::Int32>, true, 6, 1,
       "RangeError: start offset of Int32Array should be a multiple of 4"},
      {"Float16 misaligned", JS::NewTypedArrayViewOverBuffer<Scalar::Float16>, false, 3, -1,
       "RangeError: start offset of Float16Array should be a multiple of 2"},
      {"past the end", JS::NewTypedArrayViewOverBuffer<Scalar::Int16>, false, 8, 5,
       "RangeError: attempting to construct out-of-bounds Int16Array on ArrayBuffer"},
      {"offset past the end", JS::NewTypedArrayViewOverBuffer<Scalar::Int8>, false, 17, -1,
       "RangeError: size of buffer is too small for Int8Array with byteOffset"},
      {"not a buffer", JS::NewTypedArrayViewOverBuffer<Scalar::Int8>, true, 0, -1,
       "TypeError: invalid arguments"},
  };
  for (const Row& row : rows) {
    JSObject* target = (row.overPlainObject ? plainHeld : held).get().ToObjectOrNull();
    JSObject* made = row.make(mCx, target, row.offset, row.length);
    if (!made) {
      EXPECT_EQ(Failure(), row.expected) << row.name;
      continue;
    }
    Expose("t", made);
    EXPECT_EQ(Run("[t.length, t.byteOffset].join()"), row.expected) << row.name;
  }
  // transfer() moves the bytes to a new buffer and leaves d detached. Such a buffer has its own
  // error, even for offset 0 and an open length.
  EXPECT_EQ(Run("var d = new ArrayBuffer(8); d.transfer(); d.byteLength"), "0");
  JS::Value detached;
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, mGlobal, "d", &detached));
  EXPECT_EQ(JS::NewTypedArrayViewOverBuffer<Scalar::Int8>(mCx, detached.ToObjectOrNull(), 0, -1),
            nullptr);
  EXPECT_EQ(Failure(), "TypeError: attempting to access detached ArrayBuffer");
}

// A buffer of another compartment: the view is made beside it and handed back wrapped, over the
// same bytes.
TEST_F(TypedArrayAPITest, ViewOverAWrappedBufferLivesInTheBuffersCompartment) {
  // Both globals are kept so the test can change sides. At the later switches the context's realm
  // and mGlobal change together, so that scripts run in the realm whose global they are meant to
  // see.
  NativeObject* home = mGlobal;
  NativeObject* other = NewGlobal();
  ASSERT_NE(other, nullptr);
  mGlobal = other;
  JSObject* foreign = Eval("globalThis.shared = new ArrayBuffer(8)");
  ASSERT_NE(foreign, nullptr);
  JSObject* foreignPlain = Eval("({})");
  Rooted<JS::Value> foreignPlainHeld(mCx->runtime(), RootKind::Value,
                                     JS::ObjectValue(foreignPlain));
  mCx->SetRealm(mRealms[0]);
  mGlobal = home;
  // Wrapping replaces the pointer in place, so it works on a copy of foreign.
  JSObject* wrapped = foreign;
  ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &wrapped));
  ASSERT_TRUE(IsCrossCompartmentWrapper(wrapped));
  // Two Int16 elements from offset 2 cover bytes 2 to 5 of the foreign buffer. The queries below
  // are given the wrapper and must answer for the view behind it.
  JSObject* view = JS::NewTypedArrayViewOverBuffer<Scalar::Int16>(mCx, wrapped, 2, 2);
  ASSERT_NE(view, nullptr) << Failure();
  EXPECT_TRUE(IsCrossCompartmentWrapper(view));
  EXPECT_TRUE(JS::UnwrappedIsTypedArray(view));
  EXPECT_EQ(JS::UnwrappedTypedArrayLength(view), 2u);
  EXPECT_EQ(JS::UnwrappedTypedArrayByteOffset(view), 2u);
  EXPECT_EQ(JS::GetArrayBufferViewScalarType(view), Scalar::Int16);
  Expose("v", view);
  // Element 1 starts at byte 2 + 1 * 2 = 4, and -2 is 0xfffe, stored low byte first as 254, 255.
  // Reading those bytes through shared in the other realm proves that the view did not copy the
  // buffer.
  EXPECT_EQ(Run("v[1] = -2; v.length"), "2");
  mCx->SetRealm(mRealms[1]);
  mGlobal = other;
  EXPECT_EQ(Run("Array.from(new Uint8Array(shared)).join()"), "0,0,0,0,254,255,0,0");
  mCx->SetRealm(mRealms[0]);
  mGlobal = home;
  JSObject* wrappedPlain = foreignPlainHeld.get().ToObjectOrNull();
  ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &wrappedPlain));
  // Looking through the wrapper finds a plain object, which gives the same TypeError as an
  // unwrapped one.
  EXPECT_EQ(JS::NewTypedArrayViewOverBuffer<Scalar::Int16>(mCx, wrappedPlain, 0, -1), nullptr);
  EXPECT_EQ(Failure(), "TypeError: invalid arguments");
}

// The first two rows convert the same source by different rules. Int8 truncates 2.7 to 2 and wraps
// 300 to 300 - 256 = 44; Uint8Clamped rounds 2.7 to 3 and limits -1 to 0 and 300 to 255. BigInt
// elements accept 1n and true but no Number, and a source typed array with Number elements is
// refused as a whole, whatever values it holds.
TEST_F(TypedArrayAPITest, NewTypedArrayFromObject) {
  struct Row {
    const char* name;
    JSObject* (*make)(JSContext*, JSObject*);
    const char* source;
    const char* expected;  // the elements joined, or the error
  } rows[] = {
      {"Int8 from a packed array", JS::NewTypedArrayFromObject<Scalar::Int8>,
       "[1, 2.7, -1, true, undefined, null, 300]", "1,2,-1,1,0,0,44"},
      {"Uint8Clamped from a packed array", JS::NewTypedArrayFromObject<Scalar::Uint8Clamped>,
       "[1, 2.7, -1, true, undefined, null, 300]", "1,3,0,1,0,0,255"},
      {"from a typed array", JS::NewTypedArrayFromObject<Scalar::Float32>,
       "new Int16Array([-1, 5])", "-1,5"},
      {"from an iterable", JS::NewTypedArrayFromObject<Scalar::Uint16>, "new Set([3, 4])", "3,4"},
      {"from an array-like", JS::NewTypedArrayFromObject<Scalar::Int32>,
       "({length: 2, 0: 7, 1: '8'})", "7,8"},
      {"BigInt from a Number", JS::NewTypedArrayFromObject<Scalar::BigInt64>, "[1n, true, 2]",
       "TypeError: can't convert 2 to BigInt"},
      {"BigInt from Int8Array", JS::NewTypedArrayFromObject<Scalar::BigInt64>, "new Int8Array(1)",
       "TypeError: Int8Array elements are incompatible with BigInt64Array"},
  };
  for (const Row& row : rows) {
    JSObject* source = Eval(row.source);
    ASSERT_NE(source, nullptr) << row.name;
    JSObject* made = row.make(mCx, source);
    if (!made) {
      EXPECT_EQ(Failure(), row.expected) << row.name;
      continue;
    }
    Expose("t", made);
    EXPECT_EQ(Run("Array.prototype.join.call(t)"), row.expected) << row.name;
  }
}

TEST_F(TypedArrayAPITest, DataSpans) {
  JS::NoCollectionScope noCollection;
  // Starts as true so that the checks can tell an untouched flag from one that was set to false.
  bool shared = true;
  // An empty reference: count 0, the alignment as pointer, the flag left alone.
  auto empty = JS::TypedArrayRef<Scalar::Float64>().getDataSpan(&shared, noCollection);
  EXPECT_EQ(empty.size(), 0u);
  // The pointer is the alignment of a double used as an address: not null, yet never to be
  // dereferenced. Callers have to go by the count.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(empty.data()), 8u);
  EXPECT_TRUE(shared);

  JSObject* array = Eval("globalThis.a = new Int16Array([1, -2, 3])");
  // The element type must match exactly; Int16 and Uint16 have the same size, but the reference
  // comes back empty.
  EXPECT_FALSE(JS::TypedArrayRef<Scalar::Uint16>::fromObject(array));
  auto ref = JS::TypedArrayRef<Scalar::Int16>::fromObject(array);
  ASSERT_TRUE(ref);
  auto span = ref.getDataSpan(&shared, noCollection);
  EXPECT_FALSE(shared);
  ASSERT_EQ(span.size(), 3u);
  EXPECT_EQ(span[1], -2);

  JSObject* sharedArray = Eval("new Int32Array(new SharedArrayBuffer(8))");
  auto sharedSpan =
      JS::TypedArrayRef<Scalar::Int32>::fromObject(sharedArray).getDataSpan(&shared, noCollection);
  EXPECT_TRUE(shared);
  EXPECT_EQ(sharedSpan.size(), 2u);

  // The comma expression detaches the buffer and then yields the array again. It is still an
  // Int16Array, so the reference is valid and only the span is empty.
  array = Eval("(a.buffer.transfer(), a)");
  auto detached =
      JS::TypedArrayRef<Scalar::Int16>::fromObject(array).getDataSpan(&shared, noCollection);
  EXPECT_EQ(detached.size(), 0u);

  // Another element type: count 0 and the alignment; the flag is not written.
  JSObject* bytes = Eval("new Int8Array(4)");
  // Starts at 9 so that the expected 0 must have been written by the call.
  uint64_t count = 9;
  shared = true;
  float* floats = JS::UnwrapTypedArrayData<Scalar::Float32>(bytes, &count, &shared);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(floats), 4u);
  EXPECT_TRUE(shared);
  uint8_t* clamped = JS::UnwrapTypedArrayData<Scalar::Uint8Clamped>(
      Eval("new Uint8ClampedArray([9, 300])"), &count, &shared);
  ASSERT_EQ(count, 2u);
  EXPECT_FALSE(shared);
  EXPECT_EQ(clamped[1], 255);
}

// Lengths are in elements and the other two sizes in bytes: two Uint32 elements make 8 bytes. A
// view left outside its shrunken buffer reports 0 for all three, as a detached one does, and only
// the flags tell them apart. A growable shared buffer counts as resizable.
TEST_F(TypedArrayAPITest, QueriesAndPredicates) {
  struct Row {
    const char* source;
    uint64_t length, byteOffset, byteLength;
    JS::ScalarType type;
    bool detached, resizable, immutable;
  } rows[] = {
      {"new Float16Array(3)", 3, 0, 6, Scalar::Float16, false, false, false},
      {"new Uint32Array(new ArrayBuffer(16), 4, 2)", 2, 4, 8, Scalar::Uint32, false, false, false},
      // A length-tracking view whose buffer shrank below its offset.
      {"(() => { var r = new ArrayBuffer(16, {maxByteLength: 32}); var v = new Int8Array(r, 8); "
       "r.resize(4); return v; })()",
       0, 0, 0, Scalar::Int8, false, true, false},
      {"(() => { var b = new ArrayBuffer(8); var w = new Int8Array(b); b.transfer(); return w; "
       "})()",
       0, 0, 0, Scalar::Int8, true, false, false},
      {"new BigInt64Array(new SharedArrayBuffer(16, {maxByteLength: 64}))", 2, 0, 16,
       Scalar::BigInt64, false, true, false},
  };
  for (const Row& row : rows) {
    JSObject* view = Eval(row.source);
    ASSERT_NE(view, nullptr) << row.source;
    EXPECT_TRUE(JS::UnwrappedIsTypedArray(view));
    // An object that is not wrapped comes back as itself.
    EXPECT_EQ(JS::AsTypedArrayObject(view), view);
    EXPECT_EQ(JS::UnwrappedTypedArrayLength(view), row.length) << row.source;
    EXPECT_EQ(JS::UnwrappedTypedArrayByteOffset(view), row.byteOffset) << row.source;
    EXPECT_EQ(JS::UnwrappedTypedArrayByteLength(view), row.byteLength) << row.source;
    EXPECT_EQ(JS::GetArrayBufferViewScalarType(view), row.type) << row.source;
    JS::ArrayBufferOrView reference = JS::ArrayBufferOrView::fromObject(view);
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference.isDetached(), row.detached) << row.source;
    EXPECT_EQ(reference.isResizable(), row.resizable) << row.source;
    EXPECT_EQ(reference.isImmutable(), row.immutable) << row.source;
  }
  JSObject* dataView = Eval("new DataView(new ArrayBuffer(4))");
  // A DataView has no element type, so the value just past the typed-array types stands for it. It
  // is a view but not a typed array, hence the null from AsTypedArrayObject.
  EXPECT_EQ(JS::GetArrayBufferViewScalarType(dataView), Scalar::MaxTypedArrayViewType);
  EXPECT_FALSE(JS::UnwrappedIsTypedArray(dataView));
  EXPECT_EQ(JS::AsTypedArrayObject(dataView), nullptr);
  EXPECT_EQ(JS::AsTypedArrayObject(nullptr), nullptr);
  EXPECT_FALSE(JS::ArrayBufferOrView::fromObject(Eval("({})")));
  JS::ArrayBufferOrView sab = JS::ArrayBufferOrView::fromObject(Eval("new SharedArrayBuffer(4)"));
  EXPECT_FALSE(sab.isDetached());
  EXPECT_FALSE(sab.isResizable());
}

// UnwrappedIsTypedArray may be asked about any object, but the length and type queries require a
// view and end the process otherwise. EXPECT_DEATH runs the call in a child process and matches
// its error output as a regular expression, which is why the question mark is escaped.
TEST_F(TypedArrayAPITest, QueriesOfAnythingButATypedArrayStop) {
  JSObject* plain = Eval("({})");
  JSObject* wrapper = NewWrapper(mCx, plain);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_FALSE(JS::UnwrappedIsTypedArray(wrapper));
  EXPECT_DEATH((void)JS::UnwrappedTypedArrayLength(wrapper), "Invalid object. Dead wrapper\\?");
  EXPECT_DEATH((void)JS::GetArrayBufferViewScalarType(wrapper), "Invalid object. Dead wrapper\\?");
}

// Shared and resizable memory are separate permissions: the fixed SharedArrayBuffer is refused
// even with allowResizable, and the growable one is requested with both. Lengths are those of the
// view, so subarray(1) of three bytes gives 2 and a DataView from offset 2 of 8 gives 6. A plain
// object is refused whatever is allowed.
TEST_F(TypedArrayAPITest, BufferSourceBytes) {
  struct Row {
    const char* source;
    bool allowShared, allowResizable;
    bool ok;
    size_t byteLength;
    bool isShared;
  } rows[] = {
      {"new Uint8Array([1, 2, 3]).subarray(1)", false, false, true, 2, false},
      {"new DataView(new ArrayBuffer(8), 2)", false, false, true, 6, false},
      {"new ArrayBuffer(5)", false, false, true, 5, false},
      {"new ArrayBuffer(5, {maxByteLength: 9})", false, false, false, 0, false},
      {"new ArrayBuffer(5, {maxByteLength: 9})", false, true, true, 5, false},
      {"new SharedArrayBuffer(4)", false, true, false, 0, false},
      {"new Int16Array(new SharedArrayBuffer(4))", true, false, true, 4, true},
      // A growable buffer gives its current length, not its creation length.
      {"(() => { var g = new SharedArrayBuffer(4, {maxByteLength: 16}); g.grow(12); return g; })()",
       true, true, true, 12, true},
      {"({})", true, true, false, 0, false},
  };
  for (const Row& row : rows) {
    JSObject* object = Eval(row.source);
    ASSERT_NE(object, nullptr) << row.source;
    uint8_t* data = nullptr;
    size_t byteLength = 99;
    // Seeded with the opposite value, so a successful call has to write it.
    bool isShared = !row.isShared;
    bool ok = JS::GetBufferSourceBytes(mCx, object, row.allowShared, row.allowResizable, &data,
                                       &byteLength, &isShared);
    EXPECT_EQ(ok, row.ok) << row.source;
    // A refusal is just a false result with no exception pending; a caller that wants an error
    // must report one itself.
    EXPECT_FALSE(JS::IsExceptionPending(mCx)) << row.source;
    // The length and shared flag of refused rows are placeholders and are not compared.
    if (!ok) continue;
    EXPECT_EQ(byteLength, row.byteLength) << row.source;
    EXPECT_EQ(isShared, row.isShared) << row.source;
    EXPECT_NE(data, nullptr) << row.source;
  }
  // Small unshared data is moved out of the object first, so the pointer survives collections.
  JSObject* small = Eval("globalThis.s = new Uint8Array([7, 8])");
  uint8_t* data = nullptr;
  size_t byteLength = 0;
  // The global property s keeps the array alive through the collection. Reading 8 afterwards shows
  // that the pointer still works, and the script seeing 9 shows that it addresses the array's own
  // storage and not a copy.
  ASSERT_TRUE(JS::GetBufferSourceBytes(mCx, small, false, false, &data, &byteLength));
  JS::PrepareForFullGC(mCx);
  JS::NonIncrementalGC(mCx, JS::GCOptions::Normal, JS::GCReason::API);
  EXPECT_EQ(data[1], 8);
  data[0] = 9;
  EXPECT_EQ(Run("s[0]"), "9");
}

}  // namespace
}  // namespace js::test

// Typed arrays: the Float16 routine at every half-precision value, element conversion by type,
// copying between every pair of element types, and the constructors, accessors, set and
// subarray as scripts see them, with the errors of detached and out-of-bounds views.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "js/src/builtin/TypedArray.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/TypedArrayObject.h"
#include "js/src/vm/tests/RealmFixture.h"

namespace js {
namespace {

// Comparing bit patterns tells -0 from 0, which compare equal as doubles.
uint64_t Bits(double aValue) {
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  return bits;
}

TEST(Float16, EveryHalfValueRoundTripsThroughDoubleAndFloat) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    double d = Float16ToDouble(uint16_t(h));
    // All five exponent bits set with a nonzero fraction is a NaN: 0x7C01 is one, while 0x7C00 is
    // infinity and takes the exact path below.
    bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF);
    if (nan) {
      EXPECT_TRUE(isnan(d));
      // A NaN's payload and sign need not survive, so only the exponent and the top fraction bit
      // are required.
      EXPECT_EQ(DoubleToFloat16(d) & 0x7E00, 0x7E00) << h;
      continue;
    }
    EXPECT_EQ(DoubleToFloat16(d), h) << std::hex << h;
    // Every half value is exact as a float, so the cast loses nothing and both routines must give
    // back the same bits, 0x8000 for -0 included.
    EXPECT_EQ(FloatToFloat16(float(d)), h) << std::hex << h;
  }
}

// Between two neighbours the midpoint goes to the even one, anything off it to the nearer.
TEST(Float16, HalfwayCasesRoundToEven) {
  // Consecutive bit patterns are neighbouring values, also where the exponent changes. Stopping
  // below 0x7BFF keeps h + 1 at or under the largest finite value, 65504.
  for (uint32_t h = 0; h < 0x7BFF; ++h) {
    double low = Float16ToDouble(uint16_t(h));
    double high = Float16ToDouble(uint16_t(h + 1));
    // The midpoint is exact, as it needs only one significand bit more than a half has. For 0x3C00
    // (1) and 0x3C01 (1 + 2^-10) it is 1 + 2^-11, which goes down to the even 0x3C00; between
    // 0x3C01 and 0x3C02 it goes up to 0x3C02.
    double middle = (low + high) / 2;
    uint16_t even = (h & 1) ? uint16_t(h + 1) : uint16_t(h);
    EXPECT_EQ(DoubleToFloat16(middle), even) << std::hex << h;
    EXPECT_EQ(FloatToFloat16(float(middle)), even) << std::hex << h;
    // One double step off the midpoint must already decide the result. Going through float first
    // would round that step away and make it a tie again, so these lines ask the double routine
    // only.
    EXPECT_EQ(DoubleToFloat16(nextafter(middle, 0.0)), h) << std::hex << h;
    EXPECT_EQ(DoubleToFloat16(nextafter(middle, INFINITY)), h + 1) << std::hex << h;
    EXPECT_EQ(DoubleToFloat16(-middle), 0x8000 | even) << std::hex << h;
  }
  // Past the largest finite value by half a unit: infinity; just below it: the largest.
  EXPECT_EQ(DoubleToFloat16(65520.0), 0x7C00);
  EXPECT_EQ(DoubleToFloat16(nextafter(65520.0, 0.0)), 0x7BFF);
  EXPECT_EQ(DoubleToFloat16(1e300), 0x7C00);
  EXPECT_EQ(DoubleToFloat16(-1e-300), 0x8000);
  // The smallest subnormal is 2^-24, so 2^-25 is a tie between it and 0 and goes to the even 0;
  // the next double above rounds up to 0x0001.
  EXPECT_EQ(DoubleToFloat16(ldexp(1.0, -25)), 0x0000);
  EXPECT_EQ(DoubleToFloat16(nextafter(ldexp(1.0, -25), 1.0)), 0x0001);
}

TEST(ElementConversion, StoredBytesAndValuesReadBack) {
  // 2^53 is a multiple of 2^32, so as an Int32 it wraps to 0. Float32 values above it are 2^30
  // apart, so 2^53 + 2 rounds back to 2^53.
  const double kTwo53 = 9007199254740992.0;
  // Plain integer types truncate and then wrap: 255.5 becomes 255, stored in an Int8 as 0xFF and
  // read back as -1, and NaN and the infinities become 0. Uint8Clamped limits the value to 0 to
  // 255 and rounds with ties to even, so 1.5 and 2.5 both give 2 while 2.5000001 gives 3.
  struct Row {
    Scalar::Type type;
    double input;
    uint64_t storedBits;  // the element's bytes, little-endian, zero-extended
    double readBack;
  } rows[] = {
      {Scalar::Int8, -1, 0xFF, -1},
      {Scalar::Int8, 255.5, 0xFF, -1},
      {Scalar::Int8, 256, 0x00, 0},
      {Scalar::Int8, NAN, 0x00, 0},
      {Scalar::Int8, INFINITY, 0x00, 0},
      {Scalar::Uint8, -1, 0xFF, 255},
      {Scalar::Uint8, 255.5, 0xFF, 255},
      {Scalar::Uint8, 256, 0x00, 0},
      {Scalar::Int16, 32768, 0x8000, -32768},
      {Scalar::Uint16, -1, 0xFFFF, 65535},
      {Scalar::Int32, kTwo53, 0, 0},
      {Scalar::Int32, 2147483648.0, 0x80000000, -2147483648.0},
      {Scalar::Uint32, -1, 0xFFFFFFFF, 4294967295.0},
      {Scalar::Uint32, -INFINITY, 0, 0},
      {Scalar::Uint8Clamped, -1, 0, 0},
      {Scalar::Uint8Clamped, 255.5, 255, 255},
      {Scalar::Uint8Clamped, 256, 255, 255},
      {Scalar::Uint8Clamped, 0.5, 0, 0},
      {Scalar::Uint8Clamped, 1.5, 2, 2},
      {Scalar::Uint8Clamped, 2.5, 2, 2},
      {Scalar::Uint8Clamped, 2.5000001, 3, 3},
      {Scalar::Uint8Clamped, NAN, 0, 0},
      {Scalar::Float32, kTwo53 + 2, 0x5A000000, kTwo53},
      {Scalar::Float32, -0.0, 0x80000000, -0.0},
      {Scalar::Float64, -0.0, 0x8000000000000000ull, -0.0},
      {Scalar::Float16, 255.5, 0x5BFC, 255.5},
      {Scalar::Float16, 256, 0x5C00, 256},
      {Scalar::Float16, -INFINITY, 0xFC00, -INFINITY},
      {Scalar::Float16, -0.0, 0x8000, -0.0},
  };
  for (const Row& row : rows) {
    uint8_t bytes[8] = {};
    ElementValue value;
    value.number = row.input;
    StoreElement(row.type, bytes, value);
    // Only the element's own bytes are copied in, so the high bytes stay 0, as storedBits expects
    // on a little-endian machine.
    uint64_t stored = 0;
    memcpy(&stored, bytes, ScalarByteSize(row.type));
    EXPECT_EQ(stored, row.storedBits) << Scalar::TypeName(row.type) << " " << row.input;
    EXPECT_EQ(Bits(LoadElementAsDouble(row.type, bytes)), Bits(row.readBack))
        << Scalar::TypeName(row.type) << " " << row.input;
  }
}

class TypedArrayTest : public test::RealmTest {
 protected:
  void SetUp() override {
    test::RealmTest::SetUp();
    NewGlobal();
  }
};

// Every pair of element types of one kind, apart and overlapping within one buffer, against
// element-by-element conversion through a double.
TEST_F(TypedArrayTest, CopyBetweenEveryPairOfTypes) {
  const double kSamples[] = {0, -0.0, 1, -1, 127.5, 255, 256, -32769, 65535.75, 1e10, NAN};
  constexpr uint64_t kCount = sizeof kSamples / sizeof kSamples[0];
  for (uint32_t s = 0; s < kTypedArrayTypeCount; ++s) {
    for (uint32_t t = 0; t < kTypedArrayTypeCount; ++t) {
      auto source = Scalar::Type(s);
      auto target = Scalar::Type(t);
      // Number and BigInt elements do not convert into each other, so mixed pairs are left out.
      if (Scalar::IsBigIntType(source) != Scalar::IsBigIntType(target)) continue;
      SCOPED_TRACE(std::string(Scalar::TypeName(source)) + " to " + Scalar::TypeName(target));
      for (bool overlap : {false, true}) {
        // One buffer: the source at its start, the target two bytes in when overlapping.
        uint64_t bytes = kCount * 8 * 3;
        JSObject* proto = GetGlobalObjectHooks().standardPrototype(mCx, kProtoKeyArrayBuffer);
        ArrayBufferObject* buffer = ArrayBufferObject::CreateZeroed(mCx, bytes, proto);
        ASSERT_NE(buffer, nullptr);
        size_t targetSize = ScalarByteSize(target);
        // Overlapping, the offset is 8 rounded up to a multiple of the element size, which is 8
        // for sizes 1, 2, 4 and 8. Apart, it is 11 * 8 + 8 = 96, past the 88 bytes the widest
        // source fills. The furthest target ends at 96 + 88 = 184, inside the buffer's 264.
        uint64_t targetOffset =
            overlap ? targetSize * ((8 + targetSize - 1) / targetSize) : kCount * 8 + 8;
        TypedArrayObject* from = NewTypedArrayOverBuffer(mCx, source, buffer, 0, kCount, nullptr);
        TypedArrayObject* to =
            NewTypedArrayOverBuffer(mCx, target, buffer, targetOffset, kCount, nullptr);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        std::vector<uint8_t> expected(kCount * targetSize);
        for (uint64_t i = 0; i < kCount; ++i) {
          // Both fields are filled because the source type decides which one is stored. The BigInt
          // is -5 for i = 0, to cover a negative value, and large and positive after that,
          // 0x01010101010100FC for i = 1.
          ElementValue value;
          value.number = kSamples[i];
          value.bigint = int64_t(i * 0x0101010101010101ull) - 5;
          StoreElement(source, from->elements() + i * from->bytesPerElement(), value);
        }
        // The expected bytes are worked out before the copy, because an overlapping copy
        // overwrites source elements. Values are read back from the source and not taken from
        // kSamples, as storing has already changed them: 127.5 in an Int8Array is 127.
        for (uint64_t i = 0; i < kCount; ++i) {
          ElementValue value;
          const uint8_t* at = from->elements() + i * from->bytesPerElement();
          if (Scalar::IsBigIntType(source)) {
            // A 64-bit integer may not fit a double exactly, so BigInt elements go across as raw
            // bits.
            memcpy(&value.bigint, at, 8);
          } else {
            value.number = LoadElementAsDouble(source, at);
          }
          StoreElement(target, expected.data() + i * targetSize, value);
        }
        CopyTypedArrayElements(to, 0, from, 0, kCount);
        EXPECT_EQ(memcmp(to->elements(), expected.data(), expected.size()), 0)
            << (overlap ? "overlapping" : "apart");
      }
    }
  }
}

// The expected text is that of the script's result; for a script that throws it is "error: "
// followed by the exception's name and message.
struct ScriptCase {
  const char* script;
  const char* expected;
};

class TypedArrayScriptTest : public TypedArrayTest {
 protected:
  template <size_t N>
  void RunCases(const ScriptCase (&aCases)[N]) {
    // All cases of one table run in the same global, so variables and changes to built-in
    // prototypes carry over to the rows after them.
    for (const ScriptCase& c : aCases) EXPECT_EQ(Run(c.script), c.expected) << c.script;
  }
};

TEST_F(TypedArrayScriptTest, ConstructorsAndTheirErrors) {
  // A byte offset must be a multiple of the element size, and without a length the rest of the
  // buffer must divide evenly. Offset 5 into 4 bytes and offset 1 plus length 4 both overrun but
  // report different errors. Values convert as in a store, so 256 and -1 become 0 and 255 in a
  // Uint8Array, and 0.1 passed through a Float32Array keeps the rounding it got there.
  const ScriptCase cases[] = {
      {"new Int8Array().length", "0"},
      {"new Float64Array(13).buffer.byteLength", "104"},
      {"new Int16Array(new ArrayBuffer(8), 1)",
       "error: RangeError: start offset of Int16Array should be a multiple of 2"},
      {"new Int8Array(new ArrayBuffer(8), 1).length", "7"},
      {"new Int16Array(new ArrayBuffer(7))",
       "error: RangeError: buffer length for Int16Array should be a multiple of 2"},
      {"new Int8Array(new ArrayBuffer(4), 5)",
       "error: RangeError: size of buffer is too small for Int8Array with byteOffset"},
      {"new Int8Array(new ArrayBuffer(4), 1, 4)",
       "error: RangeError: attempting to construct out-of-bounds Int8Array on ArrayBuffer"},
      {"new Int8Array(-1)", "error: RangeError: invalid array length"},
      {"new Int8Array(2 ** 53)", "error: RangeError: invalid array length"},
      {"new Int8Array(0x400000001)", "error: RangeError: invalid array length"},
      {"Int8Array(1)",
       "error: TypeError: calling a builtin typed array constructor without new is forbidden"},
      {"var T = Object.getPrototypeOf(Int8Array); new T()",
       "error: TypeError: cannot directly construct builtin %TypedArray%"},
      {"var T = Object.getPrototypeOf(Int8Array); T()",
       "error: TypeError: cannot directly call builtin %TypedArray%"},
      {"Array.from(new Uint8Array([1, 256, -1, 1.5]))", "1,0,255,1"},
      {"Array.from(new Uint8ClampedArray({length: 3, 0: 300, 1: 1.5, 2: -2}))", "255,2,0"},
      {"Array.from(new Float64Array(new Float32Array([0.1])))", "0.10000000149011612"},
      {"new Int8Array(new BigInt64Array(1))",
       "error: TypeError: BigInt64Array elements are incompatible with Int8Array"},
      {"new BigInt64Array([BigInt(1), BigInt(-1)])[1]", "-1"},
      {"new BigUint64Array([BigInt(-1)])[0]", "18446744073709551615"},
      {"new BigInt64Array([1])", "error: TypeError: can't convert 1 to BigInt"},
      {"Int8Array.BYTES_PER_ELEMENT + Float16Array.prototype.BYTES_PER_ELEMENT", "3"},
      {"Int8Array.length + ':' + Int8Array.name", "3:Int8Array"},
      {"Object.getPrototypeOf(Float16Array.prototype) === "
       "Object.getPrototypeOf(Int8Array).prototype",
       "true"},
      {"Object.prototype.toString.call(new Float16Array(1))", "[object Float16Array]"},
  };
  RunCases(cases);
}

TEST_F(TypedArrayScriptTest, ElementsAreIntegerIndexed) {
  // A key that is the canonical text of a number is taken as an element index even when no such
  // element exists: '-0', '1.5' and 5 on a length of 2 store nothing, add no property and do not
  // reach the prototype. A name such as foo is an ordinary property. Deleting an existing element
  // gives false, a missing one true.
  const ScriptCase cases[] = {
      {"var a = new Int8Array(2); a[5] = 1; a[5]", "undefined"},
      {"var a = new Int8Array(2); a['-0'] = 1; Object.keys(a).join()", "0,1"},
      {"Int8Array.prototype[1] = 'x'; new Int8Array(1)[1]", "undefined"},
      {"var a = new Int8Array(2); a['1.5'] = 3; a['1.5'] + ':' + ('1.5' in a)", "undefined:false"},
      {"var a = new Int8Array(2); a.foo = 3; a.foo", "3"},
      {"var a = new Int8Array(2); delete a[0]", "false"},
      {"var a = new Int8Array(2); delete a[2]", "true"},
      {"var a = new Int8Array(2); Object.defineProperty(a, '0', {value: 9}); a[0]", "9"},
      {"var a = new Int8Array(2); Object.defineProperty(a, '0', {value: 9, writable: false})",
       "error: TypeError: can't redefine non-configurable property 0"},
      {"JSON.stringify(Object.getOwnPropertyDescriptor(new Int8Array([4]), 0))",
       "{\"value\":4,\"writable\":true,\"enumerable\":true,\"configurable\":true}"},
      {"var a = new Float64Array([NaN]); Object.is(a[0], NaN)", "true"},
      {"var a = new Float32Array(1); a[0] = -0; Object.is(a[0], -0)", "true"},
      // A set whose receiver is the typed array further up the chain converts the value once,
      // also for an index out of bounds; another receiver leaves the value unconverted.
      {"var a = new Int32Array(2); var n = 0; var v = { valueOf() { n++; return 7 } }; "
       "Reflect.set(Object.create(a), 100, v, a) + ':' + n + ':' + "
       "Reflect.set(Object.create(a), 1, v, a) + ':' + n + ':' + a[1]",
       "true:1:true:2:7"},
      {"var a = new Int32Array(2); var n = 0; var v = { valueOf() { n++; return 7 } }; "
       "Reflect.set(a, 100, v, {}) + ':' + n",
       "true:0"},
  };
  RunCases(cases);
}

TEST_F(TypedArrayScriptTest, DetachedAndOutOfBoundsViews) {
  // A detached or out-of-bounds view reads as length 0 and offset 0, while set and fill throw. A
  // fixed-length view is out of bounds as soon as part of it is: one over bytes 4 to 8 of a buffer
  // cut to 6 has length 0, not 2. A view made without a length follows the buffer: at offset 2,
  // growing to 12 bytes gives 10 elements.
  const ScriptCase cases[] = {
      {"var b = new ArrayBuffer(8); var a = new Int8Array(b); b.transfer(); "
       "[a.length, a.byteLength, a.byteOffset, a[0]].join()",
       "0,0,0,"},
      {"var b = new ArrayBuffer(8); var a = new Int8Array(b); b.transfer(); a.set([1])",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      {"var b = new ArrayBuffer(8, {maxByteLength: 16}); var a = new Int8Array(b, 4, 4); "
       "b.resize(6); [a.length, a.byteOffset].join()",
       "0,0"},
      {"var b = new ArrayBuffer(8, {maxByteLength: 16}); var a = new Int8Array(b, 4, 4); "
       "b.resize(6); a.set([1])",
       "error: TypeError: attempting to access outside the bounds of resized ArrayBuffer"},
      {"var b = new ArrayBuffer(8, {maxByteLength: 16}); var a = new Int8Array(b, 2); "
       "b.resize(12); a.length",
       "10"},
      // The conversion of the value detaches the buffer: the store is dropped, not made.
      {"var b = new ArrayBuffer(8); var a = new Int8Array(b); "
       "a[0] = {valueOf() { b.transfer(); return 1; }}; a.length",
       "0"},
      // A length-tracking view asks for no length: a buffer shrunk to its offset leaves it
      // in bounds with length 0, one shrunk below its offset puts it out of bounds.
      {"var b = new ArrayBuffer(3, {maxByteLength: 5}); var a = new Int8Array(b); b.resize(0); "
       "[a.length, a.byteOffset, a.values().next().done, new DataView(b).byteLength].join()",
       "0,0,true,0"},
      {"var b = new ArrayBuffer(4, {maxByteLength: 8}); var d = new DataView(b); b.resize(0); "
       "d.byteLength",
       "0"},
      {"var b = new ArrayBuffer(6, {maxByteLength: 8}); var a = new Int8Array(b, 2); b.resize(2); "
       "[a.length, a.byteOffset].join()",
       "0,2"},
      {"var b = new ArrayBuffer(6, {maxByteLength: 8}); var a = new Int8Array(b, 2); b.resize(1); "
       "a.fill(0)",
       "error: TypeError: attempting to access outside the bounds of resized ArrayBuffer"},
      // with() copies the length read before the value's conversion grew the buffer.
      {"var b = new ArrayBuffer(0, {maxByteLength: 2}); var a = new Int8Array(b); "
       "var r = a.with(0, {valueOf() { b.resize(2); return 5; }}); [r.length, a[0]].join()",
       "0,0"},
      // set re-reads the length after the source's user code shrinks the buffer.
      {"var b = new ArrayBuffer(4, {maxByteLength: 8}); var a = new Int8Array(b); "
       "a.set({length: 4, get 0() { b.resize(1); return 7; }, 1: 8, 2: 9, 3: 10}); "
       "Array.from(a).join()",
       "7"},
  };
  RunCases(cases);
}

// Three answers are possible: the index itself, kInvalid for number text that is no valid index,
// and nullopt for an ordinary property name. Text counts as numeric only if converting it to a
// number and back gives the same text: 1.0 comes back as 1, so it is a name, while 1e+21 comes
// back unchanged. 2^53 prints as itself but is past the largest index, 2^53 - 1; 9007199254740993
// rounds to 2^53 and comes back different.
TEST(CanonicalNumericIndex, LatinAndTwoByteTextsAgree) {
  constexpr uint64_t kInvalid = kInvalidCanonicalIndex;
  struct Row {
    const char* text;
    std::optional<uint64_t> expected;
  } rows[] = {
      {"0", 0},
      {"42", 42},
      {"007", std::nullopt},
      {"-0", kInvalid},
      {"-5", kInvalid},
      {"1.5", kInvalid},
      {"-0.5", kInvalid},
      {"0.5", kInvalid},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1e+21", kInvalid},
      {"1e-7", kInvalid},
      {"9007199254740991", 9007199254740991ull},
      {"9007199254740992", kInvalid},
      {"9007199254740993", std::nullopt},
      {"NaN", kInvalid},
      {"Infinity", kInvalid},
      {"-Infinity", kInvalid},
      {"-", std::nullopt},
      {"-NaN", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"Info", std::nullopt},
      {"12345678901234567890123456789012345", std::nullopt},
  };
  for (const Row& row : rows) {
    size_t length = strlen(row.text);
    // Every text is ASCII, so widening each char gives the same characters as two-byte text, and
    // both overloads must agree on each row.
    std::u16string wide(row.text, row.text + length);
    EXPECT_EQ(CanonicalNumericIndexFromChars(reinterpret_cast<const uint8_t*>(row.text), length),
              row.expected)
        << row.text;
    EXPECT_EQ(CanonicalNumericIndexFromChars(wide.data(), length), row.expected) << row.text;
  }
}

class TypedArrayQueryTest : public TypedArrayTest {
 protected:
  // The value of a script expression, kept alive as a global.
  JS::Value Value(const char* aScript) {
    // The script ends in 1 so that Run returns a known text if the expression succeeded; the value
    // itself is then read from the global. A later call overwrites __q, which then no longer keeps
    // the earlier value alive.
    EXPECT_EQ(Run(std::string("globalThis.__q = (") + aScript + "); 1"), "1");
    NativeObject* global = CurrentGlobal(mCx);
    JS::Value result;
    EXPECT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global),
                                  AtomToPropertyKey(Atomize(mCx, "__q", 3)), &result));
    return result;
  }
};

TEST_F(TypedArrayQueryTest, ConstructorsAreToldApartByTheirNative) {
  // Order matters: each name's index is its Scalar::Type, so Uint8ClampedArray comes after
  // Float64Array, and Float16Array is last.
  const char* const kNames[kTypedArrayTypeCount] = {
      "Int8Array",         "Uint8Array",    "Int16Array",     "Uint16Array",
      "Int32Array",        "Uint32Array",   "Float32Array",   "Float64Array",
      "Uint8ClampedArray", "BigInt64Array", "BigUint64Array", "Float16Array"};
  for (uint32_t type = 0; type < kTypedArrayTypeCount; ++type) {
    JS::Value ctor = Value(kNames[type]);
    ASSERT_TRUE(ctor.IsObject());
    EXPECT_EQ(ElementTypeOfTypedArrayConstructor(ctor.ToObjectOrNull()), Scalar::Type(type));
    for (uint32_t other = 0; other < kTypedArrayTypeCount; ++other) {
      EXPECT_EQ(IsTypedArrayConstructorFor(ctor, Scalar::Type(other)), other == type)
          << kNames[type] << " " << other;
    }
    EXPECT_EQ(FunctionNative(ctor.ToObjectOrNull()),
              TypedArrayConstructorNativeFor(Scalar::Type(type)));
  }
  // Another realm's constructor has the same native.
  NewGlobal();
  EXPECT_TRUE(IsTypedArrayConstructorFor(Value("Float16Array"), Scalar::Float16));
  // Being related to Int8Array is not enough: its bound version, a subclass and its abstract
  // parent are all turned down, with MaxTypedArrayViewType as the answer for no element type.
  const char* const kOthers[] = {"Array", "(function () {})", "Int8Array.bind(null)",
                                 "Object.getPrototypeOf(Int8Array)", "class extends Int8Array {}"};
  for (const char* other : kOthers) {
    JS::Value function = Value(other);
    EXPECT_EQ(ElementTypeOfTypedArrayConstructor(function.ToObjectOrNull()),
              Scalar::MaxTypedArrayViewType)
        << other;
    EXPECT_FALSE(IsTypedArrayConstructorFor(function, Scalar::Int8)) << other;
  }
  EXPECT_FALSE(IsTypedArrayConstructorFor(JS::Int32Value(1), Scalar::Int8));
  // The type must be a real one even when the value, here not an object, would settle the answer
  // alone. Each death check runs in a child process, so the test goes on after it.
  EXPECT_DEATH((void)IsTypedArrayConstructorFor(JS::Int32Value(1), Scalar::MaxTypedArrayViewType),
               "unexpected typed array type");
  EXPECT_DEATH((void)TypedArrayConstructorNativeFor(Scalar::MaxTypedArrayViewType),
               "unexpected typed array type");
}

TEST_F(TypedArrayQueryTest, TemplatesAreTenuredAndHoldNoBuffer) {
  struct Row {
    const char* name;
    TypedArrayObject* (*make)(JSContext*);
    TypedArrayFamily family;
    Scalar::Type type;
    uint64_t length;
  } rows[] = {
      {"fixed Float64 12",
       [](JSContext* aCx) { return NewFixedLengthTypedArrayTemplate(aCx, Scalar::Float64, 12); },
       TypedArrayFamily::FixedLength, Scalar::Float64, 12},
      {"fixed Int8 0",
       [](JSContext* aCx) { return NewFixedLengthTypedArrayTemplate(aCx, Scalar::Int8, 0); },
       TypedArrayFamily::FixedLength, Scalar::Int8, 0},
      {"resizable Uint16",
       [](JSContext* aCx) { return NewResizableTypedArrayTemplate(aCx, Scalar::Uint16); },
       TypedArrayFamily::Resizable, Scalar::Uint16, 0},
      {"immutable BigInt64",
       [](JSContext* aCx) { return NewImmutableTypedArrayTemplate(aCx, Scalar::BigInt64); },
       TypedArrayFamily::Immutable, Scalar::BigInt64, 0},
  };
  for (const Row& row : rows) {
    TypedArrayObject* made = row.make(mCx);
    ASSERT_NE(made, nullptr) << row.name;
    EXPECT_FALSE(gc::IsInsideNursery(made)) << row.name;
    EXPECT_EQ(made->getClass(), TypedArrayClassFor(row.family, row.type)) << row.name;
    // The boolean false in the buffer slot marks a view with no buffer object. The data pointer is
    // null as well, even when the length slot says 12.
    EXPECT_EQ(made->getSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT), JS::BooleanValue(false));
    EXPECT_EQ(made->lengthSlot(), row.length) << row.name;
    EXPECT_EQ(made->byteOffsetSlot(), 0u) << row.name;
    EXPECT_EQ(made->dataPointerEither(), nullptr) << row.name;
    // Prototype keys follow Scalar::Type order starting from Int8Array, so adding the type gives
    // the key.
    EXPECT_EQ(made->staticPrototype(),
              GetGlobalObjectHooks().standardPrototype(mCx, kProtoKeyInt8Array + row.type))
        << row.name;
    if (row.family == TypedArrayFamily::Resizable) {
      EXPECT_FALSE(made->isAutoLength());
      EXPECT_EQ(made->initialLength(), 0u);
    }
  }
}

TEST_F(TypedArrayQueryTest, AccessorBodies) {
  // The view has offset 4 and no length, so cutting the buffer to 2 bytes leaves it out of bounds.
  // The function wrapper makes this one expression, as Value needs, and keeps r and v out of the
  // global.
  const char* kShrunk =
      "(() => { var r = new ArrayBuffer(8, {maxByteLength: 8}); var v = new Int8Array(r, 4); "
      "r.resize(2); return v; })()";
  // Three Float64 elements take 3 * 8 = 24 bytes; an Int16Array from byte 2 of 8 has (8 - 2) / 2 =
  // 3 elements.
  struct Row {
    const char* source;
    TypedArrayNative impl;
    const char* expected;
  } rows[] = {
      {"new Float64Array(3)", TypedArrayByteLengthGetterImpl, "24"},
      {"new Int16Array(new ArrayBuffer(8), 2)", TypedArrayByteOffsetGetterImpl, "2"},
      {"new Int16Array(new ArrayBuffer(8), 2)", TypedArrayLengthGetterImpl, "3"},
      // Shrunk below the view's offset: every count reads 0.
      {kShrunk, TypedArrayByteOffsetGetterImpl, "0"},
      {kShrunk, TypedArrayLengthGetterImpl, "0"},
      {kShrunk, TypedArrayByteLengthGetterImpl, "0"},
  };
  for (const Row& row : rows) {
    JS::Value view = Value(row.source);
    ASSERT_TRUE(IsTypedArrayValue(view)) << row.source;
    // The getter bodies take the this value in vp[1] and leave their result in vp[0]. They are
    // called directly here, so the receiver is first confirmed to be a typed array.
    JS::Value vp[2] = {JS::UndefinedValue(), view};
    ASSERT_TRUE(row.impl(mCx, 0, vp));
    JSString* text = ConvertValueToString(mCx, vp[0]);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(StringToUtf8(text), row.expected) << row.source;
  }
  EXPECT_FALSE(IsTypedArrayValue(Value("new DataView(new ArrayBuffer(1))")));
  EXPECT_FALSE(IsTypedArrayValue(JS::Int32Value(3)));
  JS::Value view = Value("globalThis.t = new Uint8Array(2)");
  JS::Value vp[2] = {JS::UndefinedValue(), view};
  ASSERT_TRUE(TypedArrayBufferGetterImpl(mCx, 0, vp));
  EXPECT_TRUE(IsArrayBuffer(vp[0].ToObjectOrNull()));
  // The && passes the length on only if both reads gave the same buffer object; otherwise the text
  // would be false.
  EXPECT_EQ(Run("t.buffer === t.buffer && t.buffer.byteLength"), "2");
}

// The stored-value searches against a plain loop of strict equality (SameValueZero for
// includes), at every length up to 64 and every offset into the buffer, over values that test
// the conversions: fractions, out-of-range integers, -0 and NaN.
TEST_F(TypedArrayScriptTest, SearchesAgreeWithThePlainLoop) {
  // Each view starts off elements into its buffer, which shifts where its data begins. Elements
  // are picked by (i * 5 + off) % 7, and as 5 and 7 share no factor, seven neighbours cover all
  // seven values. The test v !== v is true only for NaN, so the reference lets includes find NaN
  // but not indexOf. A mismatch is recorded as type, length, offset and probe; the first five are
  // shown.
  EXPECT_EQ(Run("var bad = []; "
                "for (const T of [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, "
                "Uint16Array, Int32Array, Uint32Array, Float32Array, Float64Array, "
                "Float16Array]) { "
                "  const probes = [0, -0, 1, -1, 255, 256, 1.5, 2 ** 31, -(2 ** 31), NaN, 7]; "
                "  for (let len = 0; len <= 64; ++len) { "
                "    for (let off = 0; off < 8; ++off) { "
                "      const a = new T(new ArrayBuffer((len + off) * T.BYTES_PER_ELEMENT), "
                "                      off * T.BYTES_PER_ELEMENT, len); "
                "      for (let i = 0; i < len; ++i) a[i] = [0, 1, -1, 255, 1.5, NaN, 7][(i * 5 + "
                "off) % 7]; "
                "      for (const v of probes) { "
                "        let first = -1, has = false; "
                "        for (let i = 0; i < len; ++i) { "
                "          if (first < 0 && a[i] === v) first = i; "
                "          if (a[i] === v || (v !== v && a[i] !== a[i])) has = true; "
                "        } "
                "        if (a.indexOf(v) !== first || a.includes(v) !== has) "
                "          bad.push(T.name + ' ' + len + ' ' + off + ' ' + v); "
                "      } "
                "    } "
                "  } "
                "}; "
                "bad.slice(0, 5).join(' | ') || 'none'"),
            "none");
}

TEST_F(TypedArrayScriptTest, TransferredBuffersHaveTheRealmsPrototype) {
  // A transfer keeps the kind of buffer: a fixed one grown from 4 to 6 bytes stays fixed, and a
  // resizable one cut to 2 keeps its maximum of 8. transferToFixedLength drops the resizability.
  const ScriptCase cases[] = {
      {"var t = new ArrayBuffer(4).transfer(6); "
       "[Object.getPrototypeOf(t) === ArrayBuffer.prototype, t.byteLength, t.resizable].join()",
       "true,6,false"},
      {"var t = new ArrayBuffer(4, {maxByteLength: 8}).transfer(2); "
       "[t.byteLength, t.maxByteLength, t.resizable].join()",
       "2,8,true"},
      {"var t = new ArrayBuffer(4, {maxByteLength: 8}).transferToFixedLength(); "
       "[Object.getPrototypeOf(t) === ArrayBuffer.prototype, t.byteLength, t.resizable].join()",
       "true,4,false"},
  };
  RunCases(cases);
}

TEST_F(TypedArrayScriptTest, IterationTakesTheViewsLength) {
  // In the growing case one step is taken at length 4, and n starts at 1 for it; after the resize
  // to 8 the loop adds the other 7. The own length property of 1 changes nothing.
  const ScriptCase cases[] = {
      {"var a = new Uint8Array([1, 2, 3]); [[...a].join(), [...a.keys()].join(), "
       "JSON.stringify([...a.entries()]), a[Symbol.iterator] === a.values].join(' ')",
       "1,2,3 0,1,2 [[0,1],[1,2],[2,3]] true"},
      // The iterator reads the length anew each step, from the view and not a "length" property.
      {"var b = new ArrayBuffer(4, {maxByteLength: 8}); var a = new Int8Array(b); "
       "Object.defineProperty(a, 'length', {value: 1}); var it = a.values(); it.next(); "
       "b.resize(8); var n = 1; while (!it.next().done) n++; n",
       "8"},
      {"var b = new ArrayBuffer(4); var a = new Int8Array(b); var it = a.values(); it.next(); "
       "b.transfer(); it.next()",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      {"Uint8Array.prototype.keys.call([1, 2])",
       "error: TypeError: TypedArray keys called on incompatible Array"},
  };
  RunCases(cases);
}

TEST_F(TypedArrayScriptTest, SetAndSubarray) {
  // A set within one buffer must act as if the source were copied first: shifting 1,2,3 up by one
  // gives 1,1,2,3, where a plain forward loop would spread the 1. In the mixed-type row the source
  // bytes 2 and 3 become 16-bit elements, stored low byte first. The end -1 counts from the
  // length, so subarray(1, -1) of four elements has two. In the detaching row the offset is 2 + 1
  // = 3.
  const ScriptCase cases[] = {
      {"var a = new Uint8Array([1, 2, 3, 4]); a.set(a.subarray(0, 3), 1); Array.from(a).join()",
       "1,1,2,3"},
      {"var a = new Uint16Array(new Uint8Array([1, 2, 3, 4]).buffer); var b = new "
       "Uint8Array(a.buffer, 1, 2); a.set(b); Array.from(new Uint8Array(a.buffer)).join()",
       "2,0,3,0"},
      {"new Int8Array(2).set([1, 2, 3])", "error: RangeError: invalid or out-of-range index"},
      {"new Int8Array(2).set([1], -1)", "error: RangeError: invalid or out-of-range index"},
      {"var s = new Int8Array([1, 2, 3, 4]).subarray(1, -1); [s.length, s.byteOffset, s[0]].join()",
       "2,1,2"},
      // The byte offset handed to the species constructor is the view's own, even when the
      // end's conversion detaches the buffer.
      {"var b = new ArrayBuffer(8); var a = new Int8Array(b, 2, 4); var seen; "
       "a.constructor = {[Symbol.species]: function(buf, off) { seen = off; "
       "return new Int8Array(0); }}; "
       "a.subarray(1, {valueOf() { b.transfer(); return 0; }}); seen",
       "3"},
      // The species path: a constructor whose species getter is not the built-in one.
      {"var a = new Int8Array(4); var C = function() { return {}; }; "
       "a.constructor = {}; Object.getOwnPropertySymbols(Object.getPrototypeOf(Int8Array))"
       ".forEach(function(s) { a.constructor[s] = C; }); a.subarray(1)",
       "error: TypeError: constructor didn't return TypedArray object"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace js

namespace js {
namespace {

// A success reads as the decoded bytes, a bar and the count of input characters consumed, as in
// foob|8. A failure shows only the error's number, so bytes decoded before it are not compared.
std::string DecodedText(const base64::DecodeResult& aResult) {
  if (aResult.error != base64::DecodeError::None)
    return "error " + std::to_string(int(aResult.error));
  return std::string(aResult.bytes.begin(), aResult.bytes.end()) + "|" +
         std::to_string(aResult.read);
}

base64::DecodeResult DecodeAscii(const char* aText, base64::LastChunk aLastChunk,
                                 base64::Alphabet aAlphabet = base64::Alphabet::Base64,
                                 size_t aMax = SIZE_MAX) {
  return base64::Decode(reinterpret_cast<const Latin1Char*>(aText), strlen(aText), aAlphabet,
                        aLastChunk, aMax);
}

// RFC 4648's vectors with and without padding, and the three last-chunk modes.
TEST(Base64, VectorsAndLastChunkHandling) {
  using LC = base64::LastChunk;
  // The partial chunk Yg tells the modes apart: Loose decodes it, Strict refuses it, and
  // StopBeforePartial leaves it unread and reports 4 characters. In Yh== the h carries 100001,
  // whose last four bits go beyond the decoded byte; Strict wants them to be 0, Loose drops them.
  // Whitespace is skipped but counted, which makes 13 in the spaced row.
  struct Row {
    const char* input;
    LC mode;
    const char* expected;
  } rows[] = {
      {"", LC::Strict, "|0"},
      {"Zg==", LC::Strict, "f|4"},
      {"Zm8=", LC::Strict, "fo|4"},
      {"Zm9v", LC::Strict, "foo|4"},
      {"Zm9vYg==", LC::Strict, "foob|8"},
      {"Zm9vYmE=", LC::Strict, "fooba|8"},
      {"Zm9vYmFy", LC::Strict, "foobar|8"},
      {"Zm9vYg", LC::Loose, "foob|6"},
      {"Zm9vYg", LC::Strict, "error 3"},
      {"Zm9vYg", LC::StopBeforePartial, "foo|4"},
      {"Zm9vYg=", LC::Loose, "error 4"},
      {"Zm9vYg=", LC::StopBeforePartial, "foo|4"},
      {"Z", LC::Loose, "error 3"},
      {" Zm 9v\tYg ==\n", LC::Strict, "foob|13"},
      {"Zm9vYh==", LC::Strict, "error 5"},
      {"Zm9vYh==", LC::Loose, "foob|8"},
      {"Zg==x", LC::Loose, "error 2"},
      {"Zm$v", LC::Loose, "error 1"},
      {"=", LC::Loose, "error 3"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DecodedText(DecodeAscii(row.input, row.mode)), row.expected) << row.input;
  }
  // The characters stand for 62, 63 and 60, or 111110 111111 111100: the first 16 bits are fb ff
  // and the last two are spare. The next line shows that + is not part of the url alphabet.
  EXPECT_EQ(DecodedText(DecodeAscii("-_8", LC::Loose, base64::Alphabet::Base64Url)), "\xfb\xff|3");
  EXPECT_EQ(DecodedText(DecodeAscii("+/8", LC::Loose, base64::Alphabet::Base64Url)), "error 1");
  // A limit stops before a chunk that would not fit whole.
  EXPECT_EQ(DecodedText(DecodeAscii("Zm9vYmFy", LC::Loose, base64::Alphabet::Base64, 4)), "foo|4");
  const char16_t wide[] = u"Zm9v\u00e9";
  EXPECT_EQ(DecodedText(base64::Decode(wide, 5, base64::Alphabet::Base64, LC::Loose, SIZE_MAX)),
            "error 1");
}

}  // namespace
}  // namespace js

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize);

namespace js {
namespace {

// The fuzz target's body (decoder against a plain reference, stopping on a difference) over
// inputs biased towards base64 and hex text, every option byte included.
TEST(Base64, DecodersAgreeWithTheReferenceOnGeneratedInputs) {
  const char kUnits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_= \n=$";
  // A fixed start value makes every run generate the same inputs, so a failure can be repeated.
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a generator that wraps at 2^64 repeat after few steps, so the top 31 bits
    // are used.
    return uint32_t(state >> 33);
  };
  for (int n = 0; n < 100000; ++n) {
    uint8_t input[24];
    // Lengths run from 1 to 23, so the first byte is always present and the 24-byte buffer is not
    // overrun.
    size_t length = 1 + next() % 23;
    input[0] = uint8_t(next());
    for (size_t i = 1; i < length; ++i) {
      // About three bytes in four come from kUnits and the rest are arbitrary; subtracting 1 keeps
      // the string's terminator out of the choice.
      input[i] = next() % 4 ? uint8_t(kUnits[next() % (sizeof kUnits - 1)]) : uint8_t(next());
    }
    LLVMFuzzerTestOneInput(input, length);
  }
}

TEST_F(TypedArrayScriptTest, Base64AndHexMethods) {
  // The first chunk of Zm9vYmFy decodes to 3 bytes, which do not fit in 2, so setFromBase64 reads
  // and writes nothing instead of splitting it. setFromHex goes pair by pair, so 01 and 02 are in
  // place when zz fails. Uint8ClampedArray and Int8Array lack these methods, and the two typeof
  // results join into one word.
  const ScriptCase cases[] = {
      {"new Uint8Array([102, 111, 111, 98]).toBase64()", "Zm9vYg=="},
      {"new Uint8Array([251, 255]).toBase64({alphabet: 'base64url', omitPadding: true})", "-_8"},
      {"new Uint8Array([1, 171]).toHex()", "01ab"},
      {"Uint8Array.fromHex('01aB').join()", "1,171"},
      {"Uint8Array.fromHex('0g')", "error: SyntaxError: 'g' is not a valid hex-digit"},
      {"Uint8Array.fromHex('012')",
       "error: SyntaxError: hex-string must have an even number of characters"},
      {"Uint8Array.fromBase64('Zm9v$')", "error: SyntaxError: '$' is not a valid base64 character"},
      {"Uint8Array.fromBase64('Zg', {lastChunkHandling: 'strict'})",
       "error: SyntaxError: unexpected incomplete base64 chunk"},
      {"Uint8Array.fromBase64('Zg', {alphabet: 'other'})",
       "error: TypeError: \"alphabet\" option must be one of \"base64\" or \"base64url\""},
      {"var t = new Uint8Array(2); var r = t.setFromBase64('Zm9vYmFy'); "
       "r.read + ':' + r.written + ':' + t.join()",
       "0:0:0,0"},
      // The pairs before a bad digit stay written.
      {"var t = new Uint8Array(4); try { t.setFromHex('0102zz') } catch (e) {}; t.join()",
       "1,2,0,0"},
      {"typeof Uint8ClampedArray.fromBase64 + typeof Int8Array.prototype.toHex",
       "undefinedundefined"},
  };
  RunCases(cases);
}

// Sorting, searching and the species-built results.
TEST_F(TypedArrayScriptTest, MethodsOverElements) {
  // Default sorting is numeric, with -0 before 0 and NaN last; join prints both zeros as 0, so a
  // separate row uses Object.is. In the detaching comparator n++ is 0 only on the first call, so
  // the buffer is transferred once. In the species row the result starts at byte 16, element 2 of
  // the same buffer: copying elements 1 to 3 upwards writes 20 to element 2, then reads that 20
  // again for elements 3 and 4.
  const ScriptCase cases[] = {
      {"new Float64Array([3, NaN, 0, -0, -1]).sort().join()", "-1,0,0,3,NaN"},
      {"Object.is(new Float32Array([0, -0]).sort()[0], -0)", "true"},
      {"new Int8Array([3, 1, 2]).sort(function(a, b) { return b - a }).join()", "3,2,1"},
      // A comparator that detaches the buffer: the sorted copy is not written back.
      {"var b = new ArrayBuffer(4); var a = new Int8Array(b); a.set([4, 3, 2, 1]); var n = 0; "
       "a.sort(function(x, y) { return (n++ || b.transfer()), x - y }).length",
       "0"},
      {"[new Float64Array([NaN]).includes(NaN), new Float64Array([NaN]).indexOf(NaN)].join()",
       "true,-1"},
      {"new Int8Array([1, 2, 1]).lastIndexOf(1) + new Int8Array([1, 2, 1]).indexOf(2, -2)", "3"},
      {"new Uint8Array([1, 2, 3]).join('')", "123"},
      {"new Uint8Array([1, 2, 3, 4, 5]).copyWithin(0, 3).join()", "4,5,3,4,5"},
      {"new Uint8Array([1, 2, 3, 4, 5]).copyWithin(2, 0).join()", "1,2,1,2,3"},
      {"new Int16Array([1, 2, 3]).fill(-1, 1).join()", "1,-1,-1"},
      {"new Int8Array([1, 2, 3]).reverse().join() + '/' + new Int8Array([1, 2]).toReversed()",
       "3,2,1/2,1"},
      {"new Int8Array([1, 2, 3]).with(-1, 9).join()", "1,2,9"},
      {"new Int8Array([1, 2, 3]).with(3, 9)", "error: RangeError: invalid or out-of-range index"},
      {"new Int8Array([1, 2, 3, 4]).slice(1, 3).join()", "2,3"},
      // A species result over the same buffer, ahead of the source: copied upwards byte by byte.
      {"var a = new Float64Array([10, 20, 30, 40, 50, 60]); "
       "a.constructor = { [Symbol.species]: function(n) { return new Float64Array(a.buffer, 16) } "
       "};"
       " a.slice(1, 4); a.join()",
       "10,20,20,20,20,60"},
      {"new Int8Array([1, 2, 3, 4]).filter(function(x) { return x % 2 }).join()", "1,3"},
      {"new Int8Array([1, 2, 3]).reduceRight(function(a, x) { return a + x }, '')", "321"},
      {"new Int8Array([1, 2, 3]).at(-1)", "3"},
      {"new Float64Array(0).toSorted().length + new Int8Array(1).toSorted().length", "1"},
      {"Number.prototype.toLocaleString = function() { return 'n' + this; }; "
       "new Int8Array([1, 2]).toLocaleString()",
       "n1,n2"},
      {"Int8Array.prototype.toLocaleString.call([1])",
       "error: TypeError: TypedArray toLocaleString called on incompatible Array"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace js

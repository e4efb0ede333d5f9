// DataView as scripts see it: every getter and setter in both byte orders over byte patterns,
// the bounds at the last byte and one past it, index conversion errors, views tracking
// resizable and growable buffers, shared memory and the constructor's checks.
#include <gtest/gtest.h>

#include <string>

#include "js/src/builtin/DataViewObject.h"
#include "js/src/vm/tests/SharedMemoryRealmFixture.h"

namespace js {
namespace {

using test::ScriptCase;
using DataViewTest = test::SharedMemoryRealmTest;

// A view over the given bytes, read with the getter in both orders.
TEST_F(DataViewTest, GettersInBothByteOrders) {
  // One byte pattern per row with the text a script sees in each order. For 0x12, 0x34 the
  // big-endian value is 0x1234 = 4660 and the little-endian one 0x3412 = 13330. Patterns such as
  // 0xFF, 0x7F also check the sign: 0xFF7F is -129, but 0x7FFF is 32767. The half floats read
  // backwards land on subnormals, where 0x003C is 60 * 2^-24.
  struct {
    const char* bytes;
    const char* getter;
    const char* bigEndian;
    const char* littleEndian;
  } cases[] = {
      {"0xFF", "getInt8", "-1", "-1"},
      {"0xFF", "getUint8", "255", "255"},
      {"0x12, 0x34", "getInt16", "4660", "13330"},
      {"0xFF, 0x7F", "getInt16", "-129", "32767"},
      {"0x80, 0x01", "getUint16", "32769", "384"},
      {"0xFF, 0xFF, 0xFF, 0xFF", "getUint32", "4294967295", "4294967295"},
      {"0xFF, 0xFF, 0xFF, 0xFF", "getInt32", "-1", "-1"},
      {"0x00, 0x00, 0x00, 0x80", "getUint32", "128", "2147483648"},
      {"0x3C, 0x00", "getFloat16", "1", "0.0000035762786865234375"},
      {"0x7C, 0x00", "getFloat16", "Infinity", "0.0000073909759521484375"},
      {"0x3F, 0x80, 0x00, 0x00", "getFloat32", "1", "4.600602988224807e-41"},
      {"0x7F, 0xC0, 0x00, 0x01", "getFloat32", "NaN", "2.3647996190492675e-38"},
      {"0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18", "getFloat64", "3.141592653589793",
       "3.207375630676366e-192"},
      {"0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE", "getBigInt64", "-2",
       "-72057594037927937"},
      {"0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE", "getBigUint64", "18446744073709551614",
       "18374686479671623679"},
  };
  for (const auto& c : cases) {
    // The script is rebuilt for each run, so no view or buffer is carried over between rows.
    std::string view = std::string("var v = new DataView(new Uint8Array([") + c.bytes +
                       "]).buffer); ";
    std::string getter = std::string("v.") + c.getter;
    // Leaving out the order argument must mean big-endian, the same as an explicit false below.
    // String() gives BigInts and numbers one textual form to compare.
    EXPECT_EQ(Run(view + "String(" + getter + "(0))"), c.bigEndian) << c.bytes << " " << c.getter;
    EXPECT_EQ(Run(view + "String(" + getter + "(0, false))"), c.bigEndian) << c.getter;
    EXPECT_EQ(Run(view + "String(" + getter + "(0, true))"), c.littleEndian) << c.getter;
  }
}

// Each setter writes what the matching getter reads back, and the bytes in the asked order.
TEST_F(DataViewTest, SettersStoreBytesInTheAskedOrder) {
  // Values out of range wrap and don't clamp: 257 as a byte is 1, and 2 ** 64 + 3 as a 64-bit
  // BigInt is 3. Half floats round to nearest with ties to even, so 65520, midway between the
  // largest finite value 65504 and 65536, becomes Infinity, and 1.00048828125, midway between 1
  // and its successor, goes back to 1 (0x3c00). Numbers and BigInts are not converted into each
  // other; both mixed rows throw a TypeError.
  const ScriptCase cases[] = {
      {"var v = new DataView(new ArrayBuffer(2)); v.setInt16(0, -2); "
       "Array.from(new Uint8Array(v.buffer)).join()",
       "255,254"},
      {"var v = new DataView(new ArrayBuffer(2)); v.setUint16(0, 0x1234, true); "
       "Array.from(new Uint8Array(v.buffer)).join()",
       "52,18"},
      {"var v = new DataView(new ArrayBuffer(4)); v.setUint32(0, 4294967295); v.getInt32(0)",
       "-1"},
      {"var v = new DataView(new ArrayBuffer(4)); v.setInt32(0, 2 ** 32 + 5); v.getUint32(0)",
       "5"},
      {"var v = new DataView(new ArrayBuffer(1)); v.setUint8(0, 257); v.getInt8(0)", "1"},
      {"var v = new DataView(new ArrayBuffer(2)); v.setFloat16(0, 65520); v.getFloat16(0)",
       "Infinity"},
      {"var v = new DataView(new ArrayBuffer(2)); v.setFloat16(0, 1.00048828125); "
       "v.getUint16(0).toString(16)",
       "3c00"},
      {"var v = new DataView(new ArrayBuffer(4)); v.setFloat32(0, 0.1, true); "
       "v.getFloat32(0, true)",
       "0.10000000149011612"},
      {"var v = new DataView(new ArrayBuffer(8)); v.setFloat64(0, -0); Object.is(v.getFloat64(0), "
       "-0)",
       "true"},
      {"var v = new DataView(new ArrayBuffer(8)); v.setBigInt64(0, -1n); v.getBigUint64(0)",
       "18446744073709551615"},
      {"var v = new DataView(new ArrayBuffer(8)); v.setBigUint64(0, 2n ** 64n + 3n, true); "
       "v.getBigInt64(0, true)",
       "3"},
      {"new DataView(new ArrayBuffer(8)).setBigInt64(0, 1)",
       "error: TypeError: can't convert 1 to BigInt"},
      {"new DataView(new ArrayBuffer(8)).setFloat64(0, 1n)",
       "error: TypeError: can't convert BigInt to number"},
      {"String(new DataView(new ArrayBuffer(8)).setInt8(0))", "undefined"},
  };
  // A case pairs a script with the text of its result; a thrown error appears as "error: "
  // followed by its name and message.
  RunCases(cases);
}

// Two different RangeErrors are kept apart: an argument that can't be an index at all, and a good
// index whose element doesn't fit into the view.
TEST_F(DataViewTest, BoundsAndIndexErrors) {
  // An access needs offset + element size to stay within the view: getInt32(1) would end at 5 in a
  // view of 4 bytes, while getUint8(3) reads the last one. The limit is the view's and not the
  // buffer's, so a 2-byte view at offset 4 of 8 bytes refuses setInt16(1). An index is truncated,
  // 1.5 to 1, but -1 and 2 ** 53 are rejected before the view's length matters.
  const ScriptCase cases[] = {
      {"new DataView(new ArrayBuffer(4)).getInt32(0)", "0"},
      {"new DataView(new ArrayBuffer(4)).getInt32(1)",
       "error: RangeError: offset is outside the bounds of the DataView"},
      {"new DataView(new ArrayBuffer(4)).getUint8(3)", "0"},
      {"new DataView(new ArrayBuffer(4)).getUint8(4)",
       "error: RangeError: offset is outside the bounds of the DataView"},
      {"new DataView(new ArrayBuffer(0)).getInt8(0)",
       "error: RangeError: offset is outside the bounds of the DataView"},
      {"new DataView(new ArrayBuffer(4)).getInt8(-1)",
       "error: RangeError: invalid or out-of-range index"},
      {"new DataView(new ArrayBuffer(4)).getInt8(1.5)", "0"},
      {"new DataView(new ArrayBuffer(4)).setInt8(2 ** 53, 0)",
       "error: RangeError: invalid or out-of-range index"},
      {"new DataView(new ArrayBuffer(8), 4, 2).setInt16(1, 1)",
       "error: RangeError: offset is outside the bounds of the DataView"},
      // The value is converted before the bounds are checked.
      {"var n = 0; var v = new DataView(new ArrayBuffer(1)); "
       "var f = function() { try { v.setInt8(5, {valueOf() { n++; return 0; }}) } catch (e) {} }; "
       "f(); n",
       "1"},
  };
  RunCases(cases);
}

TEST_F(DataViewTest, ConstructorChecks) {
  // The start offset is checked against the buffer first, then offset + length: 5 lies past a
  // buffer of 4 bytes, and 2 + 3 = 5 is one byte too many. Without a length the view takes the
  // rest of the buffer, 8 - 2 = 6 bytes. The byteLength getter checks its receiver, so a typed
  // array is refused even though it has a length of its own.
  const ScriptCase cases[] = {
      {"DataView(new ArrayBuffer(1))",
       "error: TypeError: calling a builtin DataView constructor without new is forbidden"},
      {"new DataView()",
       "error: TypeError: DataView constructor: At least 1 argument required, but only 0 passed"},
      {"new DataView(1)", "error: TypeError: 1 is not an object"},
      {"new DataView({})", "error: TypeError: DataView: expected ArrayBuffer, got Object"},
      {"new DataView(new ArrayBuffer(4), 5)",
       "error: RangeError: start offset is outside the bounds of the buffer"},
      {"new DataView(new ArrayBuffer(4), 2, 3)", "error: RangeError: invalid data view length"},
      {"new DataView(new ArrayBuffer(4), -1)",
       "error: RangeError: invalid or out-of-range index"},
      {"var v = new DataView(new ArrayBuffer(8), 2); [v.byteLength, v.byteOffset].join()", "6,2"},
      {"DataView.length + ':' + Object.prototype.toString.call(new DataView(new ArrayBuffer(1)))",
       "1:[object DataView]"},
      {"class D extends DataView {}; new D(new ArrayBuffer(1)) instanceof D", "true"},
      {"var b = new ArrayBuffer(4); b.transfer(); new DataView(b)",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      {"var g = Object.getOwnPropertyDescriptor(DataView.prototype, 'byteLength').get; "
       "g.call(new Int8Array(1))",
       "error: TypeError: DataView byteLength called on incompatible Int8Array"},
  };
  RunCases(cases);
}

// A view made without a length follows its buffer, whereas one with a length keeps it and goes out
// of bounds as a whole when the buffer shrinks below its end.
TEST_F(DataViewTest, ResizableSharedAndImmutableBuffers) {
  // After resize(12) the tracking view at offset 2 has 12 - 2 = 10 bytes. The fixed view covers
  // bytes 2 to 5, so resize(5) cuts off its last byte and even byteOffset throws. Detaching blocks
  // reads but leaves the buffer property in place. On shared memory the order works the same way:
  // 0xA1B2C3D4 puts a1 first and reads back as d4c3b2a1 in the other order. Growing from 2 to 8
  // bytes makes room for a whole double.
  const ScriptCase cases[] = {
      {"var b = new ArrayBuffer(8, {maxByteLength: 16}); var v = new DataView(b, 2); "
       "b.resize(12); [v.byteLength, v.byteOffset].join()",
       "10,2"},
      {"var b = new ArrayBuffer(8, {maxByteLength: 16}); var v = new DataView(b, 4); "
       "b.resize(2); v.getInt8(0)",
       "error: TypeError: attempting to access outside the bounds of resized ArrayBuffer"},
      {"var b = new ArrayBuffer(8, {maxByteLength: 16}); var v = new DataView(b, 4); "
       "b.resize(2); v.byteLength",
       "error: TypeError: attempting to access outside the bounds of resized ArrayBuffer"},
      {"var b = new ArrayBuffer(8, {maxByteLength: 16}); var v = new DataView(b, 2, 4); "
       "b.resize(5); v.byteOffset",
       "error: TypeError: attempting to access outside the bounds of resized ArrayBuffer"},
      {"var b = new ArrayBuffer(4); var v = new DataView(b); b.transfer(); v.getInt8(0)",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      {"var b = new ArrayBuffer(4); var v = new DataView(b); b.transfer(); v.buffer === b",
       "true"},
      {"var b = new SharedArrayBuffer(8); var v = new DataView(b); v.setUint32(4, 0xA1B2C3D4); "
       "new Uint8Array(b)[4].toString(16) + ':' + v.getUint32(4, true).toString(16)",
       "a1:d4c3b2a1"},
      {"var b = new SharedArrayBuffer(2, {maxByteLength: 8}); var v = new DataView(b); "
       "var l = v.byteLength; b.grow(8); v.setFloat64(0, 2.5); [l, v.byteLength, "
       "v.getFloat64(0)].join()",
       "2,8,2.5"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace js

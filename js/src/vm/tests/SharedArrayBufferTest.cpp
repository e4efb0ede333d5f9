// SharedArrayBuffer as scripts see it: the constructor and its limits, the accessors, grow,
// slice through the species constructor with its checks, and typed arrays over shared memory,
// fixed-length and tracking a growable buffer.
#include <gtest/gtest.h>

#include <string>

#include "js/src/vm/tests/SharedMemoryRealmFixture.h"

namespace js {
namespace {

using test::ScriptCase;
using SharedArrayBufferTest = test::SharedMemoryRealmTest;

// An error a script throws comes back as text beginning "error: ". The byteLength getters are
// tried on each other's buffers, so neither class passes for the other.
TEST_F(SharedArrayBufferTest, ConstructorAndAccessors) {
  // An undefined maxByteLength counts as absent and gives a fixed-length buffer. -1 already fails
  // as an index, while 0x400000001 passes as one and fails the length limit, which binds
  // maxByteLength even when the length is 0.
  const ScriptCase cases[] = {
      {"var b = new SharedArrayBuffer(8); [b.byteLength, b.maxByteLength, b.growable].join()",
       "8,8,false"},
      {"var b = new SharedArrayBuffer(8, {maxByteLength: undefined}); b.growable", "false"},
      {"var b = new SharedArrayBuffer(2, {maxByteLength: 16}); "
       "[b.byteLength, b.maxByteLength, b.growable].join()",
       "2,16,true"},
      {"new SharedArrayBuffer(8, {maxByteLength: 4})",
       "error: RangeError: byte length is larger than maximum byte length"},
      {"new SharedArrayBuffer(-1)", "error: RangeError: invalid or out-of-range index"},
      {"new SharedArrayBuffer(0x400000001)", "error: RangeError: length argument out of range"},
      {"new SharedArrayBuffer(0, {maxByteLength: 0x400000001})",
       "error: RangeError: length argument out of range"},
      {"SharedArrayBuffer(1)",
       "error: TypeError: calling a builtin SharedArrayBuffer constructor without new is "
       "forbidden"},
      {"new SharedArrayBuffer(1.9).byteLength", "1"},
      {"SharedArrayBuffer.length + ':' + SharedArrayBuffer.name", "1:SharedArrayBuffer"},
      {"Object.prototype.toString.call(new SharedArrayBuffer(1))", "[object SharedArrayBuffer]"},
      {"SharedArrayBuffer[Symbol.species] === SharedArrayBuffer", "true"},
      {"class S extends SharedArrayBuffer {}; Object.getPrototypeOf(new S(1)) === S.prototype",
       "true"},
      {"var g = Object.getOwnPropertyDescriptor(SharedArrayBuffer.prototype, 'byteLength').get; "
       "g.call(new ArrayBuffer(1))",
       "error: TypeError: SharedArrayBuffer byteLength called on incompatible "
       "ArrayBuffer"},
      {"var g = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get; "
       "g.call(new SharedArrayBuffer(1))",
       "error: TypeError: ArrayBuffer byteLength called on incompatible "
       "SharedArrayBuffer"},
  };
  RunCases(cases);
}

// The new length may equal the current length or the maximum: from 4 with a maximum of 8, 4 and 8
// pass while 3 and 9 throw. A fixed-length buffer is refused as receiver even for its own length,
// so the message names SharedArrayBuffer twice.
TEST_F(SharedArrayBufferTest, GrowNeverShrinks) {
  // In the last row a was made without a length and goes from 2 to 5 elements, while f asked for 2
  // and keeps 2; join flattens the nested array into the same list.
  const ScriptCase cases[] = {
      {"var b = new SharedArrayBuffer(4, {maxByteLength: 8}); String(b.grow(4)) + b.byteLength",
       "undefined4"},
      {"var b = new SharedArrayBuffer(4, {maxByteLength: 8}); b.grow(8); b.byteLength", "8"},
      {"var b = new SharedArrayBuffer(4, {maxByteLength: 8}); b.grow(3)",
       "error: RangeError: byte length is smaller than current byte length"},
      {"var b = new SharedArrayBuffer(4, {maxByteLength: 8}); b.grow(9)",
       "error: RangeError: byte length is larger than maximum byte length"},
      {"var b = new SharedArrayBuffer(4, {maxByteLength: 8}); b.grow(-1)",
       "error: RangeError: invalid or out-of-range index"},
      {"new SharedArrayBuffer(4).grow(4)",
       "error: TypeError: SharedArrayBuffer grow called on incompatible "
       "SharedArrayBuffer"},
      // The grown bytes read as zero; a view tracking the buffer sees them.
      {"var b = new SharedArrayBuffer(2, {maxByteLength: 8}); var a = new Uint8Array(b); "
       "var f = new Uint8Array(b, 0, 2); a.fill(7); b.grow(5); "
       "[a.length, f.length, Array.from(a)].join()",
       "5,2,7,7,0,0,0"},
  };
  RunCases(cases);
}

// The species constructor may return anything, so its result must be a SharedArrayBuffer, differ
// from the source and be long enough: slice(1) of 4 bytes needs 3, and a result of 1 byte is
// refused.
TEST_F(SharedArrayBufferTest, SliceThroughTheSpeciesConstructor) {
  // Negative positions count from the end, so slice(2, -5) of 10 bytes covers 2 up to but not
  // including 5. An end before the start gives length 0, not an error. In the last row S inherits
  // the species getter, which returns S itself, so the slice is an S although b is not.
  const ScriptCase cases[] = {
      {"var b = new SharedArrayBuffer(10); new Uint8Array(b).set([0,1,2,3,4,5,6,7,8,9]); "
       "Array.from(new Uint8Array(b.slice(-2))).join()",
       "8,9"},
      {"var b = new SharedArrayBuffer(10); new Uint8Array(b).set([0,1,2,3,4,5,6,7,8,9]); "
       "Array.from(new Uint8Array(b.slice(2, -5))).join()",
       "2,3,4"},
      {"new SharedArrayBuffer(10).slice(6, 2).byteLength", "0"},
      {"var s = new SharedArrayBuffer(4, {maxByteLength: 8}).slice(); [s.byteLength, s.growable]",
       "4,false"},
      {"var b = new SharedArrayBuffer(4); b.constructor = {[Symbol.species]: function() "
       "{ return b; }}; b.slice()",
       "error: TypeError: expected different SharedArrayBuffer, but species constructor "
       "returned same SharedArrayBuffer"},
      {"var b = new SharedArrayBuffer(4); b.constructor = {[Symbol.species]: function() "
       "{ return new ArrayBuffer(4); }}; b.slice()",
       "error: TypeError: expected SharedArrayBuffer, but species constructor returned "
       "non-SharedArrayBuffer"},
      {"var b = new SharedArrayBuffer(4); b.constructor = {[Symbol.species]: function() "
       "{ return new SharedArrayBuffer(1); }}; b.slice(1)",
       "error: TypeError: expected SharedArrayBuffer with at least 3 bytes, but species "
       "constructor returns SharedArrayBuffer with 1 bytes"},
      {"var b = new SharedArrayBuffer(4); new Uint8Array(b)[3] = 9; "
       "class S extends SharedArrayBuffer {}; b.constructor = S; var s = b.slice(3); "
       "(s instanceof S) + ':' + new Uint8Array(s)[0]",
       "true:9"},
  };
  RunCases(cases);
}

// A length-tracking view skips the whole-multiple check that refuses 6 bytes for Int32Array. The
// Int16Array at offset 2 has (3 - 2) / 2 = 0 elements at first and (9 - 2) / 2 = 3 after the grow,
// with the odd byte left out.
TEST_F(SharedArrayBufferTest, TypedArraysOverSharedMemory) {
  // A plain forward copy would turn the first overlapping set into 1,1,1,1,0. In the Int16Array
  // row the source is bytes 0 to 2 and the target bytes 2 to 7, so the first write would destroy
  // the last source byte before it is read. Element 0 there is 1 + 2 * 256 = 513, low byte first.
  const ScriptCase cases[] = {
      {"var b = new SharedArrayBuffer(8); var i = new Int32Array(b); var u = new Uint8Array(b); "
       "i[1] = -1; [i.length, u[4], u[7], i.buffer === b].join()",
       "2,255,255,true"},
      {"new Int32Array(new SharedArrayBuffer(8), 2)",
       "error: RangeError: start offset of Int32Array should be a multiple of 4"},
      {"new Int32Array(new SharedArrayBuffer(6))",
       "error: RangeError: buffer length for Int32Array should be a multiple of 4"},
      {"new Int8Array(new SharedArrayBuffer(4), 1, 4)",
       "error: RangeError: attempting to construct out-of-bounds Int8Array on ArrayBuffer"},
      {"var b = new SharedArrayBuffer(3, {maxByteLength: 9}); var a = new Int16Array(b, 2); "
       "var l0 = a.length; b.grow(9); [l0, a.length, a.byteLength, a.byteOffset].join()",
       "0,3,6,2"},
      {"var a = new Float64Array(new SharedArrayBuffer(16)); a.set([1.5, -2]); "
       "Array.from(a.subarray(1)).join()",
       "-2"},
      {"var a = new BigInt64Array(new SharedArrayBuffer(8)); a[0] = -5n; a[0]", "-5"},
      // Copies with one or both sides shared, overlapping within one shared buffer.
      {"var a = new Uint8Array(new SharedArrayBuffer(5)); a.set([1, 2, 3, 4]); "
       "a.set(a.subarray(0, 3), 1); Array.from(a).join()",
       "1,1,2,3,0"},
      {"var b = new SharedArrayBuffer(8); var a = new Int16Array(b); "
       "new Uint8Array(b).set([1, 2, 3, 4]); a.set(new Uint8Array(b, 0, 3), 1); "
       "Array.from(a).join()",
       "513,1,2,3"},
      {"var a = new Float32Array(new Int16Array(new SharedArrayBuffer(4)).fill(-3)); "
       "Array.from(a).join()",
       "-3,-3"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace js

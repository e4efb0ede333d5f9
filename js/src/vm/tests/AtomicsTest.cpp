// Atomics element operations as scripts see them: the value returned and the value stored for
// every integer element type on shared and unshared memory, the order of the argument checks
// and conversions, and isLockFree and pause.
#include <gtest/gtest.h>

#include <string>

#include "js/src/vm/tests/SharedMemoryRealmFixture.h"

namespace js {
namespace {

using test::ScriptCase;
using AtomicsTest = test::SharedMemoryRealmTest;

// Each row: element type, the element's start value, the operation with its value arguments,
// the result and the element afterwards. Run over a shared and an unshared buffer.
TEST_F(AtomicsTest, OperationsReturnTheOldElementAndStoreByWidth) {
  struct {
    const char* type;
    const char* start;
    const char* call;
    const char* result;
    const char* after;
  } cases[] = {
      {"Int8Array", "-1", "add(a, 0, 2)", "-1", "1"},
      {"Int8Array", "127", "add(a, 0, 1)", "127", "-128"},
      {"Uint8Array", "0", "sub(a, 0, 1)", "0", "255"},
      {"Int16Array", "-32768", "sub(a, 0, 1)", "-32768", "32767"},
      {"Uint16Array", "0xF0F0", "and(a, 0, 0xFF00)", "61680", "61440"},
      {"Int32Array", "5", "or(a, 0, 0x30)", "5", "53"},
      {"Uint32Array", "0xFFFFFFFF", "xor(a, 0, 1)", "4294967295", "4294967294"},
      {"Int32Array", "7", "exchange(a, 0, '9')", "7", "9"},
      {"Int8Array", "-1", "compareExchange(a, 0, 255, 3)", "-1", "3"},
      {"Int8Array", "-1", "compareExchange(a, 0, 254, 3)", "-1", "-1"},
      {"Uint16Array", "1", "compareExchange(a, 0, 65537, 2)", "1", "2"},
      {"Int32Array", "4", "load(a, 0)", "4", "4"},
      {"Uint32Array", "1", "load(a, 0)", "1", "1"},
      {"Int32Array", "0", "store(a, 0, -0)", "0", "0"},
      {"Int32Array", "0", "store(a, 0, 3.9)", "3", "3"},
      {"Int32Array", "0", "store(a, 0, 2 ** 32 + 1)", "4294967297", "1"},
      {"Int8Array", "0", "store(a, 0, Infinity)", "Infinity", "0"},
      {"Int16Array", "0", "store(a, 0, '70000')", "70000", "4464"},
      {"BigInt64Array", "-1n", "add(a, 0, 1n)", "-1", "0"},
      {"BigUint64Array", "0n", "sub(a, 0, 1n)", "0", "18446744073709551615"},
      {"BigInt64Array", "5n", "compareExchange(a, 0, 5n, 2n ** 64n - 1n)", "5", "-1"},
      {"BigUint64Array", "3n", "store(a, 0, 2n ** 64n + 7n)", "18446744073709551623", "7"},
      {"BigInt64Array", "0n", "exchange(a, 0, true)", "0", "1"},
  };
  for (const char* buffer : {"SharedArrayBuffer", "ArrayBuffer"}) {
    for (const auto& c : cases) {
      std::string script = std::string("var a = new ") + c.type + "(new " + buffer + "(16)); a[0] = " +
                           c.start + "; var r = Atomics." + c.call + "; String(r) + ':' + a[0]";
      EXPECT_EQ(Run(script), std::string(c.result) + ":" + c.after) << buffer << " " << c.type
                                                                    << " " << c.call;
    }
  }
}

TEST_F(AtomicsTest, ChecksAndConversionsInOrder) {
  const ScriptCase cases[] = {
      {"Atomics.add(new Float32Array(1), 0, 1)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.load(new Uint8ClampedArray(1), 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.load(new Float16Array(1), 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.load([1], 0)", "error: TypeError: invalid array type for the operation"},
      {"Atomics.load(1, 0)", "error: TypeError: invalid array type for the operation"},
      // The detached test comes before the type test.
      {"var a = new Float64Array(1); a.buffer.transfer(); Atomics.load(a, 0)",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      {"Atomics.load(new Int32Array(2), 2)", "error: RangeError: invalid or out-of-range index"},
      {"Atomics.load(new Int32Array(2), -1)", "error: RangeError: invalid or out-of-range index"},
      {"Atomics.load(new Int32Array(2), '1')", "0"},
      // The index is checked before the value is converted.
      {"var n = 0; var f = function() { try { Atomics.store(new Int32Array(1), 5, "
       "{valueOf() { n++; return 0; }}); } catch (e) {} }; f(); n",
       "0"},
      // A value conversion that detaches the buffer: TypeError, nothing written.
      {"var a = new Int32Array(4); var v = {valueOf() { a.buffer.transfer(); return 1; }}; "
       "Atomics.add(a, 0, v)",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      // One that shrinks it below the index: RangeError.
      {"var b = new ArrayBuffer(16, {maxByteLength: 16}); var a = new Int32Array(b); "
       "var v = {valueOf() { b.resize(4); return 1; }}; Atomics.store(a, 3, v)",
       "error: RangeError: invalid or out-of-range index"},
      {"var b = new ArrayBuffer(16, {maxByteLength: 16}); var a = new Int32Array(b, 8, 2); "
       "b.resize(4); Atomics.load(a, 0)",
       "error: TypeError: attempting to access outside the bounds of resized ArrayBuffer"},
      {"Atomics.add(new BigInt64Array(1), 0, 1)", "error: TypeError: can't convert 1 to BigInt"},
      {"Atomics.add(new Int32Array(1), 0, 1n)",
       "error: TypeError: can't convert BigInt to number"},
      {"[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'x', Infinity, 4.5].map(Atomics.isLockFree).join()",
       "false,true,true,false,true,false,false,false,true,false,false,false,true"},
      {"String(Atomics.pause()) + String(Atomics.pause(-0)) + String(Atomics.pause(1e10))",
       "undefinedundefinedundefined"},
      {"Atomics.pause(1.5)",
       "error: TypeError: Atomics.pause called with non-integral Number"},
      {"Atomics.pause('1')",
       "error: TypeError: Atomics.pause called with non-integral Number"},
      {"Object.prototype.toString.call(Atomics) + Atomics.compareExchange.length",
       "[object Atomics]4"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace js

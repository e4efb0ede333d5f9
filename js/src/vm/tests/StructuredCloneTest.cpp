// Structured clone: values written in one realm and read in another, the bytes of stored streams,
// older record forms, malformed input, transfer, scopes and policy, embedder records and the
// holder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "js/src/builtin/ObjectOperations.h"
#include "js/src/gc/GCParameters.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/StructuredClone.h"
#include "js/src/vm/TypedArrayObject.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js::fuzz {
// Tests structured clone from end to end: a script value is written to data in one realm, read
// back in another, and judged there by a script condition. On the usual path Eval leaves the
// source in the home realm's global v, Write fills the data, ReadInOther defines the result as r
// in the reader's realm, and CheckInOther tests it; failures travel as report strings. Streams of
// older or malformed form skip the writer and are built from 64-bit words by DataOf. The fixture's
// single root mValue is shared by these steps, so each of them replaces what the one before left
// there. Further tests cover shared memory, transfer, embedder callbacks, stack frames and, in
// debug builds, minor collections during the work.
void ReadCloneBytes(JSContext* aCx, const uint8_t* aData, size_t aSize);
}

namespace js {
namespace {

using JS::StructuredCloneScope;
using Words = std::vector<uint64_t>;

// One word of the stream: the tag fills the high 32 bits and the data the low 32. The tag is
// widened before the shift, since shifting a 32-bit value by 32 is undefined.
constexpr uint64_t Pair(uint32_t aTag, uint32_t aData) { return (uint64_t(aTag) << 32) | aData; }
// The data half of the header carries the scope. Writes for another process start with 2, and so
// does a write whose destination is not decided yet.
constexpr uint64_t kHeaderDifferent = Pair(SCTAG_HEADER, 2);
// A header with scope 1 marks same-process data; a reader that asks for DifferentProcess refuses
// it as an incompatible scope.
constexpr uint64_t kHeaderSame = Pair(SCTAG_HEADER, 1);

// Builds data straight from words, without the writer. It takes no references on shared buffers,
// so a stream made here that names a raw buffer is refused by the reader unless the test moves
// references in. The extra bytes let a stream end off a word boundary: one word and 4 extra bytes
// give the 12 bytes of the "misaligned" row.
JSStructuredCloneData DataOf(const Words& aWords, size_t aExtraBytes = 0,
                             StructuredCloneScope aScope = StructuredCloneScope::DifferentProcess) {
  // The data's own scope is set here, apart from the scope in the header word and the one the
  // reader is asked for, so a test can make the three disagree.
  JSStructuredCloneData data(aScope);
  std::vector<uint8_t> bytes;
  for (uint64_t w : aWords) {
    // The lowest byte goes first whatever the byte order of the host: 0x030201 becomes 01 02 03
    // and five zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(w >> (8 * i)));
  }
  // The added bytes are zero; with a count of 0 the size stays as it was.
  bytes.resize(bytes.size() + aExtraBytes, 0);
  EXPECT_TRUE(data.AppendBytes(bytes.data(), bytes.size()));
  return data;
}

// Flattens the data into one run of bytes that can be compared with a file or saved to one.
std::vector<uint8_t> BytesOf(const JSStructuredCloneData& aData) {
  EngineVector<uint8_t, 0> flat;
  EXPECT_TRUE(aData.CopyTo(&flat));
  return std::vector<uint8_t>(flat.begin(), flat.begin() + flat.Length());
}

// The inverse of DataOf for whole words. The division drops a remainder below 8 bytes, so a
// misaligned tail would not show in the result.
Words WordsOf(const JSStructuredCloneData& aData) {
  std::vector<uint8_t> bytes = BytesOf(aData);
  Words words(bytes.size() / 8, 0);
  for (size_t i = 0; i < words.size(); ++i) {
    // Starts at the top byte, so that after eight shifts byte 0 sits in the low bits, which undoes
    // the order used by DataOf.
    for (int b = 7; b >= 0; --b) words[i] = (words[i] << 8) | bytes[i * 8 + b];
  }
  return words;
}

// Values are written in the home realm and read in the other one, each of its own compartment
// and both with shared memory; the engine fixture's own realm has none and serves as a receiver
// without it.
class StructuredCloneTest : public EngineFixture {
 protected:
  // The order counts: the plain realm is noted while it is still current, both new realms exist
  // before home is entered, and the root exists before DefineImmutableBuffer stores into it.
  void SetUp() override {
    EngineFixture::SetUp();
    // A failed ASSERT in the base class returns only from that function, so its outcome has to be
    // asked for here before the context is used.
    ASSERT_FALSE(HasFatalFailure());
    mPlain = CurrentRealm(cx());
    RealmCreationOptions shared;
    shared.sharedMemoryAndAtomics = true;
    ASSERT_NE(NewGlobalObject(cx(), nullptr, nullptr, shared, &mHome), nullptr);
    ASSERT_NE(NewGlobalObject(cx(), nullptr, nullptr, shared, &mOther), nullptr);
    // Home stays the current realm for the rest of the test. Run and CurrentGlobal mean home
    // unless a narrower AutoRealm is in force, as in ReadInOther and CheckInOther.
    mInHome.emplace(cx(), mHome);
    mValue = std::make_unique<PersistentRooted<JS::Value>>(cx()->runtime(), RootKind::Value);
    DefineImmutableBuffer();
  }
  // Undoes SetUp in reverse: the root goes first, then home is left, and only then are the realms
  // destroyed, so that no realm is destroyed while it is entered.
  void TearDown() override {
    mValue.reset();
    mInHome.reset();
    // TearDown also runs after a SetUp that failed half way, so either realm may still be null.
    if (mOther) DestroyRealm(cx(), mOther);
    if (mHome) DestroyRealm(cx(), mHome);
    EngineFixture::TearDown();
  }

  // The global "immutable": an immutable ArrayBuffer holding the bytes 1 to 8, which script
  // cannot make.
  void DefineImmutableBuffer() {
    // The prototype comes from the current global, which is home by now, so the buffer belongs to
    // the realm whose scripts name it.
    JSObject* proto = GetOrCreatePrototype(cx(), CurrentGlobal(cx()), kProtoKeyArrayBuffer);
    ASSERT_NE(proto, nullptr);
    ArrayBufferObject* buffer = ArrayBufferObject::CreateImmutable(cx(), 8, proto);
    ASSERT_NE(buffer, nullptr);
    // The bytes are stored through the data pointer because script cannot write to an immutable
    // buffer. Byte i holds i + 1, so a view from offset 2 starts with 3.
    for (uint8_t i = 0; i < 8; ++i) buffer->dataPointer()[i] = uint8_t(i + 1);
    // The root keeps the buffer alive while its name is atomized and the property defined.
    mValue->set(JS::ObjectValue(buffer));
    ASSERT_TRUE(DefineDataPropertyById(cx(), CurrentGlobal(cx()),
                                       PropertyKey::FromAtom(Atom("immutable")), mValue->get(),
                                       AttrEnumerate));
  }

  // The value of the expression, evaluated in the home realm.
  JS::Value Eval(const std::string& aExpression) {
    // The result goes through the global v, which keeps it reachable until the next Eval and lets
    // later scripts look at it, as the shared memory checks do. The parentheses make an object
    // literal or a function read as an expression.
    std::string report = Run(("globalThis.v = (" + aExpression + ");").c_str());
    // A script that throws is recorded as a failure but does not end the test; v is then read as
    // it stands.
    EXPECT_EQ(report, "") << aExpression;
    JS::Value v;
    EXPECT_TRUE(JS::GetObjectPropertyByName(cx(), CurrentGlobal(cx()), "v", &v));
    return v;
  }

  // Writes the value with the scope; false leaves the exception's report in mReport.
  bool Write(const JS::Value& aValue, JSStructuredCloneData* aData,
             StructuredCloneScope aScope = StructuredCloneScope::DifferentProcess,
             const JS::Value& aTransfer = JS::UndefinedValue(),
             const JS::StructuredCloneCallbacks* aCallbacks = nullptr, void* aClosure = nullptr,
             const JS::CloneDataPolicy& aPolicy = JS::CloneDataPolicy()) {
    // Keeps the value rooted while the writer allocates. A later ReadInOther puts its own result
    // in the same root, so a caller that needs the value again holds a root of its own.
    mValue->set(aValue);
    if (JS::WriteStructuredClone(cx(), mValue->get(), aData, aScope, aPolicy, aCallbacks, aClosure,
                                 aTransfer)) {
      return true;
    }
    // Taking the report also clears the exception, so the context can go on to run the next row. A
    // successful write leaves an earlier report in place.
    mReport = PendingReport();
    return false;
  }

  // Reads in the other realm, where the result is the global "r"; "" or the error's report.
  std::string ReadInOther(const JSStructuredCloneData& aData,
                          StructuredCloneScope aScope = StructuredCloneScope::DifferentProcess,
                          uint32_t aVersion = kStructuredCloneVersion,
                          const JS::StructuredCloneCallbacks* aCallbacks = nullptr,
                          void* aClosure = nullptr,
                          const JS::CloneDataPolicy& aPolicy = JS::CloneDataPolicy(),
                          Realm* aRealm = nullptr) {
    // Without a given realm the reader is the other one; the shared memory tests pass mPlain to
    // get a receiver without shared memory.
    Realm* realm = aRealm ? aRealm : mOther;
    // The realm is entered before the read, so the objects are made there and an error is reported
    // from there.
    AutoRealm ar(cx(), realm);
    JS::Value r;
    // A failed read returns before r is defined, so r may still be the result of an earlier row.
    // The report has to be found empty before r is checked.
    if (!JS::ReadStructuredClone(cx(), aData, aVersion, aScope, &r, aPolicy, aCallbacks,
                                 aClosure)) {
      return PendingReport();
    }
    // The result stays in mValue after the return, and the test of older frame records picks it up
    // from there.
    mValue->set(r);
    EXPECT_TRUE(DefineDataPropertyById(cx(), realm->global, PropertyKey::FromAtom(Atom("r")),
                                       mValue->get(), AttrEnumerate));
    return "";
  }

  // Same-process data with a policy that lets shared memory through, read in the other realm.
  static JS::CloneDataPolicy SharedMemoryPolicy() {
    JS::CloneDataPolicy policy;
    // Both permissions are needed. A policy with only the shared memory one is refused with the
    // same message as an empty one, as SharedMemoryStaysInTheProcess shows.
    policy.allowIntraClusterClonableSharedObjects();
    policy.allowSharedMemoryObjects();
    return policy;
  }
  // Fixes the scope to SameProcess, the version to the current one and the policy to the
  // permissive one, so that a failure comes from the data, the callbacks or the receiving realm.
  std::string ReadSharedInOther(const JSStructuredCloneData& aData,
                                const JS::StructuredCloneCallbacks* aCallbacks = nullptr,
                                void* aClosure = nullptr, Realm* aRealm = nullptr) {
    return ReadInOther(aData, StructuredCloneScope::SameProcess, kStructuredCloneVersion,
                       aCallbacks, aClosure, SharedMemoryPolicy(), aRealm);
  }

  // Runs a check in the other realm; "" when it held.
  std::string CheckInOther(const std::string& aCondition) {
    // The condition runs as script against the reader's globals, so a name such as Date or Error
    // is that realm's own and instanceof also proves where the object was made. A condition may
    // change r, for instance by resizing its buffer in a comma expression.
    AutoRealm ar(cx(), mOther);
    return Run(("if (!(" + aCondition + ")) throw new Error('failed: ' + String(r));").c_str());
  }

  // Turns the pending exception into text by printing it to a temporary file and reading that
  // back. Two fixed texts tell the odd cases apart: "(no exception)" when a call failed without
  // throwing and "(stopped)" when the printing itself did not succeed.
  std::string PendingReport() {
    if (!cx()->IsExceptionPending()) return "(no exception)";
    FILE* file = tmpfile();
    if (!PrintAndClearPendingException(cx(), file)) {
      fclose(file);
      return "(stopped)";
    }
    std::string text;
    // A stream that was just written needs a repositioning before it can be read, and the reading
    // has to start at the first byte.
    rewind(file);
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The realm the engine fixture made, without shared memory. The fixture owns it, so TearDown
  // here does not destroy it.
  Realm* mPlain = nullptr;
  // The writer's realm, current during the test bodies.
  Realm* mHome = nullptr;
  // The reader's realm. It is in a compartment of its own, so an object of home needs a wrapper
  // before it is used here.
  Realm* mOther = nullptr;
  // Optional, so that SetUp can enter home after creating it and TearDown can leave it before
  // destroying it.
  std::optional<AutoRealm> mInHome;
  // The one root shared by Write, ReadInOther and DefineImmutableBuffer; it holds what was stored
  // last.
  std::unique_ptr<PersistentRooted<JS::Value>> mValue;
  // Set by a failed Write alone, so it means something only right after Write returned false.
  std::string mReport;
};

// One row of the round trip table. The table serves the plain test and, in debug builds, the one
// with forced minor collections, so a new row runs in both.
struct RoundTrip {
  // A script expression, evaluated in home with the global "immutable" at hand.
  const char* value;
  // A script condition over r, evaluated in the other realm. It has to name what the clone must
  // keep: two views of one buffer are tested by comparing their buffers, not only their contents.
  const char* check;
};

// Everything here is written with DifferentProcess and read in a realm of another compartment.
const RoundTrip kRoundTrips[] = {
    {"-0", "Object.is(r, -0)"},
    {"NaN", "Number.isNaN(r)"},
    {"1.5", "r === 1.5"},
    {"2 ** 31", "r === 2147483648"},
    {"-7", "r === -7"},
    {"-Infinity", "r === -Infinity"},
    {"true", "r === true"},
    {"null", "r === null"},
    {"undefined", "r === undefined"},
    {"0n", "r === 0n"},
    {"-(2n ** 130n) + 5n", "r === -(2n ** 130n) + 5n"},
    {"''", "r === ''"},
    {"'caf\\xe9'", "r === 'caf\\xe9'"},
    {"'\\u4e2d\\u6587\\ud83d\\ude00'", "r === '\\u4e2d\\u6587\\ud83d\\ude00'"},
    {"'ab'.repeat(5000) + '\\u0101'", "r === 'ab'.repeat(5000) + '\\u0101'"},
    {"new Number(-0)", "typeof r === 'object' && Object.is(r.valueOf(), -0)"},
    {"new String('xy')", "typeof r === 'object' && r.valueOf() === 'xy'"},
    {"new Boolean(true)", "typeof r === 'object' && r.valueOf() === true"},
    {"Object(-5n)", "typeof r === 'object' && r.valueOf() === -5n"},
    {"new Date(86400000)", "r instanceof Date && r.getTime() === 86400000"},
    {"new Date(NaN)", "r instanceof Date && Number.isNaN(r.getTime())"},
    {"/a+[b-c]/giu", "r instanceof RegExp && r.source === 'a+[b-c]' && r.flags === 'giu'"},
    {"({a: 1, b: {c: [1, 'two']}, 3: 'x'})",
     "JSON.stringify(r) === '{\"3\":\"x\",\"a\":1,\"b\":{\"c\":[1,\"two\"]}}'"},
    {"[1, , 3]", "r.length === 3 && !(1 in r) && r[0] === 1 && r[2] === 3"},
    {"(() => { const a = []; a[100000] = 'far'; a.x = 1; return a; })()",
     "r.length === 100001 && r[100000] === 'far' && r.x === 1 && Object.keys(r).length === 2"},
    {"new Map([['z', 1], [2, {k: 'v'}], [{}, 3]])",
     "r instanceof Map && JSON.stringify([...r.keys()]) === '[\"z\",2,{}]' && r.get(2).k === 'v'"},
    {"new Set(['b', 'a', 1])", "r instanceof Set && [...r].join() === 'b,a,1'"},
    {"(() => { const o = {n: 1}; o.self = o; o.list = [o, o]; return o; })()",
     "r.self === r && r.list[0] === r && r.list[1] === r"},
    {"(() => { const s = {}; return [s, new Map([[s, s]]), s]; })()",
     "r[0] === r[2] && r[1].get(r[0]) === r[0]"},
    {"new Uint8Array([1, 2, 255]).buffer",
     "r instanceof ArrayBuffer && new Uint8Array(r).join() === '1,2,255'"},
    {"new ArrayBuffer(4, {maxByteLength: 16})",
     "r.resizable && r.byteLength === 4 && r.maxByteLength === 16"},
    {"new Int8Array([-1, 2])", "r instanceof Int8Array && r.join() === '-1,2'"},
    {"new Uint8Array([255])", "r instanceof Uint8Array && r[0] === 255"},
    {"new Uint8ClampedArray([300])", "r instanceof Uint8ClampedArray && r[0] === 255"},
    {"new Int16Array([-300])", "r instanceof Int16Array && r[0] === -300"},
    {"new Uint16Array([65535])", "r instanceof Uint16Array && r[0] === 65535"},
    {"new Int32Array([-70000])", "r instanceof Int32Array && r[0] === -70000"},
    {"new Uint32Array([4000000000])", "r instanceof Uint32Array && r[0] === 4000000000"},
    {"new Float16Array([1.5])", "r instanceof Float16Array && r[0] === 1.5"},
    {"new Float32Array([0.5, -2])", "r instanceof Float32Array && r.join() === '0.5,-2'"},
    {"new Float64Array([Math.PI])", "r instanceof Float64Array && r[0] === Math.PI"},
    {"new BigInt64Array([-3n])", "r instanceof BigInt64Array && r[0] === -3n"},
    {"new BigUint64Array([2n ** 64n - 1n])",
     "r instanceof BigUint64Array && r[0] === 2n ** 64n - 1n"},
    {"(() => { const b = new ArrayBuffer(16); "
     "return [new Uint8Array(b, 4, 2), new Int32Array(b, 8)]; })()",
     "r[0].buffer === r[1].buffer && r[0].byteOffset === 4 && r[0].length === 2 && "
     "r[1].byteOffset === 8 && r[1].length === 2"},
    {"new Uint16Array(new ArrayBuffer(4, {maxByteLength: 8}))",
     "(r.buffer.resize(8), r.length === 4)"},
    {"new DataView(new Uint8Array([1, 2, 3, 4]).buffer, 1, 2)",
     "r instanceof DataView && r.byteOffset === 1 && r.byteLength === 2 && "
     "r.getUint16(0) === 0x0203"},
    {"new DataView(new ArrayBuffer(2, {maxByteLength: 8}))",
     "r.byteLength === 2 && (r.buffer.resize(6), r.byteLength === 6)"},
    {"new DataView(new ArrayBuffer(4, {maxByteLength: 8}), 1, 2)",
     "(r.buffer.resize(8), r.byteLength === 2 && r.byteOffset === 1)"},
    {"new DataView(immutable, 2)",
     "r.byteLength === 6 && r.getUint8(0) === 3 && "
     "(() => { try { r.setUint8(0, 9); } catch (e) { return e instanceof TypeError; } })()"},
    {"(() => { const b = new ArrayBuffer(8); return [new DataView(b, 4), new Float32Array(b, 0, "
     "1)]; "
     "})()",
     "r[0].buffer === r[1].buffer && r[0].byteOffset === 4 && r[0].byteLength === 4"},
    {"new TypeError('bad', {cause: 7})",
     "r instanceof TypeError && r.message === 'bad' && r.cause === 7 && "
     "Object.getOwnPropertyDescriptor(r, 'cause').enumerable === false"},
    {"new Error('plain')", "r instanceof Error && r.message === 'plain' && !('cause' in r)"},
    {"new RangeError()", "r instanceof RangeError && !Object.hasOwn(r, 'message')"},
    {"new EvalError('e')", "r instanceof EvalError"},
    {"new ReferenceError('e')", "r instanceof ReferenceError"},
    {"new SyntaxError('e')", "r instanceof SyntaxError"},
    {"new URIError('e')", "r instanceof URIError"},
    {"(() => { const e = new Error('n'); e.name = 'InternalError'; return e; })()",
     "Object.getPrototypeOf(r) === Error.prototype"},
    {"new AggregateError([1, new SyntaxError('inner')], 'all', {cause: 'why'})",
     "r instanceof AggregateError && r.message === 'all' && r.cause === 'why' && "
     "Array.isArray(r.errors) && r.errors.length === 2 && r.errors[0] === 1 && "
     "r.errors[1] instanceof SyntaxError && r.errors[1].message === 'inner' && "
     "!Object.getOwnPropertyDescriptor(r, 'errors').enumerable"},
};

// Runs each row through Write, ReadInOther and CheckInOther. Conversions made by the constructor
// happen before the write: the clamped array is built from 300 and both sides hold 255. A view
// without a length takes the rest of its buffer: the Int32Array at offset 8 of 16 bytes has (16 -
// 8) / 4 = 2 elements.
TEST_F(StructuredCloneTest, ValuesSurviveARoundTripIntoAnotherCompartment) {
  for (const RoundTrip& row : kRoundTrips) {
    SCOPED_TRACE(row.value);
    JSStructuredCloneData data;
    ASSERT_TRUE(Write(Eval(row.value), &data)) << mReport;
    // Stops here on a failed read, because the condition would otherwise test the r of the row
    // before.
    ASSERT_EQ(ReadInOther(data), "");
    EXPECT_EQ(CheckInOther(row.check), "");
  }
}

// Pins the exact words, which the round trips cannot do: a writer and a reader that changed
// together would still agree with each other.
TEST_F(StructuredCloneTest, WordsFollowTheStreamLayout) {
  // In a string record the top bit of the data marks one-byte characters and the rest is the
  // count. 'abcdefghi' has 0x80000009, eight characters in the first word with 'a' lowest, and the
  // ninth alone in a zero-padded word. The string starting with U+0100 has a plain 5 and packs
  // four 16-bit units to a word.
  const struct {
    // Array elements are pairs of index and value, and a hole writes nothing: [1, , 3] has length
    // 3 in its tag word, then 0 with 1 and 2 with 3. A BigInt keeps its sign in the top bit beside
    // the digit count, and its digits run from the lowest, so -(2n ** 64n) has the digits 0 and 1.
    const char* value;
    // Back references count objects in the order in which their records begin. With two views of
    // one buffer the array is 0, the first view 1 and the buffer 2, so the second view names 2. A
    // view writes its length, its buffer and then its byte offset; a view that follows a resizable
    // buffer has all ones as its length.
    Words words;
  } kRows[] = {
      {"({a: 1})",
       {kHeaderDifferent, Pair(SCTAG_OBJECT_OBJECT, 0), Pair(SCTAG_STRING, 0x80000001), 0x61,
        Pair(SCTAG_INT32, 1), Pair(SCTAG_END_OF_KEYS, 0)}},
      {"-0", {kHeaderDifferent, 0x8000000000000000ull}},
      {"-Infinity", {kHeaderDifferent, 0xFFF0000000000000ull}},
      {"''", {kHeaderDifferent, Pair(SCTAG_STRING, 0x80000000)}},
      {"'abcdefghi'",
       {kHeaderDifferent, Pair(SCTAG_STRING, 0x80000009), 0x6867666564636261ull, 0x69}},
      {"'\\u0100bcde'", {kHeaderDifferent, Pair(SCTAG_STRING, 5), 0x0064006300620100ull, 0x65}},
      {"[1, , 3]",
       {kHeaderDifferent, Pair(SCTAG_ARRAY_OBJECT, 3), Pair(SCTAG_INT32, 0), Pair(SCTAG_INT32, 1),
        Pair(SCTAG_INT32, 2), Pair(SCTAG_INT32, 3), Pair(SCTAG_END_OF_KEYS, 0)}},
      {"(() => { const o = {}; o.o = o; return o; })()",
       {kHeaderDifferent, Pair(SCTAG_OBJECT_OBJECT, 0), Pair(SCTAG_STRING, 0x80000001), 0x6F,
        Pair(SCTAG_BACK_REFERENCE_OBJECT, 0), Pair(SCTAG_END_OF_KEYS, 0)}},
      {"-(2n ** 64n)", {kHeaderDifferent, Pair(SCTAG_BIGINT, 0x80000002), 0, 1}},
      {"(() => { const b = new ArrayBuffer(2); return [new Uint8Array(b), new Uint8Array(b)]; "
       "})()",
       {kHeaderDifferent, Pair(SCTAG_ARRAY_OBJECT, 2), Pair(SCTAG_INT32, 0),
        Pair(SCTAG_TYPED_ARRAY_OBJECT, 1), 2, Pair(SCTAG_ARRAY_BUFFER_OBJECT, 0), 2, 0, 0,
        Pair(SCTAG_INT32, 1), Pair(SCTAG_TYPED_ARRAY_OBJECT, 1), 2,
        Pair(SCTAG_BACK_REFERENCE_OBJECT, 2), 0, Pair(SCTAG_END_OF_KEYS, 0)}},
      {"new Uint8Array(new ArrayBuffer(0, {maxByteLength: 8}))",
       {kHeaderDifferent, Pair(SCTAG_TYPED_ARRAY_OBJECT, 1), ~uint64_t(0),
        Pair(SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT, 0), 0, 8, 0}},
      {"new DataView(new Uint8Array([7, 8, 9, 10]).buffer, 1, 2)",
       {kHeaderDifferent, Pair(SCTAG_DATA_VIEW_OBJECT, 0), 2, Pair(SCTAG_ARRAY_BUFFER_OBJECT, 0), 4,
        0x0A090807, 1}},
      {"new DataView(new ArrayBuffer(0, {maxByteLength: 8}))",
       {kHeaderDifferent, Pair(SCTAG_DATA_VIEW_OBJECT, 0), ~uint64_t(0),
        Pair(SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT, 0), 0, 8, 0}},
      {"new DataView(immutable, 6)",
       {kHeaderDifferent, Pair(SCTAG_DATA_VIEW_OBJECT, 0), 2,
        Pair(SCTAG_IMMUTABLE_ARRAY_BUFFER_OBJECT, 0), 8, 0x0807060504030201ull, 6}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.value);
    JSStructuredCloneData data;
    ASSERT_TRUE(Write(Eval(row.value), &data)) << mReport;
    // Compares all the words at once, so a surplus word at the end fails as well as a wrong one.
    EXPECT_EQ(WordsOf(data), row.words);
  }
  // Every NaN is written canonically.
  JSStructuredCloneData data;
  // Raw bits are used to get a NaN with a payload, 0x123 in its low bits, which must not reach the
  // stream.
  ASSERT_TRUE(Write(JS::Value::FromRawBits(0x7FF4000000000123ull), &data));
  EXPECT_EQ(WordsOf(data), (Words{kHeaderDifferent, 0x7FF8000000000000ull}));
}

// Stored streams of the values above, written once by this writer and checked word by word;
// writing the values again must give the same bytes and the bytes must read back.
struct Golden {
  // A file name inside CLONE_TEST_DATA_DIR. A file that is missing fails the test.
  const char* file;
  // Evaluated anew at each run and compared byte for byte, so it must not depend on the time or on
  // chance; the date in the objects row is built from 0 for that reason.
  const char* value;
  // Tested against the object read from the file, not from the data just written.
  const char* check;
};
// The stored files are also the starting points of the mutated inputs in
// ArbitraryBytesNeverStopTheReader, so a row added here widens that test too.
const Golden kGoldens[] = {
    {"clone_primitives.bin", "[-0, NaN, 1.5, -7, true, null, undefined, 2n ** 70n]",
     "Object.is(r[0], -0) && Number.isNaN(r[1]) && r[2] === 1.5 && r[3] === -7 && r[4] && "
     "r[5] === null && r[6] === undefined && r[7] === 2n ** 70n"},
    {"clone_strings.bin", "['', 'caf\\xe9', '\\u4e2d', 'x'.repeat(300)]",
     "r.join('|') === '|caf\\xe9|\\u4e2d|' + 'x'.repeat(300)"},
    {"clone_objects.bin",
     "(() => { const o = {s: new Set([1]), m: new Map([['k', [1, , 3]]]), "
     "d: new Date(0), re: /x/g, n: new Number(2), b: new Boolean(false), st: new String('s')}; "
     "o.me = o; return o; })()",
     "r.me === r && r.s.has(1) && r.m.get('k').length === 3 && r.d.getTime() === 0 && "
     "r.re.flags === 'g' && r.n.valueOf() === 2 && r.b.valueOf() === false && r.st.length === 1"},
    {"clone_buffers.bin",
     "(() => { const b = new ArrayBuffer(8); new Uint8Array(b).set([1, 2, 3]); "
     "return [b, new Int16Array(b, 2, 1), new Float64Array([0.25]), "
     "new ArrayBuffer(2, {maxByteLength: 4})]; })()",
     "new Uint8Array(r[0]).join() === '1,2,3,0,0,0,0,0' && r[1].buffer === r[0] && "
     "r[1][0] === 3 && r[2][0] === 0.25 && r[3].maxByteLength === 4"},
    {"clone_errors.bin", "[new TypeError('t', {cause: 'c'}), new RangeError('r')]",
     "r[0] instanceof TypeError && r[0].cause === 'c' && r[1] instanceof RangeError"},
    {"clone_views.bin",
     "(() => { const b = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]).buffer; "
     "const g = new ArrayBuffer(4, {maxByteLength: 12}); "
     "return [new DataView(b, 1, 2), new Uint8Array(b, 4), new DataView(g), new DataView(g, 1, 2), "
     "new DataView(immutable, 5)]; })()",
     "r[0].buffer === r[1].buffer && r[0].getUint16(0) === 0x0203 && r[1][0] === 5 && "
     "r[2].buffer === r[3].buffer && (r[2].buffer.resize(12), r[2].byteLength === 12) && "
     "r[3].byteLength === 2 && r[4].byteLength === 3 && r[4].getUint8(2) === 8"},
};

TEST_F(StructuredCloneTest, StoredStreamsReadBackAndRewriteToTheSameBytes) {
  // Only the presence of the variable counts; even an empty value turns updating on. The file is
  // then rewritten before it is compared, so the byte comparison cannot fail on a difference in
  // such a run, while the reading checks still do their work.
  const bool update = getenv("CLONE_GOLDEN_UPDATE") != nullptr;
  for (const Golden& row : kGoldens) {
    SCOPED_TRACE(row.file);
    JSStructuredCloneData data;
    // Uses the storage scope both for writing and for reading back, as the bytes outlive the
    // process that wrote them.
    ASSERT_TRUE(Write(Eval(row.value), &data, StructuredCloneScope::DifferentProcessForIndexedDB))
        << mReport;
    std::vector<uint8_t> written = BytesOf(data);
    std::string path = std::string(CLONE_TEST_DATA_DIR) + "/" + row.file;
    if (update) {
      // Binary mode keeps the bytes as they are on platforms that translate line ends, and opening
      // for writing drops the old contents.
      FILE* out = fopen(path.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      fwrite(written.data(), 1, written.size(), out);
      fclose(out);
    }
    FILE* in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr) << path;
    std::vector<uint8_t> stored;
    // An int, not a byte, so that the end marker stays distinct from a stored 0xFF.
    int c;
    while ((c = fgetc(in)) != EOF) stored.push_back(uint8_t(c));
    fclose(in);
    // Does not stop the test on a difference, so one run also tells whether the old file can still
    // be read.
    EXPECT_EQ(written, stored);
    // Reads the bytes of the file rather than the fresh ones: stored data has to stay readable
    // even where the writer's output has changed.
    JSStructuredCloneData storedData(StructuredCloneScope::DifferentProcessForIndexedDB);
    ASSERT_TRUE(storedData.AppendBytes(stored.data(), stored.size()));
    ASSERT_EQ(ReadInOther(storedData, StructuredCloneScope::DifferentProcessForIndexedDB), "");
    EXPECT_EQ(CheckInOther(row.check), "");
  }
}

// Older record forms, built by hand, and the versions of the format that read them.
TEST_F(StructuredCloneTest, OlderRecordFormsRead) {
  // The V2 typed array record swaps two fields of the present form: the length is in the tag word
  // and the element type in the word after it. The row has length 1 and type 4, then a buffer of 4
  // bytes holding 0x2A, then offset 0, and reads as an Int32Array with 42.
  const struct {
    const char* name;
    // The V1 typed array form adds the element type to the tag, so V1_MIN + 1 is Uint8 and V1_MIN
    // + 7 is Float64. Its elements follow without a buffer record: 0x0A0B0C holds the bytes 12,
    // 11, 10 from the lowest up.
    Words words;
    // A double that fits an int32 and one that does not must both compare equal to the plain
    // number: 0x4045000000000000 is 1.3125 times 2 to the 5th, 42, and 0x41E0000000000000 is 2 to
    // the 31st, one past the largest int32.
    const char* check;
  } kRows[] = {
      {"no header", {Pair(SCTAG_INT32, 5)}, "r === 5"},
      {"scope 0", {Pair(SCTAG_HEADER, 0), Pair(SCTAG_BOOLEAN, 7)}, "r === true"},
      {"null ends an object",
       {Pair(SCTAG_OBJECT_OBJECT, 0), Pair(SCTAG_STRING, 0x80000001), 0x61, Pair(SCTAG_INT32, 1),
        Pair(SCTAG_NULL, 0)},
       "r.a === 1"},
      {"ArrayBufferV2",
       {Pair(SCTAG_ARRAY_BUFFER_OBJECT_V2, 3), 0x030201},
       "new Uint8Array(r).join() === '1,2,3'"},
      {"TypedArrayV1 Uint8",
       {Pair(SCTAG_TYPED_ARRAY_V1_MIN + 1, 3), 0x0A0B0C},
       "r instanceof Uint8Array && r.join() === '12,11,10'"},
      {"TypedArrayV1 Float64",
       {Pair(SCTAG_TYPED_ARRAY_V1_MIN + 7, 2), 0x3FF0000000000000ull, 0xC000000000000000ull},
       "r instanceof Float64Array && r.join() === '1,-2'"},
      {"TypedArrayV2",
       {Pair(SCTAG_TYPED_ARRAY_OBJECT_V2, 1), 4, Pair(SCTAG_ARRAY_BUFFER_OBJECT, 0), 4, 0x2A, 0},
       "r instanceof Int32Array && r[0] === 42"},
      {"Int32 in a double word", {0x4045000000000000ull}, "r === 42"},
      // Far outside the int32 range: stays a double, with no conversion on the way.
      {"huge negative double word", {0xFEE1000000000000ull}, "r === -1.4572517057733236e+303"},
      {"2^31 in a double word", {0x41E0000000000000ull}, "r === 2147483648"},
      {"DataViewV2",
       {Pair(SCTAG_DATA_VIEW_OBJECT_V2, 2), Pair(SCTAG_ARRAY_BUFFER_OBJECT_V2, 4), 0x04030201, 1},
       "r instanceof DataView && r.byteOffset === 1 && r.getUint16(0) === 0x0203"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // Each form has to read under an early, a middle and a late version number. The data is built
    // anew for each, so no read depends on what the one before left in it.
    for (uint32_t version : {0u, 5u, 8u}) {
      JSStructuredCloneData data = DataOf(row.words);
      // The storage scope is part of the case: a header with scope 0 is accepted here, while the
      // same header is refused under DifferentProcess in the malformed table.
      ASSERT_EQ(ReadInOther(data, StructuredCloneScope::DifferentProcessForIndexedDB, version), "");
      EXPECT_EQ(CheckInOther(row.check), "");
    }
  }
}

TEST_F(StructuredCloneTest, MalformedStreamsFailWithTheirReason) {
  // Wraps a reason in the text common to the reader's data errors. Rows that end in a TypeError,
  // RangeError or SyntaxError spell out their report instead.
  const auto bad = [](const char* aText) {
    return std::string("InternalError: bad serialized structured data (") + aText + ")";
  };
  // A row is meant to be sound up to one point, so its report shows which check caught it. In
  // "short string" the count 9 needs two words and one follows, hence "truncated"; in "typed array
  // beyond its buffer" 9 one-byte elements stand over 8 bytes.
  const struct {
    const char* name;
    // A view takes its back reference number before its buffer is read, so in the two "reserved"
    // rows reference 0 names the unfinished view itself. In the error rows the boolean tells
    // whether there is a cause: "cause without hasCause" has 0 there but an int32 where the cause
    // belongs.
    Words words;
    // Zero bytes added after the words; only the "12 bytes" row needs them.
    size_t extraBytes;
    // The scope the reader is asked for. The data itself keeps the DifferentProcess default of
    // DataOf, which is how the rows "read here" pair data from another process with a same-process
    // read.
    StructuredCloneScope scope;
    // The whole report, except for "SyntaxError", which stands for any report that starts with it.
    std::string report;
  } kRows[] = {
      {"empty", {}, 0, StructuredCloneScope::DifferentProcess, bad("truncated")},
      {"12 bytes",
       {kHeaderDifferent},
       4,
       StructuredCloneScope::DifferentProcess,
       bad("misaligned")},
      {"trailing word",
       {kHeaderDifferent, Pair(SCTAG_NULL, 0), 0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("extra data after end")},
      {"same-process data",
       {kHeaderSame, Pair(SCTAG_NULL, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("incompatible structured clone scope")},
      {"scope 0 outside storage",
       {Pair(SCTAG_HEADER, 0), Pair(SCTAG_NULL, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid structured clone scope")},
      {"reserved back reference",
       {kHeaderDifferent, Pair(SCTAG_TYPED_ARRAY_OBJECT, 1), 1,
        Pair(SCTAG_BACK_REFERENCE_OBJECT, 0), 0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid back reference in input")},
      {"date -0",
       {kHeaderDifferent, Pair(SCTAG_DATE_OBJECT, 0), 0x8000000000000000ull},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("date")},
      {"date 1.5",
       {kHeaderDifferent, Pair(SCTAG_DATE_OBJECT, 0), 0x3FF8000000000000ull},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("date")},
      {"string length",
       {kHeaderDifferent, Pair(SCTAG_STRING, 0x3FFFFFFF)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("string length")},
      {"short string",
       {kHeaderDifferent, Pair(SCTAG_STRING, 0x80000009), 0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("truncated")},
      {"string buffer in other-process data read here",
       {kHeaderDifferent, Pair(SCTAG_STRING, 0x40000001), 0x1000},
       0,
       StructuredCloneScope::SameProcess,
       bad("invalid scope for string buffer")},
      {"transferred contents in other-process data read here",
       {kHeaderDifferent, Pair(SCTAG_TRANSFER_MAP_HEADER, 0), 1,
        Pair(SCTAG_TRANSFER_MAP_ARRAY_BUFFER, JS::SCTAG_TMO_ALLOC_DATA), 0x1000, 8,
        Pair(SCTAG_NULL, 0)},
       0,
       StructuredCloneScope::SameProcess,
       "TypeError: invalid transferable array for structured clone"},
      {"regexp that does not compile",
       {kHeaderDifferent, Pair(SCTAG_REGEXP_OBJECT, 0), Pair(SCTAG_STRING, 0x80000001), 0x28},
       0,
       StructuredCloneScope::DifferentProcess,
       "SyntaxError"},
      {"string buffer from afar",
       {kHeaderDifferent, Pair(SCTAG_STRING, 0x40000001), 0x1000},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid scope for string buffer")},
      {"end of keys as value",
       {kHeaderDifferent, Pair(SCTAG_END_OF_KEYS, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("truncated input")},
      {"unknown tag",
       {kHeaderDifferent, Pair(0xFFFF8000, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("unsupported type")},
      {"object key",
       {kHeaderDifferent, Pair(SCTAG_OBJECT_OBJECT, 0), Pair(SCTAG_BOOLEAN, 1)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("property key expected")},
      {"regexp flags",
       {kHeaderDifferent, Pair(SCTAG_REGEXP_OBJECT, 256)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("regexp")},
      {"error type 1",
       {kHeaderDifferent, Pair(SCTAG_ERROR_OBJECT, 1)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid error type")},
      {"aggregate without errors",
       {kHeaderDifferent, Pair(SCTAG_ERROR_OBJECT, 2), Pair(SCTAG_NULL, 0), Pair(SCTAG_BOOLEAN, 0),
        Pair(SCTAG_STRING, 0x80000000), Pair(SCTAG_INT32, 0), Pair(SCTAG_INT32, 1),
        Pair(SCTAG_NULL, 0), Pair(SCTAG_NULL, 0), Pair(SCTAG_NULL, 0), Pair(SCTAG_END_OF_KEYS, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("AggregateError 'errors' field must be an Array")},
      {"cause without hasCause",
       {kHeaderDifferent, Pair(SCTAG_ERROR_OBJECT, 0), Pair(SCTAG_NULL, 0), Pair(SCTAG_BOOLEAN, 0),
        Pair(SCTAG_STRING, 0x80000000), Pair(SCTAG_INT32, 0), Pair(SCTAG_INT32, 1),
        Pair(SCTAG_INT32, 1), Pair(SCTAG_NULL, 0), Pair(SCTAG_NULL, 0), Pair(SCTAG_END_OF_KEYS, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid 'cause' field for Error object")},
      {"typed array over an object",
       {kHeaderDifferent, Pair(SCTAG_TYPED_ARRAY_OBJECT, 1), 0, Pair(SCTAG_DATE_OBJECT, 0), 0, 0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("typed array must be backed by an ArrayBuffer")},
      {"typed array beyond its buffer",
       {kHeaderDifferent, Pair(SCTAG_TYPED_ARRAY_OBJECT, 1), 9, Pair(SCTAG_ARRAY_BUFFER_OBJECT, 0),
        8, 0, 0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid typed array length or offset")},
      {"DataView over an object",
       {kHeaderDifferent, Pair(SCTAG_DATA_VIEW_OBJECT, 0), 0, Pair(SCTAG_DATE_OBJECT, 0), 0, 0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("DataView must be backed by an ArrayBuffer")},
      {"DataView offset past the limit",
       {kHeaderDifferent, Pair(SCTAG_DATA_VIEW_OBJECT, 0), 1, Pair(SCTAG_ARRAY_BUFFER_OBJECT, 0), 8,
        0, 0x400000001ull},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid DataView length or offset")},
      {"DataView beyond its buffer",
       {kHeaderDifferent, Pair(SCTAG_DATA_VIEW_OBJECT_V2, 9), Pair(SCTAG_ARRAY_BUFFER_OBJECT, 0), 8,
        0, 0},
       0,
       StructuredCloneScope::DifferentProcess,
       "RangeError: invalid data view length"},
      {"reserved back reference from a DataView",
       {kHeaderDifferent, Pair(SCTAG_DATA_VIEW_OBJECT, 0), 0, Pair(SCTAG_BACK_REFERENCE_OBJECT, 0),
        0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid back reference in input")},
      {"typed array type 12",
       {kHeaderDifferent, Pair(SCTAG_TYPED_ARRAY_OBJECT, 12), 0},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("unhandled typed array element type")},
      {"huge array buffer",
       {kHeaderDifferent, Pair(SCTAG_ARRAY_BUFFER_OBJECT, 0), 0x400000001ull},
       0,
       StructuredCloneScope::DifferentProcess,
       "RangeError: invalid array length"},
      {"wasm memory tag",
       {kHeaderDifferent, Pair(SCTAG_SHARED_WASM_MEMORY_OBJECT, 1)},
       0,
       StructuredCloneScope::DifferentProcess,
       bad("invalid shared wasm memory tag")},
      {"transferred contents from afar",
       {kHeaderDifferent, Pair(SCTAG_TRANSFER_MAP_HEADER, 0), 1,
        Pair(SCTAG_TRANSFER_MAP_ARRAY_BUFFER, JS::SCTAG_TMO_ALLOC_DATA), 0x1000, 8,
        Pair(SCTAG_NULL, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       "TypeError: invalid transferable array for structured clone"},
      {"transfer map being read",
       {kHeaderDifferent, Pair(SCTAG_TRANSFER_MAP_HEADER, 1), 0, Pair(SCTAG_NULL, 0)},
       0,
       StructuredCloneScope::DifferentProcess,
       "TypeError: structured clone cannot transfer twice"},
      {"shared buffer refused by policy",
       {kHeaderSame, Pair(SCTAG_SHARED_ARRAY_BUFFER_OBJECT, 0), 8, 0x1000},
       0,
       StructuredCloneScope::SameProcess,
       "TypeError: The SharedArrayBuffer object cannot be serialized. The "
       "Cross-Origin-Opener-Policy and Cross-Origin-Embedder-Policy HTTP headers will enable "
       "this in the future."},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    JSStructuredCloneData data = DataOf(row.words, row.extraBytes);
    // The reader has to fail with a report in each row; an empty string, the sign of success,
    // matches none of them.
    std::string report = ReadInOther(data, row.scope);
    // Compile errors carry their own text after the kind.
    EXPECT_EQ(report.substr(0, row.report.size()), row.report);
    // The other rows must match to the last character, so that text added after the expected
    // reason is noticed.
    if (row.report != "SyntaxError") {
      EXPECT_EQ(report, row.report);
    }
  }
  // The stream is well formed here and only the version is wrong, which shows that the version
  // alone is enough for a refusal.
  JSStructuredCloneData data = DataOf({kHeaderDifferent, Pair(SCTAG_NULL, 0)});
  EXPECT_EQ(ReadInOther(data, StructuredCloneScope::DifferentProcess, 9),
            "Error: unsupported structured clone version");
}

// Same-process data carries shared buffers by reference: the reader's objects share the bytes
// (and the length of growable buffers) with the writer's.
TEST_F(StructuredCloneTest, SameProcessDataSharesSharedMemory) {
  // Each row makes a change through r and looks for it through v, which proves that the memory is
  // shared and not copied with equal contents.
  const struct {
    // Stays in home's global v after the write, so the last column can look at the writer's own
    // object.
    const char* value;
    // Length-tracking views must follow a growth made by the reader: two bytes per element turn 4
    // bytes into length 2 and 8 into 4, and a DataView from offset 1 goes from 3 bytes to 7.
    const char* check;         // in the reader's realm, which may write through r
    // Offsets are counted in the whole buffer here. The reader's r[1] in the view from byte 4 lies
    // at byte 4 + 4 = 8, which is element 2 of an Int32Array over all of it.
    const char* seenByWriter;  // in the writer's realm afterwards
  } kRows[] = {
      {"new SharedArrayBuffer(8)",
       "r instanceof SharedArrayBuffer && r.byteLength === 8 && !r.growable && "
       "(new Uint8Array(r)[3] = 7, true)",
       "new Uint8Array(v)[3] === 7"},
      {"new SharedArrayBuffer(2, {maxByteLength: 16})",
       "r.growable && r.byteLength === 2 && r.maxByteLength === 16 && (r.grow(12), true)",
       "v.byteLength === 12"},
      {"new Int32Array(new SharedArrayBuffer(16), 4, 2)",
       "r instanceof Int32Array && r.buffer instanceof SharedArrayBuffer && r.byteOffset === 4 && "
       "r.length === 2 && (r[1] = -9, true)",
       "new Int32Array(v.buffer)[2] === -9"},
      {"new Uint16Array(new SharedArrayBuffer(4, {maxByteLength: 8}))",
       "r.length === 2 && (r.buffer.grow(8), r.length === 4)", "v.length === 4"},
      {"new DataView(new SharedArrayBuffer(8), 2, 4)",
       "r instanceof DataView && r.byteOffset === 2 && r.byteLength === 4 && "
       "(r.setInt16(0, -2), true)",
       "new DataView(v.buffer).getInt16(2) === -2"},
      {"new DataView(new SharedArrayBuffer(4, {maxByteLength: 8}), 1)",
       "r.byteLength === 3 && (r.buffer.grow(8), r.byteLength === 7)", "v.byteLength === 7"},
      {"(() => { const s = new SharedArrayBuffer(4); "
       "return [s, new Uint8Array(s), new DataView(s, 1)]; })()",
       "r[1].buffer === r[0] && r[2].buffer === r[0] && (r[1][1] = 5, true)",
       "v[2].getUint8(0) === 5"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.value);
    JSStructuredCloneData data;
    // The policy has to let shared memory through on the writing side as well; the reader gets its
    // own in ReadSharedInOther.
    ASSERT_TRUE(Write(Eval(row.value), &data, StructuredCloneScope::SameProcess,
                      JS::UndefinedValue(), nullptr, nullptr, SharedMemoryPolicy()))
        << mReport;
    ASSERT_EQ(ReadSharedInOther(data), "");
    EXPECT_EQ(CheckInOther(row.check), "");
    // Runs in home again, since the helpers leave the reader's realm when they return.
    EXPECT_EQ(
        Run((std::string("if (!(") + row.seenByWriter + ")) throw new Error('unseen');").c_str()),
        "");
  }
}

// The data holds one reference on every raw buffer it names, from writing until it is dropped,
// and the embedder hears of each buffer written and read.
TEST_F(StructuredCloneTest, SharedBufferReferencesLiveWithTheData) {
  // Static, because the callback is a plain function pointer: its lambda may not capture and can
  // reach only variables with static storage.
  static std::vector<std::string> sTold;
  static bool sRefuse = false;
  // The callbacks are given by position. Only the last one is set, the one told of each shared
  // buffer and free to refuse it.
  const JS::StructuredCloneCallbacks callbacks = {
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      [](JSContext*, bool aReceiving, void*) {
        // The flag is true on the reading side. Returning false makes the operation under way
        // fail.
        sTold.push_back(aReceiving ? "read" : "written");
        return !sRefuse;
      }};
  // The fixed buffer appears twice in the array, to show that a repeated object is neither counted
  // nor told of a second time. The globals s and g keep both buffers reachable by name.
  PersistentRooted<JS::Value> value(
      cx()->runtime(), RootKind::Value,
      Eval("(globalThis.s = new SharedArrayBuffer(8), "
           "globalThis.g = new SharedArrayBuffer(2, {maxByteLength: 16}), [s, g, s])"));
  // Looks the buffer up by its global name and returns the raw buffer behind it. The pointer takes
  // no reference of its own, so the counts below are not raised by the test itself.
  auto rawOf = [&](const char* aName) {
    JS::Value v;
    EXPECT_TRUE(JS::GetObjectPropertyByName(cx(), CurrentGlobal(cx()), aName, &v));
    return AsSharedArrayBuffer(v.ToObjectOrNull())->rawBufferObject();
  };
  SharedArrayRawBuffer* fixed = rawOf("s");
  SharedArrayRawBuffer* growable = rawOf("g");
  // The starting point for the counts: the script object holds the one reference.
  ASSERT_EQ(fixed->refcount(), 1u);
  {
    // A destination not decided yet becomes this process; the header was written before.
    JSStructuredCloneData data;
    ASSERT_TRUE(Write(value.get(), &data, StructuredCloneScope::UnspecifiedDestination,
                      JS::UndefinedValue(), &callbacks, nullptr, SharedMemoryPolicy()))
        << mReport;
    EXPECT_EQ(data.scope(), StructuredCloneScope::SameProcess);
    // Numbers the array 0, the fixed buffer 1 and the growable one 2, so the last element is a
    // reference to 1. The fixed record carries the length 8, while the growable one carries its
    // maximum 16 and not its present length 2.
    EXPECT_EQ(WordsOf(data),
              (Words{kHeaderDifferent, Pair(SCTAG_ARRAY_OBJECT, 3), Pair(SCTAG_INT32, 0),
                     Pair(SCTAG_SHARED_ARRAY_BUFFER_OBJECT, 0), 8,
                     uint64_t(reinterpret_cast<uintptr_t>(fixed)), Pair(SCTAG_INT32, 1),
                     Pair(SCTAG_GROWABLE_SHARED_ARRAY_BUFFER_OBJECT, 0), 16,
                     uint64_t(reinterpret_cast<uintptr_t>(growable)), Pair(SCTAG_INT32, 2),
                     Pair(SCTAG_BACK_REFERENCE_OBJECT, 1), Pair(SCTAG_END_OF_KEYS, 0)}));
    // One for the script object and one for the data; the second mention of s adds none.
    EXPECT_EQ(fixed->refcount(), 2u);
    EXPECT_EQ(growable->refcount(), 2u);
    ASSERT_EQ(ReadSharedInOther(data, &callbacks), "");
    EXPECT_EQ(CheckInOther("r[0] === r[2] && r[1].growable"), "");
    // The reader's new object adds the third reference, and the data keeps its own as long as it
    // lives.
    EXPECT_EQ(fixed->refcount(), 3u);
    // Two buffers make two calls on each side, although the array has three elements.
    EXPECT_EQ(sTold, (std::vector<std::string>{"written", "written", "read", "read"}));
  }
  // The reader's objects keep theirs.
  EXPECT_EQ(fixed->refcount(), 2u);
  EXPECT_EQ(growable->refcount(), 2u);

  // A refusing embedder fails the write; the partial data lets go of what it took.
  sRefuse = true;
  {
    // Declared in a block of its own, so that the partial data is destroyed before the count is
    // looked at.
    JSStructuredCloneData data;
    EXPECT_FALSE(Write(value.get(), &data, StructuredCloneScope::SameProcess, JS::UndefinedValue(),
                       &callbacks, nullptr, SharedMemoryPolicy()));
  }
  sRefuse = false;
  // Still the home object and the reader's object; what the refused write had taken is given back.
  EXPECT_EQ(fixed->refcount(), 2u);

  // A full count refuses one more reference, on either side.
  const std::string kTooMany = "TypeError: SharedArrayBuffer has too many references";
  // Sets the count to its limit by hand, since reaching it with real references is out of
  // proportion for a test.
  fixed->setRefcountForTesting(SharedArrayRawBuffer::kRefcountLimit);
  {
    JSStructuredCloneData data;
    EXPECT_FALSE(Write(Eval("s"), &data, StructuredCloneScope::SameProcess, JS::UndefinedValue(),
                       nullptr, nullptr, SharedMemoryPolicy()));
    EXPECT_EQ(mReport, kTooMany);
    // The refused write must neither push the count over the limit nor take one away.
    EXPECT_EQ(fixed->refcount(), SharedArrayRawBuffer::kRefcountLimit);
  }
  // Puts back the true number, one for each of the two live objects, so that their later releases
  // come out even.
  fixed->setRefcountForTesting(2);
  {
    JSStructuredCloneData data;
    // This write succeeds and brings the true count to 3, the data's reference included.
    ASSERT_TRUE(Write(Eval("s"), &data, StructuredCloneScope::SameProcess, JS::UndefinedValue(),
                      nullptr, nullptr, SharedMemoryPolicy()));
    // Raised only after the write, so that the limit is met by the reader this time.
    fixed->setRefcountForTesting(SharedArrayRawBuffer::kRefcountLimit);
    EXPECT_EQ(ReadSharedInOther(data), kTooMany);
    // Back to the true 3 before the block ends; dropping the data then leaves the 2 expected
    // below.
    fixed->setRefcountForTesting(3);
  }
  EXPECT_EQ(fixed->refcount(), 2u);
}

// Shared memory never leaves the process: other scopes, a policy that forbids it and a receiver
// without shared memory all refuse it, and a stream cannot name a raw buffer its data does not
// hold.
TEST_F(StructuredCloneTest, SharedMemoryStaysInTheProcess) {
  const std::string kNotClonable =
      "TypeError: The SharedArrayBuffer object cannot be serialized. The "
      "Cross-Origin-Opener-Policy and Cross-Origin-Embedder-Policy HTTP headers will enable "
      "this in the future.";
  const std::string kPolicy =
      "TypeError: Policy object must forbid cloning shared memory objects cross-process";
  // The last row breaks two rules at once, a forbidding policy and a foreign scope, and reports
  // the first: the policy is asked before the scope.
  const struct {
    const char* value;
    StructuredCloneScope scope;
    // Chooses between the policy that permits shared memory and a default one that does not.
    bool allowed;
    // Refers to the two strings above rather than copying them, so they have to stay declared
    // before the table.
    const std::string& report;
  } kWrites[] = {
      {"new SharedArrayBuffer(4)", StructuredCloneScope::DifferentProcess, true, kPolicy},
      {"new SharedArrayBuffer(4)", StructuredCloneScope::DifferentProcessForIndexedDB, true,
       kPolicy},
      {"new Int8Array(new SharedArrayBuffer(4))", StructuredCloneScope::DifferentProcess, true,
       kPolicy},
      {"[new DataView(new SharedArrayBuffer(4, {maxByteLength: 8}))]",
       StructuredCloneScope::DifferentProcessForIndexedDB, true, kPolicy},
      {"new SharedArrayBuffer(4)", StructuredCloneScope::SameProcess, false, kNotClonable},
      {"new Uint8Array(new SharedArrayBuffer(4))", StructuredCloneScope::DifferentProcess, false,
       kNotClonable},
  };
  for (const auto& row : kWrites) {
    SCOPED_TRACE(row.value);
    SCOPED_TRACE(int(row.scope));
    JSStructuredCloneData data;
    EXPECT_FALSE(Write(Eval(row.value), &data, row.scope, JS::UndefinedValue(), nullptr, nullptr,
                       row.allowed ? SharedMemoryPolicy() : JS::CloneDataPolicy()));
    EXPECT_EQ(mReport, row.report);
    // A refused write must not leave a reference behind in the data.
    EXPECT_TRUE(data.sharedBufferRefs.Length() == 0);
  }

  JSStructuredCloneData data;
  // This data is sound; the reads below refuse it for reasons that lie with the receiver or the
  // policy, and its words then serve to build the stray streams.
  ASSERT_TRUE(Write(Eval("new SharedArrayBuffer(4)"), &data, StructuredCloneScope::SameProcess,
                    JS::UndefinedValue(), nullptr, nullptr, SharedMemoryPolicy()));
  EXPECT_EQ(ReadSharedInOther(data, nullptr, nullptr, mPlain),
            "TypeError: SharedArrayBuffer not cloned - shared memory disabled in receiver");
  // Allows shared memory but not the sharing within the cluster, which is not enough for a read.
  JS::CloneDataPolicy memoryOnly;
  memoryOnly.allowSharedMemoryObjects();
  EXPECT_EQ(ReadInOther(data, StructuredCloneScope::SameProcess, kStructuredCloneVersion, nullptr,
                        nullptr, memoryOnly),
            kNotClonable);
  // The same words in data that took no reference name memory that may be gone.
  JSStructuredCloneData copied = DataOf(WordsOf(data), 0, StructuredCloneScope::SameProcess);
  // The address is made up, so the check has to come before anything is read through it.
  JSStructuredCloneData forged =
      DataOf({kHeaderSame, Pair(SCTAG_SHARED_ARRAY_BUFFER_OBJECT, 0), 8, 0x1000});
  for (const JSStructuredCloneData* stray : {&copied, &forged}) {
    EXPECT_EQ(ReadSharedInOther(*stray),
              "InternalError: bad serialized structured data (shared array buffer not held by "
              "the data)");
  }
  // A length beyond the raw buffer is refused as well.
  Words longer = WordsOf(data);
  // Word 0 is the header, word 1 the tag and word 2 the length, so the record now claims 5 bytes
  // of a 4-byte buffer.
  longer[2] = 5;
  JSStructuredCloneData stretched = DataOf(longer, 0, StructuredCloneScope::SameProcess);
  // With the true references moved in, the buffer is held and the length is the only thing left to
  // refuse.
  stretched.sharedBufferRefs = std::move(data.sharedBufferRefs);
  // The references belong to the stretched data now and may be released only once, so the source
  // is left with none.
  data.sharedBufferRefs.Clear();
  EXPECT_EQ(ReadSharedInOther(stretched),
            "InternalError: bad serialized structured data (shared array buffer not held by the "
            "data)");
}

TEST_F(StructuredCloneTest, DeepNestingNeedsNoNativeRecursion) {
  // Nests 100000 arrays with a loop, so the script needs no deep stack either. The innermost array
  // is empty, which ends the counting below.
  JS::Value deep = Eval(
      "(() => { let a = []; const top = a; for (let i = 0; i < 100000; ++i) { const b = []; "
      "a.push(b); a = b; } return top; })()");
  JSStructuredCloneData data;
  ASSERT_TRUE(Write(deep, &data)) << mReport;
  ASSERT_EQ(ReadInOther(data), "");
  // Walks down through element 0. The 100000 arrays that hold another are counted and the empty
  // one stops the loop, so a level lost on the way changes the number.
  EXPECT_EQ(CheckInOther("(() => { let n = 0; for (let a = r; a.length; a = a[0]) ++n; "
                         "return n === 100000; })()"),
            "");
}

// Covers values that cannot be written and transfer lists that are refused. The list is judged
// apart from the value: in the rows with a null value only the list can be at fault.
TEST_F(StructuredCloneTest, WritingRefusesWhatCannotBeCloned) {
  const struct {
    // Evaluated before the list, so it can define the globals b, l or s that the list names.
    const char* value;
    // A script expression for the list, "undefined" when there is none. One row has 16 buffers
    // with the last equal to element 12, so that a duplicate deep in a longer list is caught and
    // not just a neighbour.
    const char* transfer;
    const char* report;
  } kRows[] = {
      {"Symbol()", "undefined", "TypeError: unsupported type for structured data"},
      {"({f() {}})", "undefined", "TypeError: unsupported type for structured data"},
      {"(() => { const b = new ArrayBuffer(1); b.transfer(); return b; })()", "undefined",
       "TypeError: unsupported type for structured data"},
      {"globalThis.b = new ArrayBuffer(1)", "[b, b]",
       "TypeError: duplicate transferable for structured clone"},
      {"globalThis.l = Array.from({length: 16}, () => new ArrayBuffer(1))", "(l[15] = l[12], l)",
       "TypeError: duplicate transferable for structured clone"},
      {"null", "[{}]", "TypeError: invalid transferable array for structured clone"},
      {"null", "7", "TypeError: invalid transferable array for structured clone"},
      {"null", "(() => { const b = new ArrayBuffer(1); b.transfer(); return [b]; })()",
       "TypeError: attempting to access detached ArrayBuffer"},
      {"(() => { const b = new ArrayBuffer(4); const d = new DataView(b); b.transfer(); "
       "return d; })()",
       "undefined", "TypeError: attempting to access detached ArrayBuffer"},
      {"globalThis.s = new SharedArrayBuffer(1)", "[s]",
       "TypeError: Shared memory objects must not be in the transfer list"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.value);
    // Gets a root of its own, because the Eval on the next line replaces the global v.
    PersistentRooted<JS::Value> value(cx()->runtime(), RootKind::Value, Eval(row.value));
    PersistentRooted<JS::Value> transfer(cx()->runtime(), RootKind::Value, Eval(row.transfer));
    JSStructuredCloneData data;
    // No policy is given, yet the shared buffer row reports the transfer list and not the policy,
    // which shows that the list is checked first.
    EXPECT_FALSE(Write(value.get(), &data, StructuredCloneScope::SameProcess, transfer.get()));
    EXPECT_EQ(mReport, row.report);
  }
}

// The embedder's reportError takes the place of the engine's own report of clone errors.
TEST_F(StructuredCloneTest, TheEmbedderMayReportCloneErrors) {
  // Static for the same reason as above: a callback without captures can store its text only
  // there.
  static std::string sSeen;
  const JS::StructuredCloneCallbacks callbacks = {
      nullptr,
      nullptr,
      [](JSContext*, uint32_t aId, void*, const char* aText) {
        // Joins the number and the text of the error, so one comparison covers both.
        sSeen = std::to_string(aId) + " " + aText;
      },
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  JSStructuredCloneData data;
  sSeen.clear();
  // The write still returns false; the callback changes who reports the error, not the outcome.
  EXPECT_FALSE(Write(Eval("Symbol()"), &data, StructuredCloneScope::DifferentProcess,
                     JS::UndefinedValue(), &callbacks));
  EXPECT_EQ(sSeen, "3 unsupported type for structured data");
  // Leaves the shared memory permission out, so the read below is refused by the policy.
  JS::CloneDataPolicy policy;
  policy.allowIntraClusterClonableSharedObjects();
  // The made-up address does not matter here, as the policy turns the record down first.
  JSStructuredCloneData shared =
      DataOf({kHeaderSame, Pair(SCTAG_SHARED_ARRAY_BUFFER_OBJECT, 0), 8, 0x1000});
  // Cleared between the two halves, so that the text of the write cannot pass for that of the
  // read.
  sSeen.clear();
  (void)ReadInOther(shared, StructuredCloneScope::SameProcess, kStructuredCloneVersion, &callbacks,
                    nullptr, policy);
  // The same callback serves the reader. The string returned by ReadInOther is dropped, since the
  // text that counts arrived here.
  EXPECT_EQ(sSeen,
            "7 The SharedArrayBuffer object cannot be serialized. The Cross-Origin-Opener-Policy "
            "and Cross-Origin-Embedder-Policy HTTP headers will enable this in the future.");
}

// Follows one buffer through a transfer under both scopes: it is detached in the sender, adopted
// by the first read and refused to later ones.
TEST_F(StructuredCloneTest, TransferMovesArrayBufferContents) {
  for (StructuredCloneScope scope :
       {StructuredCloneScope::SameProcess, StructuredCloneScope::DifferentProcess}) {
    SCOPED_TRACE(int(scope));
    // The buffer appears twice in the value and once in the list, so the two properties must lead
    // to one buffer on the other side.
    PersistentRooted<JS::Value> value(
        cx()->runtime(), RootKind::Value,
        Eval("(globalThis.t = new Uint8Array([9, 8, 7]).buffer, {buf: t, again: t})"));
    PersistentRooted<JS::Value> transfer(cx()->runtime(), RootKind::Value, Eval("[t]"));
    JSStructuredCloneData data;
    ASSERT_TRUE(Write(value.get(), &data, scope, transfer.get())) << mReport;
    // The contents leave the sender when the write succeeds, before anybody has read the data.
    EXPECT_EQ(Run("if (!t.detached) throw new Error('still attached');"), "");
    bool has = false;
    EXPECT_TRUE(JS::StructuredCloneHasTransferables(data, &has));
    EXPECT_TRUE(has);
    ASSERT_EQ(ReadInOther(data, scope), "");
    EXPECT_EQ(CheckInOther("r.buf === r.again && new Uint8Array(r.buf).join() === '9,8,7'"), "");
    // A second read skips the consumed map; the value refers to the transferred buffer, which
    // is not made again.
    EXPECT_EQ(ReadInOther(data, scope),
              "InternalError: bad serialized structured data (invalid back reference in input)");
    // A read that stopped half way leaves the map being read.
    Words words = WordsOf(data);
    // Word 1 follows the scope header and is the header of the transfer map. Setting its state by
    // hand imitates a read that began and did not finish.
    words[1] = Pair(SCTAG_TRANSFER_MAP_HEADER, SCTAG_TM_TRANSFERRING);
    // The copy does not own the contents its words may name, and it is refused by the state of the
    // map before they are looked at.
    JSStructuredCloneData again = DataOf(words, 0, scope);
    EXPECT_EQ(ReadInOther(again, scope), "TypeError: structured clone cannot transfer twice");
  }
}

// The interrupt callback of the test below: counts its calls and stops what runs.
int sInterrupts = 0;
// Returning false stops what runs without throwing, so script cannot catch it and no exception is
// left pending.
bool StopAtInterrupt(JSContext*) {
  ++sInterrupts;
  return false;
}

TEST_F(StructuredCloneTest, AnInterruptStopsTheTransferListWalk) {
  PersistentRooted<JS::Value> value(cx()->runtime(), RootKind::Value,
                                    Eval("globalThis.t = new ArrayBuffer(8)"));
  // Both scripts run before the interrupt is asked for, as it would stop them instead of the
  // writer.
  PersistentRooted<JS::Value> transfer(cx()->runtime(), RootKind::Value, Eval("[t]"));
  sInterrupts = 0;
  ASSERT_TRUE(JS::AppendInterruptCallback(cx(), StopAtInterrupt));
  // Only marks the request. The callback runs at the next point where the engine looks for it,
  // which here has to come during the write.
  JS::RequestInterruptCallback(cx());
  JSStructuredCloneData data;
  mValue->set(value.get());
  // Calls the writer directly, not through Write, which would take and clear the pending exception
  // and so hide what is checked below.
  EXPECT_FALSE(JS::WriteStructuredClone(cx(), mValue->get(), &data,
                                        StructuredCloneScope::DifferentProcess,
                                        JS::CloneDataPolicy(), nullptr, nullptr, transfer.get()));
  // Stopped, not thrown: nothing is pending and the buffer stays with the sender.
  EXPECT_EQ(sInterrupts, 1);
  EXPECT_FALSE(cx()->IsExceptionPending());
  // The request was used up by the one call, so this script runs to its end. The buffer being
  // attached shows that the stop came before any contents were moved.
  EXPECT_EQ(Run("if (t.detached) throw new Error('detached');"), "");
}

TEST_F(StructuredCloneTest, UnreadTransferredContentsAreFreedWithTheData) {
  // ASan reports the contents if teardown leaves them behind.
  PersistentRooted<JS::Value> transfer(cx()->runtime(), RootKind::Value,
                                       Eval("[globalThis.big = new ArrayBuffer(100000)]"));
  {
    // Nothing reads this data; the end of the block destroys it together with the contents it took
    // over.
    JSStructuredCloneData data;
    ASSERT_TRUE(Write(Eval("big"), &data, StructuredCloneScope::SameProcess, transfer.get()));
    Words words = WordsOf(data);
    // The words below are read by index, so the length is made sure of first.
    ASSERT_GE(words.size(), 6u);
    // After the header in word 0 and the map header with its count in words 1 and 2, the first
    // entry starts at word 3: tag, contents, then the length in word 5. The tag's data says that
    // the contents were allocated and are the data's to free.
    EXPECT_EQ(words[3], Pair(SCTAG_TRANSFER_MAP_ARRAY_BUFFER, JS::SCTAG_TMO_ALLOC_DATA));
    EXPECT_EQ(words[5], 100000u);
  }
  // Starts as true, so that the call has to store false itself for the check to pass.
  bool has = true;
  JSStructuredCloneData plain;
  ASSERT_TRUE(Write(JS::Int32Value(1), &plain));
  EXPECT_TRUE(JS::StructuredCloneHasTransferables(plain, &has));
  EXPECT_FALSE(has);
}

// An embedder record: a pair, three bytes and a typed array of the writer's.
struct Recorder {
  // One entry for each call of a callback, in order, so a repeated call shows as a surplus entry.
  std::vector<std::string> events;
  // Points to a root owned by the test. It has to be set before a record is written and the root
  // has to outlive the write.
  PersistentRooted<JS::Value>* array = nullptr;
};

// Writes the record in a fixed order: the pair with tag and data, the padded bytes, the typed
// array. ReadRecord takes them in the same order, so the two change together. The first call that
// fails ends the chain and its false becomes the result.
bool WriteRecord(JSContext*, JSStructuredCloneWriter* aWriter, JSObject*, bool* aSameProcess,
                 void* aClosure) {
  auto* recorder = static_cast<Recorder*>(aClosure);
  recorder->events.push_back("write");
  *aSameProcess = false;
  static const uint8_t kBytes[3] = {1, 2, 3};
  return StructuredCloneWriteUint32Pair(aWriter, 0xFFFF8001, 5) &&
         StructuredCloneWriteBytes(aWriter, kBytes, 3) &&
         JS::StructuredCloneWriteTypedArray(aWriter, recorder->array->get());
}

// The engine has already read the pair and hands over its halves as the tag and the data, so the
// reading here starts with the bytes. A null result fails the whole read.
JSObject* ReadRecord(JSContext* aCx, JSStructuredCloneReader* aReader, const JS::CloneDataPolicy&,
                     uint32_t aTag, uint32_t aData, void* aClosure) {
  auto* recorder = static_cast<Recorder*>(aClosure);
  uint8_t bytes[3];
  JS::Value array;
  if (!StructuredCloneReadBytes(aReader, bytes, 3) ||
      !JS::StructuredCloneReadTypedArray(aReader, &array)) {
    return nullptr;
  }
  // For the record above this gives "read 1 5 3": tag 0xFFFF8001 less 0xFFFF8000, the data 5 and
  // the last of the three bytes.
  recorder->events.push_back("read " + std::to_string(aTag - 0xFFFF8000) + " " +
                             std::to_string(aData) + " " + std::to_string(bytes[2]));
  // Rooted before the new object is allocated, as that allocation may collect and move the array.
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, array);
  NativeObject* obj = NewPlainObjectInRealm(aCx);
  if (!obj || !DefineDataPropertyById(aCx, obj, PropertyKey::FromAtom(Atomize(aCx, "ta", 2)),
                                      root.get(), AttrEnumerate)) {
    return nullptr;
  }
  return obj;
}

TEST_F(StructuredCloneTest, EmbedderRecordsCarryTheirTagAndData) {
  Recorder recorder;
  PersistentRooted<JS::Value> array(cx()->runtime(), RootKind::Value,
                                    Eval("new Int16Array([4, 5])"));
  recorder.array = &array;
  const JS::StructuredCloneCallbacks callbacks = {ReadRecord, WriteRecord, nullptr, nullptr,
                                                  nullptr,    nullptr,     nullptr, nullptr};
  // A function is a value the writer cannot clone by itself, so it turns to the callback. The same
  // function stands there twice, to see how often it is called.
  PersistentRooted<JS::Value> value(cx()->runtime(), RootKind::Value,
                                    Eval("(() => { const f = function() {}; return [f, f]; })()"));
  JSStructuredCloneData data;
  size_t plainSize;
  {
    // The size of a like array with two nulls is the measure for the comparison below.
    JSStructuredCloneData bare;
    ASSERT_TRUE(Write(Eval("[null, null]"), &bare));
    plainSize = bare.Size();
  }
  ASSERT_TRUE(Write(value.get(), &data, StructuredCloneScope::DifferentProcess,
                    JS::UndefinedValue(), &callbacks, &recorder))
      << mReport;
  ASSERT_EQ(ReadInOther(data, StructuredCloneScope::DifferentProcess, kStructuredCloneVersion,
                        &callbacks, &recorder),
            "");
  // One write and one read for two elements: the second mention is a back reference, and so both
  // elements are the same object in the check that follows.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"write", "read 1 5 3"}));
  EXPECT_EQ(CheckInOther("r[0] === r[1] && r[0].ta instanceof Int16Array && r[0].ta[1] === 5"), "");
  // The record is larger than the two nulls by its own words: the pair and the padded bytes
  // replace one null, the typed array follows.
  EXPECT_GT(data.Size(), plainSize + 8);

  // A typed array from another compartment passes through its wrapper; a plain object is
  // refused.
  AutoRealm ar(cx(), mOther);
  // The array belongs to home while the other realm is now current, so it needs a wrapper before
  // it can be used here.
  PersistentRooted<JS::Value> wrapped(cx()->runtime(), RootKind::Value, array.get());
  // Replaces the value inside the root with the wrapper for the current compartment.
  ASSERT_TRUE(CurrentRealm(cx())->compartment->WrapValue(cx(), &wrapped.get()));
  JS::StructuredCloneBuffer holder(StructuredCloneScope::SameProcess);
  // Points the recorder at the wrapper, so that a record would carry the wrapped array and not the
  // bare one.
  recorder.array = &wrapped;
  ASSERT_TRUE(holder.WriteWithoutTransfer(cx(), wrapped.get(), &callbacks, &recorder));
  const JS::StructuredCloneCallbacks refusing = {
      nullptr,
      [](JSContext*, JSStructuredCloneWriter* aWriter, JSObject* aObject, bool*, void*) {
        // Hands over whatever object it gets as if it were a typed array, so the refusal has to
        // come from the call itself.
        return JS::StructuredCloneWriteTypedArray(aWriter, JS::ObjectValue(aObject));
      },
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  PersistentRooted<JS::Value> plain(cx()->runtime(), RootKind::Value,
                                    JS::ObjectValue(NewPlainObjectInRealm(cx())));
  ASSERT_TRUE(Run("globalThis.m = function() {};").empty());
  JS::Value m;
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), mOther->global, "m", &m));
  // A function is written because it reaches the callback, whereas the engine would clone a plain
  // object without asking.
  plain.set(m);
  EXPECT_FALSE(holder.WriteWithoutTransfer(cx(), plain.get(), &refusing, nullptr));
  EXPECT_EQ(PendingReport(), "Error: Permission denied to access object");
}

TEST_F(StructuredCloneTest, TheHolderKeepsCopiesAndFreesItsData) {
  JS::StructuredCloneBuffer holder(StructuredCloneScope::DifferentProcess);
  PersistentRooted<JS::Value> value(cx()->runtime(), RootKind::Value, Eval("({k: [1, 2]})"));
  ASSERT_TRUE(holder.WriteWithoutTransfer(cx(), value.get()));
  EXPECT_EQ(holder.version(), kStructuredCloneVersion);
  // Data without transferred contents is not used up by reading, so the second round has to
  // succeed like the first.
  for (int round = 0; round < 2; ++round) {
    AutoRealm ar(cx(), mOther);
    JS::Value out;
    ASSERT_TRUE(holder.Read(cx(), &out, JS::CloneDataPolicy())) << PendingReport();
  }
  JSStructuredCloneData stolen;
  // Taken before the data moves out, since the holder is empty afterwards.
  size_t size = holder.data().Size();
  holder.Steal(&stolen);
  EXPECT_EQ(stolen.Size(), size);
  EXPECT_TRUE(holder.empty());
  // A holder without data has version 0, so the old version cannot be paired with data it gets
  // later.
  EXPECT_EQ(holder.version(), 0u);
  // The holder takes over the data together with the version it is told. The data is the one that
  // was read twice above, so the refusal below comes from the number 9 alone.
  holder.Adopt(std::move(stolen), 9);
  JS::Value out;
  EXPECT_FALSE(holder.Read(cx(), &out, JS::CloneDataPolicy()));
  EXPECT_EQ(PendingReport(), "Error: unsupported structured clone version");
  holder.Clear();
  EXPECT_TRUE(holder.empty());

  // A one-call copy of an object behind a wrapper copies the object itself.
  AutoRealm ar(cx(), mOther);
  // The object lives in home and is reached from the other realm through a wrapper.
  PersistentRooted<JS::Value> wrapped(cx()->runtime(), RootKind::Value, value.get());
  ASSERT_TRUE(CurrentRealm(cx())->compartment->WrapValue(cx(), &wrapped.get()));
  JS::Value copy;
  // Writes and reads in one call within the current realm. The script below compares with this
  // realm's Array, which holds only if the copy was made here.
  ASSERT_TRUE(JS::StructuredCloneValue(cx(), wrapped.get(), &copy, nullptr, nullptr));
  mValue->set(copy);
  ASSERT_TRUE(DefineDataPropertyById(cx(), mOther->global, PropertyKey::FromAtom(Atom("r")),
                                     mValue->get(), AttrEnumerate));
  EXPECT_EQ(Run("if (r.k.join() !== '1,2' || !(r.k instanceof Array)) throw 0;"), "");
}

// The index passed in is both the place of the new element and the counter for the next one:
// starting at 0, "a" and "b" go to 0 and 1 and leave it at 2.
TEST_F(StructuredCloneTest, AppendStringElementAdvancesTheCounter) {
  PersistentRooted<JS::Value> array(cx()->runtime(), RootKind::Value, Eval("[]"));
  uint32_t index = 0;
  for (const char* text : {"a", "b"}) {
    ASSERT_TRUE(AppendStringElement(cx(), array.get().ToObjectOrNull(), &index, Atom(text)));
  }
  EXPECT_EQ(index, 2u);
  // Eval left the same array in the global v, so the script sees the appended elements. This has
  // to run before the next Eval replaces v.
  EXPECT_EQ(Run("if (v.join() !== 'a,b') throw 0;"), "");
  // A frozen array accepts no new element, which makes the definition fail.
  PersistentRooted<JS::Value> frozen(cx()->runtime(), RootKind::Value, Eval("Object.freeze([])"));
  EXPECT_FALSE(AppendStringElement(cx(), frozen.get().ToObjectOrNull(), &index, Atom("c")));
  // Clears the failure's exception, so that it does not stay pending after the test.
  cx()->ClearExceptionIfThrowing();
  // The counter moves on even when the append fails, from 2 to 3.
  EXPECT_EQ(index, 3u);
}

// The fuzz target's body over a few hand-made inputs: none may stop the process.
TEST_F(StructuredCloneTest, ArbitraryBytesNeverStopTheReader) {
  std::vector<std::vector<uint8_t>> inputs;
  for (const Golden& row : kGoldens) {
    FILE* in = fopen((std::string(CLONE_TEST_DATA_DIR) + "/" + row.file).c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Two bytes stand before the stream. They are not part of the stored file and are given random
    // values in the damaged copies.
    std::vector<uint8_t> bytes = {0, 0};
    int c;
    while ((c = fgetc(in)) != EOF) bytes.push_back(uint8_t(c));
    fclose(in);
    inputs.push_back(bytes);
  }
  // A fixed seed gives the same inputs at each run, so a failure can be repeated.
  uint32_t seed = 12345;
  // Taken before the loop, because the loop appends to the same list and would otherwise go on to
  // damage its own output.
  size_t count = inputs.size();
  for (size_t i = 0; i < count; ++i) {
    for (int round = 0; round < 40; ++round) {
      // A copy, as the list may move its elements when it grows at the end of the round.
      std::vector<uint8_t> mutated = inputs[i];
      // The product wraps modulo 2 to the 32nd, which is well defined for an unsigned type.
      seed = seed * 1103515245 + 12345;
      mutated[0] = uint8_t(seed >> 16);
      mutated[1] = uint8_t(seed >> 8);
      seed = seed * 1103515245 + 12345;
      // Flips one bit of one byte of the stream. The index runs from 2 to the last byte, so the
      // two leading bytes are spared. The remainder needs at least one byte of stream, so a stored
      // file must not be empty.
      mutated[2 + (seed >> 8) % (mutated.size() - 2)] ^= uint8_t(1 << ((seed >> 4) % 8));
      // In rounds 0, 5, 10 up to 35 the copy is also cut to between 2 bytes and one less than its
      // size; at 2 bytes the stream is empty.
      if (round % 5 == 0) mutated.resize(2 + (seed >> 12) % (mutated.size() - 2));
      inputs.push_back(mutated);
    }
  }
  AutoRealm ar(cx(), mOther);
  for (const auto& input : inputs) fuzz::ReadCloneBytes(cx(), input.data(), input.size());
  // The body has to deal with the reader's errors itself and leave the context without one.
  EXPECT_FALSE(cx()->IsExceptionPending());
}

// Frames of captured stacks for the frame records: a test-only object whose slots hold the
// fields, standing in for the saved-stack code's frames.
const JSClass kTestFrameClass = {"SavedFrame", ClassReservedSlots(8), nullptr};

// Goes by the address of the class, not by its name.
bool IsTestFrame(JSObject* aObject) { return aObject->getClass() == &kTestFrameClass; }

// An absent string is kept as null in a slot; SlotString turns it back into a null pointer.
JS::Value StringOrNull(JSString* aString) {
  return aString ? JS::StringValue(aString) : JS::NullValue();
}
// The counterpart of StringOrNull: whatever is not a string reads as an absent one.
JSString* SlotString(NativeObject* aFrame, uint32_t aSlot) {
  JS::Value v = aFrame->getSlot(aSlot);
  return v.IsString() ? v.ToString() : nullptr;
}

// The slot numbers are a contract with NewTestFrame: 0 principals kind, 1 muted flag, 2 source, 3
// line, 4 column, 5 display name, 6 async cause, 7 parent. The frame must be of the test class, as
// nothing here checks it.
void TestFrameFields(JSObject* aFrame, SavedFrameCloneOps::Fields* aOut) {
  NativeObject* frame = aFrame->asNative();
  // Unsigned fields are kept as int32 and turned back here, so a value above the int32 range would
  // come through as well.
  aOut->principalsKind = uint32_t(frame->getSlot(0).ToInt32());
  aOut->mutedErrors = frame->getSlot(1).ToBoolean();
  aOut->source = SlotString(frame, 2);
  aOut->line = uint32_t(frame->getSlot(3).ToInt32());
  aOut->column = uint32_t(frame->getSlot(4).ToInt32());
  aOut->functionDisplayName = SlotString(frame, 5);
  aOut->asyncCause = SlotString(frame, 6);
  JS::Value parent = frame->getSlot(7);
  aOut->parent = parent.IsObject() ? parent.ToObjectOrNull() : nullptr;
}

// Fills the slots that TestFrameFields reads, except that a parent given in the fields is not
// taken over: the frame starts without one and is linked later by SetTestFrameParent. Returns null
// when the object cannot be made.
JSObject* NewTestFrame(JSContext* aCx, const SavedFrameCloneOps::Fields& aFields) {
  NativeObject* frame =
      NativeObject::Create(aCx, &kTestFrameClass, nullptr, gc::AllocKind::Object8);
  if (!frame) return nullptr;
  frame->setSlot(0, JS::Int32Value(int32_t(aFields.principalsKind)));
  frame->setSlot(1, JS::BooleanValue(aFields.mutedErrors));
  // The source has to be there; only the display name and the async cause may be null.
  frame->setSlot(2, JS::StringValue(aFields.source));
  frame->setSlot(3, JS::Int32Value(int32_t(aFields.line)));
  frame->setSlot(4, JS::Int32Value(int32_t(aFields.column)));
  frame->setSlot(5, StringOrNull(aFields.functionDisplayName));
  frame->setSlot(6, StringOrNull(aFields.asyncCause));
  frame->setSlot(7, JS::NullValue());
  return frame;
}

// The parent must not be null; a frame without one keeps the null that NewTestFrame stored.
void SetTestFrameParent(JSObject* aFrame, JSObject* aParent) {
  aFrame->asNative()->setSlot(7, JS::ObjectValue(aParent));
}

// Creation and linking are separate entries, so a frame can exist before its parent does.
const SavedFrameCloneOps kTestFrameOps = {IsTestFrame, TestFrameFields, NewTestFrame,
                                          SetTestFrameParent};

class StructuredCloneFrameTest : public StructuredCloneTest {
 protected:
  void SetUp() override {
    StructuredCloneTest::SetUp();
    // Installed after the base class is set up. The tests of the base fixture run without these
    // operations.
    SetSavedFrameCloneOps(&kTestFrameOps);
  }
  void TearDown() override {
    // Removed before the realms go, so that later tests do not find frames of this kind supported.
    SetSavedFrameCloneOps(nullptr);
    StructuredCloneTest::TearDown();
  }
  // Makes a frame with the column 3 and the name "fn" fixed, so tests tell frames apart by source
  // and line. The result is not rooted; the caller roots it before making the next one.
  JSObject* Frame(const char* aSource, uint32_t aLine, JSObject* aParent) {
    SavedFrameCloneOps::Fields fields{SCTAG_RECONSTRUCTED_SAVED_FRAME_PRINCIPALS_IS_NOT_SYSTEM,
                                      false,
                                      Atom(aSource),
                                      aLine,
                                      3,
                                      Atom("fn"),
                                      nullptr,
                                      nullptr};
    JSObject* frame = NewTestFrame(cx(), fields);
    if (aParent) SetTestFrameParent(frame, aParent);
    return frame;
  }
};

TEST_F(StructuredCloneFrameTest, FramesAndErrorStacksKeepTheirChains) {
  // The outer frame is made and rooted first, because making the inner one allocates and needs it
  // as its parent.
  PersistentRooted<JS::Value> outer(cx()->runtime(), RootKind::Value,
                                    JS::ObjectValue(Frame("a.js", 1, nullptr)));
  PersistentRooted<JS::Value> inner(
      cx()->runtime(), RootKind::Value,
      JS::ObjectValue(Frame("b.js", 2, outer.get().ToObjectOrNull())));
  PersistentRooted<JS::Value> error(cx()->runtime(), RootKind::Value, Eval("new Error('s')"));
  // Puts the chain into the error's stack slot directly, in place of a stack captured by script.
  error.get().ToObjectOrNull()->asNative()->setSlot(kErrorStackSlot, inner.get());
  JS::Value pair[2] = {error.get(), outer.get()};
  PersistentRooted<JS::Value> value(cx()->runtime(), RootKind::Value,
                                    JS::ObjectValue(NewArrayFromValues(cx(), pair, 2)));
  JSStructuredCloneData data;
  ASSERT_TRUE(Write(value.get(), &data)) << mReport;
  // The outer frame comes again as the array's second element: a back reference to it.
  Words words = WordsOf(data);
  // The array is 0, the error 1, the inner frame on its stack 2 and the outer frame 3. The last
  // word closes the array, so the reference is the one before it.
  EXPECT_EQ(words[words.size() - 2], Pair(SCTAG_BACK_REFERENCE_OBJECT, 3));
  ASSERT_EQ(ReadInOther(data), "");
  AutoRealm ar(cx(), mOther);
  JS::Value r;
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), mOther->global, "r", &r));
  JS::Value readError, readOuter;
  ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), r.ToObjectOrNull(), 0, &readError));
  ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), r.ToObjectOrNull(), 1, &readOuter));
  // Reads the slot itself, as the test frames have no script-visible form to check.
  JS::Value stack = readError.ToObjectOrNull()->asNative()->getSlot(kErrorStackSlot);
  ASSERT_TRUE(stack.IsObject() && IsTestFrame(stack.ToObjectOrNull()));
  SavedFrameCloneOps::Fields fields;
  TestFrameFields(stack.ToObjectOrNull(), &fields);
  EXPECT_EQ(fields.line, 2u);
  EXPECT_EQ(fields.column, 3u);
  // Compares identity: the parent of the stack's frame and the array's second element have to be
  // one object, not two equal ones.
  EXPECT_EQ(fields.parent, readOuter.ToObjectOrNull());
  EXPECT_EQ(fields.principalsKind,
            uint32_t(SCTAG_RECONSTRUCTED_SAVED_FRAME_PRINCIPALS_IS_NOT_SYSTEM));
}

TEST_F(StructuredCloneFrameTest, FrameRecordsOfOlderWritersAndBadFields) {
  const uint64_t kSource = Pair(SCTAG_STRING, 0x80000001);
  const uint64_t kFrame =
      Pair(SCTAG_SAVED_FRAME_OBJECT, SCTAG_RECONSTRUCTED_SAVED_FRAME_PRINCIPALS_IS_SYSTEM);
  // An older record starts with the source and reads as muted.
  JSStructuredCloneData old = DataOf(
      {kHeaderDifferent, kFrame, kSource, 0x78, Pair(SCTAG_INT32, 4), Pair(SCTAG_INT32, 5),
       Pair(SCTAG_NULL, 0), Pair(SCTAG_NULL, 0), Pair(SCTAG_NULL, 0), Pair(SCTAG_END_OF_KEYS, 0)});
  ASSERT_EQ(ReadInOther(old), "");
  SavedFrameCloneOps::Fields fields;
  // ReadInOther left the result in mValue, which saves looking it up as r.
  TestFrameFields(mValue->get().ToObjectOrNull(), &fields);
  // The present form has a boolean before the source. Where the source comes at once there is no
  // flag to read, and the frame counts as muted.
  EXPECT_TRUE(fields.mutedErrors);
  EXPECT_EQ(fields.line, 4u);
  // Each row is sound up to the field it names: an int32 where the flag or an older record's
  // source should be, an int32 where a name or null should be, and a second null after the parent,
  // where the end of the keys is due.
  const struct {
    const char* name;
    Words words;
    const char* text;
  } kRows[] = {
      {"principals kind",
       {kHeaderDifferent, Pair(SCTAG_SAVED_FRAME_OBJECT, 0)},
       "bad SavedFrame principals"},
      {"muted flag", {kHeaderDifferent, kFrame, Pair(SCTAG_INT32, 1)}, "invalid mutedErrors"},
      {"display name",
       {kHeaderDifferent, kFrame, Pair(SCTAG_BOOLEAN, 0), kSource, 0x78, Pair(SCTAG_INT32, 4),
        Pair(SCTAG_INT32, 5), Pair(SCTAG_INT32, 6)},
       "invalid saved frame cause"},
      {"two parents",
       {kHeaderDifferent, kFrame, Pair(SCTAG_BOOLEAN, 0), kSource, 0x78, Pair(SCTAG_INT32, 4),
        Pair(SCTAG_INT32, 5), Pair(SCTAG_NULL, 0), Pair(SCTAG_NULL, 0), Pair(SCTAG_NULL, 0),
        Pair(SCTAG_NULL, 0)},
       "multiple SavedFrame parents"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    JSStructuredCloneData data = DataOf(row.words);
    EXPECT_EQ(ReadInOther(data),
              std::string("InternalError: bad serialized structured data (") + row.text + ")");
  }
}

#ifndef NDEBUG
// The round trips again with a one-page nursery and a minor collection every Nth nursery
// allocation: every object the writer and the reader hold must be rooted where it may move.
class StructuredCloneStressTest : public StructuredCloneTest,
                                  public testing::WithParamInterface<uint32_t> {
 protected:
  // The setting takes no runtime, so it would carry over into later tests; it is switched off
  // before the realms are torn down.
  void TearDown() override {
    gc::detail::SetMinorCollectionStressForTesting(0);
    StructuredCloneTest::TearDown();
  }
};

TEST_P(StructuredCloneStressTest, RoundTripsSurviveMinorCollections) {
  ASSERT_TRUE(JS_SetGCParameter(cx(), JSGCParamKey(31), 4096));
  ASSERT_TRUE(JS_SetGCParameter(cx(), JSGCParamKey(2), 4096));
  ASSERT_TRUE(gc::GetNursery(cx()->runtime()->gc).enable());
  // Switched on only now, so the realms were set up without it. From here the evaluation, the
  // write, the read and the check of each row run under it.
  gc::detail::SetMinorCollectionStressForTesting(GetParam());
  for (const RoundTrip& row : kRoundTrips) {
    SCOPED_TRACE(row.value);
    JSStructuredCloneData data;
    ASSERT_TRUE(Write(Eval(row.value), &data)) << mReport;
    ASSERT_EQ(ReadInOther(data), "");
    EXPECT_EQ(CheckInOther(row.check), "");
  }
}

// After the first minor collection of a read, what the read makes goes to the tenured heap:
// with the nursery on and a collection at every nursery allocation, a read of many objects
// collects a few times instead of once per object.
TEST_F(StructuredCloneTest, AReadMovesToTheTenuredHeapAfterAMinorCollection) {
  JSStructuredCloneData data;
  // The data is written before the stress starts, so the count below belongs to the read alone.
  ASSERT_TRUE(Write(Eval("Array.from({length: 200}, (_, i) => ({i, s: 'k' + i}))"), &data))
      << mReport;
  ASSERT_TRUE(JS_SetGCParameter(cx(), JSGCParamKey(55), 1));  // nurseryEnabled
  ASSERT_TRUE(gc::GetNursery(cx()->runtime()->gc).enable());
  gc::detail::SetMinorCollectionStressForTesting(1);
  // The counter runs for the life of the runtime, so only the difference says something about this
  // read.
  uint64_t before = cx()->runtime()->gc->minorGCNumber;
  std::string report = ReadInOther(data);
  uint64_t collections = cx()->runtime()->gc->minorGCNumber - before;
  // Switched off before the assertion, which leaves the test on a failure and would otherwise
  // leave the stress on. The final check then runs without it as well.
  gc::detail::SetMinorCollectionStressForTesting(0);
  ASSERT_EQ(report, "");
  // The read makes 200 objects besides their array, so one collection per object would come to 200
  // or more; fewer than 10 shows that allocation left the nursery early.
  EXPECT_LT(collections, 10u);
  EXPECT_EQ(CheckInOther("r.length === 200 && r[199].i === 199 && r[199].s === 'k199'"), "");
}

// With 1 a collection comes at each nursery allocation; 3 and 64 let several objects gather first,
// so that objects are caught at other points of their making.
INSTANTIATE_TEST_SUITE_P(EveryNthAllocation, StructuredCloneStressTest,
                         testing::Values(1u, 3u, 64u));
#endif

}  // namespace
}  // namespace js

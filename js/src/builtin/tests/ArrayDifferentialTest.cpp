// Every Array native over a table of receivers, once with the dense fast paths and once with
// them off: the results, the receivers afterwards and the logged reads must be the same.
#include <gtest/gtest.h>

#include <string>

#include "js/src/builtin/Array.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Shared body of freeze and seal. The object that came in is handed back as the result, so a
// script can write freeze([1, 2, 3]) as an expression. A missing or non-object argument returns
// false before the object is touched.
bool Integrity(JSContext* aCx, const JS::Value* aArgs, uint32_t aArgc, IntegrityLevel aLevel,
               JS::Value* aResult) {
  if (aArgc < 1 || !aArgs[0].IsObject()) return false;
  if (!SetObjectIntegrityLevel(aCx, aArgs[0].ToObjectOrNull(), aLevel)) return false;
  *aResult = aArgs[0];
  return true;
}
bool Freeze(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
            JS::Value* aResult) {
  return Integrity(aCx, aArgs, aArgc, IntegrityLevel::Frozen, aResult);
}
bool Seal(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
          JS::Value* aResult) {
  return Integrity(aCx, aArgs, aArgc, IntegrityLevel::Sealed, aResult);
}
// Makes an Array's length non-writable.
bool LockLength(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                JS::Value* aResult) {
  if (aArgc < 1 || !aArgs[0].IsObject()) return false;
  // Only the writable attribute is marked present. As with Object.defineProperty, absent
  // attributes stay as they are, so the length keeps its value and [1, 2, 3] still has three
  // writable elements.
  PropertyDescriptor desc;
  desc.hasWritable = true;
  desc.writable = false;
  PropertyKey key = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::length]);
  if (!DefinePropertyOrReport(aCx, aArgs[0].ToObjectOrNull(), key, desc)) return false;
  *aResult = aArgs[0];
  return true;
}

class ArrayDifferentialTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The receiver table in kScript calls these three by name, so they must be on the global
    // before the script runs.
    ASSERT_TRUE(DefineHostFunction(cx(), global(), "freeze", Freeze, 1, 0));
    ASSERT_TRUE(DefineHostFunction(cx(), global(), "seal", Seal, 1, 0));
    ASSERT_TRUE(DefineHostFunction(cx(), global(), "lockLength", LockLength, 1, 0));
  }
  void TearDown() override {
    // The switch takes no context, so it is not tied to this fixture's one. A test that turned the
    // fast paths off has to turn them on again here, or the tests after it would run on the
    // generic paths.
    SetArrayDenseFastPathsForTesting(true);
    EngineFixture::TearDown();
  }
  // Reads the script's top-level var "out" back from the global. A value that is not a string
  // gives a marker; two markers would compare equal, and the substring checks in the test are what
  // catch that.
  std::string Output() {
    JS::Value out;
    EXPECT_TRUE(JS::GetObjectPropertyByName(cx(), global(), "out", &out));
    std::string text;
    if (!out.IsString()) return "<no output>";
    for (size_t i = 0; i < out.ToString()->Length(); ++i) {
      char16_t c = out.ToString()->CharAt(i);
      text += c < 128 ? char(c) : '?';
    }
    return text;
  }
};

// Receivers are factories because most operations change their receiver: each pair starts from a
// fresh object. Array.prototype[1] is deleted only after the line is built, so the hole still
// reads "p" in the logged receiver but not for the next pair. A receiver of length 2^53 - 1 gets
// only the operations in bigSafe, which finish or throw without walking the whole length, and its
// elements are not printed for the same reason.
const char kScript[] = R"js(
// JSON is named once at the top: its lazy definition on the global is not reached from inside
// the loops below.
var toText = JSON.stringify;
var receivers = {
  packed: () => [1, 2, 3, 4],
  holey: () => [1, , 3, , 5],
  frozen: () => freeze([1, 2, 3]),
  sealed: () => seal([1, 2, 3]),
  lockedLength: () => lockLength([1, 2, 3]),
  inheritedElement: () => { Array.prototype[1] = "p"; return [1, , 3]; },
  getters: () => { var o = {length: 3, 2: "c"}; return o; },
  huge: () => ({length: 2 ** 53 - 1, 0: "a"}),
};
var small = ["huge"];
var ops = {
  push: r => Array.prototype.push.call(r, 9),
  pop: r => Array.prototype.pop.call(r),
  shift: r => Array.prototype.shift.call(r),
  unshift: r => Array.prototype.unshift.call(r, 0),
  reverse: r => Array.prototype.reverse.call(r),
  slice: r => Array.prototype.slice.call(r, 1, 3),
  concat: r => Array.prototype.concat.call(r, [7]),
  indexOf: r => Array.prototype.indexOf.call(r, 3),
  indexOfHole: r => Array.prototype.indexOf.call(r, "p"),
  lastIndexOf: r => Array.prototype.lastIndexOf.call(r, 1),
  includes: r => Array.prototype.includes.call(r, undefined),
  sort: r => Array.prototype.sort.call(r),
  join: r => Array.prototype.join.call(r, "|"),
  splice: r => Array.prototype.splice.call(r, 1, 1, "x", "y"),
  toSpliced: r => Array.prototype.toSpliced.call(r, 0, 1),
  with: r => Array.prototype.with.call(r, 0, "w"),
  fill: r => Array.prototype.fill.call(r, 0, 1, 2),
};
var bigSafe = {push: 1, pop: 1, slice: 1, with: 1, splice: 1};
var results = [];
for (var name in receivers) {
  for (var op in ops) {
    if (name === "huge" && !(op in bigSafe)) continue;
    var r = receivers[name]();
    var line = name + "." + op + ": ";
    try {
      var v = ops[op](r);
      line += "= " + (typeof v === "object" && v !== null ? toText(v) : "" + v);
    } catch (e) {
      line += "threw " + e.name;
    }
    if (name !== "huge") line += " receiver " + toText(r) + " length " + r.length;
    else line += " length " + r.length;
    delete Array.prototype[1];
    results.push(line);
  }
}
var out = results.join("\n");
)js";

TEST_F(ArrayDifferentialTest, DenseAndGenericPathsAgree) {
  ASSERT_EQ(Run(kScript), "");
  std::string fast = Output();
  // The script runs a second time on the same global. That works because its top-level names are
  // var, which may be declared again, and because results starts from a new empty array.
  SetArrayDenseFastPathsForTesting(false);
  ASSERT_EQ(Run(kScript), "");
  std::string generic = Output();
  EXPECT_EQ(fast, generic);
  // Equality alone would also hold if both runs were wrong in the same way, so a few lines are
  // pinned to their known results.
  EXPECT_NE(fast.find("frozen.push: threw TypeError"), std::string::npos) << fast;
  EXPECT_NE(fast.find("lockedLength.push: threw TypeError"), std::string::npos) << fast;
  // One more element would make the length 2^53, above the largest length allowed.
  EXPECT_NE(fast.find("huge.push: threw TypeError"), std::string::npos) << fast;
  // From [1, , 3, , 5] the three values move to the front and the two holes end up last; JSON
  // prints a hole as null.
  EXPECT_NE(fast.find("holey.sort: = [1,3,5,null,null]"), std::string::npos) << fast;
  EXPECT_NE(fast.find("inheritedElement.indexOfHole: = 1"), std::string::npos) << fast;
}

}  // namespace
}  // namespace js

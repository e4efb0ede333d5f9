// Scripts over young plain objects and arrays while a one-page nursery runs a minor collection
// every Nth nursery allocation: every object the engine holds across an allocation (the standard
// classes being set up, the array natives' receivers and results, callbacks' arguments) must be
// read back after it may have moved. Each script throws when a value came out wrong.
#include <gtest/gtest.h>

#include "js/src/gc/GCParameters.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Nursery.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

#ifndef NDEBUG
// The parameter is the number of nursery allocations from one forced minor collection to the next.
class NurseryScriptsTest : public EngineFixture, public testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    // The base fixture goes first because cx() is needed for the settings below. Stress is turned
    // on last, when the engine is up and the nursery is down to one page.
    EngineFixture::SetUp();
    gc::GCRuntime* gc = cx()->runtime()->gc;
    ASSERT_TRUE(gc->setGCParameter(JSGC_NURSERY_ENABLED, 0));
    ASSERT_TRUE(gc->setGCParameter(JSGC_MIN_NURSERY_BYTES, 4096));
    ASSERT_TRUE(gc->setGCParameter(JSGC_MAX_NURSERY_BYTES, 4096));
    ASSERT_TRUE(gc->setGCParameter(JSGC_NURSERY_ENABLED, 1));
    gc::detail::SetMinorCollectionStressForTesting(GetParam());
  }
  void TearDown() override {
    // Goes off before the base fixture takes the engine down, so no forced collection runs in the
    // middle of that, and later tests do not inherit the period.
    gc::detail::SetMinorCollectionStressForTesting(0);
    EngineFixture::TearDown();
  }
};

// The comparison is strict, so for objects it tests identity: check(sites[0], sites[99]) passes
// only for the very same template object.
constexpr const char* kCheck =
    "function check(a, b) { if (a !== b) throw new Error('got ' + a + ', expected ' + b); }\n";

TEST_P(NurseryScriptsTest, ObjectsAndArraysSurviveTheirMoves) {
  // Worked totals: w % 4 == 0 keeps the 100 even v, which sum to 9900. The concat has 150 + 10 + 1
  // = 161 items. groupBy returns a fresh key object per call, so 120 keys give 120 groups. The
  // union has 1 + 80 = 81 members with the sum 3160 - 1 = 3159, and the symmetric difference of
  // two disjoint sets has 120 + 80 = 200.
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"object graph",
       "var list = null; for (var i = 0; i < 300; i++) list = {i: i, next: list, a: [i, {i: i}]};"
       "var n = 0; for (var p = list; p; p = p.next) { check(p.a[1].i, p.i); n++; }"
       "check(n, 300);"},
      {"array natives with callbacks",
       "var a = []; for (var i = 0; i < 200; i++) a.push({v: i});"
       "var m = a.map(function (o) { return {w: o.v * 2, x: [o]}; });"
       "var f = m.filter(function (o) { return o.w % 4 == 0; });"
       "var s = 0; f.forEach(function (o) { s += o.x[0].v; });"
       "check(m.length, 200); check(f.length, 100); check(s, 9900);"
       "check(a.find(function (o) { return o.v == 150; }).v, 150);"
       "check(a.some(function (o) { return o.v == 199; }), true);"},
      {"array copies and reordering",
       "var a = []; for (var i = 0; i < 150; i++) a.push({v: i});"
       "var c = a.concat(a.slice(10, 20), [{v: -1}]).reverse();"
       "check(c.length, 161); check(c[0].v, -1); check(c[160].v, 0);"
       "var s = a.slice().sort(function (x, y) { return y.v - x.v; }); check(s[0].v, 149);"
       "var sp = a.splice(5, 3, {v: 'a'}, {v: 'b'}); check(sp[2].v, 7); check(a[6].v, 'b');"
       "a.unshift({v: 'u'}); check(a.shift().v, 'u'); check(a.pop().v, 149);"},
      {"JSON and object functions",
       "var o = {}; for (var i = 0; i < 60; i++) o['k' + i] = {n: i, l: [i, i + 1]};"
       "var p = JSON.parse(JSON.stringify(o)); check(p.k59.l[1], 60);"
       "var e = Object.entries(p); check(e.length, 60); check(e[7][1].n, 7);"
       "var d = Object.getOwnPropertyDescriptors(p.k3); check(d.n.value, 3);"
       "var q = Object.assign({}, p.k9, {z: [1]}); check(q.n + q.z[0], 10);"
       "check(Object.fromEntries(e).k42.n, 42);"},
      {"maps and sets filled from others",
       "var keys = []; for (var i = 0; i < 120; i++) keys.push({k: i});"
       "var g = Map.groupBy(keys, function (o) { return {mod: o.k % 40}; });"
       "check(g.size, 120); var n = 0;"
       "g.forEach(function (list, key) { check(list[0].k % 40, key.mod); n += list.length; });"
       "check(n, 120);"
       "var m = new Map(); for (var i = 0; i < 50; i++) m.set({k: i}, [i]);"
       "var copy = new Map(m); var t = 0; copy.forEach(function (v, k) { t += v[0] - k.k; });"
       "check(copy.size, 50); check(t, 0);"
       "var other = {size: 80, has: function () { return false; }, keys: function () {"
       "  var i = 0; return {next: function () {"
       "    return i < 80 ? {value: {v: i++}, done: false} : {value: undefined, done: true};"
       "  }}; }};"
       "var u = new Set([{v: -1}]).union(other); var sum = 0;"
       "u.forEach(function (o) { sum += o.v; }); check(u.size, 81); check(sum, 3159);"
       "var sd = new Set(keys).symmetricDifference(other); check(sd.size, 200);"},
      {"objects the script itself holds",
       "function tag(s) { return s; } var sites = [];"
       "for (var i = 0; i < 100; i++) { sites.push(tag`a${i}b`); var o = {a: 1, b: [2, {c: 3}]};"
       "  check(o.b[1].c, 3); }"
       "check(sites[0], sites[99]); check(sites[99].raw[1], 'b'); check(Object.isFrozen(sites[5]), "
       "true);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper is put in front of each script, and a failed check throws with both values, so
    // the text compared below names what went wrong.
    std::string source = std::string(kCheck) + c.script;
    EXPECT_EQ(Run(source.c_str()), "");
  }
}

// With 1, objects move at the first chance after they are made. With 3 and 64, several young
// objects that point at each other are moved in one collection, and the collections fall at other
// places in the natives.
INSTANTIATE_TEST_SUITE_P(EveryNthAllocation, NurseryScriptsTest, testing::Values(1u, 3u, 64u));
#endif

}  // namespace
}  // namespace js

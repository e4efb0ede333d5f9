// The Symbol constructor, its registry functions and well-known symbols, and Symbol.prototype,
// as scripts see them over a started engine.
#include <string>

#include "gtest/gtest.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

constexpr const char* kPrelude =
    "function eq(a, b, what) { if (a !== b) throw new Error(what + ': ' + String(a) + ' !== ' +"
    " String(b)); }\n"
    "function throwsType(f, what) { try { f(); } catch (e) { if (e instanceof TypeError) return e;"
    " throw new Error(what + ': ' + e); } throw new Error(what + ': no exception'); }\n";

class SymbolBuiltinTest : public EngineFixture {
 protected:
  // Each case runs on its own after the prelude; "" when it completed.
  void RunCases(std::initializer_list<const char*> aCases) {
    for (const char* source : aCases) {
      EXPECT_EQ(Run((std::string(kPrelude) + source).c_str()), "") << source;
    }
  }
};

TEST_F(SymbolBuiltinTest, ConstructorAndDescriptions) {
  RunCases({
      "eq(typeof Symbol(), 'symbol', 'typeof'); eq(Symbol().description, undefined, 'none');"
      "eq(Symbol(undefined).description, undefined, 'undefined');"
      "eq(Symbol('').description, '', 'empty'); eq(Symbol(12).description, '12', 'number');",
      "eq(Symbol('a') === Symbol('a'), false, 'unique');",
      "var e = throwsType(function () { new Symbol(); }, 'new');"
      "eq(e.message, 'Symbol is not a constructor', 'message');",
      "throwsType(function () { Symbol(Symbol()); }, 'symbol description');",
      "eq(Symbol.length, 0, 'length'); eq(Symbol.name, 'Symbol', 'name');"
      "eq(Symbol.prototype.constructor, Symbol, 'constructor');",
  });
}

TEST_F(SymbolBuiltinTest, RegistryForAndKeyFor) {
  RunCases({
      "eq(Symbol.for('a'), Symbol.for('a'), 'same'); eq(Symbol.for(), Symbol.for('undefined'),"
      " 'missing key'); eq(Symbol.for(undefined), Symbol.for('undefined'), 'undefined key');",
      "eq(Symbol.keyFor(Symbol.for('a')), 'a', 'registry');"
      "eq(Symbol.keyFor(Symbol('a')), undefined, 'unique');"
      "eq(Symbol.keyFor(Symbol.iterator), undefined, 'well-known');",
      "var e = throwsType(function () { Symbol.keyFor('a'); }, 'string');"
      "eq(e.message.indexOf('is not a symbol') > 0, true, e.message);",
      "eq(Symbol.for.length, 1, 'for.length'); eq(Symbol.keyFor.length, 1, 'keyFor.length');",
  });
}

TEST_F(SymbolBuiltinTest, WellKnownSymbolsArePermanent) {
  RunCases({
      "var names = ['isConcatSpreadable', 'iterator', 'match', 'replace', 'search', 'species',"
      " 'hasInstance', 'split', 'toPrimitive', 'toStringTag', 'unscopables', 'asyncIterator',"
      " 'matchAll', 'dispose', 'asyncDispose'];"
      "names.forEach(function (n) { var d = Object.getOwnPropertyDescriptor(Symbol, n);"
      " eq(typeof d.value, 'symbol', n); eq(d.writable || d.enumerable || d.configurable, false, n);"
      " eq(d.value.description, 'Symbol.' + n, n); });",
      "throwsType(function () { 'use strict'; Symbol.iterator = 1; }, 'assign');"
      "throwsType(function () { 'use strict'; delete Symbol.iterator; }, 'delete');",
      "eq(Array.prototype[Symbol.iterator], Array.prototype.values, 'used by arrays');",
  });
}

TEST_F(SymbolBuiltinTest, PrototypeMethods) {
  RunCases({
      "eq(Symbol('x').toString(), 'Symbol(x)', 'described'); eq(Symbol().toString(), 'Symbol()',"
      " 'bare');",
      "var s = Symbol('w'); var o = Object(s); eq(typeof o, 'object', 'wrapper');"
      "eq(o.valueOf(), s, 'valueOf'); eq(o.description, 'w', 'description through wrapper');"
      "eq(o[Symbol.toPrimitive]('number'), s, 'toPrimitive');",
      "var d = Object.getOwnPropertyDescriptor(Symbol.prototype, Symbol.toPrimitive);"
      "eq(d.writable, false, 'writable'); eq(d.configurable, true, 'configurable');"
      "eq(d.value.length, 1, 'length'); eq(d.value.name, '[Symbol.toPrimitive]', 'name');",
      "eq(Symbol.prototype[Symbol.toStringTag], 'Symbol', 'tag');"
      "eq(Object.prototype.toString.call(Symbol()), '[object Symbol]', 'toString tag');",
      "var d = Object.getOwnPropertyDescriptor(Symbol.prototype, 'description');"
      "eq(d.set, undefined, 'no setter'); eq(typeof d.get, 'function', 'getter');",
      "var e = throwsType(function () { Symbol.prototype.toString.call(1); }, 'number this');"
      "eq(e.message, 'toString method called on incompatible number', e.message);"
      "throwsType(function () { Symbol.prototype.valueOf.call({}); }, 'object this');"
      "throwsType(function () { Symbol.prototype.description; }, 'prototype itself');",
      "throwsType(function () { Symbol() + ''; }, 'implicit string conversion');"
      "eq(String(Symbol('q')), 'Symbol(q)', 'explicit');",
  });
}

}  // namespace
}  // namespace js

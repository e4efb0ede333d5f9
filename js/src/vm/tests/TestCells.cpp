/*
 * Gives the engine core a heap-backed cell allocator through kTestHooks. Each cell made is
 * recorded under its runtime in sCells, and FinishRuntimeCells later frees that runtime's list, so
 * tests need not delete cells themselves. The records, mark bits and counts are process-wide
 * statics without locks; a new TestCellScope resets only the counts.
 */
#include "js/src/vm/tests/TestCells.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"

// Allocation-failure tests ask for impossible sizes; under AddressSanitizer they must get null.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace js::test {

namespace {

struct RuntimeCells {
  std::vector<JSAtom*> atoms;
  std::vector<JS::Symbol*> symbols;
  std::vector<TestErrorObject*> errors;
};

std::map<JSRuntime*, RuntimeCells> sCells;
// Two mark bits per cell, in the order cells are first marked.
std::map<const void*, size_t> sCellBits;
TestCellCounts sCounts;

JSAtom* NewAtom(JSContext* aCx, const void* aChars, uint32_t aLength, bool aLatin1,
                HashNumber aHash) {
  // A value of 2 lets two atoms through and fails the third; the count then stays at 0, so later
  // requests fail too. SIZE_MAX is not counted down.
  if (sCounts.atomsBeforeFailure == 0) {
    return nullptr;
  }
  if (sCounts.atomsBeforeFailure != SIZE_MAX) {
    --sCounts.atomsBeforeFailure;
  }
  size_t bytes = size_t(aLength) * (aLatin1 ? 1 : 2);
  // The two extra bytes keep the request nonzero for an empty atom. The atom holds this buffer
  // until FinishRuntimeCells frees it.
  void* chars = malloc(bytes + 2);
  memcpy(chars, aChars, bytes);
  auto* atom = new JSAtom();
  atom->InitAtom(chars, aLength, aLatin1, aHash);
  sCells[aCx->runtime()].atoms.push_back(atom);
  ++sCounts.atoms;
  return atom;
}

JS::Symbol* NewSymbol(JSContext* aCx, uint32_t aCode, JSAtom* aDescription) {
  auto* symbol = new JS::Symbol();
  // Unsigned addition wraps: code -1 gives hash 0x5EECFFFF. Symbols of equal code share a hash.
  symbol->Init(aCode, aDescription, 0x5EED0000u + aCode);
  sCells[aCx->runtime()].symbols.push_back(symbol);
  ++sCounts.symbols;
  return symbol;
}

bool NewErrorObject(JSContext* aCx, int16_t aType, JS::ErrorReport* aCopy, JS::Value* aOut) {
  auto* error = new TestErrorObject{aType, aCopy};
  sCells[aCx->runtime()].errors.push_back(error);
  ++sCounts.errors;
  *aOut = JS::PrivateGCThingValue(error);
  return true;
}

void FinishRuntimeCells(JSRuntime* aRuntime) {
  auto it = sCells.find(aRuntime);
  if (it == sCells.end()) {
    return;
  }
  for (JSAtom* atom : it->second.atoms) {
    // A later cell may get this address, and a leftover entry would hand it the old cell's bit.
    sCellBits.erase(atom);
    free(const_cast<Latin1Char*>(atom->Latin1Chars()));
    delete atom;
  }
  for (JS::Symbol* symbol : it->second.symbols) {
    sCellBits.erase(symbol);
    delete symbol;
  }
  for (TestErrorObject* error : it->second.errors) {
    DestroyErrorReportCopy(error->report);
    delete error;
  }
  sCells.erase(it);
}

size_t AtomMarkingBit(const void* aCell) {
  auto it = sCellBits.find(aCell);
  if (it != sCellBits.end()) {
    return it->second;
  }
  // The counter only grows, so a freed cell's bits are not given out again: cells get 0, 2, 4 and
  // so on.
  static size_t sNextBit = 0;
  size_t bit = sNextBit;
  sNextBit += 2;
  sCellBits.emplace(aCell, bit);
  return bit;
}

constexpr EngineCellHooks kTestHooks = {
    .newAtom = NewAtom,
    .newSymbol = NewSymbol,
    .newErrorObject = NewErrorObject,
    .finishRuntimeCells = FinishRuntimeCells,
    .atomMarkingBit = AtomMarkingBit,
};

}  // namespace

TestCellScope::TestCellScope() : mHooks(kTestHooks) { sCounts = TestCellCounts(); }

size_t TestCellBit(const void* aCell) { return AtomMarkingBit(aCell); }

JS::Symbol* NewTestSymbol(JSContext* aCx, int32_t aCode, JSAtom* aDescription) {
  return NewSymbol(aCx, uint32_t(aCode), aDescription);
}
TestCellScope::~TestCellScope() = default;
TestCellCounts& TestCellScope::Counts() { return sCounts; }

}  // namespace js::test

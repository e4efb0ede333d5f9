// The engine of the object benchmarks: a context with a heap whose atoms and symbols are plain
// heap blocks (no collection runs in these benchmarks), and helpers for keys and objects.
#ifndef BENCH_JSVM_BENCHENGINE_H_
#define BENCH_JSVM_BENCHENGINE_H_

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"

namespace bench::jsvm {

// Sets up a JavaScript context with its heap for a benchmark, takes it down again, and aborts with
// the failed expression when a step goes wrong. Engine installs the kBenchCells hooks, creates the
// context and makes keys and objects in it. The hooks record atoms and symbols in process-wide
// lists, and the finish hook frees them without looking at its runtime, so two Engines must not be
// alive at once.
#define BENCH_REQUIRE(aExpr)                                  \
  do {                                                        \
    if (!(aExpr)) {                                           \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr); \
      abort();                                                \
    }                                                         \
  } while (0)

// Atoms live as plain heap blocks: no collection runs in these benchmarks.
inline std::vector<JSAtom*> gAtoms;
inline std::vector<JS::Symbol*> gSymbols;
inline const js::EngineCellHooks kBenchCells = {
    .newAtom = [](JSContext*, const void* aChars, uint32_t aLength, bool aLatin1,
                  js::HashNumber aHash) -> JSAtom* {
      size_t bytes = size_t(aLength) * (aLatin1 ? 1 : 2);
      // The extra byte keeps the request above zero for an empty text, where malloc(0) may return
      // null.
      void* chars = malloc(bytes + 1);
      memcpy(chars, aChars, bytes);
      void* cell = aligned_alloc(16, 32);
      auto* atom = new (cell) JSAtom();
      atom->InitAtom(chars, aLength, aLatin1, aHash);
      gAtoms.push_back(atom);
      return atom;
    },
    .newSymbol = [](JSContext*, uint32_t aCode, JSAtom* aDescription) -> JS::Symbol* {
      auto* symbol = new (aligned_alloc(16, 16)) JS::Symbol();
      symbol->Init(aCode, aDescription, aCode);
      gSymbols.push_back(symbol);
      return symbol;
    },
    .newErrorObject =
        [](JSContext*, int16_t, JS::ErrorReport* aCopy, JS::Value*) {
          js::DestroyErrorReportCopy(aCopy);
          return false;
        },
    .finishRuntimeCells =
        [](JSRuntime*) {
          for (JSAtom* atom : gAtoms) {
            free(const_cast<Latin1Char*>(atom->Latin1Chars()));
            free(atom);
          }
          // Emptied so that a later Engine in the same process does not free these cells again.
          gAtoms.clear();
          for (JS::Symbol* symbol : gSymbols) free(symbol);
          gSymbols.clear();
        },
    .atomMarkingBit = [](const void* aCell) -> size_t {
      // Address 0x1000 gives 0x100 and so bit 512; results are even and at most 2,097,150.
      return ((uintptr_t(aCell) / 16) & 0xFFFFF) * 2;
    },
};

class Engine {
 public:
  // mHooks is declared before mCx, so the hooks are in place when the context is created.
  Engine() : mHooks(kBenchCells) {
    mCx = JS::CreateContext(0, nullptr);
    BENCH_REQUIRE(mCx);
    BENCH_REQUIRE(js::gc::InitRuntimeHeap(mCx->runtime()));
    BENCH_REQUIRE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
  }
  ~Engine() {
    // Both finish calls take the runtime from mCx, so the context goes last. mHooks is destroyed
    // after this body, which keeps the hooks installed until then.
    js::FinishObjectModel(mCx->runtime());
    js::gc::FinishRuntimeHeap(mCx->runtime());
    JS::DestroyContext(mCx);
  }
  JSContext* cx() const { return mCx; }
  js::PropertyKey key(const std::string& aName) {
    JSAtom* atom = js::Atomize(mCx, aName.data(), aName.size());
    BENCH_REQUIRE(atom);
    return js::PropertyKey::FromAtom(atom);
  }
  js::NativeObject* objectWith(const std::vector<js::PropertyKey>& aKeys) {
    js::NativeObject* object =
        js::NativeObject::Create(mCx, &js::PlainObjectClass, nullptr, js::gc::AllocKind::Object4);
    BENCH_REQUIRE(object);
    for (size_t i = 0; i < aKeys.size(); ++i) {
      // A define can return true and still be refused, so the return value and the result are both
      // checked.
      js::ObjectOpResult result;
      BENCH_REQUIRE(js::NativeDefineProperty(
          mCx, object, aKeys[i], js::PropertyDescriptor::Data(JS::Int32Value(int32_t(i))),
          &result));
      BENCH_REQUIRE(result.ok());
    }
    return object;
  }

 private:
  js::AutoEngineCellHooks mHooks;
  JSContext* mCx;
};

}  // namespace bench::jsvm

#endif  // BENCH_JSVM_BENCHENGINE_H_

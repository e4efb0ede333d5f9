// Helpers of the string-object tests over a started engine.
#ifndef JS_SRC_VM_TESTS_STRINGOBJECTSSUPPORT_H_
#define JS_SRC_VM_TESTS_STRINGOBJECTSSUPPORT_H_

#include <string>

#include "js/src/gc/GCDriver.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js::test {

inline void CollectAll(JSContext* aCx) {
  JS::PrepareForFullGC(aCx);
  JS::NonIncrementalGC(aCx, JS::GCOptions::Normal, JS::GCReason::API);
}

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_STRINGOBJECTSSUPPORT_H_

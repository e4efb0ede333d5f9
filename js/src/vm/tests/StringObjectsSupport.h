// Helpers of the string-object tests over a started engine.
#ifndef JS_SRC_VM_TESTS_STRINGOBJECTSSUPPORT_H_
#define JS_SRC_VM_TESTS_STRINGOBJECTSSUPPORT_H_

#include <stdio.h>

#include <string>

#include "js/src/gc/GCDriver.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/JSContext.h"

namespace js::test {

// The printed report of the pending exception, which it clears ("" when none is pending).
inline std::string TakePendingReport(JSContext* aCx) {
  if (!aCx->IsExceptionPending()) return "";
  FILE* file = tmpfile();
  if (!PrintAndClearPendingException(aCx, file)) {
    fclose(file);
    return "(stopped)";
  }
  std::string text;
  rewind(file);
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

inline void CollectAll(JSContext* aCx) {
  JS::PrepareForFullGC(aCx);
  JS::NonIncrementalGC(aCx, JS::GCOptions::Normal, JS::GCReason::API);
}

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_STRINGOBJECTSSUPPORT_H_

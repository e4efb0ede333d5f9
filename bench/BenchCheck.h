// A benchmark times only work that was done: a call whose result says it failed stops the program
// with the call's text instead of timing the failure.
//
//   BENCH_CHECK(BQ_NewLocalFile(path, getter_AddRefs(file)));
#ifndef BENCH_BENCHCHECK_H_
#define BENCH_BENCHCHECK_H_

#include <stdio.h>
#include <stdlib.h>

#include "kelcom/base/bqError.h"

namespace bench {

inline void CheckResult(bqresult aResult, const char* aText) {
  if (BQ_FAILED(aResult)) {
    fprintf(stderr, "benchmark step failed (0x%08x): %s\n", unsigned(aResult), aText);
    abort();
  }
}

}  // namespace bench

#define BENCH_CHECK(aExpr) ::bench::CheckResult((aExpr), #aExpr)

#endif  // BENCH_BENCHCHECK_H_

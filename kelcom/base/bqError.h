// bqresult: the 32-bit result code of every fallible engine operation. Bit 31 marks failure,
// bits 16 to 28 hold the module number plus 0x45, bits 0 to 15 the code; zero is success. The
// type is [[nodiscard]], so a call whose result is dropped does not compile without a warning.
// The named codes come from kelcom/base/ErrorList.tsv; ResultCodeNameTable and ResultCodeToName
// (kelcom/containers/ResultCodes.h) turn a code back into text.
#ifndef KELCOM_BASE_BQERROR_H_
#define KELCOM_BASE_BQERROR_H_

#include <stdint.h>

enum class [[nodiscard]] bqresult : uint32_t{};

#define BQ_FAILED(rv) ((static_cast<uint32_t>(rv) & 0x80000000u) != 0)
#define BQ_SUCCEEDED(rv) (!BQ_FAILED(rv))

// Every result must be looked at: a result that is deliberately dropped is cast to (void) with
// the reason beside it. BQ_TRY hands a failure of aExpr on to the caller of a function that
// itself returns a bqresult:
//
//   BQ_TRY(file->Append(name));
#define BQ_TRY(aExpr)                      \
  do {                                     \
    const bqresult bqTryResult_ = (aExpr); \
    if (BQ_FAILED(bqTryResult_)) {         \
      return bqTryResult_;                 \
    }                                      \
  } while (0)

constexpr uint32_t BQ_ERROR_MODULE_BASE_OFFSET = 0x45;

// The security module: its codes carry a security-library error number, negated, in bits 0-15.
constexpr uint32_t BQ_ERROR_MODULE_SECURITY = 21;

constexpr bqresult BQ_ERROR_GENERATE_FAILURE(uint32_t aModule, uint32_t aCode) {
  return bqresult((1u << 31) | ((aModule + BQ_ERROR_MODULE_BASE_OFFSET) << 16) | aCode);
}
constexpr bqresult BQ_ERROR_GENERATE_SUCCESS(uint32_t aModule, uint32_t aCode) {
  return bqresult(((aModule + BQ_ERROR_MODULE_BASE_OFFSET) << 16) | aCode);
}

// The module number of a code as its text shows it (also for codes outside the module scheme).
constexpr uint32_t BQ_ERROR_GET_MODULE(bqresult aCode) {
  return ((static_cast<uint32_t>(aCode) >> 16) - BQ_ERROR_MODULE_BASE_OFFSET) & 0x1FFF;
}
constexpr uint32_t BQ_ERROR_GET_CODE(bqresult aCode) {
  return static_cast<uint32_t>(aCode) & 0xFFFF;
}

// Generated into the build directory from kelcom/base/ErrorList.tsv.
#include "kelcom/base/bqErrorList.h"

#endif  // KELCOM_BASE_BQERROR_H_

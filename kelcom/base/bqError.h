// bqresult: the 32-bit result code of every fallible engine operation. Bit 31 marks failure,
// bits 16 to 28 hold the module number plus 0x45, bits 0 to 15 the code; zero is success.
#ifndef KELCOM_BASE_BQERROR_H_
#define KELCOM_BASE_BQERROR_H_

#include <stdint.h>

enum class bqresult : uint32_t {};

#define BQ_FAILED(rv) ((static_cast<uint32_t>(rv) & 0x80000000u) != 0)
#define BQ_SUCCEEDED(rv) (!BQ_FAILED(rv))

constexpr uint32_t BQ_ERROR_MODULE_BASE_OFFSET = 0x45;

constexpr bqresult BQ_ERROR_GENERATE_FAILURE(uint32_t aModule, uint32_t aCode) {
  return bqresult((1u << 31) | ((aModule + BQ_ERROR_MODULE_BASE_OFFSET) << 16) | aCode);
}
constexpr bqresult BQ_ERROR_GENERATE_SUCCESS(uint32_t aModule, uint32_t aCode) {
  return bqresult(((aModule + BQ_ERROR_MODULE_BASE_OFFSET) << 16) | aCode);
}

constexpr bqresult BQ_OK = bqresult(0);
constexpr bqresult BQ_ERROR_NOT_IMPLEMENTED = bqresult(0x80004001);
constexpr bqresult BQ_ERROR_NO_INTERFACE = bqresult(0x80004002);
constexpr bqresult BQ_NOINTERFACE = BQ_ERROR_NO_INTERFACE;
constexpr bqresult BQ_ERROR_FAILURE = bqresult(0x80004005);
constexpr bqresult BQ_ERROR_UNEXPECTED = bqresult(0x8000FFFF);
constexpr bqresult BQ_ERROR_OUT_OF_MEMORY = bqresult(0x8007000E);
constexpr bqresult BQ_ERROR_INVALID_ARG = bqresult(0x80070057);
constexpr bqresult BQ_ERROR_ILLEGAL_VALUE = BQ_ERROR_INVALID_ARG;
constexpr bqresult BQ_ERROR_NULL_POINTER = BQ_ERROR_INVALID_ARG;
constexpr bqresult BQ_ERROR_NOT_AVAILABLE = bqresult(0x80040111);
constexpr bqresult BQ_ERROR_NOT_INITIALIZED = bqresult(0xC1F30001);

#endif  // KELCOM_BASE_BQERROR_H_

/*
 * Turns a result code into text, first by looking for its name in a sorted table and otherwise by
 * printing its module and code numbers. The table is built in at compile time, so lookups allocate
 * nothing; only the text functions write to strings.
 */
#include "kelcom/containers/ResultCodes.h"

#include <stddef.h>

namespace {

struct NamedCode {
  uint32_t mCode;
  const char* mName;
};

constexpr NamedCode kNamedCodes[] = {
#include "kelcom/containers/ResultCodeNameTable.inc"
};

// Adding or removing a row in the included table must go together with a matching
// kNamedResultCodeCount, or the build stops.
static_assert(sizeof(kNamedCodes) / sizeof(kNamedCodes[0]) == kNamedResultCodeCount);

}  // namespace

const char* ResultCodeNameTable(bqresult aCode) {
  const uint32_t code = static_cast<uint32_t>(aCode);
  // Finds the first row whose code is not below the wanted one. This needs the rows in ascending
  // order as unsigned numbers; a row out of order could hide others. When every row is smaller,
  // low ends one past the table, hence the bounds test before the row is read.
  size_t low = 0;
  size_t high = sizeof(kNamedCodes) / sizeof(kNamedCodes[0]);
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (kNamedCodes[middle].mCode < code) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < sizeof(kNamedCodes) / sizeof(kNamedCodes[0]) && kNamedCodes[low].mCode == code) {
    return kNamedCodes[low].mName;
  }
  return nullptr;
}

const char* ResultCodeNameTableAlias(bqresult aCode) { return ResultCodeNameTable(aCode); }

void ResultCodeToName(bqresult aCode, bqACString& aOut) {
  if (const char* name = ResultCodeNameTable(aCode)) {
    aOut.AssignChars(name);
    return;
  }
  static constexpr char kFailure[] = "BQ_ERROR_GENERATE_FAILURE(";
  static constexpr char kSuccess[] = "BQ_ERROR_GENERATE_SUCCESS(";
  if (BQ_FAILED(aCode)) {
    aOut.AssignStaticLiteral(kFailure, sizeof(kFailure) - 1);
  } else {
    aOut.AssignStaticLiteral(kSuccess, sizeof(kSuccess) - 1);
  }
  const uint32_t code = static_cast<uint32_t>(aCode);
  // The mask keeps 13 bits and drops the top ones, so failure and success codes of a module
  // compare alike: 0x8046 and 0x0046 both give 0x0046.
  if (((code >> 16) & 0x1FFF) == BQ_ERROR_MODULE_SECURITY + BQ_ERROR_MODULE_BASE_OFFSET) {
    // The security library's own error names are only asked for on the main thread, through
    // the portable runtime; this side always prints the number.
    aOut.AppendChars("BQ_ERROR_MODULE_SECURITY, ");
  } else {
    aOut.AppendUint32(BQ_ERROR_GET_MODULE(aCode));
    aOut.AppendChars(", ");
  }
  aOut.AppendUint32(BQ_ERROR_GET_CODE(aCode));
  aOut.AppendChar(')');
}

bqAutoCString ResultCodeToString(bqresult aCode) {
  bqAutoCString text;
  ResultCodeToName(aCode, text);
  return text;
}

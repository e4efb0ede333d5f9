// The symbol table of a loaded library as the profiler hands it to its front end: the sorted
// start addresses, for each the offset of its name in the string buffer, and the buffer.
// get_symbol_table_for_library reads no library on this platform, which has no native
// symbol-table reader: it always answers false and leaves the table empty, and the profiler
// then refuses the request.
#ifndef TOOLS_PROFILER_SYMBOLTABLE_H_
#define TOOLS_PROFILER_SYMBOLTABLE_H_

#include <stdint.h>

#include "kelcom/containers/bqTArray.h"

namespace halvane::profiler {

struct SymbolTable {
  bqTArray<uint32_t> mAddrs;
  bqTArray<uint32_t> mIndex;
  bqTArray<uint8_t> mBuffer;
};

}  // namespace halvane::profiler

extern "C" bool get_symbol_table_for_library(const char* aDebugPath, const char* aDebugId,
                                             halvane::profiler::SymbolTable* aTable);

#endif  // TOOLS_PROFILER_SYMBOLTABLE_H_

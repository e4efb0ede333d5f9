#include "tools/profiler/SymbolTable.h"

#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"

extern "C" bool get_symbol_table_for_library(const char* aDebugPath, const char* aDebugId,
                                             halvane::profiler::SymbolTable*) {
  // The arguments are read as a reader would read them (the path as text, the identifier
  // checked), but there is no symbol-table reader for this platform's libraries.
  if (aDebugPath) {
    bqString path;
    (void)AppendUtf8AsUtf16(path, aDebugPath, strlen(aDebugPath), 0);  // U+FFFD for bad bytes
  }
  if (aDebugId) {
    bqString identifier;
    (void)AppendUtf8AsUtf16(identifier, aDebugId, strlen(aDebugId), 0);  // validity only
  }
  return false;
}

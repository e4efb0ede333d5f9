// The ".extra" file the crash helper writes for a child is read back by the engine; whatever it
// holds, the reader accepts a table of strings or leaves the table empty.
#include <stddef.h>
#include <stdint.h>

#include "platform/hlvglue/Assertions.h"
#include "toolkit/mayday/CrashAnnotations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  Mayday::AnnotationValueTable table;
  if (!Mayday::ReadExtraFile(reinterpret_cast<const char*>(aData), aSize, table)) {
    for (const auto& value : table.mValues) HLV_RELEASE_ASSERT(value.IsEmpty());
  }
  return 0;
}

// A text dump of a runtime's whole heap: the root edges, the weak-map entries, then every zone,
// realm, arena and tenured cell with its outgoing edges, each cell and edge target with its mark
// colour ('B' black, 'G' gray, 'W' unmarked). Analysis tools read the line format.
#ifndef JS_SRC_VM_HEAPDUMP_H_
#define JS_SRC_VM_HEAPDUMP_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct JSContext;
struct JSRuntime;

namespace js {

enum class DumpHeapNurseryBehaviour : uint32_t { CollectNurseryBeforeDump = 0, IgnoreNursery = 1 };

// The size of a heap block, as the embedder measures it.
using SizeOfHeapBlock = size_t (*)(const void* aBlock);

// Writes the dump to aStream (left open and flushed). aSizeOfHeapBlock may be null; with it,
// every cell line ends with " SIZE:: <bytes>".
void WriteHeapDump(JSContext* aCx, FILE* aStream, DumpHeapNurseryBehaviour aNursery,
                   SizeOfHeapBlock aSizeOfHeapBlock);

// Holds the collector in its heap-tracing state for the scope: nothing moves or is collected
// while heap walks run.
class AutoHeapTracingScope {
 public:
  explicit AutoHeapTracingScope(JSRuntime* aRuntime);
  ~AutoHeapTracingScope();
  AutoHeapTracingScope(const AutoHeapTracingScope&) = delete;
  AutoHeapTracingScope& operator=(const AutoHeapTracingScope&) = delete;

 private:
  JSRuntime* mRuntime;
  uint32_t mSaved;
};

}  // namespace js

#endif  // JS_SRC_VM_HEAPDUMP_H_

// Readable names for the slots of objects (the edges that tracers and heap tools report) and a
// one-line-per-frame backtrace of a context's active script frames.
#ifndef JS_SRC_VM_SLOTNAMES_H_
#define JS_SRC_VM_SLOTNAMES_H_

#include <stddef.h>
#include <stdint.h>

struct JSContext;

namespace js {

class NativeObject;
class TextPrinter;

// One slot of an object: aIndex counts dynamic slots (after the fixed ones) when aDynamic is set.
struct ObjectSlotEdge {
  NativeObject* object = nullptr;
  bool dynamic = false;
  uint32_t index = 0;
};

// Writes the slot's name into aBuffer (always terminated within aSize) and returns the length
// the full name has.
size_t PrintObjectSlotName(const ObjectSlotEdge& aEdge, char* aBuffer, size_t aSize);

// "#<n> <frame address> <kind letter>   <file>:<line> (<script> @ <offset>)" per frame, innermost
// first. A script without a file name prints "(null)" as its file.
void PrintStackFrames(JSContext* aCx, TextPrinter& aOut);
void PrintStackFramesToStdout(JSContext* aCx);

}  // namespace js

#endif  // JS_SRC_VM_SLOTNAMES_H_

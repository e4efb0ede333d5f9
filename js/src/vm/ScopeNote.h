// One scope note of a script: the scope (a GC-thing index, or none) covering the bytecode from
// start for length bytes, and the note of the enclosing scope. The front end writes them and
// the script core's bytecode blocks keep them as 16-byte records.
#ifndef JS_SRC_VM_SCOPENOTE_H_
#define JS_SRC_VM_SCOPENOTE_H_

#include <stdint.h>

namespace js {

struct ScopeNote {
  static constexpr uint32_t kNoScopeIndex = 0xFFFFFFFF;
  static constexpr uint32_t kNoParent = 0xFFFFFFFF;
  uint32_t index;
  uint32_t start;
  uint32_t length;
  uint32_t parent;
};
static_assert(sizeof(ScopeNote) == 16);

}  // namespace js

#endif  // JS_SRC_VM_SCOPENOTE_H_

// The engine's heap allocation: the four malloc arenas that engine start-up creates ("JS malloc"
// twice, "Array buffer contents", "String buffer contents"), the js_ allocation functions over
// them, and the stop for allocation failures that cannot be reported.
//
// The arenas exist between InitMallocAllocator and ShutDownMallocAllocator (engine start-up and
// shutdown). Before start-up, and after shutdown, the arena identifiers are 0, which the support
// library serves from its common heap, so engine containers also work in tests that never start
// the engine. Every block is released with js_free (free).
#ifndef JS_SRC_VM_ENGINEMALLOC_H_
#define JS_SRC_VM_ENGINEMALLOC_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/hlvglue/HlvMemory.h"

namespace js {

extern arena_id_t MallocArena;
extern arena_id_t BackgroundMallocArena;
extern arena_id_t ArrayBufferContentsArena;
extern arena_id_t StringBufferArena;

// Creates the four arenas, each with its label.
void InitMallocAllocator();
void ShutDownMallocAllocator();

// The labels, in creation order.
extern const char* const kMallocArenaLabels[4];

// Stops the process with "[unhandlable oom] <reason>", cut to 1023 characters.
[[noreturn]] void CrashOnUnhandlableOOM(const char* aReason);

}  // namespace js

inline void* js_arena_malloc(arena_id_t aArena, size_t aBytes) {
  return hlv_arena_malloc(aArena, aBytes);
}
inline void* js_arena_calloc(arena_id_t aArena, size_t aCount, size_t aBytes) {
  return hlv_arena_calloc(aArena, aCount, aBytes);
}
inline void* js_arena_realloc(arena_id_t aArena, void* aPtr, size_t aBytes) {
  return hlv_arena_realloc(aArena, aPtr, aBytes);
}
inline void* js_malloc(size_t aBytes) { return js_arena_malloc(js::MallocArena, aBytes); }
inline void* js_calloc(size_t aBytes) { return js_arena_calloc(js::MallocArena, aBytes, 1); }
inline void* js_realloc(void* aPtr, size_t aBytes) {
  return js_arena_realloc(js::MallocArena, aPtr, aBytes);
}
inline void js_free(void* aPtr) { free(aPtr); }

#endif  // JS_SRC_VM_ENGINEMALLOC_H_

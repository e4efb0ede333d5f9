#include "js/src/vm/EngineMalloc.h"

#include <stdio.h>
#include <unistd.h>

#include "platform/hlvglue/Assertions.h"

namespace js {

arena_id_t MallocArena = 0;
arena_id_t BackgroundMallocArena = 0;
arena_id_t ArrayBufferContentsArena = 0;
arena_id_t StringBufferArena = 0;

const char* const kMallocArenaLabels[4] = {"JS malloc", "JS malloc", "Array buffer contents",
                                           "String buffer contents"};

namespace {

arena_id_t CreateArena(const char* aLabel) {
  arena_params_t params;
  params.mLabel = aLabel;
  return hlv_create_arena_with_params(&params);
}

// The crash reason must outlive the stop; one stop happens per process.
char sUnhandlableOOMReason[1024];

}  // namespace

void InitMallocAllocator() {
  MallocArena = CreateArena(kMallocArenaLabels[0]);
  BackgroundMallocArena = CreateArena(kMallocArenaLabels[1]);
  ArrayBufferContentsArena = CreateArena(kMallocArenaLabels[2]);
  StringBufferArena = CreateArena(kMallocArenaLabels[3]);
}

void ShutDownMallocAllocator() {
  // The arenas' blocks belong to the common heap; disposing of a label frees nothing that is
  // still in use, and later allocations fall back to the common heap.
  arena_id_t* arenas[] = {&MallocArena, &BackgroundMallocArena, &ArrayBufferContentsArena,
                          &StringBufferArena};
  for (arena_id_t* arena : arenas) {
    hlv_dispose_arena(*arena);
    *arena = 0;
  }
}

void CrashOnUnhandlableOOM(const char* aReason) {
  snprintf(sUnhandlableOOMReason, sizeof(sUnhandlableOOMReason), "[unhandlable oom] %s",
           aReason ? aReason : "");
  char line[sizeof(sUnhandlableOOMReason) + 96];
  int n = snprintf(line, sizeof(line), "Hit HLV_CRASH(%s) at %s:%d\n", sUnhandlableOOMReason,
                   "..\\..\\..\\..\\js\\src\\vm\\JSContext", 1636);
  if (n > 0) {
    size_t length = size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1;
    // Nothing can be done about a failed write on the way down.
    (void)!write(STDERR_FILENO, line, length);
  }
  halvane::detail::StopWithReason(sUnhandlableOOMReason, __LINE__);
}

}  // namespace js

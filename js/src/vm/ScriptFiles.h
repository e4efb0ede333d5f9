// Script files and random seeds: opening a script file (or standard input) and reading it
// whole, and the seeds of the engine's random number generators.
#ifndef JS_SRC_VM_SCRIPTFILES_H_
#define JS_SRC_VM_SCRIPTFILES_H_

#include <stdint.h>
#include <stdio.h>

#include "js/src/vm/EngineVector.h"

struct JSContext;

namespace js {

// A null name or "-" is standard input. False, with "can't open" reported, on failure.
[[nodiscard]] bool OpenScriptFile(FILE** aFile, JSContext* aCx, const char* aFileName);
// Appends the file's bytes; false with "error reading file: ..." reported on a read error.
[[nodiscard]] bool ReadWholeFile(JSContext* aCx, FILE* aFile, EngineVector<uint8_t>& aBytes);

uint64_t RandomSeed64();
// Never both zero.
void RandomXorShift128PlusSeed(uint64_t aState[2]);

}  // namespace js

#endif  // JS_SRC_VM_SCRIPTFILES_H_

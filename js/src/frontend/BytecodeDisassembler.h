// Bytecode listings: one line per instruction, "00012: JSOp::GetGName "x"", with operands
// decoded from the instruction-set tables (atoms by text, jump targets as absolute offsets,
// environment coordinates as hops and slot). Used by the tests and the shell's dump functions.
#ifndef JS_SRC_FRONTEND_BYTECODEDISASSEMBLER_H_
#define JS_SRC_FRONTEND_BYTECODEDISASSEMBLER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/Stencil.h"
#include "js/src/vm/EngineVector.h"

namespace js::frontend {

// Appends the listing of aLength bytes of code; aThings resolves thing operands (atoms print as
// text). False when the output cannot grow or the code is malformed (a truncated instruction;
// a byte at or above the opcode count stops the process).
[[nodiscard]] bool DisassembleCode(const uint8_t* aCode, size_t aLength,
                                   const ScriptThingRef* aThings, size_t aThingCount,
                                   const ParserAtomTable& aAtoms, EngineVector<char, 256>* aOut);

// Every script of a stencil: a header line "script N name (nfixed F, depth D)", its code, then
// its scope notes, resume offsets and try notes.
[[nodiscard]] bool DisassembleStencil(const GrowableCompilationStencil& aStencil,
                                      const ParserAtomTable& aAtoms,
                                      EngineVector<char, 256>* aOut);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_BYTECODEDISASSEMBLER_H_

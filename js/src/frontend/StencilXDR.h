// Serialised stencils: one self-contained byte string per initial stencil and its source, for
// the start-up script cache, the network cache's bytecode alternate data and the engine's own
// library. The string starts with the process build id, so data from another build is refused;
// then the body size and a hash of the body, then the source section and the stencil section.
// Numbers are little-endian; item arrays are copied record by record. Decoding reads through a
// bounded reader, checks every count against the bytes that remain and, once decoded, checks
// that every index inside the records is in range before anyone instantiates the stencil.
// Writers and readers are single-threaded; a finished stencil may be written from any thread.
#ifndef JS_SRC_FRONTEND_STENCILXDR_H_
#define JS_SRC_FRONTEND_STENCILXDR_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/CompilationStencil.h"
#include "js/src/vm/EngineVector.h"

struct JSContext;

namespace js::frontend {

enum class TranscodeStatus : uint8_t {
  Ok = 0x00,
  FailureBadBuildId = 0x11,
  FailureAsmJSNotSupported = 0x12,
  FailureBadDecode = 0x13,
  // An error was recorded on the compilation context (or, for a padding overrun, the input
  // ended early).
  Throw = 0x20,
};

// Stencils are always decoded into their own storage: the input need not outlive the call.
struct StencilDecodeOptions {
  const char* introducerFileName = nullptr;
};

using TranscodeBuffer = EngineVector<uint8_t, 0>;
using BuildIdVector = EngineVector<char, 0>;

// The 32-bit hash of the body bytes.
HashNumber HashBytes(const uint8_t* aBytes, size_t aLength, HashNumber aStart);

// Appends the stencil's serialised form to aBuffer, which must be empty or 4-byte aligned in
// length. On failure the bytes already appended stay; callers discard the buffer.
TranscodeStatus SerializeStencil(CompilationContext* aCx, const CompilationStencil& aStencil,
                                 TranscodeBuffer* aBuffer);
// A new stencil (one reference) read from aBytes, or a failure status with nothing allocated.
TranscodeStatus DeserializeCompilationStencil(CompilationContext* aCx,
                                              const StencilDecodeOptions& aOptions,
                                              const uint8_t* aBytes, size_t aLength,
                                              CompilationStencil** aOut);

}  // namespace js::frontend

namespace JS {

// Fills aOut with this build's identity; false on failure. Installed once per process by the
// embedding before anything is serialised.
using BuildIdOp = bool (*)(js::frontend::BuildIdVector* aOut);
void SetProcessBuildIdOp(BuildIdOp aOp);
// The build id followed by "-8l" (pointer size 8, little-endian): the label of cache entries.
bool GetScriptDataBuildId(js::frontend::BuildIdVector* aOut);

js::frontend::TranscodeStatus SerializeCompiledScriptData(js::CompilationContext* aCx,
                                                          js::frontend::CompiledScriptData* aData,
                                                          js::frontend::TranscodeBuffer* aBuffer);
js::frontend::TranscodeStatus SerializeCompiledScriptData(JSContext* aCx,
                                                          js::frontend::CompiledScriptData* aData,
                                                          js::frontend::TranscodeBuffer* aBuffer);
js::frontend::TranscodeStatus SerializeCompilationStencil(
    js::CompilationContext* aCx, const js::frontend::CompilationStencil& aStencil,
    js::frontend::TranscodeBuffer* aBuffer);
js::frontend::TranscodeStatus DeserializeCompiledScriptData(
    js::CompilationContext* aCx, const js::frontend::StencilDecodeOptions& aOptions,
    const uint8_t* aBytes, size_t aLength, js::frontend::CompiledScriptData** aOut);
js::frontend::TranscodeStatus DeserializeCompiledScriptData(
    JSContext* aCx, const js::frontend::StencilDecodeOptions& aOptions, const uint8_t* aBytes,
    size_t aLength, js::frontend::CompiledScriptData** aOut);

}  // namespace JS

#endif  // JS_SRC_FRONTEND_STENCILXDR_H_

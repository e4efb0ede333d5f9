// Decodes serialised stencils from arbitrary bytes. The first byte chooses the mode: bit 0 clear
// puts the rest behind a valid header (build id, size and body hash computed here, so the body
// reader is reached); bit 0 set reads the rest as edits {16-bit offset, byte to xor} of a real
// serialisation, whose size and hash are then fixed up. A decode either fails with a status and
// leaves nothing behind, or gives a stencil that passes the structural check and serialises
// again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/StencilXDR.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using namespace js::frontend;

const char kBuildId[] = "fuzz-build";

bool FuzzBuildId(BuildIdVector* aOut) { return aOut->Append(kBuildId, sizeof(kBuildId) - 1); }

size_t HeaderLength() { return 4 + (sizeof(kBuildId) - 1 + 3) + 8; }

void SealBody(std::vector<uint8_t>* aBytes) {
  size_t bodyStart = HeaderLength();
  uint32_t size = uint32_t(aBytes->size() - bodyStart);
  uint32_t hash = HashBytes(aBytes->data() + bodyStart, size, 0);
  memcpy(aBytes->data() + bodyStart - 8, &size, 4);
  memcpy(aBytes->data() + bodyStart - 4, &hash, 4);
}

const std::vector<uint8_t>& RealSerialisation() {
  static std::vector<uint8_t> sBytes = [] {
    const char* text =
        "var t = 0; function f(a, ...r) { let x = a; return () => x + r.length + 1n; }\n"
        "class C { #p = 1; static s() { return new C().#p; } } label: for (const k in {a: 1}) "
        "{ try { t += f(k)(); } catch { break label; } finally { t++; } }\n"
        "`a${t}b`; /x(y)?z/u.test('xz'); function* g() { yield [1, 2]; }";
    js::CompilationContext cx;
    char here = 0;
    cx.SetStackLimit(uintptr_t(&here) - 256 * 1024);
    StencilRef stencil(CompileToStencil(&cx, {}, CompileTarget::Global,
                                        reinterpret_cast<const unsigned char*>(text),
                                        strlen(text)));
    HLV_RELEASE_ASSERT(stencil);
    TranscodeBuffer buffer;
    HLV_RELEASE_ASSERT(SerializeStencil(&cx, *stencil.get(), &buffer) == TranscodeStatus::Ok);
    return std::vector<uint8_t>(buffer.Begin(), buffer.End());
  }();
  return sBytes;
}

void Decode(const std::vector<uint8_t>& aBytes) {
  js::CompilationContext cx;
  CompilationStencil* raw = nullptr;
  TranscodeStatus status =
      DeserializeCompilationStencil(&cx, {}, aBytes.data(), aBytes.size(), &raw);
  if (status != TranscodeStatus::Ok) {
    HLV_RELEASE_ASSERT(!raw);
    HLV_RELEASE_ASSERT((status == TranscodeStatus::Throw) == cx.HadErrors());
    return;
  }
  StencilRef stencil(raw);
  HLV_RELEASE_ASSERT(stencil->Validate());
  TranscodeBuffer again;
  HLV_RELEASE_ASSERT(SerializeStencil(&cx, *stencil.get(), &again) == TranscodeStatus::Ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  JS::SetProcessBuildIdOp(FuzzBuildId);
  std::vector<uint8_t> bytes;
  if (aData[0] & 1) {
    bytes = RealSerialisation();
    for (size_t i = 1; i + 3 <= aSize; i += 3) {
      size_t offset = HeaderLength() + size_t(aData[i] | aData[i + 1] << 8);
      if (offset < bytes.size()) bytes[offset] ^= aData[i + 2];
    }
  } else {
    bytes.resize(HeaderLength());
    uint32_t idLength = sizeof(kBuildId) - 1 + 3;
    memcpy(bytes.data(), &idLength, 4);
    memcpy(bytes.data() + 4, kBuildId, sizeof(kBuildId) - 1);
    memcpy(bytes.data() + 4 + sizeof(kBuildId) - 1, "-8l", 3);
    bytes.insert(bytes.end(), aData + 1, aData + aSize);
  }
  SealBody(&bytes);
  Decode(bytes);
  return 0;
}

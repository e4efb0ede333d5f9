// The text of one script as a stencil keeps it: the text itself (UTF-8 or UTF-16), its
// compressed form, only the promise that the embedding can hand it back ("retrievable"), or
// nothing. StencilSource adds the names and start position that travel with a serialised
// stencil. Stencils own this record (they are built on any thread and serialise it in this
// form); instantiation copies it into the engine's counted script source, which keeps its text
// compressed in chunks of its own. Not thread-safe: one owner at a time.
#ifndef JS_SRC_FRONTEND_SCRIPTSOURCEDATA_H_
#define JS_SRC_FRONTEND_SCRIPTSOURCEDATA_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineVector.h"

namespace js {
class CompilationContext;
}

namespace js::frontend {

enum class ScriptSourceDataKind : uint8_t {
  CompressedUtf8Retrievable = 0,
  UncompressedUtf8Retrievable = 1,
  CompressedUtf8 = 2,
  UncompressedUtf8 = 3,
  CompressedUtf16Retrievable = 4,
  UncompressedUtf16Retrievable = 5,
  CompressedUtf16 = 6,
  UncompressedUtf16 = 7,
  RetrievableUtf8 = 8,
  RetrievableUtf16 = 9,
  Missing = 10,
};
constexpr uint8_t kScriptSourceDataKindCount = 11;

class ScriptSourceData {
 public:
  ScriptSourceData() = default;
  ~ScriptSourceData() { Reset(); }
  ScriptSourceData(const ScriptSourceData&) = delete;
  ScriptSourceData& operator=(const ScriptSourceData&) = delete;

  ScriptSourceDataKind Kind() const { return mKind; }
  bool HasSourceText() const { return uint8_t(mKind) <= 7; }
  bool IsUtf16() const;
  bool IsCompressed() const;
  // Units of the text; stops the process for the kinds without text.
  size_t Length() const;
  // The stored bytes: the text's units (1 or 2 bytes each) or the compressed bytes; stops the
  // process when asked for the form the source does not hold.
  const uint8_t* CompressedBytes(size_t* aByteCount) const;
  const uint8_t* UncompressedBytes(size_t* aByteCount) const;

  // Replace the representation (the old payload is freed first). False with out of memory
  // recorded on aCx.
  [[nodiscard]] bool SetUncompressed(CompilationContext* aCx, ScriptSourceDataKind aKind,
                                     const void* aUnits, size_t aLength);
  // Takes the js_malloc'd aBytes whatever the outcome.
  [[nodiscard]] bool SetCompressed(CompilationContext* aCx, ScriptSourceDataKind aKind,
                                   uint8_t* aBytes, size_t aByteCount, size_t aUncompressedLength);
  void SetRetrievableOrMissing(ScriptSourceDataKind aKind);
  // Replaces uncompressed text by its deflated form, keeping whether it is retrievable. False
  // with out of memory recorded on aCx; the text is then unchanged.
  [[nodiscard]] bool Compress(CompilationContext* aCx);
  void Reset();

  // The text's units in a new js_malloc'd buffer of Length() units (decompressing when needed;
  // at least one byte even for an empty text). Null when there is no text, the compressed bytes
  // do not inflate to the recorded length, or memory ran out.
  uint8_t* CopyUnits() const;

  // The units from aBegin to aEnd of the text (decompressing when needed) as UTF-16 appended to
  // aOut. False when there is no text, the range is outside it, the compressed bytes do not
  // inflate to the recorded length, or memory ran out.
  [[nodiscard]] bool AppendSubstring(size_t aBegin, size_t aEnd,
                                     EngineVector<char16_t, 32>* aOut) const;

 private:
  ScriptSourceDataKind mKind = ScriptSourceDataKind::Missing;
  uint8_t* mBytes = nullptr;
  size_t mByteCount = 0;
  size_t mLength = 0;  // units of the text
};

// The metadata that travels with a stencil's text.
struct StencilSource {
  StencilSource() = default;
  ~StencilSource();
  StencilSource(const StencilSource&) = delete;
  StencilSource& operator=(const StencilSource&) = delete;

  // Each setter copies its text; false with out of memory recorded on aCx.
  [[nodiscard]] bool SetFileName(CompilationContext* aCx, const char* aName, size_t aLength);
  [[nodiscard]] bool SetDisplayURL(CompilationContext* aCx, const char16_t* aUrl, size_t aLength);
  [[nodiscard]] bool SetSourceMapURL(CompilationContext* aCx, const char16_t* aUrl, size_t aLength);

  char* fileName = nullptr;  // NUL-terminated, owned
  char16_t* displayURL = nullptr;
  size_t displayURLLength = 0;
  char16_t* sourceMapURL = nullptr;
  size_t sourceMapURLLength = 0;
  bool mutedErrors = false;
  uint32_t startLine = 1;
  uint32_t startColumn = 1;
  ScriptSourceData data;
};

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_SCRIPTSOURCEDATA_H_

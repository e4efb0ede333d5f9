// Object-literal templates: array and object literals, a tagged template's strings and the
// shapes of object literals recorded as compact instruction bytes while compiling, and turned
// into objects or shapes when the stencil is instantiated. The emitter fills an
// ObjectTemplateWriter and stores the result as an ObjectTemplate record of the stencil;
// ObjectTemplateReader walks the bytes again.
#ifndef JS_SRC_FRONTEND_OBJECTTEMPLATE_H_
#define JS_SRC_FRONTEND_OBJECTTEMPLATE_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/vm/EngineVector.h"

namespace js::frontend {

enum class ObjectTemplateKind : uint8_t {
  Array = 0,           // an array of the values in order (keys ignored)
  CallSiteObject = 1,  // a tagged template's cooked strings, then its raw strings
  Object = 2,          // a plain object with one data property per instruction
  Shape = 3,           // the shape of a plain object with these keys (values ignored)
  Invalid = 4,
};

// Some key is an array index, or some name key occurs more than once.
constexpr uint8_t kTemplateHasIndexOrDuplicateKey = 0x1;

enum class TemplateOp : uint8_t {
  ConstValue = 1,   // 8 bytes: a script value's bits (numbers)
  ConstString = 2,  // 4 bytes: the string's ParserAtomRef
  Null = 3,
  Undefined = 4,
  True = 5,
  False = 6,
};

// Bit 31 of a key marks an array index in bits 0-30; otherwise the key is a ParserAtomRef.
constexpr uint32_t kTemplateIndexKey = 0x80000000u;

// One stored template: its bytes in the stencil's template-code pool.
struct ObjectTemplate {
  uint32_t codeStart = 0;
  uint32_t codeLength = 0;
  uint32_t propertyCount = 0;
  uint8_t kindAndFlags = 0;  // bits 0-2 the kind, bits 3 and up the flags
  uint8_t zero[3] = {};

  ObjectTemplateKind kind() const { return ObjectTemplateKind(kindAndFlags & 7); }
  uint8_t flags() const { return kindAndFlags >> 3; }
};
static_assert(sizeof(ObjectTemplate) == 16);

// A list of this many records or more is an allocation overflow.
constexpr size_t kMaxObjectTemplates = size_t(1) << 28;

struct TemplateInstruction {
  TemplateOp op;
  uint32_t key;
  uint64_t value;  // the value bits of ConstValue, the atom of ConstString
};

// Reads instructions front to back. Reading ends, without error, at the end of the bytes, at
// an opcode of 7 or more and at a truncated last instruction.
class ObjectTemplateReader {
 public:
  explicit ObjectTemplateReader(std::span<const uint8_t> aCode) : mCode(aCode) {}
  // False at the end. An opcode of 0 is handed out as is; readers that produce values stop on
  // it.
  bool Next(TemplateInstruction* aOut);
  // The offset of the instruction Next handed out last, and the offset after it.
  size_t LastOffset() const { return mLast; }
  size_t Position() const { return mPos; }

 private:
  std::span<const uint8_t> mCode;
  size_t mPos = 0;
  size_t mLast = 0;
};

class ObjectTemplateWriter {
 public:
  explicit ObjectTemplateWriter(ObjectTemplateKind aKind) : mKind(aKind) {}

  // The next instruction's key: a name (passed through the duplicate filter when aUseFilter)
  // or an array index.
  void SetNameKey(ParserAtomRef aAtom, bool aUseFilter);
  void SetIndexKey(uint32_t aIndex);

  // Appends one instruction with the pending key; false after reporting out of memory.
  [[nodiscard]] bool AppendOp(CompilationContext* aCx, TemplateOp aOp);
  [[nodiscard]] bool AppendString(CompilationContext* aCx, ParserAtomRef aAtom);
  [[nodiscard]] bool AppendNumber(CompilationContext* aCx, uint64_t aValueBits);

  // Settles a possible duplicate by reading the keys; false only on out of memory.
  [[nodiscard]] bool CheckForDuplicateKeys(CompilationContext* aCx);

  ObjectTemplateKind kind() const { return mKind; }
  uint8_t flags() const { return mFlags; }
  uint32_t propertyCount() const { return mPropertyCount; }
  bool possibleDuplicate() const { return mPossibleDuplicate; }
  std::span<const uint8_t> code() const { return {mCode.Begin(), mCode.Length()}; }

 private:
  [[nodiscard]] bool AppendHeader(CompilationContext* aCx, TemplateOp aOp);
  [[nodiscard]] bool AppendU32(CompilationContext* aCx, uint32_t aValue);

  EngineVector<uint8_t, 64> mCode;
  ObjectTemplateKind mKind;
  uint8_t mFlags = 0;
  bool mPossibleDuplicate = false;
  uint32_t mPropertyCount = 0;
  uint32_t mKey = 0;
  uint64_t mNameFilter[4096 / 64] = {};
};

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_OBJECTTEMPLATE_H_

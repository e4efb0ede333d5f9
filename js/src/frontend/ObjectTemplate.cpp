/*
 * Packs properties into bytes and reads them back: an opcode, a 4-byte little-endian key, then 0,
 * 4 or 8 bytes of value. A caller sets a key and then appends the instruction that uses it.
 * Setting names also feeds a small bit filter that notes possible repeats; CheckForDuplicateKeys,
 * run after the last append, rereads the bytes to settle them, so the flags are final only then.
 * Reader and writer must agree on each opcode's value size.
 */
#include "js/src/frontend/ObjectTemplate.h"

#include <string.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/vm/EngineHashTable.h"

namespace js::frontend {

namespace {

size_t ValueBytes(TemplateOp aOp) {
  switch (aOp) {
    case TemplateOp::ConstValue:
      return 8;
    case TemplateOp::ConstString:
      return 4;
    default:
      return 0;
  }
}

uint32_t ReadU32(const uint8_t* aBytes) {
  return uint32_t(aBytes[0]) | uint32_t(aBytes[1]) << 8 | uint32_t(aBytes[2]) << 16 |
         uint32_t(aBytes[3]) << 24;
}

}  // namespace

bool ObjectTemplateReader::Next(TemplateInstruction* aOut) {
  if (mPos >= mCode.size() || mCode[mPos] > uint8_t(TemplateOp::False)) return false;
  auto op = TemplateOp(mCode[mPos]);
  // One opcode byte and four key bytes: 5 in all, 9 with a string atom, 13 with a full value.
  size_t length = 5 + ValueBytes(op);
  // mPos is below the size here, so the subtraction can't wrap. A truncated instruction leaves
  // both offsets unchanged.
  if (mCode.size() - mPos < length) return false;
  std::span<const uint8_t> bytes = mCode.subspan(mPos, length);
  aOut->op = op;
  aOut->key = ReadU32(&bytes[1]);
  aOut->value = 0;
  if (op == TemplateOp::ConstString) {
    aOut->value = ReadU32(&bytes[5]);
  } else if (op == TemplateOp::ConstValue) {
    aOut->value = uint64_t(ReadU32(&bytes[5])) | uint64_t(ReadU32(&bytes[9])) << 32;
  }
  mLast = mPos;
  mPos += length;
  return true;
}

void ObjectTemplateWriter::SetNameKey(ParserAtomRef aAtom, bool aUseFilter) {
  mKey = aAtom;
  if (!aUseFilter) return;
  // Two bits per name: when both are set already the name may have come before.
  uint32_t low = aAtom % 4096, high = (aAtom >> 16) % 4096;
  // The filter can raise a false alarm but misses no repeat passed through it: atoms 5 and 4101
  // both map to bits 5 and 0.
  bool seen =
      (mNameFilter[low / 64] >> (low % 64) & 1) && (mNameFilter[high / 64] >> (high % 64) & 1);
  if (seen) mPossibleDuplicate = true;
  mNameFilter[low / 64] |= uint64_t(1) << (low % 64);
  mNameFilter[high / 64] |= uint64_t(1) << (high % 64);
}

void ObjectTemplateWriter::SetIndexKey(uint32_t aIndex) {
  // Index 7 becomes 0x80000007. Indexes must stay below 2^31, or the marker bit swallows their top
  // bit.
  mKey = aIndex | kTemplateIndexKey;
  mFlags |= kTemplateHasIndexOrDuplicateKey;
}

bool ObjectTemplateWriter::AppendU32(CompilationContext* aCx, uint32_t aValue) {
  uint8_t bytes[4] = {uint8_t(aValue), uint8_t(aValue >> 8), uint8_t(aValue >> 16),
                      uint8_t(aValue >> 24)};
  if (!mCode.Append(bytes, 4)) {
    aCx->OnOutOfMemory();
    return false;
  }
  return true;
}

bool ObjectTemplateWriter::AppendHeader(CompilationContext* aCx, TemplateOp aOp) {
  if (!mCode.Append(uint8_t(aOp))) {
    aCx->OnOutOfMemory();
    return false;
  }
  ++mPropertyCount;
  // The key stays pending, so another append without a new key would reuse it.
  return AppendU32(aCx, mKey);
}

bool ObjectTemplateWriter::AppendOp(CompilationContext* aCx, TemplateOp aOp) {
  return AppendHeader(aCx, aOp);
}

bool ObjectTemplateWriter::AppendString(CompilationContext* aCx, ParserAtomRef aAtom) {
  return AppendHeader(aCx, TemplateOp::ConstString) && AppendU32(aCx, aAtom);
}

bool ObjectTemplateWriter::AppendNumber(CompilationContext* aCx, uint64_t aValueBits) {
  return AppendHeader(aCx, TemplateOp::ConstValue) && AppendU32(aCx, uint32_t(aValueBits)) &&
         AppendU32(aCx, uint32_t(aValueBits >> 32));
}

bool ObjectTemplateWriter::CheckForDuplicateKeys(CompilationContext* aCx) {
  if (!mPossibleDuplicate) return true;
  if (mPropertyCount > (uint32_t(1) << 29)) {
    aCx->OnOutOfMemory();
    return false;
  }
  EngineHashSet<uint32_t> names(SystemAllocPolicy(), mPropertyCount);
  ObjectTemplateReader reader(code());
  TemplateInstruction insn;
  while (reader.Next(&insn)) {
    // Index keys set the flag when they were recorded, so only names need comparing.
    if (insn.key & kTemplateIndexKey) continue;
    if (names.Has(insn.key)) {
      mFlags |= kTemplateHasIndexOrDuplicateKey;
      return true;
    }
    if (!names.Put(insn.key)) {
      aCx->OnOutOfMemory();
      return false;
    }
  }
  return true;
}

}  // namespace js::frontend

// Conversion between UTF-8, UTF-16 and Latin-1 text: appends onto engine strings, copies into
// new heap blocks, and auto strings built from the other width. Malformed UTF-8 and unpaired
// surrogates become U+FFFD.
#ifndef KELCOM_STRINGS_BQENCODING_H_
#define KELCOM_STRINGS_BQENCODING_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "kelcom/strings/bqString.h"

// --- Appends: the first aOldLength units of the destination are kept, the converted text
// follows them (0 replaces the contents). All return true on success. ---

// Returns true when it FAILED (the flag of the underlying routine).
bool AppendUtf8AsUtf16Impl(bqAString& aDest, const char* aSrc, size_t aSrcLength,
                           size_t aOldLength);
bool AppendUtf8AsUtf16(bqAString& aDest, const char* aSrc, size_t aSrcLength, size_t aOldLength);
bool AppendUtf16AsUtf8(bqACString& aDest, const char16_t* aSrc, size_t aSrcLength,
                       size_t aOldLength);
// Returns true when it FAILED. aAsciiPrefix: length of a known all-ASCII start, or -1.
bool AppendLatin1AsUtf8Impl(bqACString& aDest, const char* aSrc, size_t aSrcLength,
                            size_t aOldLength, size_t aAsciiPrefix = size_t(-1));
bool AppendLatin1AsUtf8(bqACString& aDest, const bqACString& aSrc, size_t aOldLength);
bool AppendLatin1AsUtf16(bqAString& aDest, const char* aSrc, size_t aSrcLength, size_t aOldLength,
                         ShrinkPolicy aShrink);
bool AppendUtf16AsLatin1(bqACString& aDest, const char16_t* aSrc, size_t aSrcLength,
                         size_t aOldLength, ShrinkPolicy aShrink);

// --- Copies into new blocks from malloc, terminated, owned by the caller (release with free).
// The infallible forms crash with "HLV_CRASH(Unable to allocate memory)". ---
char* CopyToNewCString(const bqACString& aStr);
char* CopyToNewCStringFallible(const bqACString& aStr);
char16_t* CopyToNewWideString(const bqAString& aStr);
char16_t* CopyToNewWideStringFallible(const bqAString& aStr);
// Each unit's low byte.
char* LossyCopyToNewCString(const bqAString& aStr);
char* LossyCopyToNewCStringFallible(const bqAString& aStr);
// Each byte zero-extended.
char16_t* WidenToNewWideString(const bqACString& aStr);
char16_t* WidenToNewWideStringFallible(const bqACString& aStr);
char* CopyToNewUTF8String(const bqAString& aStr, uint32_t* aUTF8Count = nullptr);
char16_t* UTF8ToNewWideString(const bqACString& aStr, uint32_t* aUTF16Count = nullptr);
char16_t* CopyWideCharsOut(const bqAString& aStr, uint32_t aOffset, char16_t* aDest,
                           uint32_t aCount);

// An auto string holding the UTF-8 form of 16-bit text.
class AutoCStringFromUTF16 : public bqAutoCString {
 public:
  AutoCStringFromUTF16(const char16_t* aData, size_t aLength);
  explicit AutoCStringFromUTF16(const bqAString& aStr)
      : AutoCStringFromUTF16(aStr.Data(), aStr.Length()) {}
};

// An auto string holding the UTF-16 form of UTF-8 text.
class AutoStringFromUTF8 : public bqAutoString {
 public:
  explicit AutoStringFromUTF8(const bqACString& aStr);
};

// Replaces aDest's contents with the UTF-16 form of aSrc.
void AssignUtf8AsUtf16(bqAString& aDest, std::span<const char> aSrc);

namespace halvane::detail {
// Conversion kernels. Each writes at most the room given and returns what it wrote.
// UTF-8 to UTF-16 needs room for aSrcLength units, all of which it may use as scratch space
// beyond the units it returns.
size_t ConvertUtf8ToUtf16(const char* aSrc, size_t aSrcLength, char16_t* aDest);
// UTF-16 to UTF-8 stops before a character that does not fit (it may use the room after what it
// returns as scratch space); *aRead gets the units consumed.
size_t ConvertUtf16ToUtf8Partial(const char16_t* aSrc, size_t aSrcLength, char* aDest, size_t aRoom,
                                 size_t* aRead);
size_t ConvertLatin1ToUtf8Partial(const char* aSrc, size_t aSrcLength, char* aDest, size_t aRoom,
                                  size_t* aRead);
}  // namespace halvane::detail

#endif  // KELCOM_STRINGS_BQENCODING_H_

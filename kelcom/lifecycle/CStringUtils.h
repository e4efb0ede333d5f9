// C-string helpers over 8-bit and 16-bit text shared by many components: delimiter skipping,
// in-place tokenizing, 16-bit comparison, heap copies and random lower-case names. Every copy
// uses the infallible allocator (freed with free()); the functions run on any thread, except
// that MakeRandomAlphanumericString uses the C library generator, which is process-wide.
#ifndef KELCOM_LIFECYCLE_CSTRINGUTILS_H_
#define KELCOM_LIFECYCLE_CSTRINGUTILS_H_

#include <stddef.h>
#include <stdint.h>

namespace halvane {

// The first character of aText that is not in aDelims (aText itself when aDelims is empty; the
// terminator when every character is a delimiter).
const char* SkipDelimiters(const char* aDelims, const char* aText);

// Returns the next token of *aCursor and ends it with a NUL written over the delimiter after it;
// *aCursor moves past that delimiter, or becomes null when the token runs to the end. At the end
// of the text (or with a null cursor) returns null; the cursor then stays where it is.
char* NextToken(const char* aDelims, char** aCursor);

// The difference of the first differing units (unsigned 16-bit); 1 when aSecond ends first
// while aFirst continues, else 0.
int32_t CompareWide(const char16_t* aFirst, const char16_t* aSecond);
// As CompareWide over at most aCount units.
int32_t CompareWideN(const char16_t* aFirst, const char16_t* aSecond, size_t aCount);

char16_t* CopyWide(const char16_t* aText);
char16_t* CopyWideN(const char16_t* aText, size_t aCount);
char* CopyNarrow(const char* aText);
char* CopyNarrowN(const char* aText, size_t aCount);

// Writes aLength characters of a-z and 0-9 and a terminating NUL into aBuffer, which holds
// aLength + 1 bytes. The C library generator is seeded once per process from the clock.
void MakeRandomAlphanumericString(char* aBuffer, size_t aLength);

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_CSTRINGUTILS_H_

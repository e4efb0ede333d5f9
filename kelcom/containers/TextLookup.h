// Small text helpers for parsers: lookup in a packed word graph, splitting a writable text at
// delimiter bytes, and comparing 16-bit texts that may be null.
#ifndef KELCOM_CONTAINERS_TEXTLOOKUP_H_
#define KELCOM_CONTAINERS_TEXTLOOKUP_H_

#include <stddef.h>
#include <stdint.h>

// A directed acyclic word graph stored as bytes. Each node is a list of child offsets; each
// child starts with a label whose last byte has bit 7 set, and a byte 0x80 | value (value below
// 16) marks the end of a stored key.
struct PackedWordGraph {
  size_t mLength;
  const uint8_t* mBytes;

  // The 4-bit value stored for aKey (aKeyLength bytes), or -1.
  int Lookup(const char* aKey, size_t aKeyLength) const;
};

// Splits aText in place: skips leading delimiters, ends the token at the next delimiter (which is
// overwritten with zero) and stores where the next call continues. Null when no token is left.
char* SplitAtDelimiters(char* aText, const char* aDelimiters, char** aNext);

// -1, 0 or 1 by unsigned 16-bit units; null sorts after every text and equals null.
int CompareWideNullable(const char16_t* aFirst, const char16_t* aSecond);

#endif  // KELCOM_CONTAINERS_TEXTLOOKUP_H_

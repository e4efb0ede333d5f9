/*
 * Holds three independent text helpers that allocate nothing. Lookup walks a packed graph, with
 * OffsetReader stepping through the children of the current node; the splitter writes into the
 * caller's text, and the comparison only reads.
 */
#include "kelcom/containers/TextLookup.h"

#include <string.h>

namespace {

// Child offsets are 1, 2 or 3 bytes; bit 7 of the first byte marks the last offset of a node.
struct OffsetReader {
  const uint8_t* mEnd;
  const uint8_t* mPosition;
  const uint8_t* mOffset;

  // Advances mOffset by the next child offset; false when the node has no more children.
  bool Next() {
    if (mPosition >= mEnd) {
      return false;
    }
    const uint8_t first = mPosition[0];
    size_t value;
    size_t bytes;
    // Bits 5 and 6 choose the size. One byte carries 6 bits of offset (up to 63), two carry 13 (up
    // to 8191) and three carry 21 (up to 2097151).
    if ((first & 0x60) == 0x60) {
      if (mEnd - mPosition < 3) {
        return false;
      }
      value = (size_t(first & 0x1F) << 16) | (size_t(mPosition[1]) << 8) | mPosition[2];
      bytes = 3;
    } else if ((first & 0x60) == 0x40) {
      if (mEnd - mPosition < 2) {
        return false;
      }
      value = (size_t(first & 0x1F) << 8) | mPosition[1];
      bytes = 2;
    } else {
      value = first & 0x3F;
      bytes = 1;
    }
    // Each offset counts from the previous child, not from the node, so mOffset adds up. The sum
    // may reach mEnd itself, which is why Lookup tests the label before reading it.
    if (value > size_t(mEnd - mOffset)) {
      return false;
    }
    mOffset += value;
    mPosition = (first & 0x80) ? mEnd : mPosition + bytes;
    return true;
  }
};

}  // namespace

// For the bytes 81 61 E2 81 83 and the key "ab": 81 is a last offset of 1 and leads to 61, which
// matches 'a'. E2 is 'b' with bit 7 set, so the label ends and a new node starts after it. Its 81
// leads to 83, the key is used up, and the result is 3.
int PackedWordGraph::Lookup(const char* aKey, size_t aKeyLength) const {
  if (mLength == 0) {
    return -1;
  }
  const uint8_t* const end = mBytes + mLength;
  OffsetReader reader{end, mBytes, mBytes};
  const uint8_t* key = reinterpret_cast<const uint8_t*>(aKey);
  const uint8_t* const keyEnd = key + aKeyLength;

  while (reader.Next()) {
    const uint8_t* label = reader.mOffset;
    if (label >= end) {
      return -1;
    }
    bool consumed = false;
    if (key < keyEnd && !(*label & 0x80)) {
      if (*label != *key) {
        continue;
      }
      // A label shares no first byte with its siblings: from here on the key must follow it.
      consumed = true;
      ++key;
      ++label;
      while (label < end && !(*label & 0x80) && key < keyEnd) {
        if (*label != *key) {
          return -1;
        }
        ++key;
        ++label;
      }
      if (label >= end) {
        return -1;
      }
    }
    if (key == keyEnd) {
      if ((*label & 0xE0) == 0x80) {
        return *label & 0x0F;
      }
      if (consumed) {
        return -1;
      }
      continue;
    }
    if (*label == (*key | 0x80)) {
      ++key;
      reader.mPosition = label + 1;
      reader.mOffset = label + 1;
      continue;
    }
    if (consumed) {
      return -1;
    }
  }
  return -1;
}

char* SplitAtDelimiters(char* aText, const char* aDelimiters, char** aNext) {
  // One bit per byte value, so each character is tested in constant time however many delimiters
  // there are. Indexing goes through unsigned char, as a negative char would fall outside the
  // array.
  uint8_t set[32] = {};
  for (const unsigned char* d = reinterpret_cast<const unsigned char*>(aDelimiters); *d; ++d) {
    set[*d >> 3] |= uint8_t(1u << (*d & 7));
  }
  auto isDelimiter = [&](char aChar) {
    const unsigned char c = static_cast<unsigned char>(aChar);
    return (set[c >> 3] >> (c & 7)) & 1;
  };
  char* text = aText;
  while (*text && isDelimiter(*text)) {
    ++text;
  }
  // Only delimiters were left. The next call starts at the terminator and returns null again.
  if (!*text) {
    *aNext = text;
    return nullptr;
  }
  char* const token = text;
  while (*text && !isDelimiter(*text)) {
    ++text;
  }
  if (*text) {
    *text = '\0';
    *aNext = text + 1;
  } else {
    *aNext = text;
  }
  return token;
}

int CompareWideNullable(const char16_t* aFirst, const char16_t* aSecond) {
  if (!aFirst) {
    return aSecond ? 1 : 0;
  }
  if (!aSecond) {
    return -1;
  }
  // Order is by unit, not code point: U+10000 starts with 0xD800 and so sorts before U+E000.
  for (;; ++aFirst, ++aSecond) {
    const uint16_t a = *aFirst;
    const uint16_t b = *aSecond;
    if (a != b) {
      return a < b ? -1 : 1;
    }
    if (a == 0) {
      return 0;
    }
  }
}

#include "vazazar/dns/SuffixGraphIndex.h"

namespace halvane::net {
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
    if (value > size_t(mEnd - mOffset)) {
      return false;
    }
    mOffset += value;
    mPosition = (first & 0x80) ? mEnd : mPosition + bytes;
    return true;
  }
};

// Whether a child whose label starts with aFirst takes a key continuing with aByte: a label
// that goes on must start with the byte itself, a label of one byte is the byte with bit 7 set.
bool ChildTakes(uint8_t aFirst, uint8_t aByte) {
  return (!(aFirst & 0x80) && aFirst == aByte) || aFirst == (aByte | 0x80);
}

}  // namespace

SuffixGraphIndex::SuffixGraphIndex(const PackedWordGraph& aGraph) : mGraph(aGraph) {
  if (mGraph.mLength == 0) {
    return;
  }
  IndexNode(0, mRoot);
  const uint8_t* const bytes = mGraph.mBytes;
  for (unsigned byte = 0; byte < 256; ++byte) {
    const uint32_t child = mRoot.mChild[byte];
    if (child == 0 || bytes[child - 1] != (byte | 0x80)) {
      continue;  // no child, or a longer label: the walk goes on inside the label first
    }
    // Bytes with and without bit 7 select the same one-byte label, and so the same node.
    for (unsigned other = 0; other < byte; ++other) {
      if (mRoot.mChild[other] == child && mSecondOf[other] != 0) {
        mSecondOf[byte] = mSecondOf[other];
        break;
      }
    }
    if (mSecondOf[byte] == 0) {
      mSecond.emplace_back();
      IndexNode(child, mSecond.back());  // the node starts just after the label byte
      mSecondOf[byte] = uint16_t(mSecond.size());
    }
  }
}

SuffixGraphIndex::~SuffixGraphIndex() = default;

void SuffixGraphIndex::IndexNode(size_t aNode, NodeIndex& aIndex) const {
  const uint8_t* const end = mGraph.mBytes + mGraph.mLength;
  OffsetReader reader{end, mGraph.mBytes + aNode, mGraph.mBytes + aNode};
  // The plain walk takes the first child that fits and gives up at a label past the end, so
  // bytes not taken before such a label stay unmatched.
  while (reader.Next()) {
    const uint8_t* label = reader.mOffset;
    if (label >= end) {
      return;
    }
    for (unsigned byte = 0; byte < 256; ++byte) {
      if (aIndex.mChild[byte] == 0 && ChildTakes(*label, uint8_t(byte))) {
        aIndex.mChild[byte] = uint32_t(label - mGraph.mBytes) + 1;
      }
    }
  }
}

int SuffixGraphIndex::Lookup(const char* aKey, size_t aKeyLength) const {
  if (mGraph.mLength == 0) {
    return -1;
  }
  const uint8_t* key = reinterpret_cast<const uint8_t*>(aKey);
  const uint8_t* const keyEnd = key + aKeyLength;
  if (key == keyEnd) {
    return WalkFrom(mGraph.mBytes, key, keyEnd);  // only an end mark at the root can match
  }
  const uint32_t child = mRoot.mChild[*key];
  if (child == 0) {
    return -1;
  }
  const uint16_t slot = mSecondOf[*key];
  if (slot != 0 && keyEnd - key >= 2) {
    const NodeIndex* second = &mSecond[slot - 1];
    ++key;  // the one-byte root label
    const uint32_t grandchild = second->mChild[*key];
    return grandchild == 0 ? -1 : FollowChild(mGraph.mBytes + grandchild - 1, key, keyEnd);
  }
  return FollowChild(mGraph.mBytes + child - 1, key, keyEnd);
}

// The walk at a child label that the key's next byte selects (the key is not empty).
int SuffixGraphIndex::FollowChild(const uint8_t* aLabel, const uint8_t* aKey,
                                  const uint8_t* aKeyEnd) const {
  const uint8_t* const end = mGraph.mBytes + mGraph.mLength;
  const uint8_t* label = aLabel;
  const uint8_t* key = aKey;
  if (!(*label & 0x80)) {
    ++key;
    ++label;
    while (label < end && !(*label & 0x80) && key < aKeyEnd) {
      if (*label != *key) {
        return -1;
      }
      ++key;
      ++label;
    }
    if (label >= end) {
      return -1;
    }
    if (key == aKeyEnd) {
      return (*label & 0xE0) == 0x80 ? (*label & 0x0F) : -1;
    }
    if (*label != (*key | 0x80)) {
      return -1;
    }
  }
  ++key;
  return WalkFrom(label + 1, key, aKeyEnd);
}

// The plain walk from a node: children in order, a label's bytes one by one.
int SuffixGraphIndex::WalkFrom(const uint8_t* aNode, const uint8_t* aKey,
                               const uint8_t* aKeyEnd) const {
  const uint8_t* const end = mGraph.mBytes + mGraph.mLength;
  OffsetReader reader{end, aNode, aNode};
  const uint8_t* key = aKey;
  while (reader.Next()) {
    const uint8_t* label = reader.mOffset;
    if (label >= end) {
      return -1;
    }
    bool consumed = false;
    if (key < aKeyEnd && !(*label & 0x80)) {
      if (*label != *key) {
        continue;
      }
      // A label shares no first byte with its siblings: from here on the key must follow it.
      consumed = true;
      ++key;
      ++label;
      while (label < end && !(*label & 0x80) && key < aKeyEnd) {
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
    if (key == aKeyEnd) {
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

}  // namespace halvane::net

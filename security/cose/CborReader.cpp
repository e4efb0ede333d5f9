/*
 * Parses one CBOR item by recursive descent. DecodeCborItem clears the result and runs a Decoder,
 * whose Decode reads an initial byte, then its argument, then the content, calling itself for the
 * children of arrays, maps and tags. All levels share one cursor position and one item count, so
 * the input bound and the item limit hold over the whole tree. A failure at any level goes
 * straight up as false and can leave the result partly filled.
 */
#include "security/cose/CborReader.h"

namespace halvane::cose {

namespace {

// The bounded cursor: every byte of the input is read through it.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> aInput) : mInput(aInput) {}
  size_t Remaining() const { return mInput.size() - mPos; }
  size_t Position() const { return mPos; }
  bool ReadByte(uint8_t* aByte) {
    if (Remaining() < 1) return false;
    *aByte = mInput[mPos++];
    return true;
  }
  bool ReadBigEndian(size_t aSize, uint64_t* aValue) {
    if (Remaining() < aSize) return false;
    uint64_t value = 0;
    // Most significant byte first: 01 00 gives 1 << 8 | 0 = 256. The position moves only after the
    // whole number is read.
    for (size_t i = 0; i < aSize; ++i) value = value << 8 | mInput[mPos + i];
    mPos += aSize;
    *aValue = value;
    return true;
  }
  bool Consume(uint64_t aSize, std::span<const uint8_t>* aBytes) {
    // Compared in 64 bits before the casts below, so a declared length of 2^62 is refused and
    // cannot be cut down to a small size_t.
    if (aSize > Remaining()) return false;
    *aBytes = mInput.subspan(mPos, size_t(aSize));
    mPos += size_t(aSize);
    return true;
  }
  std::span<const uint8_t> Since(size_t aStart) const {
    return mInput.subspan(aStart, mPos - aStart);
  }

 private:
  std::span<const uint8_t> mInput;
  size_t mPos = 0;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> aInput) : mCursor(aInput) {}

  bool DecodeAll(CborValue& aResult) { return Decode(aResult, 0) && mCursor.Remaining() == 0; }

 private:
  bool ReadArgument(uint8_t aInfo, uint64_t* aValue) {
    if (aInfo < 24) {
      *aValue = aInfo;
      return true;
    }
    switch (aInfo) {
      case 24:
        return mCursor.ReadBigEndian(1, aValue);
      case 25:
        return mCursor.ReadBigEndian(2, aValue);
      case 26:
        return mCursor.ReadBigEndian(4, aValue);
      case 27:
        return mCursor.ReadBigEndian(8, aValue);
      default:
        // 28 to 30 are reserved; 31 is an indefinite length.
        return false;
    }
  }

  bool Decode(CborValue& aValue, size_t aDepth) {
    // The outermost item has depth 0, so the deepest one accepted is at kMaxCborDepth - 1. Past
    // this line mItems is at most kMaxCborItems, which keeps the subtraction in the count check
    // below from wrapping.
    if (aDepth >= kMaxCborDepth || ++mItems > kMaxCborItems) return false;
    const size_t start = mCursor.Position();
    uint8_t initial;
    if (!mCursor.ReadByte(&initial)) return false;
    // The top three bits select the kind and the low five the argument: 0x82 is major 4, info 2,
    // an array of two.
    const uint8_t major = initial >> 5;
    const uint8_t info = initial & 0x1F;
    uint64_t argument = 0;
    if (major != 7 && !ReadArgument(info, &argument)) return false;
    switch (major) {
      case 0:
        aValue.mKind = CborValue::Kind::Unsigned;
        aValue.mNumber = argument;
        break;
      case 1:
        aValue.mKind = CborValue::Kind::Negative;
        aValue.mNumber = argument;
        break;
      case 2:
      case 3:
        aValue.mKind = major == 2 ? CborValue::Kind::Bytes : CborValue::Kind::Text;
        if (!mCursor.Consume(argument, &aValue.mBytes)) return false;
        break;
      case 4:
      case 5: {
        aValue.mKind = major == 4 ? CborValue::Kind::Array : CborValue::Kind::Map;
        // A map of n pairs holds 2n items. Dividing the remaining bytes by this first also keeps
        // the later multiplication from overflowing.
        const uint64_t perEntry = major == 4 ? 1 : 2;
        // Every item takes at least one byte: a count the input cannot hold is refused before
        // anything is reserved for it.
        if (argument > mCursor.Remaining() / perEntry ||
            argument * perEntry > kMaxCborItems - mItems) {
          return false;
        }
        const size_t count = size_t(argument * perEntry);
        // Sized once before the loop; the recursion resizes only the children's own vectors, so
        // the references stay valid.
        aValue.mItems.resize(count);
        for (CborValue& item : aValue.mItems) {
          if (!Decode(item, aDepth + 1)) return false;
        }
        break;
      }
      case 6:
        aValue.mKind = CborValue::Kind::Tag;
        aValue.mNumber = argument;
        aValue.mItems.resize(1);
        if (!Decode(aValue.mItems[0], aDepth + 1)) return false;
        break;
      default:
        // Major type 7: only null (22) is accepted.
        if (info != 22) return false;
        aValue.mKind = CborValue::Kind::Null;
        break;
    }
    aValue.mEncoding = mCursor.Since(start);
    return true;
  }

  Cursor mCursor;
  size_t mItems = 0;
};

}  // namespace

bool CborValue::AsInt64(int64_t* aValue) const {
  if (mKind == Kind::Unsigned && mNumber <= uint64_t(INT64_MAX)) {
    *aValue = int64_t(mNumber);
    return true;
  }
  // The bound lets through exactly the range down to INT64_MIN: n = 6 gives -7, and n = INT64_MAX
  // gives INT64_MIN without overflow.
  if (mKind == Kind::Negative && mNumber <= uint64_t(INT64_MAX)) {
    *aValue = -1 - int64_t(mNumber);
    return true;
  }
  return false;
}

const CborValue* CborValue::MapLookup(int64_t aKey) const {
  if (mKind != Kind::Map) return nullptr;
  // Keys sit at even indices with their values right after them. Keys that are not integers are
  // passed over, and for a duplicate key the first entry wins. The result points into this value's
  // mItems.
  for (size_t i = 0; i + 1 < mItems.size(); i += 2) {
    int64_t key;
    if (mItems[i].AsInt64(&key) && key == aKey) return &mItems[i + 1];
  }
  return nullptr;
}

bool DecodeCborItem(std::span<const uint8_t> aInput, CborValue& aResult) {
  aResult = CborValue();
  Decoder decoder(aInput);
  return decoder.DecodeAll(aResult);
}

}  // namespace halvane::cose

// A bounded little-endian reader over a span of archive bytes. Every read of archive structures
// goes through it, so a bad offset or length in an archive becomes a failed read, never an access
// outside the mapping.
#ifndef VAZAZAR_ZIP_ZIPSPANREADER_H_
#define VAZAZAR_ZIP_ZIPSPANREADER_H_

#include <stddef.h>
#include <stdint.h>

namespace halvane::zip_detail {

class ZipSpanReader {
 public:
  ZipSpanReader() = default;
  ZipSpanReader(const uint8_t* aData, size_t aLength)
      : mData(aData), mLength(aData ? aLength : 0) {}

  size_t Length() const { return mLength; }
  size_t Position() const { return mPosition; }
  size_t Remaining() const { return mLength - mPosition; }
  // The byte at the current position; only meaningful while Remaining() is not 0.
  const uint8_t* Current() const { return mData + mPosition; }

  bool Skip(size_t aCount) {
    if (aCount > Remaining()) {
      return false;
    }
    mPosition += aCount;
    return true;
  }

  // Hands out the next aCount bytes and moves past them.
  bool Consume(size_t aCount, const uint8_t** aOut) {
    if (aCount > Remaining()) {
      return false;
    }
    *aOut = Current();
    mPosition += aCount;
    return true;
  }

  // Reads relative to the current position without moving.
  bool PeekLE16(size_t aOffset, uint16_t* aOut) const {
    const uint8_t* p;
    if (!At(aOffset, 2, &p)) {
      return false;
    }
    *aOut = uint16_t(p[0] | (p[1] << 8));
    return true;
  }
  bool PeekLE32(size_t aOffset, uint32_t* aOut) const {
    const uint8_t* p;
    if (!At(aOffset, 4, &p)) {
      return false;
    }
    *aOut =
        uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    return true;
  }
  bool ReadLE16(uint16_t* aOut) { return PeekLE16(0, aOut) && Skip(2); }
  bool ReadLE32(uint32_t* aOut) { return PeekLE32(0, aOut) && Skip(4); }

  // A reader over aLength bytes starting aOffset bytes after the current position.
  bool Sub(size_t aOffset, size_t aLength, ZipSpanReader* aOut) const {
    const uint8_t* p;
    if (!At(aOffset, aLength, &p)) {
      return false;
    }
    *aOut = ZipSpanReader(p, aLength);
    return true;
  }

 private:
  bool At(size_t aOffset, size_t aCount, const uint8_t** aOut) const {
    const size_t left = Remaining();
    if (aOffset > left || aCount > left - aOffset) {
      return false;
    }
    *aOut = mData + mPosition + aOffset;
    return true;
  }

  const uint8_t* mData = nullptr;
  size_t mLength = 0;
  size_t mPosition = 0;
};

}  // namespace halvane::zip_detail

#endif  // VAZAZAR_ZIP_ZIPSPANREADER_H_

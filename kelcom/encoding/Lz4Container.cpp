#include "kelcom/encoding/Lz4Container.h"

#include <string.h>

#include "kelcom/encoding/Lz4.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

// The LZ4 block routines take sizes below 2^31 bytes only.
constexpr size_t kMaxLz4Input = 0x7FFFFFFFu;

uint32_t ReadLE32(std::span<const char> aBytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(aBytes.data());
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The LZ4 bound of aInputSize bytes.
size_t CompressBoundChecked(size_t aInputSize) {
  const size_t max = aInputSize + aInputSize / 255 + 16;
  HLV_RELEASE_ASSERT(max > aInputSize);
  return max;
}

}  // namespace

bool ReadLz4ContainerHeader(std::span<const char> aBuffer, std::string_view aMagic,
                            Lz4ContainerHeader* aHeader, Lz4ContainerHeaderError* aError) {
  const size_t magicSize = aMagic.size() + 1;
  if (aBuffer.size() < Lz4ContainerHeaderSize(aMagic)) {
    *aError = Lz4ContainerHeaderError::kTooSmall;
    return false;
  }
  if (memcmp(aBuffer.data(), aMagic.data(), aMagic.size()) != 0 || aBuffer[aMagic.size()] != '\0') {
    *aError = Lz4ContainerHeaderError::kWrongMagic;
    return false;
  }
  aHeader->mDeclaredLength = ReadLE32(aBuffer.subspan(magicSize, 4));
  aHeader->mBlock = aBuffer.subspan(magicSize + 4);
  return true;
}

bqresult DecodeLz4Container(std::span<const char> aBuffer, std::string_view aMagic,
                            bqTArray<uint8_t>& aPayload) {
  aPayload.Clear();
  Lz4ContainerHeader header;
  Lz4ContainerHeaderError error;
  if (!ReadLz4ContainerHeader(aBuffer, aMagic, &header, &error)) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (header.mDeclaredLength > kLz4ContainerMaxPayload || header.mBlock.size() > kMaxLz4Input) {
    return BQ_ERROR_UNEXPECTED;
  }
  // A block never grows more than 255 times (each further byte of a match length adds 255), so
  // a declared length beyond that is false; refusing it keeps a few bytes of a file from
  // reserving gigabytes.
  if (uint64_t(header.mDeclaredLength) > uint64_t(header.mBlock.size()) * 255 + 64) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (!aPayload.SetLength(header.mDeclaredLength, halvane::fallible)) {
    return BQ_ERROR_UNEXPECTED;
  }
  // The decoder needs a destination even for a capacity of 0.
  char none = 0;
  char* out = header.mDeclaredLength ? reinterpret_cast<char*>(aPayload.Elements()) : &none;
  size_t produced = 0;
  if (!Lz4Block::Decompress(header.mBlock.data(), header.mBlock.size(), out, header.mDeclaredLength,
                            &produced)) {
    aPayload.Clear();
    return BQ_ERROR_UNEXPECTED;
  }
  aPayload.TruncateLengthKeepingStorage(produced);
  return BQ_OK;
}

bqresult EncodeLz4Container(std::span<const char> aPayload, std::string_view aMagic,
                            bqTArray<uint8_t>& aContainer) {
  aContainer.Clear();
  const size_t n = aPayload.size();
  if (n > kMaxLz4Input) {
    return BQ_ERROR_UNEXPECTED;
  }
  const size_t max = CompressBoundChecked(n);
  const size_t headerSize = Lz4ContainerHeaderSize(aMagic);
  if (!aContainer.SetCapacity(headerSize + max, halvane::fallible)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // The capacity is reserved above, so none of these appends can fail.
  (void)aContainer.AppendElements(reinterpret_cast<const uint8_t*>(aMagic.data()), aMagic.size(),
                                  halvane::fallible);
  (void)aContainer.AppendElement(uint8_t(0), halvane::fallible);
  const uint32_t length = uint32_t(n);
  const uint8_t le[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                         uint8_t(length >> 24)};
  (void)aContainer.AppendElements(le, 4, halvane::fallible);
  HLV_RELEASE_ASSERT(Lz4Block::CompressBound(n) <= max);
  (void)aContainer.SetLength(headerSize + max, halvane::fallible);
  const size_t compressed = Lz4Block::Compress(
      aPayload.data(), n, reinterpret_cast<char*>(aContainer.Elements() + headerSize));
  if (compressed == 0) {
    aContainer.Clear();
    return BQ_ERROR_UNEXPECTED;
  }
  aContainer.TruncateLengthKeepingStorage(headerSize + compressed);
  return BQ_OK;
}

}  // namespace halvane

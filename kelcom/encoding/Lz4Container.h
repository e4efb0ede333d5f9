// The compressed JSON container: the magic text and a zero byte, the payload's length as an
// unsigned 32-bit little-endian number, then one raw LZ4 block (no frame, no checksum). The add-on
// start-up file and the file service's compressed files use the magic "hlvLz40"; other users
// pass their own magic over the same codec. Stateless; callable on any thread.
//
//   bqTArray<uint8_t> packed;
//   BQ_TRY(EncodeLz4Container(text, kLz4ContainerMagic, packed));
//   bqTArray<uint8_t> payload;
//   BQ_TRY(DecodeLz4Container(packed, kLz4ContainerMagic, payload));
#ifndef KELCOM_ENCODING_LZ4CONTAINER_H_
#define KELCOM_ENCODING_LZ4CONTAINER_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string_view>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"

namespace halvane {

inline constexpr std::string_view kLz4ContainerMagic = "hlvLz40";

// The largest payload a container may declare: the largest byte string.
inline constexpr uint32_t kLz4ContainerMaxPayload = 0x7FFFFFFEu;

// The magic with its zero byte, then the 32-bit length.
constexpr size_t Lz4ContainerHeaderSize(std::string_view aMagic) { return aMagic.size() + 1 + 4; }

enum class Lz4ContainerHeaderError : uint8_t { kTooSmall, kWrongMagic };

// What a well-formed header says: the declared length and the bytes of the block after it.
struct Lz4ContainerHeader {
  uint32_t mDeclaredLength = 0;
  std::span<const char> mBlock;
};

// Checks the size and the magic of aBuffer only; the block is not looked at. For callers with
// error texts of their own (the file service).
bool ReadLz4ContainerHeader(std::span<const char> aBuffer, std::string_view aMagic,
                            Lz4ContainerHeader* aHeader, Lz4ContainerHeaderError* aError);

// The payload of a container, exactly as many bytes as the block produced (at most the declared
// length). BQ_ERROR_UNEXPECTED for a buffer shorter than the header, a wrong magic, a declared
// length above kLz4ContainerMaxPayload or that cannot be allocated, an input of 2^31 bytes or
// more, and a block that is invalid or needs more room than declared. A header with no block
// after it is invalid (the LZ4 decoder refuses an empty block); the single byte 0x00 is the block
// of an empty payload.
bqresult DecodeLz4Container(std::span<const char> aBuffer, std::string_view aMagic,
                            bqTArray<uint8_t>& aPayload);
inline bqresult DecodeLz4Container(std::span<const uint8_t> aBuffer, std::string_view aMagic,
                                   bqTArray<uint8_t>& aPayload) {
  return DecodeLz4Container(
      std::span<const char>(reinterpret_cast<const char*>(aBuffer.data()), aBuffer.size()), aMagic,
      aPayload);
}

// Replaces aContainer with the container of aPayload, compressed by the LZ4 default block
// compressor. BQ_ERROR_OUT_OF_MEMORY when the output cannot grow; BQ_ERROR_UNEXPECTED for a
// payload of 2^31 bytes or more, or when the compressor fails.
bqresult EncodeLz4Container(std::span<const char> aPayload, std::string_view aMagic,
                            bqTArray<uint8_t>& aContainer);

}  // namespace halvane

#endif  // KELCOM_ENCODING_LZ4CONTAINER_H_

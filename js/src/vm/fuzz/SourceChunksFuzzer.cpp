// Reads arbitrary bytes as a compressed source handed in from a cache: a 32-bit little-endian
// uncompressed length (bounded), then the chunked buffer. Every chunk is inflated; a corrupt
// buffer must be refused, never read past. The same bytes are then compressed and read back,
// which must give them back exactly.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/SourceCompression.h"
#include "platform/hlvglue/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 4) {
    return 0;
  }
  size_t uncompressed = (size_t(aData[0]) | size_t(aData[1]) << 8 | size_t(aData[2]) << 16) %
                        (4 * js::kCompressionChunkSize + 1);
  // An exact copy, so that the sanitiser sees any read past the buffer.
  std::vector<uint8_t> buffer(aData + 4, aData + aSize);
  js::CompressedSourceLayout layout;
  bool valid = js::ValidateCompressedLayout(buffer.data(), buffer.size(), uncompressed, &layout);
  size_t chunks = (uncompressed + js::kCompressionChunkSize - 1) / js::kCompressionChunkSize;
  if (chunks == 0) {
    chunks = 1;
  }
  for (uint32_t i = 0; i < chunks + 1; ++i) {
    size_t size = uncompressed > i * js::kCompressionChunkSize
                      ? uncompressed - i * js::kCompressionChunkSize
                      : 0;
    if (size > js::kCompressionChunkSize) {
      size = js::kCompressionChunkSize;
    }
    std::vector<uint8_t> out(size + 1);
    bool ok = js::DecompressChunk(buffer.data(), buffer.size(), uncompressed, i, out.data(), size);
    HLV_RELEASE_ASSERT(!ok || (valid && i < chunks));
  }

  js::SourceCompressor compressor;
  HLV_RELEASE_ASSERT(compressor.init());
  uint8_t* packed = nullptr;
  size_t packedLength = 0;
  if (!js::CompressSourceBytes(
          compressor, buffer.data(), buffer.size(), [](void*) { return false; }, nullptr, &packed,
          &packedLength)) {
    return 0;  // not worth compressing
  }
  HLV_RELEASE_ASSERT(js::ValidateCompressedLayout(packed, packedLength, buffer.size(), &layout));
  for (uint32_t i = 0; i < layout.chunkCount; ++i) {
    size_t size = buffer.size() - i * js::kCompressionChunkSize;
    if (size > js::kCompressionChunkSize) {
      size = js::kCompressionChunkSize;
    }
    std::vector<uint8_t> out(size);
    HLV_RELEASE_ASSERT(
        js::DecompressChunk(packed, packedLength, buffer.size(), i, out.data(), size));
    HLV_RELEASE_ASSERT(memcmp(out.data(), buffer.data() + i * js::kCompressionChunkSize, size) ==
                       0);
  }
  js_free(packed);
  return 0;
}

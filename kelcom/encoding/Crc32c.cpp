#include "kelcom/encoding/Crc32c.h"

#include <nmmintrin.h>
#include <string.h>

#include <array>

#include "platform/hlvglue/CpuFeatures.h"

namespace {

using Crc32cTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the reflected Castagnoli table; table k advances a byte through k further zero
// bytes, so that eight input bytes are folded in with eight independent lookups.
constexpr Crc32cTables MakeCrc32cTables() {
  Crc32cTables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) ? (value >> 1) ^ 0x82F63B78u : value >> 1;
    }
    tables[0][i] = value;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t prev = tables[k - 1][i];
      tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr Crc32cTables kTables = MakeCrc32cTables();
static_assert(kTables[0][1] == 0xF26B8303u, "reflected Castagnoli table");

inline uint32_t LoadLE32(const uint8_t* aBuf) {
  return uint32_t(aBuf[0]) | (uint32_t(aBuf[1]) << 8) | (uint32_t(aBuf[2]) << 16) |
         (uint32_t(aBuf[3]) << 24);
}

// The processor's own CRC-32C instruction: eight bytes a step, the same value as the tables.
__attribute__((target("sse4.2"))) uint32_t UpdateCrc32cSse42(uint32_t aCrc, const uint8_t* aBuf,
                                                             size_t aLength) {
  uint64_t crc = aCrc;
  for (; aLength >= 8; aBuf += 8, aLength -= 8) {
    uint64_t word;
    memcpy(&word, aBuf, sizeof(word));
    crc = _mm_crc32_u64(crc, word);
  }
  uint32_t crc32 = uint32_t(crc);
  for (; aLength; ++aBuf, --aLength) {
    crc32 = _mm_crc32_u8(crc32, *aBuf);
  }
  return crc32;
}

// The same result as the byte loop crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF], eight bytes
// per step.
uint32_t UpdateCrc32cTables(uint32_t aCrc, const uint8_t* aBuf, size_t aLength) {
  for (; aLength >= 8; aBuf += 8, aLength -= 8) {
    const uint32_t low = aCrc ^ LoadLE32(aBuf);
    const uint32_t high = LoadLE32(aBuf + 4);
    aCrc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
           kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
           kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
  }
  for (size_t i = 0; i < aLength; ++i) {
    aCrc = (aCrc >> 8) ^ kTables[0][(aCrc ^ aBuf[i]) & 0xFF];
  }
  return aCrc;
}

}  // namespace

uint32_t UpdateCrc32c(uint32_t aCrc, const uint8_t* aBuf, size_t aLength) {
  return sse4_2_enabled ? UpdateCrc32cSse42(aCrc, aBuf, aLength)
                        : UpdateCrc32cTables(aCrc, aBuf, aLength);
}

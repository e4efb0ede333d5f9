// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), table driven. The update applies no
// initial or final inversion: the standard checksum of a buffer is
//   ~UpdateCrc32c(0xFFFFFFFF, data, length)
#ifndef KELCOM_ENCODING_CRC32C_H_
#define KELCOM_ENCODING_CRC32C_H_

#include <stddef.h>
#include <stdint.h>

uint32_t UpdateCrc32c(uint32_t aCrc, const uint8_t* aBuf, size_t aLength);

#endif  // KELCOM_ENCODING_CRC32C_H_

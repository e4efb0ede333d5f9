// DecryptingFileInputStream: reads a storage file written as fixed-size encrypted blocks and
// hands out the plain bytes; seekable, cloneable while its base is, and sent to other processes
// as its base stream's params with the key and the block size. Block layout (B bytes each):
// actual payload length A (2 bytes, little-endian) at 0, the 32-byte cipher prefix at 16, the
// payload from 48 (A rounded up to 16 bytes is ciphertext). Every block but the last is full
// (B - 48 plain bytes). Each operation holds the stream's mutex throughout; damaged blocks give
// BQ_ERROR_CORRUPTED_CONTENT, never a crash.
#ifndef DOM_QUOTA_DECRYPTINGINPUTSTREAM_H_
#define DOM_QUOTA_DECRYPTINGINPUTSTREAM_H_

#include <stdint.h>

#include "dom/quota/CipherStrategy.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"

namespace halvane::quota {

constexpr uint32_t kCipherPrefixOffset = 16;
constexpr uint32_t kBlockHeaderLength = kCipherPrefixOffset + kCipherPrefixLength;

// Over an open base stream (taken over) with a block size (48 < B <= 65535) and a key.
RefPtr<bqIInputStream> NewDecryptingFileInputStream(RefPtr<bqIInputStream> aBaseStream,
                                                    uint32_t aBlockSize, const CipherKey& aKey);
// An empty stream that a received EncryptedFileInputStreamParams fills.
RefPtr<bqIInputStream> NewDecryptingFileInputStreamForDeserialization();

}  // namespace halvane::quota

#endif  // DOM_QUOTA_DECRYPTINGINPUTSTREAM_H_

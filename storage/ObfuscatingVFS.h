// "obfsvfs": the encrypting file-system layer. Database files, their rollback journals and their
// write-ahead logs are stored page by page under ChaCha20-Poly1305 with a 32-byte data key;
// pages are 8192 bytes and keep their nonce and tag in the 32 reserved bytes at the end. A file
// takes its key from the "key" URI parameter (64 hex digits), from its open database (journals
// and logs), or from the database key store; files the store leaves in clear go straight to the
// lower layer. No failure ever opens an encrypted file as plaintext.
#ifndef STORAGE_OBFUSCATINGVFS_H_
#define STORAGE_OBFUSCATINGVFS_H_

#include <sqlite3.h>
#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "storage/StorageHooks.h"

namespace halvane::storage {

inline constexpr int kEncryptedPageSize = 8192;
inline constexpr int kEncryptedReservedBytes = 32;

const char* encryptingVfsName();
// A new layer over the registered layer aLowerVfsName (the caller registers and frees it with
// FreeVfs), or null when "obfsvfs" is registered already or the lower layer is missing.
sqlite3_vfs* MakeEncryptingVfs(const char* aLowerVfsName);
// The quota account of the quota file under an encrypted file, or null.
RefPtr<QuotaObject> encryptedFileQuotaObject(sqlite3_file* aFile);

// Reads 64 hex digits (either case; more characters are ignored) into 32 bytes; false when
// there are fewer or one is not a digit.
bool DecodeHexKey(const char* aText, uint8_t aKey[32]);

}  // namespace halvane::storage

#endif  // STORAGE_OBFUSCATINGVFS_H_

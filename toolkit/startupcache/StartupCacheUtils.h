// Turning serialised objects into start-up cache blobs and back: an object reader over a blob
// (the reader takes the blob), an object writer over a storage stream, and the storage stream's
// bytes taken out as a blob.
//
//   bqCOMPtr<bqIObjectOutputStream> out;  bqCOMPtr<bqIStorageStream> storage;
//   BQ_TRY(CreateObjectWriterOnStorage(getter_AddRefs(out), getter_AddRefs(storage)));
//   ... write ...;  BQ_TRY(TakeBufferFromStorage(storage, blob, &length));
#ifndef TOOLKIT_STARTUPCACHE_STARTUPCACHEUTILS_H_
#define TOOLKIT_STARTUPCACHE_STARTUPCACHEUTILS_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/streams/bqStorageStream.h"
#include "toolkit/startupcache/StartupCache.h"

namespace halvane {

// An object reader over aBuffer's aLength bytes; the reader frees the block (aBuffer is left
// empty even on failure, since the stream took it).
bqresult OpenObjectReaderOnBuffer(StartupCacheBuffer&& aBuffer, uint32_t aLength,
                                  bqIObjectInputStream** aResult);
// An object writer over a new storage stream of 256-byte segments.
bqresult CreateObjectWriterOnStorage(bqIObjectOutputStream** aWriter, bqIStorageStream** aStorage);
// The storage stream's bytes as a new blob replacing aBuffer; BQ_ERROR_FILE_TOO_BIG beyond
// 4 GiB, BQ_ERROR_UNEXPECTED when fewer bytes could be read than were available.
bqresult TakeBufferFromStorage(bqIStorageStream* aStorage, StartupCacheBuffer& aBuffer,
                               uint32_t* aLength);

}  // namespace halvane

#endif  // TOOLKIT_STARTUPCACHE_STARTUPCACHEUTILS_H_

/*
 * Moves serialised objects between streams and cache blobs. For storing,
 * CreateObjectWriterOnStorage gives a writer and the storage stream behind it, and
 * TakeBufferFromStorage then copies the collected bytes into one block; for loading,
 * OpenObjectReaderOnBuffer hands such a block to a stream that adopts it.
 */
#include "toolkit/startupcache/StartupCacheUtils.h"

#include <stdlib.h>

#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/streams/bqStringInputStream.h"

namespace halvane {

bqresult OpenObjectReaderOnBuffer(StartupCacheBuffer&& aBuffer, uint32_t aLength,
                                  bqIObjectInputStream** aResult) {
  bqCOMPtr<bqIInputStream> bytes;
  BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(bytes), aBuffer.release(), aLength,
                               bqAssignmentType::Adopt));
  RefPtr<bqBinaryInputStream> reader = NewObjectInputStream(bytes);
  RefPtr<bqIObjectInputStream> result(reader.get());
  *aResult = result.forget();
  return BQ_OK;
}

bqresult CreateObjectWriterOnStorage(bqIObjectOutputStream** aWriter, bqIStorageStream** aStorage) {
  bqCOMPtr<bqIStorageStream> storage;
  BQ_TRY(bqStorageStream::Create(256, UINT32_MAX, getter_AddRefs(storage)));
  bqCOMPtr<bqIOutputStream> output;
  BQ_TRY(storage->GetOutputStream(0, getter_AddRefs(output)));
  RefPtr<bqBinaryOutputStream> writer = NewObjectOutputStream(output);
  RefPtr<bqIObjectOutputStream> result(writer.get());
  *aWriter = result.forget();
  *aStorage = storage.forget();
  return BQ_OK;
}

bqresult TakeBufferFromStorage(bqIStorageStream* aStorage, StartupCacheBuffer& aBuffer,
                               uint32_t* aLength) {
  bqCOMPtr<bqIInputStream> input;
  BQ_TRY(aStorage->NewInputStream(0, getter_AddRefs(input)));
  uint64_t available = 0;
  BQ_TRY(input->Available(&available));
  if (available > UINT32_MAX) return BQ_ERROR_FILE_TOO_BIG;
  // StartupCacheBuffer releases with free, hence malloc. An empty stream asks for 1 byte, because
  // malloc(0) may return null and would look like a lack of memory.
  StartupCacheBuffer block(static_cast<char*>(malloc(available ? available : 1)));
  if (!block) return BQ_ERROR_OUT_OF_MEMORY;
  uint32_t read = 0;
  BQ_TRY(input->Read(block.get(), uint32_t(available), &read));
  if (read != available) return BQ_ERROR_UNEXPECTED;
  // Reached only after a full read, so a failure leaves the caller's old blob in place.
  aBuffer = std::move(block);
  *aLength = read;
  return BQ_OK;
}

}  // namespace halvane

/*
 * Turns a raw input stream into finished strings for callers, and passes questions about buffering
 * on to the stream utilities. Init has to supply the inner stream first; until then Close,
 * Available, Read and ReadBytes return BQ_ERROR_NOT_INITIALIZED. Both read methods share one loop
 * that gathers partial reads, but only Read first cuts the request to what is available.
 */
#include "kelcom/streams/ScriptableStreams.h"

#include <stdlib.h>

#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/streams/bqStreamUtils.h"

BQ_IMPL_ISUPPORTS(bqScriptableInputStream, bqIScriptableInputStream)
BQ_IMPL_ISUPPORTS(bqIOUtil, bqIIOUtil)

bqresult bqScriptableInputStream::ComponentConstructor(const bqIID& aIID, void** aResult) {
  // The local reference keeps the object alive during the query and frees it on return if the
  // query fails.
  RefPtr<bqScriptableInputStream> stream = new bqScriptableInputStream();
  return stream->QueryInterface(aIID, aResult);
}

bqresult bqScriptableInputStream::Close() {
  if (!mInputStream) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return mInputStream->Close();
}

bqresult bqScriptableInputStream::Init(bqIInputStream* aStream) {
  if (!aStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  mInputStream = aStream;
  return BQ_OK;
}

bqresult bqScriptableInputStream::Available(uint64_t* aAvailable) {
  if (!mInputStream) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return mInputStream->Available(aAvailable);
}

// Repeats partial reads until aCount bytes are in: for 10 bytes, a read of 4 is followed by a
// request for 6. Callers check mInputStream beforehand.
bqresult bqScriptableInputStream::ReadExactly(char* aBuffer, uint32_t aCount) {
  uint32_t total = 0;
  while (total < aCount) {
    uint32_t read = 0;
    BQ_TRY(mInputStream->Read(aBuffer + total, aCount - total, &read));
    if (read == 0) {
      return BQ_ERROR_FAILURE;  // the stream ended early
    }
    total += read;
  }
  return BQ_OK;
}

bqresult bqScriptableInputStream::Read(uint32_t aCount, char** aResult) {
  if (!mInputStream) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  uint64_t available = 0;
  BQ_TRY(mInputStream->Available(&available));
  uint32_t length = uint32_t(available < aCount ? available : aCount);
  // With a 32-bit size_t, UINT32_MAX + 1 would wrap to an allocation of 0 bytes.
  if (length == UINT32_MAX) {
    --length;  // room for the terminator
  }
  char* buffer = static_cast<char*>(malloc(size_t(length) + 1));
  if (!buffer) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  const bqresult rv = ReadExactly(buffer, length);
  if (BQ_FAILED(rv)) {
    free(buffer);
    return rv;
  }
  buffer[length] = '\0';
  *aResult = buffer;
  return BQ_OK;
}

bqresult bqScriptableInputStream::ReadBytes(uint32_t aCount, bqACString& aResult) {
  if (!mInputStream) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!aResult.SetLength(aCount, halvane::fallible)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  const bqresult rv = ReadExactly(aResult.BeginWriting(), aCount);
  if (BQ_FAILED(rv)) {
    // Drops the partly filled buffer so that a failed call leaves no stray bytes.
    aResult.Truncate();
    return rv;
  }
  return BQ_OK;
}

bqresult bqIOUtil::InputStreamIsBuffered(bqIInputStream* aStream, bool* aResult) {
  if (!aStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = BQ_InputStreamIsBuffered(aStream);
  return BQ_OK;
}

bqresult bqIOUtil::OutputStreamIsBuffered(bqIOutputStream* aStream, bool* aResult) {
  if (!aStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = BQ_OutputStreamIsBuffered(aStream);
  return BQ_OK;
}

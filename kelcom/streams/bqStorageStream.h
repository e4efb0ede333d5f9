// bqStorageStream: a growable in-memory byte store written through one output stream (the
// store itself) and read by any number of independent, seekable, cloneable input streams.
// Readers do not consume: the data stays until the writer truncates it.
//
//   RefPtr<bqIStorageStream> store;
//   bqStorageStream::Create(4096, UINT32_MAX, getter_AddRefs(store));
//   store->GetOutputStream(0, getter_AddRefs(out));  ...  out->Close();
//   store->NewInputStream(0, getter_AddRefs(in));
#ifndef KELCOM_STREAMS_BQSTORAGESTREAM_H_
#define KELCOM_STREAMS_BQSTORAGESTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"

class bqIStorageStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xadcda1cb, 0xf60a, 0x45ea, {0xa9, 0x25, 0x10, 0x42, 0xdd, 0x90, 0x74, 0x48}})
  // aSegmentSize must be a power of two.
  virtual bqresult Init(uint32_t aSegmentSize, uint32_t aMaxSize) = 0;
  // Starts a write phase at aStartPosition (-1: the end), truncating what lies beyond.
  virtual bqresult GetOutputStream(int32_t aStartPosition, bqIOutputStream** aOutputStream) = 0;
  virtual bqresult NewInputStream(int32_t aStartPosition, bqIInputStream** aInputStream) = 0;
  virtual bqresult GetLength(uint32_t* aLength) = 0;
  virtual bqresult SetLength(uint32_t aLength) = 0;
  virtual bqresult GetWriteInProgress(bool* aWriteInProgress) = 0;

 protected:
  ~bqIStorageStream() = default;
};

class bqStorageStream {
 public:
  static bqresult Create(uint32_t aSegmentSize, uint32_t aMaxSize, bqIStorageStream** aResult);
};

namespace halvane {

inline constexpr char kStorageStreamContractID[] = "@halvane/storagestream;1";
inline constexpr bqCID kStorageStreamCID = {
    0x669a9795, 0x6ff7, 0x4ed4, {0x91, 0x50, 0xc3, 0x4c, 0xe2, 0x97, 0x1b, 0x63}};

// The component constructor: an uninitialised store.
bqresult CreateStorageStream(const bqIID& aIID, void** aResult);

}  // namespace halvane

#endif  // KELCOM_STREAMS_BQSTORAGESTREAM_H_

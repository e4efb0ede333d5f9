// bqStringInputStream: an input stream over bytes already in memory (a copied, adopted or
// borrowed buffer, an 8-bit string, a byte array or a shared data source). Seekable,
// cloneable, non-blocking, and sent to another process inline or, when large, as a pipe.
#ifndef KELCOM_STREAMS_BQSTRINGINPUTSTREAM_H_
#define KELCOM_STREAMS_BQSTRINGINPUTSTREAM_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"

namespace halvane {

using StreamMallocSizeOf = size_t (*)(const void*);

// The immutable bytes behind one or more string streams (shared between clones).
class StringStreamSource {
 public:
  struct Bytes {
    const char* mData;  // never null; an empty source reports the address 1
    uint64_t mLength;
  };

  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
  uint64_t RefCount() const { return mRefCnt.load(std::memory_order_relaxed); }

  virtual Bytes Data() const = 0;
  virtual bqresult GetData(bqACString& aString) const;
  // True when the source owns its bytes (false for borrowed memory).
  virtual bool Owning() const = 0;
  virtual size_t SizeOfStorageIfUnshared(StreamMallocSizeOf aMallocSizeOf) const = 0;
  virtual size_t SizeOfStorageEvenIfShared(StreamMallocSizeOf aMallocSizeOf) const = 0;

 protected:
  StringStreamSource() = default;
  virtual ~StringStreamSource() = default;

 private:
  std::atomic<uint64_t> mRefCnt{0};
};

}  // namespace halvane

class bqIStringInputStream : public bqIInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8d4d2094, 0x7a9f, 0x4804, {0xb8, 0x87, 0xed, 0x9a, 0x0b, 0xa6, 0xd5, 0x27}})

  // Every setter replaces the data and rewinds to offset 0.
  virtual bqresult SetByteStringData(const bqACString& aData) = 0;
  virtual bqresult SetUTF8Data(const bqACString& aData) = 0;
  virtual bqresult CopyData(const char* aData, int64_t aLength) = 0;
  // Takes a block from malloc; the stream frees it.
  virtual bqresult AdoptData(char* aData, int64_t aLength) = 0;
  // The caller keeps the bytes alive for as long as any stream shares them.
  virtual bqresult ShareData(const char* aData, int64_t aLength) = 0;
  virtual bqresult SetDataSource(halvane::StringStreamSource* aSource) = 0;
  virtual size_t SizeOfIncludingThisIfUnshared(halvane::StreamMallocSizeOf aMallocSizeOf) = 0;
  virtual size_t SizeOfIncludingThisEvenIfShared(halvane::StreamMallocSizeOf aMallocSizeOf) = 0;

 protected:
  ~bqIStringInputStream() = default;
};

enum class bqAssignmentType { Copy = 0, Depend = 1, Adopt = 2 };

// Copy, borrow (Depend) or adopt aLength bytes at aData. Other modes and null data give
// BQ_ERROR_INVALID_ARG.
bqresult BQ_NewByteInputStream(bqIInputStream** aStreamResult, const char* aData, uint64_t aLength,
                               bqAssignmentType aAssignment);
bqresult BQ_NewByteInputStreamFromArray(bqIInputStream** aStreamResult, bqTArray<uint8_t>&& aArray);
bqresult BQ_NewCStringInputStream(bqIInputStream** aStreamResult, const bqACString& aString);
bqresult BQ_NewCStringInputStreamMoved(bqIInputStream** aStreamResult, bqCString&& aString);
bqresult BQ_NewInputStreamFromSource(bqIInputStream** aStreamResult,
                                     halvane::StringStreamSource* aSource);

namespace halvane {

inline constexpr char kStringInputStreamContractID[] = "@halvane/io/string-input-stream;1";
inline constexpr bqCID kStringInputStreamCID = {
    0x0abb0835, 0x5000, 0x4790, {0xaf, 0x28, 0x61, 0xb3, 0xba, 0x17, 0xc2, 0x95}};

// The component constructor: an empty (closed) stream.
bqresult CreateStringInputStream(const bqIID& aIID, void** aResult);

}  // namespace halvane

#endif  // KELCOM_STREAMS_BQSTRINGINPUTSTREAM_H_

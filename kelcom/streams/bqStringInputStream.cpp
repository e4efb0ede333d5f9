/*
 * Implements an input stream over bytes in memory that can also be sought, cloned, serialised and
 * used as a boxed 8-bit string. The bytes sit in a reference-counted StringStreamSource, so a
 * stream and its clones can share one source while each keeps its own offset. The source classes
 * differ in how the bytes are held: a moved string, a moved array, a malloc block or borrowed
 * memory. Setters build a source first and then install it with SetSource, which rewinds the
 * stream; a stream without a source behaves as closed. The BQ_New functions create a stream, give
 * it a source and hand it out through Finish.
 */
#include "kelcom/streams/bqStringInputStream.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/threads/ReentrantMonitor.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane {

// Copies all the bytes, whatever any stream's offset is. The length is tested before the cast to
// size_t, which could cut it short where size_t has 32 bits; a length that is too large is
// reported as out of memory.
bqresult StringStreamSource::GetData(bqACString& aString) const {
  const Bytes bytes = Data();
  if (bytes.mLength > UINT32_MAX - 1 ||
      !aString.AssignCountedCharsFallible(bytes.mData, static_cast<size_t>(bytes.mLength))) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_OK;
}

namespace {

// A non-null address that stands for "no bytes". It goes only with length 0 and must never be read
// or freed.
char* const kEmptyBlock = reinterpret_cast<char*>(1);

// Keeps a string that was moved in. It is not changed afterwards, so the pointer from Data stays
// valid as long as the source lives.
class StringSource final : public StringStreamSource {
 public:
  explicit StringSource(bqCString&& aString) : mString(std::move(aString)) {}
  Bytes Data() const override {
    return {mString.IsEmpty() ? kEmptyBlock : mString.Data(), mString.Length()};
  }
  bool Owning() const override { return true; }
  // The two measures differ here because a string's buffer may itself be shared with other
  // strings, apart from any sharing of this source.
  size_t SizeOfStorageIfUnshared(StreamMallocSizeOf aMallocSizeOf) const override {
    return mString.SizeOfBufferIfUnshared(aMallocSizeOf);
  }
  size_t SizeOfStorageEvenIfShared(StreamMallocSizeOf aMallocSizeOf) const override {
    return mString.SizeOfBufferEvenIfShared(aMallocSizeOf);
  }

 private:
  bqCString mString;
};

class ArraySource final : public StringStreamSource {
 public:
  explicit ArraySource(bqTArray<uint8_t>&& aArray) : mArray(std::move(aArray)) {}
  Bytes Data() const override {
    return {mArray.IsEmpty() ? kEmptyBlock : reinterpret_cast<const char*>(mArray.Elements()),
            mArray.Length()};
  }
  bool Owning() const override { return true; }
  size_t SizeOfStorageIfUnshared(StreamMallocSizeOf aMallocSizeOf) const override {
    // The header is what gets measured because it starts the heap block and the elements follow
    // it. An array with the empty header has no block of its own.
    return mArray.HasEmptyHeader() ? 0 : aMallocSizeOf(mArray.Header());
  }
  size_t SizeOfStorageEvenIfShared(StreamMallocSizeOf aMallocSizeOf) const override {
    // The array is this source's alone, so both measures give the same figure.
    return SizeOfStorageIfUnshared(aMallocSizeOf);
  }

 private:
  bqTArray<uint8_t> mArray;
};

// A malloc block owned by the source; the placeholder address 1 stands for no block.
class BufferSource final : public StringStreamSource {
 public:
  // Takes ownership of aData, which must come from malloc because the destructor calls free. An
  // empty source must be given kEmptyBlock.
  BufferSource(char* aData, uint64_t aLength) : mData(aData), mLength(aLength) {}
  Bytes Data() const override { return {mData, mLength}; }
  bool Owning() const override { return true; }
  size_t SizeOfStorageIfUnshared(StreamMallocSizeOf aMallocSizeOf) const override {
    return mData == kEmptyBlock ? 0 : aMallocSizeOf(mData);
  }
  size_t SizeOfStorageEvenIfShared(StreamMallocSizeOf aMallocSizeOf) const override {
    return SizeOfStorageIfUnshared(aMallocSizeOf);
  }

 private:
  ~BufferSource() override {
    // The placeholder was never allocated, so passing it to free would be undefined behaviour.
    if (mData != kEmptyBlock) {
      free(mData);
    }
  }
  char* mData;
  uint64_t mLength;
};

// Points at memory that someone else owns and that must stay valid while a stream uses this
// source. Owning returns false, which makes Clone and the pipe path of Serialize take a copy.
class BorrowedSource final : public StringStreamSource {
 public:
  BorrowedSource(const char* aData, uint64_t aLength)
      : mData(aLength ? aData : kEmptyBlock), mLength(aLength) {}
  Bytes Data() const override { return {mData, mLength}; }
  bool Owning() const override { return false; }
  // Borrowed bytes belong to another owner, so they are not counted here.
  size_t SizeOfStorageIfUnshared(StreamMallocSizeOf) const override { return 0; }
  size_t SizeOfStorageEvenIfShared(StreamMallocSizeOf) const override { return 0; }

 private:
  const char* mData;
  uint64_t mLength;
};

// Null when the copy cannot be allocated.
RefPtr<StringStreamSource> CopyToBufferSource(const char* aData, uint64_t aLength) {
  // malloc(0) may return null, which would look like a failed allocation.
  if (aLength == 0) {
    return RefPtr<StringStreamSource>(new BufferSource(kEmptyBlock, 0));
  }
  // Where size_t has 32 bits, a length of 2^32 + 10 would otherwise be cut to 10 by the cast.
  if (aLength > SIZE_MAX) {
    return nullptr;
  }
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(aLength)));
  if (!copy) {
    return nullptr;
  }
  memcpy(copy, aData, static_cast<size_t>(aLength));
  return RefPtr<StringStreamSource>(new BufferSource(copy, aLength));
}

// Null when the string cannot be assigned for lack of memory; SetData turns that into
// BQ_ERROR_OUT_OF_MEMORY.
RefPtr<StringStreamSource> CopyToStringSource(const bqACString& aData) {
  bqCString copy;
  if (!copy.Assign(aData, fallible)) {
    return nullptr;
  }
  return RefPtr<StringStreamSource>(new StringSource(std::move(copy)));
}

// mMon guards mSource and mOffset. It is reentrant because ReadSegments calls the writer with the
// monitor held, and the writer may call back into this stream on the same thread.
class bqStringInputStream final : public bqIStringInputStream,
                                  public bqISeekableStream,
                                  public bqISupportsCString,
                                  public bqISerializableInputStream,
                                  public bqICloneableInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqStringInputStream() : mMon("bqStringInputStream.mMon") {}

  // bqIInputStream
  bqresult Close() override {
    ReentrantMonitorAutoEnter lock(mMon);
    // Drops only this stream's reference, so clones that share the source can still read. Setting
    // new data later opens the stream again.
    mSource = nullptr;
    return BQ_OK;
  }
  bqresult Available(uint64_t* aAvailable) override {
    ReentrantMonitorAutoEnter lock(mMon);
    *aAvailable = 0;
    // Closed is an error, whereas an open stream at its end succeeds with 0 bytes available.
    if (!mSource) {
      return BQ_BASE_STREAM_CLOSED;
    }
    *aAvailable = Length() - mOffset;
    return BQ_OK;
  }
  bqresult StreamStatus() override {
    ReentrantMonitorAutoEnter lock(mMon);
    return mSource ? BQ_OK : BQ_BASE_STREAM_CLOSED;
  }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    ReentrantMonitorAutoEnter lock(mMon);
    *aReadCount = 0;
    if (!mSource) {
      return BQ_BASE_STREAM_CLOSED;
    }
    const uint64_t remaining = Length() - mOffset;
    // The end of the data is success with a count of 0, not BQ_BASE_STREAM_CLOSED.
    if (!remaining) {
      return BQ_OK;
    }
    // With 10 bytes, offset 7 and aCount 5, remaining is 3, so n = 3 and the offset ends at 10.
    const uint32_t n = remaining < aCount ? static_cast<uint32_t>(remaining) : aCount;
    RefPtr<StringStreamSource> source = mSource;
    const uint64_t offset = mOffset;
    memcpy(aBuf, source->Data().mData + offset, n);
    *aReadCount = n;
    // Must come before the offset moves, as it compares mOffset with the value saved above.
    CheckUnchanged(source, offset);
    if (mSource) {
      mOffset += n;
    }
    return BQ_OK;
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override {
    ReentrantMonitorAutoEnter lock(mMon);
    *aReadCount = 0;
    if (!mSource) {
      return BQ_BASE_STREAM_CLOSED;
    }
    const uint64_t remaining = Length() - mOffset;
    if (!remaining) {
      return BQ_OK;
    }
    const uint32_t n = remaining < aCount ? static_cast<uint32_t>(remaining) : aCount;
    // The extra reference keeps the bytes alive if the writer closes this stream, which clears
    // mSource in the middle of the call.
    RefPtr<StringStreamSource> source = mSource;
    const uint64_t offset = mOffset;
    uint32_t written = 0;
    // The data is one contiguous block, so the writer is called once with all n bytes. If it takes
    // fewer, the call ends there and the rest waits for the next read.
    bqresult rv = aWriter(static_cast<bqIStringInputStream*>(this), aClosure,
                          source->Data().mData + offset, 0, n, &written);
    CheckUnchanged(source, offset);
    // A writer's error is not passed on: the caller sees success with a count of 0, and the offset
    // stays where it was.
    if (BQ_SUCCEEDED(rv)) {
      // A writer that claims more than it was offered would move the offset past the data.
      HLV_RELEASE_ASSERT(written <= n);
      *aReadCount = written;
      // The writer may have closed the stream, and then there is no position left to advance.
      if (mSource) {
        mOffset += written;
      }
    }
    return BQ_OK;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }

  // bqIStringInputStream
  bqresult SetByteStringData(const bqACString& aData) override { return SetData(aData); }
  bqresult SetUTF8Data(const bqACString& aData) override { return SetData(aData); }
  bqresult CopyData(const char* aData, int64_t aLength) override {
    if (!aData || aLength < 0) {
      return BQ_ERROR_INVALID_ARG;
    }
    // The copy is made before SetSource, so a failed allocation leaves the current data and offset
    // untouched.
    RefPtr<StringStreamSource> source = CopyToBufferSource(aData, uint64_t(aLength));
    if (!source) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    SetSource(source);
    return BQ_OK;
  }
  // Ownership of aData passes only on success; after BQ_ERROR_INVALID_ARG the caller still has to
  // free it. The block must come from malloc.
  bqresult AdoptData(char* aData, int64_t aLength) override {
    if (!aData || aLength < 0) {
      return BQ_ERROR_INVALID_ARG;
    }
    // An empty block is released at once, because a BufferSource holding the placeholder frees
    // nothing later.
    if (aLength == 0) {
      free(aData);
      aData = kEmptyBlock;
    }
    SetSource(RefPtr<StringStreamSource>(new BufferSource(aData, uint64_t(aLength))));
    return BQ_OK;
  }
  // Nothing is copied: the caller must keep aData valid and unchanged while this stream can still
  // read it.
  bqresult ShareData(const char* aData, int64_t aLength) override {
    if (!aData || aLength < 0) {
      return BQ_ERROR_INVALID_ARG;
    }
    SetSource(RefPtr<StringStreamSource>(new BorrowedSource(aData, uint64_t(aLength))));
    return BQ_OK;
  }
  // Takes a reference to the caller's source instead of copying, so several streams can read the
  // same one.
  bqresult SetDataSource(StringStreamSource* aSource) override {
    if (!aSource) {
      return BQ_ERROR_INVALID_ARG;
    }
    SetSource(RefPtr<StringStreamSource>(aSource));
    return BQ_OK;
  }
  size_t SizeOfIncludingThisIfUnshared(StreamMallocSizeOf aMallocSizeOf) override {
    ReentrantMonitorAutoEnter lock(mMon);
    size_t n = aMallocSizeOf(this);
    // A count below 2 means this stream is the only holder. Once a clone shares the source,
    // neither of them counts its storage here.
    if (mSource && mSource->RefCount() < 2) {
      n += mSource->SizeOfStorageIfUnshared(aMallocSizeOf);
    }
    return n;
  }
  size_t SizeOfIncludingThisEvenIfShared(StreamMallocSizeOf aMallocSizeOf) override {
    ReentrantMonitorAutoEnter lock(mMon);
    size_t n = aMallocSizeOf(this);
    // Counts the storage whoever else holds it, so adding up the figures of several clones counts
    // the same bytes repeatedly.
    if (mSource) {
      n += mSource->SizeOfStorageEvenIfShared(aMallocSizeOf);
    }
    return n;
  }

  // bqISeekableStream
  bqresult Tell(int64_t* aResult) override {
    ReentrantMonitorAutoEnter lock(mMon);
    if (!mSource) {
      return BQ_BASE_STREAM_CLOSED;
    }
    *aResult = static_cast<int64_t>(mOffset);
    return BQ_OK;
  }
  bqresult Seek(int32_t aWhence, int64_t aOffset) override {
    ReentrantMonitorAutoEnter lock(mMon);
    if (!mSource) {
      return BQ_BASE_STREAM_CLOSED;
    }
    int64_t target;
    switch (aWhence) {
      case BQ_SEEK_SET:
        target = aOffset;
        break;
      case BQ_SEEK_CUR:
        // Offsets are signed, so a seek from the current position can go backwards.
        target = static_cast<int64_t>(mOffset) + aOffset;
        break;
      case BQ_SEEK_END:
        target = static_cast<int64_t>(Length()) + aOffset;
        break;
      default:
        return BQ_ERROR_INVALID_ARG;
    }
    // The end itself is a valid position. With 10 bytes, BQ_SEEK_END with -3 gives 7 and a target
    // of 10 is accepted, but 11 is refused. A refused seek leaves mOffset as it was.
    if (target < 0 || uint64_t(target) > Length()) {
      return BQ_ERROR_INVALID_ARG;
    }
    mOffset = uint64_t(target);
    return BQ_OK;
  }
  bqresult SetEOF() override {
    ReentrantMonitorAutoEnter lock(mMon);
    if (!mSource) {
      return BQ_BASE_STREAM_CLOSED;
    }
    // Only this stream's position moves to the end. The source, which clones may share, keeps its
    // bytes, and a later Seek can go back to them.
    mOffset = Length();
    return BQ_OK;
  }

  // bqISupportsCString: the stream doubles as a boxed 8-bit string.
  bqresult GetType(uint16_t* aType) override {
    *aType = TYPE_CSTRING;
    return BQ_OK;
  }
  bqresult GetData(bqACString& aData) override {
    ReentrantMonitorAutoEnter lock(mMon);
    if (!mSource) {
      return BQ_BASE_STREAM_CLOSED;
    }
    // Returns the whole string, including bytes already read, and does not move the offset.
    return mSource->GetData(aData);
  }
  bqresult SetData(const bqACString& aData) override {
    // The copy is made without holding the monitor, and a failure leaves the old data in place.
    RefPtr<StringStreamSource> source = CopyToStringSource(aData);
    if (!source) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    SetSource(source);
    return BQ_OK;
  }
  bqresult ToString(char**) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  // bqICloneableInputStream
  bqresult GetCloneable(bool* aCloneable) override {
    *aCloneable = true;
    return BQ_OK;
  }
  bqresult Clone(bqIInputStream** aClone) override {
    ReentrantMonitorAutoEnter lock(mMon);
    RefPtr<bqStringInputStream> clone = new bqStringInputStream();
    // Cloning a closed stream succeeds and gives a clone that is closed too.
    if (mSource) {
      RefPtr<StringStreamSource> source = mSource;
      if (!source->Owning()) {
        // Borrowed bytes may not outlive this stream's owner: the clone keeps a copy.
        const StringStreamSource::Bytes bytes = source->Data();
        source = CopyToBufferSource(bytes.mData, bytes.mLength);
        if (!source) {
          return BQ_ERROR_OUT_OF_MEMORY;
        }
      }
      // SetSource resets the offset to 0, so the position must be copied after it. Both streams
      // then go on independently from the same point.
      clone->SetSource(source);
      clone->mOffset = mOffset;
    }
    *aClone = static_cast<bqIStringInputStream*>(clone.forget());
    return BQ_OK;
  }

  // bqISerializableInputStream
  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t*) override {
    ReentrantMonitorAutoEnter lock(mMon);
    const uint64_t length = mSource ? Length() : 0;
    // Must use the same limit as Serialize: with aMaxSize 1024, 1023 bytes go inline and 1024 go
    // through a pipe. Only one of the two outputs is written, so the caller has to initialise
    // both.
    if (length < aMaxSize) {
      *aSizeUsed = static_cast<uint32_t>(length);
    } else {
      *aPipes = 1;
    }
  }
  void Serialize(InputStreamParams& aParams, uint32_t aMaxSize, uint32_t* aSizeUsed) override {
    ReentrantMonitorAutoEnter lock(mMon);
    const uint64_t length = mSource ? Length() : 0;
    if (length >= aMaxSize) {
      // The copy is assigned to mSource directly, not through SetSource, so that the current
      // offset survives. It holds the same bytes, so the offset stays valid.
      if (mSource && !mSource->Owning()) {
        // The pipe copy runs later and must not read borrowed memory.
        const StringStreamSource::Bytes bytes = mSource->Data();
        bqTArray<uint8_t> copy;
        copy.AppendElements(reinterpret_cast<const uint8_t*>(bytes.mData),
                            static_cast<size_t>(bytes.mLength));
        mSource = new ArraySource(std::move(copy));
      }
      WriteStreamParamsAsPipe(static_cast<bqIStringInputStream*>(this), aParams);
      return;
    }
    *aSizeUsed = static_cast<uint32_t>(length);
    // The inline form carries the bytes from the start of the source and no offset, so the stream
    // rebuilt from it begins at 0.
    StringInputStreamParams params;
    const StringStreamSource::Bytes bytes = mSource->Data();
    params.data.AssignCountedChars(bytes.mData, static_cast<size_t>(bytes.mLength));
    aParams = std::move(params);
  }
  bool Deserialize(const InputStreamParams& aParams) override {
    // Params of another type are refused before the current data is touched. Matching ones go
    // through SetData, which also rewinds the stream.
    const auto* params = aParams.get_if<StringInputStreamParams>();
    if (!params) {
      return false;
    }
    return BQ_SUCCEEDED(SetData(params->data));
  }

  // Source and offset change under one hold of the monitor; otherwise a reader could apply the old
  // offset to new, shorter data.
  void SetSource(const RefPtr<StringStreamSource>& aSource) {
    ReentrantMonitorAutoEnter lock(mMon);
    mSource = aSource;
    mOffset = 0;
  }

 private:
  ~bqStringInputStream() = default;

  // Needs a non-null mSource, so callers test for a closed stream first and hold mMon.
  uint64_t Length() const { return mSource->Data().mLength; }
  // A writer or a nested read may not swap the data or move the offset under a read.
  void CheckUnchanged(const RefPtr<StringStreamSource>& aSource, uint64_t aOffset) {
    // Closing during the writer call is allowed, so a null source passes. Any other source, or a
    // moved offset, stops the program.
    if (mSource) {
      HLV_RELEASE_ASSERT(mSource == aSource, "String was replaced!");
      HLV_RELEASE_ASSERT(mOffset == aOffset, "Nested read operation!");
    }
  }

  // Null while the stream is closed or has not been given data.
  RefPtr<StringStreamSource> mSource;
  // Never greater than the source's length; the remaining-byte subtractions rely on this to avoid
  // wrapping below zero.
  uint64_t mOffset = 0;
  ReentrantMonitor mMon;
};

namespace {

bqresult StringInputStreamInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(
      aArray, {bqIStringInputStream::kIID, bqIInputStream::kIID, bqISupportsCString::kIID,
               bqISeekableStream::kIID, bqITellableStream::kIID});
}

const StaticClassInfoData kStringInputStreamClassInfo = {
    StringInputStreamInterfaces, nullptr, bqIClassInfo::THREADSAFE,
    {0x0abb0835, 0x5000, 0x4790, {0xaf, 0x28, 0x61, 0xb3, 0xba, 0x17, 0xc2, 0x95}}};

}  // namespace

bqresult bqStringInputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  // Class info comes from a static description shared by the whole class, so it is answered before
  // the table of this object's own interfaces.
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kStringInputStreamClassInfo>(aResult);
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqStringInputStream, bqIStringInputStream, bqIInputStream,
                                  bqISeekableStream, bqITellableStream, bqISupportsCString,
                                  bqISupportsPrimitive, bqISerializableInputStream,
                                  bqICloneableInputStream>(this));
}
BQ_IMPL_ADDREF(bqStringInputStream)
BQ_IMPL_RELEASE(bqStringInputStream)

bqresult Finish(bqStringInputStream* aStream, bqIInputStream** aResult) {
  *aResult = static_cast<bqIStringInputStream*>(aStream);
  // This reference belongs to the caller. The creating function's RefPtr drops its own on return,
  // which would otherwise destroy the stream.
  aStream->AddRef();
  return BQ_OK;
}

}  // namespace

// The new stream has no source and reads as closed until a setter or Deserialize supplies one. If
// aIID is not supported, the RefPtr destroys the stream on return.
bqresult CreateStringInputStream(const bqIID& aIID, void** aResult) {
  RefPtr<bqStringInputStream> stream = new bqStringInputStream();
  return stream->QueryInterface(aIID, aResult);
}

}  // namespace halvane

using halvane::StringStreamSource;

// aAssignment decides who owns aData: Copy duplicates it, Depend borrows it, Adopt takes it over.
// A length above INT64_MAX turns negative in the cast and is refused as an invalid argument.
bqresult BQ_NewByteInputStream(bqIInputStream** aStreamResult, const char* aData, uint64_t aLength,
                               bqAssignmentType aAssignment) {
  RefPtr<halvane::bqStringInputStream> stream = new halvane::bqStringInputStream();
  bqresult rv;
  switch (aAssignment) {
    case bqAssignmentType::Copy:
      rv = stream->CopyData(aData, static_cast<int64_t>(aLength));
      break;
    case bqAssignmentType::Depend:
      rv = stream->ShareData(aData, static_cast<int64_t>(aLength));
      break;
    case bqAssignmentType::Adopt:
      // The const_cast is needed because an adopted block will later be freed by its source. If
      // this call fails, aData still belongs to the caller.
      rv = stream->AdoptData(const_cast<char*>(aData), static_cast<int64_t>(aLength));
      break;
    default:
      rv = BQ_ERROR_INVALID_ARG;
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return halvane::Finish(stream, aStreamResult);
}

// Moves the array's storage into the source, so the bytes are not copied through a second buffer.
bqresult BQ_NewByteInputStreamFromArray(bqIInputStream** aStreamResult,
                                        bqTArray<uint8_t>&& aArray) {
  RefPtr<halvane::bqStringInputStream> stream = new halvane::bqStringInputStream();
  stream->SetSource(RefPtr<StringStreamSource>(new halvane::ArraySource(std::move(aArray))));
  return halvane::Finish(stream, aStreamResult);
}

bqresult BQ_NewCStringInputStream(bqIInputStream** aStreamResult, const bqACString& aString) {
  RefPtr<halvane::bqStringInputStream> stream = new halvane::bqStringInputStream();
  // Setting the data can fail for lack of memory; *aStreamResult is then left unwritten.
  bqresult rv = stream->SetByteStringData(aString);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return halvane::Finish(stream, aStreamResult);
}

// Takes over the caller's string by move, so unlike BQ_NewCStringInputStream it has no allocation
// failure to report.
bqresult BQ_NewCStringInputStreamMoved(bqIInputStream** aStreamResult, bqCString&& aString) {
  RefPtr<halvane::bqStringInputStream> stream = new halvane::bqStringInputStream();
  stream->SetSource(RefPtr<StringStreamSource>(new halvane::StringSource(std::move(aString))));
  return halvane::Finish(stream, aStreamResult);
}

// The stream adds its own reference to aSource, so the caller keeps its reference and may pass the
// same source to further streams.
bqresult BQ_NewInputStreamFromSource(bqIInputStream** aStreamResult, StringStreamSource* aSource) {
  if (!aSource) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<halvane::bqStringInputStream> stream = new halvane::bqStringInputStream();
  stream->SetSource(RefPtr<StringStreamSource>(aSource));
  return halvane::Finish(stream, aStreamResult);
}

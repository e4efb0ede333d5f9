/*
 * Turns a base stream of fixed-size encrypted blocks into plain bytes, with one decrypted block in
 * memory at a time. ReadNextBlock fills mBlock from the base and decrypts it into mPlainBuffer,
 * and mNextByte then walks that buffer. Plain positions are worked out from the base standing just
 * past the loaded block, so code that moves the base must put it back or load a block. The buffers
 * are made, and the base rewound, on first use. The plain size comes from the last block and is
 * then kept.
 */
#include "dom/quota/DecryptingInputStream.h"

#include <string.h>

#include <atomic>
#include <limits>
#include <optional>
#include <vector>

#include "kelcom/streams/InputStreamParams.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::quota {

namespace {

using halvane::detail::MutexAutoLock;
using halvane::detail::MutexImpl;

constexpr uint32_t CipherPrefixOffset() { return kCipherPrefixOffset; }
constexpr uint32_t CipherPrefixLength = kCipherPrefixLength;

// One block's bytes: a new buffer has its header zeroed and a full payload length.
class EncryptedBlockBuffer {
 public:
  // The size must lie between 49 and 65535: 48 bytes are header, and the payload length has a
  // two-byte field. For 4096 the length is 4048, 0x0FD0, stored as D0 0F.
  explicit EncryptedBlockBuffer(uint32_t aOverallSize) {
    HLV_RELEASE_ASSERT(aOverallSize > CipherPrefixOffset() + CipherPrefixLength);
    HLV_RELEASE_ASSERT(aOverallSize <= std::numeric_limits<uint16_t>::max());
    mBytes.assign(aOverallSize, 0);
    SetActualPayloadLength(uint16_t(aOverallSize - kBlockHeaderLength));
  }
  uint8_t* Data() { return mBytes.data(); }
  uint32_t Size() const { return uint32_t(mBytes.size()); }
  uint32_t MaxPayloadLength() const { return Size() - kBlockHeaderLength; }
  uint16_t ActualPayloadLength() const { return uint16_t(mBytes[0] | (mBytes[1] << 8)); }
  void SetActualPayloadLength(uint16_t aLength) {
    mBytes[0] = uint8_t(aLength);
    mBytes[1] = uint8_t(aLength >> 8);
  }
  const uint8_t* CipherPrefix() const { return mBytes.data() + kCipherPrefixOffset; }
  const uint8_t* Payload() const { return mBytes.data() + kBlockHeaderLength; }

 private:
  std::vector<uint8_t> mBytes;
};

// mBlockSize and mKey are filled together with mBaseStream, so methods that have checked the base
// may dereference both. mSeekable, mCloneable and mSerializable are views of that same base, null
// where it lacks the interface.
class DecryptingFileInputStream final : public bqIInputStream,
                                        public bqISeekableStream,
                                        public bqICloneableInputStream,
                                        public bqISerializableInputStream {
 public:
  DecryptingFileInputStream() = default;
  DecryptingFileInputStream(RefPtr<bqIInputStream> aBase, uint32_t aBlockSize,
                            const CipherKey& aKey) {
    InitBase(std::move(aBase), aBlockSize);
    mKey = aKey;
  }

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    MutexAutoLock lock(mMutex);
    void* found = nullptr;
    // Without a base both optional interfaces are answered, because an empty stream must be
    // reachable as bqISerializableInputStream before Deserialize can fill it.
    const bool any = !mBaseStream;
    if (aIID.Equals(BQ_GET_IID(bqIInputStream)) || aIID.Equals(BQ_GET_IID(bqISupports))) {
      found = static_cast<bqIInputStream*>(this);
    } else if (aIID.Equals(BQ_GET_IID(bqISeekableStream)) ||
               aIID.Equals(BQ_GET_IID(bqITellableStream))) {
      found = static_cast<bqISeekableStream*>(this);
    } else if (aIID.Equals(BQ_GET_IID(bqICloneableInputStream)) && (any || mCloneable)) {
      found = static_cast<bqICloneableInputStream*>(this);
    } else if (aIID.Equals(BQ_GET_IID(bqISerializableInputStream)) && (any || mSerializable)) {
      found = static_cast<bqISerializableInputStream*>(this);
    }
    *aResult = found;
    if (!found) return BQ_NOINTERFACE;
    AddRef();
    return BQ_OK;
  }
  uint32_t AddRef() override { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() override {
    // The count is kept in a local: after the decrement another thread may drop the last reference
    // and delete this object, so mRefCnt must not be read again.
    const uint64_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return uint32_t(count);
  }

  // ---- input stream ----

  bqresult Close() override {
    MutexAutoLock lock(mMutex);
    if (mBaseStream) {
      (void)mBaseStream->Close();  // the stream is gone either way
      mBaseStream = nullptr;
      mSeekable = nullptr;
      mCloneable = nullptr;
      mSerializable = nullptr;
      mPlainBuffer.clear();
      mBlock.reset();
    }
    return BQ_OK;
  }
  bqresult Available(uint64_t* aAvailable) override {
    MutexAutoLock lock(mMutex);
    if (!mBaseStream) return BQ_BASE_STREAM_CLOSED;
    int64_t position = 0;
    // PlainPosition comes first because it also prepares the buffers that EnsurePlainSize saves
    // and restores. After 2 bytes of an 8096-byte stream the result is 8094.
    bqresult rv = PlainPosition(mNextByte, &position);
    if (BQ_FAILED(rv)) return rv;
    rv = EnsurePlainSize();
    if (BQ_FAILED(rv)) return rv;
    if (position < 0 || *mPlainSize < 0 || *mPlainSize < position) return BQ_ERROR_INVALID_ARG;
    *aAvailable = uint64_t(*mPlainSize - position);
    return BQ_OK;
  }
  bqresult StreamStatus() override {
    MutexAutoLock lock(mMutex);
    return mBaseStream ? BQ_OK : BQ_BASE_STREAM_CLOSED;
  }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override {
    return ReadSegments(CopyOut, aBuf, aCount, aRead);
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aRead) override {
    MutexAutoLock lock(mMutex);
    *aRead = 0;
    if (!mBaseStream) return BQ_BASE_STREAM_CLOSED;
    while (aCount) {
      // The loaded block is used up, or none is loaded yet. At the end of the base mPlainBytes and
      // mNextByte stay as they are, so Tell keeps reporting the end.
      if (mNextByte >= mPlainBytes) {
        uint32_t plain = 0;
        const bqresult rv = ReadNextBlock(false, &plain);
        if (BQ_FAILED(rv)) return rv;
        if (plain == 0) break;
        mPlainBytes = plain;
        mNextByte = 0;
      }
      const uint32_t remaining = mPlainBytes - mNextByte;
      const uint32_t offer = aCount < remaining ? aCount : remaining;
      uint32_t taken = 0;
      const bqresult rv =
          aWriter(this, aClosure, reinterpret_cast<const char*>(mPlainBuffer.data() + mNextByte),
                  *aRead, offer, &taken);
      if (BQ_FAILED(rv) || taken == 0) break;  // the writer's failure is its own
      // A writer that claims more than it was offered would push mNextByte past mPlainBytes and
      // make aCount wrap around.
      if (taken > offer) taken = offer;
      mNextByte += taken;
      *aRead += taken;
      aCount -= taken;
    }
    return BQ_OK;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

  // ---- seekable ----

  bqresult Tell(int64_t* aResult) override {
    MutexAutoLock lock(mMutex);
    return PlainPosition(mNextByte, aResult);
  }
  bqresult Seek(int32_t aWhence, int64_t aOffset) override {
    MutexAutoLock lock(mMutex);
    if (!mBaseStream) return BQ_BASE_STREAM_CLOSED;
    if (!PrepareBuffers()) return BQ_ERROR_OUT_OF_MEMORY;
    if (!mSeekable) return BQ_ERROR_UNEXPECTED;
    int64_t base = 0;
    bqresult rv = mSeekable->Tell(&base);
    // A base that reports itself closed gets one seek that moves nothing, and Tell is tried once
    // more before giving up.
    if (rv == BQ_BASE_STREAM_CLOSED) {
      rv = mSeekable->Seek(BQ_SEEK_CUR, 0);
      if (BQ_FAILED(rv)) return rv;
      rv = mSeekable->Tell(&base);
    }
    if (BQ_FAILED(rv)) return rv;
    const int64_t blockSize = *mBlockSize;
    const int64_t maxPayload = blockSize - kBlockHeaderLength;
    // The loaded block is the one before base, hence the minus one: with 4096-byte blocks, base
    // 8192 and mNextByte 4 give (2 - 1) * 4048 + 4 = 4052.
    const int64_t current = base <= 0 ? 0 : (base / blockSize - 1) * maxPayload + mNextByte;
    rv = EnsurePlainSize();
    if (BQ_FAILED(rv)) return rv;
    int64_t target;
    switch (aWhence) {
      case BQ_SEEK_SET:
        target = aOffset;
        break;
      case BQ_SEEK_CUR:
        target = current + aOffset;
        break;
      case BQ_SEEK_END:
        target = *mPlainSize + aOffset;
        break;
      default:
        return BQ_ERROR_INVALID_ARG;
    }
    if (target < 0 || target > *mPlainSize) return BQ_ERROR_INVALID_ARG;
    const int64_t blockStart = current - mNextByte;
    // A target inside the loaded block, or right at its end, needs no read. With bytes 4048 to
    // 8095 loaded, target 4050 only sets mNextByte to 2.
    if (target >= blockStart && target <= blockStart + int64_t(mPlainBytes)) {
      mNextByte = uint32_t(target - blockStart);
      return BQ_OK;
    }
    const int64_t index = target / maxPayload;
    const uint32_t offset = uint32_t(target % maxPayload);
    // On a failure below the base has moved while mPlainBytes and mNextByte still describe the old
    // block, so fail seeks back to base to make them agree again.
    auto fail = [&](bqresult aResult) {
      (void)mSeekable->Seek(BQ_SEEK_SET, base);  // the failure is what the caller hears of
      return aResult;
    };
    rv = mSeekable->Seek(BQ_SEEK_SET, index * blockSize);
    if (BQ_FAILED(rv)) return fail(rv);
    uint32_t plain = 0;
    rv = ReadNextBlock(true, &plain);
    if (BQ_FAILED(rv)) return fail(rv);
    // No bytes at index means that target is the exact end of a stream of full blocks. Staying
    // there with mNextByte 0 would make Tell report 4048 instead of 8096 for two blocks, since
    // positions count from the block before the base.
    if (plain > 0 || target < maxPayload) {
      mPlainBytes = plain;
      mNextByte = offset;
      return BQ_OK;
    }
    // The end of a stream whose plain size is a multiple of the payload: the last full block.
    rv = mSeekable->Seek(BQ_SEEK_SET, (index - 1) * blockSize);
    if (BQ_FAILED(rv)) return fail(rv);
    rv = ReadNextBlock(true, &plain);
    if (BQ_FAILED(rv)) return fail(rv);
    if (plain != uint32_t(maxPayload)) return fail(BQ_ERROR_CORRUPTED_CONTENT);
    mPlainBytes = plain;
    mNextByte = plain;
    return BQ_OK;
  }
  bqresult SetEOF() override { return BQ_ERROR_NOT_IMPLEMENTED; }

  // ---- cloneable ----

  bqresult GetCloneable(bool* aCloneable) override {
    *aCloneable = true;
    return BQ_OK;
  }
  bqresult Clone(bqIInputStream** aClone) override {
    MutexAutoLock lock(mMutex);
    *aClone = nullptr;
    if (!mBaseStream) return BQ_BASE_STREAM_CLOSED;
    if (!mCloneable) return BQ_ERROR_FAILURE;
    RefPtr<bqIInputStream> clone;
    const bqresult rv = mCloneable->Clone(getter_AddRefs(clone));
    if (BQ_FAILED(rv)) return rv;
    // The clone does not take over the position: its buffers are not prepared yet, so its first
    // operation rewinds its own base if that can seek.
    RefPtr<bqIInputStream> stream =
        new DecryptingFileInputStream(std::move(clone), *mBlockSize, *mKey);
    *aClone = stream.forget();
    return BQ_OK;
  }

  // ---- serialisable ----

  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override {
    MutexAutoLock lock(mMutex);
    if (mSerializable) {
      mSerializable->MeasureSerialization(aMaxSize, aSizeUsed, aPipes, aTransferables);
    }
  }
  void Serialize(InputStreamParams& aParams, uint32_t aMaxSize, uint32_t* aSizeUsed) override {
    MutexAutoLock lock(mMutex);
    if (!mSerializable) HLV_CRASH("Input stream is not serializable!");
    auto base = std::make_unique<InputStreamParams>();
    mSerializable->Serialize(*base, aMaxSize, aSizeUsed);
    if (base->type() == InputStreamParams::Type::Empty) HLV_CRASH("Serialize failed!");
    // The position is not part of the params, so the rebuilt stream starts at plain byte 0.
    EncryptedFileInputStreamParams params;
    params.inputStreamParams = std::move(base);
    params.key = GetCipherStrategyHooks().serializeKey(*mKey);
    params.blockSize = *mBlockSize;
    aParams = std::move(params);
  }
  bool Deserialize(const InputStreamParams& aParams) override {
    const auto* params = aParams.get_if<EncryptedFileInputStreamParams>();
    HLV_RELEASE_ASSERT(params, "unexpected type tag");
    // A block size from another process is checked before it is used.
    if (!params->inputStreamParams || params->blockSize <= kBlockHeaderLength ||
        params->blockSize > std::numeric_limits<uint16_t>::max()) {
      // Beyond these limits the asserts in EncryptedBlockBuffer would end the process on first
      // use: 48 leaves no payload, and 65536 does not fit the length field.
      return false;
    }
    RefPtr<bqIInputStream> base = StreamFromParams(*params->inputStreamParams);
    if (!base) return false;
    std::optional<CipherKey> key = GetCipherStrategyHooks().deserializeKey(params->key);
    if (!key) return false;
    MutexAutoLock lock(mMutex);
    // Only a stream that has never had a key may be filled, so one object cannot be deserialized
    // successfully twice.
    HLV_RELEASE_ASSERT(!mKey.has_value(), "!isSome()");
    InitBase(std::move(base), params->blockSize);
    mKey = *key;
    // A base that cannot seek is refused, since Tell, Seek and Available depend on it.
    return mSeekable != nullptr;
  }

 private:
  ~DecryptingFileInputStream() = default;

  // aOffset is the count this call has already delivered, so segments land one behind another:
  // 1000 bytes from position 4000 arrive as 48 at offset 0 and 952 at offset 48.
  static bqresult CopyOut(bqIInputStream*, void* aClosure, const char* aFrom, uint32_t aOffset,
                          uint32_t aCount, uint32_t* aWritten) {
    memcpy(static_cast<char*>(aClosure) + aOffset, aFrom, aCount);
    *aWritten = aCount;
    return BQ_OK;
  }

  template <class T>
  static RefPtr<T> View(bqIInputStream* aStream) {
    RefPtr<T> view;
    if (BQ_FAILED(CallQueryInterface(aStream, getter_AddRefs(view)))) return nullptr;
    return view;
  }

  void InitBase(RefPtr<bqIInputStream> aBase, uint32_t aBlockSize) {
    mBlockSize = aBlockSize;
    // The views are taken before aBase is moved from, as it is null afterwards.
    mSeekable = View<bqISeekableStream>(aBase);
    mCloneable = View<bqICloneableInputStream>(aBase);
    mSerializable = View<bqISerializableInputStream>(aBase);
    mBaseStream = std::move(aBase);
  }

  // An engaged mBlock means that the buffers exist and the rewind was done. This must run before
  // the base is positioned for a read, because the first call moves it to 0.
  bool PrepareBuffers() {
    if (mBlock) return true;
    mBlock.emplace(*mBlockSize);
    mPlainBuffer.assign(mBlock->MaxPayloadLength(), 0);
    if (mSeekable) (void)mSeekable->Seek(BQ_SEEK_SET, 0);  // as the first read finds it
    return true;
  }

  // Collects short reads until aCount bytes are there or the base ends. Zero bytes without an
  // error is the end; more than zero but fewer than aMinimum is corruption, which takes precedence
  // over an error from the base.
  bqresult ReadFully(uint8_t* aBuffer, uint32_t aCount, uint32_t aMinimum, bool aCheckAvailable,
                     uint32_t* aRead) {
    *aRead = 0;
    bqresult result = BQ_OK;
    while (*aRead < aCount) {
      if (aCheckAvailable) {
        uint64_t available = 0;
        const bqresult rv = mBaseStream->Available(&available);
        if (rv == BQ_BASE_STREAM_CLOSED) break;
        if (BQ_FAILED(rv)) {
          result = rv;
          break;
        }
        if (available == 0) break;
      }
      uint32_t read = 0;
      const bqresult rv =
          mBaseStream->Read(reinterpret_cast<char*>(aBuffer) + *aRead, aCount - *aRead, &read);
      if (BQ_FAILED(rv)) {
        result = rv;
        break;
      }
      if (read == 0) break;
      *aRead += read;
    }
    if (*aRead > 0 && *aRead < aMinimum) return BQ_ERROR_CORRUPTED_CONTENT;
    return result;
  }

  // Loads the block at the base's position and leaves the base behind it. Success with 0 plain
  // bytes means the end; mPlainBytes and mNextByte are left for the caller to set.
  bqresult ReadNextBlock(bool aCheckAvailable, uint32_t* aPlainBytes) {
    *aPlainBytes = 0;
    if (!PrepareBuffers()) return BQ_ERROR_OUT_OF_MEMORY;
    uint32_t read = 0;
    bqresult rv = ReadFully(mBlock->Data(), mBlock->Size(), mBlock->Size(), aCheckAvailable, &read);
    if (BQ_FAILED(rv)) return rv;
    if (read == 0) return BQ_OK;
    const uint32_t actual = mBlock->ActualPayloadLength();
    // Rounds up to 16: 20 becomes 32, while 4048 is 253 * 16 and stays. In a 100-byte block with
    // 52 payload bytes, 50 becomes 64 and is refused.
    const uint32_t cipherLength = (actual + 15) / 16 * 16;
    // The ciphertext must lie inside the block, also when the payload is not a multiple of 16.
    if (actual == 0 || actual > mBlock->MaxPayloadLength() ||
        cipherLength > mBlock->MaxPayloadLength()) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
    rv = GetCipherStrategyHooks().decrypt(*mKey, mBlock->CipherPrefix(), mBlock->Payload(),
                                          cipherLength, mPlainBuffer.data());
    if (BQ_FAILED(rv)) return rv;
    *aPlainBytes = actual;
    return BQ_OK;
  }

  // aByteIndex is a place within the block just before the base: callers pass mNextByte for the
  // current position, and ComputePlainSize passes the last block's length to get the total. Base 0
  // means no block is loaded.
  bqresult PlainPosition(uint32_t aByteIndex, int64_t* aPosition) {
    *aPosition = 0;
    if (!mBaseStream) return BQ_BASE_STREAM_CLOSED;
    if (!PrepareBuffers()) return BQ_ERROR_OUT_OF_MEMORY;
    if (!mSeekable) return BQ_ERROR_UNEXPECTED;
    int64_t base = 0;
    const bqresult rv = mSeekable->Tell(&base);
    if (BQ_FAILED(rv)) return rv;
    const int64_t blockSize = *mBlockSize;
    *aPosition =
        base == 0 ? 0 : (base / blockSize - 1) * (blockSize - kBlockHeaderLength) + aByteIndex;
    return BQ_OK;
  }

  // The last block is enough because the ones before it are full: lengths 4048 and 1 give 4048 + 1
  // = 4049. This moves the base and overwrites mPlainBuffer, so it is called through
  // EnsurePlainSize.
  bqresult ComputePlainSize(int64_t* aSize) {
    *aSize = 0;
    bqresult rv = mSeekable->Seek(BQ_SEEK_SET, 0);
    if (BQ_FAILED(rv)) return rv;
    uint64_t available = 0;
    rv = mBaseStream->Available(&available);
    if (BQ_FAILED(rv)) return rv;
    if (available == 0) return BQ_OK;
    rv = mSeekable->Seek(BQ_SEEK_END, -int64_t(*mBlockSize));
    if (BQ_FAILED(rv)) return rv;
    uint32_t plain = 0;
    rv = ReadNextBlock(true, &plain);
    if (BQ_FAILED(rv)) return rv;
    int64_t size = 0;
    rv = PlainPosition(plain, &size);
    if (BQ_FAILED(rv)) return rv;
    *aSize = size;
    return BQ_OK;
  }

  // A size once found is kept, which takes the base's length as fixed; after a failure the next
  // caller tries again.
  bqresult EnsurePlainSize() {
    if (mPlainSize) return BQ_OK;
    if (!mSeekable) return BQ_ERROR_UNEXPECTED;
    int64_t position = 0;
    bqresult rv = mSeekable->Tell(&position);
    if (BQ_FAILED(rv)) return rv;
    // The size is read through the buffer that holds the reader's current block, so those bytes
    // are saved here. The buffers must exist already, or putting back an empty copy would leave
    // mPlainBuffer without room.
    const std::vector<uint8_t> plainCopy = mPlainBuffer;
    int64_t size = 0;
    rv = ComputePlainSize(&size);
    if (BQ_SUCCEEDED(rv)) mPlainSize = size;
    // Put the stream back where the reader left it, whatever the computation found.
    (void)mSeekable->Seek(BQ_SEEK_SET, position);
    mPlainBuffer = plainCopy;
    return rv;
  }

  std::atomic<uint64_t> mRefCnt{0};
  // Guards every field below; each operation holds it throughout.
  MutexImpl mMutex;
  RefPtr<bqIInputStream> mBaseStream;
  RefPtr<bqISeekableStream> mSeekable;
  RefPtr<bqICloneableInputStream> mCloneable;
  RefPtr<bqISerializableInputStream> mSerializable;
  // Plain bytes of the loaded block: 0 before the first one, and less than the buffer's size for a
  // short last block.
  uint32_t mPlainBytes = 0;
  uint32_t mNextByte = 0;
  std::optional<uint32_t> mBlockSize;
  std::optional<CipherKey> mKey;
  std::optional<EncryptedBlockBuffer> mBlock;
  std::vector<uint8_t> mPlainBuffer;
  std::optional<int64_t> mPlainSize;
};

}  // namespace

RefPtr<bqIInputStream> NewDecryptingFileInputStream(RefPtr<bqIInputStream> aBaseStream,
                                                    uint32_t aBlockSize, const CipherKey& aKey) {
  return RefPtr<bqIInputStream>(static_cast<bqIInputStream*>(
      new DecryptingFileInputStream(std::move(aBaseStream), aBlockSize, aKey)));
}

// Until Deserialize has filled it, reads and seeks on this stream return BQ_BASE_STREAM_CLOSED.
RefPtr<bqIInputStream> NewDecryptingFileInputStreamForDeserialization() {
  return RefPtr<bqIInputStream>(static_cast<bqIInputStream*>(new DecryptingFileInputStream()));
}

}  // namespace halvane::quota

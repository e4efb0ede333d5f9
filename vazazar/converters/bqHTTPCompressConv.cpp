/*
 * Decodes the content encoding of a response body and hands the plain bytes to the next listener.
 * AsyncConvertData picks the mode from the encoding's name, OnDataAvailable sends a chunk to the
 * decoder for that mode, and decoder output goes through DeliverDecoded, which numbers the bytes
 * and picks the thread. Decoder state lives across chunks, so a body may be cut at any byte.
 * Decoding may run on a background queue, after MaybeRetarget or a retarget by the request's
 * owner; mDispatchToMainThread then says that the listener still has to be called on the main
 * thread.
 */
#include "vazazar/converters/bqHTTPCompressConv.h"

#include <brotli/decode.h>
#include <string.h>
#include <zstd.h>

#include <string_view>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "toolkit/vre/ProcessType.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/converters/ConverterNeighbours.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle gHttpLog("bqHttp");
LazyLogModuleHandle gDictionaryLog("CompressionDictionaries");

// Size of the output buffer for one brotli step, and the most that is taken at once from the
// decoder's own buffer.
constexpr size_t kBrotliOutputSize = 128 * 1024;
// A zlib header for a 32 KiB window, put in front of deflate bodies sent without one.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
constexpr uint8_t kDcbMagic[4] = {0xFF, 0x44, 0x43, 0x42};
constexpr size_t kDcbHeaderLength = 36;

// Only aText is lowered, and only its ASCII letters, so aPrefix must be given in lower case. Text
// after the prefix is allowed: "GZIP-x" matches "gzip".
bool StartsWithIgnoreCase(std::string_view aText, std::string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    char c = aText[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != aPrefix[i]) return false;
  }
  return true;
}

// Reads exactly aCount bytes, or fails.
bqresult ReadAll(bqIInputStream* aStream, uint32_t aCount, std::vector<uint8_t>& aOut) {
  aOut.resize(aCount);
  uint32_t total = 0;
  while (total < aCount) {
    uint32_t read = 0;
    BQ_TRY(aStream->Read(reinterpret_cast<char*>(aOut.data()) + total, aCount - total, &read));
    // A read of zero bytes means that the stream ended early. aOut is then cut to what has
    // arrived, and the decoding callers go by its size, not by aCount.
    if (read == 0) break;
    total += read;
  }
  aOut.resize(total);
  return BQ_OK;
}

}  // namespace

// Decoder state of one brotli body, made at its first chunk and freed at the stop. mStatus keeps
// the first failure, and later chunks return it without touching the decoder again.
struct BrotliDecodeState {
  BrotliDecoderState* mDecoder = nullptr;
  size_t mTotalOut = 0;
  bqresult mStatus = BQ_OK;
  bool mHasDictionary = false;
  uint8_t mHeaderCollected = 0;
  uint8_t mHeader[kDcbHeaderLength] = {};
  ~BrotliDecodeState() {
    if (mDecoder) BrotliDecoderDestroyInstance(mDecoder);
  }
};

// Decoder state of one zstd body. mStream stays null when no stream could be set up, mOutput is
// sized at the first chunk and reused, and mStatus keeps the first failure as it does for brotli.
struct ZstdDecodeState {
  std::vector<uint8_t> mOutput;
  bqresult mStatus = BQ_OK;
  ZSTD_DStream* mStream = nullptr;
  std::vector<uint8_t> mDictionary;
  ~ZstdDecodeState() {
    if (mStream) ZSTD_freeDStream(mStream);
  }
};

bqresult CreateHTTPCompressConv(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<bqHTTPCompressConv> converter = new bqHTTPCompressConv();
  return converter->QueryInterface(aIID, aResult);
}

bqresult bqHTTPCompressConv::Create(const bqIID& aIID, void** aResult) {
  return CreateHTTPCompressConv(aIID, aResult);
}

bqHTTPCompressConv::bqHTTPCompressConv() {
  HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p ctor\n", this);
  // The preference is read only on the main thread; a converter made on another thread keeps the
  // member's initial value.
  if (BQ_IsMainThread()) {
    mFailUncleanStops = Preferences::GetBoolOr("network.http.enforce-framing.http", false);
  }
}

bqHTTPCompressConv::~bqHTTPCompressConv() {
  HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p dtor\n", this);
  // Inflate has already called inflateEnd when the stream ended; calling it here too would end the
  // stream twice.
  if (mStreamInitialized && !mStreamEnded) (void)inflateEnd(&mZstream);  // nothing to report
}

bqresult bqHTTPCompressConv::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqIStreamConverter::kIID) ||
      aIID.Equals(bqIThreadRetargetableStreamListener::kIID) ||
      aIID.Equals(bqIStreamListener::kIID) || aIID.Equals(bqIRequestObserver::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    // One pointer answers for all of these, bqISupports included, so that callers comparing
    // bqISupports pointers see one identity. The statistics interface is a separate base and needs
    // its own cast.
    found = static_cast<bqIStreamConverter*>(this);
  } else if (aIID.Equals(bqICompressConvStats::kIID)) {
    found = static_cast<bqICompressConvStats*>(this);
  }
  *aResult = found;
  if (!found) return BQ_NOINTERFACE;
  AddRef();
  return BQ_OK;
}

BQ_IMPL_ADDREF(bqHTTPCompressConv)
BQ_IMPL_RELEASE(bqHTTPCompressConv)

RefPtr<bqIStreamListener> bqHTTPCompressConv::NextListener() {
  // The lock covers only the copying of the pointer. The returned reference keeps the listener
  // alive during a call made without the lock, so the listener may call back into the converter.
  halvane::detail::MutexAutoLock lock(mMutex);
  return mListener;
}

bqresult bqHTTPCompressConv::AsyncConvertData(const char* aFromType, const char* aToType,
                                              bqIStreamListener* aListener, bqISupports*) {
  std::string_view from = aFromType ? aFromType : "";
  static const struct {
    const char* mPrefix;
    DecodingMode mMode;
  } kModes[] = {
      {"compress", DecodingMode::Compress},
      {"x-compress", DecodingMode::Compress},
      {"gzip", DecodingMode::Gzip},
      {"x-gzip", DecodingMode::Gzip},
      {"deflate", DecodingMode::Deflate},
      {"br", DecodingMode::Brotli},
      {"zstd", DecodingMode::Zstd},
      {"zst", DecodingMode::Zstd},
      {"dcb", DecodingMode::BrotliDictionary},
      {"dcz", DecodingMode::ZstdDictionary},
  };
  // Matching is by prefix and the first hit wins. A name that matches none leaves mMode as it was.
  for (const auto& entry : kModes) {
    if (StartsWithIgnoreCase(from, entry.mPrefix)) {
      mMode = entry.mMode;
      break;
    }
  }
  HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p AsyncConvertData %s %s mode %d\n",
          this, aFromType ? aFromType : "", aToType ? aToType : "", int(mMode));
  // Holds the old listener beyond the locked block, so that its last release, and whatever its
  // destructor does, happens without mMutex held.
  RefPtr<bqIStreamListener> previous;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    previous = mListener;
    mListener = aListener;
  }
  return BQ_OK;
}

bqresult bqHTTPCompressConv::OnStartRequest(bqIRequest* aRequest) {
  HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p onstart\n", this);
  bool isPrivate = false;
  // A load whose site cannot be found keeps an empty mSite, and its errors are counted under
  // "unknown".
  if (BQ_FAILED(GetConverterHooks().loadSiteOf(aRequest, &isPrivate, mSite))) mSite.Truncate();
  mPrivateLoad = isPrivate;
  RefPtr<bqIStreamListener> listener = NextListener();
  if (!listener) return BQ_ERROR_UNEXPECTED;
  bqresult rv = listener->OnStartRequest(aRequest);
  // In a content process the data may be retargeted to another thread later. If the listener, or
  // one behind it, cannot take that, its data has to be carried to the main thread, and this must
  // be known before the first chunk.
  if (BQ_SUCCEEDED(rv) && VRE_IsContentProcess()) {
    bqCOMPtr<bqIThreadRetargetableStreamListener> retargetable;
    if (BQ_FAILED(CallQueryInterface(listener.get(), getter_AddRefs(retargetable))) ||
        BQ_FAILED(retargetable->CheckListenerChain())) {
      mDispatchToMainThread = true;
    }
  }
  return rv;
}

bqresult bqHTTPCompressConv::MaybeRetarget(bqIRequest* aRequest) {
  bqCOMPtr<bqIThreadRetargetableRequest> request;
  if (!aRequest || BQ_FAILED(CallQueryInterface(aRequest, getter_AddRefs(request)))) {
    return BQ_NOINTERFACE;
  }
  if (!StaticPrefMirrors::network_decompression_off_mainthread2()) return BQ_OK;
  bqCOMPtr<bqISerialEventTarget> target;
  bool onCurrent = true;
  if (BQ_SUCCEEDED(request->GetDeliveryTarget(getter_AddRefs(target))) && target) {
    // Without a known delivery target, delivery is taken to be on the current thread. If it
    // already goes elsewhere, the main thread is free of this work and nothing needs to move.
    onCurrent = target->IsOnCurrentThreadInfallible();
  }
  if (!onCurrent) {
    HLV_LOG(gHttpLog, LogLevel::Debug, "MaybeRetarget: Don't need to retarget");
    return BQ_OK;
  }
  int64_t length = -1;
  bqCOMPtr<bqIChannel> channel;
  if (BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(channel))) &&
      BQ_FAILED(channel->GetContentLength(&length))) {
    length = -1;
  }
  // A short body is decoded faster than it is moved to another thread. An unknown length, -1 here,
  // and a length of 0 do not count as short and are retargeted.
  if (length > 0 && length < StaticPrefMirrors::network_decompression_off_mainthread_min_size()) {
    HLV_LOG(gHttpLog, LogLevel::Debug, "MaybeRetarget: Not retargeting: Length %lld",
            (long long)length);
    return BQ_OK;
  }
  HLV_LOG(gHttpLog, LogLevel::Debug, "MaybeRetarget: Retargeting to background thread: Length %lld",
          (long long)length);
  RefPtr<halvane::TaskQueue> queue = BQ_CreateBackgroundTaskQueue("bqHTTPCompressConv");
  if (!queue) return BQ_ERROR_FAILURE;
  // The flag below is set only after the request has accepted the queue. From then on chunks
  // arrive on a background thread, and without the flag DeliverDecoded would call the listener
  // there.
  BQ_TRY(request->RetargetDeliveryTo(queue.get()));
  mDispatchToMainThread = true;
  return BQ_OK;
}

bqresult bqHTTPCompressConv::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream,
                                             uint64_t aOffset, uint32_t aCount) {
  HLV_LOG(gHttpLog, LogLevel::Debug,
          "bqHttpCompressConv %p OnDataAvailable aSourceOffset:%llu count:%u", this,
          (unsigned long long)aOffset, aCount);
  if (aCount == 0) return BQ_ERROR_UNEXPECTED;
  if (mStreamEnded) {
    // Whatever follows the end of the compressed stream is dropped.
    std::vector<uint8_t> discarded;
    return ReadAll(aStream, aCount, discarded);
  }
  switch (mMode) {
    case DecodingMode::Gzip:
    case DecodingMode::Deflate: {
      std::vector<uint8_t> chunk;
      BQ_TRY(ReadAll(aStream, aCount, chunk));
      const uint8_t* data = chunk.data();
      uint32_t count = uint32_t(chunk.size());
      if (mMode == DecodingMode::Gzip && !mGzipHeaderDone) {
        BQ_TRY(ConsumeGzipHeader(data, count));
        // A chunk may end inside the header, or exactly at its end; either way nothing is left to
        // inflate yet.
        if (!mGzipHeaderDone || count == 0) return BQ_OK;
      }
      return Inflate(aRequest, aOffset, data, count);
    }
    case DecodingMode::Brotli:
    case DecodingMode::BrotliDictionary: {
      std::vector<uint8_t> chunk;
      BQ_TRY(ReadAll(aStream, aCount, chunk));
      return DecodeBrotli(aRequest, aOffset, chunk.data(), uint32_t(chunk.size()));
    }
    case DecodingMode::Zstd:
    case DecodingMode::ZstdDictionary: {
      std::vector<uint8_t> chunk;
      BQ_TRY(ReadAll(aStream, aCount, chunk));
      return DecodeZstd(aRequest, aOffset, chunk.data(), uint32_t(chunk.size()));
    }
    case DecodingMode::Compress:
    case DecodingMode::Identity:
      // Off the main thread the bytes are read out here and copied over, since aStream serves this
      // call only on this thread. Otherwise the listener gets the source stream itself, unchanged.
      if (mDispatchToMainThread && !BQ_IsMainThread()) {
        std::vector<uint8_t> chunk;
        BQ_TRY(ReadAll(aStream, aCount, chunk));
        return DeliverDecoded(aRequest, aOffset, reinterpret_cast<const char*>(chunk.data()),
                              uint32_t(chunk.size()));
      }
      if (RefPtr<bqIStreamListener> listener = NextListener()) {
        // Nothing is decoded here, so source and decoded offsets are the same. Keeping the member
        // in step lets a later chunk that goes through DeliverDecoded carry on at the right place.
        mDecodedOffset = aOffset + aCount;
        return listener->OnDataAvailable(aRequest, aStream, aOffset, aCount);
      }
      return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

// Reads the gzip header byte by byte and moves aData and aCount past it. State 0 takes the first
// four bytes, 1 skips the next six, 2 and 3 read the extra length, 4 skips that many bytes, 5 and
// 6 skip the zero-terminated name and comment, and 7 skips the header checksum. With flags 0x08
// and the name "a.txt", ten fixed bytes and six name bytes are consumed, and the compressed data
// starts at the seventeenth.
bqresult bqHTTPCompressConv::ConsumeGzipHeader(const uint8_t*& aData, uint32_t& aCount) {
  static constexpr uint8_t kExtra = 0x04, kName = 0x08, kComment = 0x10, kHeaderCrc = 0x02;
  auto fail = [&]() {
    RecordDecodingError("gzip");
    return BQ_ERROR_INVALID_CONTENT_ENCODING;
  };
  while (!mGzipHeaderDone) {
    // States 2 and 5 to 7 may move on without a byte.
    if (mGzipState == 2 && !(mGzipFlags & kExtra)) {
      mGzipState = 5;
      continue;
    }
    if (mGzipState == 5 && !(mGzipFlags & kName)) {
      mGzipState = 6;
      continue;
    }
    if (mGzipState == 6 && !(mGzipFlags & kComment)) {
      mGzipState = 7;
      mGzipCounter = 0;
      continue;
    }
    // Completion is tested before a byte is asked for, so a header that ends exactly with the
    // chunk is done now and not at the next chunk.
    if (mGzipState == 7 && (!(mGzipFlags & kHeaderCrc) || mGzipCounter == 2)) {
      mGzipHeaderDone = true;
      break;
    }
    // An extra field of length 0 leaves this state without taking a byte.
    if (mGzipState == 4 && mGzipCounter == mGzipExtraLength) {
      mGzipState = 5;
      continue;
    }
    // The state, counter and flags are members, so the next chunk goes on from this very byte.
    if (aCount == 0) return BQ_OK;
    uint8_t byte = *aData++;
    --aCount;
    switch (mGzipState) {
      case 0:
        // Two signature bytes, the deflate method, and flags whose three reserved bits must be
        // clear; a set reserved bit could mean a field that this reader would take for data.
        if ((mGzipCounter == 0 && byte != 0x1F) || (mGzipCounter == 1 && byte != 0x8B) ||
            (mGzipCounter == 2 && byte != 8) || (mGzipCounter == 3 && (byte & 0xE0))) {
          return fail();
        }
        if (mGzipCounter == 3) mGzipFlags = byte;
        if (++mGzipCounter == 4) {
          mGzipState = 1;
          mGzipCounter = 0;
        }
        break;
      case 1:
        if (++mGzipCounter == 6) mGzipState = 2;
        break;
      case 2:
        mGzipExtraLength = byte;
        mGzipState = 3;
        break;
      case 3:
        // The length is stored low byte first: the bytes 0x05 and 0x01 give 5 + 256 = 261.
        mGzipExtraLength |= uint32_t(byte) << 8;
        mGzipCounter = 0;
        mGzipState = 4;
        break;
      case 4:
        ++mGzipCounter;
        break;
      case 5:
        if (byte == 0) mGzipState = 6;
        break;
      case 6:
        if (byte == 0) {
          mGzipState = 7;
          mGzipCounter = 0;
        }
        break;
      case 7:
        ++mGzipCounter;
        break;
    }
  }
  return BQ_OK;
}

bqresult bqHTTPCompressConv::Inflate(bqIRequest* aRequest, uint64_t aOffset, const uint8_t* aData,
                                     uint32_t aCount) {
  if (mInput.size() < aCount) mInput.resize(aCount);
  // Grows to three times the chunk once twice the chunk no longer fits: a first chunk of 1000
  // bytes makes a buffer of 3000, which then serves chunks of up to 1500. A body that expands
  // further just takes more rounds of the loop.
  if (mOutput.size() < size_t(aCount) * 2) mOutput.resize(size_t(aCount) * 3);
  memcpy(mInput.data(), aData, aCount);
  if (!mStreamInitialized) {
    // Gzip bodies are inflated as raw deflate, hence the negative window bits, because
    // ConsumeGzipHeader has already taken the header. Deflate bodies are first expected to have
    // the zlib header.
    int code = mMode == DecodingMode::Deflate ? inflateInit(&mZstream)
                                              : inflateInit2(&mZstream, -MAX_WBITS);
    if (code != Z_OK) return BQ_ERROR_FAILURE;
    mStreamInitialized = true;
  }
  // Until a deflate body has produced output it may still turn out to be raw deflate without
  // the zlib header; its bytes so far are kept so that the retry sees the whole body, however
  // it was cut into chunks.
  const bool mayRetry =
      mMode == DecodingMode::Deflate && !mHeaderRetryUsed && mZstream.total_out == 0;
  if (mayRetry) mDeflatePrefix.insert(mDeflatePrefix.end(), aData, aData + aCount);
  mZstream.next_in = mInput.data();
  mZstream.avail_in = aCount;
  // Runs until zlib can make no more progress. Z_OK does not mean that the input is used up:
  // output may still be waiting for room, so each Z_OK leads to another call with an emptied
  // buffer.
  for (;;) {
    mZstream.next_out = mOutput.data();
    mZstream.avail_out = uInt(mOutput.size());
    int code = inflate(&mZstream, Z_NO_FLUSH);
    uint32_t written = uint32_t(mOutput.size() - mZstream.avail_out);
    // Once there is output the way of decoding is settled, and the kept bytes are no longer
    // needed.
    if (mZstream.total_out) mDeflatePrefix.clear();
    switch (code) {
      case Z_OK:
        BQ_TRY(DeliverDecoded(aRequest, aOffset, reinterpret_cast<char*>(mOutput.data()), written));
        continue;
      // No progress was possible, so this chunk is finished and the stream waits for the next. It
      // is not an error.
      case Z_BUF_ERROR:
        return DeliverDecoded(aRequest, aOffset, reinterpret_cast<char*>(mOutput.data()), written);
      case Z_STREAM_END: {
        bqresult rv =
            DeliverDecoded(aRequest, aOffset, reinterpret_cast<char*>(mOutput.data()), written);
        (void)inflateEnd(&mZstream);  // the stream is finished; its end result tells nothing
        // Set even when the listener failed, because inflateEnd has run and neither Inflate nor
        // the destructor may touch the stream again.
        mStreamEnded = true;
        mDeflatePrefix.clear();
        return BQ_FAILED(rv) ? rv : BQ_OK;
      }
      case Z_DATA_ERROR:
        if (mMode == DecodingMode::Deflate) {
          // An empty prefix means that output was already produced or that the retry has begun, so
          // the data itself is bad.
          if (mHeaderRetryUsed || mDeflatePrefix.empty()) {
            RecordDecodingError("deflate");
            return BQ_ERROR_INVALID_CONTENT_ENCODING;
          }
          // A body sent as raw deflate: decode it again, from its start, behind a zlib header.
          if (inflateReset(&mZstream) != Z_OK) return BQ_ERROR_FAILURE;
          mZstream.next_in = const_cast<Bytef*>(kZlibHeader);
          mZstream.avail_in = sizeof(kZlibHeader);
          mZstream.next_out = mOutput.data();
          mZstream.avail_out = uInt(mOutput.size());
          // Only the two header bytes are fed in here. They yield no output and leave the decoder
          // waiting for the first deflate block.
          if (inflate(&mZstream, Z_NO_FLUSH) != Z_OK) return BQ_ERROR_FAILURE;
          mHeaderRetryUsed = true;
          // The whole body so far is fed in again, which can be more than this chunk: if the error
          // shows in the second of two 10-byte chunks, all 20 bytes are decoded.
          mInput.assign(mDeflatePrefix.begin(), mDeflatePrefix.end());
          mDeflatePrefix.clear();
          if (mOutput.size() < mInput.size() * 2) mOutput.resize(mInput.size() * 3);
          mZstream.next_in = mInput.data();
          mZstream.avail_in = uInt(mInput.size());
          continue;
        }
        [[fallthrough]];
      // Gzip data errors end up here, as do a request for a preset dictionary and zlib's memory
      // and state errors.
      default:
        RecordDecodingError(mMode == DecodingMode::Deflate ? "deflate" : "gzip");
        return BQ_ERROR_INVALID_CONTENT_ENCODING;
    }
  }
}

bqresult bqHTTPCompressConv::DecodeBrotli(bqIRequest* aRequest, uint64_t aOffset,
                                          const uint8_t* aData, uint32_t aCount) {
  const bool dictionaryMode = mMode == DecodingMode::BrotliDictionary;
  const char* errorType = dictionaryMode ? "dcb" : "brotli";
  if (!mBrotli) {
    auto state = std::make_unique<BrotliDecodeState>();
    state->mDecoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state->mDecoder) return BQ_ERROR_FAILURE;
    if (dictionaryMode) {
      std::vector<uint8_t> dictionary;
      bool ready = false;
      if (BQ_SUCCEEDED(GetConverterHooks().compressionDictionary(aRequest, &dictionary, &ready))) {
        if (!ready) {
          HLV_LOG(gDictionaryLog, LogLevel::Debug, "Brotli: dictionary not ready yet!");
          return BQ_ERROR_FAILURE;
        }
        HLV_LOG(gDictionaryLog, LogLevel::Debug, "Brotli: dictionary %zu bytes", dictionary.size());
        // This brotli library cannot attach a shared dictionary, so a body that needs one
        // cannot be decoded; it fails rather than reach the listener corrupt.
        state->mHasDictionary = !dictionary.empty();
      }
    }
    mBrotli = std::move(state);
  }
  BrotliDecodeState& state = *mBrotli;
  // After a failure the decoder is in no state to go on, so each later chunk gets the same error.
  if (BQ_FAILED(state.mStatus)) return state.mStatus;
  if (state.mHasDictionary) {
    HLV_LOG(gDictionaryLog, LogLevel::Debug, "Brotli: AttachDictionary failed");
    RecordDecodingError("dcb");
    state.mStatus = BQ_ERROR_INVALID_CONTENT_ENCODING;
    return state.mStatus;
  }
  std::vector<uint8_t> output(kBrotliOutputSize);
  size_t availableIn = aCount;
  const uint8_t* nextIn = aData;
  uint64_t offset = aOffset;
  // One round decodes into output, delivers that, then empties the decoder's own buffer. Another
  // round follows only when the decoder asks for more room; nextIn and availableIn carry the
  // unread input over.
  for (;;) {
    size_t availableOut = output.size();
    uint8_t* nextOut = output.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.mDecoder, &availableIn, &nextIn, &availableOut, &nextOut, &state.mTotalOut);
    HLV_LOG(gHttpLog, LogLevel::Debug,
            "bqHttpCompressConv %p brotlihandler decompress rv=%x out=%zu", this, unsigned(result),
            output.size() - availableOut);
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      HLV_LOG(gDictionaryLog, LogLevel::Debug,
              "bqHttpCompressConv %p decoding error: marking invalid encoding (%zu)", this,
              size_t(aCount));
      RecordDecodingError(errorType);
      state.mStatus = BQ_ERROR_INVALID_CONTENT_ENCODING;
      return state.mStatus;
    }
    // A decoder that asks for more input must have taken all it was given. Going on would lose the
    // leftover bytes, since the next call starts with a new chunk.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && availableIn) {
      HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompressConv %p did not consume all input", this);
      state.mStatus = BQ_ERROR_UNEXPECTED;
      return state.mStatus;
    }
    uint32_t produced = uint32_t(output.size() - availableOut);
    bqresult rv =
        DeliverDecoded(aRequest, offset, reinterpret_cast<const char*>(output.data()), produced);
    offset += produced;
    while (BQ_SUCCEEDED(rv) && BrotliDecoderHasMoreOutput(state.mDecoder)) {
      size_t size = kBrotliOutputSize;
      // The pointer leads into the decoder's own buffer and holds only until the decoder is called
      // again, so the bytes are delivered before the next round.
      const uint8_t* more = BrotliDecoderTakeOutput(state.mDecoder, &size);
      rv = DeliverDecoded(aRequest, offset, reinterpret_cast<const char*>(more), uint32_t(size));
      offset += size;
    }
    if (BQ_FAILED(rv)) {
      state.mStatus = rv;
      return rv;
    }
    // Either the body is complete or this chunk is used up. A complete body is not an end for
    // OnDataAvailable, which sets mStreamEnded only for inflate.
    if (result == BROTLI_DECODER_RESULT_SUCCESS ||
        result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return BQ_OK;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      state.mStatus = BQ_ERROR_UNEXPECTED;
      return state.mStatus;
    }
  }
}

bqresult bqHTTPCompressConv::DecodeZstd(bqIRequest* aRequest, uint64_t aOffset,
                                        const uint8_t* aData, uint32_t aCount) {
  const bool dictionaryMode = mMode == DecodingMode::ZstdDictionary;
  if (!mZstd) {
    auto state = std::make_unique<ZstdDecodeState>();
    bool usable = true;
    // The dictionary must be there before the first byte is decoded. Without it no stream is
    // created, and the test of mStream below fails the chunk.
    if (dictionaryMode) {
      bool ready = false;
      usable = BQ_SUCCEEDED(GetConverterHooks().compressionDictionary(aRequest, &state->mDictionary,
                                                                      &ready)) &&
               ready;
      if (!usable) HLV_LOG(gDictionaryLog, LogLevel::Debug, "Zstd: dictionary not ready yet!");
    }
    if (usable) state->mStream = ZSTD_createDStream();
    if (state->mStream) {
      bool loaded = true;
      if (dictionaryMode) {
        HLV_LOG(gDictionaryLog, LogLevel::Debug, "zstd: dictionary %zu bytes",
                state->mDictionary.size());
        (void)ZSTD_DCtx_reset(state->mStream, ZSTD_reset_session_only);  // a new stream
        loaded = !ZSTD_isError(ZSTD_DCtx_loadDictionary(state->mStream, state->mDictionary.data(),
                                                        state->mDictionary.size()));
      }
      // Windows above 8 MiB fail as decoding errors.
      if (loaded) (void)ZSTD_DCtx_setParameter(state->mStream, ZSTD_d_windowLogMax, 23);
    }
    // Stored even without a stream, so that later chunks fail at once instead of asking for the
    // dictionary again.
    mZstd = std::move(state);
  }
  ZstdDecodeState& state = *mZstd;
  if (!state.mStream) return BQ_ERROR_OUT_OF_MEMORY;
  if (BQ_FAILED(state.mStatus)) return state.mStatus;
  if (state.mOutput.empty()) state.mOutput.resize(ZSTD_DStreamOutSize());
  HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p zstdhandler decompress %zu\n", this,
          size_t(aCount));
  ZSTD_inBuffer in = {aData, aCount, 0};
  uint64_t offset = aOffset;
  // The inner loop repeats while the output buffer comes back full, because zstd may then hold
  // decoded bytes that did not fit, even with the input used up. With a buffer of 128 KiB, 300 KiB
  // of output would leave as 128, 128 and 44, and the partly filled last run ends the loop.
  while (in.pos < in.size) {
    ZSTD_outBuffer out;
    do {
      out = {state.mOutput.data(), state.mOutput.size(), 0};
      size_t before = in.pos;
      size_t result = ZSTD_decompressStream(state.mStream, &out, &in);
      if (ZSTD_isError(result)) {
        RecordDecodingError(dictionaryMode ? "dcz" : "zstd");
        state.mStatus = BQ_ERROR_INVALID_CONTENT_ENCODING;
        return state.mStatus;
      }
      bqresult rv = DeliverDecoded(
          aRequest, offset, reinterpret_cast<const char*>(state.mOutput.data()), uint32_t(out.pos));
      if (BQ_FAILED(rv)) {
        state.mStatus = rv;
        return rv;
      }
      offset += in.pos - before;
    } while (out.pos == out.size);
  }
  return BQ_OK;
}

bqresult bqHTTPCompressConv::DeliverDecoded(bqIRequest* aRequest, uint64_t, const char* aData,
                                            uint32_t aCount) {
  // Decoders often end a chunk without output. Such a run is dropped, since a listener may reject
  // a count of zero, as OnDataAvailable above does. The offset argument has no name because it is
  // not used.
  if (aCount == 0) return BQ_OK;
  // Decoded runs are numbered by their place in the decoded body, the offset a listener reads
  // them at; the source offsets of the compressed chunks mean nothing to it.
  const uint64_t offset = mDecodedOffset;
  // If the offset stands at 0, runs of 3000 and 1200 bytes are delivered at 0 and 3000. The
  // chunk's offset would repeat for each run decoded from the same chunk.
  mDecodedOffset += aCount;
  RefPtr<bqIStreamListener> listener = NextListener();
  if (!listener) return BQ_ERROR_UNEXPECTED;
  HLV_LOG(gHttpLog, LogLevel::Debug,
          "bqHttpCompressConv %p do_OnDataAvailable mDispatchToMainThread %d count %u", this,
          int(mDispatchToMainThread.load()), aCount);
  if (!mDispatchToMainThread || BQ_IsMainThread()) {
    bqCOMPtr<bqIInputStream> stream;
    // The stream reads straight from the decoder's buffer, so the listener must take its bytes
    // during this call; the next run overwrites them.
    BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(stream), aData, aCount, bqAssignmentType::Depend));
    bqresult rv = listener->OnDataAvailable(aRequest, stream, offset, aCount);
    mDecodedLength += aCount;
    return rv;
  }
  bqCOMPtr<bqIInputStream> copy;
  // The runnable may run after the decoder has reused or freed its buffer, so it needs bytes of
  // its own. It also holds references to the request and the listener.
  BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(copy), aData, aCount, bqAssignmentType::Copy));
  mDecodedLength += aCount;
  bqCOMPtr<bqIRequest> request = aRequest;
  return DispatchToMainThread(
      NewRunnableFunction("DeliverDataOnMainThread", [request, copy, listener, offset, aCount]() {
        HLV_LOG(gHttpLog, LogLevel::Debug,
                "bqHttpCompressConv Calling OnDataAvailable on Mainthread");
        // The request learns of a listener failure from the later calls; this one has no caller.
        (void)listener->OnDataAvailable(request, copy, offset, aCount);
      }));
}

void bqHTTPCompressConv::RecordDecodingError(const char* aErrorType) {
  // Errors in private loads are not recorded at all, not even without their site.
  if (mPrivateLoad) return;
  bqCString site;
  if (mSite.IsEmpty()) {
    site.AssignChars("unknown");
  } else {
    site.AssignString(mSite);
  }
  GetConverterHooks().recordDecodingError(aErrorType, site);
}

bqresult bqHTTPCompressConv::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p onstop %x mDispatchToMainThread %d\n",
          this, unsigned(aStatus), int(mDispatchToMainThread.load()));
  bqresult status = aStatus;
  // Gzip bodies mark their own end, so a stop before that mark means a cut-off transfer even if
  // the connection closed normally. An empty body counts too. The preference decides whether this
  // is an error.
  if (!mStreamEnded && BQ_SUCCEEDED(status) && mFailUncleanStops && mMode == DecodingMode::Gzip) {
    HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p onstop partial gzip\n", this);
    status = BQ_ERROR_NET_PARTIAL_TRANSFER;
  } else if (BQ_SUCCEEDED(status) &&
             (mMode == DecodingMode::Brotli || mMode == DecodingMode::BrotliDictionary)) {
    // mBrotli exists only if data arrived, so an empty body passes here.
    if (mBrotli && BQ_FAILED(mBrotli->mStatus)) {
      RecordDecodingError(mMode == DecodingMode::BrotliDictionary ? "dcb" : "brotli");
      status = BQ_ERROR_INVALID_CONTENT_ENCODING;
    }
    HLV_LOG(gHttpLog, LogLevel::Debug, "bqHttpCompresssConv %p onstop brotlihandler rv %x\n", this,
            unsigned(status));
  }
  if (mBrotli || mZstd) {
    // The dictionary is given up only now, at the stop, when no chunk can ask for it any more. The
    // reset calls free the decoders without waiting for the converter's own end.
    GetConverterHooks().clearCompressionDictionary(aRequest);
    mBrotli.reset();
    mZstd.reset();
  }
  RefPtr<bqIStreamListener> listener = NextListener();
  if (!listener) return BQ_ERROR_UNEXPECTED;
  return listener->OnStopRequest(aRequest, status);
}

// Tells whether data may arrive off the main thread. The listener's own refusal is overridden in a
// content process with off-thread decoding on, because DeliverDecoded then brings the data back; a
// listener without the interface is still refused.
bqresult bqHTTPCompressConv::CheckListenerChain() {
  bqCOMPtr<bqIThreadRetargetableStreamListener> retargetable;
  RefPtr<bqIStreamListener> listener = NextListener();
  if (!listener || BQ_FAILED(CallQueryInterface(listener.get(), getter_AddRefs(retargetable)))) {
    return BQ_NOINTERFACE;
  }
  bqresult rv = retargetable->CheckListenerChain();
  if (BQ_FAILED(rv) && VRE_IsContentProcess() &&
      StaticPrefMirrors::network_decompression_off_mainthread2()) {
    // The converter itself carries the data back to the main thread.
    mDispatchToMainThread = true;
    return BQ_OK;
  }
  return rv;
}

bqresult bqHTTPCompressConv::OnDataFinished(bqresult aStatus) {
  // The decoded data may still be waiting in runnables for the main thread, so telling the
  // listener now that the data is finished would be too early.
  if (mDispatchToMainThread && !BQ_IsMainThread()) return BQ_OK;
  bqCOMPtr<bqIThreadRetargetableStreamListener> retargetable;
  RefPtr<bqIStreamListener> listener = NextListener();
  if (!listener || BQ_FAILED(CallQueryInterface(listener.get(), getter_AddRefs(retargetable)))) {
    // The notice is optional, so a listener that does not know it is no error.
    return BQ_OK;
  }
  return retargetable->OnDataFinished(aStatus);
}

bqresult bqHTTPCompressConv::GetDecodedDataLength(uint64_t* aLength) {
  if (!aLength) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqICompressConvStats> inner;
  RefPtr<bqIStreamListener> listener = NextListener();
  // When converters are chained, for a body encoded more than once, the one furthest along knows
  // the final length, so the question is passed on. The converter's own count is the answer only
  // when the next listener keeps none.
  if (listener && BQ_SUCCEEDED(CallQueryInterface(listener.get(), getter_AddRefs(inner)))) {
    return inner->GetDecodedDataLength(aLength);
  }
  *aLength = mDecodedLength;
  return BQ_OK;
}

}  // namespace halvane::net

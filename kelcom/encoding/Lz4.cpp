/*
 * Wraps the LZ4 block and frame libraries. Block calls pass their sizes through CheckedIntSize
 * first, and both decoders share DecompressChecked, so they differ only in the library function
 * they run. A frame writer fixes its worst-case buffer length at construction, borrows the
 * caller's buffer in BeginFrame, and reuses it from the start in CompressChunk and EndFrame, so
 * BeginFrame has to come first. A frame reader keeps the library's decoding state between calls
 * and reports how far each call got.
 */
#include "kelcom/encoding/Lz4.h"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>

#include "platform/hlvglue/Assertions.h"

namespace halvane {

namespace {

// A size that the library's int must be able to hold.
class CheckedIntSize {
 public:
  explicit CheckedIntSize(size_t aValue) : mValue(aValue) {}
  bool isValid() const { return mValue <= size_t(INT32_MAX); }
  // Call only after isValid has held: 2147483647 passes that check, while 2147483648 would not
  // survive the narrowing.
  int value() const { return int(mValue); }

 private:
  size_t mValue;
};

// Stops on sizes the library's int cannot hold, then runs aDecode(input size, output room) and
// reports what it wrote (0 and false when it failed).
template <typename Decode>
bool DecompressChecked(size_t aSourceLength, size_t aMaxOutputSize, size_t* aOutputSize,
                       Decode&& aDecode) {
  CheckedIntSize maxOutputSizeChecked(aMaxOutputSize);
  HLV_RELEASE_ASSERT(maxOutputSizeChecked.isValid());
  CheckedIntSize inputSizeChecked(aSourceLength);
  HLV_RELEASE_ASSERT(inputSizeChecked.isValid());
  const int result = aDecode(inputSizeChecked.value(), maxOutputSizeChecked.value());
  // The block decoders signal failure with a negative number. Zero is a success, since the block
  // of an empty payload produces no bytes.
  if (result < 0) {
    *aOutputSize = 0;
    return false;
  }
  *aOutputSize = size_t(result);
  return true;
}

// The constructor uses these settings to compute the buffer bound and BeginFrame uses them to
// start the frame. Both must pass the same values, or the bound would not describe the frame being
// written.
LZ4F_preferences_t MakePreferences(int aCompressionLevel, bool aContentChecksum) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max256KB;
  // Linked blocks may refer back to data of earlier blocks, so a frame has to be decoded from its
  // start and in order.
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag =
      aContentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  // Zero means the size is unknown, because the writer has not seen the whole content when the
  // header goes out.
  prefs.frameInfo.contentSize = 0;
  prefs.frameInfo.dictID = 0;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.compressionLevel = aCompressionLevel;
  // Without auto-flush the library may hold input back, so a successful CompressChunk can return
  // an empty span and its bytes appear in a later call.
  prefs.autoFlush = 0;
  prefs.favorDecSpeed = 0;
  return prefs;
}

// Frame calls return either a byte count or an error code in the same size_t, so the error test
// has to come before the value is used as a length.
Lz4Result<std::span<const char>> SpanOrError(size_t aResult, std::span<char> aBuffer) {
  if (LZ4F_isError(aResult)) {
    return Lz4Result<std::span<const char>>::Err(aResult);
  }
  return Lz4Result<std::span<const char>>::Ok(
      std::span<const char>(aBuffer.data(), std::min(aResult, aBuffer.size())));
}

}  // namespace

template <typename T>
const char* Lz4Result<T>::ErrorName() const {
  return LZ4F_getErrorName(mError);
}
// ErrorName is defined in this file rather than in the header, so each result type that needs it
// must be instantiated here.
template class Lz4Result<std::span<const char>>;
template class Lz4Result<Lz4DecompressedChunk>;

size_t Lz4Block::CompressBound(size_t aSourceLength) {
  CheckedIntSize inputSizeChecked(aSourceLength);
  HLV_RELEASE_ASSERT(inputSizeChecked.isValid());
  // The library computes n + n / 255 + 16, so 1000 bytes need 1000 + 3 + 16 = 1019.
  return size_t(LZ4_compressBound(inputSizeChecked.value()));
}

size_t Lz4Block::Compress(const char* aSource, size_t aSourceLength, char* aDest) {
  CheckedIntSize inputSizeChecked(aSourceLength);
  HLV_RELEASE_ASSERT(inputSizeChecked.isValid());
  // The capacity given to the library is this bound, not a measured size of aDest, so the caller
  // must really have allocated that much.
  const int capacity = LZ4_compressBound(inputSizeChecked.value());
  const int compressed = LZ4_compress_default(aSource, aDest, inputSizeChecked.value(), capacity);
  return compressed > 0 ? size_t(compressed) : 0;
}

bool Lz4Block::Decompress(const char* aSource, size_t aSourceLength, char* aDest,
                          size_t aMaxOutputSize, size_t* aOutputSize) {
  return DecompressChecked(aSourceLength, aMaxOutputSize, aOutputSize,
                           [&](int aInputSize, int aMaxOutput) {
                             return LZ4_decompress_safe(aSource, aDest, aInputSize, aMaxOutput);
                           });
}

bool Lz4Block::DecompressPartial(const char* aSource, size_t aSourceLength, char* aDest,
                                 size_t aMaxOutputSize, size_t* aOutputSize) {
  return DecompressChecked(
      aSourceLength, aMaxOutputSize, aOutputSize, [&](int aInputSize, int aMaxOutput) {
        // The first aMaxOutput is the number of bytes wanted, the second the room in aDest. Being
        // equal, they make decoding stop when the buffer is full.
        return LZ4_decompress_safe_partial(aSource, aDest, aInputSize, aMaxOutput, aMaxOutput);
      });
}

Lz4FrameWriter::Lz4FrameWriter(int aCompressionLevel, size_t aMaxChunkSize,
                               Lz4ContentChecksum aChecksum, Lz4StableSource aStableSource)
    : mCompressionLevel(aCompressionLevel),
      mContentChecksum(aChecksum == Lz4ContentChecksum::kYes),
      mStableSource(aStableSource == Lz4StableSource::kYes),
      mMaxChunkSize(aMaxChunkSize) {
  const LZ4F_preferences_t prefs = MakePreferences(mCompressionLevel, mContentChecksum);
  // The bound holds for inputs of up to mMaxChunkSize bytes. A larger chunk may be refused for
  // lack of room.
  mWriteBufferLength = LZ4F_compressBound(mMaxChunkSize, &prefs);
  LZ4F_cctx* context = nullptr;
  size_t err = LZ4F_createCompressionContext(&context, LZ4F_VERSION);
  HLV_RELEASE_ASSERT(!LZ4F_isError(err));
  mContext = context;
}

Lz4FrameWriter::~Lz4FrameWriter() { LZ4F_freeCompressionContext(mContext); }

// The library is never told of more room than the caller's buffer really has: a buffer shorter
// than the required length gets the library's "destination too small" error instead of an
// overrun.
Lz4Result<std::span<const char>> Lz4FrameWriter::BeginFrame(std::span<char> aWriteBuffer) {
  // Only the span is kept. The caller owns the storage and must keep it alive until EndFrame has
  // returned and its output has been consumed.
  mWriteBuffer = aWriteBuffer;
  const LZ4F_preferences_t prefs = MakePreferences(mCompressionLevel, mContentChecksum);
  const size_t capacity = std::min(mWriteBufferLength, mWriteBuffer.size());
  return SpanOrError(LZ4F_compressBegin(mContext, mWriteBuffer.data(), capacity, &prefs),
                     mWriteBuffer);
}

Lz4Result<std::span<const char>> Lz4FrameWriter::CompressChunk(std::span<const char> aInput) {
  LZ4F_compressOptions_t options{};
  // With a stable source the caller promises that earlier input stays in place and unchanged,
  // which lets the library refer to it instead of copying it.
  options.stableSrc = mStableSource ? 1 : 0;
  const size_t capacity = std::min(mWriteBufferLength, mWriteBuffer.size());
  return SpanOrError(LZ4F_compressUpdate(mContext, mWriteBuffer.data(), capacity, aInput.data(),
                                         aInput.size(), &options),
                     mWriteBuffer);
}

Lz4Result<std::span<const char>> Lz4FrameWriter::EndFrame() {
  const size_t capacity = std::min(mWriteBufferLength, mWriteBuffer.size());
  // Writes out whatever input the library still holds, then the end mark and, if enabled, the
  // content checksum. A frame without this call is incomplete.
  return SpanOrError(LZ4F_compressEnd(mContext, mWriteBuffer.data(), capacity, nullptr),
                     mWriteBuffer);
}

Lz4FrameReader::Lz4FrameReader(Lz4StableDestination aStableDestination)
    : mStableDestination(aStableDestination == Lz4StableDestination::kYes) {
  LZ4F_dctx* context = nullptr;
  size_t err = LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
  HLV_RELEASE_ASSERT(!LZ4F_isError(err));
  mContext = context;
}

Lz4FrameReader::~Lz4FrameReader() { LZ4F_freeDecompressionContext(mContext); }

Lz4Result<Lz4DecompressedChunk> Lz4FrameReader::DecompressChunk(std::span<char> aDest,
                                                                std::span<const char> aSource) {
  LZ4F_decompressOptions_t options{};
  options.stableDst = mStableDestination ? 1 : 0;
  // Both sizes go in as capacities and come back as amounts used. If 60 of 100 source bytes are
  // consumed, the caller must pass the other 40 again.
  size_t destSize = aDest.size();
  size_t sourceSize = aSource.size();
  const size_t hint =
      LZ4F_decompress(mContext, aDest.data(), &destSize, aSource.data(), &sourceSize, &options);
  if (LZ4F_isError(hint)) {
    return Lz4Result<Lz4DecompressedChunk>::Err(hint);
  }
  Lz4DecompressedChunk chunk;
  chunk.mBytesRead = sourceSize;
  chunk.mBytesWritten = destSize;
  // A hint of 0 means the frame is complete. Otherwise it suggests how much input to supply next,
  // and that number is not passed on.
  chunk.mFinished = hint == 0;
  return Lz4Result<Lz4DecompressedChunk>::Ok(chunk);
}

}  // namespace halvane

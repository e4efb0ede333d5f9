// A thin layer over the LZ4 library: single blocks, and frames written and read chunk by chunk.
// Sizes are taken as size_t and narrowed to the library's int only after a check that stops the
// process when they cannot be represented; library errors become results.
//
//   Lz4FrameWriter writer(1, 64 * 1024, Lz4ContentChecksum::kYes, Lz4StableSource::kNo);
//   std::vector<char> buffer(writer.RequiredWriteBufferLength());
//   auto header = writer.BeginFrame(buffer);   // consume header.Value() before the next call
//   auto chunk = writer.CompressChunk(data);
//   auto tail = writer.EndFrame();
#ifndef KELCOM_ENCODING_LZ4_H_
#define KELCOM_ENCODING_LZ4_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

struct LZ4F_cctx_s;
struct LZ4F_dctx_s;

namespace halvane {

// Either a value or the library's error code (a size_t for which LZ4F_isError holds).
template <typename T>
class Lz4Result {
 public:
  static Lz4Result Ok(T aValue) { return Lz4Result(aValue, 0); }
  static Lz4Result Err(size_t aError) { return Lz4Result(T{}, aError); }

  bool isOk() const { return mError == 0; }
  bool isErr() const { return mError != 0; }
  const T& Value() const { return mValue; }
  size_t Error() const { return mError; }
  // The library's name for the error.
  const char* ErrorName() const;

 private:
  Lz4Result(T aValue, size_t aError) : mValue(aValue), mError(aError) {}
  T mValue;
  size_t mError;
};

class Lz4Block {
 public:
  // The capacity Compress needs for aSourceLength bytes (0 when too large for the library).
  static size_t CompressBound(size_t aSourceLength);
  // Compresses into aDest, which must hold CompressBound(aSourceLength) bytes. 0 means failure.
  static size_t Compress(const char* aSource, size_t aSourceLength, char* aDest);
  // Decompresses at most aMaxOutputSize bytes; false (and *aOutputSize 0) on malformed input or
  // when the content does not fit.
  static bool Decompress(const char* aSource, size_t aSourceLength, char* aDest,
                         size_t aMaxOutputSize, size_t* aOutputSize);
  // The same, but stops after aMaxOutputSize bytes instead of failing.
  static bool DecompressPartial(const char* aSource, size_t aSourceLength, char* aDest,
                                size_t aMaxOutputSize, size_t* aOutputSize);
};

enum class Lz4ContentChecksum : bool { kNo = false, kYes = true };
enum class Lz4StableSource : bool { kNo = false, kYes = true };
enum class Lz4StableDestination : bool { kNo = false, kYes = true };

// Writes one LZ4 frame into a caller's buffer. Every call writes its output at the start of the
// buffer, so each returned span is consumed before the next call.
class Lz4FrameWriter {
 public:
  Lz4FrameWriter(int aCompressionLevel, size_t aMaxChunkSize, Lz4ContentChecksum aChecksum,
                 Lz4StableSource aStableSource);
  ~Lz4FrameWriter();
  Lz4FrameWriter(const Lz4FrameWriter&) = delete;
  Lz4FrameWriter& operator=(const Lz4FrameWriter&) = delete;

  // The write-buffer length that any chunk of at most the maximum chunk size needs.
  size_t RequiredWriteBufferLength() const { return mWriteBufferLength; }

  Lz4Result<std::span<const char>> BeginFrame(std::span<char> aWriteBuffer);
  Lz4Result<std::span<const char>> CompressChunk(std::span<const char> aInput);
  Lz4Result<std::span<const char>> EndFrame();

 private:
  LZ4F_cctx_s* mContext = nullptr;
  int mCompressionLevel;
  bool mContentChecksum;
  bool mStableSource;
  size_t mMaxChunkSize;
  size_t mWriteBufferLength;
  std::span<char> mWriteBuffer;
};

struct Lz4DecompressedChunk {
  size_t mBytesRead = 0;
  size_t mBytesWritten = 0;
  bool mFinished = false;
};

// Reads LZ4 frames chunk by chunk.
class Lz4FrameReader {
 public:
  explicit Lz4FrameReader(Lz4StableDestination aStableDestination);
  ~Lz4FrameReader();
  Lz4FrameReader(const Lz4FrameReader&) = delete;
  Lz4FrameReader& operator=(const Lz4FrameReader&) = delete;

  // Consumes from aSource and writes into aDest as far as either allows; mFinished is set on the
  // chunk that completes the frame.
  Lz4Result<Lz4DecompressedChunk> DecompressChunk(std::span<char> aDest,
                                                  std::span<const char> aSource);

 private:
  LZ4F_dctx_s* mContext = nullptr;
  bool mStableDestination;
};

}  // namespace halvane

#endif  // KELCOM_ENCODING_LZ4_H_

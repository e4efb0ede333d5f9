// GzipReportWriter: streams bytes through deflate into a gzip file, 8192 bytes of output at a
// time, so that a memory report never sits whole in memory. Reference counted, one thread. A
// write error closes the file at once and every later call fails; Finish ends the gzip member
// and closes the file, and the destructor finishes an unfinished stream silently.
#ifndef KELCOM_MEMORY_GZIPREPORTWRITER_H_
#define KELCOM_MEMORY_GZIPREPORTWRITER_H_

#include <stdio.h>
#include <zlib.h>

#include <span>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/memory/JSONWriter.h"

class bqIFile;

namespace halvane {

class GzipReportWriter final {
 public:
  static constexpr size_t kBufferSize = 8192;

  GzipReportWriter() = default;

  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release();

  // Opens aFile for writing ("wb") and sets up a gzip deflate stream; the file's open error is
  // returned as it is, a compressor failure as BQ_ERROR_FAILURE.
  [[nodiscard]] bqresult Init(bqIFile* aFile);
  // The same over an already open stream, which the writer then owns.
  [[nodiscard]] bqresult InitWithStream(FILE* aStream);
  [[nodiscard]] bqresult Write(std::span<const char> aBytes);
  // BQ_ERROR_FAILURE when the writer was never initialised, had already finished or could not
  // write the end of the stream.
  [[nodiscard]] bqresult Finish();

  bool IsInitialized() const { return mInitialized; }
  bool IsFinished() const { return mFinished; }

 private:
  ~GzipReportWriter();
  bool FlushBuffer(size_t aCount);
  [[nodiscard]] bool Deflate(const char* aBytes, size_t aLength);
  void Close();

  uint32_t mRefCnt = 0;
  FILE* mFile = nullptr;
  z_stream mStream = {};
  char mBuffer[kBufferSize];
  // Small pieces are gathered here first: deflate's cost per call dwarfs a short copy.
  char mInput[kBufferSize];
  size_t mInputLength = 0;
  bool mInitialized = false;
  bool mFinished = false;
};

// The JSON writer's sink for report files: forwards every piece to the gzip writer. A failed
// write is remembered by the writer, and Finish reports it.
class GzipWriteSink final : public JSONWriteSink {
 public:
  explicit GzipWriteSink(GzipReportWriter* aWriter) : mWriter(aWriter) {}
  void Write(std::span<const char> aBytes) override {
    // A failure finishes the writer; the finish step turns that into the dump's error.
    (void)mWriter->Write(aBytes);
  }

 private:
  RefPtr<GzipReportWriter> mWriter;
};

}  // namespace halvane

#endif  // KELCOM_MEMORY_GZIPREPORTWRITER_H_

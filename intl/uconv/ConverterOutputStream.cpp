// Encodes 16-bit text onto a byte stream in 4096-byte pieces.
#include <memory>

#include "intl/encoding/Encoding.h"
#include "intl/uconv/UconvComponents.h"
#include "intl/uconv/bqIConverterOutputStream.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIOutputStream.h"

namespace halvane::uconv {

namespace {

using encoding::CoderResult;
using encoding::Encoder;
using encoding::Encoding;

// Turns 16-bit text into bytes through one long-lived encoder and passes them to an output stream
// in pieces. Init picks the encoder and sets the stream; Write encodes into a stack buffer and
// sends each filled piece at once; Flush adds the bytes that end the text; Close flushes, closes
// the stream and drops both members. The null output pointer marks the unopened and closed states
// alike, so Write reports a closed stream before Init as well as after Close, and a later Init can
// reuse the object.
constexpr size_t kWriteBufferSize = 4096;
// Room for the bytes that end a text (ISO-2022-JP's escape back to ASCII).
constexpr size_t kFlushBufferSize = 12;

class ConverterOutputStream final : public bqIConverterOutputStream {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Init(bqIOutputStream* aStream, const char* aCharset) override;
  bqresult Write(uint32_t aCount, const char16_t* aUnits, bool* aSuccess) override;
  bqresult WriteString(const bqAString& aText, bool* aSuccess) override {
    return Write(aText.Length(), aText.Data(), aSuccess);
  }
  bqresult Flush() override;
  bqresult Close() override;

 private:
  ~ConverterOutputStream() = default;
  // Writes aLength bytes; *aSuccess when the stream took them all.
  bqresult WriteBytes(const char* aBytes, uint32_t aLength, bool* aSuccess);

  // Kept across writes, since a stateful encoding such as ISO-2022-JP may leave one write in a
  // shifted state that the next continues from.
  std::unique_ptr<Encoder> mEncoder;
  RefPtr<bqIOutputStream> mOutput;
};

BQ_IMPL_ISUPPORTS(ConverterOutputStream, bqIConverterOutputStream, bqIUnicharOutputStream)

bqresult ConverterOutputStream::Init(bqIOutputStream* aStream, const char* aCharset) {
  const Encoding* encoding =
      aCharset ? Encoding::ForLabelNoReplacement(aCharset) : encoding::UTF_8_ENCODING;
  // Both rejections return before either member changes, so a failed Init leaves an earlier stream
  // and encoder in place.
  if (!encoding || encoding == encoding::UTF_16BE_ENCODING ||
      encoding == encoding::UTF_16LE_ENCODING) {
    return BQ_ERROR_UCONV_NOCONV;
  }
  mEncoder = encoding->NewEncoder();
  mOutput = aStream;
  return BQ_OK;
}

bqresult ConverterOutputStream::WriteBytes(const char* aBytes, uint32_t aLength, bool* aSuccess) {
  uint32_t written = 0;
  bqresult rv = mOutput->Write(aBytes, aLength, &written);
  *aSuccess = BQ_SUCCEEDED(rv) && written == aLength;
  return rv;
}

bqresult ConverterOutputStream::Write(uint32_t aCount, const char16_t* aUnits, bool* aSuccess) {
  *aSuccess = false;
  if (!mOutput) {
    return BQ_BASE_STREAM_CLOSED;
  }
  // With a count of 0 the pointer is not used, so it may be null.
  std::span<const char16_t> src = aCount ? std::span(aUnits, aCount) : std::span<const char16_t>();
  char buffer[kWriteBufferSize];
  for (;;) {
    encoding::EncodeResult result = mEncoder->EncodeFromUtf16(src, buffer, false);
    src = src.subspan(result.mRead);
    bqresult rv = WriteBytes(buffer, uint32_t(result.mWritten), aSuccess);
    // Stops at the first refused or short piece; earlier pieces are already on the stream. A short
    // write can therefore return a success code with *aSuccess false.
    if (!*aSuccess) {
      return rv;
    }
    // Any other result means the buffer filled first, so the loop goes on with the units left in
    // src.
    if (result.mResult == CoderResult::InputEmpty) {
      return BQ_OK;
    }
  }
}

bqresult ConverterOutputStream::Flush() {
  if (!mOutput) {
    return BQ_OK;
  }
  char buffer[kFlushBufferSize];
  encoding::EncodeResult result =
      mEncoder->EncodeFromUtf16(std::span<const char16_t>(), buffer, true);
  if (result.mWritten == 0) {
    return BQ_OK;
  }
  bool success;
  return WriteBytes(buffer, uint32_t(result.mWritten), &success);
}

bqresult ConverterOutputStream::Close() {
  // The ending bytes must go out before the stream closes.
  bqresult first = Flush();
  if (mOutput) {
    bqresult rv = mOutput->Close();
    // The flush error wins over the close error, but the stream is closed in either case.
    if (BQ_SUCCEEDED(first)) {
      first = rv;
    }
  }
  mOutput = nullptr;
  mEncoder = nullptr;
  return first;
}

}  // namespace

bqresult CreateConverterOutputStream(const bqIID& aIID, void** aResult) {
  RefPtr<ConverterOutputStream> stream = new ConverterOutputStream();
  return stream->QueryInterface(aIID, aResult);
}

}  // namespace halvane::uconv

// Print targets over strings and the formatting entry points built on them.
#include "kelcom/strings/bqStringPrintf.h"

#include <string.h>

bool StringPrintTarget::append(const char* aText, size_t aLength) {
  if (aLength == 0) {
    return true;
  }
  if (!mDest.AppendCharsFallible(aText, aLength)) {
    halvane::AbortOnOutOfMemory(size_t(mDest.Length()) + aLength);
  }
  return true;
}

bool WideStringPrintTarget::append(const char* aText, size_t aLength) {
  if (aLength == 0) {
    return true;
  }
  if (!mDest.AppendNarrowTextFallible(aText, aLength)) {
    halvane::AbortOnOutOfMemory((size_t(mDest.Length()) + aLength) * 2);
  }
  return true;
}

void AppendPrintfTextV(bqACString& aDest, const char* aFormat, va_list aArgs) {
  StringPrintTarget target(aDest);
  if (!target.vprint(aFormat, aArgs)) {
    HLV_CRASH("Allocation or other failure in PrintfTarget::print");
  }
}

void AppendPrintfText(bqACString& aDest, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  AppendPrintfTextV(aDest, aFormat, args);
  va_end(args);
}

void AppendPrintfTextV(bqAString& aDest, const char* aFormat, va_list aArgs) {
  WideStringPrintTarget target(aDest);
  if (!target.vprint(aFormat, aArgs)) {
    HLV_CRASH("Allocation or other failure in PrintfTarget::print");
  }
}

void AppendPrintfText(bqAString& aDest, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  AppendPrintfTextV(aDest, aFormat, args);
  va_end(args);
}

namespace {
// The {fmt} output of AppendFormatted: staged in 256-character steps, then copied into the
// destination's buffer, which grows as needed.
class StringFormatWriter {
 public:
  explicit StringFormatWriter(bqACString& aDest) : mDest(aDest), mWritten(aDest.Length()) {
    uint32_t length = aDest.Length();
    if (BQ_FAILED(
            aDest.PrepareWriteBuffer(length, length, ShrinkPolicy::kKeepCapacity, &mCapacity))) {
      halvane::AbortOnOutOfMemory(length);
    }
  }

  void Flush(const char* aText, size_t aLength) {
    uint64_t needed = uint64_t(mWritten) + aLength;
    if (needed > mCapacity) {
      if (needed > bqACString::kMax ||
          BQ_FAILED(mDest.PrepareWriteBuffer(needed, mWritten, ShrinkPolicy::kKeepCapacity,
                                             &mCapacity))) {
        halvane::AbortOnOutOfMemory(size_t(needed));
      }
    }
    memcpy(mDest.BulkWriteData() + mWritten, aText, aLength);
    mWritten += uint32_t(aLength);
  }

  void Finish() { mDest.FinishWrite(mWritten); }

 private:
  bqACString& mDest;
  uint32_t mWritten;
  uint32_t mCapacity = 0;
};

class StagingBuffer final : public fmt::detail::buffer<char> {
 public:
  explicit StagingBuffer(StringFormatWriter& aWriter)
      : fmt::detail::buffer<char>(mStorage, 0, sizeof(mStorage)), mWriter(aWriter) {}
  void FlushAll() {
    mWriter.Flush(mStorage, size());
    clear();
  }

 protected:
  void grow(size_t) override { FlushAll(); }

 private:
  StringFormatWriter& mWriter;
  char mStorage[256];
};
}  // namespace

void AppendFormatted(bqACString& aDest, fmt::string_view aFormat, fmt::format_args aArgs) {
  StringFormatWriter writer(aDest);
  StagingBuffer staging(writer);
  fmt::detail::vformat_to(staging, aFormat, aArgs);
  staging.FlushAll();
  writer.Finish();
}

FormattedCString::FormattedCString(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  AppendPrintfTextV(*this, aFormat, args);
  va_end(args);
}

namespace {
template <size_t N>
size_t PrintfIntoBuffer(char (&aBuffer)[N], const char* aFormat, va_list aArgs) {
  halvane::FixedBufferPrintfTarget target(aBuffer, N);
  target.vprint(aFormat, aArgs);
  size_t emitted = target.emitted();
  aBuffer[emitted < N - 1 ? emitted : N - 1] = 0;
  return emitted;
}
}  // namespace

size_t PrintfIntoFixedBuffer(char (&aBuffer)[64], const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  size_t emitted = PrintfIntoBuffer(aBuffer, aFormat, args);
  va_end(args);
  return emitted;
}

size_t SprintfIntoBuffer32(char (&aBuffer)[32], const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  size_t emitted = PrintfIntoBuffer(aBuffer, aFormat, args);
  va_end(args);
  return emitted;
}

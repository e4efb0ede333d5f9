// Print targets over strings and the formatting entry points built on them.
#include "kelcom/strings/bqStringPrintf.h"

#include <string.h>

// Turns formatted text into string appends by two routes. The printf entry points wrap the
// destination in a print target, whose append grows the string with each piece the print engine
// hands over. The {fmt} route stages characters in a 256-unit buffer and flushes them straight
// into the destination's storage, so the string's length and terminator are right again only after
// the last flush and Finish. The fixed-buffer functions bypass strings and write into the caller's
// array.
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
  // Each byte becomes one 16-bit unit, so the size reported on failure is the unit count times
  // two, in bytes.
  if (!mDest.AppendNarrowTextFallible(aText, aLength)) {
    halvane::AbortOnOutOfMemory((size_t(mDest.Length()) + aLength) * 2);
  }
  return true;
}

void AppendPrintfTextV(bqACString& aDest, const char* aFormat, va_list aArgs) {
  StringPrintTarget target(aDest);
  // The target's append returns only true, so a false result here comes from the print engine
  // itself.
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
template <typename T>
class StringFormatWriter {
 public:
  // Opening with the current length as both capacity and prefix keeps the existing text; an empty
  // destination gives capacity 0 and gets its room at the first flush.
  explicit StringFormatWriter(bqTSubstring<T>& aDest) : mDest(aDest), mWritten(aDest.Length()) {
    uint32_t length = aDest.Length();
    if (BQ_FAILED(
            aDest.PrepareWriteBuffer(length, length, ShrinkPolicy::kKeepCapacity, &mCapacity))) {
      halvane::AbortOnOutOfMemory(size_t(length) * sizeof(T));
    }
  }

  // The sum is 64-bit, so a total past 32 bits reaches the kMax test unwrapped. Passing mWritten
  // as the prefix carries over what earlier flushes wrote, which the destination's own length does
  // not count yet.
  void Flush(const T* aText, size_t aLength) {
    uint64_t needed = uint64_t(mWritten) + aLength;
    if (needed > mCapacity) {
      if (needed > bqTSubstring<T>::kMax ||
          BQ_FAILED(mDest.PrepareWriteBuffer(needed, mWritten, ShrinkPolicy::kKeepCapacity,
                                             &mCapacity))) {
        halvane::AbortOnOutOfMemory(size_t(needed));
      }
    }
    if (aLength) {
      memcpy(mDest.BulkWriteData() + mWritten, aText, aLength * sizeof(T));
    }
    mWritten += uint32_t(aLength);
  }

  void Finish() { mDest.FinishWrite(mWritten); }

 private:
  bqTSubstring<T>& mDest;
  uint32_t mWritten;
  uint32_t mCapacity = 0;
};

template <typename T>
class StagingBuffer final : public fmt::detail::buffer<T> {
 public:
  explicit StagingBuffer(StringFormatWriter<T>& aWriter)
      : fmt::detail::buffer<T>(mStorage, 0, 256), mWriter(aWriter) {}
  void FlushAll() {
    mWriter.Flush(mStorage, this->size());
    this->clear();
  }

 protected:
  // Room is made by emptying the 256 slots instead of enlarging them, so longer output goes on in
  // pieces: 600 characters take at least three flushes.
  void grow(size_t) override { FlushAll(); }

 private:
  StringFormatWriter<T>& mWriter;
  T mStorage[256];
};

template <typename T, typename Args>
void AppendFormattedImpl(bqTSubstring<T>& aDest, fmt::basic_string_view<T> aFormat, Args aArgs) {
  StringFormatWriter<T> writer(aDest);
  StagingBuffer<T> staging(writer);
  fmt::detail::vformat_to<T>(staging, aFormat, aArgs);
  staging.FlushAll();
  writer.Finish();
}
}  // namespace

void AppendFormatted(bqACString& aDest, fmt::string_view aFormat, fmt::format_args aArgs) {
  AppendFormattedImpl<char>(aDest, aFormat, aArgs);
}

void AppendFormatted(bqAString& aDest, fmt::basic_string_view<char16_t> aFormat,
                     WideFormatArgs aArgs) {
  AppendFormattedImpl<char16_t>(aDest, aFormat, aArgs);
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
  // With N = 32, 40 emitted bytes end at index 31 and the caller gets 40, so a result of N or more
  // tells of cut text.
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

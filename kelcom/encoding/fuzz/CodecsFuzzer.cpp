// Feeds arbitrary bytes to the decoders of outside text: the first byte picks one, the rest is
// its input. Every decoder must answer with a result (never read past its input or crash), and
// where an encoder exists, what it encodes must decode back to itself.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/Lz4.h"
#include "kelcom/encoding/SnappyFrameStreams.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/encoding/bqLinebreakConverter.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/strings/bqString.h"

namespace {

// Runs one decoder family per fuzz input and turns a broken property into a crash.
// LLVMFuzzerTestOneInput strips the selector byte and dispatches to a Fuzz function, which works
// only on local buffers, so one input does not affect the next through them. A decoder that merely
// rejects its input is a normal outcome; Check aborts when a promised relation fails, since
// libFuzzer notices crashes and not return values.
void Check(bool aHolds) {
  if (!aHolds) abort();
}

void FuzzBase64(const char* aData, size_t aSize) {
  bqCString text;
  text.AssignChars(aData, aSize);
  bqCString binary;
  // The round trip compares bytes and not texts, so the encoder need not reproduce the spelling of
  // the input.
  if (BQ_SUCCEEDED(Base64Decode(text, binary))) {
    bqCString again;
    Check(BQ_SUCCEEDED(Base64Encode(binary, again)));
    bqCString back;
    Check(BQ_SUCCEEDED(Base64Decode(again, back)) && back.EqualsString(binary));
  }
  bqTArray<uint8_t> bytes;
  (void)Base64URLDecode(text, Base64URLDecodePaddingPolicy::IgnorePadding, bytes);
}

void FuzzEscapes(const char* aData, size_t aSize) {
  bqCString unescaped;
  (void)UnescapeURL(aData, aSize, 0, unescaped);
  bqCString escaped;
  Check(EscapeURLChars(aData, aSize, ESCAPE_URL_FORCED | ESCAPE_URL_ALWAYS_COPY, escaped) || aSize == 0);
  // UnescapeInPlace gets only a pointer, so it needs a writable copy with a terminator. Its result
  // may not outgrow the input: "%41" shrinks from three characters to one.
  std::vector<char> copy(aData, aData + aSize);
  copy.push_back('\0');
  const int32_t length = UnescapeInPlace(copy.data());
  Check(length >= 0 && size_t(length) <= aSize);
  bqCString html;
  bqCString source;
  source.AssignChars(aData, aSize);
  EscapeHTMLInto(source, html);
}

void FuzzLineBreaks(const char* aData, size_t aSize) {
  // With no bytes there is no selector, and aSize - 1 would become -1, which is kLinebreakMeasure.
  if (aSize == 0 || aSize > 0x7FFFFFF) return;
  // One byte yields both types: 16 gives 16 % 7 = 2 (kContent) and 1 + 16 / 7 % 6 = 3 (kNet). The
  // destination starts at 1 because kAny is valid as a source only.
  const auto from = LinebreakType(uint8_t(aData[0]) % 7);
  const auto to = LinebreakType(1 + uint8_t(aData[0]) / 7 % 6);
  int32_t length = 0;
  char* converted = ConvertLineBreaks8(aData + 1, from, to, int32_t(aSize - 1), &length);
  if (converted) {
    Check(length >= 0);
    free(converted);
  }
  // An odd last byte is dropped and one zero unit added: seven bytes give three units and a
  // terminator. The memcpy avoids reading char16_t from an odd address.
  std::vector<char16_t> wide((aSize - 1) / 2 + 1, u'\0');
  if (aSize > 2) memcpy(wide.data(), aData + 1, (wide.size() - 1) * 2);
  char16_t* converted16 = ConvertLineBreaks16(wide.data(), from, to, int32_t(wide.size() - 1), &length);
  free(converted16);
}

void FuzzSnappyFrames(const char* aData, size_t aSize) {
  bqCOMPtr<bqIInputStream> source;
  if (BQ_FAILED(
          BQ_NewByteInputStream(getter_AddRefs(source), aData, aSize, bqAssignmentType::Depend))) {
    return;
  }
  RefPtr<halvane::SnappyFrameInputStream> frames = new halvane::SnappyFrameInputStream(source);
  char buffer[4096];
  // The cap limits a run to 4096 reads of 4096 bytes, 16 MiB, however far the input expands.
  for (int i = 0; i < 4096; ++i) {
    uint32_t read = 0;
    if (BQ_FAILED(frames->Read(buffer, sizeof(buffer), &read)) || read == 0) break;
  }
  (void)frames->Close();
}

void FuzzLz4(const char* aData, size_t aSize) {
  std::vector<char> out(1 << 16);
  size_t produced = 0;
  if (halvane::Lz4Block::Decompress(aData, aSize, out.data(), out.size(), &produced)) {
    Check(produced <= out.size());
  }
  halvane::Lz4FrameReader reader(halvane::Lz4StableDestination::kNo);
  std::span<const char> rest(aData, aSize);
  for (int i = 0; i < 256 && !rest.empty(); ++i) {
    auto chunk = reader.DecompressChunk(out, rest);
    if (chunk.isErr() || chunk.Value().mFinished) break;
    // A round that neither reads nor writes would repeat unchanged.
    if (chunk.Value().mBytesRead == 0 && chunk.Value().mBytesWritten == 0) break;
    rest = rest.subspan(std::min(chunk.Value().mBytesRead, rest.size()));
  }
}

void FuzzNumbers(const char* aData, size_t aSize) {
  bqCString narrow;
  narrow.AssignChars(aData, aSize);
  bqString wide;
  // Going through uint8_t prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < aSize; ++i) wide.AppendChar(char16_t(uint8_t(aData[i])));
  bqresult narrowResult, wideResult;
  // The two widths read the same text the same way.
  const int32_t a = narrow.ParseInteger(&narrowResult);
  const int32_t b = wide.ParseInteger(&wideResult);
  Check(narrowResult == wideResult && (BQ_FAILED(narrowResult) || a == b));
  (void)narrow.ParseInteger64(&narrowResult, 16);
  (void)narrow.ParseUnsignedInteger64(&narrowResult, 8);
  const double x = narrow.ParseDouble(&narrowResult);
  const double y = wide.ParseDouble(&wideResult);
  // NaN differs from itself, so two NaN results need their own test to count as equal.
  Check(narrowResult == wideResult && (BQ_FAILED(narrowResult) || x == y || (x != x && y != y)));
  (void)narrow.ParseFloatAllowingTrailingJunk(&narrowResult);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  const char* data = reinterpret_cast<const char*>(aData) + 1;
  const size_t size = aSize - 1;
  switch (aData[0] % 6) {
    case 0:
      FuzzBase64(data, size);
      break;
    case 1:
      FuzzEscapes(data, size);
      break;
    case 2:
      FuzzLineBreaks(data, size);
      break;
    case 3:
      FuzzSnappyFrames(data, size);
      break;
    case 4:
      FuzzLz4(data, size);
      break;
    default:
      FuzzNumbers(data, size);
      break;
  }
  return 0;
}

// Decoding 1 MB of legacy text with our decoders and with ICU's ucnv_toUChars on the same bytes;
// domain_to_ascii on 10,000 hosts against uidna_nameToASCII_UTF8 with the same options.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>

#include <string>
#include <vector>

#include "intl/encoding/Encoding.h"
#include "intl/idna/DomainNames.h"
#include "kelcom/strings/bqString.h"

using namespace halvane::encoding;

namespace {

// Counts UTF-16 units, not bytes. SampleText adds whole paragraphs of 58 units (13 of opening tag,
// 40 characters, 5 of closing tag and newline), so it stops at 18,079 paragraphs, or 1,048,582
// units.
constexpr size_t kTextSize = 1 << 20;

// Text of the kind the encoding serves: ASCII markup with runs of its script.
std::u16string SampleText(char16_t aFirst, char16_t aCount) {
  std::u16string text;
  // A fixed seed gives the same text in each run, so results can be compared between runs.
  uint32_t seed = 7;
  while (text.size() < kTextSize) {
    text += u"<p class=\"x\">";
    for (int i = 0; i < 40; i++) {
      // The multiplication is meant to wrap at 32 bits, which is well defined for an unsigned
      // type. The next line takes the upper half because the low bits of such a generator repeat
      // after short periods.
      seed = seed * 1103515245 + 12345;
      text += char16_t(aFirst + (seed >> 16) % aCount);
    }
    text += u"</p>\n";
  }
  return text;
}

// The output buffer is sized on the assumption that the encoding can represent each character, so
// the ranges passed to SampleText have to fit the encoding. The string is then cut to the bytes
// really written.
std::string EncodeAs(const Encoding* aEncoding, const std::u16string& aText) {
  std::unique_ptr<Encoder> encoder = aEncoding->NewEncoder();
  std::string out(*encoder->MaxBufferLengthFromUtf16IfNoUnmappables(aText.size()), '\0');
  EncodeResult r = encoder->EncodeFromUtf16(aText, std::span(out.data(), out.size()), true);
  out.resize(r.mWritten);
  return out;
}

struct Sample {
  const Encoding* encoding;
  const char* icuName;
  std::string bytes;
};

// The samples are built once, on the first call, and the callers fetch theirs before their timing
// loop, so text generation and encoding are not measured. The index must be 0 to 3.
const Sample& GetSample(int aWhich) {
  static const Sample samples[] = {
      {WINDOWS_1252_ENCODING, "windows-1252",
       EncodeAs(WINDOWS_1252_ENCODING, SampleText(0xC0, 0x3F))},
      {SHIFT_JIS_ENCODING, "Shift_JIS", EncodeAs(SHIFT_JIS_ENCODING, SampleText(0x3041, 0x50))},
      {GB18030_ENCODING, "gb18030", EncodeAs(GB18030_ENCODING, SampleText(0x4E00, 0x1000))},
      {UTF_8_ENCODING, "UTF-8",
       EncodeAs(UTF_8_ENCODING, SampleText(0x3B1, 0x18) + SampleText(0x4E00, 0x100))},
  };
  return samples[aWhich];
}

void BM_OurDecoder(benchmark::State& aState) {
  const Sample& sample = GetSample(int(aState.range(0)));
  // In these encodings a byte yields at most one UTF-16 unit, so the byte count bounds the output.
  std::vector<char16_t> out(sample.bytes.size() + 64);
  for (auto _ : aState) {
    // Each iteration decodes with a new decoder, so its creation is part of the time. The ICU side
    // reuses one converter, which ucnv_toUChars resets itself at the start of a call.
    std::unique_ptr<Decoder> decoder = sample.encoding->NewDecoderWithoutBomHandling();
    DecodeResult r = decoder->DecodeToUtf16(
        std::span(reinterpret_cast<const uint8_t*>(sample.bytes.data()), sample.bytes.size()), out,
        true);
    benchmark::DoNotOptimize(r.mWritten);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(sample.bytes.size()));
  aState.SetLabel(sample.icuName);
}

void BM_IcuToUChars(benchmark::State& aState) {
  const Sample& sample = GetSample(int(aState.range(0)));
  std::vector<UChar> out(sample.bytes.size() + 64);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(sample.icuName, &status);
  for (auto _ : aState) {
    // ICU functions return at once when the status already holds a failure, so a leftover error
    // would turn later iterations into empty calls.
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(converter, out.data(), int32_t(out.size()), sample.bytes.data(),
                              int32_t(sample.bytes.size()), &status);
    benchmark::DoNotOptimize(n);
  }
  ucnv_close(converter);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(sample.bytes.size()));
  aState.SetLabel(sample.icuName);
}

// DenseRange includes both ends, so the arguments 0 to 3 select the four samples.
BENCHMARK(BM_OurDecoder)->DenseRange(0, 3);
BENCHMARK(BM_IcuToUChars)->DenseRange(0, 3);

const std::vector<std::string>& Hosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> list;
    // The second shape is split into two literals because a hex escape takes in as many hex digits
    // as follow, and the "c" of "cher" would join \xBC.
    const char* shapes[] = {"www.example%d.com",
                            "B\xC3\xBC"
                            "cher%d.de",
                            "mail%d.EXAMPLE.org", "\xE4\xBE\x8B%d.\xE6\xB5\x8B\xE8\xAF\x95",
                            "xn--bcher-kva%d.ch"};
    char buffer[64];
    for (int i = 0; i < 10000; i++) {
      // Each shape gets 2,000 hosts with differing numbers: i = 7 picks shape 2 and gives
      // "mail7.EXAMPLE.org".
      snprintf(buffer, sizeof(buffer), shapes[i % 5], i);
      list.push_back(buffer);
    }
    return list;
  }();
  return hosts;
}

void BM_DomainToAscii(benchmark::State& aState) {
  std::vector<bqCString> hosts;
  // The hosts are converted to the engine's string type before timing, so only domain_to_ascii is
  // measured.
  for (const std::string& host : Hosts()) {
    hosts.emplace_back();
    hosts.back().AssignChars(host.data(), host.size());
  }
  bqCString out;
  for (auto _ : aState) {
    for (const bqCString& host : hosts) {
      bqresult rv = domain_to_ascii(&host, false, &out);
      benchmark::DoNotOptimize(rv);
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(hosts.size()));
}

void BM_IcuNameToAscii(benchmark::State& aState) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  char out[256];
  for (auto _ : aState) {
    for (const std::string& host : Hosts()) {
      // The initializer sets the structure's size field, which ICU checks before it fills the
      // structure in. Faults in a name are reported here, while the status is for failures of the
      // call itself.
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), int32_t(host.size()), out,
                                         int32_t(sizeof(out)), &info, &status);
      benchmark::DoNotOptimize(n);
    }
  }
  uidna_close(idna);
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(Hosts().size()));
}

BENCHMARK(BM_DomainToAscii);
BENCHMARK(BM_IcuNameToAscii);

}  // namespace

// Shared pieces of the converter tests: bodies compressed by the libraries themselves, the
// chunkings a body is fed in, and a fixture with preferences and a recording telemetry seam.
#ifndef VAZAZAR_CONVERTERS_TESTS_CONVERTERTESTSUPPORT_H_
#define VAZAZAR_CONVERTERS_TESTS_CONVERTERTESTSUPPORT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/converters/ConverterNeighbours.h"
#include "vazazar/converters/bqIStreamConverter.h"

namespace convertertest {

std::string Gzip(const std::string& aPlain);
std::string ZlibDeflate(const std::string& aPlain);
std::string RawDeflate(const std::string& aPlain);
std::string Brotli(const std::string& aPlain);
std::string Zstd(const std::string& aPlain, const std::string& aDictionary = {});
// Compressible text of aLength bytes that does not repeat too soon.
std::string SampleText(size_t aLength, uint32_t aSeed = 1);

enum class Chunking { kWhole, kOneByte, kRandom };
// The chunk lengths a body of aLength bytes is fed in.
std::vector<uint32_t> ChunkLengths(size_t aLength, Chunking aChunking, uint32_t aSeed = 7);

// Preferences with their defaults, a main thread, and telemetry events recorded into mEvents
// as "error_type@top_level_site".
class ConverterTest : public requesttest::RequestTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Feeds aBody through aConverter (already set up with its listener) in the given chunks,
  // stopping at the first failure; the stop carries aStopStatus. The first failure is returned.
  bqresult Feed(bqIStreamListener* aConverter, bqIRequest* aRequest, const std::string& aBody,
                const std::vector<uint32_t>& aChunks, bqresult aStopStatus = BQ_OK);

  static std::vector<std::string> sEvents;
  static std::vector<uint8_t> sDictionary;
  static bool sHasDictionary;
  std::vector<std::string> mRequestLog;
  std::optional<halvane::AutoSeamOverride<halvane::net::ConverterHooks>> mHooks;
};

}  // namespace convertertest

#endif  // VAZAZAR_CONVERTERS_TESTS_CONVERTERTESTSUPPORT_H_

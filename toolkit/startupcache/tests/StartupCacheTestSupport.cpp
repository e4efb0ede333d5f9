/*
 * Builds the exact bytes of a start-up cache file, so that a test can seed one or compare one with
 * what the cache wrote. BuildCacheFile compresses each plain blob with ExpectedFrame and hands the
 * frames, with the plain sizes beside them, to BuildRawCacheFile, which lays out magic, index
 * length, index and data in that order. A test that needs unusual frames or sizes can call the raw
 * builder itself.
 */
#include "toolkit/startupcache/tests/StartupCacheTestSupport.h"

#include <lz4frame.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace halvane::testing {

BQ_IMPL_ISUPPORTS(ManualTimer, bqITimer)

namespace {

// Lowest byte first on any host: 0x01020304 goes out as 04 03 02 01.
void Put32(std::string& aOut, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut.push_back(char(aValue >> (8 * i)));
}

}  // namespace

std::string ExpectedFrame(const std::string& aBlob) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max256KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.compressionLevel = 6;
  LZ4F_cctx* context = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&context, LZ4F_VERSION)));
  std::string out;
  // One buffer serves every call: the bound covers a 16384-byte update, and each call's output is
  // appended before the next overwrites it.
  std::vector<char> buffer(LZ4F_compressBound(16384, &prefs) + LZ4F_HEADER_SIZE_MAX);
  size_t n = LZ4F_compressBegin(context, buffer.data(), buffer.size(), &prefs);
  out.append(buffer.data(), n);
  LZ4F_compressOptions_t options{};
  // Promises LZ4 that the input stays in place until the frame ends, so linked blocks may refer
  // back to aBlob without a copy.
  options.stableSrc = 1;
  for (size_t done = 0; done < aBlob.size(); done += 16384) {
    const size_t piece = std::min<size_t>(16384, aBlob.size() - done);
    n = LZ4F_compressUpdate(context, buffer.data(), buffer.size(), aBlob.data() + done, piece,
                            &options);
    EXPECT_FALSE(LZ4F_isError(n));
    out.append(buffer.data(), n);
  }
  n = LZ4F_compressEnd(context, buffer.data(), buffer.size(), &options);
  out.append(buffer.data(), n);
  LZ4F_freeCompressionContext(context);
  return out;
}

std::string BuildRawCacheFile(const std::vector<FileEntry>& aFramedEntries,
                              const std::vector<uint32_t>& aSizes) {
  std::string index;
  std::string data;
  for (size_t i = 0; i < aFramedEntries.size(); ++i) {
    // Offsets count from the start of the data section, not of the file: frames of 50 and 70 bytes
    // get offsets 0 and 50.
    Put32(index, uint32_t(data.size()));
    Put32(index, uint32_t(aFramedEntries[i].mBlob.size()));
    Put32(index, aSizes[i]);
    index.push_back(char(aFramedEntries[i].mKey.size()));
    index.push_back(char(aFramedEntries[i].mKey.size() >> 8));
    index += aFramedEntries[i].mKey;
    data += aFramedEntries[i].mBlob;
  }
  std::string file(kStartupCacheMagic, kStartupCacheMagicLength);
  Put32(file, uint32_t(index.size()));
  return file + index + data;
}

std::string BuildCacheFile(const std::vector<FileEntry>& aEntries) {
  std::vector<FileEntry> framed;
  std::vector<uint32_t> sizes;
  for (const FileEntry& entry : aEntries) {
    framed.push_back({entry.mKey, ExpectedFrame(entry.mBlob)});
    sizes.push_back(uint32_t(entry.mBlob.size()));
  }
  return BuildRawCacheFile(framed, sizes);
}

std::string ReadWholeFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& aPath) {
  struct stat info;
  return stat(aPath.c_str(), &info) == 0;
}

}  // namespace halvane::testing

/*
 * Reads whole gzip files through zlib and parses JSON with jsoncpp in its strict mode, reporting
 * failure by return value.
 */
#include "kelcom/memory/tests/MemoryTestSupport.h"

#include <zlib.h>

#include <memory>

namespace halvane::testing {

bool ReadGzipFile(const std::string& aPath, std::string* aText) {
  gzFile file = gzopen(aPath.c_str(), "rb");
  if (!file) {
    return false;
  }
  aText->clear();
  char buffer[4096];
  int read;
  while ((read = gzread(file, buffer, sizeof(buffer))) > 0) {
    aText->append(buffer, size_t(read));
  }
  // A zero from gzread can also mean a file cut short, so the stream's error decides too; it must
  // be read before gzclose frees the stream.
  int error = Z_OK;
  gzerror(file, &error);
  gzclose(file);
  return read == 0 && (error == Z_OK || error == Z_STREAM_END);
}

bool ParseJson(const std::string& aText, Json::Value* aValue, std::string* aError) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string error;
  const bool ok = reader->parse(aText.data(), aText.data() + aText.size(), aValue, &error);
  if (aError) {
    *aError = error;
  }
  return ok;
}

}  // namespace halvane::testing

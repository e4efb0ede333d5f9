// Forged IPC records of standard URLs: each is refused (leaving an empty object) or gives a URL
// whose segments pass the consistency check.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vazazar/base/bqStandardURL.h"
#include "vazazar/base/fuzz/FuzzSupport.h"

namespace {

// Reads the fields of the record from the input, a bounded cursor over the bytes.
struct Reader {
  const uint8_t* mData;
  size_t mLeft;
  uint32_t Next32() {
    uint32_t value = 0;
    const size_t n = mLeft < 4 ? mLeft : 4;
    memcpy(&value, mData, n);
    mData += n;
    mLeft -= n;
    return value;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!halvane::net::fuzzing::StartOnce() || aSize > 8192) {
    return 0;
  }
  Reader reader{aData, aSize};
  StandardURLParams params;
  StandardURLSegment* const segments[] = {&params.mScheme,    &params.mAuthority, &params.mUsername,
                                          &params.mPassword,  &params.mHost,      &params.mPath,
                                          &params.mFilePath,  &params.mDirectory, &params.mBaseName,
                                          &params.mExtension, &params.mQuery,     &params.mRef};
  for (StandardURLSegment* segment : segments) {
    segment->mPosition = reader.Next32() & 0xFF;
    segment->mLength = int32_t(reader.Next32() & 0xFF) - 2;
  }
  params.mURLType = reader.Next32();
  params.mPort = int32_t(reader.Next32());
  params.mDefaultPort = int32_t(reader.Next32());
  params.mSupportsFileURL = reader.Next32() & 1;
  params.mSpec.AssignChars(reinterpret_cast<const char*>(reader.mData), reader.mLeft);
  RefPtr<bqStandardURL> url = new bqStandardURL(false);
  if (url->InitFromParams(params)) {
    url->SanityCheck();
  } else {
    bqCString spec;
    (void)url->GetSpec(spec);  // never fails
    if (!spec.IsEmpty()) {
      halvane::CrashWithReason("a refused record left a spec behind");
    }
  }
  return 0;
}

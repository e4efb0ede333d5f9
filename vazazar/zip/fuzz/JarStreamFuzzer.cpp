// Feeds arbitrary bytes to the reader component as an archive in memory: the root listing, every
// entry (and implied directory) read as a stream to its end, and a nested "inner.zip" opened.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqIInputStream.h"
#include "vazazar/zip/bqJAR.h"

namespace {

// Nested archives are inflated whole: keep that to damaged sizes this small.
constexpr uint32_t kMaxNestedEntry = 1u << 20;

void Drain(bqIInputStream* aStream) {
  char buffer[997];
  uint64_t total = 0;
  uint64_t available = 0;
  (void)aStream->Available(&available);
  for (;;) {
    uint32_t got = 0;
    if (BQ_FAILED(aStream->Read(buffer, sizeof(buffer), &got)) || got == 0 ||
        (total += got) > (64u << 20)) {
      break;
    }
  }
}

void Stream(bqJAR* aJar, const bqCString& aName) {
  RefPtr<bqIInputStream> stream;
  if (BQ_SUCCEEDED(aJar->GetInputStream(aName, getter_AddRefs(stream)))) {
    Drain(stream);
  }
}

void StreamEverything(bqJAR* aJar) {
  Stream(aJar, bqCString());
  RefPtr<bqIUTF8StringEnumerator> names;
  if (BQ_FAILED(aJar->FindEntries(bqCString(), getter_AddRefs(names)))) {
    return;
  }
  bool more = false;
  while (BQ_SUCCEEDED(names->HasMore(&more)) && more) {
    bqCString name;
    if (BQ_FAILED(names->GetNext(name))) {
      break;
    }
    Stream(aJar, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  SetZipMaxNestedEntrySize(kMaxNestedEntry);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > (16u << 20)) {
    return 0;
  }
  // An exact-size copy, so that any read past the end is caught.
  uint8_t* copy = static_cast<uint8_t*>(malloc(aSize ? aSize : 1));
  if (aSize) {
    memcpy(copy, aData, aSize);
  }
  {
    RefPtr<bqJAR> jar = new bqJAR();
    if (BQ_SUCCEEDED(jar->OpenMemory(copy, uint32_t(aSize)))) {
      StreamEverything(jar);
      RefPtr<bqJAR> inner = new bqJAR();
      if (BQ_SUCCEEDED(inner->OpenInner(jar, bqCString("inner.zip")))) {
        StreamEverything(inner);
      }
    }
  }
  free(copy);
  return 0;
}

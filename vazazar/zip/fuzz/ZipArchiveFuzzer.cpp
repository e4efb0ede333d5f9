// Feeds arbitrary bytes to the zip reader as an archive held in memory: the index is built, every
// entry is looked up, read and CRC-checked, and a nested "inner.zip" is opened as well.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "vazazar/zip/bqZipArchive.h"

namespace {

// Whole-entry reads allocate the declared size; keep those to damaged sizes this small.
constexpr uint32_t kMaxWholeEntry = 1u << 20;

void ReadEntry(bqZipArchive* aZip, const std::string& aName) {
  bqZipItem* item = aZip->GetItem(aName.c_str());
  if (!item) {
    return;
  }
  (void)item->LastModTime();
  (void)item->Mode();
  (void)aZip->GetDataOffset(item);
  (void)aZip->GetData(item);
  if (item->RealSize() <= kMaxWholeEntry) {
    bqZipItemPtr entry(aZip, aName.c_str(), true);
    if (entry.Buffer() && entry.Length()) {
      volatile uint8_t last = entry.Buffer()[entry.Length() - 1];
      (void)last;
    }
  }
  uint8_t block[4096];
  bqZipCursor cursor(item, aZip, block, sizeof(block), true);
  uint32_t count = 0;
  uint64_t total = 0;
  while (cursor.Copy(&count) && count > 0 && total < (64u << 20)) {
    total += count;
  }
}

void Walk(bqZipArchive* aZip, int aDepth) {
  bqZipFind* find = nullptr;
  if (aZip->FindInit(nullptr, &find) == BQ_OK) {
    const char* name;
    uint16_t length;
    while (find->FindNext(&name, &length) == BQ_OK) {
      ReadEntry(aZip, std::string(name, length));
    }
    delete find;
  }
  bqZipFind* pattern = nullptr;
  if (aZip->FindInit("*/*.txt", &pattern) == BQ_OK) {
    const char* name;
    uint16_t length;
    while (pattern->FindNext(&name, &length) == BQ_OK) {
    }
    delete pattern;
  }
  (void)aZip->Test("");
  if (aDepth > 0) {
    return;
  }
  bqZipItem* inner = aZip->GetItem("inner.zip");
  if (inner && inner->RealSize() <= kMaxWholeEntry) {
    RefPtr<bqZipHandle> nested;
    if (BQ_SUCCEEDED(bqZipHandle::Init(aZip, "inner.zip", getter_AddRefs(nested)))) {
      RefPtr<bqZipArchive> innerZip = bqZipArchive::OpenArchive(nested, nullptr, false);
      if (innerZip) {
        Walk(innerZip, aDepth + 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader logs through its module, which needs the log manager.
  halvane::LogModuleManager::Init(0, nullptr);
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
    RefPtr<bqZipHandle> handle;
    if (BQ_SUCCEEDED(bqZipHandle::Init(copy, uint32_t(aSize), getter_AddRefs(handle)))) {
      for (bool omnijar : {false, true}) {
        RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(handle, nullptr, omnijar);
        if (zip) {
          Walk(zip, 0);
        }
      }
    }
  }
  free(copy);
  return 0;
}

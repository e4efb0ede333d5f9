#include "kelcom/components/ComponentsHooks.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/services/ServicesHooks.h"

namespace halvane::components {

namespace {

uint32_t DefaultProcessType() { return GetServicesHooks().currentProcessType(); }
bool NotBackgroundTask() { return false; }
bool NoDirectory(const char*, bqAString&) { return false; }
bqresult NoURIs(const bqACString&, bqISupports**) { return BQ_ERROR_NOT_AVAILABLE; }
void NoManifestValues(ManifestValues*) {}
bool NoChromeRegistry() { return false; }
void IgnoreChromeDirective(ChromeDirective, const ManifestContext&, int, char* const*, int) {}

bqISupports* NewSupportsCString(const bqACString& aText) {
  RefPtr<bqSupportsCString> object = new bqSupportsCString();
  if (BQ_FAILED(object->SetData(aText))) {
    return nullptr;
  }
  return static_cast<bqISupportsCString*>(object.forget());
}

bool ReadSupportsCString(bqISupports* aObject, bqACString& aText) {
  RefPtr<bqISupportsCString> text;
  if (!aObject || BQ_FAILED(CallQueryInterface(aObject, getter_AddRefs(text)))) {
    return false;
  }
  return BQ_SUCCEEDED(text->GetData(aText));
}

// One dot-separated part of a version: number, string, number, rest.
struct VersionPart {
  int32_t mNumA = 0;
  const char* mStrB = nullptr;  // null: none, which sorts after every string
  size_t mStrBLength = 0;
  int32_t mNumC = 0;
  const char* mExtraD = nullptr;
  size_t mExtraDLength = 0;
};

int32_t ParseNumber(const char*& aText, const char* aEnd) {
  int64_t value = 0;
  bool negative = false;
  if (aText < aEnd && (*aText == '-' || *aText == '+')) {
    negative = *aText == '-';
    ++aText;
  }
  while (aText < aEnd && *aText >= '0' && *aText <= '9') {
    value = value * 10 + (*aText - '0');
    if (value > INT32_MAX) {
      value = INT32_MAX;
    }
    ++aText;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// Parses [aText, aEnd) and returns the start of the next part.
const char* ParsePart(const char* aText, VersionPart& aPart) {
  aPart = VersionPart();
  if (!aText || !*aText) {
    return aText;
  }
  const char* end = strchr(aText, '.');
  const char* next = end ? end + 1 : aText + strlen(aText);
  if (!end) {
    end = next;
  }
  if (end - aText == 1 && *aText == '*') {
    aPart.mNumA = INT32_MAX;
    return next;
  }
  const char* p = aText;
  aPart.mNumA = ParseNumber(p, end);
  if (p < end && *p == '+') {
    // "1+" is "2pre".
    ++aPart.mNumA;
    aPart.mStrB = "pre";
    aPart.mStrBLength = 3;
    return next;
  }
  if (p < end) {
    const char* s = p;
    while (p < end && !(*p >= '0' && *p <= '9') && *p != '+' && *p != '-') {
      ++p;
    }
    aPart.mStrB = s;
    aPart.mStrBLength = size_t(p - s);
    if (p < end) {
      aPart.mNumC = ParseNumber(p, end);
      if (p < end) {
        aPart.mExtraD = p;
        aPart.mExtraDLength = size_t(end - p);
      }
    }
  }
  return next;
}

int CompareStrings(const char* aA, size_t aALength, const char* aB, size_t aBLength) {
  if (!aA) {
    return aB ? 1 : 0;
  }
  if (!aB) {
    return -1;
  }
  const int result = strncmp(aA, aB, aALength < aBLength ? aALength : aBLength);
  if (result) {
    return result;
  }
  return aALength < aBLength ? -1 : (aALength > aBLength ? 1 : 0);
}

int ComparePart(const VersionPart& aA, const VersionPart& aB) {
  if (aA.mNumA != aB.mNumA) {
    return aA.mNumA < aB.mNumA ? -1 : 1;
  }
  if (int r = CompareStrings(aA.mStrB, aA.mStrBLength, aB.mStrB, aB.mStrBLength)) {
    return r;
  }
  if (aA.mNumC != aB.mNumC) {
    return aA.mNumC < aB.mNumC ? -1 : 1;
  }
  return CompareStrings(aA.mExtraD, aA.mExtraDLength, aB.mExtraD, aB.mExtraDLength);
}

}  // namespace

int32_t CompareVersionStrings(const char* aA, const char* aB) {
  const char* a = aA ? aA : "";
  const char* b = aB ? aB : "";
  while (*a || *b) {
    VersionPart partA;
    VersionPart partB;
    a = ParsePart(a, partA);
    b = ParsePart(b, partB);
    if (int r = ComparePart(partA, partB)) {
      return r;
    }
  }
  return 0;
}

namespace {
constinit Seam<ComponentsHooks> sComponentsSeam({
    .currentProcessType = DefaultProcessType,
    .inBackgroundTaskMode = NotBackgroundTask,
    .getDirectory = NoDirectory,
    .newURI = NoURIs,
    .gatherManifestValues = NoManifestValues,
    .compareVersions = CompareVersionStrings,
    .chromeRegistryAvailable = NoChromeRegistry,
    .chromeRegistryDirective = IgnoreChromeDirective,
    .newCStringSupports = NewSupportsCString,
    .readCStringSupports = ReadSupportsCString,
});
}  // namespace

Seam<ComponentsHooks>& ComponentsSeam() { return sComponentsSeam; }

}  // namespace halvane::components

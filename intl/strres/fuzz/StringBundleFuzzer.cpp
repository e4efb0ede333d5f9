// Arbitrary ".properties" bytes through a bundle (as a data: URL) and FormatStringFromName of
// every key with a few parameters: lookups answer or fail, never read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "intl/strres/StringBundle.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/ds/bqIPersistentProperties.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MarkCurrentThreadAsMain();
  LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // A format field of five or more digits asks the formatter for gigabytes of padding, which
  // tests the allocator's limit, not the bundle: such inputs are skipped.
  size_t digits = 0;
  for (size_t i = 0; i < aSize; ++i) {
    digits = (aData[i] >= '0' && aData[i] <= '9') ? digits + 1 : 0;
    if (digits >= 5) {
      return 0;
    }
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "data:text/plain,";
  for (size_t i = 0; i < aSize; ++i) {
    url += '%';
    url += kHex[aData[i] >> 4];
    url += kHex[aData[i] & 15];
  }
  RefPtr<intl::bqStringBundle> bundle = new intl::bqStringBundle(url.c_str());
  bqCOMPtr<bqISimpleEnumerator> elements;
  if (BQ_FAILED(bundle->GetSimpleEnumeration(getter_AddRefs(elements)))) {
    return 0;
  }
  bqTArray<bqString> params;
  params.AppendElement(bqString(u"one"));
  params.AppendElement(bqString(u"two"));
  bool more = false;
  while (BQ_SUCCEEDED(elements->HasMoreElements(&more)) && more) {
    bqCOMPtr<bqISupports> item;
    HLV_RELEASE_ASSERT(BQ_SUCCEEDED(elements->GetNext(getter_AddRefs(item))));
    bqCOMPtr<bqIPropertyElement> element;
    HLV_RELEASE_ASSERT(BQ_SUCCEEDED(CallQueryInterface(item.get(), getter_AddRefs(element))));
    bqCString key;
    HLV_RELEASE_ASSERT(BQ_SUCCEEDED(element->GetKey(key)));
    bqString value;
    // A key with an escaped NUL cannot be asked for by its C text.
    const bool plainKey = strlen(key.get()) == key.Length();
    HLV_RELEASE_ASSERT(!plainKey || BQ_SUCCEEDED(bundle->GetStringFromName(key.get(), value)));
    (void)bundle->FormatStringFromName(key.get(), params, value);  // any format text
  }
  return 0;
}

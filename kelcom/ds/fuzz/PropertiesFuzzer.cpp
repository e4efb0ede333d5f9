// Feeds arbitrary bytes to the ".properties" reader as a stream, then reads every property it
// took back by its key: a damaged file may lose lines, never crash or read past its end.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/ds/bqPersistentProperties.h"
#include "kelcom/streams/bqStringInputStream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  RefPtr<bqIInputStream> stream;
  if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(stream), reinterpret_cast<const char*>(aData),
                                      aSize, bqAssignmentType::Depend))) {
    return 0;
  }
  RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
  if (BQ_FAILED(props->Load(stream))) {
    return 0;
  }
  RefPtr<bqISimpleEnumerator> elements;
  if (BQ_FAILED(props->Enumerate(getter_AddRefs(elements)))) {
    return 0;
  }
  bool more = false;
  while (BQ_SUCCEEDED(elements->HasMoreElements(&more)) && more) {
    RefPtr<bqISupports> next;
    if (BQ_FAILED(elements->GetNext(getter_AddRefs(next)))) break;
    RefPtr<bqIPropertyElement> element;
    if (BQ_FAILED(CallQueryInterface(next.get(), getter_AddRefs(element)))) abort();
    bqCString key;
    bqString value, again;
    if (BQ_FAILED(element->GetKey(key)) || BQ_FAILED(element->GetValue(value))) abort();
    // Every enumerated key reads back with the same value.
    if (BQ_FAILED(props->GetStringProperty(key, again)) || !again.EqualsString(value)) abort();
  }
  return 0;
}

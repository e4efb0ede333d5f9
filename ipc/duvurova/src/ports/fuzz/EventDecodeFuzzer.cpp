// Port events decoded from arbitrary bytes. What decodes must encode to a buffer that decodes to
// the same event again (the second encoding equals the first).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ipc/duvurova/src/ports/Event.h"
#include "platform/hlvglue/Assertions.h"

using halvane::ipc::ports::Event;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::unique_ptr<Event> event = Event::Deserialize(aData, aSize);
  if (!event) {
    return 0;
  }
  std::vector<uint8_t> first(event->GetSerializedSize());
  HLV_RELEASE_ASSERT(first.size() <= aSize);
  event->Serialize(first.data());
  std::unique_ptr<Event> again = Event::Deserialize(first.data(), first.size());
  HLV_RELEASE_ASSERT(again);
  std::vector<uint8_t> second(again->GetSerializedSize());
  again->Serialize(second.data());
  HLV_RELEASE_ASSERT(first == second);
  return 0;
}

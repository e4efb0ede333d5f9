// A message rebuilt from arbitrary received bytes, read with every MessageReader primitive and
// the string and sequence readers in an order the input chooses. No read may touch memory
// outside the message or reserve more than its bytes can fill.
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// Reports go nowhere: the fuzzer looks for crashes, not for the reports.
void IgnoreReport(halvane::ipc::IProtocol*, const char*) {}

// Never hands out more than the message holds.
struct BoundedAllocator {
  bqTArray<char> mStorage;
  uint64_t mLimit;
  static char* Resize(void* aClosure, uint32_t aCount) {
    auto* self = static_cast<BoundedAllocator*>(aClosure);
    HLV_RELEASE_ASSERT(aCount <= self->mLimit + 65536);
    self->mStorage.SetCapacity(aCount);
    while (self->mStorage.Length() < aCount) self->mStorage.AppendElement(0);
    return self->mStorage.Elements();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // The first byte counts the operations that follow it; the rest is the message.
  if (aSize < 1) return 0;
  const size_t ops = aData[0] % 32;
  if (aSize < 1 + ops + IPC::Message::kHeaderSize) return 0;
  const uint8_t* script = aData + 1;
  const char* bytes = reinterpret_cast<const char*>(aData + 1 + ops);
  const uint32_t length = uint32_t(aSize - 1 - ops);

  IPC::MessageActorHooks hooks = IPC::MessageActorSeam().Get();
  hooks.fatalError = IgnoreReport;
  halvane::AutoSeamOverride<IPC::MessageActorHooks> guard(IPC::MessageActorSeam(), hooks);
  int actor = 0;
  auto* fakeActor = reinterpret_cast<halvane::ipc::IProtocol*>(&actor);

  std::unique_ptr<IPC::Message> message(IPC::Message::FromReceivedBytes(bytes, length));
  (void)IPC::Message::TotalSizeFromBytes(IPC::Message::kHeaderSize, bytes, bytes + length);
  IPC::MessageReader reader(*message, fakeActor);
  for (size_t i = 0; i < ops; ++i) {
    bool b;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
    char raw[13];
    switch (script[i] % 14) {
      case 0: (void)reader.ReadBool(&b); break;
      case 1: (void)reader.ReadInt16(&i16); break;
      case 2: (void)reader.ReadUInt16(&u16); break;
      case 3: (void)reader.ReadInt32(&i32); break;
      case 4: (void)reader.ReadUInt32(&u32); break;
      case 5: (void)reader.ReadLongWidened(&u32); break;
      case 6: (void)reader.ReadInt64(&i64); break;
      case 7: (void)reader.ReadUInt64(&u64); break;
      case 8: (void)reader.ReadDouble(&d); break;
      case 9: (void)reader.ReadRawBytes(raw, 1 + script[i] % 13); break;
      case 10: (void)IPC::ReadCStringParam(&reader); break;
      case 11: (void)IPC::ReadString16Param(&reader); break;
      case 12: {
        BoundedAllocator allocator{{}, length};
        (void)IPC::ReadSequenceParam(&reader, {BoundedAllocator::Resize, &allocator});
        break;
      }
      case 13: {
        bqTArray<uint32_t> out;
        (void)IPC::ReadSequenceParam(&reader, &out, 4, [](IPC::MessageReader* aReader,
                                                          uint32_t* aValue) {
          return aReader->ReadUInt32(aValue);
        });
        HLV_RELEASE_ASSERT(out.Capacity() <= length / 4 + 16);
        break;
      }
    }
  }
  // Footers out of received bytes.
  char footer[64];
  (void)message->ExtractFooter(footer, script[0 % (ops ? ops : 1)] % 64, true);
  return 0;
}

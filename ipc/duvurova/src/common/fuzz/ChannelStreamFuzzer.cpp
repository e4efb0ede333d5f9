// The channel's stream reassembly fed by a raw peer: the input is cut into chunks, each written
// with a chosen number of descriptors beside it, and may hold any frames, valid or not. Whatever
// comes, the receiver must not crash, must deliver each frame at most once, must report at most
// one error, and must leave no descriptor open once the channel is gone.
//
// Input: byte 0 picks the handle mode (kBrokered or kNoHandles); then chunks of
// [length byte][descriptor count byte][length bytes].
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

namespace {

IPC::test::IOThread& Io() {
  static auto* sIo = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return new IPC::test::IOThread("IPC I/O Fuzz");
  }();
  return *sIo;
}

void RunOnce(const uint8_t* aData, size_t aSize, bool aCheckDescriptors);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // The first run also starts the layer's own I/O thread, which keeps a descriptor for good.
  static const bool sWarm = [] {
    const uint8_t warm[] = {0, 1, 0, 'x'};
    RunOnce(warm, sizeof(warm), false);
    return true;
  }();
  (void)sWarm;
  RunOnce(aData, aSize, true);
  return 0;
}

namespace {

void RunOnce(const uint8_t* aData, size_t aSize, bool aCheckDescriptors) {
  if (aSize < 1) return;
  const IPC::ChannelHandleMode mode =
      aData[0] & 1 ? IPC::ChannelHandleMode::kNoHandles : IPC::ChannelHandleMode::kBrokered;
  IPC::test::IOThread& io = Io();
  const size_t before = winpal::OpenDescriptorCount();
  {
    IPC::ChannelHandle server, client;
    HLV_RELEASE_ASSERT(IPC::Channel::CreateRawPipe(&server, &client));
    IPC::test::RecordingListener listener;
    RefPtr<IPC::Channel> channel;
    io.Run([&] {
      channel = IPC::Channel::Create(std::move(server), mode, -1);
      HLV_RELEASE_ASSERT(channel->Connect(&listener));
    });
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    size_t at = 1;
    size_t written = 0;
    while (at + 2 <= aSize) {
      size_t length = aData[at];
      size_t descriptors = aData[at + 1] % 4;
      at += 2;
      if (length > aSize - at) length = aSize - at;
      if (length == 0) continue;
      std::vector<HANDLE> handles(descriptors, event);
      DWORD done = 0;
      if (!winpal::WriteFileWithHandles(client.get(), aData + at, DWORD(length), handles.data(),
                                        DWORD(handles.size()), &done, nullptr)) {
        break;  // the channel gave up and closed its end
      }
      written += length;
      at += length;
    }
    client.reset();  // the end of the stream: at the latest now the channel fails
    HLV_RELEASE_ASSERT(listener.WaitForError());
    io.Run([&] {
      channel->Close();
      channel = nullptr;
    });
    HLV_RELEASE_ASSERT(listener.Errors() == 1);
    // Each frame is at least a header long, and none is delivered twice.
    size_t delivered = 0;
    while (listener.Take()) ++delivered;
    HLV_RELEASE_ASSERT(delivered <= written / IPC::Message::kHeaderSize);
    CloseHandle(event);
  }
  // The layer's I/O thread may still be finishing a read of the closed end (it holds the end
  // until then); the count must settle within a moment.
  for (int i = 0; aCheckDescriptors && i < 200 && winpal::OpenDescriptorCount() != before; ++i) {
    Sleep(10);
  }
  HLV_RELEASE_ASSERT(!aCheckDescriptors || winpal::OpenDescriptorCount() == before);
}

}  // namespace

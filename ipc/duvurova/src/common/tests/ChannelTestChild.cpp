// The child program of the channel tests, started with LaunchProcess and handed its pipe end:
//   ChannelTestChild -ipcHandle N -parentPid P MODE
// MODE "echo" runs a brokered channel that answers the requests of ChannelTestSupport.h;
// "nohandles" does the same on a kNoHandles channel and, when the channel fails, prints
// "fds <open descriptors>" once they have settled. The hostile modes send a valid hello and
// then write raw bytes that no honest channel would: "huge" (a header announcing more than
// 256 MiB), "truncated-handles" (a header announcing three handles, no descriptors),
// "descriptors" (descriptors beside a message that announces none), "cut" (half a message, then
// the end of the stream) and "random" (random bytes); they then wait for the parent to close.
// Without a pipe: "sleep MS" sleeps, "hang" sleeps for good, "fds" prints "fds=<open
// descriptors>" to standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

using namespace IPC;
using namespace IPC::test;

namespace {

HANDLE ParseHandle(const char* aText) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(aText, nullptr, 10)));
}

bool WriteAll(HANDLE aPipe, const std::string& aBytes, const HANDLE* aHandles = nullptr,
              DWORD aCount = 0) {
  DWORD written = 0;
  return winpal::WriteFileWithHandles(aPipe, aBytes.data(), DWORD(aBytes.size()), aHandles, aCount,
                                      &written, nullptr) &&
         written == aBytes.size();
}

std::string HeaderBytes(uint32_t aPayload, uint32_t aType, uint32_t aHandles) {
  Message::Header header{};
  header.payload_size = aPayload;
  header.type = aType;
  header.flags = 1;
  header.routing = kTestRouting;
  header.num_handles = aHandles;
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

// Writes the hello, then the hostile bytes of aMode, then waits for the parent to close.
int RunHostile(HANDLE aPipe, const std::string& aMode) {
  Message hello(Message::MSG_ROUTING_NONE, Channel::kHelloMessageType);
  MessageWriter writer(hello);
  (void)writer.WriteInt32(int32_t(GetCurrentProcessId()));  // a fresh message has room
  if (!WriteAll(aPipe, WireBytesOf(hello))) return 20;
  bool written = false;
  if (aMode == "huge") {
    written = WriteAll(aPipe, HeaderBytes(Channel::kMaximumMessageSize + 1, kEcho, 0));
  } else if (aMode == "truncated-handles") {
    std::string bytes = HeaderBytes(12, kEcho, 3);
    uint32_t values[3] = {0x104, 0x108, 0x10C};
    bytes.append(reinterpret_cast<const char*>(values), sizeof(values));
    written = WriteAll(aPipe, bytes);
  } else if (aMode == "descriptors") {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE handles[] = {event, event};
    written = WriteAll(aPipe, HeaderBytes(4, kEcho, 0) + std::string(4, 'x'), handles, 2);
    CloseHandle(event);
  } else if (aMode == "cut") {
    written = WriteAll(aPipe, HeaderBytes(4096, kEcho, 0) + std::string(1000, 'y'));
    CloseHandle(aPipe);
    return written ? 0 : 21;
  } else if (aMode == "random") {
    std::mt19937 random(GetCurrentProcessId());
    std::string bytes(8192, '\0');
    for (char& c : bytes) c = char(random());
    // A first word that announces a modest size keeps the receiver reading the rest.
    uint32_t size = 100;
    memcpy(bytes.data(), &size, sizeof(size));
    written = WriteAll(aPipe, bytes);
  }
  if (!written) return 22;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(aPipe, buffer, sizeof(buffer), &got, nullptr) && got) {
  }
  return 0;
}

struct Child {
  RefPtr<Channel> mChannel;
  RecordingListener mListener;
  std::mutex mLock;
  std::condition_variable mDone;
  bool mFinished = false;
  int mExitCode = 0;

  void Finish(int aCode) {
    std::lock_guard<std::mutex> guard(mLock);
    mFinished = true;
    mExitCode = aCode;
    mDone.notify_all();
  }

  // On the I/O thread.
  bool Handle(Message& aMessage) {
    auto reply = CopyOf(aMessage);
    switch (aMessage.type()) {
      case kEcho:
        break;
      case kSharedMemory: {
        MessageHandle section, event;
        if (aMessage.NumHandles() != 2) return Fail(30);
        bqTArray<MessageHandle> handles = aMessage.TakeHandles();
        section = std::move(handles[0]);
        event = std::move(handles[1]);
        char* view = static_cast<char*>(MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!view) return Fail(31);
        std::string answer = "child read: " + std::string(view);
        strcpy(view + 1024, answer.c_str());
        UnmapViewOfFile(view);
        if (!SetEvent(event.get())) return Fail(32);
        break;
      }
      case kSendProcess: {
        HANDLE self = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
        if (!self || !reply->AttachHandle(MessageHandle(self))) return Fail(33);
        break;
      }
      case kCountFds: {
        reply = std::make_unique<Message>(kTestRouting, kCountFds);
        MessageWriter writer(*reply);
        (void)writer.WriteUInt32(uint32_t(winpal::OpenDescriptorCount()));  // room is there
        break;
      }
      case kSink:
        return true;
      case kQuit:
        mChannel->Close();
        Finish(0);
        return true;
      default:
        return Fail(34);
    }
    if (!mChannel->Send(std::move(reply))) return Fail(35);
    return true;
  }

  bool Fail(int aCode) {
    Finish(aCode);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  halvane::LogModuleManager::Init(0, nullptr);
  halvane::LogModuleManager::GetModule("duvurova")->SetLevel(halvane::LogLevel::Error);
  HANDLE pipe = nullptr;
  int32_t parentPid = -1;
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-ipcHandle") && i + 1 < argc) {
      pipe = ParseHandle(argv[++i]);
    } else if (!strcmp(argv[i], "-parentPid") && i + 1 < argc) {
      parentPid = atoi(argv[++i]);
    } else {
      mode += (mode.empty() ? "" : " ") + std::string(argv[i]);
    }
  }
  if (mode == "hang") {
    for (;;) Sleep(INFINITE);
  }
  if (mode == "fds") {
    printf("fds=%zu\n", winpal::OpenDescriptorCount());
    return 0;
  }
  if (mode.compare(0, 6, "sleep ") == 0) {
    Sleep(DWORD(atoi(mode.c_str() + 6)));
    return 0;
  }
  // The handle the command line names must be one of the layer's pipe ends before it is used.
  if (!Channel::GetKind()->mIsValidHandle(pipe)) return 10;
  if (mode != "echo" && mode != "nohandles") return RunHostile(pipe, mode);

  auto child = std::make_unique<Child>();
  child->mListener.mOnMessage = [&](Message& aMessage) { return child->Handle(aMessage); };
  // The parent closing its end ends the child too.
  child->mListener.mOnError = [&] { child->Finish(0); };
  if (mode == "nohandles") {
    child->mListener.mOnError = [&child] {
      // The channel has closed its end; whatever arrived beside the bytes must be gone too.
      Sleep(100);
      printf("fds %zu\n", winpal::OpenDescriptorCount());
      fflush(stdout);
      child->Finish(0);
    };
  }
  IOThread io("IPC I/O Child");
  bool connected = false;
  io.Run([&] {
    child->mChannel = Channel::Create(
        ChannelHandle(pipe),
        mode == "echo" ? ChannelHandleMode::kBrokered : ChannelHandleMode::kNoHandles, parentPid);
    connected = child->mChannel && child->mChannel->Connect(&child->mListener);
  });
  if (!connected) return 11;
  int code;
  {
    std::unique_lock<std::mutex> guard(child->mLock);
    child->mDone.wait(guard, [&] { return child->mFinished; });
    code = child->mExitCode;
  }
  io.Run([&] {
    child->mChannel->Close();
    child->mChannel = nullptr;
  });
  return code;
}

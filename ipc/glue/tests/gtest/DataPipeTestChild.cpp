/*
 * Runs a child process that answers its parent's requests about data pipes and streams, one at a
 * time, on the main thread. The init function starts the thread manager, installs the stream
 * hooks, stores the parent's port and registers the serving loop as the app shell. That loop
 * receives a message, has it turned into an answer and sends the answer back before taking the
 * next one. It ends when the port fails or a request gets no answer, and the clean-up function
 * then undoes the set-up.
 */
#include "ipc/glue/tests/gtest/DataPipeTestChild.h"

#include <memory>
#include <string>
#include <vector>

#include "ipc/glue/IPCStreamUtils.h"
#include "ipc/glue/MessagePump.h"
#include "ipc/glue/RandomAccessStreamSerializer.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "ipc/glue/tests/DataPipeTestSupport.h"
#include "kelcom/build/RandomAccessStreamWiring.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane::ipc::test {
namespace {

std::unique_ptr<WaitedPort> sPipeParent;
// Set once the thread manager has started, so clean-up knows whether there is one to shut down.
bool sThreadsStarted = false;

// A null result makes the caller stop serving, so a request whose contents can't be read still
// gets a short or empty answer. aMain is the target for the waits on pipes and streams.
std::unique_ptr<IPC::Message> Serve(IPC::Message& aRequest, bqIEventTarget* aMain) {
  IPC::MessageReader reader(aRequest);
  uint64_t words[3] = {0, 0, 0};
  switch (aRequest.type()) {
    case kPipeFill: {
      RefPtr<DataPipeSender> sender;
      if (!ReadDataPipeSender(&reader, &sender)) return Request(kPipeReport, {0});
      for (uint64_t& word : words) (void)reader.ReadUInt64(&word);  // missing words stay 0
      const bool written = WritePattern(sender, words[0], uint32_t(words[1]), aMain);
      (void)sender->CloseWithStatus(bqresult(uint32_t(words[2])));  // closing cannot fail
      return Request(kPipeReport, {written ? 1u : 0u});
    }
    case kPipeDrain: {
      RefPtr<DataPipeReceiver> receiver;
      if (!ReadDataPipeReceiver(&reader, &receiver)) return Request(kPipeReport, {});
      for (int i = 0; i < 2; ++i) (void)reader.ReadUInt64(&words[i]);  // missing words stay 0
      uint64_t bytes = 0;
      bool inOrder = false;
      // The second word goes in last, after the out parameters, although it follows the first in
      // the message.
      const bqresult status =
          ReadPattern(receiver, uint32_t(words[0]), &bytes, &inOrder, aMain, words[1]);
      // The status passes through 32 bits first, so a code such as 0x80004005 arrives as that
      // number with the upper half zero.
      return Request(kPipeReport, {bytes, inOrder ? 1u : 0u, uint64_t(uint32_t(status))});
    }
    case kStreamRead: {
      IPCStream value;
      if (!IPC::ReadParam(&reader, &value)) return Request(kStreamBytes, {});
      RefPtr<bqIInputStream> stream = DeserializeIPCStream(value);
      if (!stream) return Request(kStreamBytes, {});
      std::string bytes;
      for (;;) {
        char chunk[65536];
        uint32_t read = 0;
        const bqresult rv = stream->Read(chunk, sizeof(chunk), &read);
        // No data yet is not the end: wait for the stream's callback while the main loop keeps
        // running, then read again. Each wait gets its own counter, so an earlier callback can't
        // end it.
        if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
          RefPtr<bqIAsyncInputStream> async;
          if (BQ_FAILED(CallQueryInterface(stream.get(), getter_AddRefs(async)))) break;
          RefPtr<ReadyCounter> ready = new ReadyCounter();
          if (BQ_FAILED(async->AsyncWait(ready, 0, 0, aMain)) ||
              !SpinEventLoopUntil("stream", [&] { return ready->Calls() > 0; })) {
            // Leaves the read loop, not just the wait; the bytes gathered so far are still sent.
            break;
          }
          continue;
        }
        // A failure and the end of the stream look alike to the parent: both answer with what was
        // read before.
        if (BQ_FAILED(rv) || read == 0) break;
        bytes.append(chunk, read);
      }
      return Request(kStreamBytes, TextWords(bytes));
    }
    case kRandomAccessEdit: {
      RandomAccessStreamParams params;
      if (!IPC::ReadParam(&reader, &params)) return Request(kStreamBytes, {});
      // The text has no count in front: every word left after the stream's parameters belongs to
      // it.
      std::vector<uint64_t> textWords;
      uint64_t word;
      while (reader.ReadUInt64(&word)) textWords.push_back(word);
      RefPtr<RandomAccessStream> received = DeserializeRandomAccessStream(params);
      RefPtr<bqIRandomAccessStream> stream;
      if (!received || BQ_FAILED(CallQueryInterface(received->Stream(), getter_AddRefs(stream)))) {
        return Request(kStreamBytes, {});
      }
      std::string bytes;
      char chunk[4096];
      uint32_t read = 0;
      while (BQ_SUCCEEDED(stream->InputStream()->Read(chunk, sizeof(chunk), &read)) && read) {
        bytes.append(chunk, read);
      }
      const std::string text = WordsText(textWords);
      uint32_t written = 0;
      // The old contents were read above, so the answer holds the bytes from before the append. A
      // failed seek, short write or failed close answers with no words instead.
      if (BQ_FAILED(stream->Seek(BQ_SEEK_END, 0)) ||
          BQ_FAILED(stream->OutputStream()->Write(text.data(), uint32_t(text.size()), &written)) ||
          written != text.size() || BQ_FAILED(stream->OutputStream()->Close())) {
        return Request(kStreamBytes, {});
      }
      return Request(kStreamBytes, TextWords(bytes));
    }
    default:
      // An unknown type ends the serving loop, which also lets the parent stop the child.
      return nullptr;
  }
}

bqresult ServeDataPipeRequests() {
  RefPtr<bqIThread> main;
  if (BQ_FAILED(GetMainThreadInto(getter_AddRefs(main)))) return BQ_ERROR_FAILURE;
  while (sPipeParent) {
    std::unique_ptr<IPC::Message> request = ReceiveCarrying(*sPipeParent);
    if (!request) break;  // the parent went away
    std::unique_ptr<IPC::Message> answer = Serve(*request, main);
    if (!answer || !SendCarrying(*sPipeParent, std::move(answer))) break;
  }
  sPipeParent.reset();
  return BQ_OK;
}

}  // namespace

bool InitDataPipeTestChild(OwnedPort aParentPort) {
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return false;
  sThreadsStarted = true;
  // Received file and buffered streams rebuild into the networking base's classes, as in a
  // child that starts the component model.
  IPCStreamHooks streams = GetIPCStreamHooks();
  streams.newFileInputStream = net::NewFileInputStreamForDeserialization;
  streams.newBufferedInputStream = net::NewBufferedInputStreamForDeserialization;
  IPCStreamSeam().Install(streams);
  detail::WireRandomAccessStreams(true);
  sPipeParent = std::make_unique<WaitedPort>(std::move(aParentPort));
  EnginePumpHooks hooks = GetEnginePumpHooks();
  hooks.runAppShell = ServeDataPipeRequests;
  SetEnginePumpHooks(hooks);
  return true;
}

// The process child calls this in every mode, also when the init function never ran, so the steps
// before the flag check run regardless.
void CleanUpDataPipeTestChild() {
  sPipeParent.reset();
  IPCStreamSeam().Reset();
  detail::WireRandomAccessStreams(false);
  if (!sThreadsStarted) return;
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  bqThreadManager::get().Shutdown();
}

}  // namespace halvane::ipc::test

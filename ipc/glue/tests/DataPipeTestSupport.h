// What the data-pipe tests share: a readiness callback that counts its calls on the thread it
// was called on, a byte pattern, the recording of fatal message errors, and readers and writers
// that move whole buffers through a pipe by waiting on its callbacks.
#ifndef IPC_GLUE_TESTS_DATAPIPETESTSUPPORT_H_
#define IPC_GLUE_TESTS_DATAPIPETESTSUPPORT_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/DataPipe.h"
#include "ipc/glue/tests/NodeTestSupport.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane::ipc::test {

// A file input stream on the file at a host path (drive C: is the host root), at aOffset.
inline RefPtr<bqIInputStream> OpenFileAt(const std::string& aHostPath, int64_t aOffset) {
  bqString path(u"C:");
  for (char c : aHostPath) {
    path.AppendChar(c == '/' ? u'\\' : char16_t(static_cast<unsigned char>(c)));
  }
  RefPtr<bqIFile> file;
  RefPtr<bqIInputStream> in;
  RefPtr<bqISeekableStream> seekable;
  if (BQ_FAILED(BQ_NewLocalFile(path, getter_AddRefs(file))) ||
      BQ_FAILED(BQ_OpenFileInputStream(getter_AddRefs(in), file)) ||
      BQ_FAILED(CallQueryInterface(in.get(), getter_AddRefs(seekable))) ||
      BQ_FAILED(seekable->Seek(BQ_SEEK_SET, aOffset))) {
    return nullptr;
  }
  return in;
}

class ReadyCounter final : public bqIInputStreamCallback, public bqIOutputStreamCallback {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    *aResult = nullptr;
    if (aIID.Equals(BQ_GET_IID(bqIInputStreamCallback))) {
      *aResult = static_cast<bqIInputStreamCallback*>(this);
    } else if (aIID.Equals(BQ_GET_IID(bqIOutputStreamCallback))) {
      *aResult = static_cast<bqIOutputStreamCallback*>(this);
    }
    if (!*aResult) return BQ_NOINTERFACE;
    AddRef();
    return BQ_OK;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint32_t count = uint32_t(--mRefCnt);
    if (count == 0) delete this;
    return count;
  }
  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    ++mCalls;
    return BQ_OK;
  }
  bqresult OnOutputStreamReady(bqIAsyncOutputStream*) override {
    ++mCalls;
    return BQ_OK;
  }
  uint32_t Calls() const { return mCalls.load(); }

 private:
  ~ReadyCounter() = default;
  std::atomic<uint32_t> mRefCnt{0};
  std::atomic<uint32_t> mCalls{0};
};

// Byte i of a pattern stream that starts at aSeed.
inline char PatternByte(uint64_t aIndex, uint32_t aSeed) {
  return char((aIndex * 131 + aSeed + (aIndex >> 16)) & 0xFF);
}

// Writes aTotal pattern bytes, waiting on the current thread's event loop whenever the ring is
// full; false when the pipe fails first.
inline bool WritePattern(bqIAsyncOutputStream* aSender, uint64_t aTotal, uint32_t aSeed,
                         bqIEventTarget* aTarget) {
  std::vector<char> chunk(65536);
  uint64_t sent = 0;
  while (sent < aTotal) {
    const uint32_t want = uint32_t(aTotal - sent < chunk.size() ? aTotal - sent : chunk.size());
    for (uint32_t i = 0; i < want; ++i) chunk[i] = PatternByte(sent + i, aSeed);
    uint32_t written = 0;
    const bqresult rv = aSender->Write(chunk.data(), want, &written);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      RefPtr<ReadyCounter> ready = new ReadyCounter();
      if (BQ_FAILED(aSender->AsyncWait(ready, 0, 0, aTarget))) return false;
      if (!SpinEventLoopUntil("write", [&] { return ready->Calls() > 0; })) return false;
      continue;
    }
    if (BQ_FAILED(rv) || written == 0) return false;
    sent += written;
  }
  return true;
}

// Reads until the end, checking the pattern; *aBytes counts what arrived in order. The result is
// the status that ended the stream (success for a plain end of stream).
inline bqresult ReadPattern(bqIAsyncInputStream* aReceiver, uint32_t aSeed, uint64_t* aBytes,
                            bool* aInOrder, bqIEventTarget* aTarget, uint64_t aFirst = 0) {
  std::vector<char> chunk(65536);
  *aBytes = 0;
  *aInOrder = true;
  for (;;) {
    uint32_t read = 0;
    const bqresult rv = aReceiver->Read(chunk.data(), uint32_t(chunk.size()), &read);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      RefPtr<ReadyCounter> ready = new ReadyCounter();
      if (BQ_FAILED(aReceiver->AsyncWait(ready, 0, 0, aTarget))) return BQ_ERROR_FAILURE;
      if (!SpinEventLoopUntil("read", [&] { return ready->Calls() > 0; })) {
        return BQ_ERROR_FAILURE;
      }
      continue;
    }
    if (BQ_FAILED(rv)) return rv;
    if (read == 0) return BQ_OK;
    for (uint32_t i = 0; i < read && *aInOrder; ++i) {
      *aInOrder = chunk[i] == PatternByte(aFirst + *aBytes + i, aSeed);
    }
    *aBytes += read;
  }
}

// Requests of the two-process tests to the unit-test child on its initial port; each carries a
// pipe end first, then its words.
enum DataPipeRequest : uint32_t {
  kPipeFill = 0x40001,    // (sender; total, seed, close status): writes the pattern, closes
  kPipeDrain = 0x40002,   // (receiver; seed, first index): reads to the end
  kPipeQuit = 0x40003,    // no answer; the child exits 0
  kPipeReport = 0x40004,  // fill: (1 when written); drain: (bytes, in order, final status)
  kStreamRead = 0x40005,  // (IPCStream): the rebuilt stream's bytes, answered as kStreamBytes
  kStreamBytes = 0x40006,
  // (RandomAccessStreamParams; text): reads the rebuilt stream from where it stands to the end,
  // then appends the text; answered as kStreamBytes with what was read
  kRandomAccessEdit = 0x40007,
};

// A message whose ports ride beside it, as the actors' links send them.
inline bool SendCarrying(WaitedPort& aPort, std::unique_ptr<IPC::Message> aMessage) {
  std::vector<OwnedPort> ports;
  for (auto& attached : aMessage->TakePorts()) {
    ports.push_back(static_cast<OwnedPortAttachment&>(*attached).Take());
  }
  return aPort.Send(std::move(aMessage), std::move(ports));
}

inline std::unique_ptr<IPC::Message> ReceiveCarrying(WaitedPort& aPort) {
  std::vector<OwnedPort> ports;
  std::unique_ptr<IPC::Message> message = aPort.Receive(&ports);
  if (!message) return nullptr;
  std::vector<std::unique_ptr<IPC::Message::AttachedPort>> attached;
  for (OwnedPort& port : ports) {
    attached.push_back(std::make_unique<OwnedPortAttachment>(std::move(port)));
  }
  message->SetPorts(std::move(attached));
  return message;
}

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_DATAPIPETESTSUPPORT_H_

// Data pipes: a one-way byte stream whose ends may live in different processes. The bytes go
// through a ring in one shared-memory region both ends map; only CONSUMED counts and a CLOSED
// status travel over the messaging port that joins the ends. The writing end is an asynchronous
// output stream, the reading end an asynchronous input stream; either can be written into an
// IPC message, which moves its port, region and ring state to the reading process and closes
// the end left behind. Any thread may use an end; callbacks are delivered on their targets, and
// no callback, send or port close ever runs under the end's mutex. Log module "DataPipe".
#ifndef IPC_GLUE_DATAPIPE_H_
#define IPC_GLUE_DATAPIPE_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ipc/glue/NodeController.h"
#include "ipc/glue/SharedMemory.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"

namespace IPC {
class MessageReader;
class MessageWriter;
}  // namespace IPC

namespace halvane::ipc {

// The control messages on a pipe's port (no routing, no flags).
constexpr uint32_t kDataPipeConsumedMessageType = 0xFFEE;
constexpr uint32_t kDataPipeClosedMessageType = 0xFFED;
constexpr uint32_t kDefaultDataPipeCapacity = 65536;

namespace data_pipe_detail {

class DataPipeLink;
class DataPipeGuard;

// The per-end part of both ends: the shared mutex, this end's status and the live state.
class DataPipeEnd {
 public:
  virtual ~DataPipeEnd();

  // The segment callback of ProcessSegments: aSegment is inside the ring, aOffset the total
  // processed so far in this call.
  using SegmentFunction = bqresult (*)(void* aContext, char* aSegment, uint32_t aOffset,
                                       uint32_t aLength, uint32_t* aProcessed);

  // An end that is already failed: no link, the status (BQ_BASE_STREAM_CLOSED for a success).
  explicit DataPipeEnd(bqresult aStatus);
  DataPipeEnd(bool aReceiverSide, OwnedPort aPort, MutableSharedMemoryHandle aRegion,
              std::shared_ptr<SharedMemoryMapping> aMapping, uint32_t aCapacity,
              bqresult aPeerStatus, uint32_t aOffset, uint32_t aUsable);

  // The log form: "[Receiver(0x..) c=.. e=.. o=.. a=.., cb=..]" or "[status=..]".
  bqAutoCString Describe();

 protected:
  bqresult CloseEndLocked(DataPipeGuard& aGuard, bqresult aStatus);
  bqresult ProcessSegments(SegmentFunction aFunction, void* aContext, uint32_t aCount,
                           uint32_t* aProcessed);
  bqresult CheckStatus(DataPipeGuard& aGuard);
  void SetWaiter(RefPtr<bqIRunnable> aRunnable, RefPtr<bqIEventTarget> aTarget, bool aClosureOnly);
  bqresult AvailableBytes(uint64_t* aAvailable);

 public:
  // Writing and reading one end in a message (the same steps for both kinds).
  static void Write(IPC::MessageWriter* aWriter, DataPipeEnd* aEnd);
  // Reads the state into the parts a new end is made from; false after a fatal read error.
  struct ReadState {
    bqresult mStatus = BQ_OK;
    OwnedPort mPort;
    MutableSharedMemoryHandle mRegion;
    std::shared_ptr<SharedMemoryMapping> mMapping;
    uint32_t mCapacity = 0;
    bqresult mPeerStatus = BQ_OK;
    uint32_t mOffset = 0;
    uint32_t mUsable = 0;
  };
  static bool Read(IPC::MessageReader* aReader, ReadState* aState);

  // The status and ring state, for tests: -1 counts without a link.
  struct Snapshot {
    bqresult mEndResult;
    bqresult mPeerResult;
    int64_t mCapacity;
    int64_t mOffset;
    int64_t mUsable;
  };
  Snapshot SnapshotForTesting();

 protected:
  std::shared_ptr<halvane::detail::MutexImpl> mSharedLock;
  bqresult mEndResult = BQ_OK;
  std::shared_ptr<DataPipeLink> mLink;
};

}  // namespace data_pipe_detail

class DataPipeSender final : public bqIAsyncOutputStream, public data_pipe_detail::DataPipeEnd {
 public:
  using DataPipeEnd::DataPipeEnd;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult Close() override;
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override;
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream* aFromStream, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIOutputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;

 private:
  ~DataPipeSender() override = default;
  std::atomic<uint64_t> mRefCnt{0};
};

class DataPipeReceiver final : public bqIAsyncInputStream,
                               public bqISerializableInputStream,
                               public data_pipe_detail::DataPipeEnd {
 public:
  // Answered only by receivers, so that the params' writer finds the end behind a stream.
  BQ_DECLARE_STATIC_IID(
      {0x6c1f35a2, 0x94d1, 0x4b7e, {0x8d, 0x2a, 0x51, 0xe0, 0x3c, 0x77, 0x19, 0xb4}})
  using DataPipeEnd::DataPipeEnd;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aEventTarget) override;

  // One transferable object; the params carry the receiver itself.
  void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                            uint32_t* aTransferables) override;
  void Serialize(halvane::InputStreamParams& aParams, uint32_t aMaxSize,
                 uint32_t* aSizeUsed) override;
  // Never called: the params' reader makes the receiver itself.
  bool Deserialize(const halvane::InputStreamParams& aParams) override;

 private:
  ~DataPipeReceiver() override = default;
  std::atomic<uint64_t> mRefCnt{0};
};

// A connected pair of ends; a capacity of 0 means 65,536 bytes. BQ_ERROR_ILLEGAL_DURING_SHUTDOWN
// without a node controller, BQ_ERROR_OUT_OF_MEMORY when the region cannot be made or mapped.
bqresult CreateDataPipe(uint32_t aCapacity, DataPipeSender** aSender, DataPipeReceiver** aReceiver);

// Message parameters: writing moves the end (the local one is closed with
// BQ_ERROR_NOT_INITIALIZED); reading makes a new end, already failed when the sent one was.
void WriteDataPipeSender(IPC::MessageWriter* aWriter, DataPipeSender* aSender);
void WriteDataPipeReceiver(IPC::MessageWriter* aWriter, DataPipeReceiver* aReceiver);
[[nodiscard]] bool ReadDataPipeSender(IPC::MessageReader* aReader, RefPtr<DataPipeSender>* aResult);
[[nodiscard]] bool ReadDataPipeReceiver(IPC::MessageReader* aReader,
                                        RefPtr<DataPipeReceiver>* aResult);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_DATAPIPE_H_

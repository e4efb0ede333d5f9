// Shmem segments: shared-memory views that a top-level actor shares with its peer. The creator
// announces a segment with "SHMEM_CREATED_MESSAGE" (the id and the handle) and retires it with
// "SHMEM_DESTROYED_MESSAGE"; both sides keep the live segments in a SharedSegmentTable under the
// id, and a Shmem parameter travels as {id, size} naming an entry of the receiver's table.
#ifndef IPC_GLUE_SHMEM_H_
#define IPC_GLUE_SHMEM_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/SharedMemory.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace IPC {
class MessageReader;
class MessageWriter;
}  // namespace IPC

namespace halvane::ipc {

class IProtocol;

constexpr uint32_t SHMEM_DESTROYED_MESSAGE_TYPE = 0xFFFA;
constexpr uint32_t SHMEM_CREATED_MESSAGE_TYPE = 0xFFFB;

// A reference-counted view; the last reference unmaps it.
class SharedSegment {
 public:
  explicit SharedSegment(SharedMemoryMapping aMapping) : mMapping(std::move(aMapping)) {}
  uint8_t* Data() const { return mMapping.Bytes(); }
  uint64_t Size() const { return mMapping.Size(); }
  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }

 private:
  ~SharedSegment() = default;
  SharedMemoryMapping mMapping;
  std::atomic<uint32_t> mRefCnt{0};
};

class Shmem {
 public:
  Shmem() = default;
  Shmem(RefPtr<SharedSegment> aSegment, uint64_t aSize, int64_t aId);
  Shmem(Shmem&&) = default;
  Shmem& operator=(Shmem&&) = default;

  bool IsReadable() const { return bool(mSegment); }
  uint8_t* Data() const { return mData; }
  uint64_t Size() const { return mSize; }
  int64_t Id() const { return mId; }
  SharedSegment* Segment() const { return mSegment.get(); }
  void Reset();

 private:
  RefPtr<SharedSegment> mSegment;
  uint8_t* mData = nullptr;
  uint64_t mSize = 0;
  int64_t mId = 0;
};

enum class ProtocolSide : uint8_t { Parent, Child };

// The segment table of one top-level actor. Ids come from the actor's id counter (shared with
// actor ids): upwards from 1 on the parent side, downwards from -1 on the child side.
class SharedSegmentTable {
 public:
  // aActor receives the failure reports of the control-message readers.
  SharedSegmentTable(ProtocolSide aSide, int64_t* aLastLocalId, IProtocol* aActor = nullptr)
      : mSide(aSide), mLastLocalId(aLastLocalId), mActor(aActor) {}

  // A new segment of aSize bytes (a whole number of pages mapped), entered under a new id; the
  // "SHMEM_CREATED_MESSAGE" for the peer goes to *aControl. False (and an empty Shmem) when
  // the memory cannot be had.
  bool CreateSharedSegment(uint64_t aSize, Shmem* aShmem,
                           std::unique_ptr<IPC::Message>* aControl);
  // Drops the entry and empties the Shmem; the "SHMEM_DESTROYED_MESSAGE" goes to *aControl.
  // False for a segment this table does not hold.
  bool RetireSharedSegment(Shmem* aShmem, std::unique_ptr<IPC::Message>* aControl);
  SharedSegment* LookupSharedSegment(int64_t aId) const;

  // The peer's control messages. A created segment must carry an id of the peer's sign that is
  // not present yet, so a peer can never replace this side's segments; anything else answers
  // MsgPayloadError and leaves the table as it was.
  int32_t OnSharedSegmentCreated(const IPC::Message& aMessage);
  int32_t OnSharedSegmentDestroyed(const IPC::Message& aMessage);

  uint32_t Count() const { return mSegments.Count(); }
  void Clear() { mSegments.Clear(); }

 private:
  bool IsPeerId(int64_t aId) const;

  ProtocolSide mSide;
  int64_t* mLastLocalId;
  IProtocol* mActor;
  bqBaseHashtable<bqUint64HashKey, RefPtr<SharedSegment>> mSegments;
};

// {id, size}; writing empties the Shmem.
void WriteShmemParam(IPC::MessageWriter* aWriter, Shmem&& aShmem);
// An unknown id reads as an empty Shmem; a size above the segment's fails.
[[nodiscard]] bool ReadShmemParam(IPC::MessageReader* aReader, const SharedSegmentTable& aTable,
                                  Shmem* aResult);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_SHMEM_H_

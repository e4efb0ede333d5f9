/*
 * Shares memory between a top-level actor and its peer under signed ids. The creating side maps a
 * section, enters the view in its table and gets back a control message holding the id and the
 * section handle; the peer passes that message to its own table, which maps the handle under the
 * same id. A Shmem parameter carries only id and size, so the control message has to reach the
 * peer before a parameter that names the segment. Retiring drops the table's reference; a holder
 * of another reference keeps the view mapped.
 */
#include "ipc/glue/Shmem.h"

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/MessageResult.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

// aSegment must not be null. Its pointer is read through mSegment because the argument has already
// been moved from, which relies on mSegment being declared before mData.
Shmem::Shmem(RefPtr<SharedSegment> aSegment, uint64_t aSize, int64_t aId)
    : mSegment(std::move(aSegment)), mData(mSegment->Data()), mSize(aSize), mId(aId) {
  HLV_RELEASE_ASSERT(mSegment->Size() >= mSize, "illegal size in shared memory segment");
}

void Shmem::Reset() {
  mSegment = nullptr;
  mData = nullptr;
  mSize = 0;
  mId = 0;
}

bool SharedSegmentTable::IsPeerId(int64_t aId) const {
  // Parent-side ids are positive, child-side ids not.
  return mSide == ProtocolSide::Parent ? aId <= 0 : aId > 0;
}

bool SharedSegmentTable::CreateSharedSegment(uint64_t aSize, Shmem* aShmem,
                                             std::unique_ptr<IPC::Message>* aControl) {
  aShmem->Reset();
  if (aSize == 0) return false;
  MutableSharedMemoryHandle handle = MutableSharedMemoryHandle::Create(PageAlignedSize(aSize));
  SharedMemoryMapping mapping = handle.Map();
  // No id has been drawn yet, so failing here leaves both the counter and the table as they were.
  if (!mapping) return false;
  RefPtr<SharedSegment> segment = new SharedSegment(std::move(mapping));

  if (mSide == ProtocolSide::Parent) {
    // Checked before stepping, since signed overflow is undefined. Actor ids use the same counter,
    // so segment ids may have gaps.
    HLV_RELEASE_ASSERT(*mLastLocalId < INT64_MAX - 1, "actor id overflow");
    ++*mLastLocalId;
  } else {
    HLV_RELEASE_ASSERT(*mLastLocalId > INT64_MIN + 1, "actor id overflow");
    --*mLastLocalId;
  }
  const int64_t id = *mLastLocalId;
  *aShmem = Shmem(segment, aSize, id);

  auto control = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                SHMEM_CREATED_MESSAGE_TYPE, 0, 0x113);
  IPC::MessageWriter writer(*control);
  writer.WriteInt64(id);
  // Consumes the handle, so the mapping has to be made earlier; the view outlives the handle.
  WriteSharedMemoryHandle(&writer, std::move(handle));
  *aControl = std::move(control);
  // The cast keeps the two signs apart in one table: -1 becomes the key 0xFFFFFFFFFFFFFFFF.
  mSegments.InsertOrUpdate(uint64_t(id), segment);
  return true;
}

bool SharedSegmentTable::RetireSharedSegment(Shmem* aShmem,
                                             std::unique_ptr<IPC::Message>* aControl) {
  RefPtr<SharedSegment>* entry = mSegments.Lookup(uint64_t(aShmem->Id()));
  if (!entry || !*entry) return false;
  auto control = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                SHMEM_DESTROYED_MESSAGE_TYPE, 0, 0x101);
  IPC::MessageWriter writer(*control);
  writer.WriteInt64(aShmem->Id());
  (void)mSegments.Remove(uint64_t(aShmem->Id()));  // present: looked up above
  // Comes after the removal because it sets the id to 0.
  aShmem->Reset();
  *aControl = std::move(control);
  return true;
}

SharedSegment* SharedSegmentTable::LookupSharedSegment(int64_t aId) const {
  RefPtr<SharedSegment>* entry = mSegments.Lookup(uint64_t(aId));
  return entry ? entry->get() : nullptr;
}

int32_t SharedSegmentTable::OnSharedSegmentCreated(const IPC::Message& aMessage) {
  if (aMessage.type() != SHMEM_CREATED_MESSAGE_TYPE) return MsgPayloadError;
  IPC::MessageReader reader(aMessage, mActor);
  int64_t id;
  if (!reader.ReadInt64(&id) || !IsPeerId(id) || mSegments.Contains(uint64_t(id))) {
    return MsgPayloadError;
  }
  MutableSharedMemoryHandle handle;
  if (!ReadSharedMemoryHandle(&reader, &handle) || !handle) return MsgPayloadError;
  SharedMemoryMapping mapping = handle.Map();
  if (!mapping) return MsgPayloadError;
  mSegments.InsertOrUpdate(uint64_t(id), RefPtr<SharedSegment>(new SharedSegment(std::move(mapping))));
  return MsgProcessed;
}

int32_t SharedSegmentTable::OnSharedSegmentDestroyed(const IPC::Message& aMessage) {
  IPC::MessageReader reader(aMessage, mActor);
  int64_t id;
  if (!reader.ReadInt64(&id)) return MsgPayloadError;
  (void)mSegments.Remove(uint64_t(id));  // an absent id is fine
  return MsgProcessed;
}

void WriteShmemParam(IPC::MessageWriter* aWriter, Shmem&& aShmem) {
  aWriter->WriteInt64(aShmem.Id());
  aWriter->WriteUInt64(aShmem.Size());
  aShmem.Reset();
}

bool ReadShmemParam(IPC::MessageReader* aReader, const SharedSegmentTable& aTable,
                    Shmem* aResult) {
  int64_t id;
  uint64_t size;
  if (!aReader->ReadInt64(&id) || !aReader->ReadUInt64(&size)) return false;
  SharedSegment* segment = aTable.LookupSharedSegment(id);
  if (!segment) {
    aResult->Reset();
    return true;
  }
  // Tested here so that an oversized claim fails the read instead of tripping the constructor's
  // release assertion.
  if (size > segment->Size()) return false;
  *aResult = Shmem(RefPtr<SharedSegment>(segment), size, id);
  return true;
}

}  // namespace halvane::ipc

/*
 * Checks how two segment tables, one for each side of a connection, keep the same shared segments
 * under the same ids. Creating or retiring a segment on one side yields a control message, which
 * the tests hand straight to the other table without any channel. A Shmem parameter carries just
 * an id and a size, so the creation message has to be handled before such a parameter can find its
 * segment. The parent numbers its segments upwards from 1 and the child downwards from -1, so the
 * sign tells whose id it is.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/Shmem.h"

namespace halvane::ipc {
namespace {

// The two ends of one connection, each with its table and id counter.
struct Ends {
  // The tables take the addresses of these counters, which are declared first so that they exist
  // before the tables and outlast them.
  int64_t mParentIds = 0;
  int64_t mChildIds = 0;
  SharedSegmentTable mParent{ProtocolSide::Parent, &mParentIds};
  SharedSegmentTable mChild{ProtocolSide::Child, &mChildIds};
};

TEST(Shmem, ASegmentReachesThePeerThroughItsControlMessage) {
  Ends ends;
  const uint64_t mappedBefore = SharedMemoryMappedBytes();
  Shmem shmem;
  std::unique_ptr<IPC::Message> created;
  ASSERT_TRUE(ends.mParent.CreateSharedSegment(1, &shmem, &created));
  // The Shmem keeps the requested size of 1 byte, while the segment behind it takes up a whole
  // page.
  EXPECT_EQ(shmem.Size(), 1u);
  EXPECT_EQ(shmem.Id(), 1);
  EXPECT_EQ(shmem.Segment()->Size(), SystemPageSize());
  EXPECT_EQ(SharedMemoryMappedBytes(), mappedBefore + SystemPageSize());
  EXPECT_EQ(created->type(), SHMEM_CREATED_MESSAGE_TYPE);
  EXPECT_EQ(created->routing_id(), IPC::Message::MSG_ROUTING_CONTROL);
  EXPECT_EQ(created->flags(), 0x113u);
  // Written after the control message was made but before the child handles it. The child still
  // sees the value, because the message carries the section and not a copy of its bytes.
  shmem.Data()[0] = 0x42;

  ASSERT_EQ(ends.mChild.OnSharedSegmentCreated(*created), MsgProcessed);
  ASSERT_NE(ends.mChild.LookupSharedSegment(1), nullptr);
  EXPECT_EQ(ends.mChild.LookupSharedSegment(1)->Data()[0], 0x42);

  // The Shmem parameter names the entry on the other side.
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  // Writing the parameter empties the Shmem it is given. A second one on the same segment leaves
  // the original for the retire step below.
  Shmem copy(RefPtr<SharedSegment>(shmem.Segment()), shmem.Size(), shmem.Id());
  WriteShmemParam(&writer, std::move(copy));
  EXPECT_FALSE(copy.IsReadable());
  IPC::MessageReader reader(message);
  Shmem received;
  ASSERT_TRUE(ReadShmemParam(&reader, ends.mChild, &received));
  EXPECT_EQ(received.Size(), 1u);
  EXPECT_EQ(received.Data()[0], 0x42);

  std::unique_ptr<IPC::Message> destroyed;
  ASSERT_TRUE(ends.mParent.RetireSharedSegment(&shmem, &destroyed));
  EXPECT_FALSE(shmem.IsReadable());
  EXPECT_EQ(destroyed->type(), SHMEM_DESTROYED_MESSAGE_TYPE);
  EXPECT_EQ(destroyed->flags(), 0x101u);
  // The first call emptied shmem, so retiring it again has nothing to work on and fails.
  EXPECT_FALSE(ends.mParent.RetireSharedSegment(&shmem, &destroyed));
  ASSERT_EQ(ends.mChild.OnSharedSegmentDestroyed(*destroyed), MsgProcessed);
  EXPECT_EQ(ends.mChild.Count(), 0u);
  // The view stays while a local Shmem holds it.
  EXPECT_EQ(received.Data()[0], 0x42);
  // This was the last holder of a view, so the mapped tally returns to its starting value.
  received.Reset();
  EXPECT_EQ(SharedMemoryMappedBytes(), mappedBefore);
}

TEST(Shmem, UnknownIdsReadAsEmptyAndOversizedOnesFail) {
  Ends ends;
  Shmem shmem;
  std::unique_ptr<IPC::Message> created;
  ASSERT_TRUE(ends.mChild.CreateSharedSegment(100, &shmem, &created));
  EXPECT_EQ(shmem.Id(), -1);
  const struct {
    int64_t mId;
    uint64_t mSize;
    bool mOk;
    // The segment of 100 bytes occupies one page. Announcing 4097 bytes goes past a 4096-byte page
    // and fails the read, while the unknown id -7 reads successfully but gives an empty Shmem.
    bool mReadable;
  } rows[] = {{-1, 100, true, true}, {-1, 4097, false, false}, {-7, 1, true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mId);
    IPC::Message message(1, 1);
    IPC::MessageWriter writer(message);
    writer.WriteInt64(row.mId);
    writer.WriteUInt64(row.mSize);
    IPC::MessageReader reader(message);
    Shmem read;
    EXPECT_EQ(ReadShmemParam(&reader, ends.mChild, &read), row.mOk);
    EXPECT_EQ(read.IsReadable(), row.mReadable);
  }
}

TEST(Shmem, APeerCannotTakeOrReplaceThisSidesIds) {
  Ends ends;
  Shmem own;
  std::unique_ptr<IPC::Message> ownCreated;
  ASSERT_TRUE(ends.mParent.CreateSharedSegment(8, &own, &ownCreated));
  own.Data()[0] = 'p';
  Shmem theirs;
  std::unique_ptr<IPC::Message> theirCreated;
  ASSERT_TRUE(ends.mChild.CreateSharedSegment(8, &theirs, &theirCreated));
  ASSERT_EQ(ends.mParent.OnSharedSegmentCreated(*theirCreated), MsgProcessed);

  // Builds a creation message of the usual shape around a real section of one page, so that the id
  // is what gets it refused.
  auto forged = [](int64_t aId) {
    auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL,
                                                  SHMEM_CREATED_MESSAGE_TYPE, 0, 0x113);
    IPC::MessageWriter writer(*message);
    writer.WriteInt64(aId);
    WriteSharedMemoryHandle(&writer, MutableSharedMemoryHandle::Create(4096));
    return message;
  };
  const struct {
    const char* mName;
    std::unique_ptr<IPC::Message> mMessage;
  } rows[] = {
      {"this side's sign", forged(own.Id())},
      {"this side's sign, new id", forged(5)},
      {"already present", forged(theirs.Id())},
      {"this side's next id", forged(2)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    EXPECT_EQ(ends.mParent.OnSharedSegmentCreated(*row.mMessage), MsgPayloadError);
    // The count stays at the parent's own segment plus the child's, so a refused message leaves no
    // entry behind.
    EXPECT_EQ(ends.mParent.Count(), 2u);
    EXPECT_EQ(ends.mParent.LookupSharedSegment(own.Id()), own.Segment());
  }
  IPC::Message wrongType(IPC::Message::MSG_ROUTING_CONTROL, 0xFFFA);
  EXPECT_EQ(ends.mParent.OnSharedSegmentCreated(wrongType), MsgPayloadError);
  EXPECT_EQ(own.Data()[0], 'p');
}

}  // namespace
}  // namespace halvane::ipc

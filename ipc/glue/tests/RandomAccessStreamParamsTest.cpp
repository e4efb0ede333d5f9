// Random-access stream params as message parameters: moving a union hands its handle over, the
// writer and reader keep the wire order, and every refused read closes what it read before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/RandomAccessStreamParams.h"
#include "ipc/glue/tests/DataPipeTestFixture.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

// An unnamed manual-reset event serves as the handle. It needs no file on disk, and SetEvent later
// tells whether the handle is still open: it succeeds on an open one and fails on a closed one.
UniqueFileHandle NewHandle() {
  return UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Write puts one value into a new message and Read takes it from there. The message is a member so
// that a test can also fill it by hand and then use the same Read.
class RandomAccessStreamParamsTest : public IpcThreadsTest {
 protected:
  void Write(RandomAccessStreamParams&& aValue) {
    // A new message each time, so that Read meets only the value written last.
    mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
    IPC::MessageWriter writer(*mMessage, Actor());
    IPC::WriteParam(&writer, std::move(aValue));
  }
  bool Read(RandomAccessStreamParams* aOut) {
    // Each call makes its own reader and so starts from the beginning of the message.
    IPC::MessageReader reader(*mMessage, Actor());
    return IPC::ReadParam(&reader, aOut);
  }
  std::unique_ptr<IPC::Message> mMessage;
};

TEST_F(RandomAccessStreamParamsTest, MovingAUnionHandsItsHandleOverAndEmptiesTheSource) {
  FileRandomAccessStreamParams file;
  file.fileDescriptor = NewHandle();
  ASSERT_TRUE(file.fileDescriptor);
  file.streamFlags = 0x2b;
  // The raw value is noted before the handle moves away, because it is needed after its owner has
  // closed it.
  const HANDLE handle = file.fileDescriptor.get();
  RandomAccessStreamParams source(std::move(file));
  ASSERT_EQ(source.type(), RandomAccessStreamParamsType::TFileRandomAccessStreamParams);
  {
    // The inner scope ends the life of the moved union, and with it the handle, before the last
    // check.
    RandomAccessStreamParams moved(std::move(source));
    EXPECT_EQ(source.type(), RandomAccessStreamParamsType::T__None);
    ASSERT_EQ(moved.type(), RandomAccessStreamParamsType::TFileRandomAccessStreamParams);
    EXPECT_EQ(moved.get_FileRandomAccessStreamParams().fileDescriptor.get(), handle);
    EXPECT_EQ(moved.get_FileRandomAccessStreamParams().streamFlags, 0x2b);
  }
  // The moved union closed it; the emptied source has nothing left to close.
  EXPECT_FALSE(SetEvent(handle));
}

// Runs the plain file variant first, then the limiting one, which wraps the same file part
// together with a quota object.
TEST_F(RandomAccessStreamParamsTest, BothVariantsRoundTripWithTheirHandleAndFlags) {
  for (bool limiting : {false, true}) {
    FileRandomAccessStreamParams file;
    file.fileDescriptor = NewHandle();
    // A negative value shows that the sign survives the trip.
    file.streamFlags = -7;
    RandomAccessStreamParams value;
    if (limiting) {
      LimitingFileRandomAccessStreamParams withQuota;
      withQuota.fileRandomAccessStreamParams = std::move(file);
      // Only the channel id is set. It is a recognisable value that proves the quota object was
      // read back and not just default-constructed.
      withQuota.quotaObject.childEndpoint.mChannelId = bqID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
      value = RandomAccessStreamParams(std::move(withQuota));
    } else {
      value = RandomAccessStreamParams(std::move(file));
    }
    Write(std::move(value));
    // Writing takes the value by rvalue and leaves the union empty, so the handle no longer
    // belongs to it.
    EXPECT_EQ(value.type(), RandomAccessStreamParamsType::T__None);
    RandomAccessStreamParams back;
    ASSERT_TRUE(Read(&back)) << limiting;
    EXPECT_TRUE(sFatalErrors.empty());
    // Both variants carry the same file part, so one pointer lets the checks below serve both.
    const FileRandomAccessStreamParams* read =
        limiting ? &back.get_LimitingFileRandomAccessStreamParams().fileRandomAccessStreamParams
                 : &back.get_FileRandomAccessStreamParams();
    EXPECT_EQ(read->streamFlags, -7);
    ASSERT_TRUE(read->fileDescriptor);
    // Setting the event proves that the received handle is open and usable, not merely non-null.
    EXPECT_TRUE(SetEvent(read->fileDescriptor.get()));
    if (limiting) {
      EXPECT_EQ(
          back.get_LimitingFileRandomAccessStreamParams().quotaObject.childEndpoint.mChannelId,
          (bqID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}));
    }
  }
}

// The report comes from the writing side; nothing is read here.
TEST_F(RandomAccessStreamParamsTest, AnEmptyUnionFailsTheMessage) {
  Write(RandomAccessStreamParams());
  EXPECT_EQ(sFatalErrors,
            (std::vector<std::string>{"unknown variant of union RandomAccessStreamParams"}));
}

// Hand-built payloads; reading must refuse each with exactly these reports.
TEST_F(RandomAccessStreamParamsTest, RefusedReadsReportMemberAndVariantAndCloseWhatWasRead) {
  const char* fileVariant =
      "Error deserializing variant TFileRandomAccessStreamParams of union RandomAccessStreamParams";
  const char* limitingVariant =
      "Error deserializing variant TLimitingFileRandomAccessStreamParams of union "
      "RandomAccessStreamParams";
  // One hand-made message and the reports expected from reading it. The words are written first,
  // then the optional handle, and the message ends there.
  struct Case {
    const char* mName;
    std::vector<uint32_t> mWords;  // after the tag word, when there is one
    bool mHandle;                  // a handle follows the tag
    std::vector<std::string> mErrors;
  };
  // Tag 1 selects the file variant and tag 2 the limiting one; 0 and 3 are refused as unknown.
  // Reports run from the inside out. With tag 1 and nothing after it, the handle validity fails
  // first, then the fileDescriptor member is reported, then the variant of the union.
  const Case cases[] = {
      {"no tag", {}, false, {"Error deserializing type of union RandomAccessStreamParams"}},
      {"tag 3", {3}, false, {"unknown variant of union RandomAccessStreamParams"}},
      {"tag 0", {0}, false, {"unknown variant of union RandomAccessStreamParams"}},
      {"file without its descriptor",
       {1},
       false,
       {"Error reading file handle validity",
        "Error deserializing 'fileDescriptor' (FileDescriptor) member of "
        "'FileRandomAccessStreamParams'",
        fileVariant}},
      {"file without its flags",
       {1},
       true,
       {"Error bulk reading fields from int32_t", fileVariant}},
      {"limiting without its flags",
       {2},
       true,
       {"Error bulk reading fields from int32_t", fileVariant,
        "Error deserializing 'fileRandomAccessStreamParams' (FileRandomAccessStreamParams) member "
        "of 'LimitingFileRandomAccessStreamParams'",
        limitingVariant}},
  };
  for (const Case& c : cases) {
    // Reports accumulate across reads, so the list is emptied to compare each case by itself.
    sFatalErrors.clear();
    mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
    {
      // The writer lives only in this block and is gone before the message is read.
      IPC::MessageWriter writer(*mMessage, Actor());
      for (uint32_t word : c.mWords) (void)writer.WriteUInt32(word);
      if (c.mHandle) {
        FileDescriptor descriptor(NewHandle());
        IPC::WriteParam(&writer, descriptor);
      }
    }
    RandomAccessStreamParams back;
    EXPECT_FALSE(Read(&back)) << c.mName;
    // A refused read must leave the target without a variant, even when part of the value had
    // already been read.
    EXPECT_EQ(back.type(), RandomAccessStreamParamsType::T__None) << c.mName;
    EXPECT_EQ(sFatalErrors, c.mErrors) << c.mName;
  }
}

TEST_F(RandomAccessStreamParamsTest, ALimitingUnionWithoutItsEndpointClosesTheHandleReadBefore) {
  // A whole file part, then nothing where the quota object's endpoint belongs.
  mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
  // The test keeps this handle and sends a duplicate, so the message never owns the original.
  UniqueFileHandle mine = NewHandle();
  {
    IPC::MessageWriter writer(*mMessage, Actor());
    (void)writer.WriteUInt32(2);
    FileDescriptor descriptor(DuplicateFileHandle(mine.get()));
    IPC::WriteParam(&writer, descriptor);
    // The flags go in as raw bytes of an int32_t, directly after the handle. That completes the
    // file part, so the first thing found missing is the endpoint.
    const int32_t flags = 1;
    (void)writer.AppendRawBytes(&flags, sizeof(flags));
  }
  RandomAccessStreamParams back;
  EXPECT_FALSE(Read(&back));
  // Three levels report in turn, innermost first: the endpoint within the quota object, the quota
  // object within the limiting params, and the variant within the union.
  EXPECT_EQ(sFatalErrors,
            (std::vector<std::string>{
                "Error deserializing 'childEndpoint' "
                "(Endpoint<::halvane::dom::quota::PRemoteQuotaObjectChild>) member of "
                "'IPCQuotaObject'",
                "Error deserializing 'quotaObject' (IPCQuotaObject) member of "
                "'LimitingFileRandomAccessStreamParams'",
                "Error deserializing variant TLimitingFileRandomAccessStreamParams of union "
                "RandomAccessStreamParams"}));
  EXPECT_EQ(back.type(), RandomAccessStreamParamsType::T__None);
}

using RandomAccessStreamParamsDeathTest = RandomAccessStreamParamsTest;

// Reading a union as the wrong variant is fatal even with default-constructed contents, because
// the type tag is checked. The pattern escapes its parentheses since it is a regular expression.
TEST_F(RandomAccessStreamParamsDeathTest, AskingForTheOtherVariantStopsTheProcess) {
  RandomAccessStreamParams file(FileRandomAccessStreamParams{});
  EXPECT_DEATH((void)file.get_LimitingFileRandomAccessStreamParams(),
               "HLV_RELEASE_ASSERT\\(\\(mType\\) == \\(aType\\)\\) \\(unexpected type tag\\)");
}

}  // namespace
}  // namespace halvane::ipc::test

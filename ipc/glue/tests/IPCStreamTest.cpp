// Input streams as message parameters inside one process: the wire form of the params union,
// its refusals and read-failure texts, and the choice between inline params and a data pipe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dom/quota/CipherStrategy.h"
#include "dom/quota/DecryptingInputStream.h"
#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/IPCStreamUtils.h"
#include "ipc/glue/tests/DataPipeTestFixture.h"
#include "ipc/glue/tests/DataPipeTestSupport.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/InputStreamLengthWrapper.h"
#include "kelcom/streams/SlicedInputStream.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqMultiplexInputStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "platform/win/kernel32.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqStreamTransportService.h"

namespace halvane::ipc::test {
namespace {

// Copies the bytes, because callers pass temporaries that are gone once the call ends. The size is
// given explicitly, so text with zero bytes in it, such as the encrypted file below, keeps its
// full length.
RefPtr<bqIInputStream> Text(const std::string& aText) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aText.data(), aText.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

// A blocking stream that cannot describe itself; it tells its length at once only when made
// with aTellsLength.
class OpaqueStream final : public bqIInputStream, public bqIInputStreamLength {
 public:
  OpaqueStream(std::string aBytes, bool aTellsLength)
      : mBytes(std::move(aBytes)), mTellsLength(aTellsLength) {}
  // Answers bqISupports through the bqIInputStream base, so the object has one identity although
  // it has two interface bases. The length interface is refused unless mTellsLength is set, and a
  // caller learns from that refusal that the length isn't known.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    *aResult = nullptr;
    if (aIID.Equals(BQ_GET_IID(bqIInputStream)) || aIID.Equals(BQ_GET_IID(bqISupports))) {
      *aResult = static_cast<bqIInputStream*>(this);
    } else if (mTellsLength && aIID.Equals(BQ_GET_IID(bqIInputStreamLength))) {
      *aResult = static_cast<bqIInputStreamLength*>(this);
    }
    if (!*aResult) return BQ_NOINTERFACE;
    AddRef();
    return BQ_OK;
  }
  // The count starts at 0, so a new stream has to go into a RefPtr at once. Counting is atomic
  // because the pipe copy may hold and drop references on another thread.
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  // Returns the local copy of the count, since the member no longer exists after the delete.
  uint32_t Release() override {
    const uint32_t count = uint32_t(--mRefCnt);
    if (count == 0) delete this;
    return count;
  }
  bqresult Length(int64_t* aLength) override {
    *aLength = int64_t(mBytes.size());
    return BQ_OK;
  }
  bqresult Close() override {
    mClosed = true;
    return BQ_OK;
  }
  // Reports the bytes not yet read, or the closed status once Close() has been called, in which
  // case the output is left unset.
  bqresult Available(uint64_t* aAvailable) override {
    if (mClosed) return BQ_BASE_STREAM_CLOSED;
    *aAvailable = mBytes.size() - mAt;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  // Reads made off aTarget are counted from now on.
  void CountReadsOff(bqIEventTarget* aTarget) { mExpectedTarget = aTarget; }
  uint32_t ReadsOffTarget() const { return mReadsOffTarget; }
  // Hands out what is left, up to aCount. At the end that is 0 bytes with BQ_OK, which is how a
  // reader recognises the end of the stream.
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override {
    // Without a target set, nothing is counted. The read goes ahead even on the wrong thread, so
    // the test fails on the count and not on missing data.
    if (mExpectedTarget && !mExpectedTarget->IsOnCurrentThreadInfallible()) ++mReadsOffTarget;
    *aRead = uint32_t(std::min<size_t>(aCount, mBytes.size() - mAt));
    memcpy(aBuf, mBytes.data() + mAt, *aRead);
    mAt += *aRead;
    return BQ_OK;
  }
  // Offers no access to its buffer, so a consumer has to copy the bytes out through Read().
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  // Private, so the object can't live on the stack or be deleted from outside; Release() is the
  // one way it ends.
  ~OpaqueStream() = default;
  std::atomic<uint32_t> mRefCnt{0};
  std::string mBytes;
  size_t mAt = 0;
  bool mTellsLength;
  bool mClosed = false;
  RefPtr<bqIEventTarget> mExpectedTarget;
  // Atomic because the pool thread that copies the stream may add to it while the test's thread
  // reads it.
  std::atomic<uint32_t> mReadsOffTarget{0};
};

// A length wrapper around a string stream, as one arrives from another process.
RefPtr<bqIInputStream> LengthWrapped(const char* aText) {
  // Fills in the params by hand and rebuilds a stream from them. The length is that of the inner
  // text, and consumed is left at its default.
  InputStreamLengthWrapperParams wrapper;
  wrapper.stream = std::make_unique<InputStreamParams>();
  *wrapper.stream = StringInputStreamParams{bqCString(aText)};
  wrapper.length = int64_t(strlen(aText));
  InputStreamParams params;
  params = std::move(wrapper);
  return StreamFromParams(params);
}

class IPCStreamTest : public IpcThreadsTest {
 protected:
  // Writes the value into a fresh message and reads it back.
  bool RoundTrip(IPCStream&& aValue, IPCStream* aOut) {
    // Kept in a member and not a local, so that Words() can look at the same bytes afterwards.
    // Each call replaces the previous message.
    mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
    {
      IPC::MessageWriter writer(*mMessage, Actor());
      IPC::WriteParam(&writer, std::move(aValue));
    }
    IPC::MessageReader reader(*mMessage, Actor());
    // The result is that of the read alone. A refused write shows up in sFatalErrors, and then
    // here only because the unfinished message can't be read back.
    return IPC::ReadParam(&reader, aOut);
  }
  // Collects bytes until a read fails or returns none, and gives back what it has so far, so a
  // stream that breaks off shows as a text mismatch. A data pipe may have nothing ready yet; the
  // helper then waits for its callback while running the main thread's events, and tries again.
  std::string ReadAll(bqIInputStream* aStream) {
    std::string bytes;
    for (;;) {
      char chunk[4096];
      uint32_t read = 0;
      const bqresult rv = aStream->Read(chunk, sizeof(chunk), &read);
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        RefPtr<bqIAsyncInputStream> async;
        EXPECT_EQ(CallQueryInterface(aStream, getter_AddRefs(async)), BQ_OK);
        if (!async) return bytes;
        // A new counter for each wait, so a callback from an earlier round can't end this one too
        // soon.
        RefPtr<ReadyCounter> ready = new ReadyCounter();
        EXPECT_EQ(async->AsyncWait(ready, 0, 0, mMain), BQ_OK);
        EXPECT_TRUE(SpinEventLoopUntil("data", [&] { return ready->Calls() > 0; }));
        continue;
      }
      if (BQ_FAILED(rv) || read == 0) return bytes;
      bytes.append(chunk, read);
    }
  }
  // Reads the current message again from the start as bare 32-bit words, whatever their real
  // types, until a read fails. Strings further on therefore appear as arbitrary words, so tests
  // compare just the beginning.
  std::vector<uint32_t> Words() {
    std::vector<uint32_t> words;
    IPC::MessageReader reader(*mMessage);
    uint32_t word;
    while (reader.ReadUInt32(&word)) words.push_back(word);
    return words;
  }
  std::unique_ptr<IPC::Message> mMessage;
};

// File and buffered streams rebuild through the networking base's classes.
TEST_F(IPCStreamTest, StreamsThatDescribeThemselvesRebuildWithTheSameBytes) {
  // Starts from the current hooks and replaces two factories, so the others keep working. Without
  // these two, the file and buffered rows would have no classes to be rebuilt with.
  IPCStreamHooks hooks = GetIPCStreamHooks();
  hooks.newFileInputStream = net::NewFileInputStreamForDeserialization;
  hooks.newBufferedInputStream = net::NewBufferedInputStreamForDeserialization;
  AutoSeamOverride<IPCStreamHooks> streams(IPCStreamSeam(), hooks);
  std::string dir = (std::filesystem::temp_directory_path() / "ipc-file-stream-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the file path
  // can be put together only after it has run.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/sent";
  // The temporary file object is closed at the end of this statement, so all ten bytes are written
  // before a row opens the file.
  std::ofstream(path, std::ios::binary) << "0123456789";
  auto buffered = [](RefPtr<bqIInputStream> aSource) {
    RefPtr<bqIInputStream> stream;
    // The buffer holds 4 bytes, less than the nine left in the file, so reading the rebuilt stream
    // has to refill it.
    EXPECT_EQ(BQ_NewBufferedInputStream(getter_AddRefs(stream), aSource, 4), BQ_OK);
    return stream;
  };
  // Six bytes from offset 2 are "cdefgh". Reading three of them leaves "fgh", and that remainder
  // is what must arrive on the other side.
  RefPtr<bqIInputStream> partlyRead = SlicedInputStream::Create(Text("abcdefghij"), 2, 6);
  char skipped[3];
  uint32_t read = 0;
  ASSERT_EQ(partlyRead->Read(skipped, 3, &read), BQ_OK);
  RefPtr<bqIMultiplexInputStream> multiplex;
  ASSERT_EQ(CreateMultiplexInputStream(BQ_GET_IID(bqIMultiplexInputStream),
                                       reinterpret_cast<void**>(getter_AddRefs(multiplex))),
            BQ_OK);
  ASSERT_EQ(multiplex->AppendStream(Text("one,")), BQ_OK);
  ASSERT_EQ(multiplex->AppendStream(Text("two")), BQ_OK);
  RefPtr<bqIInputStream> multiplexStream;
  // The multiplex object was created through its own interface, but serializing takes the stream
  // interface, so it is asked for here.
  ASSERT_EQ(CallQueryInterface(multiplex.get(), getter_AddRefs(multiplexStream)), BQ_OK);
  // Each row names the variant a stream should choose for itself and the bytes still unread when
  // it is sent. The file opened at 3, for example, has already passed "012" and gives "3456789".
  const struct {
    const char* mName;
    RefPtr<bqIInputStream> mStream;
    InputStreamParams::Type mType;
    std::string mBytes;
  } cases[] = {
      {"string", Text("inline"), InputStreamParams::Type::StringInputStreamParams, "inline"},
      {"sliced", SlicedInputStream::Create(Text("abcdefghij"), 2, 5),
       InputStreamParams::Type::SlicedInputStreamParams, "cdefg"},
      {"sliced, partly read", partlyRead, InputStreamParams::Type::SlicedInputStreamParams, "fgh"},
      {"multiplex", multiplexStream, InputStreamParams::Type::MultiplexInputStreamParams,
       "one,two"},
      {"length wrapper", LengthWrapped("wrapped"),
       InputStreamParams::Type::InputStreamLengthWrapperParams, "wrapped"},
      {"file, partly read", OpenFileAt(path, 3), InputStreamParams::Type::FileInputStreamParams,
       "3456789"},
      {"buffered file", buffered(OpenFileAt(path, 1)),
       InputStreamParams::Type::BufferedInputStreamParams, "123456789"},
      {"buffered string", buffered(Text("text")),
       InputStreamParams::Type::BufferedInputStreamParams, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    IPCStream value;
    ASSERT_TRUE(SerializeIPCStream(c.mStream, &value, false));
    // Checked before the round trip, which moves the params out of value.
    EXPECT_EQ(value.stream.type(), c.mType);
    IPCStream received;
    ASSERT_TRUE(RoundTrip(std::move(value), &received));
    RefPtr<bqIInputStream> rebuilt = DeserializeIPCStream(received);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(ReadAll(rebuilt), c.mBytes);
  }
  // The error list is shared by all rows, so one look at the end covers every write and read
  // above.
  EXPECT_TRUE(sFatalErrors.empty());
  std::filesystem::remove_all(dir);
}

TEST_F(IPCStreamTest, AnOpaqueStreamGoesThroughADataPipeWithItsLengthWhenKnown) {
  // A plain blocking stream on the main thread has no length it can tell at once.
  IPCStream bare;
  ASSERT_TRUE(SerializeIPCStream(RefPtr<bqIInputStream>(new OpaqueStream("through a pipe", false)),
                                 &bare, false));
  EXPECT_EQ(bare.stream.type(), InputStreamParams::Type::DataPipeReceiverStreamParams);
  // One that knows its length is wrapped with it.
  IPCStream wrapped;
  ASSERT_TRUE(
      SerializeIPCStream(RefPtr<bqIInputStream>(new OpaqueStream("sized", true)), &wrapped, false));
  ASSERT_EQ(wrapped.stream.type(), InputStreamParams::Type::InputStreamLengthWrapperParams);
  const auto* wrapper = wrapped.stream.get_if<InputStreamLengthWrapperParams>();
  // The five bytes of "sized". The receiver gets the length along with the pipe and needn't read
  // to the end to learn it.
  EXPECT_EQ(wrapper->length, 5);
  EXPECT_FALSE(wrapper->consumed);
  EXPECT_EQ(wrapper->stream->type(), InputStreamParams::Type::DataPipeReceiverStreamParams);

  IPCStream received;
  ASSERT_TRUE(RoundTrip(std::move(bare), &received));
  RefPtr<bqIInputStream> rebuilt = DeserializeIPCStream(received);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(ReadAll(rebuilt), "through a pipe");
  // received is used a second time, after the first rebuilt stream has been read to its end.
  ASSERT_TRUE(RoundTrip(std::move(wrapped), &received));
  rebuilt = DeserializeIPCStream(received);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(ReadAll(rebuilt), "sized");
}

// With the stream transport service present the copy runs on its pool while this thread reads
// the other end, several rings' worth.
TEST_F(IPCStreamTest, ThePipeCopyRunsOnTheStreamTransportService) {
  // Static because the hook below is a lambda without captures and can't reach an ordinary local.
  static RefPtr<net::bqStreamTransportService> sService;
  sService = net::bqStreamTransportService::CreateForTesting();
  StreamServices services = GetStreamServices();
  // The caller receives a reference of its own: forget() gives up the temporary's count without
  // releasing it.
  services.getStreamTransportService = [](bqIEventTarget** aResult) {
    *aResult = RefPtr<bqIEventTarget>(static_cast<bqIEventTarget*>(sService.get())).forget();
    return BQ_OK;
  };
  SetStreamServices(services);
  // Five full pipes and 17 bytes more can't fit into the pipe at once, so the copy can finish only
  // while the other end is being read. The odd 17 leave a last piece that doesn't fill the ring.
  std::string bytes(5 * kStreamPipeCapacity + 17, 'x');
  // Steps through the alphabet by seven: a, h, o, v, c and so on, repeating after 26 bytes. A lost
  // or repeated piece therefore shifts the text unless its length is a multiple of 26.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7) % 26);
  RefPtr<OpaqueStream> source = new OpaqueStream(bytes, false);
  // Set before serializing, because that may already start the copy on the pool.
  source->CountReadsOff(static_cast<bqIEventTarget*>(sService.get()));
  IPCStream value;
  ASSERT_TRUE(SerializeIPCStream(source, &value, false));
  IPCStream received;
  ASSERT_TRUE(RoundTrip(std::move(value), &received));
  RefPtr<bqIInputStream> rebuilt = DeserializeIPCStream(received);
  ASSERT_TRUE(rebuilt);
  // Compares inside EXPECT_TRUE, so a mismatch doesn't print both long strings.
  EXPECT_TRUE(ReadAll(rebuilt) == bytes);
  EXPECT_EQ(source->ReadsOffTarget(), 0u);
  // The default getter goes back in before the service is shut down and dropped, so later streams
  // can't be handed a stopped service or a null one.
  services.getStreamTransportService = DefaultStreamServices().getStreamTransportService;
  SetStreamServices(services);
  EXPECT_EQ(sService->Observe(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
  sService = nullptr;
}

TEST_F(IPCStreamTest, EmptyInnerStreamsAndListsWriteTheirShortestForm) {
  const struct {
    const char* mName;
    // A function and not a value, because sending moves the params away and each row needs them
    // more than once.
    std::function<InputStreamParams()> mMake;
    std::vector<uint32_t> mWords;
  } cases[] = {
      {"multiplex without streams",
       [] {
         MultiplexInputStreamParams p;
         // An unusual index that is easy to spot on the wire. The words are the tag 5, no streams,
         // a status of 0, the not-started flag and then this 9.
         p.currentStream = 9;
         InputStreamParams params;
         params = std::move(p);
         return params;
       },
       {5, 0, 0, 0, 9}},
      {"buffered without a stream",
       [] {
         BufferedInputStreamParams p;
         // With no inner stream the wire form is three words: the tag 3, a 0 for the absent
         // stream, and this size.
         p.bufferSize = 4096;
         InputStreamParams params;
         params = std::move(p);
         return params;
       },
       {3, 0, 4096}},
      {"MIME without a stream keeps its headers",
       [] {
         MIMEInputStreamParams p;
         p.headers.push_back({bqCString("A"), bqCString("B")});
         InputStreamParams params;
         params = std::move(p);
         return params;
       },
       // tag, no stream, one header of two one-byte strings, not started
       {4, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    IPCStream value{c.mMake()};
    IPCStream received;
    ASSERT_TRUE(RoundTrip(std::move(value), &received));
    const std::vector<uint32_t> words = Words();
    // Must hold before the prefix is cut out below, since taking more words than there are would
    // run past the end of the vector.
    ASSERT_GE(words.size(), c.mWords.size());
    // Only the leading words are compared; the MIME row goes on with its header strings, which
    // aren't whole words.
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + c.mWords.size()), c.mWords);
    EXPECT_EQ(received.stream.type(), c.mMake().type());
  }
  // Uses the third row by its index, so the MIME case has to stay in that place. This time the
  // contents are checked: no stream, but the header pair intact.
  IPCStream mime{cases[2].mMake()};
  IPCStream received;
  ASSERT_TRUE(RoundTrip(std::move(mime), &received));
  const auto* headers = received.stream.get_if<MIMEInputStreamParams>();
  ASSERT_TRUE(headers);
  EXPECT_FALSE(headers->optionalStream);
  ASSERT_EQ(headers->headers.size(), 1u);
  EXPECT_TRUE(headers->headers[0].name.EqualsLiteral("A"));
  EXPECT_TRUE(headers->headers[0].value.EqualsLiteral("B"));
  EXPECT_TRUE(sFatalErrors.empty());
}

TEST_F(IPCStreamTest, ErrorResultCodesAndUnknownTagsAreRefusedBothWays) {
  // Writing: an internal multiplex status and the empty union.
  MultiplexInputStreamParams internal;
  // A failure code from the range kept for internal use, which must not cross to another process.
  // The writer refuses it, and the read back then fails as well.
  internal.status = bqresult(0x80700001);
  IPCStream withStatus;
  withStatus.stream = std::move(internal);
  IPCStream received;
  EXPECT_FALSE(RoundTrip(std::move(withStatus), &received));
  ASSERT_FALSE(sFatalErrors.empty());
  // The writer's complaint comes first; reading the unfinished message may add more after it.
  EXPECT_EQ(sFatalErrors.front(), "Cannot send ErrorResult-internal bqresult");
  sFatalErrors.clear();
  // A default-made value holds no variant, so there is no tag to write for it.
  EXPECT_FALSE(RoundTrip(IPCStream(), &received));
  ASSERT_FALSE(sFatalErrors.empty());
  EXPECT_EQ(sFatalErrors.front(), "unknown variant of union InputStreamParams");

  // Reading: tags 0 and 11, and the internal status written by hand.
  for (uint32_t tag : {0u, 11u}) {
    // The variants use tags 1 to 10, so 0 and 11 are the nearest values outside at either end.
    // Clearing the list makes the first error belong to this tag.
    sFatalErrors.clear();
    mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
    IPC::MessageWriter writer(*mMessage);
    (void)writer.WriteUInt32(tag);
    IPC::MessageReader reader(*mMessage, Actor());
    EXPECT_FALSE(IPC::ReadParam(&reader, &received));
    ASSERT_FALSE(sFatalErrors.empty());
    EXPECT_EQ(sFatalErrors.front(), "unknown variant of union InputStreamParams") << tag;
  }
  sFatalErrors.clear();
  mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
  IPC::MessageWriter writer(*mMessage);
  // A complete multiplex by hand: tag 5, no streams, the refused status, not started, index 0.
  // Nothing is missing, so the status alone can make the read fail.
  for (uint32_t word : {5u, 0u, 0x80700001u, 0u, 0u}) (void)writer.WriteUInt32(word);
  IPC::MessageReader reader(*mMessage, Actor());
  EXPECT_FALSE(IPC::ReadParam(&reader, &received));
  // Errors are added from the inside out: first the member that failed, then the variant that
  // holds it.
  ASSERT_GE(sFatalErrors.size(), 2u);
  EXPECT_EQ(sFatalErrors[0],
            "Error deserializing 'status' (bqresult) member of 'MultiplexInputStreamParams'");
  EXPECT_EQ(sFatalErrors[1],
            "Error deserializing variant TMultiplexInputStreamParams of union InputStreamParams");
}

TEST_F(IPCStreamTest, EveryReadFailureNamesTheMemberAndTheVariant) {
  // Stands for a complete inner string stream's params in a row.
  constexpr uint32_t kInner = 0xFFFFFFFF;
  // Each row ends the message right where the named member should begin, so the words show the
  // order in which members are read. Rows that stop in the fixed-size numbers report a type such
  // as int32_t and no member, because those numbers are read together as one block. That block
  // comes after the other members: a sliced stream reads its inner stream and the closed flag
  // before its 64-bit numbers.
  const struct {
    std::vector<uint32_t> mWords;
    std::vector<std::string> mErrors;
  } cases[] = {
      {{}, {"Error deserializing type of union InputStreamParams"}},
      {{1},
       {"Error deserializing 'data' (bqCString) member of 'StringInputStreamParams'",
        "Error deserializing variant TStringInputStreamParams of union InputStreamParams"}},
      {{2, 0},
       {"Error bulk reading fields from int32_t",
        "Error deserializing variant TFileInputStreamParams of union InputStreamParams"}},
      {{3, 0},
       {"Error bulk reading fields from uint32_t",
        "Error deserializing variant TBufferedInputStreamParams of union InputStreamParams"}},
      {{4, 0},
       {"failed to read byte length in ReadSequenceParam",
        "Error deserializing 'headers' (HeaderEntry[]) member of 'MIMEInputStreamParams'",
        "Error deserializing variant TMIMEInputStreamParams of union InputStreamParams"}},
      {{4, 0, 0},
       {"Error deserializing 'startedReading' (bool) member of 'MIMEInputStreamParams'",
        "Error deserializing variant TMIMEInputStreamParams of union InputStreamParams"}},
      {{5, 0, 0},
       {"Error deserializing 'startedReadingCurrent' (bool) member of "
        "'MultiplexInputStreamParams'",
        "Error deserializing variant TMultiplexInputStreamParams of union InputStreamParams"}},
      {{6, kInner, 0},
       {"Error bulk reading fields from uint64_t",
        "Error deserializing variant TSlicedInputStreamParams of union InputStreamParams"}},
      {{6, kInner},
       {"Error deserializing 'closed' (bool) member of 'SlicedInputStreamParams'",
        "Error deserializing variant TSlicedInputStreamParams of union InputStreamParams"}},
      {{7},
       {"unexpected null value",
        "Error deserializing 'stream' (NotNull<RemoteLazyInputStream>) member of "
        "'RemoteLazyInputStreamParams'",
        "Error deserializing variant TRemoteLazyInputStreamParams of union InputStreamParams"}},
      {{8, kInner},
       {"Error deserializing 'consumed' (bool) member of 'InputStreamLengthWrapperParams'",
        "Error deserializing variant TInputStreamLengthWrapperParams of union "
        "InputStreamParams"}},
      {{8, kInner, 0},
       {"Error bulk reading fields from int64_t",
        "Error deserializing variant TInputStreamLengthWrapperParams of union "
        "InputStreamParams"}},
      {{9, kInner},
       {"failed to read byte length in ReadSequenceParam",
        "Error deserializing 'key' (uint8_t[]) member of 'EncryptedFileInputStreamParams'",
        "Error deserializing variant TEncryptedFileInputStreamParams of union "
        "InputStreamParams"}},
      {{10},
       {"failed to read DataPipe status", "unexpected null value",
        "Error deserializing 'pipe' (NotNull<DataPipeReceiver>) member of "
        "'DataPipeReceiverStreamParams'",
        "Error deserializing variant TDataPipeReceiverStreamParams of union InputStreamParams"}},
  };
  for (const auto& c : cases) {
    // Labels a failing row by its words; the placeholder for an inner stream shows up as
    // 4294967295.
    std::string row;
    for (uint32_t word : c.mWords) row += std::to_string(word) + " ";
    SCOPED_TRACE(row);
    sFatalErrors.clear();
    mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
    IPC::MessageWriter writer(*mMessage);
    for (uint32_t word : c.mWords) {
      // The placeholder never reaches the message. Complete params of a small string stream are
      // written in its place, so the inner read succeeds and the failure comes from the member
      // after it.
      if (word == kInner) {
        InputStreamParams inner;
        inner = StringInputStreamParams{bqCString("in")};
        IPC::WriteParam(&writer, std::move(inner));
      } else {
        (void)writer.WriteUInt32(word);
      }
    }
    IPC::MessageReader reader(*mMessage, Actor());
    InputStreamParams params;
    EXPECT_FALSE(IPC::ReadParam(&reader, &params));
    // A failed read must not leave a half-filled variant behind that a caller could take for a
    // real one.
    EXPECT_EQ(params.type(), InputStreamParams::Type::Empty);
    // Compares the whole list, so an extra message or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(sFatalErrors, c.mErrors);
  }
}

TEST_F(IPCStreamTest, APlainStreamParameterWritesAbsentForNullAndEagerStreamsStayInline) {
  mMessage = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, 1);
  {
    IPC::MessageWriter writer(*mMessage, Actor());
    // Null is a single 0 word with no params after it, so the next parameter's marker follows
    // directly as the second word.
    WriteInputStreamParam(&writer, nullptr);
    WriteInputStreamParam(&writer, Text("present"));
    IPC::WriteParam(&writer, EagerIPCStream{Text("eager")});
  }
  EXPECT_EQ(Words()[0], 0u);  // absent
  EXPECT_EQ(Words()[1], 1u);  // present, then its params
  // One reader for all three values, so they have to be read in the order they were written.
  IPC::MessageReader reader(*mMessage, Actor());
  // Starts out holding a stream, so the check below proves that reading an absent value clears the
  // pointer and doesn't just leave it alone.
  RefPtr<bqIInputStream> absent = Text("replaced");
  ASSERT_TRUE(ReadInputStreamParam(&reader, &absent));
  EXPECT_FALSE(absent);
  RefPtr<bqIInputStream> present;
  ASSERT_TRUE(ReadInputStreamParam(&reader, &present));
  ASSERT_TRUE(present);
  EXPECT_EQ(ReadAll(present), "present");
  EagerIPCStream eager;
  ASSERT_TRUE(IPC::ReadParam(&reader, &eager));
  // Reads the eager stream to its end after both optional ones, which also shows that they used up
  // exactly their own bytes.
  EXPECT_EQ(ReadAll(eager.stream), "eager");
}

TEST_F(IPCStreamTest, ACopiedUnionOwnsItsOwnDuplicatesDeepDown) {
  SlicedInputStreamParams sliced;
  sliced.stream = std::make_unique<InputStreamParams>();
  FileInputStreamParams file;
  // An event can stand in for a file here because both are kernel handles that can be duplicated,
  // and SetEvent later tells whether the handle is still open.
  file.fileDescriptor = UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(file.fileDescriptor);
  file.behaviorFlags = 4;
  *sliced.stream = std::move(file);
  sliced.length = 9;
  InputStreamParams original;
  original = std::move(sliced);
  // Borrowed, not owned: original keeps the handle, and the raw value serves for comparing and for
  // the last check.
  HANDLE first = original.get_if<SlicedInputStreamParams>()
                     ->stream->get_if<FileInputStreamParams>()
                     ->fileDescriptor.get();
  {
    // The copy lives in its own scope, so its destructor has closed its handles before the first
    // handle is tried.
    InputStreamParams copy = original;
    const auto* copied = copy.get_if<SlicedInputStreamParams>();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->length, 9u);
    // The inner params have to be a separate object too; sharing the pointer would leave both
    // unions owning the same one.
    ASSERT_NE(copied->stream.get(), original.get_if<SlicedInputStreamParams>()->stream.get());
    const auto* copiedFile = copied->stream->get_if<FileInputStreamParams>();
    ASSERT_TRUE(copiedFile);
    EXPECT_EQ(copiedFile->behaviorFlags, 4);
    EXPECT_TRUE(copiedFile->fileDescriptor);
    // A duplicate has a different handle value although it refers to the same event. Equal values
    // would mean that one handle gets closed twice.
    EXPECT_NE(copiedFile->fileDescriptor.get(), first);
  }
  // The copy closed its own duplicate; the first handle still works.
  EXPECT_TRUE(SetEvent(first));
}

// XOR undoes itself, so the test can prepare encrypted bytes with the same operation that decrypts
// them. The key repeats every 32 bytes, and the unnamed argument has no effect on the result.
bqresult XorCipher(const quota::CipherKey& aKey, const uint8_t*, const uint8_t* aInput,
                   size_t aLength, uint8_t* aOutput) {
  for (size_t i = 0; i < aLength; ++i) aOutput[i] = aInput[i] ^ aKey[i % 32];
  return BQ_OK;
}

TEST_F(IPCStreamTest, AnEncryptedFileStreamTravelsAsItsParamsAndDecryptsOnTheOtherSide) {
  // Takes the current hooks and replaces just decrypt, since nothing in this test has to encrypt
  // through them.
  quota::CipherStrategyHooks cipher = quota::GetCipherStrategyHooks();
  cipher.decrypt = XorCipher;
  AutoSeamOverride<quota::CipherStrategyHooks> cipherGuard(quota::CipherStrategySeam(), cipher);
  IPCStreamHooks hooks = GetIPCStreamHooks();
  // The receiving side rebuilds the stream through this hook, so it has to be set before
  // DeserializeIPCStream runs.
  hooks.newDecryptingFileInputStream = quota::NewDecryptingFileInputStreamForDeserialization;
  AutoSeamOverride<IPCStreamHooks> streams(IPCStreamSeam(), hooks);
  quota::CipherKey key;
  // With the same value in every key byte, it makes no difference at which offset the cipher
  // starts.
  key.fill(0x5A);
  // One block of 64 bytes: length 3 at 0, the payload from 48.
  std::string file(64, '\0');
  // The length keeps the padding out. The payload area has 16 bytes, and the 13 after the text are
  // zeros that XOR would turn into 0x5A.
  file[0] = 3;
  // Stores the text already encrypted: 'a' is 0x61 and becomes 0x3B, which XOR with 0x5A turns
  // back into 0x61.
  for (int i = 0; i < 3; ++i) file[48 + i] = char("abc"[i] ^ 0x5A);
  RefPtr<bqIInputStream> stream = quota::NewDecryptingFileInputStream(Text(file), 64, key);
  IPCStream value;
  ASSERT_TRUE(SerializeIPCStream(stream, &value, false));
  // Its own variant and not a data pipe, so the still encrypted inner stream travels together with
  // the key, and decrypting is left to the receiver.
  ASSERT_EQ(value.stream.type(), InputStreamParams::Type::EncryptedFileInputStreamParams);
  IPCStream received;
  ASSERT_TRUE(RoundTrip(std::move(value), &received));
  // The first word of the message is the union's tag, and 9 is the one for encrypted file streams.
  EXPECT_EQ(Words()[0], 9u);
  RefPtr<bqIInputStream> rebuilt = DeserializeIPCStream(received);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(ReadAll(rebuilt), "abc");
}

}  // namespace
}  // namespace halvane::ipc::test

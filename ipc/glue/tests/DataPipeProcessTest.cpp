// Data pipes between this test program, as the browser with a child-process host, and the real
// orlest running the engine's unit-test variant from a scratch copy of dist: each side fills or
// drains a pipe whose other end lives in the other process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/IPCStreamUtils.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/RandomAccessStreamSerializer.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "ipc/glue/tests/DataPipeTestSupport.h"
#include "ipc/glue/tests/UnitTestDist.h"
#include "kelcom/build/RandomAccessStreamWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/SlicedInputStream.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqStreamTransportService.h"

namespace halvane::ipc::test {
namespace {

// Moves pipe ends and streams to a child process and checks that the bytes arrive whole, in order
// and with the right ending. SetUp launches the child and keeps its first port in mPort, over
// which plain messages travel without an actor. A test sends one request, works its own end of the
// pipe if it kept one, and then reads the child's answer, so requests and answers stay paired.
// Pattern bytes depend on position and a seed that both sides share, which lets either side check
// order without a copy of the data. TearDown expects the child to quit with exit code 0.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Returns once the I/O thread has run everything posted to it before (the host's deletion).
void FlushIoThread() {
  // The task captures these locals by reference, which holds only because the function does not
  // return before the task has set finished.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  IpcIoThread::Get()->message_loop()->PostTask(
      NewRunnableFunction("flush",
                          [&] {
                            std::lock_guard<std::mutex> guard(lock);
                            finished = true;
                            // Notifying under the lock keeps the waiter from returning and
                            // destroying the condition variable while notify_one is still running.
                            done.notify_one();
                          }),
      0);
  std::unique_lock<std::mutex> guard(lock);
  // The predicate covers a task that ran before this wait began: finished is already true, and no
  // notification is needed.
  done.wait(guard, [&] { return finished; });
}

class DataPipeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is started. The skip leaves mDir empty, and TearDown then returns
    // without touching threads that were not set up.
    if (access(VORNIX_GTEST_ENGINE, R_OK) != 0 || access(VORNIX_DIST_DIR "/orlest", X_OK) != 0) {
      GTEST_SKIP() << "the unit-test engine is not built in this configuration";
    }
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_EQ(GetMainThreadInto(getter_AddRefs(mMain)), BQ_OK);
    MakeUnitTestDist("/tmp/ipc-datapipe-dist-XXXXXX", &mDir);
    ASSERT_FALSE(HasFatalFailure());
    mHost = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
    ASSERT_TRUE(mHost->LaunchAndWaitConnected({"-dataPipeTest"}, 0));
    // The process must exist before its handle can be duplicated below.
    ASSERT_TRUE(mHost->AwaitProcessCreated());
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mHost->ChildHandle(), GetCurrentProcess(),
                                &mProcess, 0, FALSE, DUPLICATE_SAME_ACCESS));
    mPort = WaitedPort(mHost->TakeInitialPort());
  }
  void TearDown() override {
    if (mDir.empty()) return;
    if (mPort.mPort.IsValid()) (void)mPort.Send(Request(kPipeQuit));
    if (mProcess) {
      EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
      // A nonzero start value, so that a failed GetExitCodeProcess cannot pass for a clean exit
      // with code 0.
      DWORD code = 0xDEAD;
      EXPECT_TRUE(GetExitCodeProcess(mProcess, &code));
      EXPECT_EQ(code, 0u);
      CloseHandle(mProcess);
    }
    mPort = WaitedPort();
    if (mHost) {
      mHost->Destroy();
      // The host is deleted on the I/O thread, so that deletion has to run before the thread is
      // stopped further down.
      FlushIoThread();
    }
    // Drops the reference to the main thread before the manager shuts that thread down.
    mMain = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    EXPECT_EQ(detail_launcher::ObserveShutdownThreads("kelcom-shutdown-threads"), BQ_OK);
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    // The next test's SetUp calls Init on the same manager and marks the main thread again, so
    // both are put back to their unstarted state.
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
    winpal::SetProgramPath(std::nullopt);
    EXPECT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }

  // Sends the child one end with the words after it.
  template <class End>
  bool SendEnd(uint32_t aType, End* aEnd, std::vector<uint64_t> aWords) {
    auto message = std::make_unique<IPC::Message>(kTestRouting, aType);
    IPC::MessageWriter writer(*message);
    // if constexpr compiles just the branch that fits End, since each writer takes its own pointer
    // type. The end is written first and the words after it, an order the child has to read back.
    if constexpr (std::is_same_v<End, DataPipeSender>) {
      WriteDataPipeSender(&writer, aEnd);
    } else {
      WriteDataPipeReceiver(&writer, aEnd);
    }
    for (uint64_t word : aWords) (void)writer.WriteUInt64(word);  // a fresh message has room
    return SendCarrying(mPort, std::move(message));
  }
  // A missing answer or one of another type gives an empty vector, so the caller's comparison with
  // the expected words fails instead of reading a wrong message.
  std::vector<uint64_t> Report() {
    std::unique_ptr<IPC::Message> answer = ReceiveCarrying(mPort);
    if (!answer || answer->type() != kPipeReport) return {};
    return WordsOf(*answer);
  }

  std::string mDir;
  OstrelChildProcessHost* mHost = nullptr;
  HANDLE mProcess = nullptr;
  WaitedPort mPort;
  RefPtr<bqIThread> mMain;
};

TEST_F(DataPipeProcessTest, SixtyFourMiBFromTheChildArriveIntactAndInOrder) {
  RefPtr<DataPipeSender> sender;
  RefPtr<DataPipeReceiver> receiver;
  ASSERT_EQ(CreateDataPipe(0, getter_AddRefs(sender), getter_AddRefs(receiver)), BQ_OK);
  constexpr uint64_t kTotal = uint64_t(64) << 20;
  // The words are the byte count, 64 << 20 = 67108864, the pattern seed and the status to close
  // with. The seed 11 must match the one given to ReadPattern.
  ASSERT_TRUE(SendEnd(kPipeFill, sender.get(), {kTotal, 11, uint32_t(BQ_BASE_STREAM_CLOSED)}));
  // Sending the end moved it to the child, so the local object no longer works as a sender.
  EXPECT_EQ(sender->StreamStatus(), BQ_ERROR_NOT_INITIALIZED);
  uint64_t bytes = 0;
  bool inOrder = false;
  EXPECT_EQ(ReadPattern(receiver, 11, &bytes, &inOrder, mMain), BQ_OK);
  EXPECT_EQ(bytes, kTotal);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(Report(), std::vector<uint64_t>{1});
}

TEST_F(DataPipeProcessTest, TheWritersFailureArrivesAfterEveryBufferedByte) {
  RefPtr<DataPipeSender> sender;
  RefPtr<DataPipeReceiver> receiver;
  // 100000 bytes are more than 24 times the 4096 asked for, so the child cannot buffer them all
  // and has to wait for this side to read.
  ASSERT_EQ(CreateDataPipe(4096, getter_AddRefs(sender), getter_AddRefs(receiver)), BQ_OK);
  ASSERT_TRUE(SendEnd(kPipeFill, sender.get(), {100000, 5, uint32_t(BQ_ERROR_ABORT)}));
  uint64_t bytes = 0;
  bool inOrder = false;
  // The child's closing status comes out as the result of the read, but the byte count below shows
  // that it did not cut off data still buffered.
  EXPECT_EQ(ReadPattern(receiver, 5, &bytes, &inOrder, mMain), BQ_ERROR_ABORT);
  EXPECT_EQ(bytes, 100000u);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(Report(), std::vector<uint64_t>{1});
}

TEST_F(DataPipeProcessTest, AMovedReceiverContinuesInTheChildWhereThisProcessStopped) {
  RefPtr<DataPipeSender> sender;
  RefPtr<DataPipeReceiver> receiver;
  ASSERT_EQ(CreateDataPipe(8192, getter_AddRefs(sender), getter_AddRefs(receiver)), BQ_OK);
  uint32_t written = 0;
  char head[10];
  for (uint32_t i = 0; i < 10; ++i) head[i] = PatternByte(i, 9);
  ASSERT_EQ(sender->Write(head, 10, &written), BQ_OK);
  char first[4];
  uint32_t read = 0;
  RefPtr<ReadyCounter> ready = new ReadyCounter();
  // Written bytes may not be readable at once, so the test waits for the receiver's callback
  // before it reads.
  ASSERT_EQ(receiver->AsyncWait(ready, 0, 0, mMain), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("data", [&] { return ready->Calls() > 0; }));
  ASSERT_EQ(receiver->Read(first, 4, &read), BQ_OK);
  ASSERT_EQ(read, 4u);
  // Bytes 0 to 9 were written and 0 to 3 read here, so the child checks seed 9 from position 4 and
  // finds bytes 4 to 9 waiting.
  ASSERT_TRUE(SendEnd(kPipeDrain, receiver.get(), {9, 4}));
  EXPECT_EQ(receiver->StreamStatus(), BQ_ERROR_NOT_INITIALIZED);
  // The rest of a megabyte, from byte 10 on, after the six the child finds in the ring.
  constexpr uint64_t kTotal = 1 << 20;
  std::vector<char> rest(kTotal - 10);
  for (uint64_t i = 10; i < kTotal; ++i) rest[i - 10] = PatternByte(i, 9);
  uint64_t sent = 0;
  while (sent < rest.size()) {
    // A chunk can be larger than the 8192 asked for as capacity, so Write may take only part of
    // it; the loop advances by written, not by want.
    const uint32_t want = uint32_t(std::min<uint64_t>(rest.size() - sent, 65536));
    const bqresult rv = sender->Write(rest.data() + sent, want, &written);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      // A new counter for each wait: the old one already has Calls() above 0 and would end the
      // spin before there is space.
      RefPtr<ReadyCounter> ready = new ReadyCounter();
      ASSERT_EQ(sender->AsyncWait(ready, 0, 0, mMain), BQ_OK);
      ASSERT_TRUE(SpinEventLoopUntil("space", [&] { return ready->Calls() > 0; }));
      continue;
    }
    ASSERT_EQ(rv, BQ_OK);
    sent += written;
  }
  ASSERT_EQ(sender->Close(), BQ_OK);
  // The child read all but the first four bytes: 1048576 - 4 = 1048572.
  EXPECT_EQ(Report(), (std::vector<uint64_t>{kTotal - 4, 1, 0}));
}

// The stream transport service the pipe copies run on while a test installs it.
RefPtr<net::bqStreamTransportService> sTransport;
// Fails while no test has the service installed. On success, forget() passes a counted reference
// to the caller, who must release it.
bqresult TransportTarget(bqIEventTarget** aResult) {
  if (!sTransport) return BQ_ERROR_NOT_AVAILABLE;
  *aResult = RefPtr<bqIEventTarget>(static_cast<bqIEventTarget*>(sTransport.get())).forget();
  return BQ_OK;
}

// A blocking stream that cannot describe itself, so it must travel through a pipe. It counts
// the reads made off the stream transport service.
class OpaqueText final : public bqIInputStream {
 public:
  explicit OpaqueText(std::string aBytes) : mBytes(std::move(aBytes)) {}
  uint32_t ReadsOffTheTransport() const { return mReadsOffTheTransport; }
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    *aResult = nullptr;
    // Other interfaces are refused, including any through which a serializer could ask the stream
    // to describe itself.
    if (!aIID.Equals(BQ_GET_IID(bqIInputStream)) && !aIID.Equals(BQ_GET_IID(bqISupports))) {
      return BQ_NOINTERFACE;
    }
    *aResult = static_cast<bqIInputStream*>(this);
    AddRef();
    return BQ_OK;
  }
  // The count starts at 0, so the first RefPtr makes it 1. It is atomic because the stream is also
  // used on the transport's threads.
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint32_t count = uint32_t(--mRefCnt);
    if (count == 0) delete this;
    return count;
  }
  bqresult Close() override { return BQ_OK; }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = mBytes.size() - mAt;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return BQ_OK; }
  // At the end of the bytes this returns BQ_OK with *aRead at 0, which is how an input stream
  // reports its end.
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override {
    if (!sTransport || !sTransport->IsOnCurrentThreadInfallible()) ++mReadsOffTheTransport;
    *aRead = uint32_t(std::min<size_t>(aCount, mBytes.size() - mAt));
    memcpy(aBuf, mBytes.data() + mAt, *aRead);
    mAt += *aRead;
    return BQ_OK;
  }
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  ~OpaqueText() = default;
  std::atomic<uint32_t> mRefCnt{0};
  std::string mBytes;
  size_t mAt = 0;
  std::atomic<uint32_t> mReadsOffTheTransport{0};
};

RefPtr<bqIInputStream> Text(const std::string& aText) {
  RefPtr<bqIInputStream> stream;
  // Copy gives the stream its own bytes, since aText may be a temporary that dies with the call.
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aText.data(), aText.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

TEST_F(DataPipeProcessTest, StreamsRebuildInTheChildWithTheBytesThatRemained) {
  // The pipe copy runs on the stream transport service's pool, as start-up wires it.
  sTransport = net::bqStreamTransportService::CreateForTesting();
  StreamServices services = GetStreamServices();
  services.getStreamTransportService = TransportTarget;
  SetStreamServices(services);

  // The slice starts at 1 and is 8 long, so it holds "12345678"; reading two bytes below leaves
  // "345678" for the child.
  RefPtr<bqIInputStream> partlyRead = SlicedInputStream::Create(Text("0123456789"), 1, 8);
  char skipped[2];
  uint32_t read = 0;
  ASSERT_EQ(partlyRead->Read(skipped, 2, &read), BQ_OK);
  std::string large(300000, 'q');
  // Every seventh byte gets a letter that depends on its position (0 gives 'a', 7 gives 'h'), so
  // lost or shifted bytes show in the comparison.
  for (size_t i = 0; i < large.size(); i += 7) large[i] = char('a' + i % 26);
  // A file stream read up to 4 goes as its handle; the child reads on from there.
  const std::string path = mDir + "/sent";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is opened below.
  std::ofstream(path, std::ios::binary) << "file bytes";
  RefPtr<bqIInputStream> bufferedFile;
  ASSERT_EQ(BQ_NewBufferedInputStream(getter_AddRefs(bufferedFile), OpenFileAt(path, 5), 4), BQ_OK);
  RefPtr<OpaqueText> opaque = new OpaqueText(large);
  const struct {
    const char* mName;
    RefPtr<bqIInputStream> mStream;
    InputStreamParams::Type mSent;
    std::string mBytes;
  } cases[] = {
      {"string, inline", Text("inline text"), InputStreamParams::Type::StringInputStreamParams,
       "inline text"},
      {"sliced, partly read", partlyRead, InputStreamParams::Type::SlicedInputStreamParams,
       "345678"},
      {"file, as its handle", OpenFileAt(path, 4), InputStreamParams::Type::FileInputStreamParams,
       " bytes"},
      {"buffered file", bufferedFile, InputStreamParams::Type::BufferedInputStreamParams, "bytes"},
      {"opaque, through a pipe", RefPtr<bqIInputStream>(opaque.get()),
       InputStreamParams::Type::DataPipeReceiverStreamParams, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    IPCStream value;
    ASSERT_TRUE(SerializeIPCStream(c.mStream, &value, false));
    // Checked before the move below, which takes the value's contents into the message.
    EXPECT_EQ(value.stream.type(), c.mSent);
    auto message = std::make_unique<IPC::Message>(kTestRouting, kStreamRead);
    IPC::MessageWriter writer(*message);
    IPC::WriteParam(&writer, std::move(value));
    ASSERT_TRUE(SendCarrying(mPort, std::move(message)));
    std::unique_ptr<IPC::Message> answer = ReceiveCarrying(mPort);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->type(), kStreamBytes);
    EXPECT_EQ(WordsText(WordsOf(*answer)), c.mBytes);
  }
  // The blocking reads all ran on the transport's threads and none on the main thread.
  EXPECT_EQ(opaque->ReadsOffTheTransport(), 0u);
  // The default getter goes back in before the service is shut down and released, so later lookups
  // do not reach a stopped pool.
  services.getStreamTransportService = DefaultStreamServices().getStreamTransportService;
  SetStreamServices(services);
  EXPECT_EQ(sTransport->Observe(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
  sTransport = nullptr;
}

// A random-access file stream goes to the child as its handle: the child reads on from where
// this process stood and appends through the same file.
TEST_F(DataPipeProcessTest, ARandomAccessFileStreamIsReadAndWrittenInTheChild) {
  const std::string path = mDir + "/random";
  std::ofstream(path, std::ios::binary) << "0123456789";
  RefPtr<bqIFile> file;
  bqString windowsPath(u"C:");
  // Builds the Windows form of the path: "/tmp/x/random" becomes "C:\tmp\x\random".
  for (char c : path) windowsPath.AppendChar(c == '/' ? u'\\' : char16_t(c));
  ASSERT_EQ(BQ_NewLocalFile(windowsPath, getter_AddRefs(file)), BQ_OK);
  RefPtr<bqIFileRandomAccessStream> stream;
  ASSERT_EQ(BQ_OpenFileRandomAccessStream(getter_AddRefs(stream), file), BQ_OK);
  ASSERT_EQ(stream->Seek(BQ_SEEK_SET, 6), BQ_OK);

  RandomAccessStreamParams params;
  SerializeRandomAccessStream(AsIPCRandomAccessStream(stream), &params);
  ASSERT_EQ(params.type(), RandomAccessStreamParamsType::TFileRandomAccessStreamParams);
  EXPECT_EQ(stream->InputStream()->StreamStatus(), BQ_BASE_STREAM_CLOSED)
      << "the handle went with the params";
  auto message = std::make_unique<IPC::Message>(kTestRouting, kRandomAccessEdit);
  IPC::MessageWriter writer(*message);
  IPC::WriteParam(&writer, std::move(params));
  for (uint64_t word : TextWords("+child")) (void)writer.WriteUInt64(word);  // room grows
  ASSERT_TRUE(SendCarrying(mPort, std::move(message)));
  std::unique_ptr<IPC::Message> answer = ReceiveCarrying(mPort);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->type(), kStreamBytes);
  // The child starts at the position 6 set by Seek and reads to the end of the ten bytes.
  EXPECT_EQ(WordsText(WordsOf(*answer)), "6789");
  // Read back by its host path only after the answer, so the child must have written its text
  // before it replies.
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789+child");
}

}  // namespace
}  // namespace halvane::ipc::test

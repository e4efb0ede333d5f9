// Named pipes, overlapped pipe I/O, handles carried over pipe ends, object type queries, and
// children that inherit exactly a handle list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"
#include "platform/win/posix/PipesInternal.h"
#include "platform/win/tests/WinTestSupport.h"
#include "platform/win/winpal_handle_passing.h"
#include "platform/win/winpal_pipe_wait.h"

namespace {

using winpal::testing::HostExists;
using winpal::testing::MakeScratchDirectory;
using winpal::testing::ReadHostFile;
using winpal::testing::RemoveTree;

// Drives both ends of named pipes in one process, and children started from the helper program,
// then checks the bytes, handles, completions and error codes that come out. PipeTest gives each
// of its tests a private runtime directory, where MakePair builds connected ends;
// OverlappedPipeTest adds a completion port on the server end. RunHelper starts the helper with an
// explicit handle list and returns its output, which names the objects the child finds under the
// handle values it was given.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  // Each byte is widened by itself, which is right for ASCII paths: /tmp/a becomes C:\tmp\a.
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

const std::u16string kHelper = WindowsForm(WINPAL_PIPE_HELPER);

// Asks for the object type by handle and narrows the name to ASCII. A failed query gives
// "(failed)", which matches no type name, so comparisons fail with a readable text.
std::string TypeName(HANDLE aHandle) {
  // The structure holds a pointer, hence the alignment. The name's characters are written into
  // this same buffer, so it must outlive the loop that reads them.
  alignas(8) char buffer[168];
  ULONG length = 0;
  if (NtQueryObject(aHandle, ObjectTypeInformation, buffer, sizeof(buffer), &length) != 0) {
    return "(failed)";
  }
  auto* info = reinterpret_cast<OBJECT_TYPE_INFORMATION*>(buffer);
  std::string name;
  // Length counts bytes and not characters: "Event" has a Length of 10 and takes five steps.
  for (USHORT i = 0; i < info->TypeName.Length / 2; ++i) {
    name.push_back(static_cast<char>(info->TypeName.Buffer[i]));
  }
  return name;
}

// Each test gets its own pipe directory under a scratch runtime directory.
class PipeTest : public ::testing::Test {
 public:
  void SetUp() override {
    winpal::ResetHostSettings();
    mRuntime = MakeScratchDirectory("run");
    // The XDG convention wants the runtime directory open to its owner only.
    chmod(mRuntime.c_str(), 0700);
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Kept apart from the text, because a variable that was unset must be unset again afterwards,
    // not set to an empty value.
    mHadRuntime = old != nullptr;
    if (old) mOldRuntime = old;
    setenv("XDG_RUNTIME_DIR", mRuntime.c_str(), 1);
    // Set after the reset at the top of SetUp, which would otherwise undo it.
    winpal::SetTempRoot(mRuntime);
  }
  void TearDown() override {
    if (mHadRuntime) {
      setenv("XDG_RUNTIME_DIR", mOldRuntime.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    // The settings are reset before the directory they point at is removed.
    winpal::ResetHostSettings();
    RemoveTree(mRuntime);
  }

  // Has to match the directory the pipe layer makes under XDG_RUNTIME_DIR; the first test checks
  // that it exists.
  std::string PipeDirectory() const { return mRuntime + "/winpal-pipes"; }

  // A connected pair: an overlapped server end and a client end (overlapped when asked).
  void MakePair(const char16_t* aName, DWORD aPipeMode, HANDLE* aServer, HANDLE* aClient,
                bool aOverlappedClient = true) {
    *aServer = CreateNamedPipeW(aName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                           FILE_FLAG_FIRST_PIPE_INSTANCE,
                                aPipeMode, 1, 4096, 4096, 5000, nullptr);
    // A failed ASSERT returns from MakePair only; the test that called it goes on with the handles
    // as they are.
    ASSERT_NE(*aServer, INVALID_HANDLE_VALUE);
    *aClient = CreateFileW(aName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           aOverlappedClient ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    ASSERT_NE(*aClient, INVALID_HANDLE_VALUE);
    // The client is already there, so FALSE with ERROR_PIPE_CONNECTED is the good outcome. The
    // step is not just a check: after it the name is gone, as the first test shows.
    EXPECT_FALSE(ConnectNamedPipe(*aServer, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
  }

  std::string mRuntime;
  std::string mOldRuntime;
  bool mHadRuntime = false;
};

TEST_F(PipeTest, OneClientPairsAndTheNameIsGoneOnceConnected) {
  const char16_t* name = u"\\\\.\\pipe\\ostrel.1.2.3";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE, 1, 4096, 4096, 5000, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  struct stat st;
  ASSERT_EQ(stat(PipeDirectory().c_str(), &st), 0);
  // The pipe directory must be closed to other users, whatever umask the tests run under.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second instance of the name is refused.
  EXPECT_EQ(CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE, 1, 4096, 4096, 5000, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  // The one instance is taken but the server has not yet called ConnectNamedPipe, so the name
  // still exists and the answer is "busy". After that call the same open reports that the file is
  // not found.
  EXPECT_EQ(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_BUSY));

  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
  // Connecting again gives the same answer as before and must not disturb the connected client.
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
  EXPECT_EQ(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  // Bytes must pass both ways. done is the count from the latest call and sets how much of buffer
  // is compared.
  char buffer[8];
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(client, "ping", 4, &done, nullptr));
  ASSERT_TRUE(ReadFile(server, buffer, sizeof(buffer), &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "ping");
  ASSERT_TRUE(WriteFile(server, "pong", 4, &done, nullptr));
  ASSERT_TRUE(ReadFile(client, buffer, sizeof(buffer), &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "pong");
  EXPECT_EQ(GetFileType(server), DWORD(FILE_TYPE_PIPE));
  EXPECT_TRUE(CloseHandle(client));
  EXPECT_TRUE(CloseHandle(server));
}

// A pipe name becomes one socket file directly in the pipe directory. Names with slashes must not
// reach into subdirectories, and long ones must be shortened, because the path has to fit into
// sun_path.
TEST_F(PipeTest, NamesMapIntoTheDirectoryWithinTheSocketPathLimit) {
  struct Row {
    std::u16string mName;
    bool mValid;
  } rows[] = {
      {u"\\\\.\\pipe\\plain", true},
      {u"\\\\.\\PIPE\\With Spaces/and\\slashes", true},
      {u"\\\\.\\pipe\\" + std::u16string(300, u'x'), true},
      {u"\\\\.\\pipe\\", false},
      {u"\\\\.\\notapipe\\x", false},
  };
  for (const Row& row : rows) {
    std::string path;
    bool valid = winpal::detail::PipeSocketPath(row.mName.c_str(), path);
    EXPECT_EQ(valid, row.mValid) << winpal::Utf16ToHost(row.mName);
    // A refused name leaves no path to check.
    if (!valid) continue;
    EXPECT_EQ(path.compare(0, PipeDirectory().size() + 1, PipeDirectory() + "/"), 0) << path;
    // Strictly less, which leaves room for the terminator.
    EXPECT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    // Searches from just behind the directory's own slash, so any hit would be a slash that came
    // from the pipe name.
    EXPECT_EQ(path.find('/', PipeDirectory().size() + 1), std::string::npos) << path;
  }
  HANDLE server, client;
  // The 300-character name is also used for a real pair: server and client must shorten it to the
  // same path.
  MakePair(rows[2].mName.c_str(), PIPE_TYPE_BYTE, &server, &client);
  CloseHandle(server);
  CloseHandle(client);
}

TEST_F(PipeTest, TheClientLearnsTheTypeFromTheSocket) {
  struct Row {
    const char16_t* mName;
    DWORD mPipeMode;
    BOOL mMessageModeAccepted;
  } rows[] = {
      {u"\\\\.\\pipe\\bytes", PIPE_TYPE_BYTE, FALSE},
      {u"\\\\.\\pipe\\messages", PIPE_TYPE_MESSAGE, TRUE},
  };
  for (const Row& row : rows) {
    HANDLE server, client;
    MakePair(row.mName, row.mPipeMode, &server, &client);
    // CreateFileW is not told the pipe's type, so this request is the probe: message read mode is
    // accepted only on a pipe that was created with message type.
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ(SetNamedPipeHandleState(client, &mode, nullptr, nullptr), row.mMessageModeAccepted);
    // Byte read mode is accepted on both types, so the refusal above is about the mode and not
    // about the handle.
    mode = PIPE_READMODE_BYTE;
    EXPECT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    CloseHandle(server);
    CloseHandle(client);
  }
}

TEST_F(PipeTest, APlainWriteToAPipeWhoseReaderHasGoneIsABrokenPipe) {
  HANDLE server, client;
  MakePair(u"\\\\.\\pipe\\gone-reader", PIPE_TYPE_BYTE, &server, &client,
           /* aOverlappedClient */ false);
  CloseHandle(server);
  // Starts non-zero so that the failing write must be seen to set it to 0.
  DWORD written = 7;
  // Without care the host raises SIGPIPE here, which ends the process.
  EXPECT_FALSE(WriteFile(client, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
  EXPECT_EQ(written, 0u);
  CloseHandle(client);
}

// Overlapped writes: pending, ordered, one completion each, cancellable, never SIGPIPE.
class OverlappedPipeTest : public PipeTest {
 public:
  void SetUp() override {
    // The base runs first because the pair below needs its runtime directory.
    PipeTest::SetUp();
    // The client end is not overlapped, so Drain can use plain reads that wait for data.
    MakePair(u"\\\\.\\pipe\\overlapped", PIPE_TYPE_BYTE, &mServer, &mClient,
             /* aOverlappedClient */ false);
    // Ties the server end to a new port under key 7. From here on its overlapped operations report
    // to this port, and the tests check the key.
    mPort = CreateIoCompletionPort(mServer, nullptr, 7, 1);
    ASSERT_NE(mPort, nullptr);
  }
  void TearDown() override {
    // Tests that close a handle themselves set the member to null, so that it is not closed twice
    // here. The base comes last, since it removes the directory.
    if (mClient) CloseHandle(mClient);
    if (mServer) CloseHandle(mServer);
    if (mPort) CloseHandle(mPort);
    PipeTest::TearDown();
  }

  // Reads everything the client end gets until aBytes have come.
  std::string Drain(size_t aBytes) {
    std::string data;
    std::vector<char> buffer(65536);
    while (data.size() < aBytes) {
      DWORD got = 0;
      // A failed or empty read ends the loop early, so the result can be shorter than asked;
      // callers compare its size.
      if (!ReadFile(mClient, buffer.data(), DWORD(buffer.size()), &got, nullptr) || !got) break;
      data.append(buffer.data(), got);
    }
    return data;
  }

  HANDLE mServer = nullptr;
  HANDLE mClient = nullptr;
  HANDLE mPort = nullptr;
};

TEST_F(OverlappedPipeTest, WritesFromManyThreadsPendInOrderWithOneCompletionEach) {
  constexpr int kThreads = 4;
  constexpr size_t kSize = 1 << 20;  // more than a socket buffer holds
  std::vector<std::string> payloads;
  // Each payload is one repeated letter, so a mixed-up stream can be recognised from the bytes
  // alone.
  for (int i = 0; i < kThreads; ++i) payloads.emplace_back(kSize, char('a' + i));
  // Sized once and not changed afterwards: the pending writes refer to these records by address,
  // and the completions are matched through the same addresses. The payloads stay alive just as
  // long.
  std::vector<OVERLAPPED> records(kThreads);
  std::atomic<int> pending{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&, i] {
      memset(&records[i], 0, sizeof(OVERLAPPED));
      DWORD written = 0;
      BOOL ok = WriteFile(mServer, payloads[i].data(), DWORD(kSize), &written, &records[i]);
      // The last error belongs to the thread, so it has to be read in the thread that made the
      // call.
      if (!ok && GetLastError() == ERROR_IO_PENDING) pending++;
      EXPECT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
    });
  }
  // Nobody has read anything yet, so this join only returns if no WriteFile waited for the reader.
  for (std::thread& writer : writers) writer.join();
  // 4 MiB are outstanding at this point, more than the socket takes, so at least one write must
  // have been left pending.
  EXPECT_GE(pending.load(), 1);
  std::string received = Drain(kSize * kThreads);
  ASSERT_EQ(received.size(), kSize * kThreads);
  // Each write arrives whole, not interleaved with another.
  for (size_t offset = 0; offset < received.size(); offset += kSize) {
    // From the start of each 1 MiB block, the first different byte must be the start of the next
    // block; the last block finds none. Which thread's block comes first is left open.
    EXPECT_EQ(received.find_first_not_of(received[offset], offset), offset + kSize < received.size()
                                                                        ? offset + kSize
                                                                        : std::string::npos);
  }
  std::vector<int> completions(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED record = nullptr;
    // Writes that finished at once count here too: four completions are expected whichever way
    // each call returned.
    ASSERT_TRUE(GetQueuedCompletionStatus(mPort, &bytes, &key, &record, 10000));
    EXPECT_EQ(key, 7u);
    EXPECT_EQ(bytes, DWORD(kSize));
    // The distance from the first record gives the index of the write, so a repeated completion
    // shows as 2 and a lost one as 0.
    completions[record - records.data()]++;
  }
  for (int count : completions) EXPECT_EQ(count, 1);
  LPOVERLAPPED extra = nullptr;
  // A short wait that must time out, which shows that no completion was queued twice.
  EXPECT_FALSE(GetQueuedCompletionStatus(mPort, nullptr, nullptr, &extra, 50));
  EXPECT_EQ(GetLastError(), DWORD(WAIT_TIMEOUT));
}

TEST_F(OverlappedPipeTest, CancelAbortsAPendingWriteAndAGonePeerIsABrokenPipe) {
  // 4 MiB that nobody reads, so the write cannot finish and is certain to be pending when it is
  // cancelled.
  std::string payload(4 << 20, 'x');
  OVERLAPPED record{};
  ASSERT_FALSE(WriteFile(mServer, payload.data(), DWORD(payload.size()), nullptr, &record));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_TRUE(CancelIoEx(mServer, &record));
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED done = nullptr;
  // FALSE with a record means that an operation was taken from the port and had failed; a timeout
  // would give no record. Hence the check on done below.
  EXPECT_FALSE(GetQueuedCompletionStatus(mPort, &bytes, &key, &done, 10000));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(done, &record);
  // Part of the payload may have left before the cancel, but not all of it.
  EXPECT_LT(bytes, DWORD(payload.size()));

  // The peer goes: no SIGPIPE, a broken pipe instead, at once or through the port.
  CloseHandle(mClient);
  // Keeps TearDown from closing the client again.
  mClient = nullptr;
  OVERLAPPED second{};
  BOOL ok = WriteFile(mServer, payload.data(), DWORD(payload.size()), nullptr, &second);
  // The break can show in the call itself or later on the port. In both cases the last error
  // checked below comes from the call that reported it.
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    EXPECT_FALSE(GetQueuedCompletionStatus(mPort, &bytes, &key, &done, 10000));
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
}

TEST_F(OverlappedPipeTest, RecordsTellPendingAndFinishedReadsWithTheirEvents) {
  // Manual reset and signalled from the start: the later timeout then proves that starting the
  // read cleared it, and the event stays signalled once the read is done.
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  OVERLAPPED record{};
  record.hEvent = event;
  char buffer[16];
  DWORD got = 99;
  ASSERT_FALSE(ReadFile(mServer, buffer, sizeof(buffer), nullptr, &record));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // reset when the read started
  // Without waiting, a pending read is reported as incomplete, which differs from a failure of the
  // read itself.
  EXPECT_FALSE(GetOverlappedResult(mServer, &record, &got, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

  DWORD written = 0;
  ASSERT_TRUE(WriteFile(mClient, "hello", 5, &written, nullptr));
  // Waits for the read to finish; the byte count comes from the record, as the read itself was
  // given no count pointer.
  EXPECT_TRUE(GetOverlappedResult(mServer, &record, &got, TRUE));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  LPOVERLAPPED done = nullptr;
  // The read is reported on the port as well, even though its result was already taken from the
  // record.
  ASSERT_TRUE(GetQueuedCompletionStatus(mPort, &got, nullptr, &done, 10000));
  EXPECT_EQ(done, &record);

  // A write that completes at once is finished in its record too.
  OVERLAPPED writeRecord{};
  writeRecord.hEvent = event;
  // Three bytes fit into the empty socket, so the call returns TRUE, and the record must then give
  // its result without a wait.
  ASSERT_TRUE(WriteFile(mServer, "abc", 3, nullptr, &writeRecord));
  EXPECT_TRUE(GetOverlappedResult(mServer, &writeRecord, &got, FALSE));
  EXPECT_EQ(got, 3u);

  // A pending read whose peer goes ends with a broken pipe in the record.
  OVERLAPPED last{};
  ASSERT_FALSE(ReadFile(mServer, buffer, sizeof(buffer), nullptr, &last));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  CloseHandle(mClient);
  mClient = nullptr;
  // The wait must be ended by the peer's close. If it were not, the test would hang here and not
  // fail.
  EXPECT_FALSE(GetOverlappedResult(mServer, &last, &got, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
  CloseHandle(event);
}

TEST_F(OverlappedPipeTest, ClosingThePortEndsAWaitWithAbandonedWait) {
  std::atomic<DWORD> error{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    // A value that is not null, so that the check for null further down shows the call cleared it.
    LPOVERLAPPED record = reinterpret_cast<LPOVERLAPPED>(1);
    BOOL ok = GetQueuedCompletionStatus(mPort, nullptr, nullptr, &record, INFINITE);
    error = ok ? 0 : GetLastError();
    if (error == ERROR_ABANDONED_WAIT_0) {
      EXPECT_EQ(record, nullptr);
    }
    returned = true;
  });
  // The waiter may not have started waiting yet: either way the closed port ends it.
  CloseHandle(mPort);
  mPort = nullptr;
  waiter.join();
  EXPECT_TRUE(returned);
  const DWORD got = error;
  // The first error is for a waiter that was already waiting, the second for one that came to the
  // port after it was closed.
  EXPECT_TRUE(got == ERROR_ABANDONED_WAIT_0 || got == ERROR_INVALID_HANDLE) << got;
}

TEST_F(PipeTest, HandlesTravelInOrderWithTheBytesTheyWereSentWith) {
  HANDLE server, client;
  MakePair(u"\\\\.\\pipe\\handles", PIPE_TYPE_BYTE, &server, &client, false);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536,
                                      nullptr);
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  strcpy(view, "shared bytes");

  // The order matters: the receiver must get the event first and the section second.
  HANDLE handles[] = {event, section};
  DWORD written = 0;
  ASSERT_TRUE(winpal::WriteFileWithHandles(server, "first", 5, handles, 2, &written, nullptr));
  ASSERT_TRUE(WriteFile(server, "second", 6, &written, nullptr));

  char buffer[64];
  DWORD got = 0;
  // Reads exactly the 5 bytes of "first", so that "second" stays in the pipe and the stream
  // position is known.
  ASSERT_TRUE(ReadFile(client, buffer, 5, &got, nullptr));
  ASSERT_EQ(got, 5u);
  std::vector<HANDLE> arrived;
  // Starts as true, so the later check proves that the call cleared it.
  bool truncated = true;
  // Nothing arrived with bytes before offset 1 ... 4; everything up to 5.
  ASSERT_TRUE(winpal::TakeArrivedHandles(client, 4, &arrived, &truncated));
  EXPECT_TRUE(arrived.empty());
  // The number is a position in the whole stream, counted from the first byte the client read, and
  // not the size of the last read.
  ASSERT_TRUE(winpal::TakeArrivedHandles(client, 5, &arrived, &truncated));
  EXPECT_FALSE(truncated);
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(TypeName(arrived[0]), "Event");
  EXPECT_EQ(TypeName(arrived[1]), "Section");
  // Setting the received handle must signal the original, which shows that both stand for one
  // object and not for a copy.
  ASSERT_TRUE(SetEvent(arrived[0]));
  EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_OBJECT_0));
  // The text was written through the sender's mapping; reading it here shows that the memory is
  // shared.
  auto* received = static_cast<char*>(MapViewOfFile(arrived[1], FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(received, nullptr);
  EXPECT_STREQ(received, "shared bytes");
  UnmapViewOfFile(received);
  for (HANDLE handle : arrived) CloseHandle(handle);
  ASSERT_TRUE(ReadFile(client, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "second");
  arrived.clear();
  // 5 + 6 = 11 bytes have been read by now. "second" carried no handles, and the first two must
  // not be handed out again.
  ASSERT_TRUE(winpal::TakeArrivedHandles(client, 11, &arrived, &truncated));
  EXPECT_TRUE(arrived.empty());

  UnmapViewOfFile(view);
  CloseHandle(event);
  CloseHandle(section);
  CloseHandle(server);
  CloseHandle(client);
}

// A pipe end that travels over another pipe is a pipe end again on the receiving side, for byte
// and message pipes alike: the readiness wait and ReadFile take it, and message boundaries stay.
TEST_F(PipeTest, APipeEndSentOverAPipeIsReadableWhereItArrives) {
  struct Row {
    const char16_t* mName;
    DWORD mMode;
  } rows[] = {
      {u"\\\\.\\pipe\\carried-byte", PIPE_TYPE_BYTE},
      {u"\\\\.\\pipe\\carried-message", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE},
  };
  HANDLE carrierServer, carrierClient;
  MakePair(u"\\\\.\\pipe\\carrier", PIPE_TYPE_MESSAGE, &carrierServer, &carrierClient, false);
  // Running total of bytes read from the carrier. The carrier serves both rows, so the position is
  // 3 in the first and 6 in the second.
  uint64_t carried = 0;
  for (const Row& row : rows) {
    HANDLE server, client;
    MakePair(row.mName, row.mMode, &server, &client, false);
    DWORD written = 0;
    // The server end itself is the cargo, and "end" is only there to give it bytes to travel with.
    ASSERT_TRUE(
        winpal::WriteFileWithHandles(carrierServer, "end", 3, &server, 1, &written, nullptr));
    ASSERT_TRUE(CloseHandle(server));  // the receiver holds its own copy
    char buffer[16];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(carrierClient, buffer, sizeof(buffer), &got, nullptr));
    carried += got;
    std::vector<HANDLE> arrived;
    bool truncated = true;
    ASSERT_TRUE(winpal::TakeArrivedHandles(carrierClient, carried, &arrived, &truncated));
    ASSERT_EQ(arrived.size(), 1u);
    HANDLE received = arrived[0];
    // A pipe end has the type name "File", as on Windows, so the name alone does not tell it from
    // a disk file.
    EXPECT_EQ(TypeName(received), "File");

    ASSERT_TRUE(WriteFile(client, "ab", 2, &written, nullptr));
    ASSERT_TRUE(WriteFile(client, "cde", 3, &written, nullptr));
    // Both writes are already made, so the wait should return at once; the long limit only bounds
    // a failure.
    ASSERT_TRUE(winpal::WaitForPipeReadable(received, 60000)) << GetLastError();
    std::string text;
    // A byte pipe may return both writes in one read or in pieces, so the loop goes on until all
    // five bytes are there.
    while (text.size() < 5) {
      ASSERT_TRUE(ReadFile(received, buffer, sizeof(buffer), &got, nullptr)) << GetLastError();
      text.append(buffer, got);
      // A message pipe hands out one message per read.
      if (row.mMode & PIPE_TYPE_MESSAGE) {
        // got is compared after the append: a total of 2 means the first message was just read, so
        // got must be 2; otherwise it was the second, with 3 bytes.
        EXPECT_EQ(got, text.size() == 2 ? 2u : 3u);
      }
    }
    EXPECT_EQ(text, "abcde");
    // And it writes back to the end that stayed here.
    ASSERT_TRUE(WriteFile(received, "back", 4, &written, nullptr));
    ASSERT_TRUE(ReadFile(client, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "back");
    CloseHandle(received);
    CloseHandle(client);
  }
  CloseHandle(carrierServer);
  CloseHandle(carrierClient);
}

TEST_F(PipeTest, MoreHandlesThanOneSendTakesGoOverSeveralInOrder) {
  HANDLE server, client;
  MakePair(u"\\\\.\\pipe\\many", PIPE_TYPE_BYTE, &server, &client, false);
  // Linux takes at most 253 descriptors in one socket message, so 600 need at least three.
  constexpr size_t kCount = 600;
  std::vector<HANDLE> sections;
  for (size_t i = 0; i < kCount; ++i) {
    // Each section has a size of its own, from 4096 up to 600 * 4096 bytes, so the size tells
    // later which one arrived where.
    sections.push_back(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          DWORD((i + 1) * 4096), nullptr));
    ASSERT_NE(sections.back(), nullptr);
  }
  std::string bytes(kCount * 4, 'f');
  // Counted after the sections are made. Once the received copies are closed the number must be
  // the same again, with the sender's sections still open.
  size_t before = winpal::OpenDescriptorCount();
  // Writes from a second thread, so the reader below can empty the socket while the long send is
  // still going on.
  std::thread writer([&] {
    DWORD written = 0;
    EXPECT_TRUE(winpal::WriteFileWithHandles(server, bytes.data(), DWORD(bytes.size()),
                                             sections.data(), DWORD(kCount), &written, nullptr));
  });
  size_t total = 0;
  char buffer[4096];
  while (total < bytes.size()) {
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(client, buffer, sizeof(buffer), &got, nullptr));
    total += got;
  }
  writer.join();
  std::vector<HANDLE> arrived;
  bool truncated = true;
  // The handles are collected in one call at the final position, after all the bytes have been
  // read.
  ASSERT_TRUE(winpal::TakeArrivedHandles(client, total, &arrived, &truncated));
  EXPECT_FALSE(truncated);
  ASSERT_EQ(arrived.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    SECTION_BASIC_INFORMATION info{};
    ASSERT_EQ(NtQuerySection(arrived[i], SectionBasicInformation, &info, sizeof(info), nullptr), 0);
    // Section i was made with (i + 1) * 4096 bytes, so a swapped pair fails here although the
    // count is right.
    EXPECT_EQ(uint64_t(info.MaximumSize.QuadPart), (i + 1) * 4096) << i;
    CloseHandle(arrived[i]);
  }
  EXPECT_EQ(winpal::OpenDescriptorCount(), before);
  for (HANDLE section : sections) CloseHandle(section);
  CloseHandle(server);
  CloseHandle(client);
}

// The type name of a descriptor comes from what the kernel says it is.
TEST(WinpalNtQueryObject, TypeNamesComeFromKernelFacts) {
  std::string scratch = MakeScratchDirectory("types");
  std::string fifo = scratch + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int sockets[2];
  // Only the first end of each pair goes into the table; the second is kept open until the loop is
  // over and then closed by hand.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  int datagrams[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  int packets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets), 0);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR2);
  struct Row {
    const char* mWhat;
    int mFd;
    const char* mName;
  } rows[] = {
      {"memfd", memfd_create("t", MFD_CLOEXEC), "Section"},
      {"regular file", open((scratch + "/f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600), "File"},
      {"fifo", open(fifo.c_str(), O_RDWR | O_CLOEXEC), "File"},
      {"directory", open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "Directory"},
      {"eventfd", eventfd(0, EFD_CLOEXEC), "Event"},
      {"semaphore eventfd", eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE), "Semaphore"},
      {"pidfd", int(pidfd_open(getpid(), 0)), "Process"},
      {"unix stream socket", sockets[0], "File"},
      {"unix sequenced-packet socket", packets[0], "File"},
      {"unix datagram socket", datagrams[0], "socket"},
      {"epoll", epoll_create1(EPOLL_CLOEXEC), "eventpoll"},
      {"signalfd", signalfd(-1, &mask, SFD_CLOEXEC), "signalfd"},
      {"timerfd", timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC), "timerfd"},
      {"device", open("/dev/null", O_RDONLY | O_CLOEXEC), "device"},
      {"path-only", open(scratch.c_str(), O_PATH | O_CLOEXEC), "path"},
  };
  for (const Row& row : rows) {
    ASSERT_GE(row.mFd, 0) << row.mWhat;
    // The handle takes the place of the descriptor from here on, so it is ended with CloseHandle
    // and not with close.
    HANDLE handle = winpal::detail::AdoptReceivedDescriptor(row.mFd);
    ASSERT_NE(handle, nullptr) << row.mWhat;
    EXPECT_EQ(TypeName(handle), row.mName) << row.mWhat;
    EXPECT_TRUE(CloseHandle(handle));
  }
  close(sockets[1]);
  close(datagrams[1]);
  close(packets[1]);
  // Too small a buffer says how much is needed.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Room for the structure but not for any name characters.
  char small[sizeof(OBJECT_TYPE_INFORMATION)];
  ULONG needed = 0;
  EXPECT_EQ(NtQueryObject(event, ObjectTypeInformation, small, sizeof(small), &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  // "Event" with its terminator is 6 characters, so 12 bytes are needed on top of the structure.
  EXPECT_EQ(needed, sizeof(OBJECT_TYPE_INFORMATION) + 6 * sizeof(char16_t));
  CloseHandle(event);
  RemoveTree(scratch);
}

// Spawns the helper with a handle list and its standard output in a file; returns that output.
std::string RunHelper(const std::string& aScratch, const std::u16string& aArguments,
                      std::vector<HANDLE> aInherit, DWORD* aExitCode = nullptr) {
  // Atomic because one test calls this from two threads at once; each run needs its own output
  // file.
  static std::atomic<int> sRun{0};
  std::string outPath = aScratch + "/out-" + std::to_string(sRun++);
  HANDLE out = CreateFileW(WindowsForm(outPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           0, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  // The output handle must be inheritable and also in the list, or the child could not write to
  // it.
  EXPECT_TRUE(SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  aInherit.push_back(out);
  SIZE_T size = 0;
  // Fails on purpose: without a buffer the call only reports the size needed for one attribute.
  EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  EXPECT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  // The list refers to the array and does not own it, so aInherit must stay unchanged until
  // CreateProcessW has returned.
  EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, aInherit.data(),
                                        aInherit.size() * sizeof(HANDLE), nullptr, nullptr));
  STARTUPINFOEXW info{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT in the
  // creation flags.
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = out;
  info.lpAttributeList = list;
  // The path is quoted in case it holds spaces. The string is not const because CreateProcessW
  // wants a buffer it may write to.
  std::u16string commandLine = u"\"" + kHelper + u"\" " + aArguments;
  PROCESS_INFORMATION process{};
  EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                             nullptr, &info.StartupInfo, &process));
  DeleteProcThreadAttributeList(list);
  CloseHandle(out);
  // The EXPECT above does not stop the function, so a failed start has to leave here, before the
  // wait on a null handle.
  if (!process.hProcess) return std::string();
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), DWORD(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  if (aExitCode) *aExitCode = code;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Read only after the child has ended, so that its output is complete.
  return ReadHostFile(outPath);
}

// Written in decimal because the helper parses its handle arguments in base 10.
std::u16string Value(HANDLE aHandle) {
  return winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(aHandle)));
}

// Takes the number behind "fds=" in the helper's output, so "fds=9" gives 9. Without such a line,
// for example when the child did not start, it gives 0.
size_t ChildDescriptorCount(const std::string& aOutput) {
  size_t at = aOutput.find("fds=");
  return at == std::string::npos ? 0 : strtoul(aOutput.c_str() + at + 4, nullptr, 10);
}

TEST(WinpalInheritHandles, OnlyTheListedHandlesReachTheChildUnderTheirValues) {
  std::string scratch = MakeScratchDirectory("inherit");
  HANDLE listed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE unlisted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      nullptr);
  // All three are marked inheritable, the unlisted one too, so only the list can keep that one out
  // of the child.
  for (HANDLE handle : {listed, unlisted, section}) {
    ASSERT_TRUE(SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags, DWORD(HANDLE_FLAG_INHERIT));
  }
  // Another thread keeps spawning without a list meanwhile: none of its children may get our
  // descriptors, and ours get nothing of its.
  std::atomic<bool> stop{false};
  // Filled by the other thread alone and read here only after the join, so it needs no lock.
  std::vector<size_t> otherCounts;
  std::thread other([&] {
    while (!stop.load()) {
      otherCounts.push_back(ChildDescriptorCount(RunHelper(scratch, u"types", {})));
    }
  });
  std::u16string arguments = u"types " + Value(listed) + u" " + Value(unlisted) + u" " +
                             Value(section);
  std::string output;
  // Five runs give the two threads time to overlap. Only the output of the last one is checked.
  for (int i = 0; i < 5; ++i) output = RunHelper(scratch, arguments, {listed, section});
  stop = true;
  other.join();
  // One line for each argument, in the order given. The values are those of the parent, so a
  // handle that reached the child under another number would show as "none".
  std::string expected = winpal::Utf16ToHost(Value(listed)) + "=Event\n" +
                         winpal::Utf16ToHost(Value(unlisted)) + "=none\n" +
                         winpal::Utf16ToHost(Value(section)) + "=Section\n";
  EXPECT_EQ(output.substr(0, expected.size()), expected);
  ASSERT_FALSE(otherCounts.empty());
  // The listed children hold exactly the two listed descriptors more than the plain ones.
  size_t plain = otherCounts.front();
  for (size_t count : otherCounts) EXPECT_EQ(count, plain);
  // The output file is in the list of every run, so it cancels out; the event and the section make
  // up the difference of two.
  EXPECT_EQ(ChildDescriptorCount(output), plain + 2);

  // A handle not marked inheritable cannot be listed.
  HANDLE marked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SIZE_T size = 0;
  (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &marked,
                                        sizeof(HANDLE), nullptr, nullptr));
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.lpAttributeList = list;
  std::u16string commandLine = u"\"" + kHelper + u"\" types";
  PROCESS_INFORMATION process{};
  // Putting the handle into the list was accepted; it is the process creation that has to refuse
  // it.
  EXPECT_FALSE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                              EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &info.StartupInfo,
                              &process));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  for (HANDLE handle : {listed, unlisted, section, marked}) CloseHandle(handle);
  RemoveTree(scratch);
}

TEST_F(PipeTest, AnInheritedPipeEndWorksInTheChild) {
  HANDLE server, client;
  MakePair(u"\\\\.\\pipe\\inherited", PIPE_TYPE_BYTE, &server, &client, false);
  ASSERT_TRUE(SetHandleInformation(client, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  DWORD written = 0;
  // Sent before the child exists: the bytes wait in the pipe, so the helper's single read finds
  // them.
  ASSERT_TRUE(WriteFile(server, "echo me", 7, &written, nullptr));
  // Starts non-zero, so a child that failed to start is not taken for a success. The helper ends
  // with 10 if its read failed and with 11 if its write did.
  DWORD code = 1;
  RunHelper(mRuntime, u"echo " + Value(client), {client}, &code);
  EXPECT_EQ(code, 0u);
  char buffer[16];
  DWORD got = 0;
  // The child has already ended here, so its answer must outlast it in the pipe.
  ASSERT_TRUE(ReadFile(server, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "echo me");
  CloseHandle(server);
  CloseHandle(client);
}

TEST(WinpalProcesses, BreakInEndsTheChildWithABreakpointAndOpenProcessSharesTheReaping) {
  // Sleeps far longer than the 30 seconds waited below, so the child cannot end by itself before
  // the break-in.
  std::u16string commandLine = u"\"" + kHelper + u"\" sleep 60000";
  STARTUPINFOW info{};
  info.cb = sizeof(info);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &info, &process));
  // A second, independent handle to the same child. The host reports the end of a child only once,
  // so both handles must share that one result.
  HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, process.dwProcessId);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(TypeName(opened), "Process");

  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  auto breakPoint = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "DbgBreakPoint")));
  ASSERT_NE(breakPoint, nullptr);
  // Another genuine export of the same module, used to show that a remote start is refused unless
  // it is the breakpoint routine.
  auto other = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
  EXPECT_EQ(CreateRemoteThread(process.hProcess, nullptr, 0, other, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  HANDLE thread = CreateRemoteThread(process.hProcess, nullptr, 0, breakPoint,
                                     reinterpret_cast<LPVOID>(0x0043504900435049ull), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  CloseHandle(thread);
  // Waits on the opened handle and not on the one from CreateProcessW, which is the harder case
  // for the shared result.
  ASSERT_EQ(WaitForSingleObject(opened, 30000), DWORD(WAIT_OBJECT_0));
  DWORD code = 0, openedCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  ASSERT_TRUE(GetExitCodeProcess(opened, &openedCode));
  // The breakpoint status, read through both handles.
  EXPECT_EQ(code, 0x80000003u);
  EXPECT_EQ(openedCode, 0x80000003u);
  // Asking a process that has ended for a duplicate leaves the terminating status.
  HANDLE target = nullptr;
  // Comes after the wait, because the refusal is expected for a target that has already ended. The
  // Win32 error is the general one; the status below tells the actual reason.
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), opened, process.hProcess, &target, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_PROCESS_IS_TERMINATING);
  CloseHandle(opened);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

TEST(WinpalEnvironment, EnvironmentStringsBlockHoldsTheVariables) {
  // The accented letter shows that the text survives the way through the host's environment as
  // UTF-16.
  ASSERT_TRUE(SetEnvironmentVariableW(u"WINPAL_BLOCK_TEST", u"v\u00e9"));
  WCHAR* block = GetEnvironmentStringsW();
  ASSERT_NE(block, nullptr);
  bool found = false;
  // The block is a row of terminated strings closed by an empty one. Each step skips the text and
  // its terminator, so "A=1" moves on by 4.
  for (const WCHAR* line = block; *line; line += std::u16string_view(line).size() + 1) {
    found |= std::u16string_view(line) == u"WINPAL_BLOCK_TEST=v\u00e9";
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(FreeEnvironmentStringsW(block));
  // A null value removes the variable, so that later tests and their children do not see it.
  ASSERT_TRUE(SetEnvironmentVariableW(u"WINPAL_BLOCK_TEST", nullptr));
}

}  // namespace

// Remote instance control and the profile lock, each beside the plain system call that does the
// same work: a command line forwarded to another process's window (sent, parsed and run there,
// answered) against the same payload written to a Unix socket and answered by 8 bytes; locking
// and unlocking a profile directory against flock(2) on its "parent.lock".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/user32.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"
#include "toolkit/vre/WinRemoteMessage.h"
#include "toolkit/vre/WinRemoteServer.h"

namespace {

const char* const kArgs[] = {"C:\\bin\\orlest.exe", "-url", "https://example.test/some/page",
                             "-new-tab", "C:\\Users\\someone\\Documents\\file.html"};
// Must equal the number of entries in kArgs, since both the client call and the payload builder
// take it as the array length.
constexpr int kArgCount = 5;

// Reports the failed step and aborts. Unlike assert, it stays active in builds that define NDEBUG,
// so the calls inside its condition always run.
void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark step failed: %s\n", aWhat);
    abort();
  }
}

// A stream may deliver fewer bytes than asked for, so it reads until the buffer is full. End of
// file or an error before that returns false.
bool ReadAll(int aFd, char* aBuffer, size_t aSize) {
  while (aSize > 0) {
    ssize_t got = read(aFd, aBuffer, aSize);
    if (got <= 0) return false;
    aBuffer += got;
    aSize -= size_t(got);
  }
  return true;
}

bool WriteAll(int aFd, const char* aBuffer, size_t aSize) {
  while (aSize > 0) {
    ssize_t sent = write(aFd, aBuffer, aSize);
    if (sent <= 0) return false;
    aBuffer += sent;
    aSize -= size_t(sent);
  }
  return true;
}

// The process id keeps benchmarks running at the same time from reaching each other's server.
std::string ProfileName() { return "bench." + std::to_string(getpid()); }

// A forked child that serves the command-line window until the benchmark ends.
class RemoteServerChild {
 public:
  static RemoteServerChild& Get() {
    static RemoteServerChild* sChild = new RemoteServerChild();
    return *sChild;
  }
  const std::string& Profile() const { return mProfile; }

 private:
  // The name is set before fork(), so parent and child agree on it. The parent then blocks on the
  // pipe until the child reports that its server is up, which keeps startup out of the timing.
  RemoteServerChild() : mProfile(ProfileName()) {
    int ready[2];
    Require(pipe(ready) == 0, "pipe");
    pid_t pid = fork();
    Require(pid >= 0, "fork");
    if (pid == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // it serves only while the benchmark runs
      halvane::RemoteCommandServer server;
      if (BQ_FAILED(server.Startup(bqCString("remotebench"), bqCString(mProfile.c_str())))) {
        // Exiting closes the child's end of the pipe, so the parent's read returns 0 and "server
        // start" fails. _exit skips the exit handlers inherited from the parent.
        _exit(1);
      }
      (void)!write(ready[1], "r", 1);
      for (;;) {
        MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, 0, 0);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      }
    }
    // The parent has to drop its own write end first; otherwise the read below would never see end
    // of file if the child died.
    close(ready[1]);
    char c = 0;
    Require(read(ready[0], &c, 1) == 1, "server start");
    close(ready[0]);
  }
  std::string mProfile;
};

// The plain peer: a forked child that reads [32-bit length][bytes] and answers 8 bytes.
class SocketChild {
 public:
  static SocketChild& Get() {
    static SocketChild* sChild = new SocketChild();
    return *sChild;
  }
  void RoundTrip(const std::string& aPayload) {
    // Sent in host byte order, which works because both ends run on the same machine.
    uint32_t length = uint32_t(aPayload.size());
    Require(WriteAll(mFd, reinterpret_cast<char*>(&length), 4), "write length");
    Require(WriteAll(mFd, aPayload.data(), aPayload.size()), "write payload");
    int64_t answer = 0;
    // Waiting for the answer makes this a full round trip; its value is not used.
    Require(ReadAll(mFd, reinterpret_cast<char*>(&answer), 8), "read answer");
  }

 private:
  SocketChild() {
    int fds[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    pid_t pid = fork();
    Require(pid >= 0, "fork");
    if (pid == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string payload;
      for (;;) {
        uint32_t length = 0;
        // The child leaves quietly when the parent's end closes and the read reports end of file.
        if (!ReadAll(fds[1], reinterpret_cast<char*>(&length), 4)) _exit(0);
        payload.resize(length);
        if (!ReadAll(fds[1], payload.data(), length)) _exit(0);
        const int64_t answer = 0;
        if (!WriteAll(fds[1], reinterpret_cast<const char*>(&answer), 8)) _exit(0);
      }
    }
    // With this copy closed, a dead child shows up as end of file in ReadAll instead of a read
    // that never returns.
    close(fds[1]);
    mFd = fds[0];
  }
  int mFd = -1;
};

void BM_ForwardCommandLine(benchmark::State& aState) {
  // The child is started by the first call, before the timed loop, and reused whenever the library
  // runs this function again.
  RemoteServerChild& server = RemoteServerChild::Get();
  for (auto _ : aState) {
    BENCH_CHECK(halvane::RemoteCommandClient::SendCommandLine(
        bqCString("remotebench"), bqCString(server.Profile().c_str()), kArgCount, kArgs, false));
  }
}
BENCHMARK(BM_ForwardCommandLine)->UseRealTime();

void BM_SocketRequestReply(benchmark::State& aState) {
  SocketChild& peer = SocketChild::Get();
  // Built once outside the loop, so only the transfer and the reply are timed.
  const std::string payload = halvane::remote::BuildUtf8Payload("C:\\tmp", kArgCount, kArgs);
  for (auto _ : aState) {
    peer.RoundTrip(payload);
  }
}
BENCHMARK(BM_SocketRequestReply)->UseRealTime();

std::string ScratchDirectory() {
  const char* tmp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to "/tmp". mkdtemp replaces the X characters in place, so
  // it needs this writable string, which then holds the real path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/remote-bench-XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}

void BM_ProfileLockUnlock(benchmark::State& aState) {
  const std::string dir = ScratchDirectory();
  std::string windowsPath = "C:" + dir;
  // Turns a path such as "C:/tmp/x" into "C:\tmp\x" for the file object; dir keeps the Unix form
  // for rmdir.
  for (char& c : windowsPath) {
    if (c == '/') c = '\\';
  }
  bqCOMPtr<bqIFile> file;
  BENCH_CHECK(BQ_NewLocalFileFromUTF8(bqCString(windowsPath.c_str()), getter_AddRefs(file)));
  halvane::ProfileDirectoryLock lock;
  for (auto _ : aState) {
    BENCH_CHECK(lock.Lock(file, nullptr));
    BENCH_CHECK(lock.Unlock());
  }
  // The lock file has to go first, because rmdir refuses a directory that is not empty.
  BENCH_CHECK(lock.RemoveLockFile());
  rmdir(dir.c_str());
}
BENCHMARK(BM_ProfileLockUnlock);

void BM_FlockLockUnlock(benchmark::State& aState) {
  const std::string dir = ScratchDirectory();
  const std::string path = dir + "/parent.lock";
  for (auto _ : aState) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // LOCK_NB makes a lock that is already held fail at once instead of hanging the benchmark.
    Require(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0, "flock");
    // Closing the only descriptor of this open file also releases the lock, so no separate LOCK_UN
    // is needed.
    close(fd);
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_FlockLockUnlock);

}  // namespace

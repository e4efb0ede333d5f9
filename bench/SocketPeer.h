// The plain peer of the IPC benchmarks: a forked child on a Unix socket pair that echoes frames
// of [32-bit length][bytes], or only takes them when the length's top bit is set.
#ifndef BENCH_SOCKETPEER_H_
#define BENCH_SOCKETPEER_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace bench {

class SocketPeer {
 public:
  static SocketPeer& Get() {
    static SocketPeer* sPeer = new SocketPeer();
    return *sPeer;
  }

  void RoundTrip(uint32_t aSize) {
    Send(aSize, false);
    uint32_t length = 0;
    Require(ReadAll(mFd, reinterpret_cast<char*>(&length), 4), "read length");
    mBuffer.resize(length);
    Require(ReadAll(mFd, mBuffer.data(), length), "read frame");
  }
  // aCount frames the child only takes, then one round trip so that all of them arrived.
  void OneWay(uint32_t aSize, int aCount) {
    for (int i = 0; i < aCount; ++i) Send(aSize, true);
    RoundTrip(0);
  }

 private:
  SocketPeer() {
    int fds[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    pid_t pid = fork();
    Require(pid >= 0, "fork");
    if (pid == 0) {
      close(fds[0]);
      std::string frame;
      for (;;) {
        uint32_t length = 0;
        if (!ReadAll(fds[1], reinterpret_cast<char*>(&length), 4)) _exit(0);
        const bool sink = length & 0x80000000u;
        length &= 0x7FFFFFFFu;
        frame.resize(length);
        if (!ReadAll(fds[1], frame.data(), length)) _exit(0);
        if (sink) continue;
        if (!WriteAll(fds[1], reinterpret_cast<char*>(&length), 4) ||
            !WriteAll(fds[1], frame.data(), length)) {
          _exit(0);
        }
      }
    }
    close(fds[1]);
    mFd = fds[0];
  }
  void Send(uint32_t aSize, bool aSink) {
    mFrame.assign(aSize, 'x');
    uint32_t length = aSize | (aSink ? 0x80000000u : 0);
    Require(WriteAll(mFd, reinterpret_cast<char*>(&length), 4), "write length");
    Require(WriteAll(mFd, mFrame.data(), aSize), "write frame");
  }
  static void Require(bool aCondition, const char* aWhat) {
    if (!aCondition) {
      fprintf(stderr, "benchmark step failed: %s\n", aWhat);
      abort();
    }
  }
  static bool ReadAll(int aFd, char* aBuffer, size_t aSize) {
    while (aSize > 0) {
      ssize_t got = read(aFd, aBuffer, aSize);
      if (got <= 0) return false;
      aBuffer += got;
      aSize -= size_t(got);
    }
    return true;
  }
  static bool WriteAll(int aFd, const char* aBuffer, size_t aSize) {
    while (aSize > 0) {
      ssize_t put = send(aFd, aBuffer, aSize, MSG_NOSIGNAL);
      if (put <= 0) return false;
      aBuffer += put;
      aSize -= size_t(put);
    }
    return true;
  }

  int mFd = -1;
  std::string mFrame;
  std::string mBuffer;
};

}  // namespace bench

#endif  // BENCH_SOCKETPEER_H_

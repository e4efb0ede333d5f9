// A loopback HTTP/1.1 server for the download tests, on its own runtime thread. Paths:
//   /file/N      N bytes with a length, ranges honoured
//   /nolength/N  N bytes without a length, ended by closing
//   /drop/N      the first answer stops after half of N; later ones honour ranges
//   /hold/N      half of N, then nothing more until Release()
//   anything else: 404
// The body byte at offset i is 'a' + i % 23. A request naming a whole "http://" URL is answered
// as a proxy would: by the URL's path.
#ifndef TOOLKIT_COMPONENTS_BITSDOWNLOAD_TESTS_BITSTESTSERVER_H_
#define TOOLKIT_COMPONENTS_BITSDOWNLOAD_TESTS_BITSTESTSERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelcom/tasks/tests/TasksTestSupport.h"

namespace halvane::bits::testing {

// Covers the half-open range from aFrom up to but not including aTo, so Body(22, 25) is "wab": 22
// % 23 is 22, then the pattern starts again at 'a'. Each byte depends on its absolute offset
// alone, so a download pieced together from several ranges compares equal to one fetched whole.
// aTo must not be below aFrom, because the unsigned subtraction in reserve would wrap.
inline std::string Body(uint64_t aFrom, uint64_t aTo) {
  std::string out;
  out.reserve(aTo - aFrom);
  for (uint64_t i = aFrom; i < aTo; ++i) out += char('a' + i % 23);
  return out;
}

// Handles one connection at a time and one request per connection, so a held answer keeps later
// clients waiting in the listen queue.
class BitsTestServer {
 public:
  BitsTestServer() {
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel picks a free one and getsockname reads
    // it back for Url().
    bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
    listen(mListener, 16);
    // Started last, because Serve uses the listener as soon as it runs.
    mThread = std::make_unique<halvane::testing::TestThread>([this] { Serve(); });
  }
  ~BitsTestServer() {
    // The flag goes up before the join, since the serving loops end only when they see it; the
    // listener is closed after the join because Serve still polls it until then.
    mStop = true;
    mThread->Join();
    close(mListener);
  }

  std::string Url(const std::string& aPath) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + aPath;
  }
  // Never reset, so one call also lets every later /hold/ request run through.
  void Release() { mReleased = true; }
  // The Range header of every request, "" where there was none, in order.
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRanges;
  }
  int Requests() {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mRanges.size());
  }
  // The request target of every request, in order.
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTargets;
  }

 private:
  void Serve() {
    while (!mStop) {
      pollfd entry = {mListener, POLLIN, 0};
      // The 50 ms limit lets the loop look at mStop even when nobody connects.
      if (poll(&entry, 1, 50) <= 0) continue;
      int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }

  // Collects input until the blank line that ends the head, which may arrive over several reads.
  // False when the peer closes, the read fails or the server stops; such a request is not
  // recorded.
  bool ReadHead(int aClient, std::string& aHead) {
    char buffer[4096];
    while (aHead.find("\r\n\r\n") == std::string::npos) {
      pollfd entry = {aClient, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) {
        if (mStop) return false;
        continue;
      }
      ssize_t n = recv(aClient, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      aHead.append(buffer, size_t(n));
    }
    return true;
  }

  static void Send(int aClient, const std::string& aText) {
    size_t sent = 0;
    while (sent < aText.size()) {
      // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
      // that would end the test program.
      ssize_t n = send(aClient, aText.data() + sent, aText.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }

  void Answer(int aClient) {
    std::string head;
    if (!ReadHead(aClient, head)) return;
    // Skips the four characters of "GET ", so "GET /file/10 HTTP/1.1" gives "/file/10".
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Recorded before the host is cut off, so a test can tell a proxied request from a direct
      // one.
      mTargets.push_back(path);
    }
    if (path.rfind("http://", 0) == 0) {
      size_t slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    std::string range;
    if (size_t at = head.find("\r\nRange: bytes="); at != std::string::npos) {
      // 15 is the length of the searched text, so "bytes=500-" leaves "500-" in range.
      size_t start = at + 15;
      range = head.substr(start, head.find("\r\n", start) - start);
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Happens before anything is sent, so a client that has its answer is already counted by
      // Requests(), 404 and 416 answers included.
      mRanges.push_back(range);
    }
    size_t slash = path.find('/', 1);
    std::string kind = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    uint64_t size =
        slash == std::string::npos ? 0 : strtoull(path.c_str() + slash + 1, nullptr, 10);
    if (kind != "file" && kind != "nolength" && kind != "drop" && kind != "hold") {
      Send(aClient, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Parsing stops at the '-', so "500-" gives 500. The end of a range is not looked at: the
    // answer runs to size.
    uint64_t from = range.empty() ? 0 : strtoull(range.c_str(), nullptr, 10);
    if (from > 0 && from >= size) {
      Send(aClient, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                        std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string status = from ? "206 Partial Content" : "200 OK";
    std::string headers = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
    // The length covers all that remains even for drop and hold, which is how a client notices
    // that a dropped answer was cut short.
    if (kind != "nolength") headers += "Content-Length: " + std::to_string(size - from) + "\r\n";
    if (from) {
      headers += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                 "/" + std::to_string(size) + "\r\n";
    }
    Send(aClient, headers + "\r\n");
    // The counter moves only for drop requests and belongs to the server, not to a path, so a
    // second /drop/ URL on the same server is served in full.
    bool firstDrop = kind == "drop" && mDropped++ == 0;
    if (kind == "hold" || firstDrop) {
      // With size 1000 and from 0 this sends bytes 0 to 499; with from 700 the maximum is 700 and
      // nothing is sent.
      Send(aClient, Body(from, std::max(from, size / 2)));
      if (firstDrop) return;
      while (!mReleased && !mStop) halvane::testing::SleepMs(5);
      if (mStop) return;
      from = std::max(from, size / 2);
    }
    // Pieces of 1 MiB keep a large body from being built in memory at once.
    for (uint64_t at = from; at < size; at += 1 << 20) {
      Send(aClient, Body(at, std::min(size, at + (1 << 20))));
    }
  }

  int mListener = -1;
  uint16_t mPort = 0;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mReleased{false};
  std::atomic<int> mDropped{0};
  // Guards mRanges and mTargets, which the server thread fills while the test thread copies them.
  std::mutex mMutex;
  std::vector<std::string> mRanges;
  std::vector<std::string> mTargets;
  std::unique_ptr<halvane::testing::TestThread> mThread;
};

}  // namespace halvane::bits::testing

#endif  // TOOLKIT_COMPONENTS_BITSDOWNLOAD_TESTS_BITSTESTSERVER_H_

// Windows that other processes find: a top-level window listens on a Unix-domain socket named
// after its class in the private pipe directory. A listener thread takes one connection at a
// time, checks that the peer is the same user, reads one WM_COPYDATA request and hands it to the
// window's own thread as a sent message, which its message loop delivers; the answer goes back
// when the window procedure returns. A sender whose peer goes away reads the end of the stream
// and is released.
//
// Request: "HWCD", version, message, class-name length (UTF-16 units), wParam, dwData, cbData,
// then the class name and the data. Answer: the 64-bit result.
#include "platform/win/posix/User32Remote.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/core/LastError.h"
#include "platform/win/posix/PipesInternal.h"
#include "platform/win/posix/ProcShared.h"

namespace winpal::user {

namespace {

using proc::SetError;

constexpr char kMagic[4] = {'H', 'W', 'C', 'D'};
constexpr uint32_t kVersion = 1;
// Longer class names and payloads than these are refused unread.
constexpr uint32_t kMaxClassLength = 1024;
constexpr uint32_t kMaxPayload = 64u << 20;

struct RequestHeader {
  char mMagic[4];
  uint32_t mVersion;
  uint32_t mMessage;
  uint32_t mClassLength;
  uint64_t mWParam;
  uint64_t mDataKind;
  uint32_t mDataSize;
  uint32_t mReserved;
};

bool SocketPathFor(const std::u16string& aClassKey, std::string& aPath) {
  std::u16string name = u"\\\\.\\pipe\\halvane-window." + aClassKey;
  return detail::PipeSocketPath(name.c_str(), aPath);
}

bool ReadAll(int aFd, void* aBuffer, size_t aSize) {
  char* at = static_cast<char*>(aBuffer);
  while (aSize) {
    ssize_t got = read(aFd, at, aSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    aSize -= size_t(got);
  }
  return true;
}

bool WriteAll(int aFd, const void* aBuffer, size_t aSize) {
  const char* at = static_cast<const char*>(aBuffer);
  while (aSize) {
    ssize_t sent = send(aFd, at, aSize, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    aSize -= size_t(sent);
  }
  return true;
}

int Connect(const std::string& aPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, aPath.c_str(), aPath.size() + 1);
  int rv;
  do {
    rv = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rv != 0 && errno == EINTR);
  if (rv != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One listening window, shared by its thread and the window's end, which signals the thread to
// stop; whichever lets go last closes the descriptors.
struct Listener {
  ~Listener() {
    if (mSocket >= 0) close(mSocket);
    if (mStop >= 0) close(mStop);
  }
  HWND mWindow;
  std::u16string mClassKey;
  std::string mPath;
  int mSocket = -1;
  int mStop = -1;
};

std::mutex sListenersLock;
std::map<HWND, std::shared_ptr<Listener>>& Listeners() {
  static auto* sListeners = new std::map<HWND, std::shared_ptr<Listener>>();
  return *sListeners;
}

// Handles of other processes' windows, by socket path; never reused.
std::mutex sRemoteLock;
std::map<HWND, std::u16string>& RemoteWindows() {
  static auto* sWindows = new std::map<HWND, std::u16string>();
  return *sWindows;
}
uintptr_t sNextRemote = 0x40000000;

void Answer(int aConnection, const Listener& aListener) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  // Only the user's own processes may reach the window, whatever the directory allows.
  if (getsockopt(aConnection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != geteuid()) {
    return;
  }
  RequestHeader header;
  if (!ReadAll(aConnection, &header, sizeof(header)) ||
      memcmp(header.mMagic, kMagic, sizeof(kMagic)) != 0 || header.mVersion != kVersion ||
      header.mMessage != WM_COPYDATA || header.mClassLength > kMaxClassLength ||
      header.mDataSize > kMaxPayload) {
    return;
  }
  std::u16string classKey(header.mClassLength, u'\0');
  std::vector<char> data(header.mDataSize);
  if (!ReadAll(aConnection, classKey.data(), classKey.size() * sizeof(char16_t)) ||
      !ReadAll(aConnection, data.data(), data.size())) {
    return;
  }
  // A sender that left wants no answer.
  auto answer = [aConnection](LRESULT aResult) {
    const int64_t result = int64_t(aResult);
    (void)WriteAll(aConnection, &result, sizeof(result));
  };
  // A hashed socket name can be shared by two classes; only the named one answers.
  if (classKey != aListener.mClassKey) {
    answer(0);
    return;
  }
  COPYDATASTRUCT copy{ULONG_PTR(header.mDataKind), DWORD(data.size()),
                      data.empty() ? nullptr : data.data()};
  // The window's thread writes the answer as its procedure returns, since its process may end
  // straight after.
  (void)SendMessageAnswering(aListener.mWindow, WM_COPYDATA, WPARAM(header.mWParam),
                             reinterpret_cast<LPARAM>(&copy), answer);
}

void Listen(std::shared_ptr<Listener> aListener) {
  for (;;) {
    pollfd fds[2] = {{aListener->mSocket, POLLIN, 0}, {aListener->mStop, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents) break;
    int connection = accept4(aListener->mSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Answer(connection, *aListener);
    close(connection);
  }
}

// Binds aPath, replacing a socket that nobody answers on any more (its process ended).
int BindFresh(const std::string& aPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, aPath.c_str(), aPath.size() + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(fd, 16) == 0) {
      return fd;
    }
    if (errno != EADDRINUSE) break;
    int probe = Connect(aPath);
    if (probe >= 0) {
      close(probe);  // a live window of another process answers for the class
      break;
    }
    unlink(aPath.c_str());
  }
  close(fd);
  return -1;
}

}  // namespace

void StartWindowListener(HWND aWindow, const std::u16string& aClassKey) {
  LastErrorPreserver preserve;
  auto listener = std::make_shared<Listener>();
  listener->mWindow = aWindow;
  listener->mClassKey = aClassKey;
  if (!SocketPathFor(aClassKey, listener->mPath)) return;
  listener->mSocket = BindFresh(listener->mPath);
  if (listener->mSocket < 0) return;
  listener->mStop = eventfd(0, EFD_CLOEXEC);
  if (listener->mStop < 0) {
    unlink(listener->mPath.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(sListenersLock);
    Listeners()[aWindow] = listener;
  }
  // Not joined: the thread may be handing a message to the very thread that ends the window.
  std::thread(Listen, listener).detach();
}

void StopWindowListener(HWND aWindow) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard<std::mutex> guard(sListenersLock);
    auto it = Listeners().find(aWindow);
    if (it == Listeners().end()) return;
    listener = it->second;
    Listeners().erase(it);
  }
  LastErrorPreserver preserve;
  unlink(listener->mPath.c_str());
  const uint64_t one = 1;
  (void)!write(listener->mStop, &one, sizeof(one));
}

HWND FindRemoteWindow(const std::u16string& aClassKey) {
  std::string path;
  if (!SocketPathFor(aClassKey, path)) return nullptr;
  int probe = Connect(path);
  if (probe < 0) return nullptr;
  close(probe);
  std::lock_guard<std::mutex> guard(sRemoteLock);
  for (const auto& [window, key] : RemoteWindows()) {
    if (key == aClassKey) return window;
  }
  HWND window = reinterpret_cast<HWND>(sNextRemote);
  sNextRemote += 4;
  RemoteWindows()[window] = aClassKey;
  return window;
}

bool IsRemoteWindow(HWND aWindow) {
  std::lock_guard<std::mutex> guard(sRemoteLock);
  return RemoteWindows().count(aWindow) != 0;
}

LRESULT SendRemoteMessage(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  std::u16string classKey;
  {
    std::lock_guard<std::mutex> guard(sRemoteLock);
    auto it = RemoteWindows().find(aWindow);
    if (it == RemoteWindows().end()) {
      SetError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    classKey = it->second;
  }
  const COPYDATASTRUCT* copy = reinterpret_cast<const COPYDATASTRUCT*>(aLParam);
  if (aMessage != WM_COPYDATA || !copy || (copy->cbData && !copy->lpData) ||
      copy->cbData > kMaxPayload) {
    SetError(ERROR_NOT_SUPPORTED);  // only copied data crosses processes
    return 0;
  }
  std::string path;
  if (!SocketPathFor(classKey, path)) return 0;
  int fd = Connect(path);
  if (fd < 0) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  RequestHeader header{};
  memcpy(header.mMagic, kMagic, sizeof(kMagic));
  header.mVersion = kVersion;
  header.mMessage = aMessage;
  header.mClassLength = uint32_t(classKey.size());
  header.mWParam = uint64_t(aWParam);
  header.mDataKind = uint64_t(copy->dwData);
  header.mDataSize = copy->cbData;
  int64_t result = 0;
  // No time-out: a receiver that does not pump its messages keeps the sender waiting.
  const bool answered = WriteAll(fd, &header, sizeof(header)) &&
                        WriteAll(fd, classKey.data(), classKey.size() * sizeof(char16_t)) &&
                        WriteAll(fd, copy->lpData, copy->cbData) &&
                        ReadAll(fd, &result, sizeof(result));
  close(fd);
  if (!answered) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return LRESULT(result);
}

}  // namespace winpal::user

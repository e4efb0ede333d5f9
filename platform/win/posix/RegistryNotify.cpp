// Registry change notification: each registration keeps a picture of the watched key (sub-key
// names, values) taken when it was made; a watcher thread, woken by inotify whenever the current
// user's hive file is replaced, takes the picture again and signals the event when it differs.
// The pictures are taken through the registry functions themselves, so whatever view a handle
// gives (hive, overlay, merged classes) is the view that is compared.

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/advapi32.h"
#include "platform/win/advapi32_notify.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"

namespace winpal {
namespace {

struct Picture {
  bool mPresent = false;
  std::u16string mNames;   // one line per sub-key path
  std::u16string mValues;  // one line per value: key path, name, type, data
  bool operator==(const Picture&) const = default;
};

void AppendHex(std::u16string& aOut, const BYTE* aData, DWORD aLength) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  for (DWORD i = 0; i < aLength; ++i) {
    aOut += kDigits[aData[i] >> 4];
    aOut += kDigits[aData[i] & 15];
  }
}

// Appends the sub-key names and values of aKey (and, with aDeep, of everything below it).
bool Describe(HKEY aKey, const std::u16string& aPath, bool aDeep, Picture* aOut) {
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValueData = 0;
  if (RegQueryInfoKeyW(aKey, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                       &maxValueName, &maxValueData, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<WCHAR> name(std::max(maxSubKey, maxValueName) + 1);
  std::vector<BYTE> data(maxValueData + 1);
  for (DWORD i = 0; i < values; ++i) {
    DWORD nameLength = DWORD(name.size()), type = 0, dataLength = DWORD(data.size());
    if (RegEnumValueW(aKey, i, name.data(), &nameLength, nullptr, &type, data.data(),
                      &dataLength) != ERROR_SUCCESS) {
      return false;  // changed while we looked
    }
    aOut->mValues += aPath + u'|' + std::u16string(name.data(), nameLength) + u'|';
    aOut->mValues += char16_t(u'0' + (type & 15));
    aOut->mValues += u'|';
    AppendHex(aOut->mValues, data.data(), dataLength);
    aOut->mValues += u'\n';
  }
  for (DWORD i = 0; i < subKeys; ++i) {
    DWORD nameLength = DWORD(name.size());
    if (RegEnumKeyExW(aKey, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    std::u16string child(name.data(), nameLength);
    std::u16string path = aPath + u'\\' + child;
    aOut->mNames += path + u'\n';
    if (!aDeep) continue;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(aKey, child.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
    bool described = Describe(sub, path, aDeep, aOut);
    RegCloseKey(sub);
    if (!described) return false;
  }
  return true;
}

bool IsClosed(HKEY aKey) {
  // Any other answer (access denied for a KEY_NOTIFY handle) means the handle still exists.
  return RegQueryInfoKeyW(aKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr) == ERROR_INVALID_HANDLE;
}

// Takes the picture of aKey now; a key that is gone (or cannot be read) is pictured as absent.
// False when the handle itself has been closed: its registration is over, and what could not be
// read then is no change.
bool TakePicture(HKEY aKey, bool aDeep, Picture* aOut) {
  for (int attempt = 0;; ++attempt) {
    *aOut = Picture();
    HKEY reader = nullptr;
    // The caller's handle may carry KEY_NOTIFY alone; reading goes through a handle of its own.
    LSTATUS opened = RegOpenKeyExW(aKey, nullptr, 0, KEY_READ, &reader);
    if (opened == ERROR_INVALID_HANDLE) return false;
    if (opened != ERROR_SUCCESS) return true;
    bool described = Describe(reader, std::u16string(), aDeep, aOut);
    RegCloseKey(reader);
    // Our reader may outlive the caller's handle: what it saw after that close is no change of
    // the registration's. Handle values are never reused, so open now means open throughout.
    if (IsClosed(aKey)) return false;
    if (described) {
      aOut->mPresent = true;
      return true;
    }
    // The key changed between two reads: look again before taking it as gone.
    if (attempt == 3) {
      *aOut = Picture();
      return true;
    }
  }
}

bool Differs(const Picture& aBefore, const Picture& aNow, DWORD aFilter) {
  if (aBefore.mPresent != aNow.mPresent) return true;
  if ((aFilter & REG_NOTIFY_CHANGE_NAME) && aBefore.mNames != aNow.mNames) return true;
  return (aFilter & REG_NOTIFY_CHANGE_LAST_SET) && aBefore.mValues != aNow.mValues;
}

struct Registration {
  HKEY mKey;
  bool mDeep;
  DWORD mFilter;
  HANDLE mEvent;  // our own duplicate
  Picture mPicture;
};

class Notifier {
 public:
  static Notifier& Get() {
    static Notifier* sNotifier = new Notifier();  // lives as long as the process
    return *sNotifier;
  }

  bool Add(Registration aRegistration) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (!Start()) return false;
    WatchRegistryDirectory();
    mRegistrations.push_back(std::move(aRegistration));
    Wake();  // covers a change made between the picture and the watch
    return true;
  }

 private:
  bool Start() {
    if (mStarted) return true;
    mInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mInotify < 0 || mWake < 0) {
      if (mInotify >= 0) close(mInotify);
      if (mWake >= 0) close(mWake);
      mInotify = mWake = -1;
      return false;
    }
    mThread = std::thread(&Notifier::Run, this);
    mStarted = true;
    // The thread reads the registry, whose host settings go with the static destructors: it
    // stops first (the settings were made before this handler was registered).
    std::atexit([] { Notifier::Get().Stop(); });
    return true;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(mMutex);
      if (!mStarted || mStopping) return;
      mStopping = true;
    }
    Wake();
    if (mThread.joinable()) mThread.join();
  }

  // Watches the directory of the hive file, or the nearest ancestor that exists (its creation
  // of the missing directory wakes the thread, which then watches further down).
  void WatchRegistryDirectory() {
    std::string file = GetRegistryFilePath();
    size_t slash = file.rfind('/');
    mLeaf = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    while (!dir.empty()) {
      if (inotify_add_watch(mInotify, dir.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) >=
          0) {
        return;
      }
      size_t up = dir.rfind('/');
      dir = up == std::string::npos || up == 0 ? std::string("/") : dir.substr(0, up);
      if (dir == "/") {
        (void)inotify_add_watch(mInotify, "/", IN_CREATE);
        return;
      }
    }
  }

  void Wake() {
    uint64_t one = 1;
    (void)!write(mWake, &one, sizeof(one));
  }

  // Drains the inotify queue; true when an event concerns the hive file or a directory.
  bool DrainInotify() {
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t got = read(mInotify, buffer, sizeof(buffer));
      if (got <= 0) return relevant;
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        std::string name = event->len ? std::string(event->name) : std::string();
        std::lock_guard<std::mutex> guard(mMutex);
        if ((event->mask & (IN_ISDIR | IN_Q_OVERFLOW)) || name == mLeaf) relevant = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{mInotify, POLLIN, 0}, {mWake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      bool check = false;
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!read(mWake, &count, sizeof(count));
        check = true;
      }
      if ((fds[0].revents & POLLIN) && DrainInotify()) check = true;
      {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mStopping) return;
      }
      if (check) CheckAll();
    }
  }

  void CheckAll() {
    std::vector<Registration> pending;
    {
      std::lock_guard<std::mutex> guard(mMutex);
      pending.swap(mRegistrations);
      WatchRegistryDirectory();
    }
    std::vector<Registration> kept;
    for (Registration& registration : pending) {
      if (IsClosed(registration.mKey)) {
        CloseHandle(registration.mEvent);
        continue;
      }
      Picture now;
      if (!TakePicture(registration.mKey, registration.mDeep, &now)) {
        CloseHandle(registration.mEvent);  // closed while we looked
        continue;
      }
      if (Differs(registration.mPicture, now, registration.mFilter)) {
        SetEvent(registration.mEvent);
        CloseHandle(registration.mEvent);
        continue;
      }
      kept.push_back(std::move(registration));
    }
    std::lock_guard<std::mutex> guard(mMutex);
    for (Registration& registration : kept) mRegistrations.push_back(std::move(registration));
  }

  std::mutex mMutex;  // guards everything below but the descriptors, fixed once started
  std::vector<Registration> mRegistrations;
  std::string mLeaf;
  bool mStarted = false;
  bool mStopping = false;
  std::thread mThread;
  int mInotify = -1;
  int mWake = -1;
};

}  // namespace
}  // namespace winpal

extern "C" LSTATUS RegNotifyChangeKeyValue(HKEY aKey, BOOL aWatchSubtree, DWORD aNotifyFilter,
                                           HANDLE aEvent, BOOL aAsynchronous) {
  using namespace winpal;
  if (!aAsynchronous) return ERROR_NOT_SUPPORTED;
  if (!aEvent || (aNotifyFilter & ~(REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                    REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                                    REG_NOTIFY_THREAD_AGNOSTIC))) {
    return ERROR_INVALID_PARAMETER;
  }
  HKEY probe = nullptr;
  LSTATUS opened = RegOpenKeyExW(aKey, nullptr, 0, KEY_NOTIFY, &probe);
  if (opened != ERROR_SUCCESS) return opened;
  RegCloseKey(probe);
  HANDLE event = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), aEvent, GetCurrentProcess(), &event, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return ERROR_INVALID_HANDLE;
  }
  Registration registration{aKey, aWatchSubtree != FALSE, aNotifyFilter, event, Picture()};
  if (!TakePicture(aKey, registration.mDeep, &registration.mPicture)) {
    CloseHandle(event);
    return ERROR_INVALID_HANDLE;
  }
  if (!Notifier::Get().Add(std::move(registration))) {
    CloseHandle(event);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

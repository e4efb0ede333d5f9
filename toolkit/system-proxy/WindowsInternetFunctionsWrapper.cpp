/*
 * Serves proxy options from a cache guarded by mMutex and kept in two parts: the connection in
 * use, and the WinINet options read for it. ReadInternetOption refreshes the connection first,
 * because a changed name makes the options stale, and the mutex is released around both WinINet
 * calls. Registry events invalidate the options, link events both parts. The registry callback
 * holds the wrapper strongly, a cycle that DropRegistryWatcher breaks at shutdown, while the link
 * observer reaches it through a weak record.
 */
#include "toolkit/system-proxy/WindowsInternetFunctionsWrapper.h"

#include <string.h>

#include <mutex>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/TailDispatch.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32_process.h"

namespace halvane::toolkit::system {

namespace {

LazyLogModuleHandle sWindowsProxyLog("WindowsProxy");

constexpr char16_t kInternetSettingsKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kLinkTopic = "network:link-status-changed";
constexpr const char* kShutdownTopic = "kelcom-shutdown";
constexpr DWORD kConnectionNameLength = 257;

struct WinInetEntryPoints {
  decltype(&InternetQueryOptionW) mQueryOption = nullptr;
  decltype(&InternetGetConnectedStateExW) mConnectedState = nullptr;
};

// wininet.dll, loaded on first use and kept for the process's life.
const WinInetEntryPoints& WinInet() {
  static WinInetEntryPoints sEntries;
  static std::once_flag sOnce;
  // Runs once even when it fails: a missing library or function leaves its pointer null for good,
  // so callers test the pointer they need.
  std::call_once(sOnce, [] {
    HMODULE module = LoadLibraryW(u"wininet.dll");
    if (!module) return;
    sEntries.mQueryOption = reinterpret_cast<decltype(&InternetQueryOptionW)>(
        reinterpret_cast<void*>(GetProcAddress(module, "InternetQueryOptionW")));
    sEntries.mConnectedState = reinterpret_cast<decltype(&InternetGetConnectedStateExW)>(
        reinterpret_cast<void*>(GetProcAddress(module, "InternetGetConnectedStateExW")));
  });
  return sEntries;
}

bqCString Utf8(const bqAString& aText) {
  bqCString out;
  (void)AppendUtf16AsUtf8(out, aText.BeginReading(), aText.Length(), 0);
  return out;
}

// Sets aField from a text WinINet allocated and then frees that text, so each returned pointer
// must come here exactly once. A null text gives an empty field.
void TakeText(LPWSTR aText, bqString& aField) {
  if (aText) {
    aField.AssignChars(aText);
  } else {
    aField.Truncate();
  }
  (void)GlobalFree(aText);
}

}  // namespace

// TryAddRef refuses a count of zero, which tells a dying wrapper from a live one. Holding mMutex
// keeps the raw pointer usable during that test, because the wrapper's destructor must get through
// Clear, which takes the same mutex, before the memory goes.
RefPtr<WindowsInternetFunctionsWrapper> detail::WrapperWeakRecord::Get() {
  halvane::detail::MutexAutoLock lock(mMutex);
  RefPtr<WindowsInternetFunctionsWrapper> strong;
  if (mWrapper && mWrapper->TryAddRef()) {
    // The assignment takes a second reference, so the one from TryAddRef is given back: a count of
    // 1 goes to 2, 3 and then 2. It cannot reach zero here, where the destructor's Clear would
    // need the mutex already held.
    strong = mWrapper;
    mWrapper->Release();
  }
  return strong;
}

void detail::WrapperWeakRecord::Clear() {
  halvane::detail::MutexAutoLock lock(mMutex);
  mWrapper = nullptr;
}

BQ_IMPL_ISUPPORTS(NetworkLinkObserver, bqIObserver)

bqresult NetworkLinkObserver::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (!strcmp(aTopic, kLinkTopic)) {
    if (RefPtr<WindowsInternetFunctionsWrapper> wrapper = mWrapper ? mWrapper->Get() : nullptr) {
      wrapper->OnLinkChange();
    }
    return BQ_OK;
  }
  if (!strcmp(aTopic, kShutdownTopic)) {
    HLV_LOG(sWindowsProxyLog, LogLevel::Debug,
            "NetworkLinkObserver %p: Kelcom shutdown, removing observers", this);
    if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
      (void)observers->RemoveObserver(this, kLinkTopic);
      (void)observers->RemoveObserver(this, kShutdownTopic);
    }
    // Fetched before mWrapper is cleared, and held to the end because dropping the watcher
    // releases the callback's reference to the wrapper. A link notification arriving later finds
    // no record and does nothing.
    RefPtr<WindowsInternetFunctionsWrapper> wrapper = mWrapper ? mWrapper->Get() : nullptr;
    mWrapper = nullptr;
    if (wrapper) wrapper->DropRegistryWatcher();
  }
  return BQ_OK;
}

WindowsInternetFunctionsWrapper::WindowsInternetFunctionsWrapper()
    : mWeak(new detail::WrapperWeakRecord(this)) {
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "WindowsInternetFunctionsWrapper %p constructed",
          this);
}

WindowsInternetFunctionsWrapper::~WindowsInternetFunctionsWrapper() {
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "WindowsInternetFunctionsWrapper %p destroyed", this);
  if (mLinkObserver) {
    if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
      (void)observers->RemoveObserver(mLinkObserver, kLinkTopic);
      (void)observers->RemoveObserver(mLinkObserver, kShutdownTopic);
    }
    mLinkObserver = nullptr;
  }
  mRegistryWatcher = nullptr;
  mWeak->Clear();
}

void WindowsInternetFunctionsWrapper::AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }

void WindowsInternetFunctionsWrapper::Release() {
  if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// A failed exchange reloads count, so the loop ends with a reference added or on seeing zero. A
// plain AddRef could revive an object whose destructor is already running.
bool WindowsInternetFunctionsWrapper::TryAddRef() {
  int64_t count = mRefCnt.load(std::memory_order_relaxed);
  while (count > 0) {
    if (mRefCnt.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void WindowsInternetFunctionsWrapper::Init() {
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "WindowsInternetFunctionsWrapper %p Init()", this);
  HKEY key = nullptr;
  // KEY_NOTIFY is enough, since the key is only watched and the values come through WinINet. If
  // the open fails and no earlier watcher exists, options are read anew on every call.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_NOTIFY, &key) !=
      ERROR_SUCCESS) {
    key = nullptr;
  }
  if (key) {
    // The callback owns a reference to the wrapper, which owns the watcher, which owns the
    // callback. The wrapper therefore cannot die until DropRegistryWatcher takes the watcher out.
    RefPtr<WindowsInternetFunctionsWrapper> self = this;
    auto watcher = std::make_unique<widget::RegistryKeyWatcher>(
        key, CallerSerialEventTarget(), [self] { self->OnRegistryChange(); });
    key = nullptr;  // the watcher owns it now
    // Declared outside the locked block so that a watcher from an earlier Init is destroyed after
    // the mutex is released; its destructor waits for a notification in progress.
    std::unique_ptr<widget::RegistryKeyWatcher> earlier;
    {
      halvane::detail::MutexAutoLock lock(mMutex);
      earlier = std::move(mRegistryWatcher);
      mRegistryWatcher = std::move(watcher);
    }
  }
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
    bqCOMPtr<NetworkLinkObserver> observer = new NetworkLinkObserver(mWeak);
    if (mLinkObserver) {
      (void)observers->RemoveObserver(mLinkObserver, kLinkTopic);
      (void)observers->RemoveObserver(mLinkObserver, kShutdownTopic);
    }
    {
      halvane::detail::MutexAutoLock lock(mMutex);
      mLinkObserver = observer;
    }
    (void)observers->AddObserver(observer, kLinkTopic, false);
    (void)observers->AddObserver(observer, kShutdownTopic, false);
  }
  if (key) (void)RegCloseKey(key);
}

BOOL WindowsInternetFunctionsWrapper::QueryPerConnectionOptions(
    INTERNET_PER_CONN_OPTION_LISTW* aList, DWORD* aSize) {
  const WinInetEntryPoints& wininet = WinInet();
  if (!wininet.mQueryOption) return FALSE;
  return wininet.mQueryOption(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, aList, aSize);
}

BOOL WindowsInternetFunctionsWrapper::GetConnectedState(DWORD* aFlags, WCHAR* aName,
                                                        DWORD aNameLength) {
  const WinInetEntryPoints& wininet = WinInet();
  if (!wininet.mConnectedState) {
    *aFlags = 0;
    return FALSE;
  }
  return wininet.mConnectedState(aFlags, aName, aNameLength, 0);
}

// Loads all the options at once, so requests for the others can be served from the same read. On
// failure aFlags and aValue stay as the caller passed them.
bqresult WindowsInternetFunctionsWrapper::ReadInternetOption(uint32_t aOption, uint32_t& aFlags,
                                                             bqAString& aValue) {
  halvane::detail::MutexAutoLock lock(mMutex);
  if (!mConnectionStateValid) {
    DWORD flags = 0;
    WCHAR name[kConnectionNameLength] = {};
    {
      // Other threads can read or invalidate while the lock is dropped; the answer stays in locals
      // until it is held again.
      halvane::detail::MutexAutoUnlock unlock(mMutex);
      (void)GetConnectedState(&flags, name, kConnectionNameLength);  // the answer is in flags
    }
    name[kConnectionNameLength - 1] = u'\0';
    bqString connection;
    // The name counts only for a modem connection; anything else is the empty name. Going from a
    // LAN to a modem entry "Work" turns "" into "Work" and drops the options, while one LAN after
    // another compares equal.
    if (flags & INTERNET_CONNECTION_MODEM) connection.AssignChars(name);
    if (!connection.EqualsString(mConnectionName)) {
      HLV_LOG(sWindowsProxyLog, LogLevel::Debug,
              "ReadInternetOption: connection changed [%s] -> [%s], invalidating cache",
              Utf8(mConnectionName).get(), Utf8(connection).get());
      mOptionsValid = false;
    }
    mConnectionFlags = flags;
    mConnectionName.AssignString(connection);
    // Without a link observer nothing would clear this flag, so the connection is then asked for
    // on each read.
    mConnectionStateValid = mLinkObserver != nullptr;
  }
  if (mOptionsValid) {
    HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "ReadInternetOption: cache hit");
  } else {
    HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "ReadInternetOption: cache miss, reading from WinINet");
    // A copy, because ReadAllOptionsLocked releases the mutex and another thread may assign
    // mConnectionName meanwhile.
    bqString connectionName;
    connectionName.AssignString(mConnectionName);
    bqresult rv = ReadAllOptionsLocked(mConnectionFlags, connectionName);
    if (BQ_FAILED(rv)) return rv;
    // With no watcher the options are read again next time, as no registry event could mark them
    // stale.
    mOptionsValid = mRegistryWatcher != nullptr;
  }
  aFlags = mFlags;
  switch (aOption) {
    case kProxyServer:
      aValue.AssignString(mProxyServer);
      HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "ReadInternetOption: -> ProxyServer=[%s] flags=0x%x",
              Utf8(aValue).get(), mFlags);
      break;
    case kProxyBypass:
      aValue.AssignString(mProxyBypass);
      HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "ReadInternetOption: -> ProxyBypass=[%s] flags=0x%x",
              Utf8(aValue).get(), mFlags);
      break;
    case kAutoConfigUrl:
      aValue.AssignString(mAutoConfigUrl);
      HLV_LOG(sWindowsProxyLog, LogLevel::Debug,
              "ReadInternetOption: -> AutoConfigUrl=[%s] flags=0x%x", Utf8(aValue).get(), mFlags);
      break;
    default:
      aValue.Truncate();
      break;
  }
  return BQ_OK;
}

// Entered and left with mMutex held but releases it around the query, so callers cannot count on
// members staying unchanged across the call. A failed query changes none of the cached fields
// itself.
bqresult WindowsInternetFunctionsWrapper::ReadAllOptionsLocked(uint32_t aConnectionFlags,
                                                              const bqString& aConnectionName) {
  INTERNET_PER_CONN_OPTIONW options[4] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS_UI;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  bqString connection;
  connection.AssignString(aConnectionName);
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof(list);
  // A dial-up connection is named; the LAN settings are those of no connection.
  list.pszConnection = (aConnectionFlags & INTERNET_CONNECTION_MODEM)
                           ? const_cast<WCHAR*>(connection.get())
                           : nullptr;
  list.dwOptionCount = 4;
  list.pOptions = options;
  DWORD size = sizeof(list);
  BOOL ok;
  {
    halvane::detail::MutexAutoUnlock unlock(mMutex);
    ok = QueryPerConnectionOptions(&list, &size);
  }
  if (!ok) {
    HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "ReadAllOptionsLocked: InternetQueryOptionW failed");
    return BQ_ERROR_FAILURE;
  }
  mFlags = options[0].Value.dwValue;
  mLastFlags.store(int32_t(mFlags), std::memory_order_release);
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "ReadAllOptionsLocked: flags=0x%x", mFlags);
  TakeText(options[1].Value.pszValue, mProxyServer);
  TakeText(options[2].Value.pszValue, mProxyBypass);
  TakeText(options[3].Value.pszValue, mAutoConfigUrl);
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "  %s=[%s]", "ProxyServer", Utf8(mProxyServer).get());
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "  %s=[%s]", "ProxyBypass", Utf8(mProxyBypass).get());
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug, "  %s=[%s]", "AutoConfigUrl",
          Utf8(mAutoConfigUrl).get());
  return BQ_OK;
}

// Runs on the serial target of the thread that called Init. The connection state stays valid,
// since new settings do not change which connection is in use; -1 tells LastFlags readers to ask
// again.
void WindowsInternetFunctionsWrapper::OnRegistryChange() {
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug,
          "WindowsInternetFunctionsWrapper %p: registry change, invalidating cache", this);
  halvane::detail::MutexAutoLock lock(mMutex);
  mOptionsValid = false;
  mLastFlags.store(-1, std::memory_order_release);
}

// Both parts go: a new link may mean another connection, and the options were read for the old
// one.
void WindowsInternetFunctionsWrapper::OnLinkChange() {
  HLV_LOG(sWindowsProxyLog, LogLevel::Debug,
          "Network link changed, invalidating connection and proxy cache");
  halvane::detail::MutexAutoLock lock(mMutex);
  mConnectionStateValid = false;
  mOptionsValid = false;
  mLastFlags.store(-1, std::memory_order_release);
}

// Moving the pointer out under the lock lets a repeated call find null and do nothing.
// mOptionsValid is left alone, so options already cached are still served.
void WindowsInternetFunctionsWrapper::DropRegistryWatcher() {
  std::unique_ptr<widget::RegistryKeyWatcher> watcher;
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    watcher = std::move(mRegistryWatcher);
  }
  // Destroyed unlocked: it waits for a notification in flight, and releases its callback's
  // reference to this wrapper.
}

}  // namespace halvane::toolkit::system

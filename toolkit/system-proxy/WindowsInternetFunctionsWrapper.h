// Reads the current user's WinINet proxy options (the flags, "ProxyServer", "ProxyBypass",
// "AutoConfigUrl") for the system proxy settings and caches them. A registry watcher on the
// Internet Settings key and a link observer ("network:link-status-changed") invalidate the
// cache; at "kelcom-shutdown" both stop, and what was cached then stays. Callable from any
// thread; the link observer runs on the main thread.
#ifndef TOOLKIT_SYSTEM_PROXY_WINDOWSINTERNETFUNCTIONSWRAPPER_H_
#define TOOLKIT_SYSTEM_PROXY_WINDOWSINTERNETFUNCTIONSWRAPPER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/wininet.h"
#include "toolkit/system-proxy/RegistryKeyWatcher.h"

namespace halvane::toolkit::system {

class WindowsInternetFunctionsWrapper;

namespace detail {
// What weak pointers to the wrapper share; the wrapper clears it when it dies.
class WrapperWeakRecord {
 public:
  explicit WrapperWeakRecord(WindowsInternetFunctionsWrapper* aWrapper) : mWrapper(aWrapper) {}
  // A strong reference, or null once the wrapper is dying or gone.
  RefPtr<WindowsInternetFunctionsWrapper> Get();
  void Clear();
  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~WrapperWeakRecord() = default;
  std::atomic<int64_t> mRefCnt{0};
  halvane::detail::MutexImpl mMutex;
  WindowsInternetFunctionsWrapper* mWrapper;
};
}  // namespace detail

// Listens for link changes and shutdown on behalf of a wrapper it holds weakly.
class NetworkLinkObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  explicit NetworkLinkObserver(detail::WrapperWeakRecord* aWrapper) : mWrapper(aWrapper) {}
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  ~NetworkLinkObserver() = default;
  RefPtr<detail::WrapperWeakRecord> mWrapper;
};

class WindowsInternetFunctionsWrapper {
 public:
  // The option numbers ReadInternetOption answers.
  static constexpr uint32_t kProxyServer = 2;
  static constexpr uint32_t kProxyBypass = 3;
  static constexpr uint32_t kAutoConfigUrl = 4;

  WindowsInternetFunctionsWrapper();

  void AddRef();
  void Release();

  // Sets up the registry watcher (events on the calling thread's serial target) and the link
  // observer.
  void Init();

  // The flags of the last successful read and the text of option 2, 3 or 4 (any other number
  // gives an empty text). BQ_ERROR_FAILURE when WinINet cannot be asked.
  virtual bqresult ReadInternetOption(uint32_t aOption, uint32_t& aFlags, bqAString& aValue);

  // The flags of the last read for lock-free readers; -1 when they are to be read again.
  int32_t LastFlags() const { return mLastFlags.load(std::memory_order_acquire); }

 protected:
  virtual ~WindowsInternetFunctionsWrapper();

  // The two WinINet calls, replaceable by a test double.
  virtual BOOL QueryPerConnectionOptions(INTERNET_PER_CONN_OPTION_LISTW* aList, DWORD* aSize);
  virtual BOOL GetConnectedState(DWORD* aFlags, WCHAR* aName, DWORD aNameLength);

 private:
  friend class NetworkLinkObserver;
  friend class detail::WrapperWeakRecord;

  bool TryAddRef();
  bqresult ReadAllOptionsLocked(uint32_t aConnectionFlags, const bqString& aConnectionName);
  void OnRegistryChange();
  void OnLinkChange();
  // Stops the registry notifications (the watcher goes, and with it its callback's reference).
  void DropRegistryWatcher();

  std::atomic<int64_t> mRefCnt{0};
  RefPtr<detail::WrapperWeakRecord> mWeak;
  halvane::detail::MutexImpl mMutex;
  bool mConnectionStateValid = false;
  uint32_t mConnectionFlags = 0;
  bqString mConnectionName;
  bool mOptionsValid = false;
  uint32_t mFlags = 0;
  std::atomic<int32_t> mLastFlags{-1};
  bqString mProxyServer;
  bqString mProxyBypass;
  bqString mAutoConfigUrl;
  std::unique_ptr<widget::RegistryKeyWatcher> mRegistryWatcher;
  bqCOMPtr<NetworkLinkObserver> mLinkObserver;
};

}  // namespace halvane::toolkit::system

#endif  // TOOLKIT_SYSTEM_PROXY_WINDOWSINTERNETFUNCTIONSWRAPPER_H_

// The PAC evaluator: compiles a proxy auto-configuration script together with the standard PAC
// helper functions in a script-engine context of its own and answers FindProxyForURL for the PAC
// manager. Made on the main thread; every other operation runs on the PAC thread it is told in
// Init, which owns the engine context. The script's host functions find the running evaluator
// through a thread-private slot, so they work only while GetProxyForURI runs.
//
//   ProxyAutoConfig* pac = NewProxyAutoConfig();   // owned by the PAC manager
//   pac->Init(pacThread); pac->SetThreadLocalIndex(index);
//   pac->ConfigurePAC(url, text, false, 0, mainThread);   // PAC thread from here on
//   pac->GetProxyForURI(spec, host, [](bqresult, const bqCString& aPACString) { ... });
#ifndef VAZAZAR_BASE_PROXYAUTOCONFIG_H_
#define VAZAZAR_BASE_PROXYAUTOCONFIG_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>

#include "js/src/gc/Roots.h"
#include "js/src/vm/Value.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqINamed.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/ProxyNeighbours.h"
#include "vazazar/base/bqICancelable.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/bqIDNSService.h"

struct JSContext;
class JSObject;

namespace JS {
struct ErrorReport;
}
namespace js {
struct Realm;
}

namespace halvane::net {

// The engine context a PAC script runs in, with its sandbox global ("PACResolutionThreadGlobal")
// offering dnsResolve, myIpAddress and alert. Owned by one evaluator; its thread only.
class PacScriptContext {
 public:
  // Takes ownership of aCx, made by the caller on the current thread.
  explicit PacScriptContext(JSContext* aCx) : mCx(aCx) {}
  ~PacScriptContext();
  PacScriptContext(const PacScriptContext&) = delete;
  PacScriptContext& operator=(const PacScriptContext&) = delete;

  // Once, right after construction: the stack quota, the warning reporter, the self-hosted
  // code, the global and its functions.
  bqresult Init(size_t aStackQuota);

  JSContext* Context() const { return mCx; }
  JSObject* Global() { return mGlobal ? mGlobal->get() : nullptr; }
  js::Realm* GlobalRealm() const { return mRealm; }
  bool IsReady() const { return mReady; }
  void SetReady(bool aReady) { mReady = aReady; }

 private:
  JSContext* mCx;
  bool mHeapStarted = false;
  js::Realm* mRealm = nullptr;
  std::optional<js::PersistentRooted<JSObject*>> mGlobal;
  bool mReady = false;
};

// Resolves one host name for a script: the DNS listener of the lookup and the callback of its
// time-out timer. Whichever of the two comes first disarms the other under mLock; the cancel
// calls are made after the lock is released.
class PACResolver final : public bqIDNSListener, public bqITimerCallback, public bqINamed {
 public:
  explicit PACResolver(bqIEventTarget* aTarget);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                            bqresult aStatus) override;
  bqresult Notify(bqITimer* aTimer) override;
  bqresult GetName(bqACString& aName) override;

  // The evaluator's side of the lookup: stores the request (unless the lookup already ended)
  // and the armed timer.
  void SetPendingRequest(bqICancelable* aRequest);
  void SetTimeoutTimer(bqITimer* aTimer);
  // True once the lookup completed or timed out.
  bool Finished();

  bqresult mLookupStatus = BQ_ERROR_FAILURE;
  bqCOMPtr<bqIDNSRecord> mRecord;
  bqCOMPtr<bqIEventTarget> mTarget;

 private:
  ~PACResolver();

  std::atomic<uint64_t> mRefCnt{0};
  halvane::detail::MutexImpl mLock;
  bqCOMPtr<bqICancelable> mPendingRequest;  // guarded by mLock
  bqCOMPtr<bqITimer> mTimeoutTimer;         // guarded by mLock
  bool mFinished = false;                   // guarded by mLock
};

class ProxyAutoConfig final : public PACEvaluator {
 public:
  static constexpr uint32_t kHeapLimit = 32 * 1024 * 1024;
  static constexpr size_t kStackQuota = 128 * 8 * 1024;
  // The time-out of the multihomed own-address lookup of the current host.
  static constexpr uint32_t kMultihomedTimeoutMs = 665;

  ProxyAutoConfig();
  ~ProxyAutoConfig() override;

  bqresult Init(bqIThread* aPACThread) override;
  void SetThreadLocalIndex(uint32_t aIndex) override;
  void ConfigurePAC(const bqACString& aURL, const bqACString& aScript, bool aIncludePath,
                    uint32_t aExtraHeapSize, bqIEventTarget* aMainThreadTarget) override;
  void GetProxyForURI(const bqACString& aSpec, const bqACString& aHost, Completion aDone) override;
  void GC() override;
  void Shutdown() override;

  // Resolves aHost (UTF-8) through the DNS service while running this thread's events; a
  // aTimeoutMs of 0 waits for the lookup however long it takes.
  bool ResolveAddress(const bqCString& aHost, NetAddr* aAddress, uint32_t aTimeoutMs);
  // The machine's address text for myIpAddress.
  bool MyIPAddress(JSContext* aCx, JS::Value* aResult);
  // The running evaluator of the calling thread, or null.
  static ProxyAutoConfig* Running();
  // Writes a 16-bit message to the console.
  static void LogToConsole(const bqString& aMessage);
  static void LogScriptMessage(const JS::ErrorReport* aReport, const char* aKind);

 private:
  void SetupPAC(const bqCString& aURL, const bqCString& aScript, uint32_t aExtraHeapSize);
  bool RunScriptText(const char* aFileName, const bqCString& aText);
  // The local address a UDP socket to aTarget gets; false without a route.
  static bool LocalAddressToward(const char* aTarget, bqCString& aText);
  void DestroyContext();
  void FinishDeferredWork();

  bqCOMPtr<bqIThread> mPACThread;
  std::unique_ptr<PacScriptContext> mScript;
  bqCString mScriptURL;
  bqCString mRunningHost;
  bool mIncludePath = false;
  bool mShutdown = false;
  // Set while FindProxyForURL runs: the PAC thread's nested loop may bring in work that must
  // wait until the script returns.
  bool mRunning = false;
  struct PendingConfig {
    bqCString mURL;
    bqCString mScript;
    uint32_t mExtraHeapSize;
  };
  std::optional<PendingConfig> mPendingConfig;
};

// The evaluator the PAC manager uses (the proxy seam's factory once wired). Starts the script
// engine when the process has not; main thread.
PACEvaluator* NewProxyAutoConfig();

// The helper functions every PAC script is compiled with.
extern const char kPACHelperScript[];

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_PROXYAUTOCONFIG_H_

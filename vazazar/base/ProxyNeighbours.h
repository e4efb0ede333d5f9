// The neighbours of the protocol proxy service and the PAC manager: the system proxy settings
// component, the DHCP client and the PAC script evaluator. The engine wires them to their
// components and to the evaluator over the script engine (ProxyAutoConfig.h); unwired (in
// tests), the defaults answer as a machine without system proxy settings or DHCP, and without an
// evaluator every PAC query fails with BQ_ERROR_NOT_AVAILABLE, which the service turns into a
// direct connection. Installed by kelcom/build/NeighbourWiring.cpp.
#ifndef VAZAZAR_BASE_PROXYNEIGHBOURS_H_
#define VAZAZAR_BASE_PROXYNEIGHBOURS_H_

#include <stdint.h>

#include <functional>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThread.h"
#include "vazazar/base/bqIProtocolProxyService.h"

namespace halvane::net {

// Compiles and runs a PAC script. Every operation but construction runs on the PAC thread.
class PACEvaluator {
 public:
  using Completion = std::function<void(bqresult aStatus, const bqCString& aResult)>;
  virtual ~PACEvaluator() = default;
  // Told the thread it will run on before anything else.
  virtual bqresult Init(bqIThread* aPACThread) = 0;
  // The thread-private index under which a running script finds its evaluator; evaluators that
  // run scripts elsewhere ignore it.
  virtual void SetThreadLocalIndex(uint32_t) {}
  // Compiles aScript loaded from aURL; a script that does not compile makes every later query
  // fail.
  virtual void ConfigurePAC(const bqACString& aURL, const bqACString& aScript, bool aIncludePath,
                            uint32_t aExtraHeapSize, bqIEventTarget* aMainThreadTarget) = 0;
  // Runs FindProxyForURL(aSpec, aHost); aDone is called exactly once, on the PAC thread.
  virtual void GetProxyForURI(const bqACString& aSpec, const bqACString& aHost,
                              Completion aDone) = 0;
  // Collects garbage while the thread is idle.
  virtual void GC() = 0;
  virtual void Shutdown() = 0;
};

struct ProxyHooks {
  // The system proxy settings component; BQ_ERROR_NOT_AVAILABLE without one.
  bqresult (*getSystemProxySettings)(bqISystemProxySettings** aResult);
  // The DHCP client; BQ_ERROR_NOT_AVAILABLE without one.
  bqresult (*getDHCPClient)(bqIDHCPClient** aResult);
  // A new PAC evaluator (owned by the caller); null when no script engine can run PAC scripts.
  PACEvaluator* (*newPACEvaluator)();
  // The channel filter the application ships, or null.
  bqresult (*getContainerProxyFilter)(bqIProtocolProxyChannelFilter** aResult);
};

halvane::Seam<ProxyHooks>& ProxySeam();
inline const ProxyHooks& GetProxyHooks() { return ProxySeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_PROXYNEIGHBOURS_H_

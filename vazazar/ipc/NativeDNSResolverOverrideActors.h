// The native resolver's overrides when a socket process resolves names: the parent's override
// service sends every call to the socket process, in order, once that process is ready (and
// drops them when it never starts); the socket process's receiver applies them to its own
// override table.
#ifndef VAZAZAR_IPC_NATIVEDNSRESOLVEROVERRIDEACTORS_H_
#define VAZAZAR_IPC_NATIVEDNSRESOLVEROVERRIDEACTORS_H_

#include <stdint.h>

#include <functional>
#include <vector>

#include "ipc/generated/PNativeDNSResolverOverrideChild.h"
#include "ipc/generated/PNativeDNSResolverOverrideParent.h"
#include "vazazar/dns/bqINativeDNSResolverOverride.h"

namespace halvane::net {

class NativeDNSResolverOverride;

class NativeDNSResolverOverrideParent final : public PNativeDNSResolverOverrideParent,
                                              public bqINativeDNSResolverOverride {
 public:
  NativeDNSResolverOverrideParent() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // "N/A" or an address; anything else is refused before it is queued.
  bqresult AddIPOverride(const bqACString& aHost, const bqACString& aIPLiteral) override;
  bqresult AddHTTPSRecordOverride(const bqACString& aHost, const uint8_t* aData,
                                  uint32_t aLength) override;
  // An empty canonical name is refused.
  bqresult SetCnameOverride(const bqACString& aHost, const bqACString& aCname) override;
  bqresult ClearHostOverride(const bqACString& aHost) override;
  bqresult ClearOverrides() override;

  // The socket process is ready (its constructor message has been sent for this actor): the
  // queued calls go out in order, and later ones at once.
  void SocketProcessReady();
  // The socket process failed to start: the queued calls are dropped without running.
  void SocketProcessLaunchFailed();

 private:
  ~NativeDNSResolverOverrideParent() override = default;
  void RunWhenReady(std::function<void(NativeDNSResolverOverrideParent*)> aTask);

  bool mReady = false;
  std::vector<std::function<void(NativeDNSResolverOverrideParent*)>> mQueued;
};

class NativeDNSResolverOverrideReceiver final : public PNativeDNSResolverOverrideChild {
 public:
  // aOverrides: the process's own override table.
  explicit NativeDNSResolverOverrideReceiver(NativeDNSResolverOverride* aOverrides);

  IPCResult Recv__delete__() override { return IPCResult::Ok(); }
  IPCResult RecvAddIPOverride(const bqCString& aHost, const bqCString& aIPLiteral) override;
  IPCResult RecvAddHTTPSRecordOverride(const bqCString& aHost,
                                       const std::vector<uint8_t>& aData) override;
  IPCResult RecvSetCnameOverride(const bqCString& aHost, const bqCString& aCname) override;
  IPCResult RecvClearHostOverride(const bqCString& aHost) override;
  IPCResult RecvClearOverrides() override;

 private:
  ~NativeDNSResolverOverrideReceiver() override;
  RefPtr<NativeDNSResolverOverride> mOverrides;
};

}  // namespace halvane::net

#endif  // VAZAZAR_IPC_NATIVEDNSRESOLVEROVERRIDEACTORS_H_

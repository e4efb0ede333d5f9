// The DHCP client ("@halvane/dhcp-client;1"): the raw value of one DHCP option, as the active
// adapter's DHCP client obtained it, for proxy auto-discovery over DHCP. The two system calls sit
// behind DhcpApiWrapper so that a test can stand in for them. Calls may block and may come from
// any thread.
#ifndef TOOLKIT_SYSTEM_PROXY_BQWINDOWSDHCPCLIENT_H_
#define TOOLKIT_SYSTEM_PROXY_BQWINDOWSDHCPCLIENT_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/dhcpcsvc.h"
#include "platform/win/iphlpapi.h"
#include "vazazar/base/bqIProtocolProxyService.h"

namespace halvane::toolkit::system {

// The adapter query and the DHCP request, with the system's arguments and Windows error codes.
class DhcpApiWrapper {
 public:
  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  virtual ULONG GetAdaptersAddressesWrapped(ULONG aFamily, ULONG aFlags, PVOID aReserved,
                                            IP_ADAPTER_ADDRESSES* aAddresses,
                                            PULONG aSizePointer);
  virtual DWORD DhcpRequestParamsWrapped(DWORD aFlags, LPVOID aReserved, LPWSTR aAdapterName,
                                         DHCPCAPI_CLASSID* aClassId,
                                         DHCPCAPI_PARAMS_ARRAY aSendParams,
                                         DHCPCAPI_PARAMS_ARRAY aRecdParams, LPBYTE aBuffer,
                                         LPDWORD aSize, LPWSTR aRequestIdStr);

 protected:
  virtual ~DhcpApiWrapper() = default;

 private:
  std::atomic<int64_t> mRefCnt{0};
};

// The first adapter that is up, not loopback, DHCP-enabled and has a DHCP server recorded.
bqresult FindDhcpAdapterName(bqCString& aAdapterName, DhcpApiWrapper* aWrapper);
// One option's value into aValue (up to aValueLength bytes); aValueLength receives the whole
// length. BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA when it did not fit.
bqresult RetrieveOption(const bqCString& aAdapterName, uint8_t aOption,
                        std::vector<uint8_t>& aValue, DWORD* aValueLength,
                        DhcpApiWrapper* aWrapper);

class bqWindowsDHCPClient final : public bqIDHCPClient {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  static bqresult Create(const bqIID& aIID, void** aResult);
  explicit bqWindowsDHCPClient(DhcpApiWrapper* aWrapper) : mWrapper(aWrapper) {}

  bqresult GetOption(uint8_t aOption, bqACString& aValue) override;

 private:
  ~bqWindowsDHCPClient() = default;
  RefPtr<DhcpApiWrapper> mWrapper;
};

}  // namespace halvane::toolkit::system

#endif  // TOOLKIT_SYSTEM_PROXY_BQWINDOWSDHCPCLIENT_H_

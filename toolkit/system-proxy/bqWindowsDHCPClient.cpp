/*
 * Fetches the raw bytes of one DHCP option from the first suitable network adapter. GetOption has
 * FindDhcpAdapterName choose the adapter and RetrieveOption read the value, repeating the latter
 * once with more room if the value did not fit. The system calls go through DhcpApiWrapper, and
 * each is tried up to three times while the system asks for a larger buffer. No adapter or value
 * is kept between calls.
 */
#include "toolkit/system-proxy/bqWindowsDHCPClient.h"

#include <string.h>

#include <mutex>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/win/kernel32_process.h"

namespace halvane::toolkit::system {

namespace {

LazyLogModuleHandle sDhcpUtilsLog("dhcpUtils");
LazyLogModuleHandle sWindowsDhcpClientLog("windowsDHCPClient");

constexpr ULONG kInitialAdapterBufferBytes = 15000;
constexpr DWORD kInitialDhcpBufferBytes = 1000;
constexpr DWORD kInitialOptionBytes = 255;
constexpr int kAttempts = 3;
constexpr ULONG kOperStatusUp = 1;

// The library is never unloaded, so the returned pointer stays usable for the life of the process.
// Null means that the library or the function is missing.
template <typename F>
F* Resolve(const char16_t* aModule, const char* aName) {
  HMODULE module = LoadLibraryW(aModule);
  if (!module) return nullptr;
  return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, aName)));
}

}  // namespace

ULONG DhcpApiWrapper::GetAdaptersAddressesWrapped(ULONG aFamily, ULONG aFlags, PVOID aReserved,
                                                  IP_ADAPTER_ADDRESSES* aAddresses,
                                                  PULONG aSizePointer) {
  // Looked up on the first call only. A failed lookup sticks too: every later call returns
  // ERROR_NOT_SUPPORTED, which FindDhcpAdapterName reports as BQ_ERROR_FAILURE.
  static auto* sFunction =
      Resolve<decltype(GetAdaptersAddresses)>(u"iphlpapi.dll", "GetAdaptersAddresses");
  if (!sFunction) return ERROR_NOT_SUPPORTED;
  return sFunction(aFamily, aFlags, aReserved, aAddresses, aSizePointer);
}

DWORD DhcpApiWrapper::DhcpRequestParamsWrapped(DWORD aFlags, LPVOID aReserved, LPWSTR aAdapterName,
                                               DHCPCAPI_CLASSID* aClassId,
                                               DHCPCAPI_PARAMS_ARRAY aSendParams,
                                               DHCPCAPI_PARAMS_ARRAY aRecdParams, LPBYTE aBuffer,
                                               LPDWORD aSize, LPWSTR aRequestIdStr) {
  static auto* sFunction =
      Resolve<decltype(DhcpRequestParams)>(u"dhcpcsvc.dll", "DhcpRequestParams");
  if (!sFunction) return ERROR_NOT_SUPPORTED;
  return sFunction(aFlags, aReserved, aAdapterName, aClassId, aSendParams, aRecdParams, aBuffer,
                   aSize, aRequestIdStr);
}

bqresult FindDhcpAdapterName(bqCString& aAdapterName, DhcpApiWrapper* aWrapper) {
  aAdapterName.Truncate();
  ULONG length = kInitialAdapterBufferBytes;
  std::vector<IP_ADAPTER_ADDRESSES> records;
  ULONG status = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Rounds up to whole records so that length matches the vector's size in bytes. If a record
    // took 400 bytes, 15000 would become 15200, or 38 records.
    if (length % sizeof(IP_ADAPTER_ADDRESSES)) {
      length += ULONG(sizeof(IP_ADAPTER_ADDRESSES) - length % sizeof(IP_ADAPTER_ADDRESSES));
    }
    // The vector only provides zeroed, suitably aligned storage. The system places records and the
    // data they point to in it as it likes, so the elements must be reached through Next and not
    // by index.
    records.assign(length / sizeof(IP_ADAPTER_ADDRESSES), IP_ADAPTER_ADDRESSES{});
    HLV_LOG(sDhcpUtilsLog, LogLevel::Debug,
            "Trying GetAdaptersAddresses with pAddresses sized to %zu and buffer length of %d",
            records.size(), int(length));
    status = aWrapper->GetAdaptersAddressesWrapped(WIN_AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                                   records.data(), &length);
    // On overflow the system has put the size it needs in length, which the next round allocates.
    // A third overflow ends as BQ_ERROR_FAILURE below.
    if (status != ERROR_BUFFER_OVERFLOW) break;
  }
  if (status == ERROR_NO_DATA) return BQ_ERROR_NOT_AVAILABLE;
  if (status != ERROR_SUCCESS) {
    HLV_LOG(sDhcpUtilsLog, LogLevel::Warning, "GetAdaptersAddresses returned %d", int(status));
    return BQ_ERROR_FAILURE;
  }
  const auto* end = records.data() + records.size();
  for (const IP_ADAPTER_ADDRESSES* adapter = records.data(); adapter; adapter = adapter->Next) {
    // The list lives in the buffer; a link leading outside it is not followed.
    if (adapter < records.data() || adapter >= end) break;
    // The first match in the system's order wins. It must be up, not loopback, have DHCP enabled
    // and record a DHCP server address, either v4 or v6, of nonzero length.
    if (adapter->OperStatus == int(kOperStatusUp) && adapter->IfType != IF_TYPE_SOFTWARE_LOOPBACK &&
        (adapter->Flags & IP_ADAPTER_DHCP_ENABLED) &&
        (adapter->Dhcpv4Server.iSockaddrLength || adapter->Dhcpv6Server.iSockaddrLength) &&
        adapter->AdapterName) {
      aAdapterName.AssignChars(adapter->AdapterName);
      return BQ_OK;
    }
  }
  return BQ_ERROR_NOT_AVAILABLE;
}

// On entry aValueLength is the room offered; on success or truncation it becomes the value's full
// length. With 255 offered and 300 bytes found, 255 are copied, the length is set to 300 and
// BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA is returned. A failed request leaves it unchanged.
bqresult RetrieveOption(const bqCString& aAdapterName, uint8_t aOption,
                        std::vector<uint8_t>& aValue, DWORD* aValueLength,
                        DhcpApiWrapper* aWrapper) {
  bqString wideName;
  (void)AppendUtf8AsUtf16(wideName, aAdapterName.BeginReading(), aAdapterName.Length(), 0);
  // Names the one option wanted, as a non-vendor option. The call fills in the data pointer and
  // byte count, which are read back after the loop.
  DHCPCAPI_PARAMS parameter = {0, aOption, FALSE, nullptr, 0};
  DHCPCAPI_PARAMS_ARRAY sendParams = {0, nullptr};
  DHCPCAPI_PARAMS_ARRAY requestParams = {1, &parameter};
  DWORD size = kInitialDhcpBufferBytes;
  std::vector<BYTE> buffer(size, 0);
  DWORD status = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Does nothing on the first pass; after ERROR_MORE_DATA, size holds what the system asked for.
    // Resizing can move the buffer, so parameter.Data is used only after the last call.
    buffer.resize(size);
    status = aWrapper->DhcpRequestParamsWrapped(
        DHCPCAPI_REQUEST_SYNCHRONOUS, nullptr, const_cast<WCHAR*>(wideName.get()), nullptr,
        sendParams, requestParams, buffer.data(), &size, nullptr);
    if (status != ERROR_MORE_DATA) break;
  }
  if (status == ERROR_INVALID_PARAMETER) {
    HLV_LOG(sDhcpUtilsLog, LogLevel::Warning,
            "RetrieveOption returned %lu (ERROR_INVALID_PARAMETER) when option %d requested",
            static_cast<unsigned long>(status), int(aOption));
    return BQ_ERROR_INVALID_ARG;
  }
  if (status != ERROR_SUCCESS) {
    HLV_LOG(sDhcpUtilsLog, LogLevel::Warning, "RetrieveOption returned %lu when option %d requested",
            static_cast<unsigned long>(status), int(aOption));
    return BQ_ERROR_FAILURE;
  }
  // The answer's data must lie inside the buffer handed over.
  const BYTE* data = parameter.Data;
  // An option without data in the answer ends here too, as not available with length 0.
  if (!data || !parameter.nBytesData || data < buffer.data() ||
      data + parameter.nBytesData > buffer.data() + buffer.size()) {
    *aValueLength = 0;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  DWORD offered = *aValueLength;
  DWORD copied = std::min<DWORD>(offered, parameter.nBytesData);
  // The vector grows but never shrinks, so its size can exceed the value's; callers must go by
  // aValueLength.
  if (aValue.size() < copied) aValue.resize(copied);
  memcpy(aValue.data(), data, copied);
  *aValueLength = parameter.nBytesData;
  return parameter.nBytesData > offered ? BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA : BQ_OK;
}

BQ_IMPL_ISUPPORTS(bqWindowsDHCPClient, bqIDHCPClient)

bqresult bqWindowsDHCPClient::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqWindowsDHCPClient> client = new bqWindowsDHCPClient(new DhcpApiWrapper());
  return client->QueryInterface(aIID, aResult);
}

bqresult bqWindowsDHCPClient::GetOption(uint8_t aOption, bqACString& aValue) {
  aValue.Truncate();
  bqCString adapter;
  bqresult rv = FindDhcpAdapterName(adapter, mWrapper);
  if (BQ_FAILED(rv)) {
    HLV_LOG(sWindowsDhcpClientLog, LogLevel::Debug,
            "Failed to get network adapter name in bqWindowsDHCPClient::GetOption due to error %d",
            int(rv));
    return rv;
  }
  std::vector<uint8_t> value(kInitialOptionBytes);
  DWORD length = kInitialOptionBytes;
  rv = RetrieveOption(adapter, aOption, value, &length, mWrapper);
  if (rv == BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA) {
    HLV_LOG(sWindowsDhcpClientLog, LogLevel::Debug,
            "In bqWindowsDHCPClient::GetOption, DHCP Option %d required %d bytes", int(aOption),
            int(length));
    // length now holds the full size, so the second call offers exactly that much. If the value
    // has grown again in between, the same error comes back and is returned as a failure, with
    // aValue left empty.
    value.resize(length);
    rv = RetrieveOption(adapter, aOption, value, &length, mWrapper);
    if (rv == BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA) {
      HLV_LOG(sWindowsDhcpClientLog, LogLevel::Debug,
              "In bqWindowsDHCPClient::GetOption, DHCP Option %d required %d bytes", int(aOption),
              int(length));
    }
  }
  if (BQ_FAILED(rv)) {
    HLV_LOG(sWindowsDhcpClientLog, LogLevel::Debug,
            "Failed to get DHCP Option %d bqWindowsDHCPClient::GetOption due to error %d",
            int(aOption), int(rv));
    return rv;
  }
  // Uses length and not value.size(): a 12-byte answer still sits in a 255-byte vector.
  aValue.AssignChars(reinterpret_cast<const char*>(value.data()), length);
  return BQ_OK;
}

}  // namespace halvane::toolkit::system

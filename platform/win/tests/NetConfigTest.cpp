// wininet's per-connection options from the Internet Settings values, the connection state, the
// adapter list over the host's interfaces and the DHCP client that is not there. The functions
// are reached the way their callers reach them: by name from the module.

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/dhcpcsvc.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/wininet.h"

namespace {

// Compares the network configuration calls with a source the test can read or write itself. The
// option tests write values under the Internet Settings key of a scratch registry and read them
// back as flags and texts. The connection and adapter tests ask the host through getifaddrs and
// expect the same picture, so they hold on machines with different interfaces. Lookup supplies the
// function pointers in all of them, and a test must stop if it returns null.
constexpr char16_t kSettingsKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// F is the function type from the header, so the call is checked against that declaration, not
// against what the module exports. EXPECT is used because an ASSERT cannot return from a function
// with a result; the caller therefore asserts on the pointer. The module is not freed, since the
// pointer is used after this returns.
template <typename F>
F* Lookup(const char16_t* aModule, const char* aName) {
  HMODULE module = LoadLibraryW(aModule);
  EXPECT_NE(module, nullptr) << aName;
  return module ? reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, aName)))
                : nullptr;
}

// Holds one open key and the query function for the length of a test. SetText and SetNumber write
// through the key, and Query reads the outcome.
class InternetOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/winpal-wininet-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    // Must come before the key is created, or the key would go into whatever registry file was set
    // until then.
    winpal::SetRegistryFilePath(mDir + "/registry.dat");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &mKey, nullptr),
              ERROR_SUCCESS);
    mQuery = Lookup<decltype(InternetQueryOptionW)>(u"wininet.dll", "InternetQueryOptionW");
    ASSERT_NE(mQuery, nullptr);
  }
  void TearDown() override {
    // The key is closed before the settings are reset and its file is deleted.
    RegCloseKey(mKey);
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }
  void SetText(const char16_t* aName, std::u16string aText) {
    // The size is in bytes and includes the terminator.
    ASSERT_EQ(RegSetValueExW(mKey, aName, 0, REG_SZ, reinterpret_cast<const BYTE*>(aText.c_str()),
                             DWORD((aText.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  void SetNumber(const char16_t* aName, DWORD aValue) {
    ASSERT_EQ(RegSetValueExW(mKey, aName, 0, REG_DWORD, reinterpret_cast<BYTE*>(&aValue), 4),
              ERROR_SUCCESS);
  }

  // The booleans keep an absent text (null pointer) apart from an empty one, which the strings
  // alone could not show.
  struct Answer {
    DWORD mFlags = 0;
    bool mServerSet = false, mBypassSet = false, mUrlSet = false;
    std::u16string mServer, mBypass, mUrl;
  };
  // Asks for all four options in one call. The answers come back in the same array slots, so the
  // indexes below must follow the order in which the options are filled in.
  Answer Query() {
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS_UI;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    // The null connection name stands for the default LAN settings; the 0 is the error slot that
    // the call fills in on failure.
    INTERNET_PER_CONN_OPTION_LISTW list = {sizeof(list), nullptr, 4, 0, options};
    DWORD size = sizeof(list);
    EXPECT_TRUE(mQuery(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size));
    Answer answer;
    // Value is a union: the flags option is read as a number, the other three as text pointers.
    answer.mFlags = options[0].Value.dwValue;
    // The returned texts belong to the caller, so each is copied out and then released with
    // GlobalFree.
    auto take = [](LPWSTR aText, bool* aSet, std::u16string* aOut) {
      *aSet = aText != nullptr;
      if (aText) *aOut = aText;
      GlobalFree(aText);
    };
    take(options[1].Value.pszValue, &answer.mServerSet, &answer.mServer);
    take(options[2].Value.pszValue, &answer.mBypassSet, &answer.mBypass);
    take(options[3].Value.pszValue, &answer.mUrlSet, &answer.mUrl);
    return answer;
  }

  std::string mDir;
  HKEY mKey = nullptr;
  decltype(InternetQueryOptionW)* mQuery = nullptr;
};

TEST_F(InternetOptionsTest, NothingConfiguredIsDirectWithAbsentTexts) {
  Answer answer = Query();
  // The direct flag is set even with no values at all, and the tests below expect it beside the
  // other flags.
  EXPECT_EQ(answer.mFlags, PROXY_TYPE_DIRECT);
  EXPECT_FALSE(answer.mServerSet);
  EXPECT_FALSE(answer.mBypassSet);
  EXPECT_FALSE(answer.mUrlSet);
}

TEST_F(InternetOptionsTest, ValuesGiveFlagsAndTexts) {
  SetText(u"ProxyServer", u"http=h1:80;https=h2:443");
  SetText(u"ProxyOverride", u"<local>;*.corp");
  SetNumber(u"ProxyEnable", 1);
  Answer answer = Query();
  EXPECT_EQ(answer.mFlags, PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY);
  EXPECT_EQ(answer.mServer, u"http=h1:80;https=h2:443");
  EXPECT_EQ(answer.mBypass, u"<local>;*.corp");
  EXPECT_FALSE(answer.mUrlSet);

  // The same key is changed in place, so ProxyServer is still stored; only the proxy flag is
  // expected to go.
  SetNumber(u"ProxyEnable", 0);
  SetText(u"AutoConfigURL", u"http://wpad.corp/proxy.pac");
  SetNumber(u"AutoDetect", 1);
  answer = Query();
  EXPECT_EQ(answer.mFlags, PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT);
  EXPECT_EQ(answer.mServer, u"http=h1:80;https=h2:443");  // kept while disabled, as on Windows
  EXPECT_EQ(answer.mUrl, u"http://wpad.corp/proxy.pac");
}

TEST_F(InternetOptionsTest, MalformedQueriesFail) {
  INTERNET_PER_CONN_OPTIONW options[2] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = 99;
  INTERNET_PER_CONN_OPTION_LISTW list = {sizeof(list), nullptr, 2, 0, options};
  DWORD size = sizeof(list);
  EXPECT_FALSE(mQuery(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // The index of the refused option, counted from 0: entry 0 is valid, and entry 1 with the value
  // 99 is not.
  EXPECT_EQ(list.dwOptionError, 1u);
  // Cuts the list to its valid entry, so that the failures below come from the other arguments:
  // option number, handle and size.
  list.dwOptionCount = 1;
  EXPECT_FALSE(mQuery(nullptr, 38, &list, &size));
  EXPECT_FALSE(mQuery(reinterpret_cast<HINTERNET>(1), INTERNET_OPTION_PER_CONNECTION_OPTION,
                      &list, &size));
  size = 4;
  EXPECT_FALSE(mQuery(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size));
}

// One interface that is up, running and not loopback is enough. The list has an entry for each
// address, so an interface can come up several times, which does no harm here. If the list cannot
// be read, the answer is false.
bool HostHasLanUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    up |= (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING) &&
          !(entry->ifa_flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return up;
}

TEST(ConnectedStateTest, FollowsTheHostsInterfaces) {
  auto* connected = Lookup<decltype(InternetGetConnectedStateExW)>(
      u"wininet.dll", "InternetGetConnectedStateExW");
  ASSERT_NE(connected, nullptr);
  DWORD flags = 0;
  // Filled beforehand so that the empty name expected when offline must have been written by the
  // call.
  WCHAR name[257] = {u'x'};
  BOOL result = connected(&flags, name, 257, 0);
  // The expected outcome follows the host, so the test passes with or without a network.
  if (HostHasLanUp()) {
    EXPECT_TRUE(result);
    EXPECT_EQ(flags, INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_CONFIGURED);
    EXPECT_EQ(std::u16string(name), u"LAN");
  } else {
    EXPECT_FALSE(result);
    EXPECT_EQ(flags, INTERNET_CONNECTION_OFFLINE);
    EXPECT_EQ(std::u16string(name), u"");
  }
  EXPECT_EQ(flags & INTERNET_CONNECTION_MODEM, 0u);
}

TEST(AdaptersTest, ListsTheHostsInterfacesWithTheBufferProtocol) {
  auto* adapters = Lookup<decltype(GetAdaptersAddresses)>(u"iphlpapi.dll", "GetAdaptersAddresses");
  ASSERT_NE(adapters, nullptr);
  // First call: no buffer and size 0, to learn how many bytes are needed.
  ULONG size = 0;
  ASSERT_EQ(adapters(WIN_AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size),
            ULONG(ERROR_BUFFER_OVERFLOW));
  ASSERT_GE(size, sizeof(IP_ADAPTER_ADDRESSES));
  // Whole structures keep the buffer aligned, and the added one makes up for the division rounding
  // down: a need of two and a half structures gives three.
  std::vector<IP_ADAPTER_ADDRESSES> records(size / sizeof(IP_ADAPTER_ADDRESSES) + 1);
  // One byte short must fail and write back the full need. The prefix flag was given only in the
  // first call, so this also expects the flag not to change the size.
  ULONG tooSmall = size - 1;
  EXPECT_EQ(adapters(WIN_AF_UNSPEC, 0, nullptr, records.data(), &tooSmall),
            ULONG(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(tooSmall, size);
  ULONG offered = ULONG(records.size() * sizeof(IP_ADAPTER_ADDRESSES));
  ASSERT_EQ(adapters(WIN_AF_UNSPEC, 0, nullptr, records.data(), &offered), ULONG(ERROR_SUCCESS));

  std::vector<std::string> hostNames;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs repeats an interface for each of its addresses; the names are reduced to one each
    // so that they can be counted against the adapters.
    if (std::find(hostNames.begin(), hostNames.end(), entry->ifa_name) == hostNames.end()) {
      hostNames.push_back(entry->ifa_name);
    }
  }
  freeifaddrs(list);

  size_t count = 0;
  bool sawLoopback = false;
  // The records form a linked list that starts at the front of the buffer, so they are followed
  // through Next and not by index.
  for (IP_ADAPTER_ADDRESSES* adapter = records.data(); adapter; adapter = adapter->Next) {
    ++count;
    std::string name = adapter->AdapterName;
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(hostNames.begin(), hostNames.end(), name), hostNames.end());
    EXPECT_EQ(adapter->Length, sizeof(IP_ADAPTER_ADDRESSES));
    EXPECT_EQ(adapter->IfIndex, if_nametoindex(name.c_str()));
    // With no DHCP client there is neither the flag nor a server address for an adapter.
    EXPECT_EQ(adapter->Flags & IP_ADAPTER_DHCP_ENABLED, 0u);
    EXPECT_EQ(adapter->Dhcpv4Server.iSockaddrLength, 0);
    EXPECT_EQ(adapter->Dhcpv6Server.iSockaddrLength, 0);
    EXPECT_TRUE(adapter->OperStatus == IfOperStatusUp || adapter->OperStatus == IfOperStatusDown);
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
      sawLoopback = true;
      // The loopback interface of a Linux host carries 127.0.0.1 unless it was taken away.
      for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
        ASSERT_NE(unicast->Address.lpSockaddr, nullptr);
        USHORT family = unicast->Address.lpSockaddr->sa_family;
        EXPECT_TRUE(family == WIN_AF_INET || family == WIN_AF_INET6);
        if (family == WIN_AF_INET) {
          // 16 bytes is the size of an IPv4 socket address. After the family, sa_data holds two
          // port bytes and then the address, so index 2 is the first octet, 127 for loopback.
          EXPECT_EQ(unicast->Address.iSockaddrLength, 16);
          EXPECT_EQ(unicast->Address.lpSockaddr->sa_data[2], 127);
        }
      }
    }
  }
  // Together with the name check in the loop, this catches interfaces that are left out.
  EXPECT_EQ(count, hostNames.size());
  EXPECT_TRUE(sawLoopback);

  // An address family that is not known is refused, even with a buffer that is large enough.
  EXPECT_EQ(adapters(7, 0, nullptr, records.data(), &offered), ULONG(ERROR_INVALID_PARAMETER));
}

TEST(DhcpTest, TheClientInterfaceIsNotSupported) {
  auto* request = Lookup<decltype(DhcpRequestParams)>(u"dhcpcsvc.dll", "DhcpRequestParams");
  ASSERT_NE(request, nullptr);
  // Asks for one parameter and sends none, so the request is well formed and the refusal does not
  // come from a bad argument.
  DHCPCAPI_PARAMS parameter = {0, 252, FALSE, nullptr, 0};
  DHCPCAPI_PARAMS_ARRAY send = {0, nullptr}, wanted = {1, &parameter};
  BYTE buffer[1000];
  DWORD size = sizeof(buffer);
  WCHAR adapter[] = u"eth0";
  EXPECT_EQ(request(DHCPCAPI_REQUEST_SYNCHRONOUS, nullptr, adapter, nullptr, send, wanted, buffer,
                    &size, nullptr),
            DWORD(ERROR_NOT_SUPPORTED));
  // The refused call must leave the size and the parameter's data pointer as they were.
  EXPECT_EQ(size, sizeof(buffer));
  EXPECT_EQ(parameter.Data, nullptr);
}

}  // namespace

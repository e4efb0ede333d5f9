// The DHCP reader: the adapter search and the option request over a test double of the system
// calls, and what this host's own calls give.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "toolkit/system-proxy/bqWindowsDHCPClient.h"

namespace halvane::toolkit::system {
namespace {

// One scripted adapter record. mOperStatus 1 is up and 2 is down; mServer says whether the record
// carries a DHCP server address.
struct FakeAdapter {
  const char* mName;
  int mOperStatus;
  ULONG mType;
  bool mDhcp;
  bool mServer;
};

// Replaces both system calls with scripted answers and records the sizes and adapter names it was
// given, so a test can check how often the code under test retried and with what buffers.
class FakeDhcpApi : public DhcpApiWrapper {
 public:
  std::vector<FakeAdapter> mAdapters;
  std::deque<ULONG> mAdapterAnswers;  // forced answers before the real list
  std::vector<ULONG> mAdapterLengths;  // lengths offered, in order
  std::string mOption;                 // the option's bytes; empty: not sent
  DWORD mOptionStatus = ERROR_SUCCESS;
  // Requests still to be refused with ERROR_MORE_DATA whatever the buffer size; zero or less
  // refuses only buffers that are too small.
  int mMoreDataAnswers = 0;
  std::vector<DWORD> mDhcpLengths;
  std::vector<std::string> mAdapterNamesAsked;
  // A member because the records handed out point at it after the call has returned.
  WIN_SOCKADDR mServerAddress = {};

  ULONG GetAdaptersAddressesWrapped(ULONG, ULONG, PVOID, IP_ADAPTER_ADDRESSES* aAddresses,
                                    PULONG aSize) override {
    mAdapterLengths.push_back(*aSize);
    if (!mAdapterAnswers.empty()) {
      ULONG answer = mAdapterAnswers.front();
      mAdapterAnswers.pop_front();
      // Only an overflow reports a needed size; other forced answers leave the caller's size
      // alone.
      if (answer == ERROR_BUFFER_OVERFLOW) *aSize = 20000;
      return answer;
    }
    if (mAdapters.empty()) return ERROR_NO_DATA;
    for (size_t i = 0; i < mAdapters.size(); ++i) {
      IP_ADAPTER_ADDRESSES& record = aAddresses[i];
      memset(&record, 0, sizeof(record));
      // The records lie side by side in the caller's buffer but are linked through Next, as the
      // system's list is, with null ending the list.
      record.Next = i + 1 < mAdapters.size() ? &aAddresses[i + 1] : nullptr;
      record.AdapterName = const_cast<char*>(mAdapters[i].mName);
      record.OperStatus = mAdapters[i].mOperStatus;
      record.IfType = mAdapters[i].mType;
      record.Flags = mAdapters[i].mDhcp ? IP_ADAPTER_DHCP_ENABLED : 0;
      if (mAdapters[i].mServer) {
        record.Dhcpv4Server.lpSockaddr = &mServerAddress;
        record.Dhcpv4Server.iSockaddrLength = 16;
      }
    }
    return ERROR_SUCCESS;
  }

  DWORD DhcpRequestParamsWrapped(DWORD aFlags, LPVOID, LPWSTR aAdapterName, DHCPCAPI_CLASSID*,
                                 DHCPCAPI_PARAMS_ARRAY aSend, DHCPCAPI_PARAMS_ARRAY aRecd,
                                 LPBYTE aBuffer, LPDWORD aSize, LPWSTR) override {
    EXPECT_EQ(aFlags, DHCPCAPI_REQUEST_SYNCHRONOUS);
    EXPECT_EQ(aSend.nParams, 0u);
    EXPECT_EQ(aRecd.nParams, 1u);
    std::string name;
    // Plain narrowing is enough because the adapter names in these tests are ASCII.
    for (const WCHAR* c = aAdapterName; *c; ++c) name += char(*c);
    mAdapterNamesAsked.push_back(name);
    mDhcpLengths.push_back(*aSize);
    if (mOptionStatus != ERROR_SUCCESS) return mOptionStatus;
    // The size reported back exceeds the one offered, so a caller that follows it keeps growing:
    // with a 3000-byte option, an offer of 1000 gets 3000, and a refused offer of 3000 gets 3001.
    if (mMoreDataAnswers > 0 || *aSize < mOption.size()) {
      --mMoreDataAnswers;
      *aSize = DWORD(std::max<size_t>(mOption.size(), *aSize + 1));
      return ERROR_MORE_DATA;
    }
    if (!mOption.empty()) memcpy(aBuffer, mOption.data(), mOption.size());
    // An option the server did not send is still a successful call, marked by null data and zero
    // length.
    aRecd.Params[0].Data = mOption.empty() ? nullptr : aBuffer;
    aRecd.Params[0].nBytesData = DWORD(mOption.size());
    return ERROR_SUCCESS;
  }
};

std::string Option(bqWindowsDHCPClient* aClient, bqresult* aResult) {
  bqCString value;
  // The old content shows whether GetOption clears the value when it fails; the Failures test
  // expects an empty string.
  value.AssignLiteral("stale");
  *aResult = aClient->GetOption(252, value);
  return std::string(value.BeginReading(), value.Length());
}

TEST(DhcpClientTest, TheFirstQualifyingAdapterIsAsked) {
  RefPtr<FakeDhcpApi> api = new FakeDhcpApi();
  // Each of the first four adapters misses exactly one condition, so dropping any single check
  // would pick the wrong one. The last also qualifies and shows that the search stops at the first
  // match.
  api->mAdapters = {
      {"loopback", 1, IF_TYPE_SOFTWARE_LOOPBACK, true, true},
      {"down", 2, IF_TYPE_ETHERNET_CSMACD, true, true},
      {"static", 1, IF_TYPE_ETHERNET_CSMACD, false, true},
      {"no-server", 1, IF_TYPE_ETHERNET_CSMACD, true, false},
      {"{GOOD}", 1, IF_TYPE_IEEE80211, true, true},
      {"{LATER}", 1, IF_TYPE_ETHERNET_CSMACD, true, true},
  };
  api->mOption = "http://wpad.corp/wpad.dat";
  RefPtr<bqWindowsDHCPClient> client = new bqWindowsDHCPClient(api);
  bqresult rv;
  EXPECT_EQ(Option(client, &rv), "http://wpad.corp/wpad.dat");
  EXPECT_EQ(rv, BQ_OK);
  EXPECT_EQ(api->mAdapterNamesAsked, std::vector<std::string>{"{GOOD}"});
  // 15232 is 34 records of 448 bytes, the smallest whole number of records that holds 15000 bytes.
  EXPECT_EQ(api->mAdapterLengths, std::vector<ULONG>{15232});
  // The 25-byte answer fits the first 1000-byte offer, so there is no second request.
  EXPECT_EQ(api->mDhcpLengths, std::vector<DWORD>{1000});
}

// Each row scripts one failure and the error it must become: nothing found is "not available", a
// rejected parameter is "invalid argument", other system errors are a plain failure. The row with
// three overflows has a usable adapter that a fourth query would return, so it also pins the limit
// of three attempts.
TEST(DhcpClientTest, Failures) {
  struct Case {
    const char* mWhat;
    std::vector<FakeAdapter> mAdapters;
    std::deque<ULONG> mAdapterAnswers;
    DWORD mOptionStatus;
    bqresult mExpected;
  } cases[] = {
      {"only DHCP adapter down", {{"a", 2, IF_TYPE_ETHERNET_CSMACD, true, true}}, {},
       ERROR_SUCCESS, BQ_ERROR_NOT_AVAILABLE},
      {"no adapters", {}, {}, ERROR_SUCCESS, BQ_ERROR_NOT_AVAILABLE},
      {"three overflows", {{"a", 1, IF_TYPE_ETHERNET_CSMACD, true, true}},
       {ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW}, ERROR_SUCCESS,
       BQ_ERROR_FAILURE},
      {"adapter query fails", {}, {ERROR_NOT_ENOUGH_MEMORY}, ERROR_SUCCESS, BQ_ERROR_FAILURE},
      {"option not sent", {{"a", 1, IF_TYPE_ETHERNET_CSMACD, true, true}}, {}, ERROR_SUCCESS,
       BQ_ERROR_NOT_AVAILABLE},
      {"invalid parameter", {{"a", 1, IF_TYPE_ETHERNET_CSMACD, true, true}}, {},
       ERROR_INVALID_PARAMETER, BQ_ERROR_INVALID_ARG},
      {"no client interface", {{"a", 1, IF_TYPE_ETHERNET_CSMACD, true, true}}, {},
       ERROR_NOT_SUPPORTED, BQ_ERROR_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mWhat);
    // A new double for each row, since the forced answers are used up as they are given.
    RefPtr<FakeDhcpApi> api = new FakeDhcpApi();
    api->mAdapters = c.mAdapters;
    api->mAdapterAnswers = c.mAdapterAnswers;
    api->mOptionStatus = c.mOptionStatus;
    RefPtr<bqWindowsDHCPClient> client = new bqWindowsDHCPClient(api);
    bqresult rv;
    EXPECT_EQ(Option(client, &rv), "");
    EXPECT_EQ(rv, c.mExpected);
  }
}

TEST(DhcpClientTest, BuffersGrowToTheReportedSizes) {
  RefPtr<FakeDhcpApi> api = new FakeDhcpApi();
  api->mAdapters = {{"a", 1, IF_TYPE_ETHERNET_CSMACD, true, true}};
  // Two overflows are the most the search can absorb, as the third attempt must succeed.
  api->mAdapterAnswers = {ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW};
  api->mOption = std::string(300, 'x');
  // The different last byte shows that the end of the value arrives intact.
  api->mOption[299] = 'z';
  RefPtr<bqWindowsDHCPClient> client = new bqWindowsDHCPClient(api);
  bqresult rv;
  EXPECT_EQ(Option(client, &rv), api->mOption);
  EXPECT_EQ(rv, BQ_OK);
  // 15000 rounded up to 34 records, then the reported 20000 rounded up to 45 records.
  EXPECT_EQ(api->mAdapterLengths, (std::vector<ULONG>{15232, 20160, 20160}));
}

TEST(DhcpClientTest, RetrieveOptionCopiesWhatFitsAndReportsTheLength) {
  RefPtr<FakeDhcpApi> api = new FakeDhcpApi();
  api->mOption = std::string(300, 'y');
  std::vector<uint8_t> value(255);
  DWORD length = 255;
  bqCString adapter;
  adapter.AssignLiteral("a");
  // The value keeps its 255 bytes while the length becomes 300, which tells the caller how large a
  // buffer to bring next time.
  EXPECT_EQ(RetrieveOption(adapter, 252, value, &length, api), BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(value.size(), 255u);
  // The last slot is filled, so the copy uses the whole buffer.
  EXPECT_EQ(value[254], 'y');

  api->mOption = std::string(3000, 'w');
  api->mMoreDataAnswers = 3;  // the answer never fits
  // The length is both input and output; the call above left 300 in it, more than the vector
  // holds.
  length = 255;
  EXPECT_EQ(RetrieveOption(adapter, 252, value, &length, api), BQ_ERROR_FAILURE);
  EXPECT_EQ(api->mDhcpLengths.size(), 4u);  // one earlier call, then three attempts
}

TEST(DhcpClientTest, ThisHostHasNoDhcpAnswer) {
  // The host's adapters never report DHCP; when asked directly the client interface is absent.
  RefPtr<DhcpApiWrapper> real = new DhcpApiWrapper();
  RefPtr<bqWindowsDHCPClient> client = new bqWindowsDHCPClient(real);
  bqresult rv;
  EXPECT_EQ(Option(client, &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_NOT_AVAILABLE);
  bqCString adapter;
  adapter.AssignLiteral("eth0");
  std::vector<uint8_t> value(255);
  DWORD length = 255;
  // Naming an adapter skips the search, so the request reaches the system call and its error
  // becomes a plain failure instead of "not available".
  EXPECT_EQ(RetrieveOption(adapter, 252, value, &length, real), BQ_ERROR_FAILURE);
}

}  // namespace
}  // namespace halvane::toolkit::system

// An in-memory bottom layer for the SOCKS layer: connects as scripted, records what is written,
// and answers reads from a script of replies (would-block when it runs dry, end of stream when
// told to), so a whole handshake runs on one thread without a network.
#ifndef VAZAZAR_SOCKET_TESTS_SCRIPTEDLOWERLAYER_H_
#define VAZAZAR_SOCKET_TESTS_SCRIPTEDLOWERLAYER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net::testing {

struct LowerScript {
  // Runtime errors the lower connect answers, one per call; success once they run out.
  std::vector<KTErrorCode> connectErrors;
  // The bytes reads hand out, in order.
  std::string replies;
  // After the replies: end of stream instead of would-block.
  bool closeAfterReplies = false;

  // What happened.
  std::string sent;
  std::vector<KTNetAddr> connectedTo;
  int connectContinues = 0;
  bool closed = false;
};

// A descriptor whose only layer is the scripted one; aScript outlives it.
KTFileDesc* NewScriptedSocket(LowerScript* aScript);

// A proxy host answer: the given addresses in order, then BQ_ERROR_NOT_AVAILABLE.
class FakeAddrRecord final : public bqIDNSAddrRecord {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit FakeAddrRecord(std::vector<std::string> aAddresses);

  bqresult GetCanonicalName(std::string& aName) override;
  bqresult GetNextAddr(uint16_t aPort, NetAddr* aAddr) override;
  bqresult GetAddresses(std::vector<NetAddr>* aAddrs) override;
  bqresult GetNextAddrAsString(std::string& aText) override;
  bqresult HasMore(bool* aResult) override;
  bqresult Rewind() override;
  bqresult ReportUnusable(uint16_t aPort) override;
  bqresult IsTRR(bool* aResult) override;
  bqresult ResolvedInSocketProcess(bool* aResult) override;
  bqresult GetTrrFetchDuration(double* aMs) override;
  bqresult GetTrrFetchDurationNetworkOnly(double* aMs) override;
  bqresult GetEffectiveTRRMode(uint32_t* aMode) override;
  bqresult GetTrrSkipReason(uint32_t* aReason) override;
  bqresult GetTtl(uint32_t* aTtl) override;
  bqresult GetLastUpdate(TimeStamp* aStamp) override;

  std::vector<std::string> mAddresses;
  size_t mNext = 0;
  // "address:port" of every ReportUnusable.
  std::vector<std::string> mUnusable;

 private:
  ~FakeAddrRecord() = default;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_SOCKET_TESTS_SCRIPTEDLOWERLAYER_H_

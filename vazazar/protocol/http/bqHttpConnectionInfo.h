// The connection information a DoH channel is opened with: where the connection goes (host and
// port), who asks (user name), through which proxy chain, whether it is TLS end to end and
// whether HTTP/3 is wished for. Channels to one server with equal information share a
// connection; the hash key names that sharing.
#ifndef VAZAZAR_PROTOCOL_HTTP_BQHTTPCONNECTIONINFO_H_
#define VAZAZAR_PROTOCOL_HTTP_BQHTTPCONNECTIONINFO_H_

#include <stdint.h>

#include <atomic>
#include <string>

class bqHttpConnectionInfo final {
 public:
  static bqHttpConnectionInfo* Create(const std::string& aHost, int32_t aPort,
                                      const std::string& aNPNToken, const std::string& aUsername,
                                      const std::string& aProxyChain, bool aEndToEndSSL,
                                      bool aIsHttp3) {
    auto* info = new bqHttpConnectionInfo();
    info->mOriginHost = aHost;
    info->mOriginPort = aPort;
    info->mNPNToken = aNPNToken;
    info->mUsername = aUsername;
    info->mProxyChain = aProxyChain;
    info->mEndToEndSSL = aEndToEndSSL;
    info->mIsHttp3 = aIsHttp3;
    info->mHashKey = std::string(aEndToEndSSL ? "S" : ".") + (aIsHttp3 ? "3" : ".") + "[" +
                     aProxyChain + "]" + aHost + ":" + std::to_string(aPort) +
                     (aUsername.empty() ? "" : " " + aUsername) +
                     (aNPNToken.empty() ? "" : " {" + aNPNToken + "}");
    info->AddRef();
    return info;
  }

  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }

  const std::string& GetOrigin() const { return mOriginHost; }
  int32_t OriginPort() const { return mOriginPort; }
  const std::string& GetUsername() const { return mUsername; }
  const std::string& ProxyChain() const { return mProxyChain; }
  const std::string& NPNToken() const { return mNPNToken; }
  bool EndToEndSSL() const { return mEndToEndSSL; }
  bool IsHttp3() const { return mIsHttp3; }
  const std::string& HashKey() const { return mHashKey; }

 private:
  bqHttpConnectionInfo() = default;
  ~bqHttpConnectionInfo() = default;

  std::atomic<uint32_t> mRefCnt{0};
  std::string mOriginHost;
  int32_t mOriginPort = -1;
  std::string mNPNToken;
  std::string mUsername;
  std::string mProxyChain;
  bool mEndToEndSSL = false;
  bool mIsHttp3 = false;
  std::string mHashKey;
};

#endif  // VAZAZAR_PROTOCOL_HTTP_BQHTTPCONNECTIONINFO_H_

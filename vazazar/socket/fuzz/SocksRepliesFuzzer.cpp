// The SOCKS layer driven against an in-memory lower layer whose replies are the fuzz bytes. The
// first byte picks the version, the proxy-resolves flag and whether a user name is set.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/socket/SOCKSIOLayer.h"
#include "kelcom/diagnostics/Logging.h"
#include "vazazar/socket/tests/ScriptedLowerLayer.h"

using namespace halvane::net;

// The layer logs its steps.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t mode = aData[0];
  testing::LowerScript script;
  script.replies.assign(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  script.closeAfterReplies = mode & 0x8;
  KTFileDesc* fd = testing::NewScriptedSocket(&script);
  if (!fd) return 0;
  const uint32_t flags = (mode & 0x2) ? bqISocketProvider::PROXY_RESOLVES_HOST : 0;
  RefPtr<bqProxyInfo> proxy =
      new bqProxyInfo("socks", bqCString("proxy.test"), 1080, flags,
                      (mode & 0x4) ? bqCString("user") : bqCString(), bqCString("pass"));
  const int32_t version = (mode & 0x1) ? 4 : 5;
  if (BQ_SUCCEEDED(bqSOCKSIOLayerAddToSocket(KT_AF_INET, bqCString("dest.test"), 80, proxy,
                                             version, flags, 0, fd))) {
    RefPtr<testing::FakeAddrRecord> record = new testing::FakeAddrRecord({"127.0.0.1"});
    if (BQ_SUCCEEDED(SOCKSIOLayerSetProxyRecord(fd, record))) {
      KTNetAddr dest;
      (void)KT_StringToNetAddr("1.2.3.4", &dest);  // a literal that always parses
      dest.inet.port = KT_htons(80);
      KTStatus status = KT_Connect(fd, &dest, KT_INTERVAL_NO_TIMEOUT);
      // Keep driving while the reply trickles in: every step must end or wait, never loop.
      for (int i = 0; i < 4 && status != KT_SUCCESS; ++i) {
        status = KT_ConnectContinue(fd, KT_POLL_READ);
      }
      if (status == KT_SUCCESS) {
        char buf[64];
        (void)KT_Read(fd, buf, sizeof(buf));  // what is left passes through
      }
    }
  }
  (void)KT_Close(fd);  // an in-memory descriptor
  return 0;
}

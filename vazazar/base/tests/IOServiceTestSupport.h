// Fixtures of the I/O service tests: a main thread with the observer and preference services,
// a recording observer, a test protocol handler with its channels, and a scripted neighbour
// seam (socket transport, link service, socket-process launcher) that records what it is told.
#ifndef VAZAZAR_BASE_TESTS_IOSERVICETESTSUPPORT_H_
#define VAZAZAR_BASE_TESTS_IOSERVICETESTSUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIOService.h"

namespace halvane::net::testing {

// One notification: "topic data" ("topic" alone without data).
class RecordingObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  std::vector<std::string> mSeen;
  // Runs inside Observe, after the notification is recorded.
  std::function<void(const std::string& aTopic)> mReaction;

 private:
  ~RecordingObserver() = default;
};

// A channel that keeps what it is given; its own load flags are kDefaultLoadFlags. Tests that
// need a channel that loads derive from it.
class TestChannel : public bqIChannel {
  BQ_DECL_ISUPPORTS
 public:
  static constexpr uint32_t kDefaultLoadFlags = 0x80;
  TestChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo) : mURI(aURI), mLoadInfo(aLoadInfo) {}

  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;
  bqresult GetOriginalURI(bqIURI** aURI) override;
  bqresult SetOriginalURI(bqIURI* aURI) override;
  bqresult GetURI(bqIURI** aURI) override;
  bqresult GetOwner(bqISupports** aOwner) override;
  bqresult SetOwner(bqISupports* aOwner) override;
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override;
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) override;
  bqresult GetContentType(bqACString& aContentType) override;
  bqresult SetContentType(const bqACString& aContentType) override;
  bqresult GetContentCharset(bqACString& aCharset) override;
  bqresult SetContentCharset(const bqACString& aCharset) override;
  bqresult GetContentLength(int64_t* aLength) override;
  bqresult SetContentLength(int64_t aLength) override;
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override;
  bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) override;
  // The I/O service never opens its channels.
  bqresult Open(bqIInputStream**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult AsyncOpen(bqIStreamListener*) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  bool mFailLoadGroup = false;
  bool mOwnerCleared = false;
  uint32_t mLoadFlags = kDefaultLoadFlags;
  bqCString mContentType{"text/plain"};
  bqCOMPtr<bqILoadGroup> mLoadGroup;
  bqCOMPtr<bqISupports> mOwner;

 protected:
  virtual ~TestChannel() = default;

 private:
  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqIURI> mOriginalURI;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIInterfaceRequestor> mCallbacks;
};

// The handler of one test scheme. It allows its own default port.
class TestProtocolHandler final : public bqIProtocolHandler {
  BQ_DECL_ISUPPORTS
 public:
  explicit TestProtocolHandler(const char* aScheme, int32_t aDefaultPort = -1)
      : mScheme(aScheme), mDefaultPort(aDefaultPort) {}

  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

  // The channels it makes carry a load info of their own.
  bool mSwapLoadInfo = false;
  // The channels it makes fail their load-group setter.
  bool mFailLoadGroup = false;
  RefPtr<TestChannel> mLastChannel;

 private:
  ~TestProtocolHandler() = default;
  bqCString mScheme;
  int32_t mDefaultPort;
};

// Runs aBody on a new thread and waits for it to finish.
void RunOnOtherThread(std::function<void()> aBody);

// What the scripted neighbours were told.
struct NeighbourLog {
  bool mLinkService = false;
  bool mLinkUp = true;
  int mLinkQueries = 0;
  int mTransportInits = 0;
  std::vector<bool> mTransportOffline;
  int mTransportShutdowns = 0;
  bool mLaunchFails = false;
  int mLaunches = 0;
  SocketProcessListener* mListener = nullptr;
  bool mConnected = false;
  int mProcessShutdowns = 0;
  std::vector<std::string> mToSocketProcess;
  int mDNSBackups = 0;
  int mDNSCreations = 0;
  bool mCaptivePortal = false;
  int mPortalRechecks = 0;
};
extern NeighbourLog gNeighbours;

class IOServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs the scripted neighbours (done by SetUp) and makes the service.
  RefPtr<bqIOService> Start();
  // Records aTopics on a new observer of the process observer service.
  RefPtr<RecordingObserver> Record(std::initializer_list<const char*> aTopics);
  void Notify(const char* aTopic, const char16_t* aData = nullptr);
  void RunPendingEvents();
  bqCOMPtr<bqIURI> URI(const char* aSpec);

  RefPtr<bqIOService> mService;

 private:
  std::optional<halvane::AutoSeamOverride<NetworkHooks>> mHooks;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_BASE_TESTS_IOSERVICETESTSUPPORT_H_

/*
 * Checks the I/O service through its return codes, the notifications it sends and the calls it
 * makes on its neighbours. The tests cover offline and connectivity state, port rules, protocol
 * handlers, host checks, escaping and channel creation. Start() brings the service up, so whatever
 * must influence or witness start-up is set before it, while preferences changed later take effect
 * on the running service. Work the service posts for later becomes visible after
 * RunPendingEvents(). gNeighbours holds the state and counters of the surrounding services, and
 * sStaticHandlers links the fake handler table to the handlers of the running test.
 */
#include <stdlib.h>

#include <string>
#include <vector>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqILoadContext.h"
#include "vazazar/base/bqLoadGroup.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"

namespace halvane::net::testing {
namespace {

using Strings = std::vector<std::string>;

using TestLoadGroup = halvane::net::bqLoadGroup;

// ---- Offline, connectivity and the link

TEST_F(IOServiceTest, IOServiceStartsOnlineAndAnnouncesOfflineChangesInOrder) {
  // Recording begins before Start(), because start-up itself announces the online state and those
  // two notifications would otherwise be missed.
  RefPtr<RecordingObserver> seen =
      Record({"ipc:network:set-offline", "network:offline-about-to-go-offline",
              "network:offline-status-changed"});
  Start();
  EXPECT_EQ((Strings{"ipc:network:set-offline false", "network:offline-status-changed online"}),
            seen->mSeen);
  seen->mSeen.clear();

  // Going offline sends three notifications, with the warning ahead of the status change so that
  // observers can still act. Coming back online sends two, since there is nothing to warn about.
  ASSERT_EQ(BQ_OK, mService->SetOffline(true));
  EXPECT_EQ((Strings{"ipc:network:set-offline true", "network:offline-about-to-go-offline offline",
                     "network:offline-status-changed offline"}),
            seen->mSeen);
  bool offline = false;
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_TRUE(offline);
  // The free functions must agree with the service's own getter.
  EXPECT_TRUE(IsIOServiceOffline());
  EXPECT_TRUE(BQ_IsOffline());
  seen->mSeen.clear();

  ASSERT_EQ(BQ_OK, mService->SetOffline(false));
  EXPECT_EQ((Strings{"ipc:network:set-offline false", "network:offline-status-changed online"}),
            seen->mSeen);
  EXPECT_FALSE(IsIOServiceOffline());
  // The socket transport service went offline and came back.
  EXPECT_EQ((std::vector<bool>{false, true, false}), gNeighbours.mTransportOffline);
}

TEST_F(IOServiceTest, IOServiceGoingBackOnlineFromInsideTheNotificationDoesNotRecurse) {
  Start();
  RefPtr<RecordingObserver> seen =
      Record({"network:offline-about-to-go-offline", "network:offline-status-changed"});
  int depth = 0;
  int deepest = 0;
  // Asks to go online again while the service is still announcing that it goes offline. The nested
  // call has to return BQ_OK at once and leave the work to the outer call. depth counts the
  // reactions active at the same moment, so a deepest value of 1 means that the warning was not
  // sent again from within itself.
  seen->mReaction = [&](const std::string& aTopic) {
    if (aTopic != "network:offline-about-to-go-offline") return;
    ++depth;
    deepest = std::max(deepest, depth);
    EXPECT_EQ(BQ_OK, mService->SetOffline(false));
    --depth;
  };
  ASSERT_EQ(BQ_OK, mService->SetOffline(true));
  EXPECT_EQ(1, deepest);
  // The outer loop went offline, then picked up the request and came back online.
  EXPECT_EQ(
      (Strings{"network:offline-about-to-go-offline offline",
               "network:offline-status-changed offline", "network:offline-status-changed online"}),
      seen->mSeen);
  // Starts as the opposite of the expected answer, so a getter that wrote nothing would fail the
  // check.
  bool offline = true;
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_FALSE(offline);
}

TEST_F(IOServiceTest, IOServiceRefusesToGoOnlineAfterShutdown) {
  Start();
  Notify("kelcom-shutdown");
  bool offline = false;
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_TRUE(offline);
  // After shutdown the request is refused and the state stays offline. Link events are refused
  // with the same code, and the transport service has been shut down exactly once.
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, mService->SetOffline(false));
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_TRUE(offline);
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, mService->OnNetworkLinkEvent("up"));
  EXPECT_EQ(1, gNeighbours.mTransportShutdowns);
}

TEST_F(IOServiceTest, IOServiceProfileTeardownGoesOfflineUntilRestore) {
  Start();
  Notify("profile-change-net-teardown");
  bool offline = false;
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_TRUE(offline);
  // Between teardown and restore an explicit request to go online is refused. The restore
  // notification alone brings the service back, with no further SetOffline() call.
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, mService->SetOffline(false));
  Notify("profile-change-net-restore");
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_FALSE(offline);
}

TEST_F(IOServiceTest, IOServiceConnectivityLossAnnouncesOfflineAndMirrorsOnlyWhenAsked) {
  Start();
  RefPtr<RecordingObserver> seen =
      Record({"ipc:network:set-connectivity", "network:offline-about-to-go-offline",
              "network:offline-status-changed"});
  // Connectivity is kept apart from the offline flag. Losing it sends observers the same two
  // offline notifications as SetOffline(true), although GetOffline() still answers false.
  ASSERT_EQ(BQ_OK, mService->SetConnectivityForTesting(false));
  EXPECT_EQ(
      (Strings{"ipc:network:set-connectivity false", "network:offline-about-to-go-offline offline",
               "network:offline-status-changed offline"}),
      seen->mSeen);
  bool offline = true;
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_FALSE(offline);
  // The preference changes what GetOffline() reports at once, without a new connectivity event:
  // connectivity is already false, so the answer turns to true.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.offline-mirrors-connectivity", true));
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_TRUE(offline);
  // The browser process takes no connectivity from elsewhere.
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, mService->SetConnectivity(true));
  seen->mSeen.clear();
  // The testing entry point is needed because SetConnectivity() has just been refused and changed
  // nothing.
  ASSERT_EQ(BQ_OK, mService->SetConnectivityForTesting(true));
  EXPECT_EQ((Strings{"ipc:network:set-connectivity true", "network:offline-status-changed online"}),
            seen->mSeen);
}

TEST_F(IOServiceTest, IOServiceManagingTheOfflineStatusFollowsTheLink) {
  gNeighbours.mLinkService = true;
  gNeighbours.mLinkUp = false;
  Start();
  // Not managed yet: the looked-up link is not followed.
  bool connectivity = false;
  ASSERT_EQ(BQ_OK, mService->GetConnectivity(&connectivity));
  EXPECT_TRUE(connectivity);
  // The link is down, but it was not even asked, which is why connectivity still reads true.
  EXPECT_EQ(0, gNeighbours.mLinkQueries);

  // Turning management on asks the link straight away instead of waiting for the next change, so
  // connectivity drops to false here.
  ASSERT_EQ(BQ_OK, mService->SetManageOfflineStatus(true));
  ASSERT_EQ(BQ_OK, mService->GetConnectivity(&connectivity));
  EXPECT_FALSE(connectivity);
  // The new state comes from the notification's data: mLinkUp is still false, yet "up" makes
  // connectivity true.
  Notify("network:link-status-changed", u"up");
  ASSERT_EQ(BQ_OK, mService->GetConnectivity(&connectivity));
  EXPECT_TRUE(connectivity);
  Notify("network:link-status-changed", u"down");
  ASSERT_EQ(BQ_OK, mService->GetConnectivity(&connectivity));
  EXPECT_FALSE(connectivity);
  // Giving up management restores connectivity, even though the last link event said "down".
  // Otherwise the service would be stuck without connectivity and no longer listen for the link to
  // return.
  ASSERT_EQ(BQ_OK, mService->SetManageOfflineStatus(false));
  ASSERT_EQ(BQ_OK, mService->GetConnectivity(&connectivity));
  EXPECT_TRUE(connectivity);
}

TEST_F(IOServiceTest, IOServiceManagingBeforeTheLinkLookupAsksTheLinkTwice) {
  // The link service cannot be had at start-up, so it is still to be looked up.
  gNeighbours.mLinkService = false;
  Start();
  EXPECT_EQ(0, gNeighbours.mLinkQueries);
  gNeighbours.mLinkService = true;
  ASSERT_EQ(BQ_OK, mService->SetManageOfflineStatus(true));
  // Once through the lookup, once more after it.
  EXPECT_EQ(2, gNeighbours.mLinkQueries);
  // The link service is known by now, so a repeated call adds one query instead of two: 2 + 1 = 3.
  // Setting the same value again is therefore not a no-op.
  ASSERT_EQ(BQ_OK, mService->SetManageOfflineStatus(true));
  EXPECT_EQ(3, gNeighbours.mLinkQueries);
}

TEST_F(IOServiceTest, IOServiceWakeAnnouncesALinkChangeToTheSocketTransport) {
  Start();
  // The socket transport service listens for link changes.
  RefPtr<RecordingObserver> transport = Record({"network:link-status-changed"});
  // The link change is posted rather than sent from within the wake notification. Nothing is seen
  // until the pending events run.
  Notify("wake_notification");
  EXPECT_TRUE(transport->mSeen.empty());
  RunPendingEvents();
  EXPECT_EQ((Strings{"network:link-status-changed changed"}), transport->mSeen);
}

// ---- Ports

TEST_F(IOServiceTest, IOServicePortsBannedByDefaultAndByPreference) {
  Start();
  // The comparison covers the whole list and its order, so a change to the default ports has to be
  // repeated here.
  const std::vector<int32_t> banned = mService->BannedPortsForTesting();
  const std::vector<int32_t> expected = {
      1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
      42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
      111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
      465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
      587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
      5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  EXPECT_EQ(expected, banned);

  // Lifts the ban on 22 and on the range 25 to 26. Port 23 lies between them and stays banned.
  // Port 26 was not in the default list, and naming it does no harm.
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.security.ports.banned.override",
                                                bqCString("22, 25-26")));
  // Adds the range 8080 to 8081, a number beyond the port range, and "1 0", which is read as 10
  // because the space inside it is dropped. Port 10 is not in the default list, so its refusal
  // below comes from this entry.
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.security.ports.banned",
                                                bqCString("8080-8081,70000,1 0")));
  // Port -1 is allowed while 0 and -2 are not. 65535 is the highest valid port, and 65536 is
  // refused for its range alone. 8082 lies one past the end of the banned range and shows that the
  // range is inclusive but goes no further.
  struct Case {
    int32_t mPort;
    bool mAllowed;
  } cases[] = {
      {-1, true},    {0, false},     {-2, false},  {65536, false}, {65535, true},  {80, true},
      {21, false},   {10080, false}, {22, true},   {25, true},     {26, true},     {23, false},
      {8080, false}, {8081, false},  {8082, true}, {10, false},    {70000, false},
  };
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value catches a call that succeeds without
    // writing its result.
    bool allowed = !c.mAllowed;
    ASSERT_EQ(BQ_OK, mService->AllowPort(c.mPort, nullptr, &allowed)) << c.mPort;
    EXPECT_EQ(c.mAllowed, allowed) << c.mPort;
  }
}

TEST_F(IOServiceTest, IOServicePortsAHandlerAllowsItsOwnPortOnTheMainThreadOnly) {
  Start();
  RefPtr<TestProtocolHandler> handler = new TestProtocolHandler("gopherish", 70);
  ASSERT_EQ(BQ_OK, mService->RegisterProtocolHandler(bqCString("gopherish"), handler, 0, 70));
  // Both ports are banned, but the handler was made with 70. It can lift the ban for that port and
  // not for 71.
  ASSERT_EQ(BQ_OK,
            Preferences::SetCStringValue("network.security.ports.banned", bqCString("70,71")));
  bool allowed = false;
  ASSERT_EQ(BQ_OK, mService->AllowPort(70, "gopherish", &allowed));
  EXPECT_TRUE(allowed);
  ASSERT_EQ(BQ_OK, mService->AllowPort(71, "gopherish", &allowed));
  EXPECT_FALSE(allowed);
  bqresult offMain = BQ_ERROR_FAILURE;
  allowed = true;
  // The same question off the main thread still succeeds, but the handler does not get to lift the
  // ban, so the answer is false. allowed starts as true so that the change is visible.
  RunOnOtherThread([&] { offMain = mService->AllowPort(70, "gopherish", &allowed); });
  ASSERT_EQ(BQ_OK, offMain);
  EXPECT_FALSE(allowed);
  // BQ_CheckPortSafety() turns the same decision into a result code: a refused port becomes an
  // error instead of a false flag.
  EXPECT_EQ(BQ_ERROR_PORT_ACCESS_NOT_ALLOWED, BQ_CheckPortSafety(71, "gopherish"));
  EXPECT_EQ(BQ_OK, BQ_CheckPortSafety(70, "gopherish"));
}

TEST_F(IOServiceTest, IOServiceLocalNetworkListsFromPreferences) {
  Start();
  // Spaces around entries are trimmed and the empty entry between the commas is ignored, so an
  // empty host does not match. "*.example.com" covers the bare domain and names below it, but only
  // at a dot, which leaves out badexample.com. "exact.org" has no wildcard and matches itself
  // alone.
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.lna.skip-domains",
                                                bqCString(" *.example.com , ,exact.org")));
  struct Case {
    const char* mHost;
    bool mSkipped;
  } cases[] = {{"example.com", true}, {"a.example.com", true}, {"badexample.com", false},
               {"exact.org", true},   {"a.exact.org", false},  {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.mSkipped, mService->IsLNASkipDomain(bqDependentCString(c.mHost))) << c.mHost;
  }
  IPAddressSpace space = IPAddressSpace::Unknown;
  // An address without an override is reported as a failure, not as an Unknown address space with
  // success.
  EXPECT_EQ(BQ_ERROR_FAILURE,
            mService->GetOverriddenIPAddressSpace(&space, bqCString("10.0.0.1:80")));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.lna.address_space.private.override",
                                                bqCString("10.0.0.1 :80, 1.2.3.4:443")));
  ASSERT_EQ(BQ_OK, mService->GetOverriddenIPAddressSpace(&space, bqCString("10.0.0.1:80")));
  EXPECT_EQ(IPAddressSpace::Private, space);
  EXPECT_EQ(BQ_ERROR_FAILURE,
            mService->GetOverriddenIPAddressSpace(&space, bqCString("10.0.0.1:81")));
}

// ---- Protocol handlers

TEST_F(IOServiceTest, IOServiceHandlersRegisterAndLookUpCaseFolded) {
  Start();
  RefPtr<TestProtocolHandler> handler = new TestProtocolHandler("moz-test", 1234);
  // Schemes are folded to one case on registration, lookup and removal. "Moz-Test" is therefore
  // found as "MOZ-TEST", and registering "moz-test" counts as a duplicate even with other flags
  // and another port.
  ASSERT_EQ(BQ_OK, mService->RegisterProtocolHandler(bqCString("Moz-Test"), handler,
                                                     bqIProtocolHandler::URI_NOAUTH, 1234));
  EXPECT_EQ(BQ_ERROR_FACTORY_EXISTS,
            mService->RegisterProtocolHandler(bqCString("moz-test"), handler, 0, 1));
  bqCOMPtr<bqIProtocolHandler> found;
  ASSERT_EQ(BQ_OK, mService->GetProtocolHandler("MOZ-TEST", getter_AddRefs(found)));
  EXPECT_EQ(static_cast<bqIProtocolHandler*>(handler.get()), found.get());
  uint32_t flags = 0;
  // The flags are the ones handed to RegisterProtocolHandler().
  ASSERT_EQ(BQ_OK, mService->GetProtocolFlags("moz-test", &flags));
  EXPECT_EQ(bqIProtocolHandler::URI_NOAUTH, flags);
  int32_t port = 0;
  ASSERT_EQ(BQ_OK, mService->GetDefaultPort("moz-test", &port));
  EXPECT_EQ(1234, port);
  EXPECT_EQ(1234, BQ_GetDefaultPort("moz-test"));
  EXPECT_EQ(BQ_ERROR_UNKNOWN_PROTOCOL, mService->GetProtocolHandler("nope", getter_AddRefs(found)));
  // A null scheme and, on registration, an empty one are argument errors. They are kept apart from
  // a well-formed scheme that nobody handles.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->GetProtocolHandler(nullptr, getter_AddRefs(found)));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->RegisterProtocolHandler(bqCString(), handler, 0, -1));

  ASSERT_EQ(BQ_OK, mService->UnregisterProtocolHandler(bqCString("MOZ-test")));
  // Removing a scheme twice is an error. After the first removal the lookup fails again as it does
  // for a scheme that was never registered.
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            mService->UnregisterProtocolHandler(bqCString("moz-test")));
  EXPECT_EQ(BQ_ERROR_UNKNOWN_PROTOCOL,
            mService->GetProtocolHandler("moz-test", getter_AddRefs(found)));
}

// The static table, as the generated one answers once handlers land: "file" and "plain".
bool FakeStaticTable(const bqACString& aScheme, StaticHandlerInfo* aInfo) {
  const std::string scheme(aScheme.Data(), aScheme.Length());
  // The table also knows "default", the entry that schemes without a handler fall back to. The
  // comparison is exact, so the scheme must arrive in lower case: the test looks up "FILE" and
  // still gets the "file" handler.
  if (scheme != "file" && scheme != "plain" && scheme != "default") return false;
  aInfo->mScheme.AssignString(aScheme);
  aInfo->mProtocolFlags = scheme == "file" ? bqIProtocolHandler::URI_IS_LOCAL_FILE : 0;
  aInfo->mDefaultPort = scheme == "default" ? 0 : -1;
  return true;
}
// Borrowed pointer to the running test's array of three handlers, in the order file, plain,
// default. It must be set before FakeStaticHandler() can be called and cleared before that array
// goes out of scope.
RefPtr<TestProtocolHandler>* sStaticHandlers = nullptr;
bqresult FakeStaticHandler(const StaticHandlerInfo& aInfo, bqIProtocolHandler** aResult) {
  const std::string scheme(aInfo.mScheme.Data(), aInfo.mScheme.Length());
  RefPtr<TestProtocolHandler>& handler = sStaticHandlers[scheme == "file"    ? 0
                                                         : scheme == "plain" ? 1
                                                                             : 2];
  // out takes a reference of its own and forget() passes it to the caller, so the array keeps the
  // one it holds.
  bqCOMPtr<bqIProtocolHandler> out = handler.get();
  *aResult = out.forget();
  return BQ_OK;
}

TEST_F(IOServiceTest, IOServiceHandlersStaticSchemesAndTheExternalHandler) {
  RefPtr<TestProtocolHandler> handlers[] = {new TestProtocolHandler("file"),
                                            new TestProtocolHandler("plain"),
                                            new TestProtocolHandler("default")};
  sStaticHandlers = handlers;
  // Starts from the hooks in force, so that just the two static lookups are replaced. The override
  // is in place before Start(), which means the service meets the fake table from the beginning.
  NetworkHooks hooks = GetNetworkHooks();
  hooks.lookupStaticHandler = FakeStaticTable;
  hooks.getStaticHandler = FakeStaticHandler;
  halvane::AutoSeamOverride guard(NetworkSeam(), hooks);
  Start();
  // A scheme in the static table cannot be taken over by a runtime handler, whatever its case.
  EXPECT_EQ(BQ_ERROR_FACTORY_EXISTS,
            mService->RegisterProtocolHandler(bqCString("PLAIN"), handlers[1], 0, -1));
  // The same preference is set for both schemes to show the difference: "plain" moves to the
  // default handler while "file" ignores the preference.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.protocol-handler.external.file", true));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.protocol-handler.external.plain", true));
  struct Case {
    const char* mScheme;
    TestProtocolHandler* mHandler;
  } cases[] = {
      {"file", handlers[0]},                             // never external
      {"FILE", handlers[0]},    {"plain", handlers[2]},  // forced external by its preference
      {"favicon", handlers[2]},                          // always external
      {"unknown", handlers[2]},                          // no handler: the default entry
  };
  for (const Case& c : cases) {
    bqCOMPtr<bqIProtocolHandler> found;
    ASSERT_EQ(BQ_OK, mService->GetProtocolHandler(c.mScheme, getter_AddRefs(found))) << c.mScheme;
    EXPECT_EQ(static_cast<bqIProtocolHandler*>(c.mHandler), found.get()) << c.mScheme;
  }
  EXPECT_TRUE(BQ_URIIsLocalFile(URI("file:///C:/a.txt")));
  // Cleanup happens while the handlers and the override still exist: the shared pointer is cleared
  // and the fixture's reference to the service is dropped before the locals of this test are
  // destroyed.
  sStaticHandlers = nullptr;
  mService = nullptr;
}

// view-source: URIs as their handler makes them: a nested URI over the inner URL.
bqresult ViewSourceURI(const bqACString& aSpec, const char*, bqIURI*, bqIURI** aResult) {
  const std::string spec(aSpec.Data(), aSpec.Length());
  const std::string inner = spec.substr(spec.find(':') + 1);
  bqCOMPtr<bqIURI> innerURI;
  BQ_TRY(BQ_NewURI(getter_AddRefs(innerURI), bqDependentCString(inner.c_str())));
  bqCOMPtr<bqINestedURIMutator> nested;
  BQ_TRY(CreateSimpleNestedURIMutator(bqINestedURIMutator::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(nested))));
  bqCOMPtr<bqIURIMutator> mutator;
  BQ_TRY(nested->Init(innerURI, getter_AddRefs(mutator)));
  // Init() ties the mutator to the inner URI, and SetSpec() then gives the outer one its full
  // text, prefix included. The order matters because the mutator comes from Init().
  BQ_TRY(mutator->SetSpec(aSpec));
  return mutator->Finalize(aResult);
}

TEST_F(IOServiceTest, IOServiceHandlersURIChainHasFlagsLooksThroughViewSource) {
  // Copies the current factories and replaces only the view-source one, so other schemes are still
  // parsed as usual.
  URIFactoryHooks factories = GetURIFactoryHooks();
  factories.viewSource = ViewSourceURI;
  ScopedURIFactoryHooks viewSourceURIs(factories);
  Start();
  RefPtr<TestProtocolHandler> https = new TestProtocolHandler("https", 443);
  ASSERT_EQ(BQ_OK,
            mService->RegisterProtocolHandler(
                bqCString("https"), https,
                bqIProtocolHandler::URI_LOADABLE_BY_ANYONE | bqIProtocolHandler::URI_NOAUTH, 443));
  // "view-source" is the built-in handler, whose URIs are never loadable by anyone themselves.
  bqCOMPtr<bqIURI> uri = URI("view-source:https://a.test/");
  ASSERT_TRUE(uri);
  bool has = false;
  // The outer view-source handler lacks this flag, but the chain goes on to the inner https URI,
  // which has it. ProtocolHasFlags() below looks at the outer scheme alone and answers false for
  // the same URI.
  ASSERT_EQ(BQ_OK,
            mService->URIChainHasFlags(uri, bqIProtocolHandler::URI_LOADABLE_BY_ANYONE, &has));
  EXPECT_TRUE(has);
  ASSERT_EQ(BQ_OK,
            mService->ProtocolHasFlags(uri, bqIProtocolHandler::URI_LOADABLE_BY_ANYONE, &has));
  EXPECT_FALSE(has);
  // A flag that no handler in the chain carries gives a successful call with false, not an error.
  ASSERT_EQ(BQ_OK, mService->URIChainHasFlags(uri, bqIProtocolHandler::URI_IS_LOCAL_FILE, &has));
  EXPECT_FALSE(has);
  ASSERT_EQ(BQ_OK, mService->UnregisterProtocolHandler(bqCString("https")));
}

TEST_F(IOServiceTest, IOServiceHostAddressChecksLookAtTheInnermostHost) {
  URIFactoryHooks factories = GetURIFactoryHooks();
  factories.viewSource = ViewSourceURI;
  ScopedURIFactoryHooks viewSourceURIs(factories);
  Start();
  struct Case {
    const char* mSpec;
    bool mLocal, mShared, mAny;
  } const kCases[] = {
      {"http://192.168.1.5/", true, false, false},
      {"http://10.0.0.1:8080/", true, false, false},
      {"http://172.16.9.9/", true, false, false},
      {"http://172.32.0.1/", false, false, false},
      {"http://100.64.3.4/", false, true, false},
      {"http://100.128.0.1/", false, false, false},
      {"http://0.0.0.0/", true, false, true},
      {"http://[::]/", true, false, true},
      {"http://[::ffff:0.0.0.0]/", true, false, true},
      {"http://[fe80::1]/", true, false, false},
      {"http://[2001:db8::1]/", false, false, false},
      {"http://8.8.8.8/", false, false, false},
      {"http://192.168.1.5.example/", false, false, false},
      {"view-source:http://192.168.0.1/", true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mSpec);
    bqCOMPtr<bqIURI> uri = URI(c.mSpec);
    ASSERT_TRUE(uri);
    // All three results start out inverted, so each call has to write its own.
    bool local = !c.mLocal, shared = !c.mShared, any = !c.mAny;
    ASSERT_EQ(BQ_OK, mService->HostnameIsLocalIPAddress(uri, &local));
    ASSERT_EQ(BQ_OK, mService->HostnameIsSharedIPAddress(uri, &shared));
    ASSERT_EQ(BQ_OK, mService->HostnameIsIPAddressAny(uri, &any));
    EXPECT_EQ(c.mLocal, local);
    EXPECT_EQ(c.mShared, shared);
    EXPECT_EQ(c.mAny, any);
  }
  bool result = true;
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->HostnameIsLocalIPAddress(nullptr, &result));

  bqCOMPtr<bqIURI> inner;
  // Unwrapping gives back the inner URL exactly, without the view-source prefix.
  ASSERT_EQ(BQ_OK,
            InnermostURIByInnerURI(URI("view-source:http://192.168.0.1/"), getter_AddRefs(inner)));
  bqCString spec;
  ASSERT_EQ(BQ_OK, inner->GetSpec(spec));
  EXPECT_STREQ("http://192.168.0.1/", spec.get());
}

TEST_F(IOServiceTest, IOServiceValidHostnames) {
  Start();
  // 250 letters plus ".com" make 254 characters, one more than the 253 accepted below. That
  // accepted host is a single label, so the total length is what counts here.
  const std::string tooLong = std::string(250, 'a') + ".com";
  struct Case {
    std::string mHost;
    bool mValid;
  } const kCases[] = {
      {"example.com", true},
      {"under_score.test", true},
      {"::1", true},
      {"2001:db8::8:800:200c:417a", true},
      {"1.2.3.4", true},
      {"0x7f.1", true},
      {"host.1", false},
      {"1.2.3.256", false},
      {"a.b.999999999999", false},
      {"bad host", false},
      {"a/b", false},
      {std::string(253, 'a'), true},
      {tooLong, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mHost);
    bool valid = !c.mValid;
    ASSERT_EQ(BQ_OK, mService->IsValidHostname(bqCString(c.mHost.c_str()), &valid));
    EXPECT_EQ(c.mValid, valid);
  }
}

TEST_F(IOServiceTest, IOServiceEscapingAlwaysFillsTheResult) {
  Start();
  bqCString out("stale");
  // The two masks differ in how they treat the space: this one writes a plus sign, the next one
  // %20. Both escape the slash.
  ASSERT_EQ(BQ_OK, mService->EscapeString(bqCString("a b/c"), ESCAPE_XPALPHAS, out));
  EXPECT_STREQ("a+b%2Fc", out.get());
  ASSERT_EQ(BQ_OK, mService->EscapeString(bqCString("a b/c"), ESCAPE_XALPHAS, out));
  EXPECT_STREQ("a%20b%2Fc", out.get());
  // A mask value the service does not accept is refused before it can be used.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->EscapeString(bqCString("x"), 5, out));

  struct Case {
    const char* mIn;
    uint32_t mFlags;
    const char* mEscaped;
  } const kURLCases[] = {
      {"plain", ESCAPE_URL_QUERY, "plain"},
      {"\xC3\xBC x", ESCAPE_URL_ONLY_NONASCII, "%C3%BC x"},
      {"", 0, ""},
  };
  for (const Case& c : kURLCases) {
    SCOPED_TRACE(c.mIn);
    // Refilled for each case. Text that needs no escaping, or none at all, must still replace the
    // old content, and a result left untouched would show up as "stale".
    out.AssignLiteral("stale");
    ASSERT_EQ(BQ_OK, mService->EscapeURL(bqCString(c.mIn), c.mFlags, out));
    EXPECT_STREQ(c.mEscaped, out.get());
  }

  const struct {
    const char* mIn;
    const char* mUnescaped;
  } kUnescapeCases[] = {{"a%20b", "a b"}, {"plain", "plain"}, {"%zz", "%zz"}, {"", ""}};
  // "%zz" is not followed by hexadecimal digits and is passed through unchanged instead of failing
  // the call.
  for (const auto& c : kUnescapeCases) {
    SCOPED_TRACE(c.mIn);
    out.AssignLiteral("stale");
    ASSERT_EQ(BQ_OK, mService->UnescapeString(bqCString(c.mIn), 0, out));
    EXPECT_STREQ(c.mUnescaped, out.get());
  }
}

TEST_F(IOServiceTest, IOServiceNewFileURIAsksTheFileHandler) {
  Start();
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(BQ_OK, BQ_NewLocalFileFromUTF8(bqCString("C:\\data\\a.txt"), getter_AddRefs(file)));
  bqCOMPtr<bqIURI> made;
  // A null file is rejected as a bad argument, whichever handler is in place.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->NewFileURI(nullptr, getter_AddRefs(made)));

  // The built-in "file" handler.
  ASSERT_EQ(BQ_OK, BQ_NewFileURI(getter_AddRefs(made), file));
  ASSERT_TRUE(made);
  bqCString spec;
  ASSERT_EQ(BQ_OK, made->GetSpec(spec));
  EXPECT_STREQ("file:///C:/data/a.txt", spec.get());

  // A "file" handler that cannot make file URLs.
  RefPtr<TestProtocolHandler> handlers[] = {new TestProtocolHandler("file"),
                                            new TestProtocolHandler("plain"),
                                            new TestProtocolHandler("default")};
  sStaticHandlers = handlers;
  // Replaces the static handlers in the middle of the test, on a service that is already running.
  // The lookup after this point must reach the fakes and not the handler that made the URI above.
  NetworkHooks hooks = GetNetworkHooks();
  hooks.lookupStaticHandler = FakeStaticTable;
  hooks.getStaticHandler = FakeStaticHandler;
  halvane::AutoSeamOverride guard(NetworkSeam(), hooks);
  // Cleared so that the last check proves the failing call returned nothing, rather than seeing
  // the URI left from before.
  made = nullptr;
  // The handler is found but does not offer the interface for making file URLs. That gives
  // BQ_ERROR_NO_INTERFACE instead of an unknown protocol.
  EXPECT_EQ(BQ_ERROR_NO_INTERFACE, mService->NewFileURI(file, getter_AddRefs(made)));
  EXPECT_FALSE(made);
  sStaticHandlers = nullptr;
}

TEST_F(IOServiceTest, IOServiceRechecksTheCaptivePortalOnRedirectsToLocalAddresses) {
  Start();
  // Lets the work posted by start-up finish first, so that it cannot add to the counts below.
  RunPendingEvents();
  // A recheck needs both conditions: a captive portal and a redirect to a literal local address. A
  // public address or a host name triggers none, and neither does a local address without a
  // portal.
  struct Case {
    const char* mSpec;
    bool mPortal;
    int mRechecks;
  } const kCases[] = {
      {"http://192.168.0.1/login", true, 1},  {"http://[fe80::2]/", true, 1},
      {"http://8.8.8.8/", true, 0},           {"http://portal.example/", true, 0},
      {"http://192.168.0.1/login", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mSpec);
    gNeighbours.mCaptivePortal = c.mPortal;
    gNeighbours.mPortalRechecks = 0;
    RefPtr<TestChannel> channel = new TestChannel(URI(c.mSpec), nullptr);
    // The call succeeds whether or not a recheck follows, so the count is the real evidence. It is
    // read after the pending events have run.
    ASSERT_EQ(BQ_OK, mService->RecheckPortalOnLocalRedirect(channel));
    RunPendingEvents();
    EXPECT_EQ(c.mRechecks, gNeighbours.mPortalRechecks);
  }
  gNeighbours.mCaptivePortal = false;
}

TEST_F(IOServiceTest, IOServiceMakesTheDNSServiceSoonAfterStartUp) {
  Start();
  // Creation is deferred: Start() returns without a DNS service, and one is made when the posted
  // event runs.
  EXPECT_EQ(0, gNeighbours.mDNSCreations);
  RunPendingEvents();
  EXPECT_EQ(1, gNeighbours.mDNSCreations);
}

// A load context offered by notification callbacks.
class TestLoadContext final : public bqILoadContext, public bqIInterfaceRequestor {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetUsePrivateBrowsing(bool* aUse) override {
    *aUse = false;
    return BQ_OK;
  }
  bqresult GetPrivateBrowsingId(uint32_t* aId) override {
    *aId = 0;
    return BQ_OK;
  }
  // Answers from the object's own interfaces. That is how a caller that holds just the callbacks
  // gets to the load context.
  bqresult GetInterface(const bqIID& aIID, void** aResult) override {
    return QueryInterface(aIID, aResult);
  }

 private:
  // Private because the object is reference counted and deletes itself on the last release.
  ~TestLoadContext() = default;
};
// bqILoadContext has to be in this list, since GetInterface() relies on QueryInterface() to find
// it.
BQ_IMPL_ISUPPORTS(TestLoadContext, bqILoadContext, bqIInterfaceRequestor)

TEST_F(IOServiceTest, ChannelLoadContextFromTheCallbacksOrTheLoadGroup) {
  Start();
  RefPtr<TestChannel> channel = new TestChannel(URI("http://a.test/"), nullptr);
  bqCOMPtr<bqILoadContext> context;
  // With neither callbacks nor a load group the context is null, and the caller has to allow for
  // that.
  BQ_QueryLoadContext(channel, getter_AddRefs(context));
  EXPECT_FALSE(context);

  RefPtr<TestLoadContext> groupContext = new TestLoadContext();
  RefPtr<TestLoadGroup> group = new TestLoadGroup();
  // The channel has no callbacks of its own yet, so the context is taken from those of its load
  // group.
  ASSERT_EQ(BQ_OK, group->SetNotificationCallbacks(groupContext));
  channel->mLoadGroup = group.get();
  BQ_QueryLoadContext(channel, getter_AddRefs(context));
  EXPECT_EQ(static_cast<bqILoadContext*>(groupContext.get()), context.get());

  RefPtr<TestLoadContext> own = new TestLoadContext();
  // The group is still attached, which shows the precedence: the channel's own callbacks are asked
  // first.
  ASSERT_EQ(BQ_OK, channel->SetNotificationCallbacks(own));
  BQ_QueryLoadContext(channel, getter_AddRefs(context));
  EXPECT_EQ(static_cast<bqILoadContext*>(own.get()), context.get());
  channel->mLoadGroup = nullptr;
}

// ---- Channels

TEST_F(IOServiceTest, ChannelCreationThroughARuntimeHandler) {
  Start();
  RefPtr<TestProtocolHandler> handler = new TestProtocolHandler("hlv-test");
  ASSERT_EQ(BQ_OK, mService->RegisterProtocolHandler(bqCString("hlv-test"), handler, 0, -1));
  bqCOMPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
  bqCOMPtr<bqIURI> uri = URI("hlv-test:thing");

  bqCOMPtr<bqIChannel> channel;
  // No load flags are passed here, so the channel keeps the ones it was made with. The single
  // principal serves as both the loading and the triggering one.
  ASSERT_EQ(BQ_OK, BQ_NewChannel(getter_AddRefs(channel), uri, system,
                                 bqILoadInfo::SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL,
                                 bqILoadInfo::TYPE_OTHER));
  uint32_t flags = 0;
  ASSERT_EQ(BQ_OK, channel->GetLoadFlags(&flags));
  EXPECT_EQ(TestChannel::kDefaultLoadFlags, flags);
  bqCOMPtr<bqILoadInfo> info;
  ASSERT_EQ(BQ_OK, channel->GetLoadInfo(getter_AddRefs(info)));
  EXPECT_EQ(system.get(), info->LoadingPrincipal());
  EXPECT_EQ(system.get(), info->TriggeringPrincipal());
  EXPECT_EQ(bqILoadInfo::TYPE_OTHER, info->InternalContentPolicyType());

  // Any reference-counted object will do as storage, because the test just checks that the load
  // info returns the same pointer.
  RefPtr<bqISupports> storage = new RecordingObserver();
  ASSERT_EQ(BQ_OK, BQ_NewChannel(getter_AddRefs(channel), uri, system, 0, bqILoadInfo::TYPE_OTHER,
                                 nullptr, storage, nullptr, nullptr, bqIRequest::LOAD_ANONYMOUS));
  ASSERT_EQ(BQ_OK, channel->GetLoadFlags(&flags));
  // Flags that are passed replace the channel's defaults. They are not combined with them, hence
  // the exact comparison.
  EXPECT_EQ(bqIRequest::LOAD_ANONYMOUS, flags);
  ASSERT_EQ(BQ_OK, channel->GetLoadInfo(getter_AddRefs(info)));
  bqCOMPtr<bqISupports> kept;
  ASSERT_EQ(BQ_OK, info->GetPerformanceStorage(getter_AddRefs(kept)));
  EXPECT_EQ(storage.get(), kept.get());

  // A sandboxed load loses the owner the handler gave the channel.
  ASSERT_EQ(BQ_OK, BQ_NewChannel(getter_AddRefs(channel), uri, system, 0, bqILoadInfo::TYPE_OTHER,
                                 nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1));
  // Looks at the channel the handler made last, where the clearing of the owner is recorded.
  EXPECT_TRUE(handler->mLastChannel->mOwnerCleared);
  // Through the service's own spec form as well.
  ASSERT_EQ(BQ_OK,
            mService->NewChannel(bqCString("hlv-test:other"), nullptr, nullptr, system, nullptr, 0,
                                 bqILoadInfo::TYPE_OTHER, getter_AddRefs(channel)));
}

TEST_F(IOServiceTest, ChannelCreationFailures) {
  Start();
  RefPtr<TestProtocolHandler> handler = new TestProtocolHandler("hlv-test");
  ASSERT_EQ(BQ_OK, mService->RegisterProtocolHandler(bqCString("hlv-test"), handler, 0, -1));
  bqCOMPtr<permissions::bqIPrincipal> system = permissions::SystemPrincipal();
  bqCOMPtr<bqIURI> uri = URI("hlv-test:thing");
  bqCOMPtr<bqIChannel> channel;

  // With this switch on, creation fails with BQ_ERROR_UNEXPECTED and hands out no channel. It is
  // switched off again so that the next failure has a single cause.
  handler->mSwapLoadInfo = true;
  EXPECT_EQ(BQ_ERROR_UNEXPECTED,
            BQ_NewChannel(getter_AddRefs(channel), uri, system, 0, bqILoadInfo::TYPE_OTHER));
  EXPECT_FALSE(channel);
  handler->mSwapLoadInfo = false;

  // A failing load-group setter: no channel comes out, and the half-made one is released.
  handler->mFailLoadGroup = true;
  RefPtr<TestLoadGroup> group = new TestLoadGroup();
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE,
            BQ_NewChannel(getter_AddRefs(channel), uri, system, 0, bqILoadInfo::TYPE_OTHER, nullptr,
                          nullptr, group));
  EXPECT_FALSE(channel);
  ASSERT_TRUE(handler->mLastChannel);
  // The one reference left is the handler's own mLastChannel. A higher count would mean that the
  // failed creation leaked the channel.
  EXPECT_EQ(1u, handler->mLastChannel->RefCountForTesting());
  handler->mFailLoadGroup = false;

  // This content type is blocked even for the system principal.
  EXPECT_EQ(BQ_ERROR_CONTENT_BLOCKED, BQ_NewChannel(getter_AddRefs(channel), uri, system, 0,
                                                    bqILoadInfo::TYPE_INTERNAL_FORCE_ALLOWED_DTD));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, BQ_NewChannel(nullptr, uri, system, 0, bqILoadInfo::TYPE_OTHER));
  // The URI itself can be made. The failure comes from the missing handler for its scheme, and
  // channel is still null after all these attempts.
  EXPECT_EQ(BQ_ERROR_UNKNOWN_PROTOCOL, BQ_NewChannel(getter_AddRefs(channel), URI("nope:x"), system,
                                                     0, bqILoadInfo::TYPE_OTHER));
  EXPECT_FALSE(channel);
}

}  // namespace
}  // namespace halvane::net::testing

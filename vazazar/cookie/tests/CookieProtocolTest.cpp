// The cookie protocol's two ends over an in-process actor pair, managed by the test protocol in
// place of the content process's networking actor: the parent's cookie service on an in-memory
// store, a content process's local copies, and what each end lets through.
#include <set>

#include "ipc/generated/tests/GeneratedActorTestSupport.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/cookie/ContentCookieService.h"
#include "vazazar/cookie/CookieContentNeighbours.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieProtocolParent.h"
#include "vazazar/cookie/CookieWireConversion.h"
#include "vazazar/cookie/tests/CookieRequestSupport.h"

namespace halvane::net::testing {
namespace {

constexpr ContentParentId kProcess = 7;
constexpr const char* kSite = "https://www.example.com/";

// The sites the test process may speak for.
std::set<std::string> sAllowedOrigins;
// Answers the parent's check of whether the process may act for a principal. An empty set refuses
// everything, as do a null principal and one whose origin can't be read. Entries carry no trailing
// slash, so kSite as written would not match.
bool AllowListedOrigins(ContentParentId, permissions::bqIPrincipal* aPrincipal) {
  std::string origin;
  return aPrincipal && BQ_SUCCEEDED(aPrincipal->GetOriginNoSuffix(origin)) &&
         sAllowedOrigins.count(origin) != 0;
}

class TopParent final : public ipc::test::BasicParent {
 public:
  void FatalError(const char* aText) override { mFatal.push_back(aText); }
  std::vector<std::string> mFatal;
};

// Records the notifications of the content side.
class TopicLog final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    std::string line = aTopic;
    bqCOMPtr<bqICookieNotification> notification;
    // A line is the topic, followed by the action number when the subject is a cookie
    // notification. The tests see cookie-changed 1 for a stored cookie and cookie-changed 0 for a
    // deleted one, while the content topics they count carry no number.
    if (aSubject && BQ_SUCCEEDED(CallQueryInterface(aSubject, getter_AddRefs(notification)))) {
      uint8_t action = 0;
      (void)notification->GetAction(&action);  // a notification always has one
      line += " " + std::to_string(action);
    }
    mLines.push_back(line);
    return BQ_OK;
  }
  std::vector<std::string> mLines;

 private:
  ~TopicLog() = default;
};
BQ_IMPL_ISUPPORTS(TopicLog, bqIObserver)

class CookieProtocolTest : public CookieRequestTest {
 protected:
  // Builds both ends on one thread. The factory has to be in place before the constructor message
  // is sent, because the parent's end creates its actor through it when the message arrives;
  // mActor stays null until then, hence the wait. Observers are added last, so the log holds
  // nothing from the connection itself.
  void SetUp() override {
    CookieRequestTest::SetUp();
    ipc::InstallActorLayer();
    ipc::StartIpcIoThreadParent();
    // The set is global and would otherwise carry one test's origins into the next.
    sAllowedOrigins.clear();
    mContentHooks.emplace(CookieContentSeam(),
                          CookieContentHooks{.checkPrincipalAllowed = AllowListedOrigins,
                                             .contentPrincipals = NoPrincipals});
    mTop = new TopParent();
    mTopChild = new ipc::test::BasicChild();
    ASSERT_TRUE(mTop->OpenWithinThread(mTopChild, ipc::ParentSide));
    mTop->mCookieServiceFactory = [this]() -> RefPtr<wire::PCookieServiceParent> {
      mActor = new CookieProtocolParent(kProcess);
      return mActor.get();
    };
    mContent = ContentCookieService::Create();
    ASSERT_TRUE(mTopChild->SendPCookieServiceConstructor(mContent));
    ASSERT_TRUE(SpinEventLoopUntil("actor", [&] { return mActor && mActor->CanSend(); }));
    mTopics = new TopicLog();
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    for (const char* topic : {"cookie-changed", "content-added-cookie", "content-removed-cookie",
                              "content-removed-all-cookies", "content-track-cookies-loaded",
                              "content-batch-deleted-cookies"}) {
      ASSERT_EQ(obs->AddObserver(mTopics, topic, false), BQ_OK);
    }
  }
  // Closes the parent's end and waits for the child's end to notice before any reference is
  // dropped. The factory is cleared because it captures this fixture. Remaining events run while
  // the I/O thread and the hooks still exist, so nothing queued here runs after they are gone.
  void TearDown() override {
    mTop->Close();
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mTopChild->CanSend(); }));
    mTop->mCookieServiceFactory = nullptr;
    mActor = nullptr;
    mContent = nullptr;
    mTop = nullptr;
    mTopChild = nullptr;
    mTopics = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // whatever is left is dropped
    ipc::StopIpcIoThreadParent();
    mContentHooks.reset();
    CookieRequestTest::TearDown();
  }
  static void NoPrincipals(ContentParentId,
                           std::vector<bqCOMPtr<permissions::bqIPrincipal>>& aPrincipals) {
    aPrincipals.clear();
  }

  // Runs the main thread until the content side saw aTopic once more.
  bool WaitForTopic(const std::string& aTopic) {
    // The count is taken on entry, so call this right after one send, before the event loop runs.
    // A notice that came earlier does not help: with 2 logged it waits for a third. After two
    // sends it may return at the first, so such a test has to compare counts itself.
    const size_t before = Count(aTopic);
    return SpinEventLoopUntil("topic", [&] { return Count(aTopic) > before; });
  }
  size_t Count(const std::string& aTopic) {
    return size_t(std::count(mTopics->mLines.begin(), mTopics->mLines.end(), aTopic));
  }
  // Searches the whole local table under every key, so one name held under two sets of origin
  // attributes gives two values. An empty list means no such cookie, while a list with one empty
  // string means a cookie whose value is empty.
  std::vector<std::string> LocalValues(const char* aName) {
    std::vector<std::string> values;
    for (const auto& entry : mContent->TableForTesting()) {
      for (const RefPtr<Cookie>& cookie : entry.second) {
        if (cookie->Name() == aName) {
          values.push_back(cookie->Value() + (cookie->IsHttpOnly() ? " httponly" : ""));
        }
      }
    }
    return values;
  }
  // Builds a cookie in the form that travels between the ends. Expiry is in milliseconds, but the
  // three times set from sNow are in microseconds.
  static wire::CookieStruct Data(const char* aName, const char* aValue, int64_t aExpiryMs,
                                 bool aSecure = false, bool aHttpOnly = false) {
    CookieStruct data;
    data.name = aName;
    data.value = aValue;
    data.host = "www.example.com";
    data.path = "/";
    data.expiry = aExpiryMs;
    data.isSecure = aSecure;
    data.isHttpOnly = aHttpOnly;
    data.sameSite = SAMESITE_LAX;
    data.creationTime = data.lastAccessed = data.updateTime = sNow;
    return ToWire(data);
  }
  int64_t Later() const { return sNow / 1000 + 3600 * 1000; }
  // The parent's collection with a document load of aSpec.
  void PushLoad(const char* aSpec) {
    // Counts before the push, then runs the loop until the content side has announced the load.
    // Besides filling the local table, this makes the host known to the parent's actor, which
    // later forwards changes for it and accepts its submissions.
    RefPtr<RequestChannel> channel = Channel(aSpec);
    const size_t before = Count("content-track-cookies-loaded");
    mActor->PushCookiesForChannel(channel);
    ASSERT_TRUE(SpinEventLoopUntil(
        "push", [&] { return Count("content-track-cookies-loaded") > before; }));
  }

  RefPtr<TopParent> mTop;
  RefPtr<ipc::test::BasicChild> mTopChild;
  RefPtr<CookieProtocolParent> mActor;
  RefPtr<ContentCookieService> mContent;
  RefPtr<TopicLog> mTopics;
  std::optional<halvane::AutoSeamOverride<CookieContentHooks>> mContentHooks;
};

TEST_F(CookieProtocolTest, ADocumentLoadPushesItsCookiesWithSecretsBlanked) {
  SetCookie(kSite, "plain=1");
  SetCookie(kSite, "secret=2; HttpOnly");
  SetCookie(kSite, "secure=3; Secure");
  PushLoad(kSite);
  EXPECT_EQ(LocalValues("plain"), std::vector<std::string>{"1"});
  // A load's push is what scripts may read: no HTTP-only cookie.
  EXPECT_TRUE(LocalValues("secret").empty());
  EXPECT_EQ(LocalValues("secure"), std::vector<std::string>{"3"});
  EXPECT_TRUE(mActor->ContentKnowsHost("www.example.com", OriginAttributes()));
}

TEST_F(CookieProtocolTest, PlainHttpKeysGetSecureCookiesWithoutValues) {
  SetCookie(kSite, "secure=3; Secure");
  SetCookie("http://www.example.com/", "plain=1");
  PushLoad("http://www.example.com/");
  // The load was over plain http: the secure cookie arrives without its value.
  EXPECT_EQ(LocalValues("secure"), std::vector<std::string>{""});
  EXPECT_EQ(LocalValues("plain"), std::vector<std::string>{"1"});
  // A later change of the secure cookie reaches the process blanked.
  SetCookie(kSite, "secure=4; Secure");
  // The value is empty before and after the change, so only the notice shows that the update
  // arrived.
  ASSERT_TRUE(WaitForTopic("content-added-cookie"));
  EXPECT_EQ(LocalValues("secure"), std::vector<std::string>{""});
}

TEST_F(CookieProtocolTest, LocalTableRules) {
  PushLoad(kSite);
  // The same cookie twice is stored once and announced once.
  ASSERT_TRUE(mActor->SendAddCookie(Data("a", "1", Later()), OriginAttributes(), std::nullopt));
  ASSERT_TRUE(WaitForTopic("content-added-cookie"));
  ASSERT_TRUE(mActor->SendAddCookie(Data("a", "1", Later()), OriginAttributes(), std::nullopt));
  // This topic follows both additions, even the one that changes nothing, whereas cookie-changed
  // follows a change of the table. Waiting for the first and counting the second shows that the
  // repeat arrived and was dropped.
  ASSERT_TRUE(WaitForTopic("content-added-cookie"));
  EXPECT_EQ(LocalValues("a"), std::vector<std::string>{"1"});
  EXPECT_EQ(Count("cookie-changed 1"), 1u);

  // A removal older than the stored copy is ignored.
  ASSERT_TRUE(
      mActor->SendRemoveCookie(Data("a", "1", Later() - 1000), OriginAttributes(), std::nullopt));
  // The removal's expiry lies 1000 ms below the stored copy's, and that is what makes it the older
  // one.
  ASSERT_TRUE(WaitForTopic("content-removed-cookie"));
  EXPECT_EQ(LocalValues("a"), std::vector<std::string>{"1"});

  // An expired addition deletes the stored copy.
  ASSERT_TRUE(
      mActor->SendAddCookie(Data("a", "1", sNow / 1000 - 1), OriginAttributes(), std::nullopt));
  ASSERT_TRUE(WaitForTopic("content-added-cookie"));
  EXPECT_TRUE(LocalValues("a").empty());
  EXPECT_EQ(Count("cookie-changed 0"), 1u);

  // Removing everything announces no single cookie.
  ASSERT_TRUE(mActor->SendAddCookie(Data("b", "1", Later()), OriginAttributes(), std::nullopt));
  ASSERT_TRUE(WaitForTopic("content-added-cookie"));
  ASSERT_TRUE(mActor->SendRemoveAll());
  ASSERT_TRUE(WaitForTopic("content-removed-all-cookies"));
  EXPECT_FALSE(mContent->HasExistingCookies("example.com", OriginAttributes()));
  EXPECT_EQ(Count("cookie-changed 0"), 1u);
}

TEST_F(CookieProtocolTest, ScriptsCannotOverwriteProtectedCookies) {
  PushLoad(kSite);
  const size_t before = Count("content-added-cookie");
  ASSERT_TRUE(mActor->SendAddCookie(Data("h", "parent", Later(), false, true),
                                    OriginAttributes(), std::nullopt));
  ASSERT_TRUE(mActor->SendAddCookie(Data("s", "parent", Later(), true, false),
                                    OriginAttributes(), std::nullopt));
  // Two messages are on their way, so the wait is for two more notices; WaitForTopic could stop
  // after the first.
  ASSERT_TRUE(SpinEventLoopUntil(
      "both", [&] { return Count("content-added-cookie") >= before + 2; }));
  struct Row {
    const char* mName;
    bool mTrustworthy;
    const char* mAfter;
  };
  // The rows share one table, so their order matters: the last one overwrites s and has to follow
  // the refused attempt. A script can't replace the HTTP-only cookie in either case, and replaces
  // the secure one only when marked trustworthy.
  const Row rows[] = {
      {"h", true, "parent httponly"},
      {"h", false, "parent httponly"},
      {"s", false, "parent"},
      {"s", true, "script"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mName) + (row.mTrustworthy ? " trustworthy" : " plain"));
    CookieStruct data = FromWire(Data(row.mName, "script", Later()));
    RefPtr<Cookie> cookie = Cookie::Create(data, OriginAttributes());
    mContent->AddCookieFromDocument("example.com", OriginAttributes(), cookie, URI(kSite), false,
                                    row.mTrustworthy);
    // The local table is updated within the call, so no event needs to run before this check.
    EXPECT_EQ(LocalValues(row.mName), std::vector<std::string>{row.mAfter});
  }
}

TEST_F(CookieProtocolTest, TrackingALoadBeforeTheActorConnectsIsRejected) {
  // This service is never handed to SendPCookieServiceConstructor, so it has no parent to ask.
  RefPtr<ContentCookieService> unconnected = ContentCookieService::Create();
  RefPtr<GenericPromise> promise = unconnected->TrackCookieLoad(Channel(kSite));
  bqresult reason = BQ_OK;
  promise->Then(
      BQ_GetCurrentThread(), "test", [](bool) {}, [&](bqresult aReason) { reason = aReason; });
  ASSERT_TRUE(SpinEventLoopUntil("reject", [&] { return reason != BQ_OK; }));
  EXPECT_EQ(reason, bqresult(0x80040111));
}

TEST_F(CookieProtocolTest, TrackCookieLoadAsksTheParent) {
  SetCookie(kSite, "asked=1");
  SetCookie(kSite, "hidden=2; HttpOnly");
  // No load was pushed in this test, so the principal check is what lets the request through.
  sAllowedOrigins.insert("https://www.example.com");
  RefPtr<GenericPromise> promise = mContent->TrackCookieLoad(Channel(kSite));
  bool resolved = false;
  promise->Then(
      BQ_GetCurrentThread(), "test", [&](bool) { resolved = true; }, [](bqresult) {});
  ASSERT_TRUE(SpinEventLoopUntil("reply", [&] { return resolved; }));
  EXPECT_EQ(LocalValues("asked"), std::vector<std::string>{"1"});
  EXPECT_TRUE(LocalValues("hidden").empty());
  EXPECT_TRUE(mActor->ContentKnowsHost("www.example.com", OriginAttributes()));
}

TEST_F(CookieProtocolTest, ReceivedCookiesAreNeverHttpOnlyLocally) {
  OriginAttributes other;
  other.mUserContextId = 2;
  // Two tables that differ only in origin attributes must both be kept. Cookies of a load lose the
  // HTTP-only flag on arrival, whereas one sent with SendAddCookie keeps it, as the script test
  // above shows.
  wire::CookieStructTable table(OriginAttributes(), {Data("h", "", Later(), false, true)});
  wire::CookieStructTable second(other, {Data("h", "", Later(), false, true)});
  ASSERT_TRUE(mActor->SendTrackCookiesLoad({table, second}));
  ASSERT_TRUE(WaitForTopic("content-track-cookies-loaded"));
  // Neither value ends in httponly. The extra parentheses keep the comma inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(LocalValues("h"), (std::vector<std::string>{"", ""}));
}

TEST_F(CookieProtocolTest, TheParentChecksWhatAProcessSubmits) {
  // Never shown the site and not allowed by the principal check.
  CookieStruct data = FromWire(Data("doc", "1", Later()));
  RefPtr<Cookie> cookie = Cookie::Create(data, OriginAttributes());
  mContent->AddCookieFromDocument("example.com", OriginAttributes(), cookie, URI(kSite), false,
                                  true);
  ASSERT_TRUE(SpinEventLoopUntil("refused", [&] { return !mTop->mErrors.empty(); }));
  EXPECT_NE(mTop->mErrors[0].find("Invalid set-cookie request from content process"),
            std::string::npos)
      << mTop->mErrors[0];
  EXPECT_EQ(GetCookie(kSite), "");
}

TEST_F(CookieProtocolTest, SubmittedCookiesAreStoredUpToTheFirstInvalidOne) {
  PushLoad(kSite);
  const size_t added = Count("content-added-cookie");
  std::vector<wire::CookieStruct> cookies = {Data("first", "1", Later()),
                                             Data("bad name", "2", Later()),
                                             Data("third", "3", Later())};
  // Replaces the placeholder name with one holding a control character, which is what makes the
  // second cookie invalid.
  cookies[1].name().AssignLiteral("bad\x01name");
  // Sends the message directly instead of through AddCookieFromDocument, so nothing is stored or
  // announced on the content side, and a content-added-cookie seen later would be an echo from the
  // parent.
  ASSERT_TRUE(mContent->SendSetCookies(ToWire(std::string("example.com")), OriginAttributes(),
                                       HostToWire(URI(kSite)), false, cookies));
  // Also stops on an error, so that a refused message fails the checks below without waiting for a
  // cookie that won't come.
  ASSERT_TRUE(SpinEventLoopUntil("stored", [&] {
    return !mTop->mErrors.empty() || GetCookie(kSite) != "";
  }));
  // Cookies are stored in turn: first goes in, the bad name ends the run, and third is dropped
  // although valid. What was already stored stays, and no error is raised.
  EXPECT_EQ(GetCookie(kSite), "first=1");
  // Its own cookie is not echoed back to the process.
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // anything sent would have arrived
  EXPECT_EQ(Count("content-added-cookie"), added);
  EXPECT_TRUE(mTop->mErrors.empty());
}

TEST_F(CookieProtocolTest, ABatchWithTooFewAttributesIsRefused) {
  PushLoad(kSite);
  ASSERT_TRUE(mActor->SendAddCookie(Data("a", "1", Later()), OriginAttributes(), std::nullopt));
  ASSERT_TRUE(WaitForTopic("content-added-cookie"));
  // One cookie with no attributes to match it. The batch is refused before anything is removed or
  // announced.
  ASSERT_TRUE(mActor->SendRemoveBatchDeletedCookies({Data("a", "1", Later())}, {}));
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // the message has arrived
  EXPECT_EQ(LocalValues("a"), std::vector<std::string>{"1"});
  EXPECT_EQ(Count("content-batch-deleted-cookies"), 0u);
}

// The parent's store changes while the process's own cookies are on their way; in the end
// each side holds both sets. (Both ends share this process's observer service here, so the
// process's own announcements reach the parent's forwarder too; the echo test above sends
// without them.)
TEST_F(CookieProtocolTest, StoreChangesWhileContentSubmissionsArrive) {
  PushLoad(kSite);
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = "doc" + std::to_string(i);
    RefPtr<Cookie> cookie =
        Cookie::Create(FromWire(Data(name.c_str(), "d", Later())), OriginAttributes());
    // Stores the cookie locally and sends it to the parent, while the SetCookie after it changes
    // the parent's store, so messages cross in both directions.
    mContent->AddCookieFromDocument("example.com", OriginAttributes(), cookie, URI(kSite), false,
                                    true);
    SetCookie(kSite, "net" + std::to_string(i) + "=n");
  }
  ASSERT_TRUE(SpinEventLoopUntil("forwarded", [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (LocalValues(("net" + std::to_string(i)).c_str()).empty()) return false;
    }
    return true;
  }));
  std::vector<RefPtr<Cookie>> stored;
  ASSERT_EQ(mService->GetCookies(stored), BQ_OK);
  // Waits for at least 2 * 20 = 40 cookies; the check after it then demands exactly 40, so surplus
  // entries fail.
  ASSERT_TRUE(SpinEventLoopUntil("submitted", [&] {
    stored.clear();
    return BQ_SUCCEEDED(mService->GetCookies(stored)) && stored.size() >= 2 * kRounds;
  }));
  EXPECT_EQ(stored.size(), size_t(2 * kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(LocalValues(("net" + std::to_string(i)).c_str()), std::vector<std::string>{"n"});
    EXPECT_EQ(LocalValues(("doc" + std::to_string(i)).c_str()), std::vector<std::string>{"d"});
  }
  EXPECT_TRUE(mTop->mErrors.empty());
}

TEST_F(CookieProtocolTest, AGetCookieListWithoutAHostFails) {
  // The host is optional in the message format but required by the parent, which records an error
  // and rejects the request.
  RefPtr<wire::PCookieServiceChild::GetCookieListPromise> promise = mContent->SendGetCookieList(
      std::nullopt, false, false, false, false, 0, false, false, false, {OriginAttributes()});
  bool rejected = false;
  promise->Then(
      BQ_GetCurrentThread(), "test", [](std::vector<wire::CookieStructTable>&&) {},
      [&](ipc::ResponseRejectReason) { rejected = true; });
  ASSERT_TRUE(SpinEventLoopUntil("refused", [&] { return rejected; }));
  ASSERT_FALSE(mTop->mErrors.empty());
  EXPECT_NE(mTop->mErrors[0].find("aHost must not be null"), std::string::npos);
}

// Messages as the other process would write them, handed to the receiving side's dispatch.
TEST_F(CookieProtocolTest, ReceiversCheckMessagesBeforeTheirHandlers) {
  PushLoad(kSite);
  ASSERT_TRUE(mActor->SendAddCookie(Data("kept", "1", Later()), OriginAttributes(), std::nullopt));
  ASSERT_TRUE(WaitForTopic("content-added-cookie"));
  const ipc::ActorId toParent = mActor->Id();
  const ipc::ActorId toChild = mContent->Id();
  auto make = [](ipc::ActorId aRoute, uint32_t aType, uint32_t aFlags = 1) {
    return std::make_unique<IPC::Message>(aRoute, aType, 0, aFlags);
  };
  // Writes the fields by hand in the order SendGetCookieList takes them: host, four flags, a
  // number, three flags, attributes. A change to the message's parameters must be repeated here,
  // or the row would test a failed read instead of the host check.
  auto getList = [&](std::optional<ipc::URIParams> aHost) {
    auto message = make(toParent, wire::PCookieServiceParent::Msg_GetCookieList__ID);
    IPC::MessageWriter w(*message);
    IPC::WriteParam(&w, aHost);
    for (int i = 0; i < 4; ++i) IPC::WriteParam(&w, false);
    IPC::WriteParam(&w, uint32_t(0));
    for (int i = 0; i < 3; ++i) IPC::WriteParam(&w, false);
    IPC::WriteParam(&w, std::vector<OriginAttributes>{OriginAttributes()});
    return message;
  };
  // Follows the argument order of SendSetCookies in the same way, with the host third.
  auto setCookies = [&](std::optional<ipc::URIParams> aHost) {
    auto message = make(toParent, wire::PCookieServiceParent::Msg_SetCookies__ID, 3);
    IPC::MessageWriter w(*message);
    IPC::WriteParam(&w, ToWire(std::string("example.com")));
    IPC::WriteParam(&w, OriginAttributes());
    IPC::WriteParam(&w, aHost);
    IPC::WriteParam(&w, false);
    IPC::WriteParam(&w, std::vector<wire::CookieStruct>{Data("up", "1", Later())});
    return message;
  };
  // aAttrs is the number of default attributes sent beside one cookie: 0 is too few, 1 matches.
  auto batch = [&](size_t aAttrs) {
    auto message = make(toChild, wire::PCookieServiceChild::Msg_RemoveBatchDeletedCookies__ID);
    IPC::MessageWriter w(*message);
    IPC::WriteParam(&w, std::vector<wire::CookieStruct>{Data("kept", "1", Later())});
    IPC::WriteParam(&w, std::vector<OriginAttributes>(aAttrs));
    return message;
  };
  struct Row {
    const char* mName;
    bool mToParent;
    std::unique_ptr<IPC::Message> mMessage;
    int32_t mResult;
    const char* mError;  // the reason the receiving side reports, if any
  };
  // The result tells how far a message got: not known means its type was refused, a value error
  // means reading failed, and a processing error means it was read and then refused. The truncated
  // request has a valid type and fails on its missing fields.
  Row rows[] = {
      {"a cookie list without a host", true, getList(std::nullopt), ipc::MsgProcessingError,
       "aHost must not be null"},
      {"cookies without a host", true, setCookies(std::nullopt), ipc::MsgProcessingError,
       "aHost must not be null"},
      // Empty payloads: a read would fail with a value error, so these are refused unread.
      {"a message only the parent sends", true,
       make(toParent, wire::PCookieServiceParent::Msg_AddCookie__ID), ipc::MsgNotKnown, nullptr},
      {"a message only the child sends", false,
       make(toChild, wire::PCookieServiceChild::Msg_SetCookies__ID), ipc::MsgNotKnown, nullptr},
      {"a type past the last message", false, make(toChild, 0x3C000B), ipc::MsgNotKnown, nullptr},
      {"a truncated cookie list request", true,
       make(toParent, wire::PCookieServiceParent::Msg_GetCookieList__ID), ipc::MsgValueError,
       nullptr},
      {"a batch with fewer attributes than cookies", false, batch(0), ipc::MsgProcessingError,
       "fewer origin attributes than cookies"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.mName);
    // Both logs are emptied for each row, so that the count of one below can't include an earlier
    // row's error.
    mTop->mErrors.clear();
    mTopChild->mLog.clear();
    // Dispatch runs within the call, so the result and the errors can be checked without the event
    // loop.
    const int32_t result = row.mToParent ? mTop->HandleMessage(*row.mMessage)
                                         : mTopChild->HandleMessage(*row.mMessage);
    EXPECT_EQ(result, row.mResult);
    const std::vector<std::string>& errors = row.mToParent ? mTop->mErrors : mTopChild->mLog;
    if (row.mError) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(row.mError), std::string::npos) << errors[0];
    }
  }
  // The refused batch removed nothing; an equal-length one removes the cookie.
  EXPECT_EQ(LocalValues("kept"), std::vector<std::string>{"1"});
  EXPECT_EQ(mTopChild->HandleMessage(*batch(1)), ipc::MsgProcessed);
  EXPECT_TRUE(LocalValues("kept").empty());
  // The parent's store stayed empty: kept existed only on the content side, and the submission
  // without a host was refused.
  EXPECT_EQ(GetCookie(kSite), "");
}

}  // namespace
}  // namespace halvane::net::testing

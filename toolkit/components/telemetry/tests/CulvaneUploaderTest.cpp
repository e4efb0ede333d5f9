// The ping uploader's decisions against a backend that records what it is asked to send.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "toolkit/components/telemetry/CulvaneUploader.h"
#include "toolkit/components/telemetry/TelemetryUploadHooks.h"

namespace murkel {
namespace {

// GoogleTest runs SetUp once before the first test, so the log modules are initialised by the time
// an upload writes its first log line.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* sLoggingEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// What the backend was asked, in order: "direct <url> <headers>" or "ohttp <ping name>".
std::mutex sLock;
// Faked and refused uploads add nothing, so an empty list shows that neither path was taken even
// when the returned status looks like success.
std::vector<std::string> sCalls;
// Headers of the latest direct upload only; the oblivious path leaves them untouched.
std::vector<std::pair<std::string, std::string>> sLastHeaders;
// The scripted answers. 200 for direct and 202 for oblivious HTTP differ on purpose: the returned
// status alone tells the two paths apart.
SendOutcome sSendOutcome{200};
OhttpOutcome sOhttpOutcome{OhttpOutcome::Kind::Result, UploadResult::Status(202)};

// Stands in for the URL parser by looking at the scheme alone. A refused URL leaves aDebug
// untouched; an accepted one yields the "Url { ... }" text that the logging test searches for.
std::optional<CulvaneErrorKind> ParseUrl(const std::string& aUrl, std::string* aDebug) {
  if (aUrl.rfind("https://", 0) != 0 && aUrl.rfind("http://", 0) != 0) {
    return CulvaneErrorKind::UrlError;
  }
  *aDebug = "Url { " + aUrl + " }";
  return std::nullopt;
}
// Records the request, then gives the scripted answer. The lock matters because one test uploads
// from a second thread.
SendOutcome Send(CulvaneRequest&& aRequest) {
  std::lock_guard<std::mutex> lock(sLock);
  sCalls.push_back("direct " + aRequest.method + " " + aRequest.url + " " +
                   std::string(aRequest.body.begin(), aRequest.body.end()));
  sLastHeaders = aRequest.headers;
  return sSendOutcome;
}
// Only the ping name is recorded, because the tests ask whether this path was chosen and not what
// travelled on it.
OhttpOutcome Ohttp(PingUploadRequest&& aRequest) {
  std::lock_guard<std::mutex> lock(sLock);
  sCalls.push_back("ohttp " + aRequest.ping_name);
  return sOhttpOutcome;
}

// Puts the recording backend in place for each test and returns the shared state to its defaults.
// Recorder, answers and port are process-wide, so a value left by one test would otherwise change
// the next one's decisions.
class CulvaneUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sCalls.clear();
    sLastHeaders.clear();
    sSendOutcome = {200};
    sOhttpOutcome = {OhttpOutcome::Kind::Result, UploadResult::Status(202)};
    SetPort(0);
    // Starting from the existing hooks and replacing three of them keeps the remaining members as
    // they were.
    TelemetryUploadHooks hooks = GetTelemetryUploadHooks();
    hooks.parseUrl = ParseUrl;
    hooks.send = Send;
    hooks.ohttpUpload = Ohttp;
    mOverride.emplace(TelemetryUploadSeam(), hooks);
  }
  void TearDown() override {
    // Resetting an empty optional does nothing, so this also works after a test that has already
    // dropped the override itself.
    mOverride.reset();
    SetPort(0);
  }
  // The mirror of "telemetry.murkel.test.localhost_port", as the preference service sets it.
  static void SetPort(int32_t aPort) {
    StaticPrefMirrors::gStaticMirror_telemetry_murkel_test_localhost_port.store(aPort);
  }
  // Builds a ping that differs between tests only in what decides its path: capabilities, headers
  // and the info-sections flag. With the defaults and port 0 nothing asks for sending, and the
  // upload is faked.
  static PingUploadRequest Ping(std::vector<std::string> aCapabilities,
                                std::vector<std::pair<std::string, std::string>> aHeaders = {},
                                bool aInfoSections = false) {
    PingUploadRequest ping;
    ping.url = "https://incoming.example/submit/ping";
    ping.body = {'b', 'o', 'd', 'y'};
    ping.headers = std::move(aHeaders);
    ping.body_has_info_sections = aInfoSections;
    ping.ping_name = "metrics";
    ping.uploader_capabilities = std::move(aCapabilities);
    return ping;
  }

  // Held in an optional so that the override can start in SetUp and end in TearDown, or earlier
  // when a test needs the hooks without it.
  std::optional<halvane::AutoSeamOverride<TelemetryUploadHooks>> mOverride;
};

const std::pair<std::string, std::string> kDebugTag{"X-Debug-ID", "tag"};
const std::string kDirect = "direct POST https://incoming.example/submit/ping body";

// Walks the decision table. A negative port fakes whatever else is set, and port 0 fakes unless a
// debug tag is present. A positive port sends directly, even for a ping that could use oblivious
// HTTP. That path is taken only with the tag, the "ohttp" capability and no info sections.
TEST_F(CulvaneUploaderTest, ChoosesBetweenFakingAndTheTwoPaths) {
  struct Case {
    const char* what;
    int32_t port;
    std::vector<std::string> capabilities;
    bool debugTag;
    bool infoSections;
    UploadResult result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"nothing asks for sending", 0, {}, false, false, UploadResult::Status(200), {}},
      {"a negative port fakes even with a tag",
       -1,
       {"ohttp"},
       true,
       false,
       UploadResult::Status(200),
       {}},
      {"debug tag, oblivious HTTP",
       0,
       {"ohttp"},
       true,
       false,
       UploadResult::Status(202),
       {"ohttp metrics"}},
      {"debug tag, oblivious HTTP, info sections",
       0,
       {"ohttp"},
       true,
       true,
       UploadResult::Status(200),
       {kDirect}},
      {"debug tag, no capabilities", 0, {}, true, false, UploadResult::Status(200), {kDirect}},
      {"test port with oblivious HTTP",
       5000,
       {"ohttp"},
       false,
       false,
       UploadResult::Status(200),
       {kDirect}},
      {"test port", 5000, {}, false, false, UploadResult::Status(200), {kDirect}},
  };
  for (const Case& c : cases) {
    // The rows share one fixture, so the calls of the row before must go first.
    sCalls.clear();
    SetPort(c.port);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.debugTag) headers.push_back(kDebugTag);
    EXPECT_EQ(CulvaneUploader().upload_ping(Ping(c.capabilities, headers, c.infoSections)),
              c.result)
        << c.what;
    // Faking and a direct upload both return 200; only the recorded calls separate them.
    EXPECT_EQ(sCalls, c.calls) << c.what;
  }
}

// The lower-case spelling is not taken as a debug tag, so with port 0 the ping is faked. The
// status 200 would fit a real upload too; the empty call list is the proof.
TEST_F(CulvaneUploaderTest, OnlyTheExactDebugHeaderNameCounts) {
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({}, {{"x-debug-id", "tag"}})),
            UploadResult::Status(200));
  EXPECT_TRUE(sCalls.empty());
}

// No capability or a single "ohttp" can be met; a repeated "ohttp" or another name cannot. Port
// and debug tag both ask for sending here, so the Incapable answer shows that this check runs
// before them.
TEST_F(CulvaneUploaderTest, CapabilitiesItCannotMeetComeFirst) {
  SetPort(5000);
  for (const auto& capabilities :
       std::vector<std::vector<std::string>>{{"ohttp", "ohttp"}, {"other"}, {"ohttp", "other"}}) {
    EXPECT_EQ(CulvaneUploader().upload_ping(Ping(capabilities, {kDebugTag})),
              UploadResult::Incapable());
  }
  EXPECT_TRUE(sCalls.empty());
}

// Runs in a child process because advancing the shutdown phase would otherwise affect the tests
// that follow. The child reports through its exit code, and _exit skips the exit handlers. Of its
// two pings, the one with an unknown capability still gets Incapable, so the capability check also
// comes before the shutdown check.
TEST_F(CulvaneUploaderTest, NothingIsSentFromNetworkTeardownOn) {
  EXPECT_EXIT(
      {
        halvane::MarkCurrentThreadAsMain();
        SetPort(5000);
        halvane::AppShutdown::AdvanceShutdownPhaseSilently(
            halvane::ShutdownPhase::AppShutdownNetTeardown);
        const bool done =
            CulvaneUploader().upload_ping(Ping({}, {kDebugTag})) == UploadResult::Done();
        const bool incapable =
            CulvaneUploader().upload_ping(Ping({"other"})) == UploadResult::Incapable();
        _exit(done && incapable && sCalls.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Names are compared without regard to case. "Content-Type" and "content-type" become one header,
// the later value replaces the earlier one, and blanks and tabs around a value are removed.
TEST_F(CulvaneUploaderTest, HeadersAreMergedTrimmedAndChecked) {
  SetPort(5000);
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({}, {{"Content-Type", "application/json"},
                                                    {"Date", "  Mon, 1 Jan  \t"},
                                                    {"content-type", " text/plain "}})),
            UploadResult::Status(200));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sLastHeaders, (Headers{{"content-type", "text/plain"}, {"date", "Mon, 1 Jan"}}));

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Each row holds a value that may not be sent. The upload then ends as Recoverable before the
  // backend is asked.
  const Case refused[] = {
      {"line feed inside", {{"X-Source", "a\nb"}}},
      {"control byte", {{"X-Source", "a\x01"}}},
      {"not ASCII", {{"X-Source", "caf\xC3\xA9"}}},
      // A replacing value is checked before it is trimmed.
      {"trailing line feed on a repeat", {{"X-Source", "a"}, {"x-source", "b\n"}}},
  };
  for (const Case& c : refused) {
    sCalls.clear();
    EXPECT_EQ(CulvaneUploader().upload_ping(Ping({}, c.headers)), UploadResult::Recoverable())
        << c.what;
    EXPECT_TRUE(sCalls.empty()) << c.what;
  }
  // A new header's value is trimmed first: a final line feed goes.
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({}, {{"X-Source", "a\n"}})),
            UploadResult::Status(200));
}

// Follows an answer or an error back to the result. An HTTP status, even 500, is handed on as it
// is, while an error kind is turned into a retry or a final failure.
TEST_F(CulvaneUploaderTest, AnswersAndFailuresOfTheLibrary) {
  SetPort(5000);
  sSendOutcome = {500};
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({})), UploadResult::Status(500));
  // No status and an error kind: the request got no HTTP answer at all.
  sSendOutcome = {std::nullopt, CulvaneErrorKind::NetworkError};
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({})), UploadResult::Recoverable());

  PingUploadRequest bad = Ping({});
  // ParseUrl refuses this text for its missing scheme, so Send is not reached and the failure is
  // final.
  bad.url = "not a url";
  sCalls.clear();
  EXPECT_EQ(CulvaneUploader().upload_ping(std::move(bad)), UploadResult::Unrecoverable());
  EXPECT_TRUE(sCalls.empty());

  // With a test port set, the ping would go direct in spite of its "ohttp" capability. Port 0 and
  // the debug tag lead it to the oblivious path.
  SetPort(0);
  sOhttpOutcome = {OhttpOutcome::Kind::LibraryError, {}, CulvaneErrorKind::OhttpConfigFetchFailed};
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({"ohttp"}, {kDebugTag})),
            UploadResult::Recoverable());
  sOhttpOutcome = {OhttpOutcome::Kind::OtherFailure};
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({"ohttp"}, {kDebugTag})),
            UploadResult::Unrecoverable());
}

// Needs no fixture: the mapping and the name check are called directly and no ping is uploaded.
TEST(CulvaneUploaderErrorsTest, EveryErrorKindHasItsResult) {
  const std::pair<CulvaneErrorKind, UploadResult> table[] = {
      {CulvaneErrorKind::RequestHeaderError, UploadResult::Recoverable()},
      {CulvaneErrorKind::BackendError, UploadResult::Recoverable()},
      {CulvaneErrorKind::NetworkError, UploadResult::Recoverable()},
      {CulvaneErrorKind::BackendAlreadyInitialized, UploadResult::Unrecoverable()},
      {CulvaneErrorKind::BackendNotInitialized, UploadResult::Recoverable()},
      {CulvaneErrorKind::SetBackendError, UploadResult::Recoverable()},
      {CulvaneErrorKind::UrlError, UploadResult::Unrecoverable()},
      {CulvaneErrorKind::NonTlsUrl, UploadResult::Unrecoverable()},
      {CulvaneErrorKind::OhttpChannelNotConfigured, UploadResult::Unrecoverable()},
      {CulvaneErrorKind::OhttpConfigFetchFailed, UploadResult::Recoverable()},
      {CulvaneErrorKind::OhttpRequestError, UploadResult::Recoverable()},
      {CulvaneErrorKind::OhttpResponseError, UploadResult::Recoverable()},
      {CulvaneErrorKind::OhttpNotSupported, UploadResult::Unrecoverable()},
  };
  for (const auto& [kind, result] : table) {
    EXPECT_EQ(ResultForError(kind), result) << int(kind);
  }
  // Validation also hands back the lower-case name. Only the letters change; digits and the
  // permitted punctuation stay as they are.
  std::string lower;
  EXPECT_TRUE(CulvaneRequest::validate_header_name("X-Debug_ID.1~`|", &lower));
  EXPECT_EQ(lower, "x-debug_id.1~`|");
  // The expectation is true for the empty name alone. The other names hold a space, a colon, a
  // quote, a non-ASCII byte or parentheses and are refused.
  for (const char* name : {"", "a b", "a:b", "a\"b", "caf\xC3\xA9", "(x)"}) {
    EXPECT_EQ(CulvaneRequest::validate_header_name(name, &lower), std::string(name).empty())
        << name;
  }
  EXPECT_STREQ(CulvaneUploader::DebugDescription(), "CulvaneUploader");
}

// Ending the override early brings back the hooks that were there before it. With those, a direct
// upload may be retried while an oblivious one fails for good.
TEST_F(CulvaneUploaderTest, WithoutTheLibraryTheSdkRetries) {
  mOverride.reset();
  SetPort(5000);
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({})), UploadResult::Recoverable());
  SetPort(0);
  EXPECT_EQ(CulvaneUploader().upload_ping(Ping({"ohttp"}, {kDebugTag})),
            UploadResult::Unrecoverable());
}

using CulvaneUploaderDeathTest = CulvaneUploaderTest;
// The name contains a space, so it fails validation, and a bad name ends the process where a bad
// value only fails the upload. The pattern escapes the parentheses because EXPECT_DEATH takes a
// regular expression.
TEST_F(CulvaneUploaderDeathTest, AnIllegalHeaderNameStops) {
  SetPort(5000);
  EXPECT_DEATH((void)CulvaneUploader().upload_ping(Ping({}, {{"bad name", "v"}})),
               "Illegal locally specified header RequestHeaderError\\(bad name\\)");
}

TEST_F(CulvaneUploaderTest, TheUploaderLogsWhatItDoes) {
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X
  // characters.
  char pattern[] = "/tmp/culvane_log.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = std::string(pattern) + "/log";
  halvane::LogModuleManager::SetLogFilePath(base.c_str());
  halvane::LogModuleManager::SetIsSync(true);
  halvane::LogModuleManager::GetModule("murkel::net::uploader")->SetLevel(halvane::LogLevel::Info);
  (void)CulvaneUploader().upload_ping(Ping({}));
  SetPort(5000);
  (void)CulvaneUploader().upload_ping(Ping({}));
  // Level and log file are process-wide; they are put back before the file is read so that later
  // tests do not write into it.
  halvane::LogModuleManager::GetModule("murkel::net::uploader")
      ->SetLevel(halvane::LogLevel::Disabled);
  halvane::LogModuleManager::SetLogFilePath("");
  std::ifstream in(base + ".hlv_log");
  // The log may carry the suffix or the bare name, so the second is tried when the first does not
  // open.
  if (!in) in.open(base);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  const size_t faking = log.find("I/murkel::net::uploader Murkel Ping uploader faking success");
  const size_t uploading = log.find(
      "I/murkel::net::uploader Murkel culvane uploader uploading to Url { "
      "https://incoming.example/submit/ping }");
  EXPECT_NE(faking, std::string::npos) << log;
  EXPECT_NE(uploading, std::string::npos) << log;
  // The faked ping was uploaded first, with port 0, so its line must stand before that of the real
  // one.
  EXPECT_LT(faking, uploading);
  // Whichever of the two names does not exist makes its unlink fail harmlessly; the directory has
  // to be empty before rmdir can remove it.
  unlink((base + ".hlv_log").c_str());
  unlink(base.c_str());
  rmdir(pattern);
}

// The upload thread keeps uploading while the main thread advances the shutdown phase: every
// answer is the test port's status until the phase is reached, and Done from then on.
TEST_F(CulvaneUploaderTest, UploadsWhileTheMainThreadAdvancesTheShutdownPhase) {
  EXPECT_EXIT(
      {
        halvane::MarkCurrentThreadAsMain();
        SetPort(5000);
        std::atomic<bool> advanced{false};
        std::atomic<int> wrong{0};
        std::atomic<int> doneAfter{0};
        halvane::testing::TestThread uploader([&] {
          // Twenty Done answers after the advance end the loop, so the check covers repeated
          // uploads and not just the first one after the change.
          while (doneAfter.load() < 20) {
            // Read before the upload starts. If it is true, the phase had been reached by then and
            // Done is the only right answer. If it is false, the phase may change during the
            // upload, so both 200 and Done are accepted.
            const bool wasAdvanced = advanced.load();
            const UploadResult result = CulvaneUploader().upload_ping(Ping({}));
            if (result == UploadResult::Done()) {
              if (wasAdvanced) ++doneAfter;
            } else if (result != UploadResult::Status(200) || wasAdvanced) {
              ++wrong;
            }
          }
        });
        halvane::AppShutdown::AdvanceShutdownPhaseSilently(
            halvane::ShutdownPhase::AppShutdownConfirmed);
        halvane::AppShutdown::AdvanceShutdownPhaseSilently(
            halvane::ShutdownPhase::AppShutdownNetTeardown);
        advanced = true;
        uploader.Join();
        _exit(wrong.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murkel

// The engine loader over real channels: files, archive entries through jar:, resource: (a
// substitution into an archive) and chrome: (a locale registered by a manifest), synchronously
// and through the stream loader, with the one-shot completion in between.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "intl/l10n/L10nEngineLoad.h"
#include "intl/l10n/L10nFileSource.h"
#include "kelcom/base/Seam.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLStatics.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/ResourceProtocolHandler.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

using namespace halvane::l10n;
using halvane::testing::RunEventsUntil;

namespace halvane::l10n::testing {
// Both functions are defined in L10nChromeTestSupport.cpp and declared again here by hand, so a
// change to their parameters there must be repeated here or the link fails.
bool RegisterChromeManifest(const std::string& aPath, const std::string& aManifest);
// Drops the registry singleton first and then the seam overrides that RegisterChromeManifest
// installed, so each registration needs this call after it.
void ReleaseChromeRegistry();
}  // namespace halvane::l10n::testing

namespace {

// Process-wide setup that runs once, before the first test. The calling thread counts as the main
// thread only while the global services start; the mark is taken off again at the end.
class LoadEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::net::InitStandardURLStatics();
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
// Registered by a static initialiser so that it is in place before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoadEnvironment());

// Channels read on a stream-transport pool of the test's own, shut down before the test's
// threads are checked.
RefPtr<halvane::net::bqStreamTransportService> gPool;
// Stands in for the stream transport getter. The temporary RefPtr takes an extra reference and
// forget() passes it to the caller, so gPool keeps its own. Outside SetUp and TearDown gPool is
// null and the caller gets an error.
bqresult TestPool(bqIEventTarget** aResult) {
  if (!gPool) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aResult =
      static_cast<bqIEventTarget*>(RefPtr<halvane::net::bqStreamTransportService>(gPool).forget());
  return BQ_OK;
}

// Gives the same nonexistent archive for every kind asked for, so the tests read only the archive
// they address in full.
bqresult TestArchives(int, bqACString& aURI) {
  aURI.AssignLiteral("jar:file:///C:/nonexistent/omni.ja!/");
  return BQ_OK;
}

// Creates or truncates the file and checks that every byte was written; an empty string gives an
// empty file. A failed ASSERT leaves only this helper, not the SetUp that called it.
void WriteFile(const std::string& aPath, const std::string& aBytes) {
  int fd = open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << aPath;
  ASSERT_EQ(write(fd, aBytes.data(), aBytes.size()), static_cast<ssize_t>(aBytes.size()));
  close(fd);
}

// Takes the length from the std::string instead of searching for a terminator.
bqCString C(const std::string& aText) {
  bqCString out;
  out.AssignChars(aText.data(), aText.size());
  return out;
}

// Counts its completions and keeps what it was given; never adopts the data.
class RecordingObserver final : public bqIStreamLoaderObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStreamComplete(bqIStreamLoader*, bqISupports*, bqresult aStatus, uint32_t aLength,
                            const uint8_t* aData) override {
    ++calls;
    status = aStatus;
    // The data pointer may be null, and then the length is taken as 0 so that assign reads
    // nothing. The copy is needed because returning BQ_OK leaves the buffer with the loader.
    bytes.assign(reinterpret_cast<const char*>(aData), aData ? aLength : 0);
    return BQ_OK;
  }
  int calls = 0;
  bqresult status = BQ_OK;
  std::string bytes;

 private:
  // Private, so that the object is destroyed only through its reference count; hold it in a
  // RefPtr.
  ~RecordingObserver() = default;
};
BQ_IMPL_ISUPPORTS(RecordingObserver, bqIStreamLoaderObserver)

class L10nEngineLoad : public halvane::testing::TasksTest {
 protected:
  // The order matters: the pool is installed before anything loads, the files exist before they
  // are addressed, and the jar factory is in place before the substitution and the manifest, which
  // both use jar: addresses.
  void SetUp() override {
    TasksTest::SetUp();
    gPool = halvane::net::bqStreamTransportService::CreateForTesting();
    // Only one entry of the current services is replaced. The unchanged set was saved in
    // mSavedServices when the fixture was constructed, and TearDown puts it back.
    halvane::StreamServices services = halvane::GetStreamServices();
    services.getStreamTransportService = TestPool;
    halvane::SetStreamServices(services);
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so the
    // pattern has to be a writable string and holds the real directory name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/l10n_load.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    mkdir((mDir + "/ja-JP-mac").c_str(), 0700);
    mkdir((mDir + "/en-US").c_str(), 0700);
    WriteFile(mDir + "/ja-JP-mac/a.ftl", "a = mac\n");
    WriteFile(mDir + "/en-US/empty.ftl", "");
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and cannot
    // continue it.
    WriteFile(mDir + "/en-US/bad.ftl", "a = \xC3\x28\n");
    // The bytes FF and FE never occur in UTF-8, so the load of the archive's bad.ftl has to fail
    // although the entry exists.
    WriteFile(mDir + "/l10n.ja",
              ziptest::Build({ziptest::Entry("localization/en-US/app.ftl", "title = zipped\n", 8),
                              ziptest::Entry("localization/en-US/stored.ftl", "s = stored\n"),
                              ziptest::Entry("localization/en-US/bad.ftl", "\xFF\xFE")})
                  .bytes);
    // Ends in "!/", so an entry path can be appended directly, as in mArchive +
    // "localization/en-US/app.ftl".
    mArchive = "jar:file:///C:" + mDir + "/l10n.ja!/";

    // Starts from the current hooks, so the factories for other schemes stay as they were.
    halvane::net::URIFactoryHooks factories = halvane::net::GetURIFactoryHooks();
    factories.jar = halvane::net::NewJARURI;
    factories.resource = halvane::net::ResourceProtocolHandler::NewURIForFactory;
    mFactories.emplace(factories);
    RefPtr<halvane::net::ResourceProtocolHandler> handler =
        halvane::net::ResourceProtocolHandler::GetSingleton();
    ASSERT_TRUE(handler);
    bqCOMPtr<bqIURI> base;
    ASSERT_EQ(BQ_NewURI(getter_AddRefs(base), C(mArchive + "localization/"), nullptr, nullptr),
              BQ_OK);
    ASSERT_EQ(handler->SetSubstitution(bqDependentCString("l10ntest"), base), BQ_OK);

    RegisterChrome();
  }

  void TearDown() override {
    // The handlers stay: the networking service keeps the ones it was given.
    halvane::l10n::testing::ReleaseChromeRegistry();
    mFactories.reset();
    // The pool is shut down by sending it the shutdown notice directly. This comes before the
    // event loop is drained, so that what its threads post last is still run.
    EXPECT_EQ(gPool->Observe(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
    // Channels whose last reference went on the pool send their members to the main thread.
    while (halvane::ProcessNextEventOn(nullptr, false)) {
    }
    halvane::SetStreamServices(mSavedServices);
    gPool = nullptr;
    // rmdir removes only empty directories, so a file added in SetUp must be added to this list
    // too.
    for (const char* leaf :
         {"ja-JP-mac/a.ftl", "en-US/empty.ftl", "en-US/bad.ftl", "l10n.ja", "chrome.manifest"}) {
      unlink((mDir + "/" + leaf).c_str());
    }
    rmdir((mDir + "/ja-JP-mac").c_str());
    rmdir((mDir + "/en-US").c_str());
    rmdir(mDir.c_str());
    TasksTest::TearDown();
  }

  // The locale of the package "l10ntest" lies in the archive, that of "l10nfiles" beside the
  // manifest.
  void RegisterChrome() {
    std::string manifest = "locale l10ntest en-US " + mArchive +
                           "localization/en-US/\n"
                           "locale l10nfiles en-US en-US/\n";
    // The parser is given the text itself, not this file; the path serves as the location against
    // which relative entries are resolved.
    WriteFile(mDir + "/chrome.manifest", manifest);
    ASSERT_TRUE(
        halvane::l10n::testing::RegisterChromeManifest(mDir + "/chrome.manifest", manifest));
  }

  // An empty optional means that the load must fail, which differs from an empty string, the text
  // of an empty file that loads.
  struct Case {
    std::string address;
    std::optional<std::string> text;
  };
  // Usable only after SetUp has filled mDir and mArchive. The first address names ja-JP-macos
  // while only ja-JP-mac exists on disk, and the text is expected all the same.
  std::vector<Case> Cases() const {
    return {
        {"file:///C:" + mDir + "/ja-JP-macos/a.ftl", "a = mac\n"},
        {"file:///D:" + mDir + "/ja-JP-mac/a.ftl", std::nullopt},  // only drive C exists
        {"file:///C:" + mDir + "/en-US/empty.ftl", ""},
        {"file:///C:" + mDir + "/en-US/bad.ftl", std::nullopt},  // not UTF-8
        {"file:///C:" + mDir + "/en-US/absent.ftl", std::nullopt},
        {mArchive + "localization/en-US/app.ftl", "title = zipped\n"},
        {mArchive + "localization/en-US/stored.ftl", "s = stored\n"},
        {mArchive + "localization/en-US/bad.ftl", std::nullopt},
        {mArchive + "localization/de/app.ftl", std::nullopt},
        {"jar:file:///C:" + mDir + "/absent.ja!/a.ftl", std::nullopt},
        {"resource://l10ntest/en-US/app.ftl", "title = zipped\n"},
        {"resource://l10ntest/en-US/missing.ftl", std::nullopt},
        {"resource://unknown/en-US/app.ftl", std::nullopt},
        {"chrome://l10ntest/locale/app.ftl", "title = zipped\n"},
        {"chrome://l10nfiles/locale/empty.ftl", ""},
        {"chrome://unregistered/locale/app.ftl", std::nullopt},
        {mDir + "/ja-JP-mac/a.ftl", std::nullopt},  // a bare path is no URI
    };
  }

  std::string mDir;
  std::string mArchive;
  // Optional so that SetUp can start the override and TearDown can end it before the fixture is
  // destroyed.
  std::optional<halvane::net::ScopedURIFactoryHooks> mFactories;
  halvane::StreamServices mSavedServices = halvane::GetStreamServices();
  // The content security checks wait for their manager; these loads are the system's own.
  halvane::AutoSeamOverride<halvane::net::RequestHooks> mSecurity{
      halvane::net::RequestSeam(), [] {
        halvane::net::RequestHooks hooks = halvane::net::GetRequestHooks();
        hooks.checkChannelSecurity = [](bqIChannel*, bqIStreamListener*) { return BQ_OK; };
        return hooks;
      }()};
  halvane::AutoSeamOverride<halvane::net::ArchiveProtocolHooks> mArchives{
      halvane::net::ArchiveProtocolSeam(), [] {
        halvane::net::ArchiveProtocolHooks hooks = halvane::net::GetArchiveProtocolHooks();
        hooks.archiveURIString = TestArchives;
        return hooks;
      }()};
};

TEST_F(L10nEngineLoad, SynchronousLoadReadsEveryScheme) {
  for (const Case& c : Cases()) {
    // A marker that no case expects as text: a failed load must leave the output alone, while
    // loading the empty file must clear it.
    std::string text = "untouched";
    bool ok = LoadEngineFile(c.address, text);
    EXPECT_EQ(ok, c.text.has_value()) << c.address;
    EXPECT_EQ(text, c.text.value_or("untouched")) << c.address;
  }
}

TEST_F(L10nEngineLoad, AsynchronousLoadCompletesOnceWithTheSameTexts) {
  for (const Case& c : Cases()) {
    int calls = 0;
    std::optional<std::string> text;
    // The returned handle is kept until the callback has run.
    std::shared_ptr<void> load =
        LoadEngineFileAsync(c.address, [&](std::optional<std::string> aText) {
          ++calls;
          text = std::move(aText);
        });
    ASSERT_TRUE(RunEventsUntil([&] { return calls > 0; }, 30000)) << c.address;
    load = nullptr;
    EXPECT_EQ(text, c.text) << c.address;
    // Runs events a little longer so that a late second callback would be counted.
    halvane::testing::RunEventsFor(5);
    EXPECT_EQ(calls, 1) << c.address;
  }
}

TEST_F(L10nEngineLoad, FlatLoadsCheckTheirArguments) {
  char* data = nullptr;
  uint32_t length = 0;
  for (const char* bad : {"", "no uri at all", "/l10n/en-US/a.ftl"}) {
    EXPECT_EQ(load_localization_file_sync(bqDependentCString(bad), &data, &length),
              BQ_ERROR_INVALID_ARG)
        << bad;
    // A bad address is reported by the return value alone; the observer must not hear of it as
    // well.
    RefPtr<RecordingObserver> observer = new RecordingObserver();
    EXPECT_EQ(load_localization_file_async(bqDependentCString(bad), observer), BQ_ERROR_INVALID_ARG)
        << bad;
    halvane::testing::RunEventsFor(5);
    EXPECT_EQ(observer->calls, 0) << bad;
  }
  // This address is a well-formed URI whose package is not registered, so the error is a missing
  // file and not a bad argument.
  EXPECT_EQ(load_localization_file_sync(bqDependentCString("chrome://unregistered/locale/a.ftl"),
                                        &data, &length),
            BQ_ERROR_FILE_NOT_FOUND);
  const bqCString good = C(mArchive + "localization/en-US/stored.ftl");
  EXPECT_EQ(load_localization_file_sync(good, nullptr, &length), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(load_localization_file_sync(good, &data, nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(load_localization_file_async(good, nullptr), BQ_ERROR_INVALID_ARG);

  // A missing entry fails with the channel's code, which is no argument error.
  bqresult missing =
      load_localization_file_sync(C(mArchive + "localization/en-US/gone.ftl"), &data, &length);
  EXPECT_TRUE(BQ_FAILED(missing));
  EXPECT_NE(missing, BQ_ERROR_INVALID_ARG);

  ASSERT_EQ(load_localization_file_sync(good, &data, &length), BQ_OK);
  EXPECT_EQ(std::string(data, length), "s = stored\n");
  free(data);  // the caller's buffer, from the engine allocator

  RefPtr<RecordingObserver> observer = new RecordingObserver();
  // Starting the load succeeds here, because the address is valid; the missing entry shows only in
  // the status given to the observer.
  ASSERT_EQ(load_localization_file_async(C(mArchive + "localization/en-US/gone.ftl"), observer),
            BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return observer->calls > 0; }, 30000));
  EXPECT_TRUE(BQ_FAILED(observer->status));
  halvane::testing::RunEventsFor(5);
  EXPECT_EQ(observer->calls, 1);
}

TEST_F(L10nEngineLoad, CompletionSendsOnceAndAdoptsOnlyWhatIsAwaited) {
  std::vector<LoadResult> received;
  std::unique_ptr<LoadReceiver> receiver;
  // Create also fills receiver, the awaiting side. While it lives, a completion is passed to the
  // callback.
  RefPtr<LoadCompletion> completion =
      LoadCompletion::Create([&](LoadResult aResult) { received.push_back(aResult); }, receiver);
  bqCOMPtr<bqIStreamLoaderObserver> asObserver;
  EXPECT_EQ(completion->QueryInterface(bqIStreamLoaderObserver::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(asObserver))),
            BQ_OK);
  EXPECT_EQ(asObserver.get(), completion.get());

  // Allocated with malloc because adoption passes ownership on: the adopted-data code tells the
  // loader to keep its hands off, and the test frees the block through the received result.
  char* block = static_cast<char*>(malloc(3));
  memcpy(block, "abc", 3);
  EXPECT_EQ(
      completion->OnStreamComplete(nullptr, nullptr, BQ_OK, 3, reinterpret_cast<uint8_t*>(block)),
      BQ_SUCCESS_ADOPTED_DATA);
  // A second completion changes nothing.
  EXPECT_EQ(completion->OnStreamComplete(nullptr, nullptr, BQ_ERROR_FAILURE, 0, nullptr), BQ_OK);
  ASSERT_EQ(received.size(), 1u);
  const LoadedBytes& bytes = std::get<LoadedBytes>(received[0]);
  EXPECT_EQ(std::string(bytes.data, bytes.length), "abc");
  free(bytes.data);

  // A failure is sent as its code and the data stay with the loader.
  received.clear();
  completion =
      LoadCompletion::Create([&](LoadResult aResult) { received.push_back(aResult); }, receiver);
  // A byte on the stack, which nobody may free, so the completions below must answer BQ_OK and not
  // claim the data.
  uint8_t kept = 0;
  EXPECT_EQ(completion->OnStreamComplete(nullptr, nullptr, BQ_ERROR_FILE_NOT_FOUND, 1, &kept),
            BQ_OK);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(std::get<bqresult>(received[0]), BQ_ERROR_FILE_NOT_FOUND);

  // No longer awaited: the data are left to the loader and nothing is sent.
  received.clear();
  completion =
      LoadCompletion::Create([&](LoadResult aResult) { received.push_back(aResult); }, receiver);
  // Dropping the receiver is what ends the waiting.
  receiver = nullptr;
  EXPECT_EQ(completion->OnStreamComplete(nullptr, nullptr, BQ_OK, 1, &kept), BQ_OK);
  EXPECT_TRUE(received.empty());
  completion = nullptr;
}

// The receiver is still alive when the completion is released without having sent anything, and
// that must end the process with this message. The threadsafe style runs the child by starting the
// test program afresh.
TEST(L10nEngineLoadDeathTest, CompletionReleasedUnsentStopsTheAwaitingLoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::unique_ptr<LoadReceiver> receiver;
        RefPtr<LoadCompletion> completion = LoadCompletion::Create([](LoadResult) {}, receiver);
        completion = nullptr;
      },
      "Failed to receive from observer\\.");
}

TEST_F(L10nEngineLoad, FileSourceFetchesThroughTheEngineLoader) {
  L10nFileSource source("app", "", {"en-US"}, "resource://l10ntest/{locale}/", std::nullopt,
                        EngineLoader());
  const ResourceId app{"app.ftl", ResourceType::Required};
  const ResourceId missing{"missing.ftl", ResourceType::Optional};

  LoadState pending = source.FetchFile("en-US", app);
  ASSERT_EQ(pending.kind, LoadState::Kind::Pending);
  LoadState absent = source.FetchFile("en-US", missing);
  ASSERT_EQ(absent.kind, LoadState::Kind::Pending);
  std::vector<FetchOutcome::Kind> seen;
  // The two fetches may finish in either order, so the outcomes are counted below and not compared
  // by position.
  pending.pending->Await([&](const FetchOutcome& aOutcome) { seen.push_back(aOutcome.kind); });
  absent.pending->Await([&](const FetchOutcome& aOutcome) { seen.push_back(aOutcome.kind); });
  ASSERT_TRUE(RunEventsUntil([&] { return seen.size() == 2; }, 30000));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), FetchOutcome::Kind::Found), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), FetchOutcome::Kind::OptionalMissing), 1);
  EXPECT_EQ(source.HasFileFor("en-US", app), L10nFileSource::HasFile::Yes);
  EXPECT_EQ(source.HasFileFor("en-US", missing), L10nFileSource::HasFile::No);

  // This path has no {locale} part: the chrome registry picks the locale, which the test support
  // fixes to en-US.
  L10nFileSource chrome("chrome", "", {"en-US"}, "chrome://l10ntest/locale/", std::nullopt,
                        EngineLoader());
  FetchOutcome sync = chrome.FetchFileSync("en-US", app);
  ASSERT_EQ(sync.kind, FetchOutcome::Kind::Found);
  // Gives back the reference that came with the found outcome.
  sync.resource->Release();
}

}  // namespace

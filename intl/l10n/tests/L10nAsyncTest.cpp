/*
 * Runs the asynchronous loading and formatting paths and compares them with their synchronous
 * counterparts. Most cases put file texts into an in-memory table, start a request, check that
 * nothing has been answered yet, and then run the event loop until the answer is in. The cases
 * climb from a single file source through registry streams and Localization objects to the flat
 * handle functions, the error reports and a second thread. Several touch state shared by the
 * process or thread, such as preferences, the default registry, the fallback logger and the
 * component manager, and put it back at their end so that later cases start clean.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "intl/l10n/L10nFFI.h"
#include "intl/l10n/L10nRegistryReporting.h"
#include "intl/l10n/Localization.h"
#include "intl/l10n/tests/L10nTestFiles.h"
#include "kelcom/companion/LogBridge.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/services/bqIScriptError.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

using namespace halvane::l10n;
namespace lexwell = halvane::lexwell;
using halvane::testing::RunEventsFor;
using halvane::testing::RunEventsUntil;

namespace {

// Set up once for the whole run, before the first test. Changing the pseudo-localisation
// preference needs the store, and the main-thread mark comes first.
class PrefsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    ASSERT_TRUE(Preferences::InitStaticMembers());
  }
};
// The initialiser runs before main(), so the environment is registered by the time the tests
// start. GoogleTest takes ownership of the object and deletes it.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new PrefsEnvironment());

using halvane::l10n::testing::Files;
using halvane::l10n::testing::Source;

// Sums a bundle up as its first locale and one formatted message, such as "en-US:app en", with "-"
// when the message cannot be formatted. The bundle must have at least one locale.
std::string Describe(const lexwell::LexwellBundle& aBundle, const char* aId) {
  std::string text;
  if (!const_cast<lexwell::LexwellBundle&>(aBundle).FormatMessage(aId, "", nullptr, text,
                                                                  nullptr)) {
    text = "-";
  }
  return aBundle.Locales()[0] + ":" + text;
}

std::vector<std::string> FromIterator(BundleIterator aIt, const char* aId) {
  std::vector<std::string> out;
  while (auto bundle = aIt.Next()) {
    out.push_back(Describe(*bundle, aId));
  }
  return out;
}

// Drains a stream, checking that no answer arrives after the end.
std::vector<std::string> FromStream(std::shared_ptr<BundleStream> aStream, const char* aId) {
  std::vector<std::string> out;
  bool ended = false;
  // A std::function held by reference can call itself, so each answer asks for the next bundle and
  // no two requests overlap. The references to locals hold because the function waits for the end
  // before it returns.
  std::function<void()> ask = [&] {
    aStream->Next([&](std::unique_ptr<lexwell::LexwellBundle> aBundle) {
      if (!aBundle) {
        ended = true;
        return;
      }
      out.push_back(Describe(*aBundle, aId));
      ask();
    });
  };
  ask();
  EXPECT_TRUE(RunEventsUntil([&] { return ended; }));
  return out;
}

class L10nAsync : public halvane::testing::TasksTest {};

bqCString C(const char* aText) {
  bqCString out;
  out.AssignChars(aText);
  return out;
}

// Follows one file through the states of a source's cache: undecided while pending, then present,
// then answered without a load.
TEST_F(L10nAsync, FetchFileCachesItsStates) {
  Files files;
  files.texts["/l/en-US/a.ftl"] = "a = A\n";
  L10nFileSource source("s", "", {"en-US"}, "/l/{locale}/", std::nullopt, files.Loader());
  const ResourceId a{"a.ftl", ResourceType::Required};

  LoadState first = source.FetchFile("en-US", a);
  ASSERT_EQ(first.kind, LoadState::Kind::Pending);
  // Both calls return the same pending object, so everyone who asks for the file waits on one
  // load.
  EXPECT_EQ(source.FetchFile("en-US", a).pending, first.pending);  // one shared load
  EXPECT_EQ(source.HasFileFor("en-US", a), L10nFileSource::HasFile::Undecided);
  // Running the loop without an awaiter shows that asking for a file does not start its load.
  RunEventsFor(20);
  EXPECT_EQ(files.loadsByPath["/l/en-US/a.ftl"], 0);  // nothing runs until awaited

  // A synchronous fetch meanwhile loads on its own and leaves the pending entry alone.
  FetchOutcome sync = source.FetchFileSync("en-US", a);
  ASSERT_EQ(sync.kind, FetchOutcome::Kind::Found);
  // The fetch hands its caller a reference to the resource, which the caller gives back.
  sync.resource->Release();
  // Still undecided: the synchronous result went to its caller and not into the entry that is
  // pending.
  EXPECT_EQ(source.HasFileFor("en-US", a), L10nFileSource::HasFile::Undecided);

  std::vector<FetchOutcome::Kind> seen;
  first.pending->Await([&](const FetchOutcome& aOutcome) { seen.push_back(aOutcome.kind); });
  first.pending->Await([&](const FetchOutcome& aOutcome) { seen.push_back(aOutcome.kind); });
  EXPECT_TRUE(seen.empty());  // answered from the event loop
  ASSERT_TRUE(RunEventsUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<FetchOutcome::Kind>{FetchOutcome::Kind::Found,
                                                   FetchOutcome::Kind::Found}));
  // Two loads in all: the synchronous one above and one for both awaiters together. Without the
  // sharing this would be three.
  EXPECT_EQ(files.loadsByPath["/l/en-US/a.ftl"], 2);
  EXPECT_EQ(source.HasFileFor("en-US", a), L10nFileSource::HasFile::Yes);
  // The finished load is now in the cache, so the state is ready without running the loop, and it
  // carries a reference to release.
  LoadState ready = source.FetchFile("en-US", a);
  ASSERT_EQ(ready.kind, LoadState::Kind::Ready);
  ready.resource->Release();

  // A file found missing is not loaded again; without an index the answer follows the asking
  // id's type.
  LoadState gone = source.FetchFile("en-US", {"gone.ftl", ResourceType::Optional});
  std::optional<FetchOutcome::Kind> goneKind;
  gone.pending->Await([&](const FetchOutcome& aOutcome) { goneKind = aOutcome.kind; });
  ASSERT_TRUE(RunEventsUntil([&] { return goneKind.has_value(); }));
  EXPECT_EQ(goneKind, FetchOutcome::Kind::OptionalMissing);
  // The same cached absence is reported by the type asked for: optional gave OptionalMissing
  // above, required gives RequiredMissing here, and the load count below stays at 1.
  EXPECT_EQ(source.FetchFile("en-US", {"gone.ftl", ResourceType::Required}).kind,
            LoadState::Kind::RequiredMissing);
  EXPECT_EQ(files.loadsByPath["/l/en-US/gone.ftl"], 1);

  // An index or a locale the source lacks answers at once, without a load.
  L10nFileSource indexed("i", "", {"en-US"}, "/l/{locale}/",
                         std::vector<std::string>{"/l/en-US/a.ftl"}, files.Loader());
  EXPECT_EQ(indexed.FetchFile("en-US", {"b.ftl", ResourceType::Required}).kind,
            LoadState::Kind::RequiredMissing);
  // The locale alone decides here: a.ftl is in the index, but the source does not list "de".
  EXPECT_EQ(indexed.FetchFile("de", a).kind, LoadState::Kind::RequiredMissing);
  // count() is used because operator[] would create the entry it is looking for.
  EXPECT_EQ(files.loadsByPath.count("/l/en-US/b.ftl"), 0u);
}

// Produces each case's bundles once through the iterator and once through the stream, and expects
// the same bundles in the same order along with the same error reports.
TEST_F(L10nAsync, StreamMatchesTheIterator) {
  struct Case {
    const char* name;
    std::vector<ResourceId> ids;
    std::vector<std::string> locales;
  };
  // The cases cover the shapes of a solution: several locales, a required file that is nowhere, an
  // optional one that is nowhere, a file found in one source only, two files to combine, and no
  // files.
  const Case cases[] = {
      {"fallback order", {{"main.ftl", ResourceType::Required}}, {"en-US", "de"}},
      {"required nowhere", {{"main.ftl", ResourceType::Required}, {"none.ftl",
                                                                   ResourceType::Required}},
       {"de", "en-US"}},
      {"optional nowhere", {{"main.ftl", ResourceType::Required}, {"none.ftl",
                                                                   ResourceType::Optional}},
       {"de"}},
      {"only in the first group", {{"app-only.ftl", ResourceType::Required}}, {"en-US"}},
      {"two rows", {{"main.ftl", ResourceType::Required}, {"second.ftl", ResourceType::Required}},
       {"en-US"}},
      {"no ids", {}, {"en-US"}},
  };
  // Files and registries are made anew for each case, so no cached file state carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    files.texts["/app/en-US/main.ftl"] = "hello = app en\n";
    files.texts["/app/de/main.ftl"] = "hello = app de\n";
    files.texts["/app/en-US/app-only.ftl"] = "hello = only app\n";
    files.texts["/app/en-US/second.ftl"] = "x = 1\n";
    files.texts["/pack/en-US/main.ftl"] = "hello = pack en\n";
    files.texts["/extra/en-US/main.ftl"] = "hello = extra en\n";
    files.texts["/extra/en-US/second.ftl"] = "x = 2\n";
    std::vector<std::string> syncReports, asyncReports;
    // Each pass gets a registry with its own sources. With shared ones, the synchronous pass would
    // leave files cached, and the stream would no longer have to load them.
    auto make = [&](std::vector<std::string>& aReports) {
      auto registry = L10nRegistry::Create(true);
      // The reporter writes through a reference, so the report vectors are declared before the
      // registries that use them.
      registry->SetReporter([&aReports](const std::string& aText) { aReports.push_back(aText); });
      EXPECT_TRUE(registry->RegisterSources(
          {Source("app", "app", {"en-US", "de"}, "/app/{locale}/", files),
           Source("pack", "app", {"en-US"}, "/pack/{locale}/", files),
           Source("extra", "extra", {"en-US"}, "/extra/{locale}/", files)}));
      return registry;
    };
    std::vector<std::string> expected =
        FromIterator(make(syncReports)->GenerateBundlesSync(c.locales, c.ids), "hello");
    std::vector<std::string> streamed =
        FromStream(make(asyncReports)->GenerateBundles(c.locales, c.ids), "hello");
    EXPECT_EQ(streamed, expected);
    // Reports are compared as lists, so their number and order have to match too.
    EXPECT_EQ(asyncReports, syncReports);
  }
}

// Checks that a stream works on the sources present when it was made, answers queued requests in
// order, and leaves its loads to finish when it is dropped.
TEST_F(L10nAsync, StreamKeepsItsSnapshotAndAnswersInOrder) {
  Files files;
  files.texts["/a/en-US/m.ftl"] = "hello = a\n";
  files.texts["/b/en-US/m.ftl"] = "hello = b\n";
  auto registry = L10nRegistry::Create(false);
  ASSERT_TRUE(registry->RegisterSources({Source("a", "", {"en-US"}, "/a/{locale}/", files)}));
  std::shared_ptr<BundleStream> stream =
      registry->GenerateBundles({"en-US"}, {{"m.ftl", ResourceType::Required}});
  // Registered after the stream was made. If the stream saw it, an answer "en-US:b" would turn up
  // below.
  ASSERT_TRUE(registry->RegisterSources({Source("b", "", {"en-US"}, "/b/{locale}/", files)}));

  // Three requests made before any is answered: in order, then the end, then the end again.
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    stream->Next([&](std::unique_ptr<lexwell::LexwellBundle> aBundle) {
      answers.push_back(aBundle ? Describe(*aBundle, "hello") : "end");
    });
  }
  EXPECT_TRUE(answers.empty());  // the file is still loading
  ASSERT_TRUE(RunEventsUntil([&] { return answers.size() == 3; }));
  // One source gives one bundle; the second request gets the end, and so does the third, since a
  // finished stream goes on answering null.
  EXPECT_EQ(answers, (std::vector<std::string>{"en-US:a", "end", "end"}));

  // A stream dropped with its loads in flight: they finish into the source's cache.
  std::shared_ptr<L10nFileSource> b = registry->GetSource("b");
  {
    std::shared_ptr<BundleStream> dropped =
        registry->GenerateBundles({"en-US"}, {{"m.ftl", ResourceType::Required}});
    // The callback must not run: the stream is released at the end of this block, before the event
    // loop gets a turn.
    dropped->Next([](std::unique_ptr<lexwell::LexwellBundle>) { ADD_FAILURE(); });
  }
  // Source "b" is the one to watch, because the file of "a" was already loaded by the first
  // stream. Its state turns to Yes only if the load went on without the stream.
  ASSERT_TRUE(RunEventsUntil([&] {
    return b->HasFileFor("en-US", {"m.ftl", ResourceType::Required}) ==
           L10nFileSource::HasFile::Yes;
  }));
}

TEST_F(L10nAsync, LocalizationFormatsAsynchronously) {
  Files files;
  // The messages are chosen to take different paths: "both" is found in de at once, "first" needs
  // the fallback to en-US, "novalue" has just an attribute in both, and "attrs" has a value and an
  // attribute.
  files.texts["/a/de/m.ftl"] = "both = de { $x }\nnovalue =\n  .a = A\nattrs = V\n  .t = T { $x }\n";
  files.texts["/a/en-US/m.ftl"] = "first = en first\nboth = en\nnovalue =\n  .a = A\n";
  auto registry = L10nRegistry::Create(false);
  ASSERT_TRUE(registry->RegisterSources({Source("a", "", {"en-US", "de"}, "/a/{locale}/", files)}));
  std::string failure;
  auto l10n = Localization::Create({{"m.ftl", ResourceType::Required}}, false, registry,
                                   std::vector<std::string>{"de", "en-US"}, &failure);
  ASSERT_TRUE(l10n);

  std::optional<std::string> syncValue;
  std::vector<std::string> syncErrors;
  // The object was created asynchronous, so the synchronous calls are refused with their own
  // texts.
  EXPECT_FALSE(l10n->FormatValueSync("first", nullptr, syncValue, syncErrors, &failure));
  EXPECT_EQ(failure, kSyncInAsyncText);

  std::vector<std::optional<std::string>> syncValues;
  // Even an empty key list is refused, because the mode is checked before the keys are looked at.
  EXPECT_FALSE(l10n->FormatValuesSync({}, syncValues, syncErrors, &failure));
  EXPECT_EQ(failure, kValuesSyncInAsyncText);
  std::vector<std::optional<L10nMessage>> syncMessages;
  EXPECT_FALSE(l10n->FormatMessagesSync({}, syncMessages, syncErrors, &failure));
  EXPECT_EQ(failure, kMessagesSyncInAsyncText);

  std::optional<FormattedValue> value;
  // The three calls are made before the loop runs, so their walks share one set of bundles, and
  // each still starts at the de bundle.
  l10n->FormatValue("first", std::nullopt, [&](FormattedValue aOut) { value = std::move(aOut); });
  lexwell::LexwellArgs args;
  args.Set("x", lexwell::LexwellValue::Str("X"));
  std::optional<FormattedValues> values;
  l10n->FormatValues({{"both", args}, {"novalue", {}}, {"nowhere", {}}},
                     [&](FormattedValues aOut) { values = std::move(aOut); });
  std::optional<FormattedMessages> messages;
  l10n->FormatMessages({{"attrs", args}, {"novalue", {}}, {"nowhere", {}}},
                       [&](FormattedMessages aOut) { messages = std::move(aOut); });
  EXPECT_FALSE(value || values || messages);  // never from inside the call
  ASSERT_TRUE(RunEventsUntil([&] { return value && values && messages; }));

  EXPECT_EQ(value->value, "en first");
  EXPECT_EQ(value->errors,
            (std::vector<std::string>{"[lexwell] Missing message in locale de: first"}));

  // "both" takes the de text and en-US is not used for it. The other two keys have no value
  // anywhere but keep their places in the result.
  EXPECT_EQ(values->values,
            (std::vector<std::optional<std::string>>{"de X", std::nullopt, std::nullopt}));
  // The errors follow the walk: for each bundle the unresolved keys in key order, then the closing
  // errors without a locale. "novalue" closes as a missing value because it was seen, "nowhere" as
  // a missing message.
  EXPECT_EQ(values->errors, (std::vector<std::string>{
                                "[lexwell] Message has no value in locale de: novalue",
                                "[lexwell] Missing message in locale de: nowhere",
                                "[lexwell] Message has no value in locale en-US: novalue",
                                "[lexwell] Missing message in locale en-US: nowhere",
                                "[lexwell] Couldn't find a message with value: novalue",
                                "[lexwell] Couldn't find a message: nowhere"}));

  ASSERT_EQ(messages->messages.size(), 3u);
  ASSERT_TRUE(messages->messages[0]);
  EXPECT_EQ(messages->messages[0]->value, "V");
  EXPECT_EQ(messages->messages[0]->attributes,
            (std::vector<std::pair<std::string, std::string>>{{"t", "T X"}}));
  ASSERT_TRUE(messages->messages[1]);  // a message with only attributes is found
  EXPECT_FALSE(messages->messages[1]->value);
  EXPECT_FALSE(messages->messages[2]);
  // "novalue" leaves no error here: the de bundle has the message, and for messages that is
  // enough.
  EXPECT_EQ(messages->errors, (std::vector<std::string>{
                                  "[lexwell] Missing message in locale de: nowhere",
                                  "[lexwell] Missing message in locale en-US: nowhere",
                                  "[lexwell] Couldn't find a message: nowhere"}));

  // A call running when the resources change finishes with the bundles it started with.
  files.texts["/a/en-US/n.ftl"] = "first = from n\n";
  files.texts["/a/de/n.ftl"] = "first = aus n\n";
  std::optional<FormattedValue> before, after;
  l10n->FormatValue("first", std::nullopt, [&](FormattedValue aOut) { before = std::move(aOut); });
  // Comes after the first call took its bundles and before its task runs, which is the order that
  // shows whether the call keeps its own set.
  l10n->AddResourceIds({{"n.ftl", ResourceType::Required}});
  RefPtr<FormatValuePromise> promise = l10n->FormatValueAsync("first", std::nullopt);
  promise->Then(
      BQ_GetCurrentThread(), __func__,
      [&](FormattedValue aOut) { after = std::move(aOut); }, [](bqresult) { ADD_FAILURE(); });
  ASSERT_TRUE(RunEventsUntil([&] { return before && after; }));
  // The first call walked the old chain, where de lacks "first", and fell back to en-US. The
  // second got a new chain in which n.ftl supplies "first" in de, so it stops at the first bundle.
  EXPECT_EQ(before->value, "en first");
  EXPECT_EQ(after->value, "aus n");
}

// Compares two otherwise equal objects, one following preference changes and one not, to show that
// the following one alone rebuilds its bundles.
TEST_F(L10nAsync, FollowingObjectsDropTheirBundlesOnPseudoChanges) {
  Files files;
  files.texts["/a/en-US/m.ftl"] = "hello = Save\n";
  auto registry = L10nRegistry::Create(false);
  ASSERT_TRUE(registry->RegisterSources({Source("a", "", {"en-US"}, "/a/{locale}/", files)}));
  auto make = [&] {
    return Localization::Create({{"m.ftl", ResourceType::Required}}, true, registry,
                                std::vector<std::string>{"en-US"}, nullptr);
  };
  auto following = make();
  following->FollowLocaleChanges();
  auto fixed = make();
  auto format = [](Localization& aL10n) {
    std::optional<std::string> value;
    std::vector<std::string> errors;
    EXPECT_TRUE(aL10n.FormatValueSync("hello", nullptr, value, errors));
    return value.value_or("");
  };
  // Formatting once builds and caches the bundles of both objects before the preference changes;
  // otherwise the second object would build its first set with the new setting.
  EXPECT_EQ(format(*following), "Save");
  EXPECT_EQ(format(*fixed), "Save");
  ASSERT_EQ(Preferences::SetCStringValue("intl.l10n.pseudo", bqCString("accented")), BQ_OK);
  // The change dropped the cached set, so this call builds a new one and the text comes out
  // accented and in brackets.
  EXPECT_EQ(format(*following), "[\u015Eaa\u1E7Dee]");
  EXPECT_EQ(format(*fixed), "Save");  // still the bundle built before the change
  ASSERT_EQ(Preferences::ClearUser("intl.l10n.pseudo"), BQ_OK);
  // Clearing the preference is a change as well, so the bundles are dropped again and the plain
  // text returns.
  EXPECT_EQ(format(*following), "Save");
  following.reset();  // unregisters: a later change must not reach it
  ASSERT_EQ(Preferences::SetCStringValue("intl.l10n.pseudo", bqCString("bidi")), BQ_OK);
  // Cleared again so that later tests are not formatted with pseudo-localisation.
  ASSERT_EQ(Preferences::ClearUser("intl.l10n.pseudo"), BQ_OK);
}

TEST_F(L10nAsync, EngineObjectsUseTheDefaultRegistryAndTheAppLocales) {
  Files files;
  files.texts["/app/en-US/m.ftl"] = "hello = app\n";
  std::shared_ptr<L10nRegistry> registry = L10nRegistry::GetDefault();
  // The default registry outlives a single test, so it is emptied before use and again at the end.
  ASSERT_TRUE(registry->ClearSources());
  ASSERT_TRUE(registry->RegisterSources({Source("app", "", {"en-US"}, "/app/{locale}/", files)}));
  // The path is given as a plain string and must come back as a required resource, as checked
  // below.
  std::unique_ptr<Localization> l10n = Localization::CreateForResources({"m.ftl"}, true);
  ASSERT_EQ(l10n->ResourceIds().size(), 1u);
  EXPECT_EQ(l10n->ResourceIds()[0].type, ResourceType::Required);
  std::optional<std::string> value;
  std::vector<std::string> errors;
  ASSERT_TRUE(l10n->FormatValueSync("hello", nullptr, value, errors));
  EXPECT_EQ(value, "app");  // the application's locales end in en-US
  ASSERT_TRUE(registry->ClearSources());
}

// Records the callbacks of the flat functions.
struct Answers {
  std::vector<std::string> seen;
};

// The bundle belongs to the callback, which destroys it after taking its text. Null marks the end
// of the bundles.
void OnBundle(void* aPromise, lexwell::LexwellBundle* aBundle) {
  auto* answers = static_cast<Answers*>(aPromise);
  answers->seen.push_back(aBundle ? Describe(*aBundle, "hello") : "null");
  if (aBundle) {
    lexwell::lexwell_bundle_destroy(aBundle);
  }
}

void OnResource(void* aPromise, lexwell::LexwellResource* aResource) {
  static_cast<Answers*>(aPromise)->seen.push_back(aResource ? "resource" : "null");
}

// A void string means there was no value, unlike an empty one. The errors are added after the
// value, so one call may leave several entries.
void OnValue(void* aPromise, const bqCString* aValue, const bqTArray<bqCString>* aErrors) {
  auto* answers = static_cast<Answers*>(aPromise);
  answers->seen.push_back(aValue->IsVoid() ? "void" : std::string(aValue->get()));
  for (const bqCString& e : *aErrors) {
    answers->seen.push_back(e.get());
  }
}

// Goes through the handle-based functions, checking their status codes, who owns what, and when
// callbacks run.
TEST_F(L10nAsync, FlatFunctions) {
  // Constructor statuses, in the order they are checked.
  struct Case {
    const char* name;
    const char* prePath;
    std::vector<const char*> locales;
    int32_t status;
  };
  // The first case has both an empty name and an empty path and gets 1, which shows that the name
  // is checked first. A valid name with an empty path gives 2, and an unparsable locale gives 4.
  // An empty locale list is accepted.
  const Case cases[] = {
      {"", "", {"en-US"}, 1},       {"n", "", {"en-US"}, 2},          {"n", "/p/", {"x!"}, 4},
      {"n", "/p/", {"ja-JP-mac"}, 0}, {"n", "/p/", {}, 0},
  };
  for (const Case& c : cases) {
    bqTArray<bqCString> locales;
    for (const char* l : c.locales) {
      locales.AppendElement(C(l));
    }
    // Starts at a value that none of the cases expects, so a constructor that did not write the
    // status would be noticed.
    int32_t status = -1;
    L10nFileSourceHandle* s =
        l10nfilesource_new(C(c.name), C(""), locales, C(c.prePath), false, &status);
    EXPECT_EQ(status, c.status) << c.name << " " << c.prePath;
    EXPECT_EQ(s != nullptr, c.status == 0);
    if (s) {
      bqTArray<bqCString> got;
      l10nfilesource_get_locales(s, got);
      if (!c.locales.empty()) {
        // The locale comes back in its parsed form, so "ja-JP-mac" reads "ja-JP-macos".
        EXPECT_STREQ(got[0].get(), "ja-JP-macos");
      }
      l10nfilesource_release(s);
    }
  }

  bqTArray<bqCString> locales;
  locales.AppendElement(C("en-US"));
  bqTArray<L10nFileSourceMockFile> mockFiles;
  mockFiles.AppendElement(L10nFileSourceMockFile{C("/m/en-US/a.ftl"), C("hello = mock\n")});
  int32_t status = -1;
  L10nFileSourceHandle* source =
      l10nfilesource_new_mock(C("mock"), C(""), locales, C("/m/{locale}/"), mockFiles, &status);
  ASSERT_EQ(status, 0);

  Answers fetched;
  // An empty path gives status 3 and no callback; the check for an empty list below covers this
  // call and the next one.
  l10nfilesource_fetch_file(source, C("en-US"), C(""), &fetched, OnResource, &status);
  EXPECT_EQ(status, 3);
  l10nfilesource_fetch_file(source, C("en-US"), C("a.ftl"), &fetched, OnResource, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fetched.seen.empty());
  ASSERT_TRUE(RunEventsUntil([&] { return fetched.seen.size() == 1; }));
  l10nfilesource_fetch_file(source, C("en-US"), C("a.ftl"), &fetched, OnResource, &status);
  EXPECT_EQ(fetched.seen, (std::vector<std::string>{"resource", "resource"}));  // cached: at once
  bool present = false;
  EXPECT_TRUE(l10nfilesource_has_file(source, C("en-US"), C("a.ftl"), &status, &present));
  EXPECT_TRUE(present);
  EXPECT_FALSE(l10nfilesource_has_file(source, C("en-US"), C("b.ftl"), &status, &present));

  L10nRegistryHandle* registry = l10nregistry_new(0);
  EXPECT_FALSE(l10nregistry_has_source(registry, C(""), &status));
  EXPECT_EQ(status, 1);
  bqTArray<L10nFileSourceHandle*> sources;
  sources.AppendElement(source);
  l10nregistry_register_sources(registry, sources);
  l10nfilesource_release(source);  // the registry holds its own copy
  EXPECT_TRUE(l10nregistry_has_source(registry, C("mock"), &status));
  // A null list of names is ignored even with a count of 3, so the source is still there
  // afterwards.
  l10nregistry_remove_sources(registry, nullptr, 3);
  EXPECT_TRUE(l10nregistry_has_source(registry, C("mock"), &status));

  // The same path appears twice with different types. It is stored once, which the removals at the
  // end of this test rely on.
  LocalizationResourceId ids[] = {{C("a.ftl"), 1}, {C("a.ftl"), 0}};
  bqCString badLocale = C("ja-JP-mac");
  // The registry function refuses "ja-JP-mac" with status 2, although the source constructor above
  // accepted and converted it.
  EXPECT_FALSE(l10nregistry_generate_bundles_sync(registry, &badLocale, 1, ids, 2, &status));
  EXPECT_EQ(status, 2);
  bqCString enUS = C("en-US");
  LexwellBundleAsyncIteratorHandle* it =
      l10nregistry_generate_bundles(registry, &enUS, 1, ids, 2, &status);
  ASSERT_EQ(status, 0);
  Answers bundles;
  lexwell_bundle_async_iterator_next(it, &bundles, OnBundle);
  lexwell_bundle_async_iterator_next(it, &bundles, OnBundle);
  lexwell_bundle_async_iterator_destroy(it);  // the queued requests are still answered
  ASSERT_TRUE(RunEventsUntil([&] { return bundles.seen.size() == 2; }));
  EXPECT_EQ(bundles.seen, (std::vector<std::string>{"en-US:mock", "null"}));

  // An explicit empty locale list does not fall back to the application's locales.
  LocalizationRc* l10n = nullptr;
  // The count of 0 is what makes the list empty; the pointer itself is valid. With no locale there
  // is no bundle, so the one error below is the closing one without a locale.
  ASSERT_TRUE(localization_rc_new_with_locales(ids, 1, true, registry, &enUS, 0, &l10n));
  bqCString none;
  bqTArray<bqCString> noneErrors;
  ASSERT_TRUE(localization_rc_format_value_sync(l10n, C("hello"), nullptr, none, noneErrors));
  EXPECT_TRUE(none.IsVoid());
  ASSERT_EQ(noneErrors.Length(), 1u);
  EXPECT_STREQ(noneErrors[0].get(), "[lexwell] Couldn't find a message: hello");
  localization_rc_release(l10n);
  // Set back to null so that the check after the refused constructor shows that nothing was
  // stored.
  l10n = nullptr;

  bqCString notALocale = C("not a locale!");
  EXPECT_FALSE(localization_rc_new_with_locales(ids, 1, true, registry, &notALocale, 1, &l10n));
  EXPECT_EQ(l10n, nullptr);
  ASSERT_TRUE(localization_rc_new_with_locales(ids, 2, true, registry, &enUS, 1, &l10n));
  bqCString value;
  bqTArray<bqCString> errors;
  ASSERT_TRUE(localization_rc_format_value_sync(l10n, C("missing"), nullptr, value, errors));
  EXPECT_TRUE(value.IsVoid());
  // One bundle was searched this time, so there are two errors: the one for en-US and the closing
  // one without a locale.
  ASSERT_EQ(errors.Length(), 2u);
  EXPECT_STREQ(errors[0].get(), "[lexwell] Missing message in locale en-US: missing");

  // Replaces the bundles built by the synchronous call above, so the same object now refuses that
  // call and answers through the callback.
  localization_rc_set_async(l10n);
  EXPECT_FALSE(localization_rc_format_value_sync(l10n, C("hello"), nullptr, value, errors));
  Answers formatted;
  localization_rc_format_value(l10n, C("hello"), nullptr, &formatted, OnValue);
  // Taking and giving back a second reference while the answer is due must leave the object alive
  // on the first one.
  localization_rc_add_ref(l10n);
  localization_rc_release(l10n);
  ASSERT_TRUE(RunEventsUntil([&] { return !formatted.seen.empty(); }));
  EXPECT_EQ(formatted.seen, (std::vector<std::string>{"mock"}));
  // An unknown path removes nothing and reports the one id left. The next call removes a.ftl by
  // its path, although the type it passes is not the first one given.
  EXPECT_EQ(localization_rc_remove_resource_id(l10n, {C("nothing.ftl"), 1}), 1u);
  EXPECT_EQ(localization_rc_remove_resource_id(l10n, {C("a.ftl"), 0}), 0u);
  localization_rc_release(l10n);
  l10nregistry_release(registry);
}

// Checks the reports as they appear in the log of a process without a console service.
TEST_F(L10nAsync, SetupErrorsAreLoggedAndReachForTheConsole) {
  halvane::companion::ConfigureFallbackLogger("all:2");
  ::testing::internal::CaptureStderr();
  auto registry = L10nRegistry::Create(std::nullopt);
  Files files;
  // Updating fails because no source named "app" was registered, and this produces the setup error
  // looked for below.
  EXPECT_FALSE(registry->UpdateSources({Source("app", "", {"en-US"}, "/a/", files)}));
  // A source made through the flat functions reports the syntax errors of what it parses.
  bqTArray<bqCString> locales;
  locales.AppendElement(C("en-US"));
  bqTArray<L10nFileSourceMockFile> mockFiles;
  mockFiles.AppendElement(
      L10nFileSourceMockFile{C("/l10n/en-US/a.ftl"), C("a = A\nb = B\n!bad\n")});
  int32_t status = -1;
  L10nFileSourceHandle* source = l10nfilesource_new_mock(C("m"), C(""), locales,
                                                         C("/l10n/{locale}/"), mockFiles, &status);
  ASSERT_TRUE(source);
  lexwell::LexwellResource* resource =
      l10nfilesource_fetch_file_sync(source, C("en-US"), C("a.ftl"), &status);
  ASSERT_TRUE(resource);  // syntax errors do not make a file missing
  lexwell::lexwell_resource_release(resource);
  l10nfilesource_release(source);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The logger is put back before the checks, so a failing one does not leave it switched on.
  halvane::companion::ConfigureFallbackLogger(nullptr);
  EXPECT_NE(log.find("L10nRegistry setup error: Cannot find a source with a name app."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("L10nRegistry error: Lexwell Error in /l10n/en-US/a.ftl[line: 3, col: 1]: "
                     "Parser error: "),
            std::string::npos)
      << log;
  // No console service in this process: the report says so and goes no further.
  EXPECT_NE(log.find("Error while reporting an error: BQ_ERROR_NOT_AVAILABLE"), std::string::npos)
      << log;
}

// With the component model running, each report is a script error of the console in the
// category "l10n", from chrome code, located where the file has its fault.
TEST_F(L10nAsync, RegistryErrorsReachTheConsoleAsScriptErrors) {
  // Starting the component manager makes the console service available, which the test before this
  // one does without.
  ASSERT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
  halvane::companion::ConfigureFallbackLogger("all:2");
  ::testing::internal::CaptureStderr();
  auto registry = L10nRegistry::Create(std::nullopt);
  Files files;
  EXPECT_FALSE(registry->UpdateSources({Source("app", "", {"en-US"}, "/a/", files)}));
  bqTArray<bqCString> locales;
  locales.AppendElement(C("en-US"));
  bqTArray<L10nFileSourceMockFile> mockFiles;
  mockFiles.AppendElement(
      L10nFileSourceMockFile{C("/l10n/en-US/a.ftl"), C("a = A\nb = B\n!bad\n")});
  int32_t status = -1;
  L10nFileSourceHandle* source =
      l10nfilesource_new_mock(C("m"), C(""), locales, C("/l10n/{locale}/"), mockFiles, &status);
  ASSERT_TRUE(source);
  lexwell::LexwellResource* resource =
      l10nfilesource_fetch_file_sync(source, C("en-US"), C("a.ftl"), &status);
  ASSERT_TRUE(resource);
  lexwell::lexwell_resource_release(resource);
  l10nfilesource_release(source);
  // Built by hand, since no load in this test reports a missing file. It supplies the case that is
  // expected as a warning, not an error.
  RegistryError missing;
  missing.kind = RegistryError::Kind::ResourceMissing;
  missing.locale = "de";
  missing.path = "b.ftl";
  ReportRegistryErrors({missing});
  std::string log = ::testing::internal::GetCapturedStderr();
  halvane::companion::ConfigureFallbackLogger(nullptr);
  EXPECT_EQ(log.find("Error while reporting an error"), std::string::npos) << log;

  // A plain copy of the fields to check, so that the script error objects need not be queried
  // again.
  struct Seen {
    std::string message, sourceName, category;
    uint32_t line, column, flags;
    bool chrome, privateWindow;
  };
  std::vector<Seen> seen;
  bqCOMPtr<bqIConsoleService> console = halvane::services::GetConsoleService();
  ASSERT_TRUE(console);
  bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
  ASSERT_EQ(console->GetMessageArray(&messages), BQ_OK);
  // Console texts are UTF-16 and are converted to UTF-8 for comparison with the literals.
  auto narrow = [](const bqAString& aText) {
    bqCString out;
    AppendUtf16AsUtf8(out, aText.Data(), aText.Length(), 0);
    return std::string(out.BeginReading(), out.Length());
  };
  for (const bqCOMPtr<bqIConsoleMessage>& message : messages) {
    bqCOMPtr<bqIScriptError> error;
    // Every message has to be a script error; a plain console message would stop the test here.
    ASSERT_EQ(CallQueryInterface(message.get(), getter_AddRefs(error)), BQ_OK);
    Seen entry{};
    bqString text;
    bqCString category;
    ASSERT_EQ(error->GetErrorMessage(text), BQ_OK);
    entry.message = narrow(text);
    ASSERT_EQ(error->GetSourceName(text), BQ_OK);
    entry.sourceName = narrow(text);
    ASSERT_EQ(error->GetCategory(category), BQ_OK);
    entry.category.assign(category.BeginReading(), category.Length());
    ASSERT_EQ(error->GetLineNumber(&entry.line), BQ_OK);
    ASSERT_EQ(error->GetColumnNumber(&entry.column), BQ_OK);
    ASSERT_EQ(error->GetFlags(&entry.flags), BQ_OK);
    ASSERT_EQ(error->GetIsFromChromeContext(&entry.chrome), BQ_OK);
    ASSERT_EQ(error->GetIsFromPrivateWindow(&entry.privateWindow), BQ_OK);
    seen.push_back(entry);
  }
  // The three reports in the order they were made: the failed update, the syntax error and the
  // missing file.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "Cannot find a source with a name app.");
  EXPECT_EQ(seen[0].sourceName, "");
  EXPECT_EQ(seen[0].flags, bqIScriptError::errorFlag);
  // Searching backwards from position 0 finds the text only at the start, so this checks the
  // prefix and leaves the rest of the parser's wording open.
  EXPECT_EQ(seen[1].message.rfind("Parser error: ", 0), 0u) << seen[1].message;
  EXPECT_EQ(seen[1].sourceName, "/l10n/en-US/a.ftl");
  EXPECT_EQ(seen[1].line, 3u);
  EXPECT_EQ(seen[1].column, 1u);
  EXPECT_EQ(seen[1].flags, bqIScriptError::errorFlag);
  EXPECT_EQ(seen[2].message, "Missing resource in locale de: b.ftl");
  EXPECT_EQ(seen[2].flags, bqIScriptError::warningFlag);
  for (const Seen& entry : seen) {
    EXPECT_EQ(entry.category, "l10n");
    EXPECT_TRUE(entry.chrome);
    EXPECT_FALSE(entry.privateWindow);
  }
  bqString shown;
  ASSERT_EQ(messages[2]->GetMessage(shown), BQ_OK);
  EXPECT_EQ(narrow(shown), "[JavaScript Warning: \"Missing resource in locale de: b.ftl\"]");

  // The console and its messages are released and pending events run before the component manager
  // shuts down, so that nothing here still holds its objects afterwards.
  console = nullptr;
  messages.Clear();
  halvane::ProcessPendingMainThreadEvents();
  bqComponentManager::ShutdownGlobal();
  // Shutting down leaves marks on the process. The flag and the console service are reset so that
  // later tests can use services again.
  halvane::components::SetKelcomShuttingDown(false);
  halvane::services::detail::ResetConsoleServiceForTesting();
}

// Each thread formats through its own default registry, and its asynchronous answers come back
// to it.
TEST_F(L10nAsync, WorkerThreadFormatsBesideTheMainThread) {
  // Runs on both threads with the same source name, path and message id. If the threads shared a
  // registry, one would get the other's text.
  auto format = [](const std::string& aText, std::atomic<bool>& aOnThread) {
    std::shared_ptr<L10nRegistry> registry = L10nRegistry::GetDefault();
    EXPECT_TRUE(registry->ClearSources());
    EXPECT_TRUE(registry->RegisterSources({std::make_shared<L10nFileSource>(
        "app", "", std::vector<std::string>{"en-US"}, "/x/", std::nullopt,
        [aText](const std::string&, std::string& aOut) {
          // The loader has its own copy of the text, because the source keeps the loader after
          // this function has returned.
          aOut = aText;
          return true;
        })}));
    // The null registry selects the default one of the calling thread, which was filled just
    // above.
    auto l10n = Localization::Create({{"a.ftl", ResourceType::Required}}, false, nullptr,
                                     std::vector<std::string>{"en-US"}, nullptr);
    halvane::bqThread* self = BQ_GetCurrentThread();
    std::string out;
    bool done = false;
    l10n->FormatValue("hello", std::nullopt, [&](FormattedValue aValue) {
      // Compares the thread that runs the callback with the one that made the call.
      aOnThread = BQ_GetCurrentThread() == self;
      out = aValue.value.value_or("");
      done = true;
    });
    EXPECT_TRUE(RunEventsUntil([&] { return done; }));
    return out;
  };
  std::atomic<bool> workerOnThread{false}, mainOnThread{false};
  std::string workerText;
  std::atomic<bool> workerDone{false};
  bqCOMPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("L10n Worker"), getter_AddRefs(worker)), BQ_OK);
  ASSERT_EQ(worker->Dispatch(halvane::NewRunnableFunction("format", [&] {
                               workerText = format("hello = worker\n", workerOnThread);
                               // Written after the text. Once the main thread reads true, the
                               // atomic store guarantees that it also sees workerText complete.
                               workerDone = true;
                             }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // Formats here without waiting for the worker, so the two may overlap.
  std::string mainText = format("hello = main\n", mainOnThread);
  ASSERT_TRUE(RunEventsUntil([&] { return workerDone.load(); }));
  // The worker's task refers to locals of this test, so the thread is shut down before they go out
  // of scope.
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_EQ(mainText, "main");
  EXPECT_EQ(workerText, "worker");
  EXPECT_TRUE(mainOnThread);
  EXPECT_TRUE(workerOnThread);
}

}  // namespace

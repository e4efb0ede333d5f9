/*
 * Exercises the localisation code from the bottom up: a single source with its loader, the
 * registry that builds bundles from sources, message lookup with locale fallback, and last the
 * script-facing wrappers. Tests compare whole lists of results and reports, so an extra or
 * misplaced entry fails just as a wrong text does. Loaders made by Files point back into it, so it
 * is declared before a local registry and outlives it. The test that uses the default registry
 * empties it before returning instead, because that registry lives on after the test's locals are
 * gone.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "intl/l10n/LexwellDOM.h"
#include "intl/l10n/Localization.h"
#include "intl/l10n/tests/L10nTestFiles.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/zip/bqZipArchive.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

using namespace halvane::l10n;
using halvane::lexwell::LexwellArgs;
using halvane::lexwell::LexwellValue;

namespace {

class L10nEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The mark applies to the calling thread. GoogleTest runs SetUp on the thread that later runs
    // the tests, so the test bodies count as main-thread code.
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    ASSERT_TRUE(Preferences::InitStaticMembers());
  }
};
// The variable exists for its initializer, which runs before main and so registers the environment
// in time for the first test. GoogleTest takes ownership of the object, so it must not be deleted
// here.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new L10nEnvironment());

using halvane::l10n::testing::Files;
using halvane::l10n::testing::Source;

// Drains the iterator into one "locale:text" entry per bundle, in the order the bundles are
// generated, so a single comparison checks order, number and origin. It stops at the first null
// bundle.
std::vector<std::string> Firsts(BundleIterator aIt, const char* aId) {
  std::vector<std::string> out;
  while (auto bundle = aIt.Next()) {
    std::string text;
    if (!bundle->FormatMessage(aId, "", nullptr, text, nullptr)) {
      // A bundle that cannot format the id still gets an entry, such as "de:-", so the length of
      // the result remains the number of bundles.
      text = "-";
    }
    // Only the first locale is shown, and it is read without a check, so each bundle must have at
    // least one.
    out.push_back(bundle->Locales()[0] + ":" + text);
  }
  return out;
}

TEST(L10nFileSource, PathsAndLocations) {
  Files files;
  L10nFileSource s("app", "", {"en-US"}, "/l/{locale}/x/{locale}/", std::nullopt, files.Loader());
  // Both {locale} placeholders in the path are replaced, not just the first.
  EXPECT_EQ(s.FullPath("en-US", {"b.ftl", ResourceType::Required}), "/l/en-US/x/en-US/b.ftl");
  // The source lists only en-US, so de is ruled out at once. For en-US there is no index and
  // nothing has been fetched yet, so the answer stays open until a load settles it.
  EXPECT_EQ(s.HasFileFor("de", {"b.ftl", ResourceType::Required}), L10nFileSource::HasFile::No);
  EXPECT_EQ(s.HasFileFor("en-US", {"b.ftl", ResourceType::Required}),
            L10nFileSource::HasFile::Undecided);
  EXPECT_EQ(L10nFileSource::ErrorLocation("a\nbc", 3), (std::pair<uint32_t, uint32_t>{2, 2}));
  EXPECT_EQ(L10nFileSource::ErrorLocation("ab\r\ncd", 4), (std::pair<uint32_t, uint32_t>{2, 2}));
  EXPECT_EQ(L10nFileSource::ErrorLocation("a\nb", 50), (std::pair<uint32_t, uint32_t>{3, 1}));

  // A file found missing is not loaded again; a synchronous fetch answers by the asking id's type.
  FetchOutcome first = s.FetchFileSync("en-US", {"gone.ftl", ResourceType::Optional});
  // Same path as the first fetch but asked for as required, so the remembered miss must not carry
  // the earlier outcome kind with it.
  FetchOutcome second = s.FetchFileSync("en-US", {"gone.ftl", ResourceType::Required});
  EXPECT_EQ(first.kind, FetchOutcome::Kind::OptionalMissing);
  EXPECT_EQ(second.kind, FetchOutcome::Kind::RequiredMissing);
  // One load covers both fetches, and it also shows that the HasFileFor calls above loaded
  // nothing.
  EXPECT_EQ(files.loads, 1);

  // An index answers without loading.
  L10nFileSource indexed("i", "", {"en-US"}, "/i/", std::vector<std::string>{"/i/a.ftl"},
                         files.Loader());
  // The index lists only /i/a.ftl, so b.ftl is known to be missing. The load count stays at 1 from
  // the first source, which shares the same Files.
  EXPECT_EQ(indexed.FetchFileSync("en-US", {"b.ftl", ResourceType::Required}).kind,
            FetchOutcome::Kind::RequiredMissing);
  EXPECT_EQ(files.loads, 1);
}

TEST(L10nFileSource, SyntaxErrorsAreReportedWithLocations) {
  Files files;
  files.texts["/a/en-US/a.ftl"] = "ok = 1\n\nbad v\n";
  L10nFileSource s("app", "", {"en-US"}, "/a/{locale}/", std::nullopt, files.Loader());
  std::vector<SourceParseError> seen;
  // Each report replaces the previous one in seen, so the checks below look at the latest report
  // alone.
  s.SetErrorReporter([&](const std::vector<SourceParseError>& aErrors) { seen = aErrors; });
  FetchOutcome got = s.FetchFileSync("en-US", {"a.ftl", ResourceType::Required});
  ASSERT_EQ(got.kind, FetchOutcome::Kind::Found);
  // The fetch hands over a counted reference, which has to be given back here by hand. Found is
  // asserted first because the other outcomes give no resource to release.
  got.resource->Release();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].line, 3u);
  EXPECT_EQ(seen[0].column, 5u);
  EXPECT_EQ(seen[0].text, "Expected a token starting with \"=\"");
}

TEST(L10nRegistry, RegistrationAndSetupErrors) {
  Files files;
  auto registry = L10nRegistry::Create(true);
  std::vector<std::string> reports;
  registry->SetReporter([&](const std::string& aText) { reports.push_back(aText); });
  EXPECT_TRUE(registry->RegisterSources({Source("app", "app", {"en-US", "de"}, "/a/", files),
                                         Source("langpack", "lp", {"fr"}, "/p/", files),
                                         Source("app", "app", {"en-US"}, "/b/", files)}));
  // Sources are grouped by their second string: the two "app" sources share a group and "lp" forms
  // the other. The repeated name "app" is accepted, and both sources are kept.
  ASSERT_EQ(registry->Groups().size(), 2u);
  EXPECT_EQ(registry->Groups()[0].size(), 2u);
  EXPECT_EQ(registry->GetSourceNames(), (std::vector<std::string>{"app", "app", "langpack"}));
  // Each locale appears once, although two sources offer en-US.
  EXPECT_EQ(registry->GetAvailableLocales(), (std::vector<std::string>{"en-US", "de", "fr"}));

  EXPECT_FALSE(registry->UpdateSources({Source("nope", "x", {}, "/", files)}));
  // The list holds this one report only, so registering the duplicate name above was silent.
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "L10nRegistry setup error: Cannot find a source with a name nope."}));
  EXPECT_TRUE(registry->RemoveSources({"langpack"}));
  // Removing the only source of a group removes the group too, rather than leaving an empty one
  // behind.
  EXPECT_EQ(registry->Groups().size(), 1u);
  EXPECT_TRUE(registry->ClearSources());
  EXPECT_FALSE(registry->HasSource("app"));
}

TEST(L10nRegistry, GenerationInFallbackOrder) {
  Files files;
  files.texts["/app/en-US/main.ftl"] = "hello = app en\n";
  files.texts["/app/de/main.ftl"] = "hello = app de\n";
  files.texts["/pack/en-US/main.ftl"] = "hello = pack en\n";
  files.texts["/extra/en-US/main.ftl"] = "hello = extra en\n";
  auto registry = L10nRegistry::Create(true);
  std::vector<std::string> reports;
  registry->SetReporter([&](const std::string& aText) { reports.push_back(aText); });
  ASSERT_TRUE(registry->RegisterSources(
      {Source("app", "app", {"en-US", "de"}, "/app/{locale}/", files),
       Source("pack", "app", {"en-US"}, "/pack/{locale}/", files),
       Source("extra", "extra", {"en-US"}, "/extra/{locale}/", files)}));
  // Later groups first; within a group the latest registered first.
  EXPECT_EQ(Firsts(registry->GenerateBundlesSync({"en-US", "de"},
                                                 {{"main.ftl", ResourceType::Required}}),
                   "hello"),
            (std::vector<std::string>{"en-US:extra en", "en-US:pack en", "en-US:app en",
                                      "de:app de"}));

  // A required resource no source has: nothing for that locale, and one report.
  reports.clear();
  // The app source does have main.ftl for de, but one missing required file is enough to suppress
  // the whole bundle.
  EXPECT_TRUE(Firsts(registry->GenerateBundlesSync({"de"}, {{"main.ftl", ResourceType::Required},
                                                            {"none.ftl", ResourceType::Required}}),
                     "hello")
                  .empty());
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "L10nRegistry error: Missing resource in locale de: none.ftl"}));
  // The same resource optional: the bundles simply lack it. An optional file a source lacks
  // counts as present, so both sources of the group give a choice for that row.
  EXPECT_EQ(Firsts(registry->GenerateBundlesSync({"de"}, {{"main.ftl", ResourceType::Required},
                                                          {"none.ftl", ResourceType::Optional}}),
                   "hello"),
            (std::vector<std::string>{"de:app de", "de:app de"}));
}

TEST(L10nRegistry, ResourceFromAnArchive) {
  // Static storage keeps the bytes in place for the rest of the run, so the pointer given to the
  // handle below stays valid however long the archive is held.
  static const std::string bytes =
      ziptest::Build({ziptest::Entry("l10n/en-US/app.ftl", "title = From the archive\n", 8)}).bytes;
  RefPtr<bqZipHandle> handle;
  ASSERT_EQ(bqZipHandle::Init(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<uint32_t>(bytes.size()), getter_AddRefs(handle)),
            BQ_OK);
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(handle, nullptr, false);
  ASSERT_TRUE(zip);
  auto registry = L10nRegistry::Create(false);
  ASSERT_TRUE(registry->RegisterSources({std::make_shared<L10nFileSource>(
      "app", "", std::vector<std::string>{"en-US"}, "/l10n/{locale}/", std::nullopt,
      ArchiveLoader(zip))}));
  // The source asks for /l10n/en-US/app.ftl while the archive entry has no leading slash, so this
  // also checks that the archive loader bridges the two forms.
  EXPECT_EQ(Firsts(registry->GenerateBundlesSync({"en-US"}, {{"app.ftl", ResourceType::Required}}),
                   "title"),
            (std::vector<std::string>{"en-US:From the archive"}));
  // An entry absent from the archive ends as an ordinary missing resource: no bundles, and no
  // failure of the generation itself.
  EXPECT_TRUE(Firsts(registry->GenerateBundlesSync({"en-US"}, {{"no.ftl", ResourceType::Required}}),
                     "title")
                  .empty());
}

TEST(L10nRegistry, LockedWhileGenerating) {
  Files files;
  auto registry = L10nRegistry::Create(true);
  std::vector<std::string> reports;
  registry->SetReporter([&](const std::string& aText) { reports.push_back(aText); });
  // Starts as true so that the final check proves two things: the loader really ran, and its
  // attempt to clear the registry was refused.
  bool registered = true;
  files.texts["/r/en-US/a.ftl"] = "a = A\n";
  // The loader runs inside generation, with the list borrowed.
  auto source = std::make_shared<L10nFileSource>(
      "r", "", std::vector<std::string>{"en-US"}, "/r/{locale}/", std::nullopt,
      [&](const std::string& aPath, std::string& aText) {
        // The registry is captured by reference. A copied shared_ptr would make a cycle, because
        // the registry owns the source, the source owns this loader, and the loader would then own
        // the registry.
        registered = registry->ClearSources();
        aText = files.texts[aPath];
        return true;
      });
  ASSERT_TRUE(registry->RegisterSources({source}));
  auto it = registry->GenerateBundlesSync({"en-US"}, {{"a.ftl", ResourceType::Required}});
  // The refused change leaves the list intact, so generation carries on and still delivers its
  // bundle.
  EXPECT_TRUE(it.Next());
  EXPECT_FALSE(registered);
  EXPECT_EQ(reports,
            (std::vector<std::string>{"L10nRegistry setup error: Can't modify a registry when locked."}));
}

TEST(L10nRegistry, ContentProcessMirrorsTheParentList) {
  Files files;
  auto registry = L10nRegistry::GetDefault();
  // The default registry is shared by everything on this thread, so sources left by earlier code
  // would upset the exact lists below.
  ASSERT_TRUE(registry->ClearSources());
  ASSERT_TRUE(registry->RegisterSources(
      {std::make_shared<L10nFileSource>("app", "app", std::vector<std::string>{"en-US"}, "/a/",
                                        std::vector<std::string>{"/a/x.ftl"}, files.Loader()),
       Source("stale", "app", {"de"}, "/s/", files)}));
  // One entry repeats a known name with different details and one is new, while "stale" is not
  // mentioned at all. The result is that the known source stays, the new one is added and the
  // unmentioned one is dropped.
  std::vector<L10nFileSourceDescriptor> sent = {
      {"app", "other", {"fr"}, "/changed/", {}},
      {"pack", "lp", {"fr"}, "/p/{locale}/", {"/p/fr/a.ftl"}}};
  RegisterParentProcessSources(sent);
  EXPECT_EQ(registry->GetSourceNames(), (std::vector<std::string>{"app", "pack"}));
  EXPECT_EQ(registry->GetSource("app")->PrePath(), "/a/");  // kept unchanged
  EXPECT_FALSE(registry->GetSource("pack")->Index());       // no index is taken over
  std::vector<L10nFileSourceDescriptor> back = GetParentProcessSources();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], (L10nFileSourceDescriptor{"app", "app", {"en-US"}, "/a/", {"/a/x.ftl"}}));
  // A source without an index is described by an empty list, so a descriptor does not tell a
  // missing index from an empty one.
  EXPECT_EQ(back[1], (L10nFileSourceDescriptor{"pack", "lp", {"fr"}, "/p/{locale}/", {}}));
  // The registered loaders point into the local Files, so they must be gone from the long-lived
  // registry before it is destroyed.
  ASSERT_TRUE(registry->ClearSources());
}

TEST(Localization, FallbackAndErrors) {
  Files files;
  files.texts["/a/de/m.ftl"] = "only-en-missing = Hallo\nboth = de { $x }\nnovalue =\n  .a = A\n";
  files.texts["/a/en-US/m.ftl"] = "only-en-missing = Hello\nboth = en\nnovalue =\n  .a = A\n";
  files.texts["/a/en-US/m2.ftl"] = "first = en first\n";
  files.texts["/a/de/m2.ftl"] = "other = x\n";
  auto registry = L10nRegistry::Create(false);  // no isolation marks in the expected texts
  ASSERT_TRUE(registry->RegisterSources({Source("a", "", {"en-US", "de"}, "/a/{locale}/", files)}));

  std::string failure;
  EXPECT_FALSE(Localization::Create({}, true, registry, std::vector<std::string>{"not a locale!"}, &failure));
  EXPECT_EQ(failure, kCreateFailedText);

  auto l10n = Localization::Create({{"m.ftl", ResourceType::Required},
                                    {"m2.ftl", ResourceType::Optional}},
                                   true, registry, std::vector<std::string>{"de", "en-US"}, &failure);
  ASSERT_TRUE(l10n);
  std::optional<std::string> value;
  std::vector<std::string> errors;
  // True means that the call was allowed to run, not that a message was found. The de bundle lacks
  // "first", which is noted, and en-US then supplies it.
  ASSERT_TRUE(l10n->FormatValueSync("first", nullptr, value, errors));
  EXPECT_EQ(value, "en first");
  EXPECT_EQ(errors, (std::vector<std::string>{"[lexwell] Missing message in locale de: first"}));

  errors.clear();
  ASSERT_TRUE(l10n->FormatValueSync("both", nullptr, value, errors));
  // A missing variable does not trigger fallback: the German text is kept with {$x} in place of
  // the value, and the English text is not tried.
  EXPECT_EQ(value, "de {$x}");
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "[lexwell][resolver] errors in de/both: Resolver error: Unknown variable: $x"}));

  errors.clear();
  ASSERT_TRUE(l10n->FormatValueSync("novalue", nullptr, value, errors));
  EXPECT_FALSE(value);
  // A message with attributes only is skipped in each locale with a note of its own, and a final
  // entry records that no locale had a value.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "[lexwell] Message has no value in locale de: novalue",
                        "[lexwell] Message has no value in locale en-US: novalue",
                        "[lexwell] Couldn't find a message with value: novalue"}));

  errors.clear();
  std::vector<std::optional<std::string>> values;
  LexwellArgs args;
  args.Set("x", LexwellValue::Str("X"));
  // The de pass resolves "both" and notes the other two keys. Only those go on to en-US, where
  // "first" is found. Errors therefore come grouped by locale, while values keep the order of the
  // keys, with nullopt for "nowhere".
  ASSERT_TRUE(l10n->FormatValuesSync({{"both", args}, {"first", {}}, {"nowhere", {}}}, values,
                                     errors));
  EXPECT_EQ(values, (std::vector<std::optional<std::string>>{"de X", "en first", std::nullopt}));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "[lexwell] Missing message in locale de: first",
                        "[lexwell] Missing message in locale de: nowhere",
                        "[lexwell] Missing message in locale en-US: nowhere",
                        "[lexwell] Couldn't find a message: nowhere"}));

  // Kept for the end, because synchronous formatting is refused from here on, even for a message
  // that resolved earlier.
  l10n->SetAsync();
  EXPECT_FALSE(l10n->FormatValueSync("first", nullptr, value, errors, &failure));
  EXPECT_EQ(failure, "Can't use formatValueSync when state is async.");
}

}  // namespace

namespace {

using halvane::dom::LexwellPattern;
using halvane::dom::ScriptArgs;

TEST(LexwellDOM, ResourcesBundlesAndPatterns) {
  // The first entry is valid, yet a single piece of junk marks the resource as failed, and
  // TextElements then refuses it as a whole.
  halvane::dom::LexwellResource broken("ok = fine\n!!! junk\n");
  EXPECT_TRUE(broken.ParseFailed());
  std::vector<halvane::dom::TextElement> elements;
  std::string failure;
  EXPECT_FALSE(broken.TextElements(elements, &failure));
  EXPECT_EQ(failure, halvane::dom::kTextElementsParseErrorText);

  halvane::dom::LexwellResource resource("greet = Hi { $name }{ $n }\nonly-attrs =\n  .label = L\n");
  ASSERT_TRUE(resource.TextElements(elements, &failure));
  // One element is the value of greet and the other the label attribute. A message without a value
  // adds no element for it.
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[1].attr, "label");

  EXPECT_FALSE(halvane::dom::LexwellBundle::Create({"not a locale!"}, false, "", &failure));
  EXPECT_EQ(failure, halvane::dom::kBundleCreateFailedText);
  auto bundle = halvane::dom::LexwellBundle::Create({"en-US"}, false, "", &failure);
  ASSERT_TRUE(bundle);
  bundle->AddResource(resource, false);

  // A message that has only attributes is still found, with its value unset. An unknown id gives
  // no message at all.
  std::optional<halvane::dom::LexwellMessage> attrsOnly = bundle->GetMessage("only-attrs");
  ASSERT_TRUE(attrsOnly);
  EXPECT_FALSE(attrsOnly->value);
  ASSERT_EQ(attrsOnly->attributes.size(), 1u);
  EXPECT_EQ(attrsOnly->attributes[0].second.attributeName, "label");
  EXPECT_FALSE(bundle->GetMessage("absent"));

  // A null argument is left out, so it formats as an unknown variable; errors are appended.
  ScriptArgs args = {{"name", std::string("Ann")}, {"n", std::monostate{}}};
  std::vector<bqCString> storage;
  // Two arguments go in and one comes out, because the null "n" is dropped.
  EXPECT_EQ(halvane::dom::MessageArgs(args, storage).Length(), 1u);
  std::vector<std::string> errors = {"a", "b", "c"};
  std::string text;
  ASSERT_TRUE(bundle->FormatPattern({"greet", ""}, &args, text, &errors, &failure));
  EXPECT_EQ(text, "Hi Ann{$n}");
  // The three entries already there are kept, so the new error is the fourth, at index 3. The call
  // still succeeds, with {$n} left in the text.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[3], "Resolver error: Unknown variable: $n");
  // Unlike an unknown variable, an attribute that the message does not have makes the call itself
  // fail.
  EXPECT_FALSE(bundle->FormatPattern({"greet", "nope"}, nullptr, text, nullptr, &failure));
  EXPECT_EQ(failure, halvane::dom::kFormatPatternFailedText);
}

}  // namespace

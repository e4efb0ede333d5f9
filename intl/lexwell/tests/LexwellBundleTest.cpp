/*
 * Exercises bundles from source text to formatted output and error text. A global environment
 * prepares logging and preferences before the tests run; most tests then build a Fixture, which
 * parses one source into a fresh en-US bundle, and compare what Format returns. Tests that depend
 * on adaptation create bundles directly, because the preferences must be in place before the
 * bundle is created.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intl/lexwell/LexwellBundle.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

using namespace halvane::lexwell;

namespace {

// Preferences log; bundles read them at adaptation.
class LexwellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    // A fatal failure here keeps the tests from running at all, rather than letting each fail
    // without preferences.
    ASSERT_TRUE(Preferences::InitStaticMembers());
  }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// The framework owns and deletes the object; the pointer is only there to make the call happen.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new LexwellEnvironment());

// Sets the adaptation preferences for one test and clears them afterwards.
class AdaptationPrefs {
 public:
  AdaptationPrefs(const char* aPseudo, bool aMarks) {
    // A null strategy leaves the preference unset, which is a different case from setting it to
    // some value.
    if (aPseudo) {
      EXPECT_EQ(Preferences::SetCStringValue("intl.l10n.pseudo", bqCString(aPseudo)), BQ_OK);
    }
    EXPECT_EQ(Preferences::SetBoolValue("intl.l10n.enable-bidi-marks", aMarks), BQ_OK);
  }
  ~AdaptationPrefs() {
    (void)Preferences::ClearUser("intl.l10n.pseudo");  // absent when the test set none
    (void)Preferences::ClearUser("intl.l10n.enable-bidi-marks");  // always set above
  }
};

class Fixture {
 public:
  explicit Fixture(std::string_view aSource, std::vector<std::string> aLocales = {"en-US"}) {
    mBundle = LexwellBundle::Create(aLocales, false, nullptr);
    LexwellResource* res = LexwellResource::Create(aSource, nullptr);
    mBundle->AddResource(res, false, mAddErrors);
    // Drops the creation reference at once, so later Format calls rely on what the bundle itself
    // holds.
    res->Release();
  }
  std::string Format(std::string_view aId, const LexwellArgs* aArgs = nullptr,
                     std::vector<std::string>* aErrors = nullptr) {
    std::string out;
    std::vector<LexwellError> errors;
    // A resolver error does not make the call fail: it still returns true, with fallback text in
    // out and the problem in errors.
    EXPECT_TRUE(mBundle->FormatMessage(aId, "", aArgs, out, &errors)) << aId;
    if (aErrors) {
      // Appends without clearing, so a caller that passes the same vector twice sees the errors of
      // both calls.
      for (const auto& e : errors) aErrors->push_back(e.Text());
    }
    return out;
  }
  std::unique_ptr<LexwellBundle> mBundle;
  std::vector<LexwellError> mAddErrors;
};

TEST(LexwellBundle, LocalesAndOverrides) {
  auto b = LexwellBundle::Create({"en-us", "fr"}, true, nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Locales(), (std::vector<std::string>{"en-US", "fr"}));
  EXPECT_FALSE(b->UseIsolating());  // the preference is unset
  EXPECT_FALSE(LexwellBundle::Create({"not a locale!"}, false, nullptr));

  Fixture f("hello = one\n-brand = B\n");
  std::vector<LexwellError> errors;
  // The message "brand" collides with the term "-brand": both share one set of ids, and the error
  // text shows the id without its dash.
  LexwellResource* second = LexwellResource::Create("hello = two\nbrand = x\n", nullptr);
  f.mBundle->AddResource(second, false, errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text(), "Attempt to override an existing message: \"hello\".");
  EXPECT_EQ(errors[1].Text(), "Attempt to override an existing message: \"brand\".");
  EXPECT_EQ(f.Format("hello"), "one");
  errors.clear();
  f.mBundle->AddResource(second, true, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(f.Format("hello"), "two");
  second->Release();

  // Starts as true so that the check below proves the failed lookup wrote false.
  bool hasValue = true;
  EXPECT_FALSE(f.mBundle->GetMessage("nope", &hasValue, nullptr));
  EXPECT_FALSE(hasValue);
}

TEST(LexwellBundle, NumberReplacedByMessage) {
  Fixture f("NUMBER = n\nk = { NUMBER(1) }\n");
  // The built-in function already occupies the id NUMBER, so adding the message without override
  // is refused with one error.
  EXPECT_EQ(f.mAddErrors.size(), 1u);
  LexwellResource* res = LexwellResource::Create("NUMBER = n\n", nullptr);
  std::vector<LexwellError> errors;
  f.mBundle->AddResource(res, true, errors);
  res->Release();
  EXPECT_TRUE(f.mBundle->HasMessage("NUMBER"));
  std::vector<std::string> errs;
  // Once the message has replaced the function, the call no longer finds anything to run and
  // prints its own fallback.
  EXPECT_EQ(f.Format("k", nullptr, &errs), "{NUMBER()}");
  EXPECT_EQ(errs, (std::vector<std::string>{"Resolver error: Unknown function: NUMBER()"}));
}

struct Case {
  const char* source;
  const char* id;
  const char* expected;
  std::vector<std::string> errors;
};

TEST(LexwellBundle, Resolution) {
  // A term sees only the arguments passed to it, so $name inside -t falls back without an error.
  // Number selection follows the formatted form: 1 is "one", but two minimum fraction digits make
  // it 1.00, which is "other" in English. A minimum of 4 digits beats a maximum of 2. In the
  // escape row both the lone surrogate and the unknown escape become U+FFFD.
  const Case cases[] = {
      {"k = Hello { $name }!", "k", "Hello Ann!", {}},
      {"k = { $missing }", "k", "{$missing}", {"Resolver error: Unknown variable: $missing"}},
      {"-t = { $name }\nk = { -t }", "k", "{$name}", {}},
      {"-t = { $x }\nk = { -t(x: \"a\") }", "k", "a", {}},
      {"m =\n  .a = A\nk = { m }", "k", "{m}", {"Resolver error: No value: m"}},
      {"m = M\nk = { m.nope }", "k", "{m.nope}", {"Resolver error: Unknown attribute: m.nope"}},
      {"-brand = B\nk = { -brand.title ->\n *[a] A\n}", "k", "A",
       {"Resolver error: Unknown attribute: -brand.title"}},
      {"a = { a }", "a", "{a}", {"Resolver error: Cyclical dependency detected"}},
      {"a = { b }\nb = { a }", "a", "{a}", {"Resolver error: Cyclical dependency detected"}},
      {"k = { 1 ->\n [one] One\n *[other] Other\n}", "k", "One", {}},
      {"k = { NUMBER(1, minimumFractionDigits: 2) ->\n [one] One\n *[other] Other\n}", "k",
       "Other", {}},
      {"k = { $n ->\n [1] exact\n *[other] Other\n}", "k", "exact", {}},
      {"k = { 1.0 ->\n [1] exact\n *[other] Other\n}", "k", "Other", {}},
      {"k = { \"one\" ->\n [one] text\n *[other] Other\n}", "k", "text", {}},
      {"k = { NUMBER($n, type: \"ordinal\") ->\n [one] st\n [two] nd\n *[other] th\n}", "k",
       "st", {}},
      {"k = { \"\\u0041\\uD800\\{\" }", "k", "A\xEF\xBF\xBD\xEF\xBF\xBD", {}},
      {"k = { NOPE() }", "k", "{NOPE()}", {"Resolver error: Unknown function: NOPE()"}},
      {"k = a{ NUMBER(\"x\") }b", "k", "ab", {}},
      {"k = a{ NUMBER($zz) }b", "k", "ab", {"Resolver error: Unknown variable: $zz"}},
      {"k = { NUMBER(1234.5) }", "k", "1,234.5", {}},
      {"k = { NUMBER(1, style: \"percent\") }", "k", "100%", {}},
      {"k = { NUMBER(1234, useGrouping: \"false\") }", "k", "1234", {}},
      {"k = { NUMBER(1, minimumFractionDigits: 4, maximumFractionDigits: 2) }", "k", "1.0000",
       {}},
      {"k = { PLATFORM() }", "k", "linux", {}},
      {"k = { DATETIME(\"x\") }", "k", "", {}},
  };
  for (const Case& c : cases) {
    // A fresh bundle per row keeps ids and cached state from leaking between cases; every row gets
    // the same two arguments.
    Fixture f(c.source);
    LexwellArgs args;
    args.Set("name", LexwellValue::Str("Ann"));
    args.Set("n", LexwellValue::Num(1));
    std::vector<std::string> errors;
    EXPECT_EQ(f.Format(c.id, &args, &errors), c.expected) << c.source;
    EXPECT_EQ(errors, c.errors) << c.source;
  }
}

TEST(LexwellBundle, OrdinalSelection) {
  Fixture f("k = { NUMBER($n, type: \"ordinal\") ->\n [one] st\n [two] nd\n *[other] th\n}");
  LexwellArgs args;
  args.Set("n", LexwellValue::Num(2));
  EXPECT_EQ(f.Format("k", &args), "nd");
  // English ordinals make 11 an exception: it ends in 1 but takes "other", hence "th" and not
  // "st".
  args.Set("n", LexwellValue::Num(11));
  EXPECT_EQ(f.Format("k", &args), "th");
}

TEST(LexwellBundle, IsolationMarks) {
  Fixture f("k = Hello { $name }!\nonly = { $name }\nlit = a{ \"s\" }{ -t }\n-t = T\n");
  f.mBundle->SetUseIsolating(true);
  LexwellArgs args;
  args.Set("name", LexwellValue::Str("Ann"));
  // The bytes are U+2068 and U+2069 around the value. The literal is split before "Ann" because A
  // is a hex digit and would be read as part of the escape.
  EXPECT_EQ(f.Format("k", &args), "Hello \xE2\x81\xA8" "Ann\xE2\x81\xA9!");
  // A pattern made of a single placeable has no surrounding text to be isolated from, so it gets
  // no marks; nor do string literals and terms in the next check.
  EXPECT_EQ(f.Format("only", &args), "Ann");
  EXPECT_EQ(f.Format("lit", &args), "asT");
}

TEST(LexwellBundle, PlaceableLimit) {
  auto build = [](int aCount) {
    std::string src = "k =";
    for (int i = 0; i < aCount; ++i) src += " {\"x\"}";
    return src;
  };
  Fixture full(build(100));
  std::vector<std::string> errors;
  // The blank before the first placeable is dropped, leaving 100 letters and 99 spaces, 199 bytes.
  EXPECT_EQ(full.Format("k", nullptr, &errors).size(), 199u);
  EXPECT_TRUE(errors.empty());

  Fixture over(build(101));
  std::string out = over.Format("k", nullptr, &errors);
  // What was resolved before the limit stays in the output; only the 101st placeable raises the
  // error.
  EXPECT_EQ(out.substr(0, 199), full.Format("k"));
  EXPECT_EQ(errors, (std::vector<std::string>{"Resolver error: Too many placeables"}));
}

TEST(LexwellBundle, DateTimeByStyle) {
  Fixture f("k = { DATETIME($d, dateStyle: \"short\", hourCycle: \"h23\") }\n"
            "n = { DATETIME($d) }\n");
  LexwellArgs args;
  args.Set("d", LexwellValue::Num(0));
  // Checks only that some text appears, so the test does not depend on the exact date format.
  // Without style options the result is empty.
  EXPECT_FALSE(f.Format("k", &args).empty());
  EXPECT_EQ(f.Format("n", &args), "");
}

TEST(LexwellBundle, FormatterCacheKeepsOnePerOptionSet) {
  Fixture f("k = { NUMBER(1) } { NUMBER(2) } { NUMBER(3, style: \"percent\") }");
  (void)f.Format("k");
  (void)f.Format("k");
  // Six calls were made over two passes, but 1 and 2 share the default options and only the
  // percent style needs a second formatter.
  EXPECT_EQ(f.mBundle->NumberFormatterCount(), 2u);
}

TEST(LexwellBundle, AdaptationReadsPreferences) {
  auto text = [](const char* aStrategy) {
    auto b = LexwellBundle::Create({"en-US"}, false, aStrategy);
    LexwellResource* res = LexwellResource::Create("k = Open { $x } now", nullptr);
    std::vector<LexwellError> errors;
    b->AddResource(res, false, errors);
    res->Release();
    LexwellArgs args;
    args.Set("x", LexwellValue::Str("X"));
    std::string out;
    EXPECT_TRUE(b->FormatMessage("k", "", &args, out, nullptr));
    return out;
  };
  const std::string bidi = "O\xC6\xA5" "e\xC6\x9E \xE2\x81\xA8X\xE2\x81\xA9 \xC6\x9Eo\xE1\xBA\x87";
  {
    AdaptationPrefs prefs("accented", true);
    // An explicit strategy wins over the preference: "accented" would have put a bracket first.
    // The isolation marks come from the other preference.
    EXPECT_EQ(text("bidi"), bidi);
    EXPECT_EQ(text("")[0], '[');
    EXPECT_EQ(text("Accented")[0], '[');
  }
  // The block above has ended, so its destructor has already cleared the "accented" setting;
  // otherwise the null strategy here would not give plain text.
  AdaptationPrefs prefs(nullptr, false);
  EXPECT_EQ(text(nullptr), "Open X now");
}

TEST(LexwellBundle, PseudoTransformAppliesToLiteralsOnly) {
  Fixture f("k = Save { $name }");
  f.mBundle->SetTransform(PseudoStrategy::Accented);
  LexwellArgs args;
  args.Set("name", LexwellValue::Str("Ann"));
  // "Save " is one literal, so the brackets close after its space and before the argument, which
  // stays unaccented. S and v are replaced, while a and e are doubled.
  EXPECT_EQ(f.Format("k", &args), "[\xC5\x9E" "aa\xE1\xB9\xBD" "ee ]Ann");
}

}  // namespace

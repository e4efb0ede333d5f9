/*
 * Checks the embedding's exception, error-report and realm calls against a running engine. The
 * exception tests raise something on the fixture's context, read it back as text and clear it, so
 * that one table row cannot leak into the next. The realm tests make their own globals, enter them
 * through scoped guards, and compare the current global, the entry counts and the wrappers inside
 * and after those scopes. Lazily resolved standard classes and realm creation options come last,
 * checked partly through the API and partly by running scripts.
 */
#include "js/src/public/ExceptionAPI.h"

#include <gtest/gtest.h>

#include <string>

#include "js/src/public/ErrorAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/tests/EmbeddingTestSupport.h"

namespace {

using js::test::RealmTest;

class ExceptionAPITest : public js::test::GlobalTest {
 public:
  // The pending exception as "Name: message", cleared.
  std::string Pending() { return PendingExceptionText(); }
  void Throw(const char* aText) {
    // Throws a bare string, not an Error object, so PendingString can compare the value itself
    // with no "Name: message" formatting in between.
    JS::SetPendingExceptionValue(mCx, JS::StringValue(JS::NewStringCopyLatin1Z(mCx, aText)));
  }
  std::string PendingString() {
    JS::Value value;
    if (!JS::FetchPendingException(mCx, &value)) return "<none>";
    JS::ClearPendingException(mCx);
    return value.IsString() ? js::StringToUtf8(value.ToString()) : "<not a string>";
  }
};

TEST_F(ExceptionAPITest, StashRestoresUnlessANewExceptionIsPending) {
  struct Row {
    const char* name;
    // A lambda without captures converts to this plain function pointer, which is why the fixture
    // and the stash arrive as arguments.
    void (*inside)(ExceptionAPITest*, JS::AutoStashException&);
    const char* expected;
  };
  const Row rows[] = {
      {"nothing thrown inside", [](ExceptionAPITest*, JS::AutoStashException&) {}, "old"},
      {"new exception wins",
       [](ExceptionAPITest* t, JS::AutoStashException&) { t->Throw("new"); }, "new"},
      {"restore now overwrites",
       [](ExceptionAPITest* t, JS::AutoStashException& stash) {
         // With "new" pending, the destructor alone would leave it in place, as the row before
         // shows. RestoreNow puts "old" over it at once, and the destructor must not change that
         // afterwards.
         t->Throw("new");
         stash.RestoreNow();
       },
       "old"},
      {"dropped", [](ExceptionAPITest*, JS::AutoStashException& stash) { stash.Drop(); },
       "<none>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Throw("old");
    {
      // The stash has to be built after the throw: its constructor takes the pending exception off
      // the context, which the next check confirms.
      JS::AutoStashException stash(mCx);
      EXPECT_FALSE(JS::IsExceptionPending(mCx));
      row.inside(this, stash);
    }
    // Read after the inner scope has closed, because the destructor does the restoring.
    // PendingString also clears what it finds, so the next row starts with nothing pending.
    EXPECT_EQ(PendingString(), row.expected);
  }

  // A state that carries no value comes back as it was and is not a pending exception.
  mCx->SetStatus(js::ExceptionStatus::NotCatchable);
  {
    JS::AutoStashException stash(mCx);
    // The stash takes a bare status off the context as it does a value, and the destructor brings
    // it back.
    EXPECT_EQ(mCx->Status(), js::ExceptionStatus::None);
  }
  EXPECT_EQ(mCx->Status(), js::ExceptionStatus::NotCatchable);
  EXPECT_FALSE(JS::IsExceptionPending(mCx));
  // The status was set by hand, with no exception value behind it, so it is also reset by hand.
  mCx->SetStatus(js::ExceptionStatus::None);
}

TEST_F(ExceptionAPITest, OutOfMemoryAndOverRecursionAreKeptApart) {
  struct Row {
    const char* name;
    void (*raise)(JSContext*);
    bool outOfMemory;
    bool overRecursed;
  };
  const Row rows[] = {
      {"ordinary throw",
       [](JSContext* cx) { JS::ReportErrorFormatted(cx, "plain %d", 1); }, false, false},
      {"out of memory", [](JSContext* cx) { cx->ReportOutOfMemory(); }, true, false},
      {"over-recursion", [](JSContext* cx) { cx->ReportOverRecursed(); }, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.raise(mCx);
    // All three kinds count as pending. Only the two queries below tell them apart, and an
    // ordinary throw answers false to both.
    EXPECT_TRUE(JS::IsExceptionPending(mCx));
    EXPECT_EQ(JS::IsThrowingOutOfMemory(mCx), row.outOfMemory);
    EXPECT_EQ(JS::IsThrowingOverRecursed(mCx), row.overRecursed);
    // The over-recursion row expects the out-of-memory query to be false right after a row that
    // made it true, so nothing may carry over.
    JS::ClearPendingException(mCx);
  }
}

TEST_F(ExceptionAPITest, ReportingByNumberPicksTheTablesType) {
  struct Row {
    unsigned number;
    const char* arg;
    const char* expected;
  };
  const Row rows[] = {
      {JSMSG_NOT_FUNCTION, "frob", "TypeError: frob is not a function"},
      {JSMSG_BAD_INDEX, nullptr, "RangeError: invalid or out-of-range index"},
      {JSMSG_ALLOC_OVERFLOW, nullptr, "InternalError: allocation size overflow"},
      {JSMSG_JSON_RAW_EMPTY, nullptr,
       "SyntaxError: JSON.rawJSON: argument cannot be empty when converted to string"},
      {JSMSG_BAD_URI, nullptr, "URIError: malformed URI sequence"},
      {JSMSG_CSP_BLOCKED_EVAL, nullptr, "EvalError: call to eval() blocked by CSP"},
      {JSMSG_DISPOSABLE_STACK_DISPOSED, nullptr,
       "ReferenceError: DisposableStack has already been disposed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    // The number picks both the error type and the text. The argument fills the placeholder, as
    // "frob" does in "frob is not a function", and is null for the messages that take none.
    JS::ReportErrorByNumber(mCx, js::GetErrorMessage, nullptr, row.number, row.arg);
    EXPECT_EQ(Pending(), row.expected);
  }
  // Every argument encoding reaches the same text.
  JS::ReportErrorByNumberUTF8(mCx, js::GetErrorMessage, nullptr, JSMSG_NOT_FUNCTION, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(Pending(), "TypeError: \xc3\xa9t\xc3\xa9 is not a function");
  // The same word as above in Latin-1: each accented letter is the one byte E9 here and the two
  // bytes C3 A9 in UTF-8. The `t` is no hex digit, so it ends the escape before it.
  JS::ReportErrorByNumberLatin1(mCx, js::GetErrorMessage, nullptr, JSMSG_NOT_FUNCTION, "\xe9t\xe9");
  EXPECT_EQ(Pending(), "TypeError: \xc3\xa9t\xc3\xa9 is not a function");
  // The array form gets no count, so the list is closed by a null entry after its one argument.
  const char16_t* wide[] = {u"\u00e9t\u00e9", nullptr};
  JS::ReportErrorByNumberTwoByteArray(mCx, js::GetErrorMessage, nullptr, JSMSG_NOT_FUNCTION, wide);
  EXPECT_EQ(Pending(), "TypeError: \xc3\xa9t\xc3\xa9 is not a function");
  JS::ReportErrorByNumberTwoByte(mCx, js::GetErrorMessage, nullptr, JSMSG_NOT_FUNCTION, u"w");
  EXPECT_EQ(Pending(), "TypeError: w is not a function");
  // The formatted reporter returns false, so a failing native can return its result directly. With
  // no message number to choose a type, the exception is a plain Error.
  EXPECT_FALSE(JS::ReportErrorFormattedUTF8(mCx, "%s and %d", "text", 7));
  EXPECT_EQ(Pending(), "Error: text and 7");
}

TEST_F(ExceptionAPITest, MissingArgumentsAndOperationResults) {
  js::ReportMissingArguments(mCx, "f", 2, 1);
  EXPECT_EQ(Pending(), "TypeError: f: At least 2 arguments required, but only 1 passed");
  // One required argument switches the noun to the singular: "1 argument", against "2 arguments"
  // above.
  js::ReportMissingArguments(mCx, "f", 1, 0);
  EXPECT_EQ(Pending(), "TypeError: f: At least 1 argument required, but only 0 passed");

  JS::ObjectOperationResult result;
  // Recording a failure returns true because nothing has been thrown yet. The refusal sits in the
  // result, where ok() shows it, and becomes an exception only when it is reported.
  EXPECT_TRUE(result.FailWithCantDelete());
  EXPECT_FALSE(result.ok());
  // The placeholders of the text stay unfilled without a key.
  EXPECT_FALSE(result.ReportWithoutKey(mCx));
  EXPECT_EQ(Pending(), "TypeError: property {0} is non-configurable and can't be deleted");
  // The same result object is used again, and the new failure code replaces the old one. This
  // message has no placeholder, so the key "p" given below does not show up in the text.
  EXPECT_TRUE(result.FailWithBadIndex());
  EXPECT_FALSE(js::ReportObjectOpFailure(result, mCx, mGlobal,
                                         js::PropertyKey::FromAtom(JS::AtomizeCString(mCx, "p"))));
  EXPECT_EQ(Pending(), "RangeError: invalid or out-of-range index");
  EXPECT_TRUE(result.FailWithCantDelete());
  // Here the key fills the placeholder: {0} becomes "p" in "property p is non-configurable".
  EXPECT_FALSE(js::ReportObjectOpFailure(result, mCx, mGlobal,
                                         js::PropertyKey::FromAtom(JS::AtomizeCString(mCx, "p"))));
  EXPECT_EQ(Pending(), "TypeError: property p is non-configurable and can't be deleted");
}

TEST_F(ExceptionAPITest, ErrorReportFromAnErrorObject) {
  // The error is created and stored but never thrown, so the report has to come from the object
  // alone and not from a pending exception.
  EXPECT_EQ(Run("globalThis.e = new RangeError('out of it'); 1"), "1");
  JS::Value value;
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, mGlobal, "e", &value));
  JS::ErrorReportHolder holder;
  ASSERT_TRUE(JS::ErrorReportFromErrorObject(mCx, value.ToObjectOrNull(), &holder));
  EXPECT_EQ(holder.error(), value.ToObjectOrNull());
  EXPECT_STREQ(holder.report()->message, "out of it");
  // The global is an object but not an error, so no report can be made from it and the call
  // returns false.
  EXPECT_FALSE(JS::ErrorReportFromErrorObject(mCx, mGlobal, &holder));
}

// Built on RealmTest, so there is no mGlobal here and the tests make the globals they need.
class RealmAPITest : public RealmTest {};

TEST_F(RealmAPITest, GuardsNestAndCountEntries) {
  js::NativeObject* first = NewGlobal();
  js::NativeObject* second = NewGlobal();
  js::Realm* firstRealm = JS::GetObjectRealmOrNull(first);
  js::Realm* secondRealm = JS::GetObjectRealmOrNull(second);
  // Leaves no realm current, so the outermost guard has a known state to return to: the last check
  // expects a null global again.
  mCx->SetRealm(nullptr);
  EXPECT_EQ(JS::CurrentGlobalOrNull(mCx), nullptr);
  {
    JS::AutoObjectRealm outer(mCx, first);
    EXPECT_EQ(JS::CurrentGlobalOrNull(mCx), first);
    EXPECT_EQ(mCx->Zone(), firstRealm->zone);
    {
      JS::AutoObjectRealm inner(mCx, second);
      EXPECT_EQ(JS::CurrentGlobalOrNull(mCx), second);
      // The count is the number of guards open on a realm. It goes to 1 here and must be back at 0
      // once the inner scope ends, while the first realm stays at 1 until the outer one ends.
      EXPECT_EQ(secondRealm->enterCount, 1u);
      {
        // Given null, this guard leaves no realm current instead of keeping the one around it. Its
        // exit brings the second global back.
        JS::AutoMaybeRealm none(mCx, nullptr);
        EXPECT_EQ(JS::CurrentGlobalOrNull(mCx), nullptr);
      }
      EXPECT_EQ(JS::CurrentGlobalOrNull(mCx), second);
    }
    EXPECT_EQ(secondRealm->enterCount, 0u);
    EXPECT_EQ(firstRealm->enterCount, 1u);
    EXPECT_TRUE(JS::ObjectIsInContextCompartment(first, mCx));
    // The two globals live in different compartments, and with the inner guard gone the context is
    // back in the first.
    EXPECT_FALSE(JS::ObjectIsInContextCompartment(second, mCx));
  }
  EXPECT_EQ(firstRealm->enterCount, 0u);
  EXPECT_EQ(JS::CurrentGlobalOrNull(mCx), nullptr);
}

TEST_F(RealmAPITest, WrappingGivesAWrapperAndWrappingBackUnwraps) {
  js::NativeObject* home = NewGlobal();
  js::NativeObject* other = NewGlobal();
  JSObject* object = nullptr;
  {
    // The object belongs to the realm that is current when it is made, so this scope places it in
    // the other global's compartment.
    JS::AutoObjectRealm entered(mCx, other);
    object = js::NewPlainObjectInRealm(mCx);
    ASSERT_NE(object, nullptr);
  }
  // Wrapping allocates and may therefore collect, so the object is rooted while the test still
  // compares against its address.
  js::Rooted<JSObject*> root(mCx->runtime(), js::RootKind::Object, object);
  JS::AutoObjectRealm entered(mCx, home);
  // The call replaces the pointer in place, so a copy goes in and the original stays at hand for
  // the comparisons.
  JSObject* wrapped = object;
  ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &wrapped));
  EXPECT_NE(wrapped, object);
  EXPECT_TRUE(js::IsCrossCompartmentWrapper(wrapped));
  EXPECT_EQ(js::UnwrapAllWrappersToWindow(mCx, wrapped), object);
  // The wrapper is made once.
  JS::Value value = JS::ObjectValue(object);
  ASSERT_TRUE(JS::WrapValueIntoCurrentCompartment(mCx, &value));
  // One target has one wrapper per compartment. With a second one, script could see the same
  // object as two different ones.
  EXPECT_EQ(value.ToObjectOrNull(), wrapped);
  {
    // A wrapper's realm is its own, not its target's.
    JS::AutoObjectRealm wrapperRealm(mCx, wrapped);
    EXPECT_EQ(JS::CurrentGlobalOrNull(mCx), home);
  }
  {
    JS::AutoObjectRealm back(mCx, other);
    JSObject* unwrapped = wrapped;
    ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &unwrapped));
    // Back in the object's own compartment, wrapping gives the object itself and not a wrapper
    // around a wrapper.
    EXPECT_EQ(unwrapped, object);
  }
  JSObject* none = nullptr;
  // Null needs no wrapper: the call succeeds and leaves it null.
  EXPECT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &none));
  EXPECT_EQ(none, nullptr);
}

}  // namespace

namespace {

// Whether the global has the property already, without resolving it.
bool Defined(JSContext* aCx, JSObject* aGlobal, const char* aName) {
  js::PropertyKey key;
  bool found = false;
  EXPECT_TRUE(JS::NameToPropertyKey(aCx, aName, &key));
  // Asks about own properties without resolving, since an ordinary lookup could define the very
  // class whose absence is being tested.
  EXPECT_TRUE(JS::ObjectAlreadyHasOwnPropertyById(aCx, aGlobal, key, &found));
  return found;
}

TEST_F(RealmAPITest, StandardClassesResolveOnFirstLookup) {
  js::NativeObject* global = NewGlobal();
  EXPECT_FALSE(Defined(mCx, global, "Map"));
  js::PropertyKey key;
  ASSERT_TRUE(JS::NameToPropertyKey(mCx, "Map", &key));
  bool resolved = false;
  ASSERT_TRUE(JS::ResolveStandardClass(mCx, global, key, &resolved));
  EXPECT_TRUE(resolved);
  EXPECT_TRUE(Defined(mCx, global, "Map"));
  // The return value says only that no error occurred, while `resolved` says whether this call
  // defined something. It is false for a class already there and, below, for a name that is no
  // class.
  ASSERT_TRUE(JS::ResolveStandardClass(mCx, global, key, &resolved));
  EXPECT_FALSE(resolved);
  ASSERT_TRUE(JS::NameToPropertyKey(mCx, "notAClass", &key));
  ASSERT_TRUE(JS::ResolveStandardClass(mCx, global, key, &resolved));
  EXPECT_FALSE(resolved);

  // A script's first use resolves too, and a deleted name stays deleted.
  EXPECT_FALSE(Defined(mCx, global, "WeakSet"));
  EXPECT_EQ(Run("typeof WeakSet"), "function");
  EXPECT_EQ(Run("delete globalThis.WeakSet; typeof WeakSet"), "undefined");
  // Enumerating defines the classes nobody has touched yet. It must pass over WeakSet, which was
  // resolved once and then deleted, or the script's deletion would be undone.
  ASSERT_TRUE(JS::EnumerateStandardClasses(mCx, global));
  EXPECT_FALSE(Defined(mCx, global, "WeakSet"));
  for (const char* name : {"Set", "Promise", "JSON", "Reflect", "globalThis", "parseInt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Defined(mCx, global, name));
  }
  JSObject* ctor = nullptr;
  JSObject* proto = nullptr;
  ASSERT_TRUE(JS::GetStandardConstructor(mCx, js::kProtoKeyMap, &ctor));
  ASSERT_TRUE(JS::GetStandardPrototype(mCx, js::kProtoKeyMap, &proto));
  JS::Value value;
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, ctor, "prototype", &value));
  // The constructor and the prototype are fetched by separate calls and must belong together, as
  // the constructor's `prototype` property shows.
  EXPECT_EQ(value.ToObjectOrNull(), proto);
}

TEST_F(RealmAPITest, CreationOptionsSwitchFeatures) {
  struct Row {
    const char* name;
    JS::RealmCreationOptions options;
    const char* script;
    const char* expected;
  };
  JS::RealmCreationOptions frozen;
  frozen.freezeBuiltins = true;
  const Row rows[] = {
      {"shared memory off", {}, "typeof SharedArrayBuffer", "undefined"},
      {"built-ins writable", {}, "Object.isFrozen(Array)", "false"},
      {"built-ins frozen", frozen, "Object.isFrozen(Array)", "true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    js::Realm* realm = nullptr;
    JSObject* global = JS::NewGlobalObjectWithClass(mCx, nullptr, nullptr, row.options, &realm);
    ASSERT_NE(global, nullptr);
    // This global does not come from NewGlobal, so its realm is added to the fixture's list by
    // hand.
    mRealms.push_back(realm);
    // The script has to run in the global made with this row's options. The guard leaves it again
    // before the next row.
    JS::AutoObjectRealm entered(mCx, global);
    EXPECT_EQ(Run(row.script), row.expected);
  }
}

}  // namespace

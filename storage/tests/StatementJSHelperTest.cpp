// The native side of the statement script helpers, driven through the script-bridge seam with
// plain values: conversions, the params and row objects, step() and resolve.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "storage/StatementJSHelper.h"
#include "storage/hlvStorageAsyncStatement.h"
#include "storage/hlvStorageStatement.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Drives the statement script helpers without a script engine: a fake bridge goes in through the
// seam and records what the helpers wrap, define and report. A test gets at a params or row object
// by resolving the property and then taking the pointer that the wrap hook saw last, so the
// resolve has to come directly before the cast. The setup installs the bridge, empties the two
// logs and opens an in-memory database with a two-row table. Statements have to be finalized in
// the test body, because teardown closes the connection and ignores the result.
std::vector<std::string> sErrors;
std::vector<std::string> sDefined;
// Holds no reference and is not cleared between tests; it is meaningful only right after a resolve
// that wrapped something.
void* sLastWrapped = nullptr;

// The hooks capture nothing, so what they see goes into the file-level variables above.
ScriptBridgeHooks FakeBridge() {
  return ScriptBridgeHooks{
      .getInnerWindow = [](const ScriptValue&, RefPtr<bqISupports>& aWindow) {
        aWindow = nullptr;  // a scope without a window
        return BQ_OK;
      },
      .wrap =
          [](void* aObject, const char*, ScriptValue* aWrapper) {
            // The type is lost here. Params(), Row() and the async test cast the pointer back,
            // which is right only for the property resolved last.
            sLastWrapped = aObject;
            aWrapper->mKind = ScriptValue::Kind::Object;
            return BQ_OK;
          },
      .defineProperty =
          [](const ScriptValue&, const char* aName, const ScriptValue&) {
            sDefined.push_back(aName);
            return true;
          },
      .defineStepFunction =
          [](const ScriptValue&) {
            // The parentheses tell a function defined through this hook from a property named step
            // defined through defineProperty.
            sDefined.push_back("step()");
            return true;
          },
      .reportError = [](const char* aText) { sErrors.push_back(aText); },
  };
}

class StatementJSHelperTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Kept by pointer because the override has to last from here to TearDown, longer than any
    // scope in this method.
    mBridge = new halvane::AutoSeamOverride<ScriptBridgeHooks>(ScriptBridgeSeam(), FakeBridge());
    // The logs outlive a test, and tests compare them as whole lists, so entries left from an
    // earlier test would break the comparison.
    sErrors.clear();
    sDefined.clear();
    mDb = OpenMemory();
    // The columns a and b have no declared type, and the NULL blob in the second row lets a test
    // see the same column change from array to null.
    ASSERT_EQ(mDb->ExecuteSimpleSQL(bqCString(
                  "CREATE TABLE t (a, b, name TEXT, data BLOB); "
                  "INSERT INTO t VALUES (1, 2, 'first', x'00ff10'); "
                  "INSERT INTO t VALUES (3, 4, 'second', NULL)")),
              BQ_OK);
  }
  void TearDown() override {
    (void)mDb->Close();  // statements are finalized by the tests
    mDb = nullptr;
    delete mBridge;
    StorageTest::TearDown();
  }
  RefPtr<Statement> Make(const char* aSql) {
    RefPtr<hlvIStorageStatement> statement;
    // EXPECT and not ASSERT, since gtest's ASSERT macros work only in functions that return void.
    EXPECT_EQ(mDb->CreateStatement(bqCString(aSql), getter_AddRefs(statement)), BQ_OK) << aSql;
    return RefPtr<Statement>(static_cast<Statement*>(statement.get()));
  }
  // The params object of aStatement, as script first reaches it.
  StatementParams* Params(Statement* aStatement) {
    bool resolved = false;
    bool success = false;
    EXPECT_EQ(ResolveStatementProperty(aStatement, ScriptValue(), ScriptValue(), u"params",
                                       &resolved, &success),
              BQ_OK);
    EXPECT_TRUE(resolved && success);
    // The result is borrowed: a caller that needs the object after Finalize has to take its own
    // RefPtr.
    return static_cast<StatementParams*>(sLastWrapped);
  }
  StatementRow* Row(Statement* aStatement) {
    bool resolved = false;
    bool success = false;
    EXPECT_EQ(ResolveStatementProperty(aStatement, ScriptValue(), ScriptValue(), u"row",
                                       &resolved, &success),
              BQ_OK);
    return static_cast<StatementRow*>(sLastWrapped);
  }

  halvane::AutoSeamOverride<ScriptBridgeHooks>* mBridge = nullptr;
  RefPtr<hlvIStorageConnection> mDb;
};

ScriptValue Of(ScriptValue::Kind aKind) {
  ScriptValue value;
  value.mKind = aKind;
  return value;
}

TEST_F(StatementJSHelperTest, ScriptValuesBindAsStorageValues) {
  ScriptValue yes = Of(ScriptValue::Kind::Boolean);
  yes.mBoolean = true;
  ScriptValue date = Of(ScriptValue::Kind::Date);
  // The fraction of a millisecond has to survive: 1700000000123.9 ms times 1000 is stored as
  // 1700000000123900 microseconds, not as ...123000.
  date.mNumber = 1700000000123.9;
  ScriptValue text = Of(ScriptValue::Kind::String);
  text.mString = u"h\u00e9";
  // mType and mStored are what SQLite answers for the bound value; a null mType marks a value that
  // is refused, so its statement is not stepped. Whole numbers such as 5 and -7 go in as integers,
  // but 2 ** 40 is beyond 32 bits and goes in as a real.
  struct Row {
    const char* mName;
    ScriptValue mValue;
    bqresult mBind;
    const char* mType;
    const char* mStored;
  } rows[] = {
      {"5", ScriptValue::Number(5), BQ_OK, "integer", "5"},
      {"-7", ScriptValue::Number(-7), BQ_OK, "integer", "-7"},
      {"5.5", ScriptValue::Number(5.5), BQ_OK, "real", "5.5"},
      {"2 ** 40", ScriptValue::Number(1099511627776.0), BQ_OK, "real", "1099511627776.0"},
      {"true", yes, BQ_OK, "integer", "1"},
      {"a string", text, BQ_OK, "text", "h\xc3\xa9"},
      {"null", Of(ScriptValue::Kind::Null), BQ_OK, "null", ""},
      {"a Date", date, BQ_OK, "integer", "1700000000123900"},
      {"undefined", Of(ScriptValue::Kind::Undefined), BQ_ERROR_UNEXPECTED, nullptr, nullptr},
      {"a symbol", Of(ScriptValue::Kind::Symbol), BQ_ERROR_UNEXPECTED, nullptr, nullptr},
      {"an object", Of(ScriptValue::Kind::Object), BQ_ERROR_UNEXPECTED, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    // Both uses of :id are one parameter, so a single set fills the type column and the value
    // column.
    RefPtr<Statement> statement = Make("SELECT typeof(:id), :id");
    StatementParams* params = Params(statement);
    EXPECT_EQ(params->NamedSetter(u"id", row.mValue), row.mBind) << row.mName;
    // Starts as true so that the false below can only come from the getter.
    bool found = true;
    EXPECT_EQ(params->NamedGetter(u"id", &found), BQ_OK);
    EXPECT_FALSE(found) << "bound values are not read back";
    if (row.mType) {
      bool hasRow = false;
      ASSERT_EQ(statement->ExecuteStep(&hasRow), BQ_OK);
      bqCString type;
      bqCString stored;
      EXPECT_EQ(statement->GetUTF8String(0, type), BQ_OK);
      // A NULL column reads as an empty C string through get(), which is why the null case expects
      // "".
      EXPECT_EQ(statement->GetUTF8String(1, stored), BQ_OK);
      EXPECT_STREQ(type.get(), row.mType) << row.mName;
      EXPECT_STREQ(stored.get(), row.mStored) << row.mName;
    }
    EXPECT_EQ(statement->Finalize(), BQ_OK);
  }
}

TEST_F(StatementJSHelperTest, ParamsNamesIndexesAndFinalize) {
  // :a takes the first position and ?2 names the second, so the supported names are "a" and "2",
  // each without its prefix character.
  RefPtr<Statement> statement = Make("SELECT * FROM t WHERE a = :a AND b = ?2");
  StatementParams* params = Params(statement);
  std::vector<std::u16string> names;
  params->GetSupportedNames(names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"2"}));
  EXPECT_EQ(params->NamedSetter(u"a", ScriptValue::Number(1)), BQ_OK);
  // Indexes count from zero, so 1 reaches ?2. With a = 1 and b = 2 the query matches the first row
  // of t.
  EXPECT_EQ(params->IndexedSetter(1, ScriptValue::Number(2)), BQ_OK);
  bool hasRow = false;
  ASSERT_EQ(statement->ExecuteStep(&hasRow), BQ_OK);
  EXPECT_TRUE(hasRow);
  ASSERT_EQ(statement->Reset(), BQ_OK);
  // The same object comes back until the statement is finalized.
  EXPECT_EQ(Params(statement), params);
  RefPtr<StatementParams> kept = params;  // as script would keep it
  ASSERT_EQ(statement->Finalize(), BQ_OK);
  EXPECT_EQ(kept->NamedSetter(u"a", ScriptValue::Number(1)), BQ_ERROR_NOT_INITIALIZED);
  bool found = false;
  EXPECT_EQ(kept->NamedGetter(u"a", &found), BQ_ERROR_NOT_INITIALIZED);
  // names still holds "a" and "2" from the first call, so the check also shows that a finalized
  // statement empties the list.
  kept->GetSupportedNames(names);
  EXPECT_TRUE(names.empty());
}

TEST_F(StatementJSHelperTest, RowReadsTheCurrentRowByName) {
  // The ordering fixes which row comes first: a = 1 with a blob, then a = 3 with a NULL blob.
  RefPtr<Statement> statement = Make("SELECT a, name, data, 1.5 AS f FROM t ORDER BY a");
  StatementRow* row = Row(statement);
  ScriptValue value;
  bool found = false;
  EXPECT_EQ(row->NamedGetter(u"name", &value, &found), BQ_ERROR_UNEXPECTED) << "no row yet";
  bool hasRow = false;
  ASSERT_EQ(statement->ExecuteStep(&hasRow), BQ_OK);
  // An unknown column name is no error: the getter returns BQ_OK, sets found to false and leaves
  // the value undefined.
  struct Case {
    const char16_t* mName;
    bool mFound;
    ScriptValue::Kind mKind;
  } cases[] = {
      {u"a", true, ScriptValue::Kind::Int32},
      {u"f", true, ScriptValue::Kind::Double},
      {u"name", true, ScriptValue::Kind::String},
      {u"data", true, ScriptValue::Kind::Array},
      {u"nothing", false, ScriptValue::Kind::Undefined},
  };
  for (const Case& c : cases) {
    // Without this reset the "nothing" case would still hold the array read for "data" and fail
    // its Undefined check.
    value = ScriptValue();
    EXPECT_EQ(row->NamedGetter(c.mName, &value, &found), BQ_OK);
    EXPECT_EQ(found, c.mFound);
    EXPECT_EQ(value.mKind, c.mKind);
  }
  ASSERT_EQ(row->NamedGetter(u"name", &value, &found), BQ_OK);
  EXPECT_EQ(value.mString, u"first");
  ASSERT_EQ(row->NamedGetter(u"data", &value, &found), BQ_OK);
  // A blob arrives as an array with one number per byte, so x'00ff10' gives 0, 255 and 16. The
  // leading zero byte does not end it.
  ASSERT_EQ(value.mElements.size(), 3u);
  EXPECT_EQ(value.mElements[0].mInt32, 0);
  EXPECT_EQ(value.mElements[1].mInt32, 255);
  EXPECT_EQ(value.mElements[2].mInt32, 16);
  ASSERT_EQ(statement->ExecuteStep(&hasRow), BQ_OK);
  // The row object made before the first step now answers for the second row; it follows the
  // statement and keeps no copy.
  ASSERT_EQ(row->NamedGetter(u"data", &value, &found), BQ_OK);
  EXPECT_EQ(value.mKind, ScriptValue::Kind::Null);
  std::vector<std::u16string> names;
  // Names come in the order of the select list, with the alias f for the computed column.
  row->GetSupportedNames(names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"name", u"data", u"f"}));
  ASSERT_EQ(statement->Finalize(), BQ_OK);
}

TEST_F(StatementJSHelperTest, StepAndItsTexts) {
  RefPtr<Statement> statement = Make("SELECT a FROM t ORDER BY a");
  ScriptValue self = Of(ScriptValue::Kind::Object);
  self.mNative = static_cast<hlvIStorageStatement*>(statement.get());
  bool hasRow = false;
  std::vector<bool> steps;
  // Four calls on a two-row table give row, row, end, row. The third call resets the statement, so
  // the fourth starts over and column 0 is 1 again.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(StatementStep(self, &hasRow));
    steps.push_back(hasRow);
  }
  EXPECT_EQ(steps, (std::vector<bool>{true, true, false, true})) << "the end resets";
  int32_t a = 0;
  EXPECT_EQ(statement->GetInt32(0, &a), BQ_OK);
  EXPECT_EQ(a, 1);

  RefPtr<hlvIStorageAsyncStatement> async;
  ASSERT_EQ(mDb->CreateAsyncStatement(bqCString("SELECT 1"), getter_AddRefs(async)), BQ_OK);
  ScriptValue asyncSelf = Of(ScriptValue::Kind::Object);
  asyncSelf.mNative = async.get();
  // This compiles, so Make() succeeds. It fails only when stepped, because the smallest 64-bit
  // integer has no 64-bit absolute value.
  RefPtr<Statement> broken = Make("SELECT abs(-9223372036854775807 - 1)");  // integer overflow
  ScriptValue brokenSelf = Of(ScriptValue::Kind::Object);
  brokenSelf.mNative = static_cast<hlvIStorageStatement*>(broken.get());
  // The four calls fail at successive stages: not an object, an object without a native pointer, a
  // native that is not a synchronous statement, and a step that fails in SQLite. Their order is
  // the order of the texts below.
  EXPECT_FALSE(StatementStep(ScriptValue::Number(3), &hasRow));
  EXPECT_FALSE(StatementStep(Of(ScriptValue::Kind::Object), &hasRow));
  EXPECT_FALSE(StatementStep(asyncSelf, &hasRow));
  EXPECT_FALSE(StatementStep(brokenSelf, &hasRow));
  EXPECT_EQ(sErrors, (std::vector<std::string>{
                         "hlvIStorageStatement::step() requires object",
                         "hlvIStorageStatement::step() could not obtain native statement",
                         "hlvIStorageStatement::step() could not obtain native statement",
                         "hlvIStorageStatement::step() returned an error"}));
  EXPECT_EQ(async->Finalize(), BQ_OK);
  EXPECT_EQ(broken->Finalize(), BQ_OK);
  EXPECT_EQ(statement->Finalize(), BQ_OK);
}

TEST_F(StatementJSHelperTest, ResolveDefinesOnlyTheHelperProperties) {
  RefPtr<Statement> statement = Make("SELECT 1");
  // "other" also returns BQ_OK; that it defines nothing shows only in the sDefined list further
  // down.
  for (const char16_t* key : {u"params", u"row", u"step", u"other"}) {
    bool resolved = false;
    bool success = false;
    EXPECT_EQ(ResolveStatementProperty(statement, ScriptValue(), ScriptValue(), key, &resolved,
                                       &success),
              BQ_OK);
  }
  RefPtr<hlvIStorageAsyncStatement> async;
  ASSERT_EQ(mDb->CreateAsyncStatement(bqCString("SELECT :x"), getter_AddRefs(async)), BQ_OK);
  auto* asyncStatement = static_cast<AsyncStatement*>(async.get());
  for (const char16_t* key : {u"params", u"row", u"step"}) {
    bool resolved = false;
    bool success = false;
    EXPECT_EQ(ResolveAsyncStatementProperty(asyncStatement, ScriptValue(), ScriptValue(), key,
                                            &resolved, &success),
              BQ_OK);
    // Only "params" starts with p: an async statement leaves row and step unresolved, yet without
    // an error.
    EXPECT_EQ(resolved, key[0] == u'p');
  }
  // One list covers both loops: three entries from the synchronous statement, then the single one
  // from the async statement.
  EXPECT_EQ(sDefined, (std::vector<std::string>{"params", "row", "step()", "params"}));
  // Still the async params object, because the row and step lookups after it wrapped nothing.
  auto* asyncParams = static_cast<AsyncStatementParams*>(sLastWrapped);
  EXPECT_EQ(asyncParams->NamedSetter(u"x", ScriptValue::Number(2)), BQ_OK);
  // The stale entry has to disappear. Async params list no names, even though the setter has just
  // accepted x.
  std::vector<std::u16string> names{u"stale"};
  asyncParams->GetSupportedNames(names);
  EXPECT_TRUE(names.empty());

  // Without the bridge nothing resolves.
  halvane::AutoSeamOverride<ScriptBridgeHooks> none(ScriptBridgeSeam(),
                                                    ScriptBridgeSeam().Defaults());
  // A new statement, whose params were not resolved while the fake bridge was in place. The inner
  // override ends with this test body, before TearDown deletes the outer one.
  RefPtr<Statement> other = Make("SELECT 2");
  bool resolved = false;
  bool success = false;
  EXPECT_EQ(ResolveStatementProperty(other, ScriptValue(), ScriptValue(), u"params", &resolved,
                                     &success),
            BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(async->Finalize(), BQ_OK);
  EXPECT_EQ(statement->Finalize(), BQ_OK);
  EXPECT_EQ(other->Finalize(), BQ_OK);
}

}  // namespace
}  // namespace halvane::storage::testing

// Storage values, parameter sets, synchronous statements and result rows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kelcom/reflect/bqVariant.h"
#include "storage/StorageResults.h"
#include "storage/Variant.h"
#include "storage/hlvStorageBindingParams.h"
#include "storage/hlvStorageStatement.h"
#include "storage/tests/StorageTestSupport.h"

namespace halvane::storage::testing {
namespace {

// Follows values into SQLite and back out: storage variants answer getters by their kind, bindings
// carry them into statements, and columns, copied result rows and user functions bring them out
// again. The fixture gives each test a new in-memory connection with an empty table t, whose
// column v has no declared type and so keeps the type that was bound. Statements come from
// Create() on that connection and are then bound, stepped and read in that order, since a column
// can be read only while a row is current. The StorageValueTest cases work on plain values and
// need no connection.
class StatementTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    mConnection = OpenMemory();
    ASSERT_EQ(mConnection->ExecuteSimpleSQL(bqCString("CREATE TABLE t (id INTEGER, v)")), BQ_OK);
  }
  void TearDown() override {
    // The statements held by locals of the test body have been released by now, so the fixture's
    // reference to the connection goes after them.
    mConnection = nullptr;
    StorageTest::TearDown();
  }
  RefPtr<hlvIStorageStatement> Create(const char* aSql) {
    RefPtr<hlvIStorageStatement> statement;
    // Only EXPECT is possible in a function that returns a value; after a failure the caller gets
    // whatever CreateStatement left in the pointer.
    EXPECT_EQ(mConnection->CreateStatement(bqCString(aSql), getter_AddRefs(statement)), BQ_OK);
    return statement;
  }

  RefPtr<hlvIStorageConnection> mConnection;
};

TEST(StorageValueTest, GettersAnswerByKind) {
  // 2147483648 is one more than the largest int32_t, so the narrow getter has to refuse instead of
  // wrapping to a negative number. A double holds it exactly.
  RefPtr<bqIVariant> big = new Int64Value(int64_t(1) << 31);
  int32_t narrow = 0;
  EXPECT_EQ(big->GetAsInt32(&narrow), BQ_ERROR_CANNOT_CONVERT_DATA);
  double asDouble = 0;
  EXPECT_EQ(big->GetAsDouble(&asDouble), BQ_OK);
  EXPECT_EQ(asDouble, 2147483648.0);

  RefPtr<bqIVariant> boolean;
  createBooleanStorageValue(true, getter_AddRefs(boolean));
  bool value = false;
  EXPECT_EQ(boolean->GetAsBool(&value), BQ_OK);
  EXPECT_TRUE(value);
  // A boolean value does not pass for a number, although ToStorageValue turns a boolean variant
  // into an integer.
  EXPECT_EQ(boolean->GetAsInt32(&narrow), BQ_ERROR_CANNOT_CONVERT_DATA);
  EXPECT_EQ(boolean->GetDataType(), bqIDataType::DATA_BOOL);

  bqString text(u"abc");
  RefPtr<bqIVariant> copy;
  createTextStorageValue(&text, getter_AddRefs(copy));
  // Changing the source after the value was made shows that the value has its own copy: it still
  // reads "abc".
  text.AssignChars(u"xyz");
  bqCString utf8;
  EXPECT_EQ(copy->GetAsAUTF8String(utf8), BQ_OK);
  EXPECT_STREQ(utf8.get(), "abc");

  RefPtr<bqIVariant> null;
  createNullStorageValue(getter_AddRefs(null));
  // Reading null as text succeeds and gives a void string. utf8 held "abc" before, so the getter
  // must have overwritten it.
  EXPECT_EQ(null->GetAsAUTF8String(utf8), BQ_OK);
  EXPECT_TRUE(utf8.IsVoid());
}

TEST(StorageValueTest, OwnedBlobGivesItsBufferAwayOnce) {
  // Comes from malloc because the value takes the buffer over and later hands it to a caller who
  // releases it with free().
  uint8_t* data = static_cast<uint8_t*>(malloc(3));
  data[0] = 1;
  data[1] = 2;
  data[2] = 3;
  RefPtr<bqIVariant> blob = new OwnedBlobValue(data, 3);
  uint16_t type = 0;
  bqIID iid;
  uint32_t count = 0;
  void* out = nullptr;
  EXPECT_EQ(blob->GetAsArray(&type, &iid, &count, &out), BQ_OK);
  EXPECT_EQ(count, 3u);
  // The same address comes back, so the buffer is handed over and not copied. From here the caller
  // has to free it.
  EXPECT_EQ(out, data);
  free(out);
  // The value no longer has a buffer, so a second read succeeds with count 0 and a null pointer.
  // Handing out the old address again would lead to a double free.
  EXPECT_EQ(blob->GetAsArray(&type, &iid, &count, &out), BQ_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out, nullptr);
}

TEST(StorageValueTest, ToStorageValueByVariantKind) {
  RefPtr<bqVariant> variant = new bqVariant();
  EXPECT_EQ(variant->SetAsBool(true), BQ_OK);
  RefPtr<bqIVariant> stored = ToStorageValue(variant);
  ASSERT_TRUE(stored);
  // SQLite has no boolean type, so true is stored as the 64-bit integer 1.
  EXPECT_EQ(stored->GetDataType(), bqIDataType::DATA_INT64);
  int64_t value = 0;
  EXPECT_EQ(stored->GetAsInt64(&value), BQ_OK);
  EXPECT_EQ(value, 1);

  int64_t numbers[] = {1, 2};
  EXPECT_EQ(variant->SetAsArray(bqIDataType::DATA_INT64, nullptr, 2, numbers), BQ_OK);
  // The refusal is a null pointer, not an error code, so a caller has to test for it.
  EXPECT_FALSE(ToStorageValue(variant)) << "only byte arrays are storable as variants";

  RefPtr<bqIVariant> own = new DoubleValue(1.5);
  EXPECT_EQ(ToStorageValue(own).get(), own.get()) << "a storage value is used unchanged";
  // A null variant is valid input and becomes a value of type DATA_EMPTY, unlike the unstorable
  // array above, which gives a null pointer.
  EXPECT_EQ(ToStorageValue(nullptr)->GetDataType(), bqIDataType::DATA_EMPTY);
}

TEST_F(StatementTest, ParameterNamesAndIndexes) {
  // Parameters are numbered from zero here, so these are 0 to 3. The bare ? has no name of its own
  // and is called ":2" after its position.
  RefPtr<hlvIStorageStatement> statement = Create("SELECT :a, @b, ?, $d");
  bqCString name;
  EXPECT_EQ(statement->GetParameterName(2, name), BQ_OK);
  EXPECT_STREQ(name.get(), ":2");
  EXPECT_EQ(statement->GetParameterName(1, name), BQ_OK);
  EXPECT_STREQ(name.get(), "@b");
  // The last parameter has index 3, so 4 is the first index out of range.
  EXPECT_EQ(statement->GetParameterName(4, name), BQ_ERROR_INVALID_ARG);
  uint32_t index = 0;
  EXPECT_EQ(statement->GetParameterIndex(bqCString("a"), &index), BQ_OK);
  EXPECT_EQ(index, 0u);
  // Lookup by name reaches only parameters written with a colon. @b and $d exist, but "b" and "d"
  // fail just as an unknown name does.
  for (const char* other : {"b", "d", "missing"}) {
    EXPECT_EQ(statement->GetParameterIndex(bqCString(other), &index), BQ_ERROR_INVALID_ARG)
        << other;
    EXPECT_EQ(statement->BindInt32ByName(bqCString(other), 1), BQ_ERROR_INVALID_ARG) << other;
  }
  EXPECT_EQ(statement->BindInt32ByIndex(5, 1), BQ_ERROR_INVALID_ARG);
}

TEST_F(StatementTest, ColumnsAndRowAccess) {
  ASSERT_EQ(mConnection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (1, NULL)")), BQ_OK);
  RefPtr<hlvIStorageStatement> statement = Create("SELECT id, v, x'' FROM t");
  uint32_t index = 0;
  // Column names are compared with case, so "Id" does not find id.
  EXPECT_EQ(statement->GetColumnIndex(bqCString("Id"), &index), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(statement->GetColumnIndex(bqCString("v"), &index), BQ_OK);
  EXPECT_EQ(index, 1u);
  int32_t value = 0;
  EXPECT_EQ(statement->GetInt32(0, &value), BQ_ERROR_UNEXPECTED) << "no row yet";
  bool hasRow = false;
  ASSERT_EQ(statement->ExecuteStep(&hasRow), BQ_OK);
  ASSERT_TRUE(hasRow);
  // Starts with text in it so that the void result must come from the getter.
  bqCString text("x");
  EXPECT_EQ(statement->GetUTF8String(1, text), BQ_OK);
  EXPECT_TRUE(text.IsVoid());
  uint32_t length = 7;
  // A junk pointer and a length of 7 go in, so the checks prove that an empty blob writes both
  // outputs: length 0 and a null pointer.
  uint8_t* blob = reinterpret_cast<uint8_t*>(0x1);
  EXPECT_EQ(statement->GetBlob(2, &length, &blob), BQ_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(blob, nullptr);
  // Three columns have indexes 0 to 2. With a row current, a bad index gives BQ_ERROR_INVALID_ARG,
  // while a missing row gives BQ_ERROR_UNEXPECTED.
  EXPECT_EQ(statement->GetInt32(3, &value), BQ_ERROR_INVALID_ARG);
  // The table has a single row, so this second step reaches the end.
  ASSERT_EQ(statement->ExecuteStep(&hasRow), BQ_OK);
  EXPECT_FALSE(hasRow);
  EXPECT_EQ(statement->GetInt32(0, &value), BQ_ERROR_UNEXPECTED) << "past the last row";
}

TEST_F(StatementTest, BindingsRunOnceAndArraysOfManySetsOnlyAsynchronously) {
  RefPtr<hlvIStorageStatement> insert = Create("INSERT INTO t VALUES (:id, :v)");
  EXPECT_EQ(insert->BindInt64ByName(bqCString("id"), 1), BQ_OK);
  EXPECT_EQ(insert->BindInt64ByName(bqCString("id"), 2), BQ_OK) << "the second value wins";
  // Binding by name and by index fills the same set: index 1 is :v.
  EXPECT_EQ(insert->BindUTF8StringByIndex(1, bqCString("a")), BQ_OK);
  EXPECT_EQ(insert->Execute(), BQ_OK);
  // The text "2a" joins both columns of the only row, which shows the second id value and the
  // string bound by index.
  EXPECT_EQ(QueryColumn(mConnection, "SELECT id || v FROM t"), std::vector<std::string>{"2a"});

  RefPtr<hlvIStorageBindingParamsArray> array;
  ASSERT_EQ(insert->NewBindingParamsArray(getter_AddRefs(array)), BQ_OK);
  for (int i = 0; i < 2; ++i) {
    RefPtr<hlvIStorageBindingParams> params;
    ASSERT_EQ(array->NewBindingParams(getter_AddRefs(params)), BQ_OK);
    EXPECT_EQ(params->BindInt32ByIndex(0, i), BQ_OK);
    EXPECT_EQ(array->AddParams(params), BQ_OK);
    // AddParams locks the set, so all values have to be bound before it is added to the array.
    EXPECT_EQ(params->BindInt32ByIndex(0, 9), BQ_ERROR_UNEXPECTED) << "a taken set is locked";
  }
  // An array of two sets is accepted here; the refusal comes only when the synchronous statement
  // is stepped.
  EXPECT_EQ(insert->BindParameters(array), BQ_OK);
  bool hasRow = false;
  EXPECT_EQ(insert->ExecuteStep(&hasRow), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(insert->Reset(), BQ_OK);

  RefPtr<hlvIStorageStatement> other = Create("SELECT 1");
  RefPtr<hlvIStorageBindingParamsArray> foreign;
  ASSERT_EQ(other->NewBindingParamsArray(getter_AddRefs(foreign)), BQ_OK);
  // An array can be bound only to the statement that created it.
  EXPECT_EQ(insert->BindParameters(foreign), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(insert->BindParameters(nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(StatementTest, MismatchedVariantHasTheSystemsMessage) {
  RefPtr<hlvIStorageStatement> statement = Create("SELECT ?");
  ASSERT_TRUE(statement);
  RefPtr<BindingParamsArray> array;
  {
    RefPtr<hlvIStorageBindingParamsArray> created;
    ASSERT_EQ(statement->NewBindingParamsArray(getter_AddRefs(created)), BQ_OK);
    // Takes its own reference to the concrete type, so the array outlives the interface pointer of
    // this block.
    array = static_cast<BindingParamsArray*>(created.get());
  }
  // A variant whose kind cannot be stored, slipped past the conversion.
  class Interface final : public StorageValue {
   public:
    // Because this derives from StorageValue, binding takes it unchanged, as a storage value needs
    // no conversion. Its type therefore comes to light only when the set is applied to the SQLite
    // statement.
    uint16_t GetDataType() override { return bqIDataType::DATA_INTERFACE; }
  };
  RefPtr<hlvIStorageBindingParams> params;
  ASSERT_EQ(array->NewBindingParams(getter_AddRefs(params)), BQ_OK);
  RefPtr<bqIVariant> odd = new Interface();
  EXPECT_EQ(params->BindByIndex(0, odd), BQ_OK);
  // The test calls bind() on the native handle itself, so it can look at the error object that a
  // step would not return.
  Statement* native = static_cast<Statement*>(statement.get());
  RefPtr<hlvIStorageError> error =
      static_cast<BindingParams*>(params.get())->bind(native->nativeStatement());
  ASSERT_TRUE(error);
  int32_t code = 0;
  bqCString message;
  EXPECT_EQ(error->GetResult(&code), BQ_OK);
  EXPECT_EQ(error->GetMessage(message), BQ_OK);
  EXPECT_EQ(code, 20);
  // The text is compared letter by letter, so its wording here and in the storage code must change
  // together.
  EXPECT_STREQ(message.get(), "Could not covert bqIVariant to SQLite type.");
}

TEST_F(StatementTest, EscapingForLike) {
  RefPtr<hlvIStorageStatement> statement = Create("SELECT 1");
  bqCString escaped;
  // Each %, _ and the escape character itself gets the escape character in front. Were the / in
  // "a/b" not doubled, LIKE would take it as an escape for the b.
  EXPECT_EQ(statement->EscapeUTF8StringForLIKE(bqCString("100%_a/b"), '/', escaped), BQ_OK);
  EXPECT_STREQ(escaped.get(), "100/%/_a//b");
  bqString wide;
  // The UTF-16 form follows the same rule, here with a backslash as the escape character.
  EXPECT_EQ(statement->EscapeStringForLIKE(bqString(u"a%"), u'\\', wide), BQ_OK);
  EXPECT_TRUE(wide.EqualsString(bqString(u"a\\%")));
}

TEST_F(StatementTest, FinalizeTwiceAndState) {
  RefPtr<hlvIStorageStatement> statement = Create("SELECT 1");
  int32_t state = -1;
  EXPECT_EQ(statement->GetState(&state), BQ_OK);
  EXPECT_EQ(state, hlvIStorageBaseStatement::HLV_STORAGE_STATEMENT_READY);
  EXPECT_EQ(statement->Finalize(), BQ_OK);
  // A second Finalize succeeds, so cleanup code may call it without knowing the state.
  EXPECT_EQ(statement->Finalize(), BQ_OK);
  // The state can still be read after Finalize, while binding fails with BQ_ERROR_NOT_INITIALIZED.
  EXPECT_EQ(statement->GetState(&state), BQ_OK);
  EXPECT_EQ(state, hlvIStorageBaseStatement::HLV_STORAGE_STATEMENT_INVALID);
  EXPECT_EQ(statement->BindInt32ByIndex(0, 1), BQ_ERROR_NOT_INITIALIZED);
}

TEST_F(StatementTest, ArraysBindThroughCarray) {
  // mExpected is in sorted order, not in the order bound, because the query sorts: 3, 1, 2 comes
  // back as 1, 2, 3. All values are compared as text.
  struct Row {
    const char* mName;
    std::function<bqresult(hlvIStorageStatement*)> mBind;
    std::vector<std::string> mExpected;
  } rows[] = {
      {"integers",
       [](hlvIStorageStatement* s) {
         // The temporary array is gone when this lambda returns, and the first step comes later,
         // so the statement has to hold the values itself.
         return s->BindArrayOfIntegersByIndex(0, bqTArray<int64_t>{3, 1, 2});
       },
       {"1", "2", "3"}},
      {"doubles",
       [](hlvIStorageStatement* s) {
         return s->BindArrayOfDoublesByIndex(0, bqTArray<double>{2.5, 0.5});
       },
       {"0.5", "2.5"}},
      {"texts",
       [](hlvIStorageStatement* s) {
         return s->BindArrayOfUTF8StringsByIndex(0, bqTArray<bqCString>{bqCString("b"),
                                                                          bqCString("a")});
       },
       {"a", "b"}},
      {"empty",
       [](hlvIStorageStatement* s) {
         // An empty array is a valid binding and yields no rows.
         return s->BindArrayOfIntegersByIndex(0, bqTArray<int64_t>{});
       },
       {}},
  };
  for (const Row& row : rows) {
    RefPtr<hlvIStorageStatement> statement = Create("SELECT value FROM carray(?1) ORDER BY 1");
    ASSERT_EQ(row.mBind(statement), BQ_OK) << row.mName;
    std::vector<std::string> values;
    bool hasRow = false;
    while (BQ_SUCCEEDED(statement->ExecuteStep(&hasRow)) && hasRow) {
      bqCString value;
      EXPECT_EQ(statement->GetUTF8String(0, value), BQ_OK);
      values.push_back(value.get());
    }
    EXPECT_EQ(values, row.mExpected) << row.mName;
  }
  ASSERT_EQ(mConnection->ExecuteSimpleSQL(bqCString("INSERT INTO t VALUES (1, 'a'), (2, 'b')")),
            BQ_OK);
  // Here carray stands as the right side of IN. Of the bound ids 2 and 5 only 2 is in the table,
  // so the single match is "b".
  RefPtr<hlvIStorageStatement> in = Create("SELECT v FROM t WHERE id IN carray(?1)");
  ASSERT_EQ(in->BindArrayOfIntegersByIndex(0, bqTArray<int64_t>{2, 5}), BQ_OK);
  bool hasRow = false;
  ASSERT_EQ(in->ExecuteStep(&hasRow), BQ_OK);
  ASSERT_TRUE(hasRow);
  bqCString value;
  EXPECT_EQ(in->GetUTF8String(0, value), BQ_OK);
  EXPECT_STREQ(value.get(), "b");
}

TEST_F(StatementTest, ResultRowsCopyTheirValues) {
  // Two columns share the name id so that lookup by name has to choose between them.
  RefPtr<hlvIStorageStatement> statement = Create("SELECT 1 AS id, 2 AS id, 'text', NULL");
  bool hasRow = false;
  ASSERT_EQ(statement->ExecuteStep(&hasRow), BQ_OK);
  RefPtr<ResultRow> row = new ResultRow();
  ASSERT_EQ(row->initialize(static_cast<Statement*>(statement.get())->nativeStatement()), BQ_OK);
  // Finalized before anything is read: the row must have copied its values in initialize(), since
  // SQLite's column memory is gone after this.
  EXPECT_EQ(statement->Finalize(), BQ_OK);

  RefPtr<bqIVariant> byName;
  ASSERT_EQ(row->GetResultByName(bqCString("id"), getter_AddRefs(byName)), BQ_OK);
  int64_t value = 0;
  EXPECT_EQ(byName->GetAsInt64(&value), BQ_OK);
  EXPECT_EQ(value, 2) << "a name finds the last column that has it";
  int32_t type = -1;
  EXPECT_EQ(row->GetTypeOfIndex(0, &type), BQ_OK);
  EXPECT_EQ(type, hlvIStorageValueArray::VALUE_TYPE_INTEGER);
  bqString wide;
  // Conversions depend on the kind: the integer is refused as a string but accepted as a double.
  EXPECT_EQ(row->GetString(0, wide), BQ_ERROR_CANNOT_CONVERT_DATA);
  double asDouble = 0;
  EXPECT_EQ(row->GetDouble(0, &asDouble), BQ_OK);
  EXPECT_EQ(row->GetTypeOfIndex(2, &type), BQ_OK);
  EXPECT_EQ(type, hlvIStorageValueArray::VALUE_TYPE_TEXT);
  bqCString text;
  EXPECT_EQ(row->GetUTF8String(2, text), BQ_OK);
  EXPECT_STREQ(text.get(), "text");
  bool isNull = false;
  EXPECT_EQ(row->GetIsNull(3, &isNull), BQ_OK);
  EXPECT_TRUE(isNull);
  // Columns run from 0 to 3, so 4 is an invalid argument, while an unknown name below is reported
  // as not available.
  EXPECT_EQ(row->GetResultByIndex(4, getter_AddRefs(byName)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(row->GetResultByName(bqCString("missing"), getter_AddRefs(byName)),
            BQ_ERROR_NOT_AVAILABLE);
  const char16_t* shared = nullptr;
  EXPECT_EQ(row->GetSharedString(2, nullptr, &shared), BQ_ERROR_NOT_IMPLEMENTED);

  RefPtr<ResultSet> set = new ResultSet();
  RefPtr<hlvIStorageRow> next;
  // The end of a set is BQ_OK with a null row, so callers have to test the pointer and not the
  // result code.
  EXPECT_EQ(set->GetNextRow(getter_AddRefs(next)), BQ_OK);
  EXPECT_FALSE(next);
}

// A function that answers with a fixed value, or fails.
class FixedFunction final : public hlvIStorageFunction {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // A null value is allowed and stands for a function that returns SQL NULL; a failing aResult
  // takes precedence over the value.
  explicit FixedFunction(RefPtr<bqIVariant> aValue, bqresult aResult = BQ_OK)
      : mValue(std::move(aValue)), mResult(aResult) {}
  bqresult OnFunctionCall(hlvIStorageValueArray*, bqIVariant** aResult) override {
    if (BQ_FAILED(mResult)) {
      return mResult;
    }
    // The local takes a second reference, which forget() passes to the caller. The member keeps
    // its own, so the function can be called again.
    RefPtr<bqIVariant> value = mValue;
    *aResult = value.forget();
    return BQ_OK;
  }

 private:
  // Private, so the object can only go away through its reference count and cannot be put on the
  // stack.
  ~FixedFunction() = default;
  RefPtr<bqIVariant> mValue;
  bqresult mResult;
};
BQ_IMPL_ISUPPORTS(FixedFunction, hlvIStorageFunction)

TEST_F(StatementTest, UserFunctionsConvertTheirResults) {
  // A variant that holds an interface pointer has no SQLite type; it serves as the invalid result
  // of fOdd.
  RefPtr<bqVariant> interfaceValue = new bqVariant();
  RefPtr<ResultSet> anObject = new ResultSet();
  EXPECT_EQ(interfaceValue->SetAsISupports(static_cast<hlvIStorageResultSet*>(anObject)), BQ_OK);
  RefPtr<bqIVariant> boolean;
  createBooleanStorageValue(true, getter_AddRefs(boolean));
  const uint8_t bytes[] = {1, 2};
  // With a null mError the query has to return mExpected; otherwise the step has to fail and leave
  // mError as the connection's message.
  struct Row {
    const char* mName;
    RefPtr<hlvIStorageFunction> mFunction;
    const char* mSql;
    std::vector<std::string> mExpected;
    const char* mError;
  } rows[] = {
      {"fTrue", new FixedFunction(boolean), "SELECT fTrue()", {"1"}, nullptr},
      {"fBlob", new FixedFunction(RefPtr<bqIVariant>(new BlobValue(bytes, 2))),
       "SELECT hex(fBlob())", {"0102"}, nullptr},
      {"fNone", new FixedFunction(nullptr), "SELECT fNone() IS NULL", {"1"}, nullptr},
      {"fBusy", new FixedFunction(nullptr, BQ_ERROR_STORAGE_BUSY), "SELECT fBusy()", {},
       "User function returned BQ_ERROR_STORAGE_BUSY!"},
      {"fOdd", new FixedFunction(interfaceValue.get()), "SELECT fOdd()", {},
       "User function returned invalid data type"},
  };
  for (Row& row : rows) {
    ASSERT_EQ(mConnection->CreateFunction(bqCString(row.mName), 0, row.mFunction), BQ_OK);
    if (!row.mError) {
      EXPECT_EQ(QueryColumn(mConnection, row.mSql), row.mExpected) << row.mName;
      continue;
    }
    RefPtr<hlvIStorageStatement> statement = Create(row.mSql);
    bool hasRow = false;
    // Create() still succeeds for these, as SQLite calls the function only when the statement is
    // stepped.
    EXPECT_TRUE(BQ_FAILED(statement->ExecuteStep(&hasRow))) << row.mName;
    bqCString message;
    EXPECT_EQ(mConnection->GetLastErrorString(message), BQ_OK);
    EXPECT_STREQ(message.get(), row.mError);
    // The storage error is translated back to its SQLite code, so the connection reports
    // SQLITE_BUSY and not a general error.
    if (strcmp(row.mName, "fBusy") == 0) {
      int32_t code = 0;
      EXPECT_EQ(mConnection->GetLastError(&code), BQ_OK);
      EXPECT_EQ(code, SQLITE_BUSY);
    }
  }
  // A name can be registered once per connection, so the second fTrue is refused. Removing works
  // once, and then the name is unknown.
  EXPECT_EQ(mConnection->CreateFunction(bqCString("fTrue"), 0, rows[0].mFunction),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(mConnection->RemoveFunction(bqCString("fTrue")), BQ_OK);
  EXPECT_EQ(mConnection->RemoveFunction(bqCString("fTrue")), BQ_ERROR_FAILURE);
}

}  // namespace
}  // namespace halvane::storage::testing

/*
 * Gives script code its view of storage statements: an object for binding parameters, an object
 * for reading the current row, and a step function. Resolving a property on a statement builds the
 * matching object on first use, keeps it in a holder on the statement, wraps it through the bridge
 * hooks and defines it on the script object. Values going in are turned from script values into
 * storage variants and bound; column values coming out are turned back by their storage type. The
 * parameter and row objects reach the statement through a pointer that may be null, so they test
 * it before use.
 */
#include "storage/StatementJSHelper.h"

#include <math.h>
#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "storage/Variant.h"
#include "storage/hlvStorageAsyncStatement.h"
#include "storage/hlvStorageStatement.h"

namespace halvane::storage {

namespace {

// Defaults for the bridge hooks. With these in place, resolving a row or parameter object fails at
// the window lookup, and defining the step function reports no success.
bqresult NoInnerWindow(const ScriptValue&, RefPtr<bqISupports>&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoWrap(void*, const char*, ScriptValue*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bool NoDefine(const ScriptValue&, const char*, const ScriptValue&) { return false; }
bool NoStepFunction(const ScriptValue&) { return false; }
void NoReport(const char*) {}

// constinit makes the table ready before any dynamic initializer runs, so the hooks can be used
// during start-up.
constinit halvane::Seam<ScriptBridgeHooks> sScriptBridgeSeam({
    .getInnerWindow = NoInnerWindow,
    .wrap = NoWrap,
    .defineProperty = NoDefine,
    .defineStepFunction = NoStepFunction,
    .reportError = NoReport,
});

bool ToUtf8(const std::u16string& aText, bqCString& aOut) {
  return AppendUtf16AsUtf8(aOut, aText.data(), aText.size(), 0);
}

// A failed conversion gives an empty string, which callers cannot tell from empty input.
std::u16string ToUtf16(const bqACString& aText) {
  bqString wide;
  if (!AppendUtf8AsUtf16(wide, aText.BeginReading(), aText.Length(), 0)) {
    return std::u16string();
  }
  return std::u16string(wide.BeginReading(), wide.Length());
}

}  // namespace

halvane::Seam<ScriptBridgeHooks>& ScriptBridgeSeam() { return sScriptBridgeSeam; }

// Picks Int32 when the number survives a round trip through int32_t: 3.0 becomes Int32 3, while
// 3.5 and 2147483648.0 stay Double. The range test must come first, because casting an
// out-of-range double to an integer is undefined. Negative zero stays Double since an integer
// would lose its sign. NaN fails the comparisons and is replaced by the one NAN constant.
ScriptValue ScriptValue::Number(double aValue) {
  if (aValue >= INT32_MIN && aValue <= INT32_MAX && double(int32_t(aValue)) == aValue &&
      !(aValue == 0 && signbit(aValue))) {
    return Int32(int32_t(aValue));
  }
  return Double(isnan(aValue) ? NAN : aValue);
}

// Returns a null pointer for a kind that cannot be stored, which is different from the NullValue
// object made for a script null. The setters turn the null pointer into BQ_ERROR_UNEXPECTED.
// Booleans are stored as the integers 1 and 0.
RefPtr<bqIVariant> ScriptValueToStorageValue(const ScriptValue& aValue) {
  switch (aValue.mKind) {
    case ScriptValue::Kind::Int32:
      return RefPtr<bqIVariant>(new Int64Value(int64_t(aValue.mInt32)));
    case ScriptValue::Kind::Double:
      return RefPtr<bqIVariant>(new DoubleValue(aValue.mNumber));
    case ScriptValue::Kind::Boolean:
      return RefPtr<bqIVariant>(new Int64Value(aValue.mBoolean ? 1 : 0));
    case ScriptValue::Kind::String: {
      bqString text;
      text.AssignChars(aValue.mString.data(), uint32_t(aValue.mString.size()));
      return RefPtr<bqIVariant>(new Utf16TextValue(text));
    }
    case ScriptValue::Kind::Null:
      return RefPtr<bqIVariant>(new NullValue());
    // The number is scaled by 1000, so a date of 2.5 is stored as 2500.
    case ScriptValue::Kind::Date:
      // Microseconds, truncated toward zero.
      return RefPtr<bqIVariant>(new Int64Value(int64_t(trunc(aValue.mNumber * 1000.0))));
    // Array ends here too, so the array that a row yields for a blob cannot be bound back as a
    // parameter.
    default:
      return nullptr;
  }
}

// ---- Parameter objects ----------------------------------------------------------------------

uint32_t StatementParamsBase::Release() {
  // After delete the members are gone, so this path returns a literal 0 and does not read mRefCnt
  // again.
  if (--mRefCnt == 0) {
    delete this;
    return 0;
  }
  return mRefCnt;
}

// Bound values cannot be read back: the name is reported as not found, and the result only tells
// whether the statement is still attached.
bqresult StatementParamsBase::NamedGetter(const std::u16string&, bool* aFound) {
  *aFound = false;
  return mStatement ? BQ_OK : BQ_ERROR_NOT_INITIALIZED;
}

bqresult StatementParamsBase::IndexedGetter(uint32_t, bool* aFound) {
  *aFound = false;
  return mStatement ? BQ_OK : BQ_ERROR_NOT_INITIALIZED;
}

// Both conversions finish before anything is bound, so a name or value that cannot be converted
// leaves the statement's bindings as they were.
bqresult StatementParamsBase::NamedSetter(const std::u16string& aName, const ScriptValue& aValue) {
  if (!mStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCString name;
  if (!ToUtf8(aName, name)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  RefPtr<bqIVariant> value = ScriptValueToStorageValue(aValue);
  if (!value) {
    return BQ_ERROR_UNEXPECTED;
  }
  return bindByName(name, value);
}

bqresult StatementParamsBase::IndexedSetter(uint32_t aIndex, const ScriptValue& aValue) {
  if (!mStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<bqIVariant> value = ScriptValueToStorageValue(aValue);
  if (!value) {
    return BQ_ERROR_UNEXPECTED;
  }
  return bindByIndex(aIndex, value);
}

namespace {
// Gives 0 when there is no native statement or the count cannot be read, so the name loop then
// runs zero times.
uint32_t ParameterCountOf(Statement* aStatement) {
  uint32_t count = 0;
  if (!aStatement->nativeStatement() || BQ_FAILED(aStatement->GetParameterCount(&count))) {
    return 0;
  }
  return count;
}
}  // namespace

StatementParams::StatementParams(bqISupports* aWindow, Statement* aStatement)
    : StatementParamsBase(aWindow, aStatement), mParamCount(ParameterCountOf(aStatement)) {}

// The cast holds because the constructor accepts nothing but a Statement for the base class
// pointer.
Statement* StatementParams::statement() const { return static_cast<Statement*>(mStatement); }

bqresult StatementParams::bindByName(const bqACString& aName, bqIVariant* aValue) {
  return statement()->BindByName(aName, aValue);
}

bqresult StatementParams::bindByIndex(uint32_t aIndex, bqIVariant* aValue) {
  return statement()->BindByIndex(aIndex, aValue);
}

void StatementParams::GetSupportedNames(std::vector<std::u16string>& aNames) {
  aNames.clear();
  if (!mStatement) {
    return;
  }
  // Uses the count taken at construction. A name that cannot be read ends the loop, leaving the
  // names gathered so far.
  for (uint32_t i = 0; i < mParamCount; ++i) {
    bqCString name;
    if (BQ_FAILED(statement()->GetParameterName(i, name))) {
      break;
    }
    // Drops the first character, the SQLite parameter prefix, so ":id" is listed as "id". An empty
    // name is not advanced, as that would step past its terminator.
    aNames.push_back(ToUtf16(bqCString(name.BeginReading() + (name.IsEmpty() ? 0 : 1))));
  }
}

AsyncStatementParams::AsyncStatementParams(bqISupports* aWindow, AsyncStatement* aStatement)
    : StatementParamsBase(aWindow, aStatement) {}

bqresult AsyncStatementParams::bindByName(const bqACString& aName, bqIVariant* aValue) {
  return static_cast<AsyncStatement*>(mStatement)->BindByName(aName, aValue);
}

bqresult AsyncStatementParams::bindByIndex(uint32_t aIndex, bqIVariant* aValue) {
  return static_cast<AsyncStatement*>(mStatement)->BindByIndex(aIndex, aValue);
}

// ---- Row object ----------------------------------------------------------------------------

uint32_t StatementRow::Release() {
  if (--mRefCnt == 0) {
    delete this;
    return 0;
  }
  return mRefCnt;
}

// Looks the column up by name and converts its value by the type the statement reports for it. The
// outputs are filled at the end, so on an error aFound is false and aValue is untouched.
bqresult StatementRow::NamedGetter(const std::u16string& aName, ScriptValue* aValue,
                                   bool* aFound) {
  *aFound = false;
  if (!mStatement) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCString name;
  if (!ToUtf8(aName, name)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  uint32_t index = 0;
  if (BQ_FAILED(mStatement->GetColumnIndex(name, &index))) {
    return BQ_OK;  // not a column: not found
  }
  int32_t type = 0;
  BQ_TRY(mStatement->GetTypeOfIndex(index, &type));
  ScriptValue value;
  switch (type) {
    case hlvIStorageValueArray::VALUE_TYPE_INTEGER:
    // Integers and floats share one path through double, and Number then picks the script kind: 5
    // and 5.0 both come out as Int32 5.
    case hlvIStorageValueArray::VALUE_TYPE_FLOAT: {
      double number = 0;
      BQ_TRY(mStatement->GetDouble(index, &number));
      value = ScriptValue::Number(number);
      break;
    }
    case hlvIStorageValueArray::VALUE_TYPE_TEXT: {
      uint32_t bytes = 0;
      const char16_t* text = nullptr;
      if (BQ_FAILED(mStatement->GetSharedString(index, &bytes, &text))) {
        return BQ_ERROR_UNEXPECTED;
      }
      value.mKind = ScriptValue::Kind::String;
      // The length arrives in bytes and assign counts UTF-16 units, so "abc" arrives as 6 and is
      // copied as 3. The copy means the script value does not depend on the statement's shared
      // buffer.
      value.mString.assign(text ? text : u"", bytes / 2);
      break;
    }
    case hlvIStorageValueArray::VALUE_TYPE_BLOB: {
      uint32_t length = 0;
      const uint8_t* blob = nullptr;
      if (BQ_FAILED(mStatement->GetSharedBlob(index, &length, &blob))) {
        return BQ_ERROR_UNEXPECTED;
      }
      value.mKind = ScriptValue::Kind::Array;
      // Each byte becomes one Int32 element from 0 to 255, so the bytes 01 FF give the array 1,
      // 255.
      for (uint32_t i = 0; i < length; ++i) {
        value.mElements.push_back(ScriptValue::Int32(blob[i]));
      }
      break;
    }
    case hlvIStorageValueArray::VALUE_TYPE_NULL:
      value.mKind = ScriptValue::Kind::Null;
      break;
    default:
      return BQ_ERROR_FAILURE;
  }
  *aValue = std::move(value);
  *aFound = true;
  return BQ_OK;
}

void StatementRow::GetSupportedNames(std::vector<std::u16string>& aNames) {
  aNames.clear();
  if (!mStatement || !mStatement->nativeStatement()) {
    return;
  }
  uint32_t count = 0;
  if (BQ_FAILED(mStatement->GetColumnCount(&count))) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    bqCString name;
    if (BQ_FAILED(mStatement->GetColumnName(i, name))) {
      break;
    }
    aNames.push_back(ToUtf16(name));
  }
}

// ---- Resolve and step -----------------------------------------------------------------------

namespace {

// Returns the wrapper for the object cached in aHolder, making the object if the holder is missing
// or empty. The window is looked up just for a new object, so later calls with another scope reuse
// the first one. If the lookup fails the holder is unchanged; if wrapping fails the new object
// stays cached for the next attempt.
template <class Object, class Holder, class MakeFn>
bqresult GetScriptObject(RefPtr<Holder>& aHolder, const ScriptValue& aScope, const char* aKind,
                         MakeFn aMake, ScriptValue* aWrapper) {
  if (!aHolder || !aHolder->get()) {
    RefPtr<bqISupports> window;
    if (BQ_FAILED(GetScriptBridgeHooks().getInnerWindow(aScope, window))) {
      return BQ_ERROR_UNEXPECTED;
    }
    RefPtr<Object> object = aMake(window);
    aHolder = new Holder(object);
  }
  if (BQ_FAILED(GetScriptBridgeHooks().wrap(aHolder->get(), aKind, aWrapper))) {
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

bool IsKey(const std::u16string& aKey, const char16_t* aName) { return aKey == aName; }

}  // namespace

// A key other than step, row or params returns BQ_OK with aResolved false. aSuccess is written
// only when the key is resolved, so callers must check the result and aResolved before reading it.
bqresult ResolveStatementProperty(Statement* aStatement, const ScriptValue& aScope,
                                  const ScriptValue& aObject, const std::u16string& aKey,
                                  bool* aResolved, bool* aSuccess) {
  *aResolved = false;
  if (IsKey(aKey, u"step")) {
    *aSuccess = GetScriptBridgeHooks().defineStepFunction(aObject);
    *aResolved = true;
    return BQ_OK;
  }
  ScriptValue wrapper;
  const char* name = nullptr;
  if (IsKey(aKey, u"row")) {
    BQ_TRY((GetScriptObject<StatementRow>(
        aStatement->mStatementRowHolder, aScope, "row",
        [aStatement](bqISupports* aWindow) { return RefPtr<StatementRow>(new StatementRow(aWindow, aStatement)); },
        &wrapper)));
    name = "row";
  } else if (IsKey(aKey, u"params")) {
    BQ_TRY((GetScriptObject<StatementParams>(
        aStatement->mStatementParamsHolder, aScope, "params",
        [aStatement](bqISupports* aWindow) {
          return RefPtr<StatementParams>(new StatementParams(aWindow, aStatement));
        },
        &wrapper)));
    name = "params";
  } else {
    return BQ_OK;
  }
  *aSuccess = GetScriptBridgeHooks().defineProperty(aObject, name, wrapper);
  *aResolved = true;
  return BQ_OK;
}

// Offers params alone, with neither row nor step. The bridge is given the kind "asyncParams",
// while script sees the property as "params".
bqresult ResolveAsyncStatementProperty(AsyncStatement* aStatement, const ScriptValue& aScope,
                                       const ScriptValue& aObject, const std::u16string& aKey,
                                       bool* aResolved, bool* aSuccess) {
  *aResolved = false;
  if (!IsKey(aKey, u"params")) {
    return BQ_OK;
  }
  ScriptValue wrapper;
  BQ_TRY((GetScriptObject<AsyncStatementParams>(
      aStatement->mStatementParamsHolder, aScope, "asyncParams",
      [aStatement](bqISupports* aWindow) {
        return RefPtr<AsyncStatementParams>(new AsyncStatementParams(aWindow, aStatement));
      },
      &wrapper)));
  *aSuccess = GetScriptBridgeHooks().defineProperty(aObject, "params", wrapper);
  *aResolved = true;
  return BQ_OK;
}

// Runs one step for script. A false return means failure, already reported through the bridge, and
// leaves aHasRow unset; running out of rows is a success with aHasRow false.
bool StatementStep(const ScriptValue& aThis, bool* aHasRow) {
  const ScriptBridgeHooks& bridge = GetScriptBridgeHooks();
  if (aThis.mKind != ScriptValue::Kind::Object) {
    bridge.reportError("hlvIStorageStatement::step() requires object");
    return false;
  }
  RefPtr<hlvIStorageStatement> statement;
  if (!aThis.mNative ||
      BQ_FAILED(CallQueryInterface(aThis.mNative, getter_AddRefs(statement))) || !statement) {
    bridge.reportError("hlvIStorageStatement::step() could not obtain native statement");
    return false;
  }
  bool hasRow = false;
  if (BQ_FAILED(statement->ExecuteStep(&hasRow))) {
    bridge.reportError("hlvIStorageStatement::step() returned an error");
    return false;
  }
  // Resetting after the last row lets the next call start the statement again. Its result is
  // dropped, so it cannot turn a finished run into a failure.
  if (!hasRow) {
    (void)statement->Reset();  // only readies the next round
  }
  *aHasRow = hasRow;
  return true;
}

}  // namespace halvane::storage

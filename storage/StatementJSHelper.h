// What privileged scripts see of a statement besides its interface: `params` (binds parameters
// by property), `row` (reads the current row by column name) and `step()`. This is the native
// side; the script bridge reaches it through ScriptBridgeHooks, which it fills once it exists,
// and hands script values over as ScriptValue.
#ifndef STORAGE_STATEMENTJSHELPER_H_
#define STORAGE_STATEMENTJSHELPER_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::storage {

class Statement;
class AsyncStatement;

// A script value as the bridge hands it over (and takes it back).
struct ScriptValue {
  enum class Kind { Undefined, Null, Boolean, Int32, Double, String, Date, Array, Object, Symbol,
                    BigInt };
  Kind mKind = Kind::Undefined;
  bool mBoolean = false;
  int32_t mInt32 = 0;
  double mNumber = 0;            // Double; Date: milliseconds since the epoch
  std::u16string mString;        // String
  std::vector<ScriptValue> mElements;  // Array
  bqISupports* mNative = nullptr;      // Object: the native object it wraps, if any

  static ScriptValue Int32(int32_t aValue) {
    ScriptValue v;
    v.mKind = Kind::Int32;
    v.mInt32 = aValue;
    return v;
  }
  static ScriptValue Double(double aValue) {
    ScriptValue v;
    v.mKind = Kind::Double;
    v.mNumber = aValue;
    return v;
  }
  // A number as the engine stores it: an exact 32-bit integer as one, anything else a double.
  static ScriptValue Number(double aValue);
};

// A storage value for a script value, or null for values that have none (undefined, symbols,
// big integers, objects that are not dates).
RefPtr<bqIVariant> ScriptValueToStorageValue(const ScriptValue& aValue);

// The parameter objects ("HlvStorageStatementParams", "HlvStorageAsyncStatementParams"). Their
// statement pointer is cleared when the statement lets go of them; every later access throws
// BQ_ERROR_NOT_INITIALIZED.
class StatementParamsBase {
 public:
  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release();
  void clearStatement() { mStatement = nullptr; }
  bool hasStatement() const { return mStatement != nullptr; }

  // Bound values cannot be read back: found stays false.
  bqresult NamedGetter(const std::u16string& aName, bool* aFound);
  bqresult IndexedGetter(uint32_t aIndex, bool* aFound);
  bqresult NamedSetter(const std::u16string& aName, const ScriptValue& aValue);
  bqresult IndexedSetter(uint32_t aIndex, const ScriptValue& aValue);

 protected:
  explicit StatementParamsBase(bqISupports* aWindow, void* aStatement)
      : mWindow(aWindow), mStatement(aStatement) {}
  virtual ~StatementParamsBase() = default;
  virtual bqresult bindByName(const bqACString& aName, bqIVariant* aValue) = 0;
  virtual bqresult bindByIndex(uint32_t aIndex, bqIVariant* aValue) = 0;

  uint32_t mRefCnt = 0;  // main thread only
  RefPtr<bqISupports> mWindow;
  void* mStatement;  // not owned: the Statement or AsyncStatement
};

class StatementParams final : public StatementParamsBase {
 public:
  StatementParams(bqISupports* aWindow, Statement* aStatement);
  // The names of the parameters without their prefix (":a" gives "a", "?2" gives "2").
  void GetSupportedNames(std::vector<std::u16string>& aNames);

 private:
  bqresult bindByName(const bqACString& aName, bqIVariant* aValue) override;
  bqresult bindByIndex(uint32_t aIndex, bqIVariant* aValue) override;
  Statement* statement() const;
  const uint32_t mParamCount;
};

class AsyncStatementParams final : public StatementParamsBase {
 public:
  AsyncStatementParams(bqISupports* aWindow, AsyncStatement* aStatement);
  // An asynchronous statement is not prepared: no names.
  void GetSupportedNames(std::vector<std::u16string>& aNames) { aNames.clear(); }

 private:
  bqresult bindByName(const bqACString& aName, bqIVariant* aValue) override;
  bqresult bindByIndex(uint32_t aIndex, bqIVariant* aValue) override;
};

// The row object ("HlvStorageStatementRow").
class StatementRow final {
 public:
  StatementRow(bqISupports* aWindow, Statement* aStatement)
      : mWindow(aWindow), mStatement(aStatement) {}
  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release();
  void clearStatement() { mStatement = nullptr; }

  // The column's value; found false for a name that is no column.
  bqresult NamedGetter(const std::u16string& aName, ScriptValue* aValue, bool* aFound);
  void GetSupportedNames(std::vector<std::u16string>& aNames);

 private:
  ~StatementRow() = default;
  uint32_t mRefCnt = 0;
  RefPtr<bqISupports> mWindow;
  Statement* mStatement;  // not owned
};

// Keeps a script object that may only be touched on the main thread: released there whichever
// thread drops the last reference, and the process stops when it is asked for elsewhere. When
// the object is let go, its statement pointer is cleared.
template <class T>
class StatementScriptHolder {
 public:
  explicit StatementScriptHolder(T* aObject)
      : mBox(RefPtr<Box>(new Box(aObject))) {}
  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      delete this;
    }
    return count;
  }
  // Main thread only.
  T* get() const {
    HLV_RELEASE_ASSERT(BQ_IsMainThread(), "script object asked for off the main thread");
    return mBox.get() ? mBox.get()->get() : nullptr;
  }

 private:
  class Box {
   public:
    explicit Box(T* aObject) : mObject(aObject) {}
    uint32_t AddRef() { return ++mRefCnt; }
    uint32_t Release() {
      if (--mRefCnt == 0) {
        delete this;
        return 0;
      }
      return mRefCnt;
    }
    T* get() const { return mObject; }

   private:
    ~Box() {
      if (mObject) {
        mObject->clearStatement();
      }
    }
    uint32_t mRefCnt = 0;
    RefPtr<T> mObject;
  };
  ~StatementScriptHolder() = default;
  std::atomic<uint32_t> mRefCnt{0};
  MainThreadReleasingHolder<Box> mBox;
};

using StatementParamsHolder = StatementScriptHolder<StatementParams>;
using AsyncStatementParamsHolder = StatementScriptHolder<AsyncStatementParams>;
using StatementRowHolder = StatementScriptHolder<StatementRow>;

// What the script bridge does for the helpers: find the inner window of a scope, wrap a native
// object, define a property or a function on a script object, and report a script error. The
// defaults cannot: BQ_ERROR_NOT_IMPLEMENTED.
struct ScriptBridgeHooks {
  // The inner window of the global of aScope, or null when it is no window.
  bqresult (*getInnerWindow)(const ScriptValue& aScope, RefPtr<bqISupports>& aWindow);
  // The wrapper of a params object (aKind "params" / "asyncParams") or a row object ("row").
  bqresult (*wrap)(void* aObject, const char* aKind, ScriptValue* aWrapper);
  // Defines aName on aObject (resolving); false when the definition failed.
  bool (*defineProperty)(const ScriptValue& aObject, const char* aName, const ScriptValue& aValue);
  // Defines the native "step" function on aObject.
  bool (*defineStepFunction)(const ScriptValue& aObject);
  // Reports a script error with the text.
  void (*reportError)(const char* aMessage);
};
halvane::Seam<ScriptBridgeHooks>& ScriptBridgeSeam();
inline const ScriptBridgeHooks& GetScriptBridgeHooks() { return ScriptBridgeSeam().Get(); }

// The helpers' resolve for a property the statement's wrapper lacks (sync: "params", "row",
// "step"; async: "params"); aResolved tells whether it was one of them.
bqresult ResolveStatementProperty(Statement* aStatement, const ScriptValue& aScope,
                                  const ScriptValue& aObject, const std::u16string& aKey,
                                  bool* aResolved, bool* aSuccess);
bqresult ResolveAsyncStatementProperty(AsyncStatement* aStatement, const ScriptValue& aScope,
                                       const ScriptValue& aObject, const std::u16string& aKey,
                                       bool* aResolved, bool* aSuccess);
// step() on aThis: false with the script error reported on failure; else *aHasRow.
bool StatementStep(const ScriptValue& aThis, bool* aHasRow);

}  // namespace halvane::storage

#endif  // STORAGE_STATEMENTJSHELPER_H_

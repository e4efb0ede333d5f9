// The crossing from the file service's background queue back to its caller. A blocking
// operation settles an engine promise (IOResultPromise<T>) on the queue's thread; the consumer
// runs on the calling thread, turns the value into a ScriptValue by the conversion tables below
// and settles the caller's IOUtilsPromise, which the script side implements over a DOM promise.
//
// IOUtilsPromise is the one place where the script engine comes in: creating the script value
// from a ScriptValue, settling the DOM promise and throwing the chosen DOM exception. Until the
// script engine and the DOM bindings exist, the promise comes from IOUtilsScriptHooks, whose
// default refuses (BQ_ERROR_NOT_IMPLEMENTED); tests install a native one.
#ifndef DOM_SYSTEM_IOUTILSPROMISE_H_
#define DOM_SYSTEM_IOUTILSPROMISE_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "dom/system/IOUtilsTypes.h"
#include "dom/system/SystemErrors.h"
#include "kelcom/base/Seam.h"
#include "kelcom/tasks/HlvPromise.h"

namespace halvane::dom {

// A script value described natively: what a result becomes on the script side.
struct ScriptValue {
  enum class Kind : uint8_t {
    Undefined,
    Null,
    Boolean,
    Int32,
    Double,
    String,        // mString
    Latin1Buffer,  // mBuffer, adopted as Latin-1 text without a copy (ASCII read text)
    Uint8Array,    // mBuffer, adopted as the array's bytes
    StringArray,   // mStrings
    Object,        // mMembers, in definition order
    File,          // mFile, through the component bridge
  };
  struct Member;

  Kind mKind = Kind::Undefined;
  bool mBool = false;
  int32_t mInt32 = 0;
  double mDouble = 0;
  bqString mString;
  ScriptBuffer mBuffer;
  std::vector<bqString> mStrings;
  std::vector<Member> mMembers;
  bqCOMPtr<bqIFile> mFile;

  static ScriptValue Undefined();
  // A number: an integer value when it fits in 32 signed bits, else the nearest double.
  static ScriptValue Number(int64_t aValue);
  static ScriptValue Number(uint64_t aValue);
  static ScriptValue Boolean(bool aValue);
  static ScriptValue String(bqString&& aValue);
  const ScriptValue* Find(const char* aName) const;
};

struct ScriptValue::Member {
  const char* mName;
  ScriptValue mValue;
};

// Defined once Member is complete: returning a value destroys its member list.
inline ScriptValue ScriptValue::Undefined() { return ScriptValue(); }

// The caller's promise, used only on the calling thread. Reference counted (atomically, as the
// consumers that hold it are made on one thread and run on it but may be destroyed elsewhere).
class IOUtilsPromise {
 public:
  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // False once the promise's global was torn down: nothing settles it then.
  virtual bool HasScriptObject() = 0;
  virtual void MaybeResolve(ScriptValue&& aValue) = 0;
  // Rejects with the DOM exception aError holds.
  virtual void MaybeReject(const DOMErrorResult& aError) = 0;
  // Rejects with the exception the script side makes of a result code.
  virtual void MaybeRejectWithCode(bqresult aCode) = 0;

 protected:
  IOUtilsPromise() = default;
  virtual ~IOUtilsPromise() = default;

 private:
  std::atomic<uint32_t> mRefCnt{0};
};

// What the file service needs of the script side.
struct IOUtilsScriptHooks {
  // A new DOM promise in the calling script's global; BQ_ERROR_NOT_IMPLEMENTED until the DOM
  // bindings exist.
  bqresult (*createPromise)(RefPtr<IOUtilsPromise>* aPromise);
  // Whether the process is the parent process (the only one where the service may be used).
  bool (*isParentProcess)();
};
halvane::Seam<IOUtilsScriptHooks>& IOUtilsScriptSeam();
inline const IOUtilsScriptHooks& GetIOUtilsScriptHooks() { return IOUtilsScriptSeam().Get(); }

template <typename T>
using IOResultPromise = HlvPromise<T, IOUtilsError, /* IsExclusive = */ true>;

// Rejections as a script sees them.
void RejectWithIOUtilsError(IOUtilsPromise* aPromise, const IOUtilsError& aError);
void RejectWithOperationError(IOUtilsPromise* aPromise, const bqACString& aMessage);

// The conversion tables, one per result type.
ScriptValue ToScriptValue(IOOk&&);
ScriptValue ToScriptValue(bool&& aValue);
ScriptValue ToScriptValue(uint32_t&& aBytes);
ScriptValue ToScriptValue(int64_t&& aTime);
ScriptValue ToScriptValue(bqString&& aString);
// The digest: the UTF-8 text, or null for a void string.
ScriptValue ToScriptValue(bqCString&& aText);
ScriptValue ToScriptValue(std::vector<bqString>&& aPaths);
ScriptValue ToScriptValue(StatRecord&& aRecord);
ScriptValue ToScriptValue(WriteJSONResult&& aResult);
// A String buffer becomes text (adopted when ASCII, else decoded without a leading byte-order
// mark); a Uint8Array buffer becomes the array's bytes.
ScriptValue ToScriptValue(ScriptBuffer&& aBuffer);
ScriptValue WindowsAttributesToScriptValue(uint32_t aBits);

}  // namespace halvane::dom

#endif  // DOM_SYSTEM_IOUTILSPROMISE_H_

// The methods of the file service, the consumers that settle their promises and the conversions
// of every result type.
#include "dom/system/IOUtils.h"

#include <stdlib.h>
#include <string.h>

#include "dom/system/PathUtils.h"
#include "dom/system/SyncReadFile.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/wardlock3/pk11pub.h"
#include "vazazar/base/bqFileStreams.h"

namespace halvane::dom {

namespace {

// The default hook makes no promise, so until other hooks are installed Begin throws on the
// caller's error result and the methods return null.
bqresult NoScriptPromise(RefPtr<IOUtilsPromise>*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bool InstalledProcessIsParent() { return IsParentProcessType(); }

// Constant initialization sets up the seam before any dynamic initializer runs, so code that runs
// during static initialization can already use it.
constinit halvane::Seam<IOUtilsScriptHooks> sIOUtilsScriptSeam({
    .createPromise = NoScriptPromise,
    .isParentProcess = InstalledProcessIsParent,
});

}  // namespace

halvane::Seam<IOUtilsScriptHooks>& IOUtilsScriptSeam() { return sIOUtilsScriptSeam; }

// ---- Conversions ---------------------------------------------------------------------------

ScriptValue ScriptValue::Number(int64_t aValue) {
  // Integers that fit 32 bits keep the Int32 kind and the rest become doubles: 2147483647 stays an
  // Int32, while 2147483648 turns into a Double. Beyond 2^53 a double can no longer hold every
  // integer exactly.
  ScriptValue value;
  if (aValue >= INT32_MIN && aValue <= INT32_MAX) {
    value.mKind = Kind::Int32;
    value.mInt32 = int32_t(aValue);
  } else {
    value.mKind = Kind::Double;
    value.mDouble = double(aValue);
  }
  return value;
}

// Values up to INT32_MAX go through the signed overload. Larger ones are converted straight from
// unsigned, because a cast to int64_t would turn 2^63 and above into negative numbers.
ScriptValue ScriptValue::Number(uint64_t aValue) {
  if (aValue <= uint64_t(INT32_MAX)) return Number(int64_t(aValue));
  ScriptValue value;
  value.mKind = Kind::Double;
  value.mDouble = double(aValue);
  return value;
}

ScriptValue ScriptValue::Boolean(bool aValue) {
  ScriptValue value;
  value.mKind = Kind::Boolean;
  value.mBool = aValue;
  return value;
}

ScriptValue ScriptValue::String(bqString&& aValue) {
  ScriptValue value;
  value.mKind = Kind::String;
  value.mString = std::move(aValue);
  return value;
}

// Searches in insertion order and answers the first match, or null when there is none. The pointer
// refers into mMembers, so it goes stale once members are added or the value is destroyed.
const ScriptValue* ScriptValue::Find(const char* aName) const {
  for (const Member& member : mMembers) {
    if (strcmp(member.mName, aName) == 0) return &member.mValue;
  }
  return nullptr;
}

// DispatchAndResolve picks one of these overloads by the result type of the queued operation, so a
// new result type needs its own overload here. An operation without a value resolves with
// undefined.
ScriptValue ToScriptValue(IOOk&&) { return ScriptValue::Undefined(); }
ScriptValue ToScriptValue(bool&& aValue) { return ScriptValue::Boolean(aValue); }
ScriptValue ToScriptValue(uint32_t&& aBytes) { return ScriptValue::Number(uint64_t(aBytes)); }
ScriptValue ToScriptValue(int64_t&& aTime) { return ScriptValue::Number(aTime); }
ScriptValue ToScriptValue(bqString&& aString) { return ScriptValue::String(std::move(aString)); }

// A void string becomes null, while an empty string that is not void becomes an empty script
// string. The two must stay apart, so the void check comes before the conversion.
ScriptValue ToScriptValue(bqCString&& aText) {
  if (aText.IsVoid()) {
    ScriptValue value;
    value.mKind = ScriptValue::Kind::Null;
    return value;
  }
  bqString wide;
  AssignUtf8AsUtf16(wide, std::span<const char>(aText.get(), aText.Length()));
  return ScriptValue::String(std::move(wide));
}

ScriptValue ToScriptValue(std::vector<bqString>&& aPaths) {
  ScriptValue value;
  value.mKind = ScriptValue::Kind::StringArray;
  value.mStrings = std::move(aPaths);
  return value;
}

// The members are pushed in alphabetical order. creationTime is left out altogether when the
// record has none, so a reader has to expect Find to answer null for it.
ScriptValue ToScriptValue(StatRecord&& aRecord) {
  ScriptValue value;
  value.mKind = ScriptValue::Kind::Object;
  if (aRecord.mCreationTime) {
    value.mMembers.push_back({"creationTime", ScriptValue::Number(*aRecord.mCreationTime)});
  }
  value.mMembers.push_back({"lastAccessed", ScriptValue::Number(aRecord.mLastAccessed)});
  value.mMembers.push_back({"lastModified", ScriptValue::Number(aRecord.mLastModified)});
  value.mMembers.push_back({"path", ScriptValue::String(std::move(aRecord.mPath))});
  value.mMembers.push_back({"permissions", ScriptValue::Number(uint64_t(aRecord.mPermissions))});
  value.mMembers.push_back({"size", ScriptValue::Number(aRecord.mSize)});
  // Indexed by the numeric value of the record's type, so the order of these names must match the
  // enum, and a new enumerator needs a new entry or the lookup runs past the end.
  static constexpr const char16_t* kTypes[] = {u"regular", u"directory", u"other"};
  value.mMembers.push_back({"type", ScriptValue::String(bqString(kTypes[uint8_t(aRecord.mType)]))});
  return value;
}

ScriptValue ToScriptValue(WriteJSONResult&& aResult) {
  ScriptValue value;
  value.mKind = ScriptValue::Kind::Object;
  value.mMembers.push_back({"jsonLength", ScriptValue::Number(aResult.mJsonLength)});
  value.mMembers.push_back({"size", ScriptValue::Number(aResult.mSize)});
  return value;
}

// Has a name of its own because the uint32_t overload of ToScriptValue already turns such a value
// into a plain number. The bits are the ones SetWindowsAttributes uses; 0x3 gives hidden and
// readOnly true and system false.
ScriptValue WindowsAttributesToScriptValue(uint32_t aBits) {
  ScriptValue value;
  value.mKind = ScriptValue::Kind::Object;
  value.mMembers.push_back({"hidden", ScriptValue::Boolean((aBits & 0x2) != 0)});
  value.mMembers.push_back({"readOnly", ScriptValue::Boolean((aBits & 0x1) != 0)});
  value.mMembers.push_back({"system", ScriptValue::Boolean((aBits & 0x4) != 0)});
  return value;
}

// A Uint8Array buffer is handed over as it is. Any other kind is text: pure ASCII keeps its
// buffer, since each byte is already one Latin-1 character, and only text with other bytes pays
// for a conversion to UTF-16.
ScriptValue ToScriptValue(ScriptBuffer&& aBuffer) {
  ScriptValue value;
  if (aBuffer.Kind() == BufferKind::Uint8Array) {
    value.mKind = ScriptValue::Kind::Uint8Array;
    value.mBuffer = std::move(aBuffer);
    return value;
  }
  // A null pointer is allowed only together with a length of zero; the scan below reads every byte
  // up to the length without checking again.
  IOUTILS_RELEASE_ASSERT(aBuffer.Data() || aBuffer.Length() == 0, "mBuffer.get() || mLength == 0");
  const auto* bytes = reinterpret_cast<const uint8_t*>(aBuffer.Data());
  const uint64_t length = aBuffer.Length();
  bool ascii = true;
  // Stops at the first byte of 0x80 or more. An empty buffer never enters the loop and so counts
  // as ASCII.
  for (uint64_t i = 0; i < length && ascii; ++i) ascii = bytes[i] < 0x80;
  if (ascii) {
    value.mKind = ScriptValue::Kind::Latin1Buffer;
    value.mBuffer = std::move(aBuffer);
    return value;
  }
  // Not ASCII: decode, without a leading byte-order mark (the read checked the UTF-8).
  uint64_t start = 0;
  // The length is tested first so that short text is not read past its end. For EF BB BF 68 69 the
  // start becomes 3 and the two bytes left decode to "hi". Text with this mark always gets here,
  // because 0xEF is not ASCII.
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
  bqString text;
  AssignUtf8AsUtf16(text, std::span<const char>(aBuffer.Data() + start, size_t(length - start)));
  return ScriptValue::String(std::move(text));
}

// ---- Rejections ----------------------------------------------------------------------------

void RejectWithIOUtilsError(IOUtilsPromise* aPromise, const IOUtilsError& aError) {
  // The mapping from an internal error to a DOM exception is left to ThrowIOUtilsError, so that
  // every rejection which carries an IOUtilsError goes through the same conversion.
  DOMErrorResult error;
  ThrowIOUtilsError(aError, error);
  aPromise->MaybeReject(error);
}

// For failures found before anything is queued, where there is only a message. The exception is
// always an operation error, whatever result code the message was built from.
void RejectWithOperationError(IOUtilsPromise* aPromise, const bqACString& aMessage) {
  DOMErrorResult error;
  error.ThrowDOMException(BQ_ERROR_DOM_OPERATION_ERR, aMessage);
  aPromise->MaybeReject(error);
}

namespace {

// Queues aOperation and settles aPromise on the calling thread with its converted value.
template <typename T, typename F>
void DispatchAndResolve(IOUtils::EventQueue* aQueue, IOUtilsPromise* aPromise, F&& aOperation) {
  // T cannot be deduced from the arguments, so callers name it. It selects both the type of the
  // internal promise and the ToScriptValue overload that converts the value.
  RefPtr<IOResultPromise<T>> result = aQueue->Dispatch<T>(std::forward<F>(aOperation));
  RefPtr<IOUtilsPromise> resolvePromise = aPromise;
  RefPtr<IOUtilsPromise> rejectPromise = aPromise;
  // Exactly one of the two callbacks settles the script promise. Each holds its own strong
  // reference, so the promise outlives the method that queued the work.
  result->Then(
      CallerSerialEventTarget(), "DispatchAndResolve",
      [resolvePromise](T&& aValue) {
        // The promise's script object can be gone by the time the operation ends. The result is
        // then dropped before any conversion work is done.
        if (resolvePromise->HasScriptObject()) {
          resolvePromise->MaybeResolve(ToScriptValue(std::move(aValue)));
        }
      },
      [rejectPromise](IOUtilsError&& aError) {
        if (rejectPromise->HasScriptObject()) RejectWithIOUtilsError(rejectPromise, aError);
      });
}

// Called before a promise exists, so use in the wrong process stops here instead of showing up as
// a rejection that the caller might ignore.
void EnsureParentProcess() {
  if (!GetIOUtilsScriptHooks().isParentProcess()) {
    // The caller's script location (" Called from %s:%d:%d.") joins this text once the script
    // engine can describe it.
    HLV_STOP_(HLV_CrashPrintf("%s", "IOUtils can only be used in the parent process."));
  }
}

// The common steps before a method's own: the parent-process check, the promise and the state.
// Null with aErr set when no promise could be made; a settled promise with a null state when the
// queue was shut down.
struct Begun {
  RefPtr<IOUtilsPromise> mPromise;
  // Kept until the calling method returns, so the event queue reached through it is used only
  // while the guard is held. Null means that nothing may be queued.
  std::unique_ptr<IOUtils::StateGuard> mState;
};

// Callers test only mState and return mPromise when it is null. That covers both failures: without
// a promise they return null with aErr set, and at shutdown they return the promise that was
// rejected here.
Begun Begin(DOMErrorResult& aErr) {
  EnsureParentProcess();
  Begun begun;
  // A hook that reports success but leaves the promise null counts as a failure too. The promise
  // is reset below, so callers never return one together with a thrown error.
  if (const bqresult rv = GetIOUtilsScriptHooks().createPromise(&begun.mPromise);
      BQ_FAILED(rv) || !begun.mPromise) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_UNKNOWN_ERR, "IOUtils: could not create a promise");
    begun.mPromise = nullptr;
    return begun;
  }
  // Acquired after the promise, because a refusal at shutdown is reported by rejecting that
  // promise.
  begun.mState = IOUtils::AcquireState();
  if (!begun.mState) {
    RejectWithIOUtilsError(
        begun.mPromise,
        IOUtilsError(BQ_ERROR_ABORT, "IOUtils: Shutting down and refusing additional I/O tasks"));
  }
  return begun;
}

// Parses aPath; on failure rejects aPromise with the method's message and answers null.
template <typename... Args>
bqCOMPtr<bqIFile> ParsePath(IOUtilsPromise* aPromise, const bqAString& aPath, const char* aFormat,
                            Args... aArgs) {
  // The format must match the arguments in number and type, as they are passed on to
  // FormatFailureText. A null answer means that the promise is already rejected, so the caller has
  // only to return it.
  bqCOMPtr<bqIFile> file;
  if (const bqresult rv = PathUtils::InitPathFile(aPath, getter_AddRefs(file)); BQ_FAILED(rv)) {
    RejectWithOperationError(aPromise, FormatFailureText(rv, aFormat, aArgs...));
    return nullptr;
  }
  return file;
}

// Callers pass Utf8(...).get() straight into a call. The temporary string lives until the end of
// that full expression, so the pointer is good for the call but must not be stored for later.
bqCString Utf8(const bqAString& aText) {
  bqCString out;
  AppendUtf16AsUtf8(out, aText.get(), aText.Length(), 0);
  return out;
}

// The settings of a write; the error names the option that did not parse.
IOResult<WriteSettings> WriteSettingsFromOptions(const IOUtils::WriteOptions& aOptions) {
  // Copies everything except the length hint, which only WriteJSON sets. The backup path is parsed
  // before the temporary path, so when both are bad the error names the backup file.
  WriteSettings settings;
  settings.mFlush = aOptions.mFlush;
  settings.mMode = aOptions.mMode;
  settings.mCompress = aOptions.mCompress;
  if (aOptions.mBackupFile) {
    if (const bqresult rv =
            PathUtils::InitPathFile(*aOptions.mBackupFile, getter_AddRefs(settings.mBackupFile));
        BQ_FAILED(rv)) {
      return IOUtilsError(rv, "Could not parse path of backupFile `%s'",
                          Utf8(*aOptions.mBackupFile).get());
    }
  }
  if (aOptions.mTmpPath) {
    if (const bqresult rv =
            PathUtils::InitPathFile(*aOptions.mTmpPath, getter_AddRefs(settings.mTempFile));
        BQ_FAILED(rv)) {
      return IOUtilsError(rv, "Could not parse path of temp file `%s'",
                          Utf8(*aOptions.mTmpPath).get());
    }
  }
  return settings;
}

// The shared front of every write: the promise and state, the parsed path and the settings.
// Without a file the promise is already settled (or there is no state to queue on).
struct WriteStart {
  Begun mBegun;
  // The signal for callers: it is set only when the promise, the state, the path and the settings
  // are all in order. On each failure BeginWrite returns early and leaves it null.
  bqCOMPtr<bqIFile> mFile;
  WriteSettings mSettings;
};

WriteStart BeginWrite(const bqAString& aPath, const IOUtils::WriteOptions& aOptions,
                      DOMErrorResult& aErr) {
  // Begin runs first, so later failures have a promise to reject. A thrown error or a shutdown
  // leaves the state null, and the path is then not parsed at all.
  WriteStart start{Begin(aErr), nullptr, {}};
  if (!start.mBegun.mState) return start;
  bqCOMPtr<bqIFile> file =
      ParsePath(start.mBegun.mPromise, aPath, "Could not write to `%s': could not parse path",
                Utf8(aPath).get());
  if (!file) return start;
  IOResult<WriteSettings> settings = WriteSettingsFromOptions(aOptions);
  if (settings.IsErr()) {
    // The option's own error becomes the cause of an error that names the target, so the message
    // tells both which write failed and which option was at fault.
    RejectWithIOUtilsError(start.mBegun.mPromise,
                           IOUtilsError::WithCause(settings.Error(), "Could not write to `%s'",
                                                   PathForMessage(file).get()));
    return start;
  }
  start.mFile = std::move(file);
  start.mSettings = settings.TakeValue();
  return start;
}

// The shared front of write, writeUTF8 and writeJSON up to the queuing.
template <typename Bytes>
RefPtr<IOUtilsPromise> WriteCommon(const bqAString& aPath, Bytes&& aBytes,
                                   const IOUtils::WriteOptions& aOptions, DOMErrorResult& aErr) {
  // Bytes has to offer data() and size(), and has to own its memory or share in it, because the
  // queued task reads it after this call has returned.
  WriteStart start = BeginWrite(aPath, aOptions, aErr);
  Begun& begun = start.mBegun;
  if (!start.mFile) return begun.mPromise;
  const bqCOMPtr<bqIFile>& file = start.mFile;
  // Although file is a reference into start, capturing it by value copies the pointer itself, so
  // the task keeps its own reference. The bytes and settings are moved into the task, and nothing
  // in it points back at this stack frame.
  DispatchAndResolve<uint32_t>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise,
      [file, bytes = std::forward<Bytes>(aBytes), settings = std::move(start.mSettings)]() {
        return ioutils::DoWrite(file, std::span<const char>(bytes.data(), bytes.size()), settings);
      });
  return begun.mPromise;
}

}  // namespace

// ---- Methods -------------------------------------------------------------------------------

RefPtr<IOUtilsPromise> IOUtils::Read(const bqAString& aPath, const ReadOptions& aOptions,
                                     DOMErrorResult& aErr) {
  // The steps have a fixed order: promise and state, then the path, then the options, then the
  // queue. With a bad path and conflicting options the caller therefore sees the path error.
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  bqCOMPtr<bqIFile> file = ParsePath(
      begun.mPromise, aPath, "Could not read `%s': could not parse path", Utf8(aPath).get());
  if (!file) return begun.mPromise;
  // Tests whether mMaxBytes was given, not its value, so a limit of 0 together with decompress is
  // rejected too and does not reach the shortcut below.
  if (aOptions.mMaxBytes && aOptions.mDecompress) {
    RejectWithIOUtilsError(
        begun.mPromise,
        IOUtilsError(BQ_ERROR_UDEC_ILLEGALINPUT,
                     "Could not read `%s': the `maxBytes' and `decompress' options are mutually "
                     "exclusive",
                     PathForMessage(file).get()));
    return begun.mPromise;
  }
  // Resolves at once with an empty array and queues nothing. The file is not opened, so a missing
  // file gives no error when zero bytes are asked for.
  if (aOptions.mMaxBytes && *aOptions.mMaxBytes == 0) {
    IOResult<ScriptBuffer> empty = ScriptBuffer::Create(BufferKind::Uint8Array, 0);
    begun.mPromise->MaybeResolve(ToScriptValue(empty.TakeValue()));
    return begun.mPromise;
  }
  // The options are copied into the task, because the caller's object is only a reference and may
  // be gone by the time the task runs.
  DispatchAndResolve<ScriptBuffer>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise, [file, options = aOptions]() {
        return ioutils::DoRead(file, options.mOffset, options.mMaxBytes, options.mDecompress,
                               BufferKind::Uint8Array);
      });
  return begun.mPromise;
}

RefPtr<IOUtilsPromise> IOUtils::ReadUTF8(const bqAString& aPath, bool aDecompress,
                                         DOMErrorResult& aErr) {
  // The result is a ScriptBuffer as in Read, but DoReadUTF8 supplies it. ToScriptValue then
  // chooses between keeping the bytes as Latin-1 and decoding them to UTF-16.
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  bqCOMPtr<bqIFile> file = ParsePath(
      begun.mPromise, aPath, "Could not read `%s': could not parse path", Utf8(aPath).get());
  if (!file) return begun.mPromise;
  DispatchAndResolve<ScriptBuffer>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise,
      [file, aDecompress]() { return ioutils::DoReadUTF8(file, aDecompress); });
  return begun.mPromise;
}

RefPtr<IOUtilsPromise> IOUtils::ReadJSON(const bqAString& aPath, bool aDecompress,
                                         DOMErrorResult& aErr) {
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  bqCOMPtr<bqIFile> file = ParsePath(
      begun.mPromise, aPath, "Could not read `%s': could not parse path", Utf8(aPath).get());
  if (!file) return begun.mPromise;
  // Dispatched by hand and not through DispatchAndResolve, so that the success callback has a
  // place of its own for handling the text before the promise is resolved.
  RefPtr<IOResultPromise<ScriptBuffer>> result =
      (*begun.mState)->mEventQueue->Dispatch<ScriptBuffer>([file, aDecompress]() {
        return ioutils::DoReadUTF8(file, aDecompress);
      });
  RefPtr<IOUtilsPromise> promise = begun.mPromise;
  // The same rules hold as in DispatchAndResolve: one callback settles the promise, and neither
  // touches it once its script object is gone.
  result->Then(
      CallerSerialEventTarget(), "operator()",
      [promise, file](ScriptBuffer&& aText) {
        if (!promise->HasScriptObject()) return;
        // The script engine's JSON parser takes the text from here.
        promise->MaybeResolve(ToScriptValue(std::move(aText)));
      },
      [promise](IOUtilsError&& aError) {
        if (promise->HasScriptObject()) RejectWithIOUtilsError(promise, aError);
      });
  return begun.mPromise;
}

namespace {

// The bytes of a write, copied once into a buffer of exactly their length (allocated fallibly).
class CopiedBytes {
 public:
  // The buffer has a single owner. Copying is deleted because two owners would free the same
  // memory twice; moving is enough to hand the bytes to a queued task.
  CopiedBytes() = default;
  // The source is left null with length 0, so its destructor frees nothing.
  CopiedBytes(CopiedBytes&& aOther) noexcept
      : mData(std::exchange(aOther.mData, nullptr)), mLength(std::exchange(aOther.mLength, 0)) {}
  CopiedBytes(const CopiedBytes&) = delete;
  CopiedBytes& operator=(const CopiedBytes&) = delete;
  ~CopiedBytes() { free(mData); }
  // False when the buffer could not be allocated; an empty input allocates nothing.
  bool CopyFrom(std::span<const uint8_t> aSource) {
    // Meant for one call on an empty object, since an earlier buffer would be overwritten without
    // being freed. An empty source succeeds with data() null and size() 0.
    if (aSource.empty()) return true;
    mData = static_cast<char*>(malloc(aSource.size()));
    // mLength is still 0 here, so after a failed allocation the object remains a consistent empty
    // buffer.
    if (!mData) return false;
    memcpy(mData, aSource.data(), aSource.size());
    mLength = aSource.size();
    return true;
  }
  const char* data() const { return mData; }
  size_t size() const { return mLength; }

 private:
  char* mData = nullptr;
  size_t mLength = 0;
};

}  // namespace

RefPtr<IOUtilsPromise> IOUtils::Write(const bqAString& aPath, std::span<const uint8_t> aData,
                                      const WriteOptions& aOptions, DOMErrorResult& aErr) {
  // Copied before anything else, so that the script may change its array afterwards.
  CopiedBytes bytes;
  // Even a failed copy is reported through a promise, so Begin is called just for this branch. In
  // the normal case WriteCommon calls it, and each write makes only one promise.
  if (!bytes.CopyFrom(aData)) {
    Begun begun = Begin(aErr);
    if (!begun.mState) return begun.mPromise;
    bqCString message;
    message.AssignChars("Could not write to `");
    message.AppendString(Utf8(aPath));
    // The path has not been parsed at this point, so the message shows it as the caller gave it.
    message.AppendChars("': could not allocate buffer");
    RejectWithOperationError(begun.mPromise, message);
    return begun.mPromise;
  }
  return WriteCommon(aPath, std::move(bytes), aOptions, aErr);
}

RefPtr<IOUtilsPromise> IOUtils::WriteUTF8(const bqAString& aPath, const bqACString& aText,
                                          const WriteOptions& aOptions, DOMErrorResult& aErr) {
  // The task shares the string's buffer where it is shared.
  struct Text {
    // Gives the string the data() and size() that WriteCommon asks for. Both read from mText, so
    // they stay valid for as long as the task holds this object.
    bqCString mText;
    const char* data() const { return mText.get(); }
    size_t size() const { return mText.Length(); }
  };
  Text text;
  text.mText.AssignString(aText);
  return WriteCommon(aPath, std::move(text), aOptions, aErr);
}

RefPtr<IOUtilsPromise> IOUtils::WriteJSON(const bqAString& aPath, bqString&& aJSONText,
                                          const WriteOptions& aOptions, DOMErrorResult& aErr) {
  // Does not go through WriteCommon, because the text is turned into UTF-8 inside the task and the
  // result carries two sizes and not one.
  WriteStart start = BeginWrite(aPath, aOptions, aErr);
  Begun& begun = start.mBegun;
  if (!start.mFile) return begun.mPromise;
  const bqCOMPtr<bqIFile>& file = start.mFile;
  // BeginWrite does not copy the hint from the options, so it is added here before the settings
  // move into the task.
  start.mSettings.mLengthHint = aOptions.mLengthHint;
  // Both append modes are refused before anything is queued, so the file is left untouched. The
  // path and options were parsed first, and an error in them is reported ahead of this one.
  if (aOptions.mMode == WriteMode::Append || aOptions.mMode == WriteMode::AppendOrCreate) {
    bqCString message;
    message.AssignChars("Could not write to `");
    message.AppendString(PathForMessage(file));
    message.AppendChars("': IOUtils.writeJSON does not support appending to files.");
    DOMErrorResult error;
    error.ThrowDOMException(BQ_ERROR_DOM_NOT_SUPPORTED_ERR, message);
    begun.mPromise->MaybeReject(error);
    return begun.mPromise;
  }
  DispatchAndResolve<WriteJSONResult>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise,
      [file, text = std::move(aJSONText),
       settings = std::move(start.mSettings)]() -> IOResult<WriteJSONResult> {
        bqAutoCStringN<63> utf8;
        // The conversion can run out of memory on large text. It is checked here and becomes an
        // ordinary rejection, and DoWrite is not called with partial text.
        if (!AppendUtf16AsUtf8(utf8, text.get(), text.Length(), 0)) {
          return IOUtilsError(BQ_ERROR_OUT_OF_MEMORY,
                              "Failed to write to `%s': could not allocate buffer",
                              PathForMessage(file).get());
        }
        IOResult<uint32_t> written =
            ioutils::DoWrite(file, std::span<const char>(utf8.get(), utf8.Length()), settings);
        if (written.IsErr()) return written.TakeError();
        // The two numbers count different things: jsonLength is the text in UTF-16 units, and size
        // is what DoWrite reported. A text of an é between two quotes has a jsonLength of 3, while
        // its UTF-8 form takes 4 bytes.
        return WriteJSONResult{text.Length(), written.Value()};
      });
  return begun.mPromise;
}

RefPtr<IOUtilsPromise> IOUtils::Move(const bqAString& aSource, const bqAString& aDest,
                                     bool aNoOverwrite, DOMErrorResult& aErr) {
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  // One message serves both paths and names both, so the text before the cause is the same
  // whichever of them failed to parse. The source is parsed first.
  const char* kMessage = "Could not move `%s' to `%s': could not parse path";
  bqCOMPtr<bqIFile> source =
      ParsePath(begun.mPromise, aSource, kMessage, Utf8(aSource).get(), Utf8(aDest).get());
  if (!source) return begun.mPromise;
  bqCOMPtr<bqIFile> dest =
      ParsePath(begun.mPromise, aDest, kMessage, Utf8(aSource).get(), Utf8(aDest).get());
  if (!dest) return begun.mPromise;
  DispatchAndResolve<IOOk>((*begun.mState)->mEventQueue.get(), begun.mPromise,
                           [source, dest, aNoOverwrite]() {
                             return ioutils::DoMove(source, dest, ioutils::Overwrite(aNoOverwrite));
                           });
  return begun.mPromise;
}

RefPtr<IOUtilsPromise> IOUtils::Copy(const bqAString& aSource, const bqAString& aDest,
                                     const CopyOptions& aOptions, DOMErrorResult& aErr) {
  // Follows the same steps as Move: both paths must parse before anything is queued, and a failure
  // in either rejects the promise that Begin made.
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  const char* kMessage = "Could not copy `%s' to `%s': could not parse path";
  bqCOMPtr<bqIFile> source =
      ParsePath(begun.mPromise, aSource, kMessage, Utf8(aSource).get(), Utf8(aDest).get());
  if (!source) return begun.mPromise;
  bqCOMPtr<bqIFile> dest =
      ParsePath(begun.mPromise, aDest, kMessage, Utf8(aSource).get(), Utf8(aDest).get());
  if (!dest) return begun.mPromise;
  // Both files are captured as strong references and the options as a copy, so the task depends on
  // nothing that belongs to the caller.
  DispatchAndResolve<IOOk>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise, [source, dest, options = aOptions]() {
        return ioutils::DoCopy(source, dest, ioutils::Overwrite(options.mNoOverwrite),
                               ioutils::Recursion(options.mRecursive));
      });
  return begun.mPromise;
}

// The methods with one path and one operation.
#define IOUTILS_SIMPLE_METHOD(aType, aMessage, aOperation)                                   \
  Begun begun = Begin(aErr);                                                                 \
  if (!begun.mState) return begun.mPromise;                                                  \
  bqCOMPtr<bqIFile> file = ParsePath(begun.mPromise, aPath, aMessage, Utf8(aPath).get());    \
  if (!file) return begun.mPromise;                                                          \
  DispatchAndResolve<aType>((*begun.mState)->mEventQueue.get(), begun.mPromise, aOperation); \
  return begun.mPromise

RefPtr<IOUtilsPromise> IOUtils::Remove(const bqAString& aPath, const RemoveOptions& aOptions,
                                       DOMErrorResult& aErr) {
  // The macro expects parameters named aPath and aErr, and declares begun and file itself. The
  // operation is expanded after file, which is why the lambda can capture it. The extra
  // parentheses keep the commas in the capture list from splitting the macro's arguments.
  IOUTILS_SIMPLE_METHOD(IOOk, "Could not remove `%s': could not parse path",
                        ([file, options = aOptions]() {
                          return ioutils::DoRemove(file, ioutils::Absent(options.mIgnoreAbsent),
                                                   ioutils::Recursion(options.mRecursive),
                                                   ioutils::RetryReadonly(options.mRetryReadonly));
                        }));
}

RefPtr<IOUtilsPromise> IOUtils::MakeDirectory(const bqAString& aPath,
                                              const MakeDirectoryOptions& aOptions,
                                              DOMErrorResult& aErr) {
  // Everything up to the queuing comes from the macro, including the returns. The statement after
  // a failed parse is never reached, so the operation can rely on a file that is not null.
  IOUTILS_SIMPLE_METHOD(
      IOOk, "Could not make directory `%s': could not parse path", ([file, options = aOptions]() {
        return ioutils::DoMakeDirectory(file, options.mCreateAncestors, options.mIgnoreExisting,
                                        options.mPermissions);
      }));
}

RefPtr<IOUtilsPromise> IOUtils::Stat(const bqAString& aPath, DOMErrorResult& aErr) {
  // DoStat answers a StatRecord, which ToScriptValue turns into an object on the calling thread
  // and not in the task.
  IOUTILS_SIMPLE_METHOD(StatRecord, "Could not stat `%s': could not parse path",
                        ([file]() { return ioutils::DoStat(file); }));
}

namespace {

// Shared by the access and modification setters; aKind only fills in the message, while aWhich
// decides which time is changed. The default time is taken at the call and not when the task runs,
// so a wait in the queue does not shift it. A clock value of 1999 gives 1.
RefPtr<IOUtilsPromise> SetTime(const bqAString& aPath, std::optional<int64_t> aTime,
                               ioutils::FileTime aWhich, const char* aKind, DOMErrorResult& aErr) {
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  bqCOMPtr<bqIFile> file =
      ParsePath(begun.mPromise, aPath, "Could not set %s time on `%s': could not parse path", aKind,
                Utf8(aPath).get());
  if (!file) return begun.mPromise;
  // Without a time: now, in milliseconds, truncated toward zero.
  const int64_t time = aTime ? *aTime : int64_t(KT_Now()) / 1000;
  DispatchAndResolve<int64_t>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise,
      [file, aWhich, time]() { return ioutils::DoSetTime(file, aWhich, time); });
  return begun.mPromise;
}

// Serves files and directories alike: aType goes on to DoCreateUnique and also picks the word used
// in the messages.
RefPtr<IOUtilsPromise> CreateUnique(const bqAString& aParent, const bqAString& aPrefix,
                                    uint32_t aType, uint32_t aPermissions, DOMErrorResult& aErr) {
  const char* kind = aType == bqIFile::NORMAL_FILE_TYPE ? "file" : "directory";
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  bqCOMPtr<bqIFile> file =
      ParsePath(begun.mPromise, aParent, "Could not create unique %s in `%s': could not parse path",
                kind, Utf8(aParent).get());
  if (!file) return begun.mPromise;
  // Append changes file in place, so from here on it names the prefix inside the parent. That is
  // why the failure branch parses the parent again to get a path for its message.
  if (const bqresult rv = file->Append(aPrefix); BQ_FAILED(rv)) {
    bqCOMPtr<bqIFile> parent;
    (void)PathUtils::InitPathFile(aParent, getter_AddRefs(parent));  // it parsed just above
    RejectWithIOUtilsError(
        begun.mPromise,
        IOUtilsError(rv, "Could not create unique %s: could not append prefix `%s' to parent `%s'",
                     kind, Utf8(aPrefix).get(), PathForMessage(parent).get()));
    return begun.mPromise;
  }
  // Resolves with a string and not with undefined, because the name finally created is settled by
  // DoCreateUnique and the caller has to learn it.
  DispatchAndResolve<bqString>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise,
      [file, aType, aPermissions]() { return ioutils::DoCreateUnique(file, aType, aPermissions); });
  return begun.mPromise;
}

}  // namespace

RefPtr<IOUtilsPromise> IOUtils::SetAccessTime(const bqAString& aPath, std::optional<int64_t> aTime,
                                              DOMErrorResult& aErr) {
  // The optional is passed on unchanged; SetTime alone decides what a missing time means, so both
  // setters treat it alike.
  return SetTime(aPath, aTime, ioutils::FileTime::LastAccessed, "access", aErr);
}

RefPtr<IOUtilsPromise> IOUtils::SetModificationTime(const bqAString& aPath,
                                                    std::optional<int64_t> aTime,
                                                    DOMErrorResult& aErr) {
  return SetTime(aPath, aTime, ioutils::FileTime::LastModified, "modification", aErr);
}

RefPtr<IOUtilsPromise> IOUtils::HasChildren(const bqAString& aPath, bool aIgnoreAbsent,
                                            DOMErrorResult& aErr) {
  // The bool result type selects the Boolean conversion. aIgnoreAbsent is handed on as
  // ioutils::Absent, so how a missing path is treated is decided in DoHasChildren.
  IOUTILS_SIMPLE_METHOD(bool, "Could not check children of `%s': could not parse path",
                        ([file, aIgnoreAbsent]() {
                          return ioutils::DoHasChildren(file, ioutils::Absent(aIgnoreAbsent));
                        }));
}

RefPtr<IOUtilsPromise> IOUtils::GetChildren(const bqAString& aPath, bool aIgnoreAbsent,
                                            DOMErrorResult& aErr) {
  // The result type selects the conversion that moves the whole vector into the script value,
  // without copying the paths one by one.
  IOUTILS_SIMPLE_METHOD(std::vector<bqString>,
                        "Could not get children of `%s': could not parse path",
                        ([file, aIgnoreAbsent]() {
                          return ioutils::DoGetChildren(file, ioutils::Absent(aIgnoreAbsent));
                        }));
}

RefPtr<IOUtilsPromise> IOUtils::SetPermissions(const bqAString& aPath, uint32_t aPermissions,
                                               DOMErrorResult& aErr) {
  IOUTILS_SIMPLE_METHOD(
      IOOk, "Could not set permissions on `%s': could not parse path",
      ([file, aPermissions]() { return ioutils::DoSetPermissions(file, aPermissions); }));
}

RefPtr<IOUtilsPromise> IOUtils::Exists(const bqAString& aPath, DOMErrorResult& aErr) {
  // Only a path that does not parse is rejected here. Whether the file is there is found out in
  // the task and arrives as true or false.
  IOUTILS_SIMPLE_METHOD(bool, "Could not determine if `%s' exists: could not parse path",
                        ([file]() { return ioutils::DoExists(file); }));
}

RefPtr<IOUtilsPromise> IOUtils::CreateUniqueFile(const bqAString& aParent, const bqAString& aPrefix,
                                                 uint32_t aPermissions, DOMErrorResult& aErr) {
  // The type constant is the only difference from CreateUniqueDirectory; parsing, prefix handling
  // and errors are shared.
  return CreateUnique(aParent, aPrefix, bqIFile::NORMAL_FILE_TYPE, aPermissions, aErr);
}

RefPtr<IOUtilsPromise> IOUtils::CreateUniqueDirectory(const bqAString& aParent,
                                                      const bqAString& aPrefix,
                                                      uint32_t aPermissions, DOMErrorResult& aErr) {
  return CreateUnique(aParent, aPrefix, bqIFile::DIRECTORY_TYPE, aPermissions, aErr);
}

RefPtr<IOUtilsPromise> IOUtils::ComputeHexDigest(const bqAString& aPath, HashAlgorithm aAlgorithm,
                                                 DOMErrorResult& aErr) {
  // Runs on the calling thread before the task is queued. An already initialized library
  // short-circuits the second call. The outcome is only remembered here, because no promise exists
  // yet that could be rejected.
  const bool securityAvailable =
      Wardlock_IsInitialized() || Wardlock_NoDB_Init(nullptr) == WL_SUCCESS;
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  // Checked after the state and before the path, so shutdown is reported first and a bad path
  // last.
  if (!securityAvailable) {
    RejectWithIOUtilsError(begun.mPromise,
                           IOUtilsError(BQ_ERROR_UNEXPECTED, "Could not initialize Wardlock"));
    return begun.mPromise;
  }
  bqCOMPtr<bqIFile> file = ParsePath(
      begun.mPromise, aPath, "Could not hash `%s': could not parse path", Utf8(aPath).get());
  if (!file) return begun.mPromise;
  DispatchAndResolve<bqCString>(
      (*begun.mState)->mEventQueue.get(), begun.mPromise,
      [file, aAlgorithm]() { return ioutils::DoComputeHexDigest(file, aAlgorithm); });
  return begun.mPromise;
}

RefPtr<IOUtilsPromise> IOUtils::GetWindowsAttributes(const bqAString& aPath, DOMErrorResult& aErr) {
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  bqCOMPtr<bqIFile> file = ParsePath(begun.mPromise, aPath,
                                     "Could not get Windows file attributes of `%s': could not "
                                     "parse path",
                                     Utf8(aPath).get());
  if (!file) return begun.mPromise;
  // DispatchAndResolve would pick the uint32_t overload and resolve with a bare number. This
  // method needs the bits spread into an object, so it attaches callbacks of its own.
  RefPtr<IOResultPromise<uint32_t>> result =
      (*begun.mState)->mEventQueue->Dispatch<uint32_t>([file]() {
        return ioutils::DoGetWindowsAttributes(file);
      });
  RefPtr<IOUtilsPromise> promise = begun.mPromise;
  result->Then(
      CallerSerialEventTarget(), "operator()",
      [promise](uint32_t&& aBits) {
        if (promise->HasScriptObject())
          promise->MaybeResolve(WindowsAttributesToScriptValue(aBits));
      },
      [promise](IOUtilsError&& aError) {
        if (promise->HasScriptObject()) RejectWithIOUtilsError(promise, aError);
      });
  return begun.mPromise;
}

RefPtr<IOUtilsPromise> IOUtils::SetWindowsAttributes(const bqAString& aPath,
                                                     const WindowsFileAttributes& aAttributes,
                                                     bool aRecursive, DOMErrorResult& aErr) {
  // Each attribute ends up in one of three states: in setBits, in clearBits, or in neither, which
  // leaves it out of the request. With readOnly true, hidden false and system absent, setBits is
  // 0x1 and clearBits is 0x2. As each bit is taken once, the masks never overlap.
  uint32_t setBits = 0;
  uint32_t clearBits = 0;
  auto take = [&](const std::optional<bool>& aMember, uint32_t aBit) {
    // An absent member must return before the optional is read; treating it as false would clear
    // an attribute that the caller did not mention.
    if (!aMember) return;
    (*aMember ? setBits : clearBits) |= aBit;
  };
  take(aAttributes.mReadOnly, 0x1);
  take(aAttributes.mHidden, 0x2);
  take(aAttributes.mSystem, 0x4);
  IOUTILS_SIMPLE_METHOD(IOOk, "Could not set Windows file attributes on `%s': could not parse path",
                        ([file, setBits, clearBits, aRecursive]() {
                          return ioutils::DoSetWindowsAttributes(file, setBits, clearBits,
                                                                 ioutils::Recursion(aRecursive));
                        }));
}

namespace {

// Joins the components, makes sure that a directory exists and resolves with the joined file. With
// aParentOnly only the parent is created and the last component is left alone; otherwise the
// joined path itself is made a directory.
RefPtr<IOUtilsPromise> GetFileOrDirectory(const std::vector<bqString>& aComponents,
                                          bool aParentOnly, DOMErrorResult& aErr) {
  Begun begun = Begin(aErr);
  if (!begun.mState) return begun.mPromise;
  // Kept apart from aErr, because a failed join is reported by rejecting the promise and not by
  // throwing at the caller.
  DOMErrorResult joinError;
  bqCOMPtr<bqIFile> file = PathUtils::JoinToFile(aComponents, joinError);
  if (joinError.Failed()) {
    begun.mPromise->MaybeReject(joinError);
    return begun.mPromise;
  }
  bqCOMPtr<bqIFile> directory = file;
  if (aParentOnly) {
    directory = nullptr;
    // GetParent can succeed and still give no parent. That case has no error code of its own, so
    // BQ_ERROR_FILE_INVALID_PATH stands in for the successful one.
    if (const bqresult rv = file->GetParent(getter_AddRefs(directory));
        BQ_FAILED(rv) || !directory) {
      RejectWithIOUtilsError(
          begun.mPromise,
          IOUtilsError(BQ_FAILED(rv) ? rv : BQ_ERROR_FILE_INVALID_PATH,
                       "Could not get bqIFile for `%s': could not get parent directory",
                       PathForMessage(file).get()));
      return begun.mPromise;
    }
  }
  // The two true arguments are create ancestors and ignore existing, in the order MakeDirectory
  // passes them. For components that join to a/b/c, GetFile asks for a/b and GetDirectory for
  // a/b/c; a directory that is already there is not an error.
  RefPtr<IOResultPromise<IOOk>> result =
      (*begun.mState)->mEventQueue->Dispatch<IOOk>([directory]() {
        return ioutils::DoMakeDirectory(directory, true, true, 0755);
      });
  RefPtr<IOUtilsPromise> promise = begun.mPromise;
  // The value to deliver is the joined file and not the result of the task, so file is captured
  // here and the generic consumer cannot be used.
  result->Then(
      CallerSerialEventTarget(), "operator()",
      [promise, file](IOOk&&) {
        if (!promise->HasScriptObject()) return;
        ScriptValue value;
        value.mKind = ScriptValue::Kind::File;
        value.mFile = file;
        promise->MaybeResolve(std::move(value));
      },
      [promise](IOUtilsError&& aError) {
        if (promise->HasScriptObject()) RejectWithIOUtilsError(promise, aError);
      });
  return begun.mPromise;
}

}  // namespace

RefPtr<IOUtilsPromise> IOUtils::GetFile(const std::vector<bqString>& aComponents,
                                        DOMErrorResult& aErr) {
  // The file itself is not created; the caller gets an object for a path whose parent directory
  // has been made.
  return GetFileOrDirectory(aComponents, /* aParentOnly = */ true, aErr);
}

RefPtr<IOUtilsPromise> IOUtils::GetDirectory(const std::vector<bqString>& aComponents,
                                             DOMErrorResult& aErr) {
  return GetFileOrDirectory(aComponents, /* aParentOnly = */ false, aErr);
}

// Works on the calling thread from start to end: no promise, no state and no queue. Each failure
// throws on aErr and returns null, so the caller must check aErr before using the result.
RefPtr<SyncReadFile> IOUtils::OpenFileForSyncReading(const bqAString& aPath, DOMErrorResult& aErr) {
  // The opening and the size query below block, so the main thread is ruled out by an assertion
  // that stands in release builds as well.
  HLV_RELEASE_ASSERT(!BQ_IsMainThread());
  bqCOMPtr<bqIFile> file;
  if (const bqresult rv = PathUtils::InitPathFile(aPath, getter_AddRefs(file)); BQ_FAILED(rv)) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_OPERATION_ERR,
                           FormatFailureText(rv, "Could not parse path (%s)", Utf8(aPath).get()));
    return nullptr;
  }
  // The stream is held by a local reference, so the early returns below release it without any
  // cleanup of their own.
  RefPtr<bqFileRandomAccessStream> stream = new bqFileRandomAccessStream();
  if (const bqresult rv = stream->Init(file, 0x40000001, 0666, 0); BQ_FAILED(rv)) {
    aErr.ThrowDOMException(
        BQ_ERROR_DOM_OPERATION_ERR,
        FormatFailureText(rv, "Could not open the file at %s", Utf8(aPath).get()));
    return nullptr;
  }
  // Asked for once, at opening, and handed to the SyncReadFile together with the stream. A failure
  // here gives no object at all, so none exists without a size.
  int64_t size = 0;
  if (const bqresult rv = stream->GetSize(&size); BQ_FAILED(rv)) {
    aErr.ThrowDOMException(BQ_ERROR_DOM_OPERATION_ERR,
                           FormatFailureText(rv, "Could not get the stream size for the file at %s",
                                             Utf8(aPath).get()));
    return nullptr;
  }
  return new SyncReadFile(std::move(stream), size);
}

}  // namespace halvane::dom

/*
 * Holds a console message with its source location and flags, plus notes that point at further
 * locations, and renders both as text. An initialiser stores the common fields through InitCommon,
 * then the source name, either through AssignSourceName or as given, and then what is known of the
 * window. The getters copy fields out, while GetMessage and ToString build their text through
 * FormatLocatedText. Just two fields are atomic, so initialising, adding notes and the other plain
 * setters must be finished before another thread reads the object.
 */
#include "js/kelbridge/bqScriptError.h"

#include <new>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqStandardURL.h"

namespace {

// Source names longer than this are cut in the text form (they stay whole in sourceName).
constexpr int kMaxSourceNameInText = 512;

// The URI's spec with its password hidden where the URI offers that form.
bqresult GetSanitizedSpec(bqIURI* aURI, bqACString& aSpec) {
  // Hiding the password is a method of the concrete URL class, hence the query for that class's
  // own IID.
  RefPtr<bqStandardURL> standard;
  if (BQ_SUCCEEDED(aURI->QueryInterface(bqStandardURL::kIID,
                                        reinterpret_cast<void**>(getter_AddRefs(standard)))) &&
      standard) {
    standard->GetSensitiveInfoHiddenSpec(aSpec);
    return BQ_OK;
  }
  return aURI->GetSpec(aSpec);
}

// Source names arrive as UTF-16 but are parsed as URLs and stored as UTF-8, so the conversion
// comes first.
void AssignUTF16SourceName(bqACString& aDest, const bqAString& aSource) {
  AutoCStringFromUTF16 utf8(aSource);
  kbr::AssignSourceName(aDest, utf8);
}

// The text form shared by errors and notes; BQ_ERROR_OUT_OF_MEMORY when formatting fails.
bqresult FormatLocatedText(const char* aSeverity, const bqAString& aMessage,
                           const bqACString& aSourceName, uint32_t aLine, bqACString& aText) {
  AutoCStringFromUTF16 message(aMessage);
  // An empty message is handed to the formatter as no text at all.
  const char* messageText = aMessage.IsEmpty() ? nullptr : message.BeginReading();
  // Formatting goes into a local string, so aText keeps its old value when it fails.
  bqCString text;
  StringPrintTarget target(text);
  bool ok;
  if (!aSourceName.IsEmpty()) {
    // The precision limits the name in bytes: of a 600-byte name the first 512 are printed.
    ok = target.print("[%s: \"%s\" {file: \"%.*s\" line: %d}]", aSeverity, messageText,
                      kMaxSourceNameInText, aSourceName.BeginReading(), int(aLine));
  } else {
    ok = target.print("[%s: \"%s\"]", aSeverity, messageText);
  }
  if (!ok) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  aText.AssignString(text);
  return BQ_OK;
}

}  // namespace

namespace kbr {

// Stores the name unchanged first and replaces it only for a URL with a password. Names that are
// no URL at all, and URLs without a password, therefore keep their exact spelling instead of the
// parser's normalised one.
void AssignSourceName(bqACString& aDest, const bqACString& aSource) {
  if (aSource.IsEmpty()) {
    return;
  }
  aDest.AssignString(aSource);
  bqCOMPtr<bqIURI> uri;
  // Failing to parse is an ordinary outcome here, since a source name need not be a URL.
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), aSource)) || !uri) {
    return;
  }
  bqCString password;
  if (BQ_FAILED(uri->GetPassword(password)) || password.IsEmpty()) {
    return;
  }
  bqCString sanitized;
  if (BQ_SUCCEEDED(GetSanitizedSpec(uri, sanitized))) {
    aDest.AssignString(sanitized);
  }
}

}  // namespace kbr

// ---- Notes

BQ_IMPL_ISUPPORTS(bqScriptErrorNote, bqIScriptErrorNote)

void bqScriptErrorNote::Init(const bqAString& aMessage, const bqACString& aSourceName,
                             uint32_t aSourceId, uint32_t aLine, uint32_t aColumn) {
  mMessage.AssignString(aMessage);
  // With an empty aSourceName this keeps the name the note already had, which is empty for a new
  // note.
  kbr::AssignSourceName(mSourceName, aSourceName);
  mSourceId = aSourceId;
  mLineNumber = aLine;
  mColumnNumber = aColumn;
}

bqresult bqScriptErrorNote::GetErrorMessage(bqAString& aMessage) {
  aMessage.AssignString(mMessage);
  return BQ_OK;
}

bqresult bqScriptErrorNote::GetSourceName(bqAString& aSourceName) {
  // The name is kept in UTF-8 for the text form and converted anew on each call.
  AssignUtf8AsUtf16(aSourceName, std::span<const char>(mSourceName.Data(), mSourceName.Length()));
  return BQ_OK;
}

bqresult bqScriptErrorNote::GetSourceId(uint32_t* aSourceId) {
  *aSourceId = mSourceId;
  return BQ_OK;
}

bqresult bqScriptErrorNote::GetLineNumber(uint32_t* aLine) {
  *aLine = mLineNumber;
  return BQ_OK;
}

bqresult bqScriptErrorNote::GetColumnNumber(uint32_t* aColumn) {
  *aColumn = mColumnNumber;
  return BQ_OK;
}

bqresult bqScriptErrorNote::ToString(bqACString& aText) {
  return FormatLocatedText("JavaScript Note", mMessage, mSourceName, mLineNumber, aText);
}

// ---- Errors

BQ_IMPL_ISUPPORTS(bqScriptError, bqIScriptError, bqIConsoleMessage)

bqresult bqScriptError::ComponentConstructor(const bqIID& aIID, void** aResult) {
  // The RefPtr keeps the object alive during the query and drops its own reference on return, so
  // the object is destroyed if the interface is not supported.
  RefPtr<bqScriptError> error = new bqScriptError();
  return error->QueryInterface(aIID, aResult);
}

// The array has no lock, so notes may not be added while another thread can call GetNotes, which
// returns them in the order added here.
void bqScriptError::AddNote(bqIScriptErrorNote* aNote) { mNotes.AppendElement(aNote); }

bqresult bqScriptError::ToUTF8Text(bqACString& aText) {
  // Only the warning flag matters for the text: an error with infoFlag alone still reads
  // "JavaScript Error", although GetLogLevel reports it as info.
  const char* severity = (mFlags & warningFlag) ? "JavaScript Warning" : "JavaScript Error";
  return FormatLocatedText(severity, mMessage, mSourceName, mLineNumber, aText);
}

bqresult bqScriptError::GetLogLevel(uint32_t* aLevel) {
  // The info flag is tested first and wins: with both flags set the level is info, while the text
  // form says "JavaScript Warning".
  if (mFlags & infoFlag) {
    *aLevel = info;
  } else if (mFlags & warningFlag) {
    *aLevel = warn;
  } else {
    *aLevel = error;
  }
  return BQ_OK;
}

// Whole milliseconds, with the rest cut off: 1999 microseconds give 1.
bqresult bqScriptError::GetTimeStamp(int64_t* aTimeStamp) {
  *aTimeStamp = mMicroSecondTimeStamp / 1000;
  return BQ_OK;
}

bqresult bqScriptError::GetMicroSecondTimeStamp(int64_t* aTimeStamp) {
  *aTimeStamp = mMicroSecondTimeStamp;
  return BQ_OK;
}

// Goes through the virtual ToUTF8Text, so a subclass that overrides it changes this text and that
// of ToString as well.
bqresult bqScriptError::GetMessage(bqAString& aMessage) {
  bqCString text;
  bqresult rv = ToUTF8Text(text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Running out of memory in this conversion ends the process, whereas a formatting failure above
  // is returned to the caller.
  if (!AppendUtf8AsUtf16(aMessage, text.Data(), text.Length(), 0)) {
    HLV_CRASH("Out of memory");
  }
  return BQ_OK;
}

bqresult bqScriptError::GetIsForwardedFromContentProcess(bool* aForwarded) {
  *aForwarded = mIsForwardedFromContentProcess.load(std::memory_order_relaxed);
  return BQ_OK;
}

bqresult bqScriptError::SetIsForwardedFromContentProcess(bool aForwarded) {
  // Relaxed order is enough because the flag stands alone: no other field is published through it.
  mIsForwardedFromContentProcess.store(aForwarded, std::memory_order_relaxed);
  return BQ_OK;
}

bqresult bqScriptError::ToString(bqAString& aText) { return GetMessage(aText); }

bqresult bqScriptError::GetErrorMessage(bqAString& aMessage) {
  aMessage.AssignString(mMessage);
  return BQ_OK;
}

bqresult bqScriptError::GetSourceName(bqAString& aSourceName) {
  AssignUtf8AsUtf16(aSourceName, std::span<const char>(mSourceName.Data(), mSourceName.Length()));
  return BQ_OK;
}

bqresult bqScriptError::GetSourceId(uint32_t* aSourceId) {
  *aSourceId = mSourceId;
  return BQ_OK;
}

bqresult bqScriptError::GetLineNumber(uint32_t* aLine) {
  *aLine = mLineNumber;
  return BQ_OK;
}

bqresult bqScriptError::GetColumnNumber(uint32_t* aColumn) {
  *aColumn = mColumnNumber;
  return BQ_OK;
}

bqresult bqScriptError::GetFlags(uint32_t* aFlags) {
  *aFlags = mFlags;
  return BQ_OK;
}

bqresult bqScriptError::GetCategory(bqACString& aCategory) {
  aCategory.AssignString(mCategory);
  return BQ_OK;
}

void bqScriptError::EnsureWindowFields() {
  // The acquire load pairs with the exchange in FillWindowFieldsOnMainThread, so a thread that
  // sees the flag set also sees what was written before it. Off the main thread nothing is filled
  // in, and the getters return the fields as they stand.
  if (!mInitializedOnMainThread.load(std::memory_order_acquire) && BQ_IsMainThread()) {
    FillWindowFieldsOnMainThread();
  }
}

bqresult bqScriptError::GetOuterWindowID(uint64_t* aID) {
  EnsureWindowFields();
  *aID = mOuterWindowID;
  return BQ_OK;
}

// Needs no EnsureWindowFields, because the initialisers store this ID themselves.
bqresult bqScriptError::GetInnerWindowID(uint64_t* aID) {
  *aID = mInnerWindowID;
  return BQ_OK;
}

bqresult bqScriptError::GetIsFromPrivateWindow(bool* aPrivate) {
  EnsureWindowFields();
  *aPrivate = mIsFromPrivateWindow;
  return BQ_OK;
}

bqresult bqScriptError::GetIsFromChromeContext(bool* aChrome) {
  EnsureWindowFields();
  *aChrome = mIsFromChromeContext;
  return BQ_OK;
}

bqresult bqScriptError::GetIsPromiseRejection(bool* aRejection) {
  *aRejection = mIsPromiseRejection;
  return BQ_OK;
}

bqresult bqScriptError::InitIsPromiseRejection(bool aRejection) {
  mIsPromiseRejection = aRejection;
  return BQ_OK;
}

// This class has no field for an exception value, so the answer is fixed.
bqresult bqScriptError::GetHasException(bool* aHasException) {
  *aHasException = false;
  return BQ_OK;
}

bqresult bqScriptError::GetErrorMessageName(bqAString& aName) {
  aName.AssignString(mMessageName);
  return BQ_OK;
}

bqresult bqScriptError::SetErrorMessageName(const bqAString& aName) {
  mMessageName.AssignString(aName);
  return BQ_OK;
}

// Builds a new array on each call, so a caller that changes it does not touch mNotes. On failure
// the partial array is released and *aNotes is left unwritten.
bqresult bqScriptError::GetNotes(bqIArray** aNotes) {
  bqCOMPtr<bqIMutableArray> array;
  bqresult rv = CallCreateInstance("@halvane/array;1", getter_AddRefs(array));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  for (const bqCOMPtr<bqIScriptErrorNote>& note : mNotes) {
    rv = array->AppendElement(note);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  *aNotes = array.forget();
  return BQ_OK;
}

bqresult bqScriptError::GetCssSelectors(bqAString& aSelectors) {
  aSelectors.AssignString(mCssSelectors);
  return BQ_OK;
}

bqresult bqScriptError::SetCssSelectors(const bqAString& aSelectors) {
  mCssSelectors.AssignString(aSelectors);
  return BQ_OK;
}

// Sets what the initialisers have in common. The source name, window fields, source ID and
// promise-rejection flag are not touched here and have to be set separately.
void bqScriptError::InitCommon(const bqAString& aMessage, uint32_t aLine, uint32_t aColumn,
                               uint32_t aFlags, const bqACString& aCategory) {
  mMessage.AssignString(aMessage);
  mLineNumber = aLine;
  mColumnNumber = aColumn;
  mFlags = aFlags;
  mCategory.AssignString(aCategory);
  // The time is that of initialisation, not of construction or logging.
  mMicroSecondTimeStamp = KT_Now();
}

bqresult bqScriptError::Init(const bqAString& aMessage, const bqAString& aSourceName,
                             uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                             const bqACString& aCategory, bool aFromPrivateWindow,
                             bool aFromChromeContext) {
  InitCommon(aMessage, aLine, aColumn, aFlags, aCategory);
  AssignUTF16SourceName(mSourceName, aSourceName);
  // Zero means no window: the caller states the private and chrome flags directly, and there is
  // nothing to look up later.
  mInnerWindowID = 0;
  mIsFromPrivateWindow = aFromPrivateWindow;
  mIsFromChromeContext = aFromChromeContext;
  return BQ_OK;
}

// The shared body of the three initialisers that take a window ID; aForm decides whether the
// source name passes through AssignSourceName or is stored as it comes.
void bqScriptError::InitWithWindowIDCommon(const bqAString& aMessage, const bqAString& aSourceName,
                                           SourceNameForm aForm, uint32_t aLine, uint32_t aColumn,
                                           uint32_t aFlags, const bqACString& aCategory,
                                           uint64_t aInnerWindowID, bool aFromChromeContext) {
  InitCommon(aMessage, aLine, aColumn, aFlags, aCategory);
  if (aForm == SourceNameForm::Sanitize) {
    AssignUTF16SourceName(mSourceName, aSourceName);
  } else {
    // The converter appends, so the old name has to go first. Unlike the sanitising branch, this
    // one therefore clears the name when aSourceName is empty.
    mSourceName.Truncate();
    (void)AppendUtf16AsUtf8(mSourceName, aSourceName.Data(), aSourceName.Length(), 0);
  }
  mInnerWindowID = aInnerWindowID;
  mIsFromChromeContext = aFromChromeContext;
  // Must come after mInnerWindowID is stored, since the fill reads it. On another thread the work
  // is left to the first getter that calls EnsureWindowFields on the main thread.
  if (aInnerWindowID != 0 && BQ_IsMainThread()) {
    FillWindowFieldsOnMainThread();
  }
}

bqresult bqScriptError::InitWithWindowID(const bqAString& aMessage, const bqAString& aSourceName,
                                         uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                                         const bqACString& aCategory, uint64_t aInnerWindowID,
                                         bool aFromChromeContext) {
  InitWithWindowIDCommon(aMessage, aSourceName, SourceNameForm::Sanitize, aLine, aColumn, aFlags,
                         aCategory, aInnerWindowID, aFromChromeContext);
  return BQ_OK;
}

// Skips AssignSourceName and its URL parsing, so the caller must already have removed any password
// from aSourceName.
bqresult bqScriptError::InitWithSanitizedSource(const bqAString& aMessage,
                                                const bqAString& aSourceName, uint32_t aLine,
                                                uint32_t aColumn, uint32_t aFlags,
                                                const bqACString& aCategory,
                                                uint64_t aInnerWindowID, bool aFromChromeContext) {
  InitWithWindowIDCommon(aMessage, aSourceName, SourceNameForm::AsGiven, aLine, aColumn, aFlags,
                         aCategory, aInnerWindowID, aFromChromeContext);
  return BQ_OK;
}

bqresult bqScriptError::InitWithSourceURI(const bqAString& aMessage, bqIURI* aSourceURI,
                                          uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                                          const bqACString& aCategory, uint64_t aInnerWindowID,
                                          bool aFromChromeContext) {
  bqCString spec;
  if (aSourceURI) {
    // A placeholder is stored instead of an empty name, so the text form still has its file and
    // line part.
    if (BQ_FAILED(GetSanitizedSpec(aSourceURI, spec))) {
      spec.AssignChars("[bqIURI::GetSpec failed]");
    }
  }
  // The shared initialiser takes UTF-16, so the spec is widened here and converted back to UTF-8
  // there.
  bqString sourceName;
  AssignUtf8AsUtf16(sourceName, std::span<const char>(spec.Data(), spec.Length()));
  // The URI's text is already free of credentials; a null URI leaves the name as it was.
  InitWithWindowIDCommon(aMessage, sourceName,
                         aSourceURI ? SourceNameForm::AsGiven : SourceNameForm::Sanitize, aLine,
                         aColumn, aFlags, aCategory, aInnerWindowID, aFromChromeContext);
  return BQ_OK;
}

// None of the other initialisers sets the source ID; it stays 0 unless this is called.
bqresult bqScriptError::InitSourceId(uint32_t aSourceId) {
  mSourceId = aSourceId;
  return BQ_OK;
}

void bqScriptError::FillWindowFieldsOnMainThread() {
  if (mInnerWindowID != 0) {
    // The outer window, principal and private-browsing state come from the window table,
    // which the DOM brings; until then the fields keep what the initialiser stored.
    HLV_NOTE_MISSING_NEIGHBOUR("the inner-window table (script error window fields)");
  }
  // The flag is set even without a window ID, so later getters skip the fill. The release half of
  // the exchange publishes the writes made before it.
  mInitializedOnMainThread.exchange(1, std::memory_order_acq_rel);
}

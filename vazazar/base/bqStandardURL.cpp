/*
 * Keeps one URL as a single normalised text, mSpec, with twelve segments of position and length
 * that point into it; a length of -1 means the part is absent. Text comes in through SetSpec,
 * which filters it, has the parser for the URL's type split it, and lets BuildCanonicalSpec write
 * the escaped form and move the segments onto it. Getters copy slices out, while setters either
 * edit mSpec and shift the later segments or build a new text and call SetSpec. The stream and
 * parameter readers load text and segments directly, so they check the layout before accepting it.
 * Type, default port and parser must be in place before any text is parsed.
 */
#include "vazazar/base/bqStandardURL.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "intl/encoding/Encoding.h"
#include "intl/idna/DomainNames.h"
#include "kelcom/base/ProcessStops.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/StartupState.h"
#include "vazazar/base/StandardURLMutator.h"
#include "vazazar/base/URLFileUtils.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/URLParsers.h"
#include "vazazar/base/URLPreferences.h"
#include "vazazar/dns/IDNService.h"

using halvane::LazyLogModuleHandle;
using halvane::LogLevel;
namespace net = halvane::net;

namespace {

LazyLogModuleHandle sURLLog("bqStandardURL");
#define URL_LOG(...) HLV_LOG(sURLLog, LogLevel::Debug, __VA_ARGS__)
#define URL_LOG_ENABLED() HLV_LOG_TEST(sURLLog, LogLevel::Debug)

constexpr uint32_t ESC_USERNAME = ESCAPE_URL_USERNAME;
constexpr uint32_t ESC_PASSWORD = ESCAPE_URL_PASSWORD;
constexpr uint32_t ESC_DIRECTORY = ESCAPE_URL_DIRECTORY;
constexpr uint32_t ESC_BASENAME = ESCAPE_URL_FILE_BASENAME;
constexpr uint32_t ESC_EXTENSION = ESCAPE_URL_FILE_EXTENSION;
constexpr uint32_t ESC_QUERY = ESCAPE_URL_QUERY;
constexpr uint32_t ESC_REF = ESCAPE_URL_REF;
// Makes the escaper write its output even when no character needs escaping. The setters that
// append straight to a half-built text depend on it, since without it an unchanged part would be
// left out.
constexpr uint32_t ESC_ALWAYS_COPY = ESCAPE_URL_ALWAYS_COPY;

bool IsAsciiAlpha(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
}

// aText with the password of its user information replaced by "****", for log lines.
void HidePassword(const bqACString& aText, bqACString& aOut) {
  aOut.AssignString(aText);
  const char* const data = aText.Data();
  const uint32_t length = aText.Length();
  const char* sep = static_cast<const char*>(memmem(data, length, "://", 3));
  // Text without "://" is searched from its first character.
  const uint32_t start = sep ? uint32_t(sep - data) + 3 : 0;
  uint32_t end = start;
  while (end < length && data[end] != '/' && data[end] != '?' && data[end] != '#') {
    ++end;
  }
  uint32_t at = end;
  while (at > start && data[at - 1] != '@') {
    --at;
  }
  if (at == start) {
    return;
  }
  const char* colon = static_cast<const char*>(memchr(data + start, ':', at - 1 - start));
  // A username without a password has nothing to hide.
  if (!colon) {
    return;
  }
  const uint32_t colonIndex = uint32_t(colon - data);
  aOut.ReplaceRange(colonIndex + 1, at - 1 - colonIndex - 1, "****", 4);
}

}  // namespace

// Escapes segments; with a legacy encoding (query only) non-ASCII text is first converted.
struct bqStandardURL::SegmentEncoder {
  explicit SegmentEncoder(const char* aEncoding = nullptr) {
    if (aEncoding && *aEncoding && strcasecmp(aEncoding, "UTF-8") != 0) {
      mEncoding.AssignChars(aEncoding);
    }
  }

  // The number of bytes the segment takes in the output (aExtra included for non-empty
  // segments); *aAppended tells whether aOut holds them or the input bytes are to be copied.
  int32_t EncodeSegment(const char* aInput, const URLSegment& aSeg, uint32_t aMask,
                        bqACString& aOut, bool* aAppended, int32_t aExtra = 0) const {
    if (!aInput || aSeg.mLen < 1) {
      *aAppended = false;
      return 0;
    }
    const char* text = aInput + aSeg.mPos;
    const uint32_t length = uint32_t(aSeg.mLen);
    // aOut may already hold text, so the size of this segment is measured as the growth from here.
    const uint32_t initial = aOut.Length();
    if (!mEncoding.IsEmpty()) {
      // ASCII text is written as it is, except ISO-2022-JP's shift and escape bytes.
      const bool iso2022 = mEncoding.EqualsLiteral("ISO-2022-JP");
      uint32_t firstNonASCII = 0;
      while (firstNonASCII < length) {
        const unsigned char c = static_cast<unsigned char>(text[firstNonASCII]);
        if (c >= 0x80 || (iso2022 && (c == 0x0E || c == 0x0F || c == 0x1B))) {
          break;
        }
        ++firstNonASCII;
      }
      // firstNonASCII only decides whether to convert; the whole segment is passed on, not the
      // tail from that byte. A false result has written nothing to aOut, so the plain escaper
      // below starts from the same place.
      if (firstNonASCII < length && EncodeWithCharset(text, length, aMask, aOut)) {
        *aAppended = true;
        return int32_t(aOut.Length() - initial) + aExtra;
      }
    }
    bool appended = false;
    const bqresult rv = EscapeURLSpan(text, length, aMask, nullptr, aOut, &appended);
    if (BQ_SUCCEEDED(rv) && appended) {
      *aAppended = true;
      return int32_t(aOut.Length() - initial) + aExtra;
    }
    *aAppended = false;
    // Nothing was written, so the caller copies the input bytes and the size is that of the
    // segment itself.
    return aSeg.mLen + aExtra;
  }

  // False when the label names no encoding that writes other than UTF-8; the caller then
  // escapes the UTF-8 bytes. Text the encoding cannot write becomes an escaped HTML numeric
  // character reference, as forms submit it.
  bool EncodeWithCharset(const char* aText, uint32_t aLength, uint32_t aMask,
                         bqACString& aOut) const {
    const halvane::encoding::Encoding* encoding =
        halvane::encoding::Encoding::ForLabelNoReplacement(
            std::string_view(mEncoding.Data(), mEncoding.Length()));
    // The output encoding of UTF-16 is UTF-8 by the Encoding Standard, so a UTF-16 label ends here
    // as well.
    if (!encoding || encoding->OutputEncoding() == halvane::encoding::UTF_8_ENCODING) {
      return false;
    }
    // Invalid UTF-8 is repaired to U+FFFD on the way.
    bqAutoString wide;
    AssignUtf8AsUtf16(wide, std::span<const char>(aText, aLength));
    std::unique_ptr<halvane::encoding::Encoder> encoder = encoding->NewEncoder();
    std::span<const char16_t> source(wide.Data(), wide.Length());
    bqAutoCString converted;
    char buffer[512];
    const auto flush = [&]() {
      bool appended = false;
      // The mask is used without ESC_ALWAYS_COPY, so the escaper may write nothing when the text
      // is already in its final form; the converted bytes are then appended by hand.
      if (BQ_FAILED(EscapeURLSpan(converted.Data(), converted.Length(), aMask, nullptr, aOut,
                                  &appended)) ||
          !appended) {
        aOut.AppendString(converted);
      }
      converted.Truncate();
    };
    // Each pass converts as much as fits in buffer. When the buffer is full neither branch below
    // runs and the loop simply goes on, while converted gathers the output until an unmappable
    // character or the end of the input flushes it.
    while (true) {
      const halvane::encoding::EncodeResult result =
          encoder->EncodeFromUtf16WithoutReplacement(source, std::span<char>(buffer), true);
      converted.AppendChars(buffer, result.mWritten);
      source = source.subspan(result.mRead);
      if (result.mResult == halvane::encoding::CoderResult::Unmappable) {
        // What was converted so far must reach aOut before the character reference, or the two
        // would change places in the query.
        flush();
        // ISO-2022-JP refuses its shift and escape bytes, shown as U+FFFD.
        const char32_t shown =
            result.mUnmappable < 0x80 ? char32_t(0xFFFD) : result.mUnmappable;
        // These are "&#" and, below, ";" in escaped form. They go directly to aOut, because
        // running them through the escaper could escape the percent signs again. A character
        // U+20AC that the encoding lacks becomes "%26%238364%3B".
        aOut.AppendChars("%26%23", 6);
        aOut.AppendUint32(uint32_t(shown));
        aOut.AppendChars("%3B", 3);
      } else if (result.mResult == halvane::encoding::CoderResult::InputEmpty) {
        flush();
        return true;
      }
    }
  }

  // Empty means no conversion: the segments are then escaped as the bytes they came in.
  bqCString mEncoding;
};

// ---- Life cycle, identity -------------------------------------------------------------------

bqStandardURL::bqStandardURL(bool aSupportsFileURL)
    : mKind(bqIStandardURL::URLTYPE_STANDARD),
      mAllowsFileAccess(aSupportsFileURL),
      mDisplayHostComputed(false) {
  URL_LOG("Creating bqStandardURL @%p\n", static_cast<void*>(this));
  // The shared parsers are set up before one is taken. The standard one matches the type given
  // above; InitStandardURL, AdoptFile and the two readers replace type and parser together.
  net::EnsureURLParsers();
  mUrlParser = net::StdURLParser();
}

bqStandardURL::~bqStandardURL() {
  URL_LOG("Destroying bqStandardURL @%p\n", static_cast<void*>(this));
}

uint32_t bqStandardURL::AddRef() {
  // Relaxed order is enough to add a reference, because the caller already reaches the object
  // through one that keeps it alive.
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t bqStandardURL::Release() {
  // The release half publishes this thread's writes, and the acquire half lets the thread that
  // drops the last reference see the writes of the others before it deletes. fetch_sub gives the
  // old count, hence the - 1.
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // The count is put back to 1 during destruction, so that a balanced AddRef and Release made by
    // the teardown does not reach zero again and delete twice.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

// bqIFileURL is answered only while mAllowsFileAccess is set, so one class serves both file and
// other URLs. bqISupports goes through bqIStandardURL each time, because identity checks need the
// same pointer for the same object. The class's own kIID gives the concrete object; the comparison
// methods use it to reach the other URL's segments.
bqresult bqStandardURL::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIStandardURL::kIID)) {
    found = static_cast<bqIStandardURL*>(this);
  } else if (aIID.Equals(bqIURI::kIID)) {
    found = static_cast<bqIURI*>(this);
  } else if (aIID.Equals(bqIURL::kIID)) {
    found = static_cast<bqIURL*>(this);
  } else if (aIID.Equals(bqIFileURL::kIID) && mAllowsFileAccess) {
    found = static_cast<bqIFileURL*>(this);
  } else if (aIID.Equals(bqStandardURL::kIID)) {
    found = this;
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  // This reference belongs to the caller, who has to release it.
  AddRef();
  *aResult = found;
  return BQ_OK;
}

bqStandardURL* bqStandardURL::CreateEmptyInstance() { return new bqStandardURL(false); }

// Logging and SerializeToParams walk the segments by this index and pair them with arrays of their
// own, so a change of order here must be made there too. aIndex is not checked and must lie
// between 0 and kSegmentCount - 1.
const bqStandardURL::URLSegment& bqStandardURL::Segment(int aIndex) const {
  const URLSegment* const segments[kSegmentCount] = {
      &mScheme,   &mAuthority, &mUsername, &mPassword,  &mHost,  &mPath,
      &mFilepath, &mDirectory, &mBasename, &mExtension, &mQuery, &mRef};
  return *segments[aIndex];
}

// A type outside the three cases gives null, which ParseSegments turns into BQ_ERROR_UNEXPECTED.
bqIURLParser* bqStandardURL::ParserFor(uint32_t aURLType) const {
  net::EnsureURLParsers();
  switch (aURLType) {
    case URLTYPE_STANDARD:
      return net::StdURLParser();
    case URLTYPE_AUTHORITY:
      return net::AuthURLParser();
    case URLTYPE_NO_AUTHORITY:
      return net::NoAuthURLParser();
    default:
      return nullptr;
  }
}

// Type, parser, default port and display host are left as they are, so that SetSpec can parse new
// text by the same rules straight after this call.
void bqStandardURL::ResetSegments() {
  mSpec.Truncate();
  mExplicitPort = -1;
  mScheme.Reset();
  mAuthority.Reset();
  mUsername.Reset();
  mPassword.Reset();
  mHost.Reset();
  mPath.Reset();
  mFilepath.Reset();
  mDirectory.Reset();
  mBasename.Reset();
  mExtension.Reset();
  mQuery.Reset();
  mRef.Reset();
  mCachedFile = nullptr;
}

// Positions can be copied as plain numbers because they are offsets into mSpec and not pointers.
// Every field has to be copied before the ref is touched, since SetRef then edits this object's
// own text and segments.
void bqStandardURL::CopyStateFrom(const bqStandardURL& aSource, RefHandling aRefMode,
                                  const bqACString& aNewRef, bool aCopyCachedFile) {
  mSpec.AssignString(aSource.mSpec);
  mSchemeDefaultPort = aSource.mSchemeDefaultPort;
  mExplicitPort = aSource.mExplicitPort;
  mScheme = aSource.mScheme;
  mAuthority = aSource.mAuthority;
  mUsername = aSource.mUsername;
  mPassword = aSource.mPassword;
  mHost = aSource.mHost;
  mPath = aSource.mPath;
  mFilepath = aSource.mFilepath;
  mDirectory = aSource.mDirectory;
  mBasename = aSource.mBasename;
  mExtension = aSource.mExtension;
  mQuery = aSource.mQuery;
  mRef = aSource.mRef;
  mKind = aSource.mKind;
  mUrlParser = aSource.mUrlParser;
  mAllowsFileAccess = aSource.mAllowsFileAccess;
  mDisplayHostComputed = aSource.mDisplayHostComputed;
  mUnicodeHost.AssignString(aSource.mUnicodeHost);
  // Both URLs share one file object here. MakeFileObject hands out clones of it, and setters drop
  // the pointer without changing the file. SetSpec asks for no cached file in its backup, so a
  // restored URL builds its file from the text again.
  mCachedFile = aCopyCachedFile ? aSource.mCachedFile : nullptr;
  if (aRefMode == RefHandling::kIgnore) {
    (void)SetRef(bqCString());  // removing a ref cannot fail
  } else if (aRefMode == RefHandling::kReplace) {
    (void)SetRef(aNewRef);  // a failed ref change leaves the copy as it was
  }
  SanityCheck();
}

bqresult bqStandardURL::CloneURL(bqStandardURL** aResult) {
  RefPtr<bqStandardURL> clone = CreateEmptyInstance();
  if (!clone) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  clone->CopyStateFrom(*this, RefHandling::kHonor, bqCString(), true);
  *aResult = clone.forget();
  return BQ_OK;
}

// ---- Segment bookkeeping ---------------------------------------------------------------------

void bqStandardURL::ShiftSegmentsFrom(URLSegment bqStandardURL::*aFirst, int32_t aDiff) {
  // Called after mSpec has grown or shrunk by aDiff before aFirst: moves aFirst and the segments
  // that follow it in kOrder. Lengths are not touched, so the caller must itself correct the
  // segments that enclose the change, such as mAuthority, mFilepath or mPath. Changing "http" to
  // "https" calls this with 1, and a host at 7 moves to 8.
  if (aDiff == 0) {
    return;
  }
  // mScheme is not listed because it starts at 0 and does not move. kAbsentTexts below is indexed
  // in step with this table.
  static URLSegment bqStandardURL::*const kOrder[] = {
      &bqStandardURL::mAuthority, &bqStandardURL::mUsername, &bqStandardURL::mPassword,
      &bqStandardURL::mHost,      &bqStandardURL::mPath,     &bqStandardURL::mFilepath,
      &bqStandardURL::mDirectory, &bqStandardURL::mBasename, &bqStandardURL::mExtension,
      &bqStandardURL::mQuery,     &bqStandardURL::mRef};
  static const char* const kAbsentTexts[] = {
      "HLV_RELEASE_ASSERT((mAuthority).mLen == -1)", "HLV_RELEASE_ASSERT((mUsername).mLen == -1)",
      "HLV_RELEASE_ASSERT((mPassword).mLen == -1)",  "HLV_RELEASE_ASSERT((mHost).mLen == -1)",
      "HLV_RELEASE_ASSERT((mPath).mLen == -1)",      "HLV_RELEASE_ASSERT((mFilepath).mLen == -1)",
      "HLV_RELEASE_ASSERT((mDirectory).mLen == -1)", "HLV_RELEASE_ASSERT((mBasename).mLen == -1)",
      "HLV_RELEASE_ASSERT((mExtension).mLen == -1)", "HLV_RELEASE_ASSERT((mQuery).mLen == -1)",
      "HLV_RELEASE_ASSERT((mRef).mLen == -1)"};
  bool started = false;
  for (size_t i = 0; i < sizeof(kOrder) / sizeof(kOrder[0]); ++i) {
    started = started || kOrder[i] == aFirst;
    if (!started) {
      continue;
    }
    URLSegment& segment = this->*kOrder[i];
    if (segment.mLen >= 0) {
      // The sum is made in 64 bits so that it cannot wrap. A result below 0 or above INT32_MAX
      // stops the process, as a segment pointing outside the text would make later copies read
      // foreign memory.
      const int64_t moved = int64_t(segment.mPos) + aDiff;
      if (segment.mPos > uint32_t(INT32_MAX) || moved < 0 || moved > INT32_MAX) {
        halvane::CrashWithReason(
            "HLV_RELEASE_ASSERT(mIsValid) (Invalid checked integer (division by zero or integer "
            "overflow))");
      }
      // An absent segment keeps its position, which has no meaning; a length below -1 is not a
      // legal state and ends in a crash.
      segment.mPos = uint32_t(moved);
    } else if (segment.mLen != -1) {
      halvane::CrashWithReason(kAbsentTexts[i]);
    }
  }
}

// Tests that present segments lie inside mSpec and that the scheme starts at 0 and is followed by
// ':'. How the segments nest is the business of SegmentLayoutConsistent. It only reports, so the
// readers can refuse bad input where SanityCheck crashes.
bool bqStandardURL::SegmentsConsistent() const {
  const uint64_t specLength = mSpec.Length();
  for (int i = 0; i < kSegmentCount; ++i) {
    const URLSegment& segment = Segment(i);
    if (segment.mLen < -1) {
      return false;
    }
    if (segment.mLen >= 0) {
      // Position and length are added in 64 bits, because two 32-bit values could wrap round to a
      // small sum that passes the test.
      const uint64_t end = uint64_t(segment.mPos) + uint64_t(segment.mLen);
      if (end > UINT32_MAX || end > specLength) {
        return false;
      }
    }
  }
  // The text is also handed on as a C string, for instance to WriteStringZ, and a NUL inside would
  // cut it short there.
  if (mScheme.mPos != 0 || memchr(mSpec.Data(), '\0', mSpec.Length())) {
    return false;
  }
  if (mScheme.mLen >= 1 &&
      (uint32_t(mScheme.mLen) >= mSpec.Length() || mSpec.CharAt(uint32_t(mScheme.mLen)) != ':')) {
    return false;
  }
  return true;
}

// Setters end with this check, so a slip in the segment arithmetic stops the process where it
// happens and not in some later reader. The crash note holds positions and lengths but not the
// URL's text; an absent segment shows the length FFFFFFFF.
void bqStandardURL::SanityCheck() {
  if (SegmentsConsistent()) {
    return;
  }
  char text[512];
  snprintf(text, sizeof(text),
           "mLen:%zX, mScheme (%X,%X), mAuthority (%X,%X), mUsername (%X,%X), mPassword (%X,%X), "
           "mHost (%X,%X), mPath (%X,%X), mFilepath (%X,%X), mDirectory (%X,%X), mBasename "
           "(%X,%X), mExtension (%X,%X), mQuery (%X,%X), mRef (%X,%X)",
           size_t(mSpec.Length()), mScheme.mPos, unsigned(mScheme.mLen), mAuthority.mPos,
           unsigned(mAuthority.mLen), mUsername.mPos, unsigned(mUsername.mLen), mPassword.mPos,
           unsigned(mPassword.mLen), mHost.mPos, unsigned(mHost.mLen), mPath.mPos,
           unsigned(mPath.mLen), mFilepath.mPos, unsigned(mFilepath.mLen), mDirectory.mPos,
           unsigned(mDirectory.mLen), mBasename.mPos, unsigned(mBasename.mLen), mExtension.mPos,
           unsigned(mExtension.mLen), mQuery.mPos, unsigned(mQuery.mLen), mRef.mPos,
           unsigned(mRef.mLen));
  if (auto annotate = halvane::GetThreadsServiceHooks().annotateCrashReport) {
    annotate("URLSegments", text);
  }
  HLV_CRASH("bqStandardURL::SanityCheck failed");
}

// An absent and an empty segment both give an empty string. Callers that must tell "/a?" from "/a"
// have to ask GetHasQuery or GetHasRef.
void bqStandardURL::Substring(const URLSegment& aSegment, bqACString& aOut) const {
  if (aSegment.mLen <= 0) {
    aOut.Truncate();
    return;
  }
  aOut.AssignChars(mSpec.Data() + aSegment.mPos, uint32_t(aSegment.mLen));
}

// Tells whether mSpec stays within the limit when a part of aOld characters is replaced by aNew;
// an absent part, with -1, counts as 0. Setters call it with the unescaped length, and SetQuery
// and SetRef ask once more when the escaped length is known.
bool bqStandardURL::CheckLength(uint32_t aNew, int32_t aOld) const {
  const int64_t result = int64_t(mSpec.Length()) + aNew - (aOld > 0 ? aOld : 0);
  return result <= int64_t(net::prefs::StandardURLMaxLength());
}

// ---- Spec parsing and normalisation ----------------------------------------------------------

void bqStandardURL::FilterSpecInput(const bqACString& aInput, bqACString& aFiltered) {
  // Bytes up to 0x20 are trimmed at both ends, while inside only tab, CR and LF are dropped; a
  // space in the middle stays for the escaper. Since the result is built in a separate string,
  // aInput and aFiltered may be the same object.
  const char* begin = aInput.BeginReading();
  const char* end = aInput.EndReading();
  while (begin < end && static_cast<unsigned char>(*begin) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20) {
    --end;
  }
  bqAutoCString out;
  const char* run = begin;
  // Copies the runs between dropped characters in one piece each; the last run is added after the
  // loop.
  for (const char* p = begin; p < end; ++p) {
    if (*p == '\t' || *p == '\n' || *p == '\r') {
      out.AppendChars(run, size_t(p - run));
      run = p + 1;
    }
  }
  out.AppendChars(run, size_t(end - run));
  aFiltered.AssignString(out);
}

bool bqStandardURL::IsBackslashScheme(const char* aText, uint32_t aLength) {
  // Takes either a bare scheme or a whole URL: the text up to the first ':' is compared without
  // regard to case, and without a ':' all of it is.
  const char* colon = static_cast<const char*>(memchr(aText, ':', aLength));
  const uint32_t length = colon ? uint32_t(colon - aText) : aLength;
  static const char* const kSchemes[] = {"http", "https", "ftp", "ws", "wss", "file", "gopher"};
  for (const char* scheme : kSchemes) {
    if (strlen(scheme) == length && strncasecmp(scheme, aText, length) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

void ReplaceBackslashes(bqACString& aText) {
  char* p = aText.BeginWriting();
  char* const end = p + aText.Length();
  for (; p < end && *p != '?' && *p != '#'; ++p) {
    if (*p == '\\') {
      *p = '/';
    }
  }
}

}  // namespace

// The parser fills the segments with offsets into the filtered input, and BuildCanonicalSpec turns
// them into offsets into mSpec, so between the two calls segments and mSpec do not match. If any
// step fails, the URL gets its earlier text and segments back, though without its cached file.
bqresult bqStandardURL::SetSpec(const bqACString& aInput, const char* aEncoding) {
  if (URL_LOG_ENABLED()) {
    bqAutoCString hidden;
    HidePassword(aInput, hidden);
    URL_LOG("bqStandardURL::SetSpec [spec=%s]\n", hidden.get());
  }
  if (aInput.Length() > net::prefs::StandardURLMaxLength()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString filtered;
  FilterSpecInput(aInput, filtered);
  if (filtered.IsEmpty()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // Parsing writes straight into the members, so the old state has to be set aside before they are
  // reset.
  RefPtr<bqStandardURL> backup = new bqStandardURL(false);
  backup->CopyStateFrom(*this, RefHandling::kHonor, bqCString(), false);
  ResetSegments();
  // Must come before the parse, so that the parser meets only forward slashes ahead of the query
  // and ref.
  if (IsBackslashScheme(filtered.Data(), filtered.Length())) {
    ReplaceBackslashes(filtered);
  }
  bqresult rv = ParseSegments(filtered.Data(), int32_t(filtered.Length()));
  if (BQ_SUCCEEDED(rv)) {
    rv =
        mScheme.mLen <= 0 ? BQ_ERROR_MALFORMED_URI : BuildCanonicalSpec(filtered.Data(), aEncoding);
  }
  // Tested after the build because only then is the normalised host known; a URL of this type
  // needs a host that is not empty.
  if (mKind == URLTYPE_AUTHORITY && mHost.mLen < 1) {
    rv = BQ_ERROR_MALFORMED_URI;
  }
  if (BQ_FAILED(rv)) {
    ResetSegments();
    // The restored text was accepted before, so it is copied back and not parsed again.
    CopyStateFrom(*backup, RefHandling::kHonor, bqCString(), false);
    return rv;
  }
  if (URL_LOG_ENABLED()) {
    bqAutoCString hidden;
    GetSensitiveInfoHiddenSpec(hidden);
    URL_LOG(" spec      = %s\n", hidden.get());
    URL_LOG(" port      = %d\n", mExplicitPort);
    static const char* const kNames[kSegmentCount] = {
        " scheme    = (%u,%d)\n", " authority = (%u,%d)\n", " username  = (%u,%d)\n",
        " password  = (%u,%d)\n", " hostname  = (%u,%d)\n", " path      = (%u,%d)\n",
        " filepath  = (%u,%d)\n", " directory = (%u,%d)\n", " basename  = (%u,%d)\n",
        " extension = (%u,%d)\n", " query     = (%u,%d)\n", " ref       = (%u,%d)\n"};
    for (int i = 0; i < kSegmentCount; ++i) {
      URL_LOG(kNames[i], Segment(i).mPos, Segment(i).mLen);
    }
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::ParseSegments(const char* aSpec, int32_t aLength) {
  if (int64_t(aLength) > int64_t(net::prefs::StandardURLMaxLength())) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // ParserFor gives null for an unknown type.
  if (!mUrlParser) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult rv = mUrlParser->ParseURL(aSpec, aLength, &mScheme.mPos, &mScheme.mLen, &mAuthority.mPos,
                                     &mAuthority.mLen, &mPath.mPos, &mPath.mLen);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (mAuthority.mLen > 0) {
    rv = mUrlParser->ParseAuthority(aSpec + mAuthority.mPos, mAuthority.mLen, &mUsername.mPos,
                                    &mUsername.mLen, &mPassword.mPos, &mPassword.mLen, &mHost.mPos,
                                    &mHost.mLen, &mExplicitPort);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (mExplicitPort == mSchemeDefaultPort) {
      mExplicitPort = -1;
    }
    mUsername.mPos += mAuthority.mPos;
    mPassword.mPos += mAuthority.mPos;
    mHost.mPos += mAuthority.mPos;
  }
  if (mPath.mLen > 0) {
    rv = ParsePathSegments(aSpec, mPath.mPos, mPath.mLen);
  }
  return rv;
}

bqresult bqStandardURL::ParsePathSegments(const char* aSpec, uint32_t aPathPos, int32_t aPathLen) {
  URL_LOG("ParsePath: %s pathpos %d len %d\n", aSpec, int(aPathPos), aPathLen);
  if (int64_t(aPathLen) > int64_t(net::prefs::StandardURLMaxLength())) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqresult rv = mUrlParser->ParsePath(aSpec + aPathPos, aPathLen, &mFilepath.mPos, &mFilepath.mLen,
                                      &mQuery.mPos, &mQuery.mLen, &mRef.mPos, &mRef.mLen);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Offsets count from the start of the path at first. Once mFilepath.mPos is absolute here, the
  // three parts of the file path need only that one value added below.
  mFilepath.mPos += aPathPos;
  mQuery.mPos += aPathPos;
  mRef.mPos += aPathPos;
  if (mFilepath.mLen > 0) {
    rv = mUrlParser->ParseFilePath(aSpec + mFilepath.mPos, mFilepath.mLen, &mDirectory.mPos,
                                   &mDirectory.mLen, &mBasename.mPos, &mBasename.mLen,
                                   &mExtension.mPos, &mExtension.mLen);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    mDirectory.mPos += mFilepath.mPos;
    mBasename.mPos += mFilepath.mPos;
    mExtension.mPos += mFilepath.mPos;
  }
  return BQ_OK;
}

// Gives the host's ASCII form in aResult and keeps the readable form in mUnicodeHost only when the
// two differ. An empty mUnicodeHost therefore means that the ASCII host is also the one to
// display. The old display host is cleared first, so that it cannot outlive the host it belonged
// to.
bqresult bqStandardURL::NormalizeHost(const bqACString& aHost, bool aAllowIP, bqACString& aResult) {
  mUnicodeHost.Truncate();
  mDisplayHostComputed = true;
  bqAutoCString display;
  bqAutoCString ascii;
  bqresult rv = domain_to_display_and_ascii(&aHost, &display, &ascii);
  if (BQ_FAILED(rv)) {
    // The display conversion also refuses '"' and '*', which a URL host may hold; such a host
    // is then taken by the URL's own rules and shown as its ASCII form.
    bqAutoCString decoded;
    (void)UnescapeURL(aHost.Data(), aHost.Length(), ESCAPE_URL_ALWAYS_COPY, decoded);  // copies
    rv = domain_to_ascii(&decoded, false, &ascii);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  } else if (!display.EqualsString(ascii)) {
    mUnicodeHost.AssignString(display);
  }
  // The test runs on the ASCII form, after the domain conversion. A host that ends in a number has
  // to be an IPv4 address, and a failure to read it as one is returned to the caller.
  if (aAllowIP && net::HostEndsInNumber(ascii)) {
    return net::NormalizeIPv4Host(ascii, aResult);
  }
  aResult.AssignString(ascii);
  return BQ_OK;
}

namespace {

// Writes a segment at aBuf + *aIndex: the escaped text when there is one, else the input bytes.
void WriteSegment(char* aBuf, uint32_t* aIndex, const char* aInput, bqStandardURL::URLSegment& aSeg,
                  const bqACString& aEscaped, bool aUseEscaped) {
  // aSeg comes in pointing into aInput and leaves pointing into aBuf, so it must be written only
  // once. The caller provides enough room in aBuf; BuildCanonicalSpec does so with its length
  // estimate.
  if (aSeg.mLen < 0) {
    return;
  }
  // Saved first, because the next line replaces the input position by the output position.
  const uint32_t from = aSeg.mPos;
  aSeg.mPos = *aIndex;
  if (aUseEscaped) {
    memcpy(aBuf + *aIndex, aEscaped.Data(), aEscaped.Length());
    aSeg.mLen = int32_t(aEscaped.Length());
  } else {
    memcpy(aBuf + *aIndex, aInput + from, uint32_t(aSeg.mLen));
  }
  *aIndex += uint32_t(aSeg.mLen);
}

}  // namespace

// Works in two passes. The first escapes the parts and adds up how much room they need; the second
// writes them to mSpec in URL order, with i as the write offset. Host and length errors are found
// in the first pass, before mSpec is touched.
bqresult bqStandardURL::BuildCanonicalSpec(const char* aInput, const char* aEncoding) {
  const SegmentEncoder encoder;
  // Only the query follows the document's encoding; the other parts are escaped as the bytes they
  // are.
  const SegmentEncoder queryEncoder(aEncoding);
  bqAutoCStringN<63> encUsername, encPassword, encDirectory, encBasename, encExtension, encQuery,
      encRef, encHost, portText;
  bool useUsername = false, usePassword = false, useDirectory = false, useBasename = false,
       useExtension = false, useQuery = false, useRef = false;

  int64_t approxLen = 0;
  if (mScheme.mLen > 0) {
    approxLen += mScheme.mLen + 3;
  }
  approxLen += 1;
  approxLen += encoder.EncodeSegment(aInput, mUsername, ESC_USERNAME, encUsername, &useUsername);
  if (mPassword.mLen >= 1) {
    approxLen +=
        1 + encoder.EncodeSegment(aInput, mPassword, ESC_PASSWORD, encPassword, &usePassword);
  }
  if (mExplicitPort != -1 && mExplicitPort != mSchemeDefaultPort) {
    portText.AppendInt32(mExplicitPort);
    approxLen += portText.Length() + 1;
  }
  approxLen += 1;
  approxLen +=
      encoder.EncodeSegment(aInput, mDirectory, ESC_DIRECTORY, encDirectory, &useDirectory, 1);
  approxLen += encoder.EncodeSegment(aInput, mBasename, ESC_BASENAME, encBasename, &useBasename);
  approxLen +=
      encoder.EncodeSegment(aInput, mExtension, ESC_EXTENSION, encExtension, &useExtension, 1);
  // Tests for 0 as well, because a query that is present but empty still needs its '?'. The ref
  // below is treated alike for its '#'.
  if (mQuery.mLen >= 0) {
    approxLen += 1 + queryEncoder.EncodeSegment(aInput, mQuery, ESC_QUERY, encQuery, &useQuery);
  }
  if (mRef.mLen >= 0) {
    approxLen += 1 + encoder.EncodeSegment(aInput, mRef, ESC_REF, encRef, &useRef);
  }

  if (mHost.mLen >= 1) {
    const bqDependentCString host(aInput + mHost.mPos, uint32_t(mHost.mLen));
    const uint32_t schemeLength = uint32_t(mScheme.mLen > 0 ? mScheme.mLen : 0);
    const bqDependentCString scheme(aInput + mScheme.mPos, schemeLength);
    // Under these schemes a host is a plain name, so digits or brackets in it are not read as an
    // IP address.
    const bool allowIP = !scheme.EqualsLiteral("chrome") && !scheme.EqualsLiteral("hlv-src") &&
                         !scheme.EqualsLiteral("resource");
    bqresult rv;
    if (allowIP && host.First() == '[') {
      // A bracketed address has no separate readable form, so a display host left from an earlier
      // URL is cleared.
      mUnicodeHost.Truncate();
      mDisplayHostComputed = true;
      rv = net::ParseBracketedHost(host, encHost);
    } else {
      rv = NormalizeHost(host, allowIP, encHost);
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    approxLen += encHost.Length();
  } else {
    // Without a host the previous display host must go too, or GetDisplayHost would still show it.
    mUnicodeHost.Truncate();
    mDisplayHostComputed = true;
  }

  // The estimate is compared with the limit, not the final length. The extra 1 is the closing NUL.
  if (approxLen + 1 > int64_t(net::prefs::StandardURLMaxLength())) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // Sets the buffer to its full size at once; the surplus is cut off at the end, when the real
  // length is known.
  mSpec.SetLength(uint32_t(approxLen + 1));
  char* const buf = mSpec.BeginWriting();
  uint32_t i = 0;

  if (mScheme.mLen > 0) {
    for (int32_t k = 0; k < mScheme.mLen; ++k) {
      const char c = aInput[mScheme.mPos + uint32_t(k)];
      // SchemeIs and SameOrigin compare scheme bytes exactly, so the stored scheme has to be in
      // lower case.
      buf[i++] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
    mScheme.mPos = 0;
    memcpy(buf + i, "://", 3);
    i += 3;
  }
  mAuthority.mPos = i;

  if (mUsername.mLen >= 1 || mPassword.mLen >= 1) {
    if (mUsername.mLen >= 1) {
      WriteSegment(buf, &i, aInput, mUsername, encUsername, useUsername);
    } else {
      mUsername.Reset();
    }
    if (mPassword.mLen >= 1) {
      buf[i++] = ':';
      WriteSegment(buf, &i, aInput, mPassword, encPassword, usePassword);
    } else {
      mPassword.Reset();
    }
    buf[i++] = '@';
  } else {
    mUsername.Reset();
    mPassword.Reset();
  }

  if (mHost.mLen >= 1) {
    mHost.mPos = i;
    mHost.mLen = int32_t(encHost.Length());
    memcpy(buf + i, encHost.Data(), encHost.Length());
    i += encHost.Length();
    // The port belongs to mAuthority, whose length is taken after it, but has no segment of its
    // own. RewritePortText finds it again from mExplicitPort.
    if (!portText.IsEmpty()) {
      buf[i++] = ':';
      memcpy(buf + i, portText.Data(), portText.Length());
      i += portText.Length();
    }
  } else if (mHost.mLen == 0) {
    // An empty host still gets a valid position, so that SetHost can later put text there.
    mHost.mPos = i;
  }
  mAuthority.mLen = int32_t(i - mAuthority.mPos);

  // mPath covers query and ref as well, so a length below 1 means that none of them is present.
  // The text gets a single '/', which path, file path and directory share.
  if (mPath.mLen < 1) {
    URL_LOG("setting path=/");
    buf[i] = '/';
    mPath = mFilepath = mDirectory = URLSegment{i, 1};
    mBasename = URLSegment{i + 1, 0};
    mExtension.Reset();
    mQuery.Reset();
    mRef.Reset();
    ++i;
  } else {
    const uint32_t pathStart = i;
    const bool addedSlash = aInput[mPath.mPos] != '/';
    if (addedSlash) {
      URL_LOG("adding leading slash to path\n");
      buf[i++] = '/';
      if (mBasename.mLen == -1) {
        mBasename = URLSegment{i, 0};
      }
    }
    mPath.mPos = mFilepath.mPos = pathStart;
    if (mDirectory.mLen > 0) {
      WriteSegment(buf, &i, aInput, mDirectory, encDirectory, useDirectory);
    } else {
      mDirectory.mPos = i;
    }
    // The directory has to end in '/' before the basename follows, and the slash is counted in its
    // length.
    if (buf[i - 1] != '/') {
      buf[i++] = '/';
      mDirectory.mLen = (mDirectory.mLen < 0 ? 0 : mDirectory.mLen) + 1;
    }
    if (mBasename.mLen >= 0) {
      WriteSegment(buf, &i, aInput, mBasename, encBasename, useBasename);
    } else {
      // In the canonical form a path that ends in '/' has an empty basename, not an absent one.
      mBasename = URLSegment{i, 0};
    }
    if (addedSlash) {
      mDirectory.mPos = pathStart;
      mDirectory.mLen = mDirectory.mLen < 1 ? 1 : mDirectory.mLen + 1;
    }
    if (mExtension.mLen >= 0) {
      // The dot is part of neither basename nor extension, which is why other code adds 1 to
      // mExtension.mLen when it cuts both.
      buf[i++] = '.';
      WriteSegment(buf, &i, aInput, mExtension, encExtension, useExtension);
    }
    mFilepath.mLen = int32_t(i - mFilepath.mPos);
    if (mQuery.mLen >= 0) {
      buf[i++] = '?';
      WriteSegment(buf, &i, aInput, mQuery, encQuery, useQuery);
    }
    if (mRef.mLen >= 0) {
      buf[i++] = '#';
      WriteSegment(buf, &i, aInput, mRef, encRef, useRef);
    }
    mPath.mLen = int32_t(i - mPath.mPos);
  }
  // The buffer is longer than the text, and both the dot-segment code and the strlen below find
  // the end by this NUL.
  buf[i] = '\0';

  if (mDirectory.mLen >= 1) {
    // Works from the directory to the NUL, so the query and ref move down along with a path that
    // becomes shorter.
    CollapseDotSegments(buf + mDirectory.mPos);
  }
  // "file:///C|/x" names the drive C:. Checked after the dot segments are gone, so that
  // "/./C|/" reads the same as "/C|/" and parsing the result again changes nothing.
  if (mScheme.mLen == 4 && memcmp(buf, "file", 4) == 0 && mPath.mLen >= 3) {
    char* path = buf + mPath.mPos;
    if (path[0] == '/' && IsAsciiAlpha(path[1]) && path[2] == '|' &&
        (mPath.mLen == 3 || path[3] == '/')) {
      path[2] = ':';
    }
  }
  // Cuts off the slack of the estimate and whatever the dot segments left behind.
  mSpec.Truncate(uint32_t(strlen(buf)));
  return BQ_OK;
}

// Rewrites the NUL-terminated text at aPath in its own buffer, which works because the output
// never gets ahead of the input. *aLastSlash and *aEnd are indexes into the new text, where *aEnd
// is the start of the query or ref or the end of the text. Text that does not start with '/' gives
// false and leaves all of it unset.
bool bqStandardURL::CollapseDotSegmentsInPlace(char* aPath, uint32_t* aLastSlash, uint32_t* aEnd) {
  if (aPath[0] != '/') {
    return false;
  }
  auto isTerminator = [](char c) { return c == '\0' || c == '/' || c == '?' || c == '#'; };
  // First pass: percent-encoded dots become dots.
  {
    const char* r = aPath;
    char* w = aPath;
    while (*r) {
      // From the query or ref on, the text is copied as it is, so "%2e" and "/../" there are kept.
      if (*r == '?' || *r == '#') {
        while (*r) {
          *w++ = *r++;
        }
        break;
      }
      if (*r == '/') {
        // The character after the match is read only when the match succeeded, so the end of the
        // text is not passed. "/%2e/a" becomes "/./a", but "/%2ea" stays, because the segment does
        // not end after the dot.
        if (strncasecmp(r + 1, "%2e", 3) == 0 && isTerminator(r[4])) {
          *w++ = '/';
          *w++ = '.';
          r += 4;
          continue;
        }
        if (strncasecmp(r + 1, "%2e%2e", 6) == 0 && isTerminator(r[7])) {
          memcpy(w, "/..", 3);
          w += 3;
          r += 7;
          continue;
        }
        if ((strncasecmp(r + 1, "%2e.", 4) == 0 || strncasecmp(r + 1, ".%2e", 4) == 0) &&
            isTerminator(r[5])) {
          memcpy(w, "/..", 3);
          w += 3;
          r += 5;
          continue;
        }
      }
      *w++ = *r++;
    }
    *w = '\0';
  }
  // Second pass: "." and ".." segments go.
  const char* r = aPath;
  uint32_t w = 0;
  while (true) {
    const char c = *r;
    if (c == '\0' || c == '?' || c == '#') {
      // A "." that ends the path goes, but the slash before it stays: "/a/." becomes "/a/".
      if (w > 1 && aPath[w - 1] == '.' && aPath[w - 2] == '/') {
        --w;
      }
      if (w == 0) {
        w = 1;  // the leading '/' stays
      }
      // The query and ref slide down to the end of the shortened path.
      while (*r) {
        aPath[w++] = *r++;
      }
      aPath[w] = '\0';
      break;
    }
    // Only "/." is skipped. The second slash is looked at again in the next round, so "/././a"
    // shrinks to "/a".
    if (c == '/' && r[1] == '.' && r[2] == '/') {
      r += 2;
      continue;
    }
    if (c == '/' && r[1] == '.' && r[2] == '.' && isTerminator(r[3])) {
      // Backs up to just past the slash before the last kept segment. If a '/' follows the "..",
      // that slash is dropped too, because the following one is copied next. In "/a/b/../c" w goes
      // from 4 to 3 to 2 and the result is "/a/c", while "/a/b/.." stops at 3 and gives "/a/".
      uint32_t k = w;
      while (k > 1 && aPath[k - 1] != '/') {
        --k;
      }
      // A ".." above the root has nothing to remove and simply disappears: "/../x" becomes "/x".
      if (k < 1) {
        k = 1;
      }
      w = k;
      if (r[3] == '/') {
        --w;
      }
      r += 3;
      continue;
    }
    aPath[w++] = *r++;
  }
  uint32_t end = 0;
  while (aPath[end] && aPath[end] != '?' && aPath[end] != '#') {
    ++end;
  }
  uint32_t lastSlash = 0;
  for (uint32_t k = 0; k < end; ++k) {
    if (aPath[k] == '/') {
      lastSlash = k;
    }
  }
  *aLastSlash = lastSlash;
  *aEnd = end;
  return true;
}

void bqStandardURL::CollapseDotSegments(char* aPath) {
  uint32_t lastSlash = 0;
  uint32_t end = 0;
  if (!CollapseDotSegmentsInPlace(aPath, &lastSlash, &end)) {
    return;
  }
  const int32_t newLength = int32_t(strlen(aPath));
  // The text from the directory on is as long as the whole mPath, query and ref included. If it
  // did not get shorter, the segments still fit.
  if (newLength >= mPath.mLen) {
    return;
  }
  const int32_t diff = newLength - mPath.mLen;
  mPath.mLen = newLength;
  // The directory runs through the last slash, and the basename takes what is left of the file
  // path, less the extension and its dot. "/a/../b.c?q" becomes "/b.c?q" with the last slash at 0
  // and the end at 4: directory 1, basename 4 - 0 - 1 - 2 = 1.
  mDirectory.mLen = int32_t(lastSlash) + 1;
  mBasename.mLen = int32_t(end) - int32_t(lastSlash) - 1;
  if (mExtension.mLen >= 0) {
    mBasename.mLen -= mExtension.mLen + 1;
  }
  mBasename.mPos = mDirectory.mPos + uint32_t(mDirectory.mLen);
  if (mExtension.mLen >= 0) {
    const int64_t moved = int64_t(mExtension.mPos) + diff;
    if (moved < 0 || moved > INT32_MAX) {
      halvane::CrashWithReason(
          "HLV_RELEASE_ASSERT(mIsValid) (Invalid checked integer (division by zero or integer "
          "overflow))");
    }
    mExtension.mPos = uint32_t(moved);
  }
  // Text was removed only from the file path, so query and ref move by the full difference and
  // mFilepath shrinks by it.
  ShiftSegmentsFrom(&bqStandardURL::mQuery, diff);
  mFilepath.mLen += diff;
}

// ---- Getters ----------------------------------------------------------------------------------

bqresult bqStandardURL::GetSpec(bqACString& aSpec) {
  aSpec.AssignString(mSpec);
  return BQ_OK;
}

bqresult bqStandardURL::GetAsciiSpec(bqACString& aSpec) { return GetSpec(aSpec); }

void bqStandardURL::GetSensitiveInfoHiddenSpec(bqACString& aSpec) {
  aSpec.AssignString(mSpec);
  if (mPassword.mLen >= 1) {
    // Four asterisks stand for a password of any length, so the log does not show how long it was.
    aSpec.ReplaceRange(mPassword.mPos, uint32_t(mPassword.mLen), "****", 4);
  }
}

bqresult bqStandardURL::GetPrePath(bqACString& aPrePath) {
  if (mAuthority.mLen < 0) {
    aPrePath.Truncate();
  } else {
    // Copies the scheme, "://" and the whole authority, with user information and port.
    aPrePath.AssignChars(mSpec.Data(), mAuthority.End());
  }
  return BQ_OK;
}

bqresult bqStandardURL::GetScheme(bqACString& aScheme) {
  Substring(mScheme, aScheme);
  return BQ_OK;
}

bqresult bqStandardURL::GetUserPass(bqACString& aUserPass) {
  if (mUsername.mLen <= 0 && mPassword.mLen <= 0) {
    aUserPass.Truncate();
    return BQ_OK;
  }
  const uint32_t start = mUsername.mLen > 0 ? mUsername.mPos : mPassword.mPos - 1;
  const uint32_t end = mPassword.mLen > 0 ? mPassword.End() : mUsername.End();
  aUserPass.AssignChars(mSpec.Data() + start, end - start);
  return BQ_OK;
}

bqresult bqStandardURL::GetUsername(bqACString& aUsername) {
  Substring(mUsername, aUsername);
  return BQ_OK;
}

bqresult bqStandardURL::GetPassword(bqACString& aPassword) {
  Substring(mPassword, aPassword);
  return BQ_OK;
}

bqresult bqStandardURL::GetHostPort(bqACString& aHostPort) {
  if (mAuthority.mLen <= 0) {
    aHostPort.Truncate();
    return BQ_OK;
  }
  // Runs to the end of the authority and so takes the port as written; a default port was never
  // written and does not show. Brackets round an IPv6 address stay here, unlike in GetHost.
  const uint32_t start = mHost.mLen >= 0 ? mHost.mPos : mAuthority.End();
  aHostPort.AssignChars(mSpec.Data() + start, mAuthority.End() - start);
  return BQ_OK;
}

bqresult bqStandardURL::GetAsciiHostPort(bqACString& aHostPort) { return GetHostPort(aHostPort); }

bqresult bqStandardURL::GetHost(bqACString& aHost) {
  Substring(mHost, aHost);
  // "[::1]" is returned as "::1". The last character is cut first, since cutting the first would
  // move it.
  if (aHost.Length() >= 2 && aHost.First() == '[' && aHost.Last() == ']') {
    aHost.Cut(aHost.Length() - 1, 1);
    aHost.Cut(0, 1);
  }
  return BQ_OK;
}

bqresult bqStandardURL::GetAsciiHost(bqACString& aHost) { return GetHost(aHost); }

// Gives -1 both for no port and for the default port, because the default is not stored as an
// explicit one.
bqresult bqStandardURL::GetPort(int32_t* aPort) {
  *aPort = mExplicitPort;
  return BQ_OK;
}

bqresult bqStandardURL::GetPathQueryRef(bqACString& aPath) {
  Substring(mPath, aPath);
  return BQ_OK;
}

bqresult bqStandardURL::GetRef(bqACString& aRef) {
  Substring(mRef, aRef);
  return BQ_OK;
}

bqresult bqStandardURL::GetQuery(bqACString& aQuery) {
  Substring(mQuery, aQuery);
  return BQ_OK;
}

bqresult bqStandardURL::GetFilePath(bqACString& aFilePath) {
  Substring(mFilepath, aFilePath);
  return BQ_OK;
}

bqresult bqStandardURL::GetDirectory(bqACString& aDirectory) {
  Substring(mDirectory, aDirectory);
  return BQ_OK;
}

bqresult bqStandardURL::GetFileBaseName(bqACString& aBaseName) {
  Substring(mBasename, aBaseName);
  return BQ_OK;
}

bqresult bqStandardURL::GetFileExtension(bqACString& aExtension) {
  Substring(mExtension, aExtension);
  return BQ_OK;
}

bqresult bqStandardURL::GetFileName(bqACString& aFileName) {
  aFileName.Truncate();
  // An extension is not returned without a basename. With one, an empty extension still gives its
  // dot, as in "a.".
  if (mBasename.mLen <= 0) {
    return BQ_OK;
  }
  Substring(mBasename, aFileName);
  if (mExtension.mLen >= 0) {
    aFileName.AppendChar('.');
    aFileName.AppendChars(mSpec.Data() + mExtension.mPos, uint32_t(mExtension.mLen));
  }
  return BQ_OK;
}

bqresult bqStandardURL::GetHasRef(bool* aResult) {
  *aResult = mRef.mLen >= 0;
  return BQ_OK;
}

bqresult bqStandardURL::GetHasQuery(bool* aResult) {
  *aResult = mQuery.mLen >= 0;
  return BQ_OK;
}

bqresult bqStandardURL::GetHasUserPass(bool* aResult) {
  *aResult = mUsername.mLen >= 0 || mPassword.mLen >= 0;
  return BQ_OK;
}

bqresult bqStandardURL::GetSpecIgnoringRef(bqACString& aSpec) {
  if (mRef.mLen < 0) {
    aSpec.AssignString(mSpec);
  } else {
    // mRef.mPos is the first character after the '#', so one less drops the '#' as well.
    aSpec.AssignChars(mSpec.Data(), mRef.mPos - 1);
  }
  return BQ_OK;
}

bqresult bqStandardURL::GetDisplayHost(bqACString& aHost) {
  if (!mUnicodeHost.IsEmpty()) {
    aHost.AssignString(mUnicodeHost);
    return BQ_OK;
  }
  return GetAsciiHost(aHost);
}

bqresult bqStandardURL::GetDisplayHostPort(bqACString& aHostPort) {
  bqAutoCString host;
  (void)GetDisplayHost(host);  // never fails
  bqAutoCString hostPort;
  (void)GetHostPort(hostPort);  // never fails
  aHostPort.Truncate();
  // GetDisplayHost returns an IPv6 address without brackets, so they are put back when the host in
  // mSpec has them; otherwise its colons would run into the one before the port.
  if (!hostPort.IsEmpty() && hostPort.First() == '[') {
    aHostPort.AppendChar('[');
    aHostPort.AppendString(host);
    aHostPort.AppendChar(']');
  } else {
    aHostPort.AssignString(host);
  }
  // What stands between the end of the host and the path is the port with its colon, such as
  // ":8080", and is copied as it is.
  if (mHost.mLen >= 0 && mPath.mLen >= 0 && mPath.mPos > mHost.End()) {
    aHostPort.AppendChars(mSpec.Data() + mHost.End(), mPath.mPos - mHost.End());
  }
  return BQ_OK;
}

bqresult bqStandardURL::GetDisplaySpec(bqACString& aSpec) {
  aSpec.AssignString(mSpec);
  if (!mUnicodeHost.IsEmpty() && mHost.mLen >= 0) {
    // The segments describe the ASCII text in mSpec, so they fit the copy only until this
    // replacement.
    aSpec.ReplaceRange(mHost.mPos, uint32_t(mHost.mLen), mUnicodeHost.Data(),
                       mUnicodeHost.Length());
  }
  return BQ_OK;
}

bqresult bqStandardURL::GetDisplayPrePath(bqACString& aPrePath) {
  (void)GetPrePath(aPrePath);  // never fails
  // The copy ends with the authority, or is empty without one, so the host must be shown to lie
  // inside it before it is replaced.
  if (!mUnicodeHost.IsEmpty() && mHost.mLen >= 0 && mHost.End() <= aPrePath.Length()) {
    aPrePath.ReplaceRange(mHost.mPos, uint32_t(mHost.mLen), mUnicodeHost.Data(),
                          mUnicodeHost.Length());
  }
  return BQ_OK;
}

size_t bqStandardURL::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  // String buffers shared with other strings are left out, so that several URLs with one buffer do
  // not each count it. The cached file is not counted.
  return aMallocSizeOf(this) + mSpec.SizeOfBufferIfUnshared(aMallocSizeOf) +
         mUnicodeHost.SizeOfBufferIfUnshared(aMallocSizeOf);
}

// ---- Setters ------------------------------------------------------------------------------------

namespace {

void RemoveTabsAndLineBreaks(const bqACString& aInput, bqACString& aOut) {
  aOut.AssignString(aInput);
  aOut.RemoveCharsInSet("\t\r\n");
}

int32_t DefaultPortForScheme(const bqACString& aScheme, int32_t aCurrent) {
  if (aScheme.EqualsLiteral("http") || aScheme.EqualsLiteral("ws")) {
    return 80;
  }
  if (aScheme.EqualsLiteral("https") || aScheme.EqualsLiteral("wss")) {
    return 443;
  }
  // The default port stays as it was when the scheme is not one of these four.
  return aCurrent;
}

}  // namespace

bqresult bqStandardURL::SetScheme(const bqACString& aInput) {
  bqAutoCString scheme;
  RemoveTabsAndLineBreaks(aInput, scheme);
  URL_LOG("bqStandardURL::SetScheme [scheme=%s]\n", scheme.get());
  if (scheme.IsEmpty()) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (mScheme.mLen < 0) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (!net::IsValidSchemeText(scheme)) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (!CheckLength(scheme.Length(), mScheme.mLen)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  // The new scheme is put in as given and changed to lower case in place below. Lower-casing does
  // not alter the length, so the shift can be done first.
  mSpec.ReplaceRange(mScheme.mPos, uint32_t(mScheme.mLen), scheme.Data(), scheme.Length());
  const int32_t diff = int32_t(scheme.Length()) - mScheme.mLen;
  if (diff) {
    mScheme.mLen = int32_t(scheme.Length());
    ShiftSegmentsFrom(&bqStandardURL::mAuthority, diff);
  }
  char* data = mSpec.BeginWriting();
  for (int32_t i = 0; i < mScheme.mLen; ++i) {
    if (data[i] >= 'A' && data[i] <= 'Z') {
      data[i] = char(data[i] + 32);
    }
  }
  bqAutoCString lower;
  Substring(mScheme, lower);
  mSchemeDefaultPort = DefaultPortForScheme(lower, mSchemeDefaultPort);
  if (mExplicitPort == mSchemeDefaultPort && mAuthority.mLen >= 0) {
    const bqresult rv = SetPort(-1);
    SanityCheck();
    return rv;
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetUserPass(const bqACString& aInput) {
  bool ignored = false;  // the escapers below always append
  if (URL_LOG_ENABLED()) {
    bqAutoCString hidden;
    hidden.AssignString(aInput);
    const uint32_t colon = hidden.IndexOfChar(':');
    if (colon != bqCString::kNotFound) {
      hidden.Truncate(colon + 1);
      hidden.AppendChars("****", 4);
    }
    URL_LOG("bqStandardURL::SetUserPass [userpass=%s]\n", hidden.get());
  }
  if (mKind == URLTYPE_NO_AUTHORITY) {
    return aInput.IsEmpty() ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  if (mAuthority.mLen < 0) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // With an empty authority there is no host for user information to stand before.
  if (mAuthority.mLen == 0) {
    return aInput.IsEmpty() ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  int32_t oldUserInfo = 0;
  if (mUsername.mLen > 0 || mPassword.mLen > 0) {
    // All text between the start of the authority and the host counts as old user information,
    // with its ':' and '@'.
    oldUserInfo = int32_t(mHost.mPos - mAuthority.mPos);
  }
  if (!CheckLength(aInput.Length(), oldUserInfo)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  uint32_t userPos = 0, passPos = 0;
  int32_t userLen = -1, passLen = -1;
  // The parser writes to local variables, so a refused input leaves the text and segments alone.
  bqresult rv = mUrlParser->ParseUserInfo(aInput.Data(), int32_t(aInput.Length()), &userPos,
                                          &userLen, &passPos, &passLen);
  if (BQ_FAILED(rv)) {
    SanityCheck();
    return rv;
  }
  bqAutoCString text;
  const bool hadUserInfo = mUsername.mLen >= 0 || mPassword.mLen >= 0;
  int32_t newUserLen = 0;
  int32_t newPassLen = -1;
  if (userLen > 0 || passLen > 0) {
    if (userLen > 0) {
      (void)EscapeURLSpan(aInput.Data() + userPos, uint32_t(userLen),
                          ESC_USERNAME | ESC_ALWAYS_COPY, nullptr, text, &ignored);  // infallible
    }
    newUserLen = int32_t(text.Length());
    if (passLen >= 1) {
      text.AppendChar(':');
      const uint32_t before = text.Length();
      (void)EscapeURLSpan(aInput.Data() + passPos, uint32_t(passLen),
                          ESC_PASSWORD | ESC_ALWAYS_COPY, nullptr, text, &ignored);  // infallible
      newPassLen = int32_t(text.Length() - before);
    }
    // The '@' is added only when there was none. If user information is being replaced, the old
    // '@' stays in mSpec behind the new text.
    if (!hadUserInfo) {
      text.AppendChar('@');
    }
  }
  const uint32_t oldLength = mSpec.Length();
  if (!hadUserInfo) {
    if (!text.IsEmpty()) {
      mSpec.InsertChars(text.Data(), mHost.mPos, text.Length());
    }
  } else {
    // Counts "user:password" without the '@', which goes only if nothing takes its place.
    uint32_t cut = uint32_t(mUsername.mLen > 0 ? mUsername.mLen : 0);
    if (mPassword.mLen >= 1) {
      cut += uint32_t(mPassword.mLen) + 1;
    }
    if (text.IsEmpty()) {
      cut += 1;  // the '@' goes too
    }
    mSpec.ReplaceRange(mAuthority.mPos, cut, text.Data(), text.Length());
  }
  const int32_t diff = int32_t(mSpec.Length()) - int32_t(oldLength);
  if (diff) {
    // The user segments are set afresh below, so shifting starts at the host.
    ShiftSegmentsFrom(&bqStandardURL::mHost, diff);
    mAuthority.mLen += diff;
  }
  if (newUserLen < 1 && text.IsEmpty()) {
    mUsername.Reset();
  } else {
    mUsername = URLSegment{mAuthority.mPos, newUserLen < 1 ? -1 : newUserLen};
    if (newUserLen < 1) {
      mUsername.mPos = 0;
    }
  }
  // The password starts after the username and the ':'. With the authority at 7 and a username of
  // 2 that is 7 + 2 + 1 = 10; without a username it is 8.
  if (newPassLen < 1) {
    mPassword.Reset();
  } else {
    mPassword =
        URLSegment{mAuthority.mPos + uint32_t(newUserLen > 0 ? newUserLen : 0) + 1, newPassLen};
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetUsername(const bqACString& aInput) {
  URL_LOG("bqStandardURL::SetUsername [username=%s]\n", bqAutoCString(aInput).get());
  if (mKind == URLTYPE_NO_AUTHORITY || mAuthority.mLen <= 0) {
    return aInput.IsEmpty() ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  if (!CheckLength(aInput.Length(), mUsername.mLen)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  bqAutoCString escaped;
  // If the escaper produced no text, the input is stored unchanged.
  if (!EscapeURLView(aInput, ESC_USERNAME, escaped)) {
    escaped.AssignString(aInput);
  }
  const uint32_t oldLength = mSpec.Length();
  if (mUsername.mLen < 0) {
    if (escaped.IsEmpty()) {
      return BQ_OK;
    }
    // Without any user information the '@' has to be inserted along with the name. It is then
    // removed from escaped, so that the length taken below is that of the username alone. If a
    // password exists, its ":pw@" already follows.
    if (mPassword.mLen < 0) {
      escaped.AppendChar('@');
      mSpec.InsertChars(escaped.Data(), mAuthority.mPos, escaped.Length());
      escaped.Truncate(escaped.Length() - 1);
    } else {
      mSpec.InsertChars(escaped.Data(), mAuthority.mPos, escaped.Length());
    }
    mUsername.mPos = mAuthority.mPos;
  } else {
    uint32_t cut = uint32_t(mUsername.mLen);
    // Clearing the username takes the '@' with it only if no password is left to need it.
    if (mPassword.mLen < 0 && escaped.IsEmpty()) {
      cut += 1;  // the '@'
    }
    mSpec.ReplaceRange(mUsername.mPos, cut, escaped.Data(), escaped.Length());
  }
  const int32_t diff = int32_t(mSpec.Length()) - int32_t(oldLength);
  mUsername.mLen = escaped.IsEmpty() ? -1 : int32_t(escaped.Length());
  if (mUsername.mLen < 0) {
    mUsername.mPos = 0;
  }
  if (diff) {
    // The authority grows but keeps its position, so it is adjusted by hand and the shift starts
    // at the password.
    mAuthority.mLen += diff;
    ShiftSegmentsFrom(&bqStandardURL::mPassword, diff);
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetPassword(const bqACString& aInput) {
  URL_LOG("bqStandardURL::SetPassword [password=%s]\n", aInput.IsEmpty() ? "" : "****");
  if (mKind == URLTYPE_NO_AUTHORITY || mAuthority.mLen <= 0) {
    return aInput.IsEmpty() ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  if (!CheckLength(aInput.Length(), mPassword.mLen)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  const uint32_t oldLength = mSpec.Length();
  if (!aInput.IsEmpty()) {
    bqAutoCString escaped;
    if (!EscapeURLView(aInput, ESC_PASSWORD, escaped)) {
      escaped.AssignString(aInput);
    }
    if (mPassword.mLen < 0) {
      // Without a username the whole ":pw@" is inserted at the start of the authority. With one,
      // ":pw" goes right after it, because the '@' is already there.
      if (mUsername.mLen < 1) {
        bqAutoCString text;
        text.AppendChar(':');
        text.AppendString(escaped);
        text.AppendChar('@');
        mSpec.InsertChars(text.Data(), mAuthority.mPos, text.Length());
        mPassword.mPos = mAuthority.mPos + 1;
      } else {
        bqAutoCString text;
        text.AppendChar(':');
        text.AppendString(escaped);
        mSpec.InsertChars(text.Data(), mUsername.End(), text.Length());
        mPassword.mPos = mUsername.End() + 1;
      }
    } else {
      mSpec.ReplaceRange(mPassword.mPos, uint32_t(mPassword.mLen), escaped.Data(),
                         escaped.Length());
    }
    const int32_t diff = int32_t(mSpec.Length()) - int32_t(oldLength);
    mPassword.mLen = int32_t(escaped.Length());
    if (diff) {
      mAuthority.mLen += diff;
      // The password's own segment was just set, so the shift begins at the host.
      ShiftSegmentsFrom(&bqStandardURL::mHost, diff);
    }
  } else if (mPassword.mLen > 0) {
    // The cut starts at the ':' before the password. With no username left, the '@' goes as well.
    uint32_t start = mPassword.mPos - 1;
    uint32_t cut = uint32_t(mPassword.mLen) + 1;
    if (mUsername.mLen < 0) {
      cut += 1;  // the '@'
    }
    mSpec.Cut(start, cut);
    const int32_t diff = -int32_t(cut);
    mPassword.Reset();
    mAuthority.mLen += diff;
    ShiftSegmentsFrom(&bqStandardURL::mHost, diff);
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetHostPort(const bqACString& aValue) {
  const char* const begin = aValue.BeginReading();
  const char* end = aValue.EndReading();
  // Only the part before a path, query or ref counts: "h:81/x" is read as "h:81".
  for (const char* p = begin; p < end; ++p) {
    if (*p == '/' || *p == '\\' || *p == '?' || *p == '#') {
      end = p;
      break;
    }
  }
  const char* separator = nullptr;
  if (begin < end && *begin == '[') {
    const char* close = static_cast<const char*>(memchr(begin, ']', size_t(end - begin)));
    if (!close) {
      return BQ_ERROR_MALFORMED_URI;
    }
    // Searching from the closing bracket keeps the colons inside an IPv6 address from being taken
    // for the port's. "[::1]:81" splits into "[::1]" and "81".
    separator = static_cast<const char*>(memchr(close, ':', size_t(end - close)));
  } else {
    if (memchr(begin, ']', size_t(end - begin))) {
      return BQ_ERROR_MALFORMED_URI;
    }
    separator = static_cast<const char*>(memchr(begin, ':', size_t(end - begin)));
    // More than one colon outside brackets is refused, as there is no telling which of them starts
    // the port.
    if (separator && memchr(separator + 1, ':', size_t(end - separator - 1))) {
      return BQ_ERROR_MALFORMED_URI;
    }
  }
  const bqDependentCString host(begin, uint32_t((separator ? separator : end) - begin));
  // The host goes first, so a refused host returns before the port is changed.
  bqresult rv = SetHost(host);
  if (BQ_FAILED(rv)) {
    SanityCheck();
    return rv;
  }
  // An empty port, as in "h:", and one that does not parse are passed over: the old port stays and
  // the call still succeeds.
  if (separator && separator + 1 < end) {
    const bqDependentCString portText(separator + 1, uint32_t(end - separator - 1));
    bqresult parse = BQ_OK;
    const int32_t port = portText.ParseInteger(&parse);
    if (BQ_SUCCEEDED(parse)) {
      (void)SetPort(port);  // a port that is refused leaves the old one
    }
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetHost(const bqACString& aInput) {
  bqAutoCString hostname;
  RemoveTabsAndLineBreaks(aInput, hostname);
  URL_LOG("bqStandardURL::SetHost [host=%s]\n", hostname.get());
  // Text from the first delimiter on is ignored, so "h/x" sets the host "h".
  const uint32_t stop = hostname.IndexOfCharInSet("/\\?#", 4);
  if (stop != bqCString::kNotFound) {
    hostname.Truncate(stop);
  }
  if (mKind == URLTYPE_AUTHORITY && hostname.IsEmpty()) {
    return BQ_ERROR_UNEXPECTED;
  }
  // A URL of this type carries no host; only the request to set an empty one succeeds.
  if (mKind == URLTYPE_NO_AUTHORITY) {
    return hostname.IsEmpty() ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  bqAutoCString asciiHost;
  (void)GetAsciiHost(asciiHost);  // never fails
  if (!CheckLength(hostname.Length(), int32_t(asciiHost.Length()))) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  bool allowIP = true;
  if (!mSpec.IsEmpty() && mScheme.mLen > 0) {
    bqAutoCString scheme;
    Substring(mScheme, scheme);
    allowIP = !scheme.EqualsLiteral("chrome") && !scheme.EqualsLiteral("resource");
  }
  bqAutoCStringN<63> normalized;
  if (!hostname.IsEmpty()) {
    bqresult rv;
    if (hostname.First() == '[' && allowIP) {
      mUnicodeHost.Truncate();
      mDisplayHostComputed = true;
      rv = net::ParseBracketedHost(hostname, normalized);
    } else {
      rv = NormalizeHost(hostname, allowIP, normalized);
    }
    if (BQ_FAILED(rv)) {
      SanityCheck();
      return rv;
    }
  }
  // An empty host cannot stand beside a port or user information, as there would be nothing for
  // them to belong to.
  if (normalized.IsEmpty() && (mKind == URLTYPE_AUTHORITY || mExplicitPort != -1 ||
                               mUsername.mLen >= 0 || mPassword.mLen >= 0)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // The URL has no host segment yet, so an empty one is placed where the host belongs, and the
  // replacement below works the same in both cases.
  if (mHost.mLen < 0) {
    if (mAuthority.mLen > 0) {
      // Before the ":port" at the end of the authority.
      uint32_t at = mAuthority.End();
      if (mExplicitPort != -1) {
        bqAutoCString portText;
        portText.AppendChar(':');
        portText.AppendInt32(mExplicitPort);
        at -= portText.Length();
      }
      mHost = URLSegment{at, 0};
    } else {
      // The 3 is for "://": with the scheme "http" the host starts at 4 + 3 = 7.
      mHost = URLSegment{mScheme.End() + 3, 0};
      if (mAuthority.mLen < 0) {
        mAuthority = URLSegment{mHost.mPos, 0};
      }
    }
  }
  const uint32_t oldLength = mSpec.Length();
  mSpec.ReplaceRange(mHost.mPos, uint32_t(mHost.mLen), normalized.Data(), normalized.Length());
  const int32_t diff = int32_t(mSpec.Length()) - int32_t(oldLength);
  mHost.mLen = int32_t(normalized.Length());
  if (diff) {
    // User information stands before the host and does not move; only the path and what follows it
    // shift.
    mAuthority.mLen += diff;
    ShiftSegmentsFrom(&bqStandardURL::mPath, diff);
  }
  SanityCheck();
  return BQ_OK;
}

void bqStandardURL::RewritePortText(int32_t aNewPort) {
  bqAutoCString oldText;
  if (mExplicitPort != -1) {
    oldText.AppendChar(':');
    oldText.AppendInt32(mExplicitPort);
  }
  bqAutoCString newText;
  if (aNewPort != -1) {
    newText.AppendChar(':');
    newText.AppendInt32(aNewPort);
  }
  const uint32_t at = mAuthority.End() - oldText.Length();
  mSpec.ReplaceRange(at, oldText.Length(), newText.Data(), newText.Length());
  const int32_t diff = int32_t(newText.Length()) - int32_t(oldText.Length());
  mAuthority.mLen += diff;
  if (diff) {
    ShiftSegmentsFrom(&bqStandardURL::mPath, diff);
  }
  SanityCheck();
}

bqresult bqStandardURL::SetPort(int32_t aPort) {
  URL_LOG("bqStandardURL::SetPort [port=%d]\n", aPort);
  // Nothing needs doing if the port stays the same, or if the default is asked for while none is
  // written.
  if (aPort == mExplicitPort || (mExplicitPort == -1 && aPort == mSchemeDefaultPort)) {
    return BQ_OK;
  }
  if (aPort < -1 || aPort > 65535) {
    return BQ_ERROR_MALFORMED_URI;
  }
  if (mKind == URLTYPE_NO_AUTHORITY) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (mAuthority.mLen < 0) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (mAuthority.mLen == 0) {
    return aPort == -1 ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  mCachedFile = nullptr;
  // The default is stored as -1, as in ParseSegments, so it never appears in the text.
  if (aPort == mSchemeDefaultPort) {
    aPort = -1;
  }
  RewritePortText(aPort);
  mExplicitPort = aPort;
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetPathQueryRef(const bqACString& aInput) {
  URL_LOG("bqStandardURL::SetPathQueryRef [path=%s]\n", bqAutoCString(aInput).get());
  mCachedFile = nullptr;
  if (!aInput.IsEmpty()) {
    bqAutoCString spec;
    // The new path is put behind everything that stands before the old one, and the whole text
    // goes through SetSpec. So aInput may bring a query and a ref of its own, and dot segments and
    // escapes are handled as usual.
    spec.AssignChars(mSpec.Data(), mPath.mLen >= 0 ? mPath.mPos : mSpec.Length());
    if (aInput.First() != '/') {
      spec.AppendChar('/');
    }
    spec.AppendString(aInput);
    const bqresult rv = SetSpec(spec);
    SanityCheck();
    return rv;
  }
  if (mPath.mLen > 0) {
    // An empty input leaves just the '/' of the old path; query and ref go with the rest.
    mSpec.Truncate(mPath.mPos + 1);
    mPath.mLen = mDirectory.mLen = mFilepath.mLen = 1;
    mDirectory.mPos = mFilepath.mPos = mPath.mPos;
    mBasename.Reset();
    mExtension.Reset();
    mQuery.Reset();
    mRef.Reset();
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetFilePath(const bqACString& aInput) {
  bool ignored = false;  // the escapers below always append
  bqAutoCString filepath;
  RemoveTabsAndLineBreaks(aInput, filepath);
  URL_LOG("bqStandardURL::SetFilePath [filepath=%s]\n", filepath.get());
  // There is no file path to replace, so the text is set as a complete path.
  if (mFilepath.mLen < 0) {
    return SetPathQueryRef(filepath);
  }
  bqresult rv = BQ_OK;
  if (!filepath.IsEmpty()) {
    if (IsBackslashScheme(mSpec.Data(), mSpec.Length())) {
      ReplaceBackslashes(filepath);
    }
    uint32_t dirPos, basePos, extPos;
    int32_t dirLen, baseLen, extLen;
    rv = mUrlParser->ParseFilePath(filepath.Data(), int32_t(filepath.Length()), &dirPos, &dirLen,
                                   &basePos, &baseLen, &extPos, &extLen);
    if (BQ_FAILED(rv)) {
      SanityCheck();
      return rv;
    }
    // Builds the whole URL anew: the text before the path, the escaped parts of the new file path,
    // then the old query and ref. SetSpec sorts out dot segments and positions, and on failure it
    // restores the old URL.
    bqAutoCString spec;
    spec.AssignChars(mSpec.Data(), mPath.mPos);
    if (filepath.CharAt(dirLen >= 0 ? dirPos : 0) != '/') {
      spec.AppendChar('/');
    }
    if (dirLen > 0) {
      (void)EscapeURLSpan(filepath.Data() + dirPos, uint32_t(dirLen),
                          ESC_DIRECTORY | ESC_ALWAYS_COPY, nullptr, spec, &ignored);  // infallible
    }
    if (baseLen > 0) {
      (void)EscapeURLSpan(filepath.Data() + basePos, uint32_t(baseLen),
                          ESC_BASENAME | ESC_ALWAYS_COPY, nullptr, spec, &ignored);  // infallible
    }
    // An empty extension still writes its dot, so "a." keeps its form.
    if (extLen >= 0) {
      spec.AppendChar('.');
      if (extLen > 0) {
        (void)EscapeURLSpan(filepath.Data() + extPos, uint32_t(extLen),
                            ESC_EXTENSION | ESC_ALWAYS_COPY, nullptr, spec,
                            &ignored);  // infallible
      }
    }
    // From the end of the old file path on come the '?' and '#' parts, which are kept unchanged.
    const uint32_t rest = mFilepath.End();
    spec.AppendChars(mSpec.Data() + rest, mSpec.Length() - rest);
    rv = SetSpec(spec);
  } else if (mPath.mLen > 1) {
    // Cuts all of the file path but its leading '/', then moves the query and ref back. For
    // "/a/b?q" the old length is 4, the shift is 1 - 4 = -3, and the path that remains, "/?q", has
    // length 1 + 2 = 3.
    const int32_t oldLength = mFilepath.mLen;
    mSpec.Cut(mFilepath.mPos + 1, uint32_t(mFilepath.mLen - 1));
    ShiftSegmentsFrom(&bqStandardURL::mQuery, 1 - oldLength);
    mPath.mLen =
        1 + (mQuery.mLen >= 0 ? mQuery.mLen + 1 : 0) + (mRef.mLen >= 0 ? mRef.mLen + 1 : 0);
    mDirectory.mPos = mFilepath.mPos = mPath.mPos;
    mDirectory.mLen = mFilepath.mLen = 1;
    mBasename.Reset();
    mExtension.Reset();
  }
  SanityCheck();
  return rv;
}

bqresult bqStandardURL::SetQuery(const bqACString& aInput, const char* aEncoding) {
  URL_LOG("bqStandardURL::SetQuery [query=%s]\n", bqAutoCString(aInput).get());
  // For these labels the query is written as UTF-8, which is what the encoder does without a
  // label.
  if (aEncoding && (strcasecmp(aEncoding, "UTF-8") == 0 || strcasecmp(aEncoding, "UTF-16BE") == 0 ||
                    strcasecmp(aEncoding, "UTF-16LE") == 0)) {
    aEncoding = nullptr;
  }
  if (mPath.mLen < 0) {
    return SetPathQueryRef(aInput);
  }
  if (!CheckLength(aInput.Length(), mQuery.mLen)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  // An empty input removes the query together with its '?'. An input of just "?" is not empty: it
  // leaves a query that is present with length 0, and the '?' stays in the text.
  if (aInput.IsEmpty()) {
    if (mQuery.mLen >= 0) {
      const uint32_t cut = uint32_t(mQuery.mLen) + 1;
      mSpec.Cut(mQuery.mPos - 1, cut);
      ShiftSegmentsFrom(&bqStandardURL::mRef, -int32_t(cut));
      mPath.mLen -= int32_t(cut);
      mQuery.Reset();
    }
    SanityCheck();
    return BQ_OK;
  }
  bqAutoCString query;
  RemoveTabsAndLineBreaks(aInput, query);
  if (!query.IsEmpty() && query.First() == '?') {
    query.Cut(0, 1);
  }
  if (mQuery.mLen < 0) {
    const uint32_t at = mRef.mLen < 0 ? mSpec.Length() : mRef.mPos - 1;
    mSpec.InsertChar('?', at);
    mQuery = URLSegment{at + 1, 0};
    mPath.mLen += 1;
    if (mRef.mLen >= 0) {
      mRef.mPos += 1;
    }
  }
  const SegmentEncoder encoder(aEncoding);
  bqAutoCString escaped;
  bool appended = false;
  // Wraps the bare text as a segment, so that the same encoder serves parsing and setting.
  const URLSegment whole{0, int32_t(query.Length())};
  const int32_t length = encoder.EncodeSegment(query.Data(), whole, ESC_QUERY, escaped, &appended);
  // Escaping can triple a byte, so the length is checked again before the text goes in.
  if (!CheckLength(uint32_t(length), mQuery.mLen)) {
    SanityCheck();
    return BQ_ERROR_MALFORMED_URI;
  }
  const bqACString& text = appended ? static_cast<const bqACString&>(escaped) : query;
  mSpec.ReplaceRange(mQuery.mPos, uint32_t(mQuery.mLen), text.Data(), text.Length());
  const int32_t diff = int32_t(text.Length()) - mQuery.mLen;
  if (diff) {
    mQuery.mLen = int32_t(text.Length());
    mPath.mLen += diff;
    // Only the ref stands behind the query; the path contains both and has just been lengthened.
    ShiftSegmentsFrom(&bqStandardURL::mRef, diff);
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetRef(const bqACString& aInput) {
  URL_LOG("bqStandardURL::SetRef [ref=%s]\n", bqAutoCString(aInput).get());
  if (mPath.mLen < 0) {
    return SetPathQueryRef(aInput);
  }
  if (!CheckLength(aInput.Length(), mRef.mLen)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  // Works as in SetQuery: an empty input removes the ref and its '#', while "#" alone leaves an
  // empty ref in place.
  if (aInput.IsEmpty()) {
    if (mRef.mLen >= 0) {
      mSpec.Cut(mRef.mPos - 1, uint32_t(mRef.mLen) + 1);
      mPath.mLen -= mRef.mLen + 1;
      mRef.Reset();
    }
    SanityCheck();
    return BQ_OK;
  }
  bqAutoCString ref;
  RemoveTabsAndLineBreaks(aInput, ref);
  if (!ref.IsEmpty() && ref.First() == '#') {
    ref.Cut(0, 1);
  }
  if (mRef.mLen < 0) {
    mSpec.AppendChar('#');
    mPath.mLen += 1;
    // The '#' was just appended, so the end of the text is the position of the new, empty ref.
    mRef = URLSegment{mSpec.Length(), 0};
  }
  bqAutoCString escaped;
  if (!EscapeURLView(ref, ESC_REF, escaped)) {
    escaped.AssignString(ref);
  }
  if (!CheckLength(escaped.Length(), mRef.mLen)) {
    SanityCheck();
    return BQ_ERROR_MALFORMED_URI;
  }
  // The ref is the last part of mSpec, so no segment has to be shifted; only the path, which
  // contains it, changes its length.
  mSpec.ReplaceRange(mRef.mPos, uint32_t(mRef.mLen), escaped.Data(), escaped.Length());
  mPath.mLen += int32_t(escaped.Length()) - mRef.mLen;
  mRef.mLen = int32_t(escaped.Length());
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetFileNameInternal(const bqACString& aInput) {
  bool ignored = false;  // the escapers below always append
  URL_LOG("bqStandardURL::SetFileNameInternal [filename=%s]\n", bqAutoCString(aInput).get());
  if (mPath.mLen < 0) {
    return SetPathQueryRef(aInput);
  }
  bqAutoCString fileName;
  (void)GetFileName(fileName);  // never fails
  if (!CheckLength(aInput.Length(), int32_t(fileName.Length()))) {
    return BQ_ERROR_MALFORMED_URI;
  }
  const uint32_t oldLength = mSpec.Length();
  // Takes out the basename, the dot and the extension, and leaves an empty basename at the same
  // place. The segments behind are corrected once for all branches at the end, from the change in
  // mSpec's length.
  auto removeFileName = [&]() {
    if (mBasename.mLen >= 1) {
      uint32_t cut = uint32_t(mBasename.mLen);
      if (mExtension.mLen >= 0) {
        cut += uint32_t(mExtension.mLen) + 1;
      }
      mSpec.Cut(mBasename.mPos, cut);
      mBasename.mLen = 0;
      mExtension.Reset();
    }
  };
  if (!aInput.IsEmpty()) {
    uint32_t basePos, extPos;
    int32_t baseLen, extLen;
    bqresult rv = mUrlParser->ParseFileName(aInput.Data(), int32_t(aInput.Length()), &basePos,
                                            &baseLen, &extPos, &extLen);
    if (BQ_FAILED(rv)) {
      SanityCheck();
      return rv;
    }
    if (baseLen < 0) {
      removeFileName();
    } else {
      bqAutoCString text;
      (void)EscapeURLSpan(aInput.Data() + basePos, uint32_t(baseLen),
                          ESC_BASENAME | ESC_ALWAYS_COPY, nullptr, text, &ignored);  // infallible
      const int32_t newBaseLen = int32_t(text.Length());
      int32_t newExtLen = -1;
      if (extLen >= 0) {
        text.AppendChar('.');
        const uint32_t before = text.Length();
        (void)EscapeURLSpan(aInput.Data() + extPos, uint32_t(extLen),
                            ESC_EXTENSION | ESC_ALWAYS_COPY, nullptr, text,
                            &ignored);  // infallible
        newExtLen = int32_t(text.Length() - before);
      }
      // Without a basename segment the name goes directly behind the directory.
      if (mBasename.mLen < 0) {
        mBasename.mPos = mDirectory.End();
        mSpec.InsertChars(text.Data(), mBasename.mPos, text.Length());
      } else {
        // Basename, dot and extension are replaced in one piece. Changing "a.b" to "long.txt" cuts
        // 3 characters and puts in 8; the basename gets length 4 and the extension starts 5 after
        // it.
        uint32_t cut = uint32_t(mBasename.mLen);
        if (mExtension.mLen >= 0) {
          cut += uint32_t(mExtension.mLen) + 1;
        }
        mSpec.ReplaceRange(mBasename.mPos, cut, text.Data(), text.Length());
      }
      mBasename.mLen = newBaseLen;
      if (newExtLen >= 0) {
        mExtension = URLSegment{mBasename.mPos + uint32_t(newBaseLen) + 1, newExtLen};
      } else {
        mExtension.Reset();
      }
    }
  } else {
    removeFileName();
  }
  const int32_t diff = int32_t(mSpec.Length()) - int32_t(oldLength);
  if (diff) {
    // The basename and extension already have their new values, so the shift starts at the query,
    // while the file path and the path enclose the change and grow with it.
    ShiftSegmentsFrom(&bqStandardURL::mQuery, diff);
    mFilepath.mLen += diff;
    mPath.mLen += diff;
  }
  SanityCheck();
  return BQ_OK;
}

bqresult bqStandardURL::SetFileBaseNameKeepingExtension(const bqACString& aBaseName) {
  bqAutoCString extension;
  (void)GetFileExtension(extension);  // never fails
  bqAutoCString fileName;
  fileName.AssignString(aBaseName);
  // The name is put together and then parsed as a whole: base name "c" on "a.b" gives "c.b". An
  // empty extension counts as none, so its dot is not carried over.
  if (!extension.IsEmpty()) {
    fileName.AppendChar('.');
    fileName.AppendString(extension);
  }
  const bqresult rv = SetFileNameInternal(fileName);
  SanityCheck();
  return rv;
}

bqresult bqStandardURL::SetFileExtensionKeepingBaseName(const bqACString& aExtension) {
  bqAutoCString fileName;
  (void)GetFileBaseName(fileName);  // never fails
  // An empty extension leaves the base name without a dot: "a.b" becomes "a".
  if (!aExtension.IsEmpty()) {
    fileName.AppendChar('.');
    fileName.AppendString(aExtension);
  }
  const bqresult rv = SetFileNameInternal(fileName);
  SanityCheck();
  return rv;
}

bqresult bqStandardURL::SetDefaultPortValue(int32_t aPort) {
  mCachedFile = nullptr;
  if (aPort > 65534) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // A port that equals the new default is removed from the text, which keeps the rule that a
  // default port is not written. The text is rewritten before mExplicitPort changes, because
  // RewritePortText needs the old value.
  if (mExplicitPort == aPort) {
    RewritePortText(-1);
    mExplicitPort = -1;
  }
  mSchemeDefaultPort = aPort;
  return BQ_OK;
}

namespace {

// Scheme, ':' and "//" after leading blanks, with TAB, CR and LF skipped.
bool IsAbsoluteSpec(const bqACString& aSpec) {
  const char* p = aSpec.BeginReading();
  const char* const end = aSpec.EndReading();
  while (p < end && static_cast<unsigned char>(*p) <= 0x20) {
    ++p;
  }
  enum { kFirst, kScheme, kSlash1, kSlash2 } state = kFirst;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    switch (state) {
      case kFirst:
        if (!IsAsciiAlpha(c)) {
          return false;
        }
        state = kScheme;
        break;
      case kScheme:
        if (c == ':') {
          state = kSlash1;
        } else if (!net::IsValidSchemeChar(c)) {
          return false;
        }
        break;
      case kSlash1:
        if (c != '/') {
          return false;
        }
        state = kSlash2;
        break;
      case kSlash2:
        return c == '/';
    }
  }
  return false;
}

}  // namespace

bqresult bqStandardURL::InitStandardURL(uint32_t aURLType, int32_t aDefaultPort,
                                        const bqACString& aSpec, const char* aCharset,
                                        bqIURI* aBase) {
  if (aDefaultPort > 65535 || aSpec.Length() > net::prefs::StandardURLMaxLength()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  if (aURLType < URLTYPE_STANDARD || aURLType > URLTYPE_NO_AUTHORITY) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Parser, default port and type go in before SetSpec, which uses them to split the text, to drop
  // a default port and to decide whether a host is required.
  mUrlParser = ParserFor(aURLType);
  mSchemeDefaultPort = aDefaultPort;
  mKind = aURLType;
  bqAutoCString encoding;
  const char* encodingName = nullptr;
  // A document in UTF-16 or UTF-8 (or an unknown label) submits its query as UTF-8.
  const halvane::encoding::Encoding* legacy =
      aCharset && *aCharset ? halvane::encoding::Encoding::ForLabelNoReplacement(aCharset)
                            : nullptr;
  if (legacy && legacy->OutputEncoding() != halvane::encoding::UTF_8_ENCODING) {
    encoding.AssignChars(legacy->Name().data(), legacy->Name().size());
    // Points into encoding, which therefore has to live until SetSpec has returned.
    encodingName = encoding.get();
  }
  if (!aBase || IsAbsoluteSpec(aSpec)) {
    return SetSpec(aSpec, encodingName);
  }
  bqAutoCString resolved;
  // The base only joins the texts; SetSpec then parses and normalises the result like any other
  // input.
  const bqresult rv = aBase->Resolve(aSpec, resolved);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return SetSpec(resolved, encodingName);
}

bqresult bqStandardURL::AdoptFile(bqIFile* aFile) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString spec;
  bqresult rv = net::URLSpecFromActualFile(aFile, spec);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // A directory gets a closing '/', because relative references are resolved against the text up
  // to the last slash. Without it a name would land beside the directory and not inside it.
  if (spec.IsEmpty() || spec.Last() != '/') {
    bool isDirectory = false;
    if (BQ_SUCCEEDED(aFile->IsDirectory(&isDirectory)) && isDirectory) {
      spec.AppendChar('/');
    }
  }
  // Kept because the type, port and parser are changed before SetSpec, whose own backup would then
  // hold the new values.
  const uint32_t oldKind = mKind;
  const int32_t oldDefaultPort = mSchemeDefaultPort;
  if (spec.Length() > net::prefs::StandardURLMaxLength()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  mCachedFile = nullptr;
  mUrlParser = ParserFor(URLTYPE_NO_AUTHORITY);
  mSchemeDefaultPort = -1;
  mKind = URLTYPE_NO_AUTHORITY;
  rv = SetSpec(spec);
  if (BQ_FAILED(rv)) {
    // The parser of the restored type goes back too, so that a later SetSpec parses by the
    // type's rules.
    mKind = oldKind;
    mSchemeDefaultPort = oldDefaultPort;
    mUrlParser = ParserFor(oldKind);
    return rv;
  }
  // Must come after SetSpec, which clears the cached file. A clone is kept, so later changes to
  // aFile do not reach this URL. If cloning fails, MakeFileObject builds the file from the text
  // instead.
  if (BQ_FAILED(aFile->Clone(getter_AddRefs(mCachedFile)))) {
    mCachedFile = nullptr;
  }
  return BQ_OK;
}

// ---- Resolution, comparison, files ---------------------------------------------------------

bqresult bqStandardURL::Resolve(const bqACString& aInput, bqACString& aOut) {
  // Produces text and not a URL object, and the result is not yet in canonical form. The reference
  // is sorted into one of three kinds; a relative one is appended to a kept piece of mSpec, the
  // others keep nothing of it but at most the scheme.
  bqAutoCString buf;
  FilterSpecInput(aInput, buf);
  if (URL_LOG_ENABLED()) {
    bqAutoCString hiddenSpec;
    GetSensitiveInfoHiddenSpec(hiddenSpec);
    bqAutoCString hiddenRelative;
    HidePassword(buf, hiddenRelative);
    URL_LOG("bqStandardURL::Resolve [this=%p spec=%s relpath=%s]\n", static_cast<void*>(this),
            hiddenSpec.get(), hiddenRelative.get());
  }
  if (mScheme.mLen < 0) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqAutoCString myScheme;
  Substring(mScheme, myScheme);
  bqAutoCString scheme;
  const bool hasScheme = BQ_SUCCEEDED(net::ExtractSchemeText(buf, scheme));
  // A reference with another scheme has nothing in common with this URL and is returned as
  // filtered.
  if (hasScheme && !scheme.EqualsString(myScheme)) {
    aOut.AssignString(buf);
    return BQ_OK;
  }
  uint32_t schemePos = 0;
  int32_t schemeLen = -1;
  // Only the scheme's position is wanted, so the other outputs are null. A failure is taken to
  // mean a reference without a scheme.
  if (!mUrlParser ||
      BQ_FAILED(mUrlParser->ParseURL(buf.Data(), int32_t(buf.Length()), &schemePos, &schemeLen,
                                     nullptr, nullptr, nullptr, nullptr))) {
    schemeLen = -1;
  }
  const bool isFile = myScheme.EqualsLiteral("file");
  // A drive letter right after the scheme, as in "file:C|/x", names a complete location and is not
  // joined to this URL.
  if (schemeLen >= 0 && hasScheme && isFile && scheme.EqualsLiteral("file")) {
    const uint32_t after = schemePos + uint32_t(schemeLen);
    if (after + 2 < buf.Length() && buf.CharAt(after) == ':' &&
        IsAsciiAlpha(buf.CharAt(after + 1)) &&
        (buf.CharAt(after + 2) == '|' || buf.CharAt(after + 2) == ':')) {
      aOut.AssignString(buf);
      return BQ_OK;
    }
  }
  // The reference's own scheme decides if it has one, otherwise this URL's scheme does. It has to
  // happen before the slashes are looked at below.
  if ((schemeLen < 0 && IsBackslashScheme(myScheme.Data(), myScheme.Length())) ||
      (schemeLen >= 0 && IsBackslashScheme(buf.Data() + schemePos, uint32_t(schemeLen)))) {
    ReplaceBackslashes(buf);
  }

  enum class Kind { kRelative, kAbsolute, kNetworkPath } kind = Kind::kRelative;
  // Stays 0 unless the reference repeats the scheme without "//": "http:x" against an "http" URL
  // is relative and starts at 5.
  uint32_t rest = 0;  // where the reference's own text starts in buf
  // The number of characters of mSpec that stay in front of the reference; -1 until one of the
  // cases below sets it.
  int64_t kept = -1;
  if (schemeLen < 0) {
    if (buf.Length() >= 2 && buf.CharAt(0) == '/' && buf.CharAt(1) == '/') {
      kind = Kind::kNetworkPath;
    }
  } else if (schemeLen == mScheme.mLen &&
             strncasecmp(buf.Data() + schemePos, mSpec.Data(), uint32_t(schemeLen)) == 0) {
    const uint32_t after = schemePos + uint32_t(schemeLen);
    if (buf.Length() >= after + 3 && memcmp(buf.Data() + after, "://", 3) == 0) {
      kind = Kind::kAbsolute;
    } else {
      rest = after + 1;
    }
  } else {
    kind = Kind::kAbsolute;
  }

  bqAutoCString result;
  if (kind == Kind::kRelative) {
    const char first = rest < buf.Length() ? buf.CharAt(rest) : '\0';
    const char second = rest + 1 < buf.Length() ? buf.CharAt(rest + 1) : '\0';
    switch (first) {
      case '/':
        kept = mAuthority.mLen >= 0 ? int64_t(mAuthority.End()) : int64_t(mScheme.End()) + 1;
        break;
      case '?':
        // Without a query of its own the URL is kept up to its ref, as for an empty reference.
        if (mQuery.mLen >= 0) {
          kept = int64_t(mQuery.mPos) - 1;
          break;
        }
        [[fallthrough]];
      case '\0':
      case '#':
        kept = mRef.mLen >= 0 ? int64_t(mRef.mPos) - 1 : int64_t(mSpec.Length());
        break;
      default:
        if (schemeLen < 0 && isFile && IsAsciiAlpha(first) && second == '|') {
          kept = int64_t(mAuthority.End()) + 1;
        } else {
          kept = mDirectory.mLen >= 0 ? int64_t(mDirectory.End()) : int64_t(mPath.mPos);
        }
        break;
    }
    if (kept < 0 || kept > int64_t(mSpec.Length())) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    result.AssignChars(mSpec.Data(), uint32_t(kept));
    result.AppendChars(buf.Data() + rest, buf.Length() - rest);
    // The kept text comes from the front of mSpec, so the path starts at the same offset in result
    // as in mSpec.
    uint32_t start = mPath.mLen >= 0 ? mPath.mPos : uint32_t(kept);
    char* data = result.BeginWriting();
    if (start < result.Length() && data[start] == '/') {
      // Dot segments are collapsed only behind the drive, so that ".." cannot remove it:
      // "/C:/../x" stays on C: as "/C:/x".
      if (schemeLen < 0 && isFile && start + 2 < result.Length() && IsAsciiAlpha(data[start + 1]) &&
          (data[start + 2] == '|' || data[start + 2] == ':')) {
        start += 3;  // the drive stays
      }
      uint32_t lastSlash, end;
      if (start < result.Length() && CollapseDotSegmentsInPlace(data + start, &lastSlash, &end)) {
        // The collapse shortened the text up to a new NUL, and the string's length has to follow.
        result.Truncate(uint32_t(strlen(data)));
      }
    }
  } else {
    if (kind == Kind::kNetworkPath) {
      // "//h/x" names its own host and takes only the scheme from this URL.
      result.AssignString(myScheme);
      result.AppendChar(':');
      result.AppendString(buf);
    } else {
      result.AssignString(buf);
    }
    char* data = result.BeginWriting();
    const char* sep = strstr(data, "://");
    if (sep) {
      const char* from = sep + 3;
      // Extra slashes before the host are passed over, so that the '/' found next is the one that
      // starts the path. For "file" the host may be empty, and there the third slash already is
      // the path.
      if (kind == Kind::kNetworkPath && !isFile) {
        while (*from == '/') {
          ++from;
        }
      }
      char* slash = strchr(const_cast<char*>(from), '/');
      uint32_t lastSlash, end;
      if (slash && CollapseDotSegmentsInPlace(slash, &lastSlash, &end)) {
        result.Truncate(uint32_t(strlen(data)));
      }
    }
  }
  aOut.AssignString(result);
  return BQ_OK;
}

bool bqStandardURL::SegmentEquals(const URLSegment& aMine, const bqStandardURL& aOther,
                                  const URLSegment& aTheirs) const {
  if (aMine.mLen != aTheirs.mLen) {
    return false;
  }
  if (aMine.mLen <= 0) {
    return true;
  }
  return memcmp(mSpec.Data() + aMine.mPos, aOther.mSpec.Data() + aTheirs.mPos,
                uint32_t(aMine.mLen)) == 0;
}

// Username and password count here too, not just scheme, host and port. GetCommonBaseSpec and
// GetRelativeSpec build on this when they start comparing both texts at the same offset.
bool bqStandardURL::SameOrigin(const bqStandardURL& aOther) const {
  return SegmentEquals(mScheme, aOther, aOther.mScheme) &&
         SegmentEquals(mHost, aOther, aOther.mHost) &&
         SegmentEquals(mUsername, aOther, aOther.mUsername) &&
         SegmentEquals(mPassword, aOther, aOther.mPassword) &&
         EffectivePort() == aOther.EffectivePort();
}

bqresult bqStandardURL::EqualsInternal(bqIURI* aOther, bool aHonorRef, bool* aResult) {
  if (!aOther) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  RefPtr<bqStandardURL> other;
  // A URL of another class cannot be compared by segments and counts as unequal, not as an error.
  if (BQ_FAILED(aOther->QueryInterface(bqStandardURL::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(other))))) {
    return BQ_OK;
  }
  if (mAllowsFileAccess != other->mAllowsFileAccess) {
    return BQ_OK;
  }
  if (!SameOrigin(*other) || !SegmentEquals(mQuery, *other, other->mQuery)) {
    return BQ_OK;
  }
  if (aHonorRef && !SegmentEquals(mRef, *other, other->mRef)) {
    return BQ_OK;
  }
  // Directory, basename and extension together make up the file path, so mFilepath needs no test
  // of its own.
  if (SegmentEquals(mDirectory, *other, other->mDirectory) &&
      SegmentEquals(mBasename, *other, other->mBasename) &&
      SegmentEquals(mExtension, *other, other->mExtension)) {
    *aResult = true;
    return BQ_OK;
  }
  // Different text can still name the same file, but only URLs with file access go on to ask the
  // file objects.
  if (!mAllowsFileAccess) {
    return BQ_OK;
  }
  bqCOMPtr<bqIFile> file;
  bqresult rv = MakeFileObject(getter_AddRefs(file));
  // BQ_NOINTERFACE is read as not equal, while any other failure is passed to the caller.
  if (rv == BQ_NOINTERFACE) {
    return BQ_OK;
  }
  if (BQ_FAILED(rv)) {
    URL_LOG("bqStandardURL::Equals [this=%p spec=%s] failed to ensure file",
            static_cast<void*>(this), mSpec.get());
    return rv;
  }
  bqCOMPtr<bqIFile> otherFile;
  rv = other->MakeFileObject(getter_AddRefs(otherFile));
  if (rv == BQ_NOINTERFACE) {
    return BQ_OK;
  }
  if (BQ_FAILED(rv)) {
    URL_LOG("bqStandardURL::Equals [other=%p spec=%s] other failed to ensure file",
            static_cast<void*>(other.get()), other->mSpec.get());
    return rv;
  }
  return file->Equals(otherFile, aResult);
}

bqresult bqStandardURL::Equals(bqIURI* aOther, bool* aResult) {
  return EqualsInternal(aOther, true, aResult);
}

bqresult bqStandardURL::EqualsExceptRef(bqIURI* aOther, bool* aResult) {
  return EqualsInternal(aOther, false, aResult);
}

bqresult bqStandardURL::SchemeIs(const char* aScheme, bool* aResult) {
  *aResult = aScheme && !mSpec.IsEmpty() && mScheme.mLen >= 0 &&
             strlen(aScheme) == uint32_t(mScheme.mLen) &&
             memcmp(mSpec.Data(), aScheme, uint32_t(mScheme.mLen)) == 0;
  return BQ_OK;
}

bqresult bqStandardURL::GetCommonBaseSpec(bqIURI* aOther, bqACString& aResult) {
  if (!aOther) {
    return BQ_ERROR_INVALID_ARG;
  }
  bool equal = false;
  if (BQ_SUCCEEDED(Equals(aOther, &equal)) && equal) {
    aResult.AssignString(mSpec);
    return BQ_OK;
  }
  // Unrelated URLs give an empty result with success.
  aResult.Truncate();
  RefPtr<bqStandardURL> other;
  if (BQ_FAILED(aOther->QueryInterface(bqStandardURL::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(other)))) ||
      !SameOrigin(*other)) {
    return BQ_OK;
  }
  const char* const mine = mSpec.Data();
  const char* const theirs = other->mSpec.Data();
  uint32_t p = mDirectory.mPos;
  while (p < mSpec.Length() && p < other->mSpec.Length() && mine[p] == theirs[p]) {
    ++p;
  }
  while (p > 0 && mine[p - 1] != '/') {
    --p;
  }
  aResult.AssignChars(mine, p);
  return BQ_OK;
}

bqresult bqStandardURL::GetRelativeSpec(bqIURI* aOther, bqACString& aResult) {
  if (!aOther) {
    return BQ_ERROR_INVALID_ARG;
  }
  aResult.Truncate();
  bool equal = false;
  if (BQ_SUCCEEDED(Equals(aOther, &equal)) && equal) {
    return BQ_OK;
  }
  RefPtr<bqStandardURL> other;
  if (BQ_FAILED(aOther->QueryInterface(bqStandardURL::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(other)))) ||
      !SameOrigin(*other)) {
    // Nothing relative can lead to another host, scheme or login, so the complete URL is returned.
    return aOther->GetSpec(aResult);
  }
  const char* const mine = mSpec.Data();
  const uint32_t mineLength = mSpec.Length();
  const char* const theirs = other->mSpec.Data();
  const uint32_t theirsLength = other->mSpec.Length();
  uint32_t p = mDirectory.mPos;
  uint32_t q = mDirectory.mPos;
  bqAutoCString scheme;
  Substring(mScheme, scheme);
  if (scheme.EqualsLiteral("file")) {
    // Different drives are not made relative.
    while (p < mineLength && q < theirsLength && mine[p] == '/' && theirs[q] == '/') {
      ++p;
      ++q;
    }
    while (p < mineLength && mine[p] != '/') {
      if (q >= theirsLength || mine[p] != theirs[q]) {
        return other->GetSpec(aResult);
      }
      ++p;
      ++q;
    }
    if (p >= mineLength || q >= theirsLength || theirs[q] != '/') {
      return other->GetSpec(aResult);
    }
  }
  while (p < mineLength && q < theirsLength && mine[p] == theirs[q]) {
    ++p;
    ++q;
  }
  // Steps both back to the last common slash; p and q stay level because the texts are equal up to
  // there.
  while (q > 0 && theirs[q - 1] != '/') {
    --q;
    --p;
  }
  const uint32_t fileEnd = mFilepath.End();
  for (uint32_t k = p; k < fileEnd && k < mineLength; ++k) {
    if (mine[k] == '/') {
      aResult.AppendChars("../", 3);
    }
  }
  aResult.AppendChars(theirs + q, theirsLength - q);
  return BQ_OK;
}

bqresult bqStandardURL::MakeFileObject(bqIFile** aFile) {
  // The caller gets a clone and may change it freely without touching the cached file. Setters
  // clear the cache when they change the URL, so it cannot name an older path.
  if (mCachedFile) {
    return mCachedFile->Clone(aFile);
  }
  if (mSpec.IsEmpty()) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bool isFile = false;
  (void)SchemeIs("file", &isFile);  // never fails
  if (!isFile) {
    return BQ_ERROR_FAILURE;
  }
  // The new file goes to the caller only; it is not kept in mCachedFile.
  return net::FileFromURLSpec(mSpec, aFile);
}

bqresult bqStandardURL::GetFile(bqIFile** aFile) {
  bqresult rv = MakeFileObject(aFile);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (URL_LOG_ENABLED()) {
    bqAutoString path;
    (void)(*aFile)->GetPath(path);  // only for the log line
    bqAutoCString narrow;
    (void)AppendUtf16AsUtf8(narrow, path.Data(), path.Length(), 0);  // only for the log line
    URL_LOG("bqStandardURL::GetFile [this=%p spec=%s resulting_path=%s]\n",
            static_cast<void*>(this), mSpec.get(), narrow.get());
  }
  return BQ_OK;
}

bqresult bqStandardURL::Mutate(bqIURIMutator** aMutator) {
  RefPtr<bqStandardURL> clone;
  // Changes are made on a copy, so holders of this URL do not see them. The copy's reference
  // passes to the mutator through forget().
  bqresult rv = CloneURL(getter_AddRefs(clone));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<net::StandardURLMutator> mutator = new net::StandardURLMutator();
  mutator->Adopt(clone.forget());
  *aMutator = static_cast<bqIURIMutator*>(mutator.forget());
  return BQ_OK;
}

// ---- Serialisation ---------------------------------------------------------------------------

namespace {

bool IsParentProcess() { return halvane::startup::sChildProcessType == 0; }

}  // namespace

// Checks how the segments nest, for data that did not come from the parser. It reads mSpec at the
// segments' positions, so the readers first make sure that those lie inside the text.
bool bqStandardURL::SegmentLayoutConsistent() const {
  const char* const spec = mSpec.Data();
  if (mPath.mLen < 0 || spec[mPath.mPos] != '/' || mFilepath.mPos != mPath.mPos) {
    return false;
  }
  if (mQuery.mLen >= 0 && (mQuery.mPos <= mPath.mPos || spec[mQuery.mPos - 1] != '?')) {
    return false;
  }
  if (mRef.mLen >= 0) {
    if (mRef.mPos <= mPath.mPos || spec[mRef.mPos - 1] != '#') {
      return false;
    }
    // At least the '#' stands between query and ref: in "?q#r" the query ends where the '#' is,
    // and the ref starts one further.
    if (mQuery.mLen >= 0 && mRef.mPos <= mQuery.End()) {
      return false;
    }
  }
  if (mFilepath.mLen < 0) {
    if (mDirectory.mLen >= 0 || mBasename.mLen >= 0 || mExtension.mLen >= 0) {
      return false;
    }
  } else {
    if (mFilepath.End() > mPath.End()) {
      return false;
    }
    // The parts of the file path must lie inside it; likewise host and user information inside the
    // authority, and query and ref inside the path.
    for (const URLSegment* part : {&mDirectory, &mBasename, &mExtension}) {
      if (part->mLen >= 0 && (part->mPos < mPath.mPos || part->End() > mFilepath.End())) {
        return false;
      }
    }
  }
  for (const URLSegment* part : {&mHost, &mUsername, &mPassword}) {
    if (part->mLen >= 0 &&
        (mAuthority.mLen < 0 || part->mPos < mAuthority.mPos || part->End() > mAuthority.End())) {
      return false;
    }
  }
  for (const URLSegment* part : {&mQuery, &mRef}) {
    if (part->mLen >= 0 && (part->mPos < mPath.mPos || part->End() > mPath.End())) {
      return false;
    }
  }
  // Only the type without an authority may lack one. Where there is one, the path begins exactly
  // at its end, since the port is part of it.
  if (mAuthority.mLen < 0) {
    if (mKind != URLTYPE_NO_AUTHORITY) {
      return false;
    }
  } else if (mPath.mPos != mAuthority.End()) {
    return false;
  }
  if (mExplicitPort != -1 && mAuthority.mLen < 0) {
    return false;
  }
  return true;
}

// The display host is not stored in streams or parameters, so the readers have it worked out here
// from the ASCII host. If SetSpec ran in between, the flag is already set and this returns at
// once.
bqresult bqStandardURL::ComputeDisplayHost() {
  if (mDisplayHostComputed) {
    return BQ_OK;
  }
  mDisplayHostComputed = true;
  bqAutoCString host;
  (void)GetAsciiHost(host);  // never fails
  // Only a Punycode label can show otherwise; IP literals and plain ASCII are their own display.
  bool hasPunycode = false;
  // Looks for "xn--" at the start of a label, that is at 0 or after a '.'; the | 0x20 makes the
  // letters match in either case. Writing i + 4 on the left avoids a subtraction that would wrap
  // for hosts shorter than 4.
  for (uint32_t i = 0; i + 4 <= host.Length() && !hasPunycode; ++i) {
    hasPunycode = (i == 0 || host.CharAt(i - 1) == '.') && (host.CharAt(i) | 0x20) == 'x' &&
                  (host.CharAt(i + 1) | 0x20) == 'n' && host.CharAt(i + 2) == '-' &&
                  host.CharAt(i + 3) == '-';
  }
  bqAutoCString display;
  bqAutoCString ascii;
  const bqresult rv =
      hasPunycode ? domain_to_display_and_ascii(&host, &display, &ascii) : BQ_OK;
  if (BQ_FAILED(rv)) {
    mUnicodeHost.Truncate();
    // Clearing the flag lets a later call try again.
    mDisplayHostComputed = false;
    return rv;
  }
  mUnicodeHost.Truncate();
  // The readable form is kept only if it holds a byte outside ASCII; otherwise the empty string
  // makes the getters use the ASCII host.
  for (uint32_t i = 0; i < display.Length(); ++i) {
    if (static_cast<unsigned char>(display.CharAt(i)) >= 0x80) {
      mUnicodeHost.AssignString(display);
      break;
    }
  }
  return BQ_OK;
}

// Leaves an empty URL behind and not a mixture of old and half-read fields.
void bqStandardURL::ResetForFailedRead() {
  mSpec.Truncate();
  mExplicitPort = -1;
  ResetSegments();
  mCachedFile = nullptr;
}

// The order of the writes is the format, and ReadFromStream takes the fields in the same order, so
// the two must change together. After a failed write the remaining ones are skipped and the first
// error is returned.
bqresult bqStandardURL::WriteToStream(bqIBinaryOutputStream* aStream) {
  bqresult rv = aStream->Write32(mKind);
  auto writeSegment = [&](const URLSegment& aSegment) {
    if (BQ_SUCCEEDED(rv)) {
      rv = aStream->Write32(aSegment.mPos);
    }
    if (BQ_SUCCEEDED(rv)) {
      // An absent segment goes out as 0xFFFFFFFF, and the reader turns a negative length back into
      // -1.
      rv = aStream->Write32(uint32_t(aSegment.mLen));
    }
  };
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->Write32(uint32_t(mExplicitPort));
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->Write32(uint32_t(mSchemeDefaultPort));
  }
  if (BQ_SUCCEEDED(rv)) {
    // Tells the reader that a string follows.
    rv = aStream->WriteBoolean(true);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->WriteStringZ(mSpec.get());
  }
  for (const URLSegment* segment : {&mScheme, &mAuthority, &mUsername, &mPassword, &mHost, &mPath,
                                    &mFilepath, &mDirectory, &mBasename, &mExtension}) {
    writeSegment(*segment);
  }
  writeSegment(URLSegment{0, -1});  // the obsolete parameter segment
  writeSegment(mQuery);
  writeSegment(mRef);
  if (BQ_SUCCEEDED(rv)) {
    // The reader takes this string and the boolean after it and uses neither, but both have to be
    // there to keep the later fields in place.
    rv = aStream->WriteBoolean(true);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->WriteStringZ("");
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->WriteBoolean(false);
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = aStream->WriteBoolean(mAllowsFileAccess);
  }
  return rv;
}

namespace {

// The scheme starts the URL text, is followed by "://" and the URL text holds that much.
bool SchemeLayoutValid(const bqCString& aSpec, const bqStandardURL::URLSegment& aScheme) {
  // The length is tested before memcmp, so the three characters after the scheme are known to
  // exist.
  return aScheme.mPos == 0 && aScheme.mLen >= 1 && aScheme.mLen <= 2147483643 &&
         aSpec.Length() >= uint32_t(aScheme.mLen) + 3 &&
         memcmp(aSpec.Data() + aScheme.mLen, "://", 3) == 0;
}

}  // namespace

bqresult bqStandardURL::ReadFromStream(bqIBinaryInputStream* aStream) {
  // Each failure goes through here, so a caller that ignores the error still holds an empty URL.
  auto fail = [&](bqresult aResult) {
    ResetForFailedRead();
    return aResult;
  };
  uint32_t kind = 0;
  bqresult rv = aStream->Read32(&kind);
  if (BQ_FAILED(rv)) {
    return fail(rv);
  }
  // Only the two lowest bits count, and 0 is not a type.
  mKind = kind & 3;
  if (mKind == 0) {
    return fail(BQ_ERROR_FAILURE);
  }
  mUrlParser = ParserFor(mKind);
  uint32_t value = 0;
  if (BQ_FAILED(rv = aStream->Read32(&value))) {
    return fail(rv);
  }
  mExplicitPort = int32_t(value);
  if (BQ_FAILED(rv = aStream->Read32(&value))) {
    return fail(rv);
  }
  mSchemeDefaultPort = int32_t(value);
  bool present = false;
  if (BQ_FAILED(rv = aStream->ReadBoolean(&present))) {
    return fail(rv);
  }
  mSpec.Truncate();
  if (present && BQ_FAILED(rv = aStream->ReadCString(mSpec))) {
    return fail(rv);
  }
  auto readSegment = [&](URLSegment& aSegment) {
    uint32_t pos = 0, len = 0;
    if (BQ_SUCCEEDED(rv)) {
      rv = aStream->Read32(&pos);
    }
    if (BQ_SUCCEEDED(rv)) {
      rv = aStream->Read32(&len);
    }
    aSegment.mPos = pos;
    // Any negative length becomes -1, the one value the rest of the class accepts for an absent
    // part.
    aSegment.mLen = int32_t(len) < 0 ? -1 : int32_t(len);
  };
  for (URLSegment* segment : {&mScheme, &mAuthority, &mUsername, &mPassword, &mHost, &mPath,
                              &mFilepath, &mDirectory, &mBasename, &mExtension}) {
    readSegment(*segment);
  }
  URLSegment param;
  readSegment(param);
  readSegment(mQuery);
  readSegment(mRef);
  if (BQ_FAILED(rv)) {
    return fail(rv);
  }
  if (BQ_FAILED(rv = aStream->ReadBoolean(&present))) {
    return fail(rv);
  }
  if (present) {
    bqAutoCString charset;
    if (BQ_FAILED(rv = aStream->ReadCString(charset))) {
      return fail(rv);
    }
  }
  bool flag = false;
  // Read only to get past it; the next boolean overwrites the value.
  if (BQ_FAILED(rv = aStream->ReadBoolean(&flag))) {
    return fail(rv);
  }
  if (BQ_FAILED(rv = aStream->ReadBoolean(&flag))) {
    return fail(rv);
  }
  mAllowsFileAccess = flag;
  // Has to come before the code below, which uses the segments as indexes into mSpec.
  if (!SegmentsConsistent()) {
    return fail(BQ_ERROR_MALFORMED_URI);
  }
  if (param.mLen >= 0) {
    if (uint64_t(param.mPos) + uint64_t(param.mLen) > mSpec.Length()) {
      return fail(BQ_ERROR_MALFORMED_URI);
    }
    // Records of old versions kept ";param" apart; it belongs to the file path again.
    for (URLSegment* segment : {&mFilepath, &mDirectory, &mBasename, &mExtension}) {
      // Only segments that end right at the ';' before the parameter grow, by its length plus 1
      // for the ';'. With "/a;p" the file path ends at 2 and the parameter starts at 3 with length
      // 1, so the file path grows from 2 to 4.
      if (segment->mLen >= 0 && segment->End() < mSpec.Length() &&
          mSpec.CharAt(segment->End()) == ';' && segment->End() + 1 == param.mPos) {
        segment->mLen += param.mLen + 1;
      }
    }
  }
  // Runs after the parameter is merged, because the nesting has to hold for the final segments.
  if (!SchemeLayoutValid(mSpec, mScheme) || !SegmentLayoutConsistent()) {
    return fail(BQ_ERROR_MALFORMED_URI);
  }
  mDisplayHostComputed = false;
  // Parsing the text again derives the segments from it and discards the numbers that were sent,
  // and it normalises the text as well.
  if (net::prefs::ReparseDeserializedURI() && IsParentProcess()) {
    const bqCString spec(mSpec);
    if (BQ_FAILED(rv = SetSpec(spec))) {
      return fail(rv);
    }
  }
  if (BQ_FAILED(rv = ComputeDisplayHost())) {
    return fail(rv);
  }
  return BQ_OK;
}

void bqStandardURL::SerializeToParams(StandardURLParams& aParams) {
  aParams.mSpec.AssignString(mSpec);
  // Listed in the index order of Segment(), by which the loop below pairs them.
  StandardURLSegment* const out[kSegmentCount] = {
      &aParams.mScheme,   &aParams.mAuthority, &aParams.mUsername, &aParams.mPassword,
      &aParams.mHost,     &aParams.mPath,      &aParams.mFilePath, &aParams.mDirectory,
      &aParams.mBaseName, &aParams.mExtension, &aParams.mQuery,    &aParams.mRef};
  for (int i = 0; i < kSegmentCount; ++i) {
    out[i]->mPosition = Segment(i).mPos;
    out[i]->mLength = Segment(i).mLen;
  }
  aParams.mSupportsFileURL = mAllowsFileAccess;
  aParams.mIsSubstituting = false;
  aParams.mURLType = mKind;
  aParams.mPort = mExplicitPort;
  aParams.mDefaultPort = mSchemeDefaultPort;
}

bool bqStandardURL::InitFromParams(const StandardURLParams& aParams) {
  auto fail = [&]() {
    ResetForFailedRead();
    return false;
  };
  mKind = aParams.mURLType & 3;
  if (mKind == 0) {
    return fail();
  }
  mUrlParser = ParserFor(mKind);
  mExplicitPort = aParams.mPort;
  mSchemeDefaultPort = aParams.mDefaultPort;
  // The length is tested before the text is copied into this object.
  if (aParams.mSpec.Length() > net::prefs::StandardURLMaxLength()) {
    return fail();
  }
  mSpec.AssignString(aParams.mSpec);
  const StandardURLSegment* const in[kSegmentCount] = {
      &aParams.mScheme,   &aParams.mAuthority, &aParams.mUsername, &aParams.mPassword,
      &aParams.mHost,     &aParams.mPath,      &aParams.mFilePath, &aParams.mDirectory,
      &aParams.mBaseName, &aParams.mExtension, &aParams.mQuery,    &aParams.mRef};
  // Entry by entry the partner of the array above; the loop pairs them by index alone.
  URLSegment* const mine[kSegmentCount] = {&mScheme,   &mAuthority, &mUsername, &mPassword,
                                           &mHost,     &mPath,      &mFilepath, &mDirectory,
                                           &mBasename, &mExtension, &mQuery,    &mRef};
  for (int i = 0; i < kSegmentCount; ++i) {
    if (in[i]->mLength == -1) {
      mine[i]->Reset();
      continue;
    }
    // The end is computed in 64 bits, so a large position cannot wrap round to look valid. Lengths
    // below -1 are refused here, whereas ReadFromStream turns them into -1.
    if (in[i]->mLength < -1 ||
        uint64_t(in[i]->mPosition) + uint64_t(in[i]->mLength) > mSpec.Length()) {
      return fail();
    }
    *mine[i] = URLSegment{in[i]->mPosition, in[i]->mLength};
  }
  mAllowsFileAccess = aParams.mSupportsFileURL;
  // The positions were checked against the text in the loop, so these tests can use them to read
  // it.
  if (!SchemeLayoutValid(mSpec, mScheme) || !SegmentLayoutConsistent() || !SegmentsConsistent()) {
    return fail();
  }
  mDisplayHostComputed = false;
  if (net::prefs::ReparseDeserializedURI() && IsParentProcess()) {
    const bqCString spec(mSpec);
    if (BQ_FAILED(SetSpec(spec))) {
      return fail();
    }
  }
  if (BQ_FAILED(ComputeDisplayHost())) {
    return fail();
  }
  return true;
}

namespace halvane::net {
namespace {

// The process's IDN service, taken once at start-up; the label-safety export reads it.
std::atomic<IDNService*> sIDNService{nullptr};
std::atomic<bool> sStaticsInitialized{false};

}  // namespace

void InitStandardURLStatics() {
  // The exchange lets only one caller through, even if two threads start together.
  if (sStaticsInitialized.exchange(true)) {
    return;
  }
  bqIIDNService* service = nullptr;
  // The reference obtained here is held by sIDNService until shutdown. If the lookup fails the
  // pointer stays null, and halvane_net_is_label_safe then keeps labels in ASCII.
  if (BQ_SUCCEEDED(CallGetService(BQ_IDNSERVICE_CONTRACTID, &service))) {
    // The registry's only implementation of the contract.
    sIDNService.store(static_cast<IDNService*>(service), std::memory_order_release);
  }
  EnsureURLParsers();
}

void ShutdownStandardURLStatics() {
  // Taking the pointer out in one step means that it is released once, even if this is called
  // twice.
  if (IDNService* service = sIDNService.exchange(nullptr)) {
    service->Release();
  }
  // Cleared last, so that a later InitStandardURLStatics can set everything up again.
  sStaticsInitialized.store(false);
}

// Returns a plain pointer without adding a reference, so it must not be used after shutdown. The
// acquire load pairs with the release store at start-up and shows the service fully built.
IDNService* SharedIDNService() { return sIDNService.load(std::memory_order_acquire); }

}  // namespace halvane::net

// Asked by the domain-name display conversion (through the seam start-up installs) for every
// label it would show in Unicode. Without the IDN service the label stays in ASCII.
extern "C" bool halvane_net_is_label_safe(const char32_t* aLabel, size_t aLabelLength,
                                          const char32_t* aTLD, size_t aTLDLength) {
  const halvane::net::IDNService* service = halvane::net::SharedIDNService();
  if (!service) {
    return false;
  }
  // A null pointer gives an empty span, whatever length came with it.
  return service->CheckLabelSafety(std::span<const char32_t>(aLabel, aLabel ? aLabelLength : 0),
                                   std::span<const char32_t>(aTLD, aTLD ? aTLDLength : 0));
}

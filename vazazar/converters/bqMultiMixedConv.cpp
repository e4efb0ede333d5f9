/*
 * Splits a multipart response into its parts and plays each part to the final listener as a
 * request of its own. OnStartRequest reads the boundary, OnDataAvailable appends bytes to mInput,
 * and Parse runs a state machine over them that calls StartPart, SendBody and EndPart. Every part
 * gets a bqMultipartPartChannel, which answers for type, length, range and disposition itself and
 * leans on the response's channel for the rest. Bytes that cannot be judged yet stay in mInput for
 * the next chunk. OnStopRequest flushes them, closes an open part and then sends the
 * after-last-part notice.
 */
#include "vazazar/converters/bqMultiMixedConv.h"

#include <string_view>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/mime/ResponseHeaderParsers.h"
#include "vazazar/protocol/http/bqIHttpChannel.h"

namespace halvane::net {

namespace {

// Stands in as the type of a part that names none; StartPart also uses it as the source type when
// it asks the converter service for a listener.
constexpr char kUnknownType[] = "application/x-unknown-content-type";

enum class Header : uint8_t {
  kContentType,
  kContentLength,
  kContentDisposition,
  kSetCookie,
  kContentRange,
  kRange,
  kContentSecurityPolicy,
  kUnknown,
};

// Names must be lower case: StartsWithIgnoreCase folds only the text it is given, and
// ApplyPartHeader compares against these exact spellings. A header absent from this table is
// skipped by Parse, so a new branch in ApplyPartHeader needs an entry here too.
constexpr struct {
  std::string_view mName;
  Header mHeader;
} kHeaders[] = {
    {"content-type", Header::kContentType},
    {"content-length", Header::kContentLength},
    {"content-disposition", Header::kContentDisposition},
    {"set-cookie", Header::kSetCookie},
    {"content-range", Header::kContentRange},
    {"range", Header::kRange},
    {"content-security-policy", Header::kContentSecurityPolicy},
};

bool IsSpace(char aChar) { return aChar == ' ' || aChar == '\t'; }

// Folds ASCII capitals of aText only, so aPrefix has to be lower case already: "Content-Type: a"
// matches "content-type", but no text matches a prefix holding a capital.
bool StartsWithIgnoreCase(std::string_view aText, std::string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    char c = aText[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != aPrefix[i]) return false;
  }
  return true;
}

// Turns each run of white space into one space and drops it at both ends. For " a \r\n b " the
// leading space is ignored because out is still empty, the middle run becomes one pending space
// written before "b", and the last pending space is never written: "a b".
std::string CompressWhitespace(std::string_view aText) {
  std::string out;
  bool pendingSpace = false;
  for (char c : aText) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

bqCString C(std::string_view aText) {
  bqCString s;
  s.AssignChars(aText.data(), aText.size());
  return s;
}

// A signed decimal number at aText[aPos...]; false without digits or on overflow.
bool ReadInt64(std::string_view aText, size_t& aPos, int64_t& aValue) {
  bool negative = false;
  if (aPos < aText.size() && aText[aPos] == '-') {
    negative = true;
    ++aPos;
  }
  size_t start = aPos;
  uint64_t value = 0;
  while (aPos < aText.size() && aText[aPos] >= '0' && aText[aPos] <= '9') {
    value = value * 10 + uint64_t(aText[aPos] - '0');
    if (value > uint64_t(INT64_MAX)) return false;
    ++aPos;
  }
  // On success aPos rests on the first character after the digits. The range parser depends on
  // that to find the "-" between the two numbers.
  if (aPos == start) return false;
  aValue = negative ? -int64_t(value) : int64_t(value);
  return true;
}

// The longest end of aData that begins aPattern.
size_t PartialMatchAtEnd(std::string_view aData, std::string_view aPattern) {
  // aPattern must not be empty, or the subtraction wraps. A whole match is not looked for, since
  // callers get here only after find() has failed. With data "xx\r\n--a" and pattern "\r\n--abc"
  // the search starts at 6, fails, and returns 5.
  size_t longest = std::min(aData.size(), aPattern.size() - 1);
  for (size_t length = longest; length > 0; --length) {
    if (aData.substr(aData.size() - length) == aPattern.substr(0, length)) return length;
  }
  return 0;
}

}  // namespace

// ---- bqMultipartPartChannel ----------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqMultipartPartChannel, bqIChannel, bqIRequest, bqIByteRangeRequest,
                  bqIMultiPartChannel)

bqMultipartPartChannel::bqMultipartPartChannel(bqIChannel* aBase, uint32_t aPartID,
                                               bqIStreamListener* aListener)
    : mBase(aBase), mListener(aListener), mPartID(aPartID) {
  // The part starts with the response's flags and load group but keeps its own copies, so later
  // changes through the part's setters leave the response's values alone. A failed read falls back
  // to no flags or no group.
  if (BQ_FAILED(mBase->GetLoadFlags(&mLoadFlags))) mLoadFlags = 0;
  if (BQ_FAILED(mBase->GetLoadGroup(getter_AddRefs(mLoadGroup)))) mLoadGroup = nullptr;
}

bqresult bqMultipartPartChannel::GetStatus(bqresult* aStatus) {
  // The part's own failure hides the response's status; while the part has none, the response's
  // status shows through.
  if (BQ_FAILED(mStatus)) {
    *aStatus = mStatus;
    return BQ_OK;
  }
  return mBase->GetStatus(aStatus);
}

bqresult bqMultipartPartChannel::Cancel(bqresult aStatus) {
  mStatus = aStatus;  // the response goes on for the other parts
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = RefPtr<bqILoadGroup>(mLoadGroup).forget();
  return BQ_OK;
}

bqresult bqMultipartPartChannel::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  mLoadGroup = aLoadGroup;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetLoadFlags(uint32_t* aFlags) {
  *aFlags = mLoadFlags;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::SetLoadFlags(uint32_t aFlags) {
  mLoadFlags = aFlags;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetCanceledReason(bqACString& aReason) {
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}

bqresult bqMultipartPartChannel::SetCanceledReason(const bqACString& aReason) {
  mCanceledReason.AssignString(aReason);
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetContentType(bqACString& aType) {
  aType.AssignString(mContentType);
  return BQ_OK;
}

// Type and charset are both filled from the one header value, so setting the type can change the
// charset as well.
bqresult bqMultipartPartChannel::SetContentType(const bqACString& aType) {
  bool hadCharset = false;
  ParseContentTypeHeader(aType, mContentType, mContentCharset, &hadCharset);
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetContentCharset(bqACString& aCharset) {
  aCharset.AssignString(mContentCharset);
  return BQ_OK;
}

bqresult bqMultipartPartChannel::SetContentCharset(const bqACString& aCharset) {
  mContentCharset.AssignString(aCharset);
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetContentLength(int64_t* aLength) {
  *aLength = mContentLength;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::SetContentLength(int64_t aLength) {
  mContentLength = aLength;
  return BQ_OK;
}

// Not kept per part: the load info goes to the response's channel and so applies to the whole
// response. A null argument stops the process.
bqresult bqMultipartPartChannel::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  HLV_RELEASE_ASSERT(aLoadInfo, "loadinfo can't be null");
  return mBase->SetLoadInfo(aLoadInfo);
}

bqresult bqMultipartPartChannel::GetIsByteRangeRequest(bool* aResult) {
  *aResult = mIsByteRange;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetStartRange(int64_t* aResult) {
  *aResult = mRangeStart;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetEndRange(int64_t* aResult) {
  *aResult = mRangeEnd;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetBaseChannel(bqIChannel** aChannel) {
  if (!aChannel) return BQ_ERROR_INVALID_ARG;
  *aChannel = RefPtr<bqIChannel>(mBase).forget();
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetPartID(uint32_t* aResult) {
  *aResult = mPartID;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetIsFirstPart(bool* aResult) {
  *aResult = mPartID == 0;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetIsLastPart(bool* aResult) {
  *aResult = mIsLastPart;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetContentDisposition(uint32_t* aDisposition) {
  // The disposition getters answer "not available" instead of an empty value, so callers can tell
  // a part without the header from one with it.
  if (!mHasDisposition) return BQ_ERROR_NOT_AVAILABLE;
  *aDisposition = mContentDisposition;
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetContentDispositionFilename(bqAString& aFilename) {
  if (mDispositionFilename.IsEmpty()) return BQ_ERROR_NOT_AVAILABLE;
  aFilename.AssignString(mDispositionFilename);
  return BQ_OK;
}

bqresult bqMultipartPartChannel::GetContentDispositionHeader(bqACString& aHeader) {
  if (mDispositionHeader.IsEmpty()) return BQ_ERROR_NOT_AVAILABLE;
  aHeader.AssignString(mDispositionHeader);
  return BQ_OK;
}

// Derives the disposition and the file name once, so the getters only hand out stored values. An
// empty header marks the disposition as absent and derives nothing.
void bqMultipartPartChannel::SetDispositionHeader(const bqACString& aHeader) {
  mDispositionHeader.AssignString(aHeader);
  mHasDisposition = !aHeader.IsEmpty();
  if (!mHasDisposition) return;
  mContentDisposition = BQ_GetContentDispositionFromHeader(aHeader, this);
  // A header without a usable file name is no error; the name is emptied, and
  // GetContentDispositionFilename then reports it as not available.
  if (BQ_FAILED(BQ_GetFilenameFromDisposition(mDispositionFilename, aHeader))) {
    mDispositionFilename.Truncate();
  }
}

// Both ends are inclusive, as in the header: "bytes 0-499/1234" arrives here as 0 and 499. Nothing
// is checked here; ApplyPartHeader has already refused negative or reversed ranges.
void bqMultipartPartChannel::SetByteRange(int64_t aStart, int64_t aEnd) {
  mIsByteRange = true;
  mRangeStart = aStart;
  mRangeEnd = aEnd;
}

// ---- bqMultiMixedConv ----------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqMultiMixedConv, bqIStreamConverter, bqIThreadRetargetableStreamListener,
                  bqIStreamListener, bqIRequestObserver)

bqresult bqMultiMixedConv::Create(const bqIID& aIID, void** aResult) {
  // The RefPtr holds the converter during QueryInterface and lets go on return, so when the
  // interface is not supported the object is freed here.
  RefPtr<bqMultiMixedConv> converter = new bqMultiMixedConv();
  return converter->QueryInterface(aIID, aResult);
}

// Must run before the first part begins, because StartPart calls the stored listener without a
// null check. The two type names are not looked at.
bqresult bqMultiMixedConv::AsyncConvertData(const char*, const char*, bqIStreamListener* aListener,
                                            bqISupports*) {
  mFinalListener = aListener;
  return BQ_OK;
}

// Takes what the parts need from the response: the channel, its disposition and policy headers,
// and the boundary. No listener is started here; that waits for StartPart, or for OnStopRequest
// when the response fails before any part.
bqresult bqMultiMixedConv::OnStartRequest(bqIRequest* aRequest) {
  mSent = 0;
  bqCOMPtr<bqIChannel> root;
  BQ_TRY(CallQueryInterface(aRequest, getter_AddRefs(root)));
  mRoot = root.get();
  bqCString contentType;
  bqCOMPtr<bqIHttpChannel> http;
  if (BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(http)))) {
    // Over HTTP the raw header is read and its absence ends the conversion, since there would be
    // no boundary to split at. Missing disposition or policy headers merely leave empty strings,
    // which later code takes as "none".
    BQ_TRY(http->GetResponseHeader(C("content-type"), contentType));
    if (BQ_FAILED(http->GetResponseHeader(C("content-disposition"), mRootDisposition))) {
      mRootDisposition.Truncate();
    }
    if (BQ_FAILED(http->GetResponseHeader(C("content-security-policy"), mRootPolicy))) {
      mRootPolicy.Truncate();
    }
  } else if (BQ_FAILED(mRoot->GetContentType(contentType))) {
    return BQ_ERROR_FAILURE;
  }
  // Only the first parameter is looked at: "; boundary=" value.
  std::string_view type(contentType.Data(), contentType.Length());
  size_t pos = type.find(';');
  if (pos == std::string_view::npos) return BQ_ERROR_CORRUPTED_CONTENT;
  ++pos;
  while (pos < type.size() && IsSpace(type[pos])) ++pos;
  if (type.substr(pos, 8) != "boundary") return BQ_ERROR_CORRUPTED_CONTENT;
  pos += 8;
  while (pos < type.size() && IsSpace(type[pos])) ++pos;
  if (pos >= type.size() || type[pos] != '=') return BQ_ERROR_CORRUPTED_CONTENT;
  ++pos;
  while (pos < type.size() && IsSpace(type[pos])) ++pos;
  // Without a second ";" find() gives npos, and npos - pos is still a huge count that substr cuts
  // to the end of the text. For `multipart/byteranges; boundary="abc"; x=1` the view is `"abc"`,
  // and the loops below strip it to abc.
  std::string_view boundary = type.substr(pos, type.find(';', pos) - pos);
  while (!boundary.empty() && (boundary.front() == ' ' || boundary.front() == '"')) {
    boundary.remove_prefix(1);
  }
  while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '"')) {
    boundary.remove_suffix(1);
  }
  // An empty boundary would match at every position, so Parse could never tell body from
  // delimiter.
  if (boundary.empty()) return BQ_ERROR_CORRUPTED_CONTENT;
  // Copies the text, because the view points into contentType, which dies with this call.
  mPlainBoundary.assign(boundary);
  return BQ_OK;
}

bqresult bqMultiMixedConv::OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                                           uint32_t aCount) {
  // Parse calls listeners while its views point into mInput. A nested call would resize that
  // buffer under them, so it is refused.
  if (mInOnDataAvailable) return BQ_ERROR_UNEXPECTED;
  mInOnDataAvailable = true;
  size_t old = mInput.size();
  mInput.resize(old + aCount);
  uint32_t total = 0;
  bqresult rv = BQ_OK;
  while (total < aCount) {
    uint32_t read = 0;
    rv = aStream->Read(mInput.data() + old + total, aCount - total, &read);
    if (BQ_FAILED(rv) || !read) break;
    total += read;
  }
  // Gives back the room that a short or failed read left unused; otherwise Parse would take the
  // filler bytes for content.
  mInput.resize(old + total);
  if (BQ_SUCCEEDED(rv)) rv = Parse(false);
  // Every path after the flag is set must come through here. An early return would leave it set
  // and make each later call fail.
  mInOnDataAvailable = false;
  return rv;
}

// Runs the states over mInput until one needs more bytes or a step fails. A state sets progress
// after consuming a line or changing state; leaving it false means "wait for the next chunk", with
// pos at the first byte still needed. aFinal says no more data will come, so body bytes are no
// longer held back.
bqresult bqMultiMixedConv::Parse(bool aFinal) {
  std::string_view input(mInput);
  size_t pos = 0;
  bqresult rv = BQ_OK;
  bool progress = true;
  while (progress && BQ_SUCCEEDED(rv)) {
    progress = false;
    switch (mState) {
      case State::kPreamble: {
        // The first delimiter decides the form every later one must have.
        const std::string dashed = "--" + mPlainBoundary;
        size_t withDashes = input.find(dashed, pos);
        size_t plain = input.find(mPlainBoundary, pos);
        // For boundary abc, "--abc" at 4 is found there with dashes and at 6 without, so the
        // dashed form wins. If the header already gave "--abc", the body's "--abc" holds no
        // "----abc" and the plain form is taken. Either way mBoundary is the exact text sought
        // from then on.
        if (withDashes != std::string_view::npos && withDashes <= plain) {
          mBoundary = dashed;
          pos = withDashes + dashed.size();
        } else if (plain != std::string_view::npos) {
          mBoundary = mPlainBoundary;
          pos = plain + mPlainBoundary.size();
        } else {
          // Text ahead of the first delimiter is thrown away, except a tail that may begin the
          // dashed form.
          pos = input.size() - PartialMatchAtEnd(input.substr(pos), dashed);
          break;
        }
        mState = State::kAfterBoundary;
        progress = true;
        break;
      }
      case State::kAfterBoundary:
        if (pos >= input.size()) break;
        if (input[pos] == '\r') {
          // A CR at the end of the data is left unread, so that it is checked together with its LF
          // when the next chunk comes.
          if (pos + 1 >= input.size()) break;
          if (input[pos + 1] != '\n') return BQ_ERROR_CORRUPTED_CONTENT;
          ++pos;
        } else if (input[pos] != '\n') {
          return BQ_ERROR_CORRUPTED_CONTENT;
        }
        ++pos;
        // The fields collected from the last part's headers are cleared before new ones are read,
        // so nothing carries over to a part that omits them. UINT64_MAX means that no length was
        // declared.
        mPartType.clear();
        mPartDisposition.clear();
        mPartLength = UINT64_MAX;
        mPartIsByteRange = false;
        mState = State::kHeaders;
        progress = true;
        break;
      case State::kHeaders: {
        size_t newline = input.find('\n', pos);
        // An incomplete header line stays in mInput and is read again from its start once more
        // data has come.
        if (newline == std::string_view::npos) break;
        std::string_view line = input.substr(pos, newline - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = newline + 1;
        progress = true;
        // The blank line ends the headers, and only now is everything known that the part's
        // channel must answer in OnStartRequest. If StartPart fails, rv ends the loop.
        if (line.empty()) {
          rv = StartPart();
          mState = State::kBody;
          break;
        }
        size_t colon = line.find(':');
        std::string_view name;
        for (const auto& known : kHeaders) {
          if (!StartsWithIgnoreCase(line, known.mName)) continue;
          // A known name may be followed by nothing but white space before its colon.
          size_t end = known.mName.size();
          while (end < line.size() && IsSpace(line[end])) ++end;
          // "Content-Type : a" passes, while "Content-Types: a" ends the whole conversion as
          // corrupted.
          if (end >= line.size() || line[end] != ':') return BQ_ERROR_CORRUPTED_CONTENT;
          // Uses the table's lower-case spelling, not the sender's, because ApplyPartHeader
          // compares exactly.
          name = known.mName;
          break;
        }
        if (colon == std::string_view::npos || name.empty()) break;  // unknown: skipped
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
        rv = ApplyPartHeader(name, value);
        break;
      }
      case State::kBody: {
        size_t delimiter = input.find(mBoundary, pos);
        if (delimiter == std::string_view::npos) {
          // Hold back what may begin a delimiter; the line break before it belongs to it.
          std::string_view rest = input.substr(pos);
          // The three patterns cover a delimiter after CRLF, after a bare LF, and with no line
          // break before it; the longest match must win or part of the line break would leak into
          // the body. With boundary "--abc" and rest "hello\r\n--a" they give 5, 4 and 3, so
          // "hello" is sent and 5 bytes wait.
          size_t keep = aFinal ? 0 : PartialMatchAtEnd(rest, "\r\n" + mBoundary);
          if (!aFinal) keep = std::max(keep, PartialMatchAtEnd(rest, "\n" + mBoundary));
          if (!aFinal) keep = std::max(keep, PartialMatchAtEnd(rest, mBoundary));
          rv = SendBody(rest.substr(0, rest.size() - keep));
          pos = input.size() - keep;
          break;
        }
        size_t bodyEnd = delimiter;
        // The line break before a delimiter is not body: in "hello\r\n--abc" the delimiter is at 7
        // and the body ends at 5. Comparing with pos keeps an empty body from reaching back into
        // the line break that ended the headers.
        if (bodyEnd >= pos + 2 && input.substr(bodyEnd - 2, 2) == "\r\n") {
          bodyEnd -= 2;
        } else if (bodyEnd >= pos + 1 && input[bodyEnd - 1] == '\n') {
          bodyEnd -= 1;
        }
        rv = SendBody(input.substr(pos, bodyEnd - pos));
        pos = delimiter + mBoundary.size();
        mState = State::kAfterDelimiter;
        progress = true;
        break;
      }
      case State::kAfterDelimiter:
        if (pos >= input.size()) break;
        if (input[pos] == '\n' || input[pos] == '\r') {
          // Waits with the part still open, so if the response stops right here OnStopRequest can
          // still mark this part as the last.
          if (input[pos] == '\r' && pos + 1 >= input.size()) break;
          // Another part follows. pos stays on the line break, because kAfterBoundary insists on
          // reading one.
          rv = EndPart(BQ_OK);
          mState = State::kAfterBoundary;  // which reads the line break
          progress = true;
          break;
        }
        if (input[pos] != '-') return BQ_ERROR_CORRUPTED_CONTENT;
        if (pos + 1 >= input.size()) break;
        if (input[pos + 1] != '-') return BQ_ERROR_CORRUPTED_CONTENT;
        pos += 2;
        // Has to come before EndPart, which clears mPart and lets the listener ask about the last
        // part during its OnStopRequest.
        if (mPart) mPart->SetIsLastPart();
        rv = EndPart(BQ_OK);
        mState = State::kEpilogue;
        progress = true;
        break;
      case State::kEpilogue:
        // Whatever follows the closing delimiter is dropped, in this chunk and in later ones.
        pos = input.size();
        break;
    }
  }
  // Removes what was consumed and keeps the undecided tail for the next call. The views into
  // mInput are dead from here on.
  mInput.erase(0, pos);
  return rv;
}

// Stores one known header in the fields that StartPart reads later. aName must be a spelling from
// kHeaders. An error returned here ends the conversion, not just the part.
bqresult bqMultiMixedConv::ApplyPartHeader(std::string_view aName, std::string_view aValue) {
  if (aName == "content-type") {
    mPartType = CompressWhitespace(aValue);
  } else if (aName == "content-length") {
    size_t pos = 0;
    int64_t length = 0;
    if (!ReadInt64(aValue, pos, length) || length < 0) return BQ_ERROR_CORRUPTED_CONTENT;
    mPartLength = uint64_t(length);
  } else if (aName == "content-disposition") {
    mPartDisposition = CompressWhitespace(aValue);
  } else if (aName == "set-cookie") {
    // Cookies are never set from inside a part.
  } else if (aName == "content-security-policy") {
    bqCOMPtr<bqIHttpChannel> http;
    if (BQ_SUCCEEDED(CallQueryInterface(mRoot.get(), getter_AddRefs(http)))) {
      // The response's own policy stays in force; the part's is added to it.
      std::string policy = CompressWhitespace(aValue);
      // Each part's policy is joined to the one read in OnStartRequest, not to the previous part's
      // result: with "a" on the response, parts bringing "b" and "c" give "a;b" and then "a;c".
      if (!mRootPolicy.IsEmpty()) {
        policy = std::string(mRootPolicy.Data(), mRootPolicy.Length()) + ";" + policy;
      }
      if (BQ_FAILED(http->SetResponseHeader(C("Content-Security-Policy"), C(policy), false))) {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
    }
  } else if (aName == "content-range" || aName == "range") {
    // The size test guards the look at index 5. White space must follow the unit, so "bytes 0-9"
    // passes and "bytes=0-9" does not.
    if (!aValue.starts_with("bytes") || aValue.size() < 6 || !IsSpace(aValue[5])) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
    size_t pos = 5;
    while (pos < aValue.size() && IsSpace(aValue[pos])) ++pos;
    if (pos < aValue.size() && aValue[pos] == '*') {
      mRangeStart = mRangeEnd = 0;
    } else {
      if (!ReadInt64(aValue, pos, mRangeStart) || pos >= aValue.size() || aValue[pos] != '-') {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
      ++pos;
      if (!ReadInt64(aValue, pos, mRangeEnd) || mRangeStart < 0 || mRangeEnd < 0 ||
          mRangeEnd < mRangeStart) {
        return BQ_ERROR_CORRUPTED_CONTENT;
      }
    }
    mPartIsByteRange = true;
    // Fills in a length only when none was declared: "bytes 0-499/1234" gives 499 - 0 + 1 = 500. A
    // Content-Length wins in either order, since its branch assigns without looking.
    if (mPartLength == UINT64_MAX) mPartLength = uint64_t(mRangeEnd - mRangeStart + 1);
  }
  return BQ_OK;
}

// Builds the part's channel from the collected headers, then starts its listener. Type, length,
// range and disposition are set first, as the listener may ask for them in OnStartRequest.
bqresult bqMultiMixedConv::StartPart() {
  RefPtr<bqIStreamListener> listener = mFinalListener;
  if (mPartType.empty()) {
    mPartType = kUnknownType;
    bqCOMPtr<bqIStreamConverterService> service;
    RefPtr<bqIStreamListener> sniffer;
    if (BQ_SUCCEEDED(
            CallGetService(BQ_STREAMCONVERTERSERVICE_CONTRACTID, getter_AddRefs(service))) &&
        BQ_SUCCEEDED(service->AsyncConvertData(kUnknownType, "*/*", mFinalListener.get(), nullptr,
                                               getter_AddRefs(sniffer)))) {
      listener = sniffer;
    }
  }
  RefPtr<bqMultipartPartChannel> part =
      new bqMultipartPartChannel(mRoot.get(), mNextPartID++, listener.get());
  if (mPartIsByteRange) part->SetByteRange(mRangeStart, mRangeEnd);
  // Offsets and the length limit count within one part, so they begin again at zero.
  mSent = 0;
  mPart = part;
  (void)part->SetContentType(C(mPartType));  // always succeeds
  (void)part->SetContentLength(mPartLength == UINT64_MAX ? -1 : int64_t(mPartLength));  // ditto
  // A disposition on the response itself overrules the part's own header.
  part->SetDispositionHeader(mRootDisposition.IsEmpty() ? C(mPartDisposition) : mRootDisposition);
  uint32_t flags = 0;
  (void)part->GetLoadFlags(&flags);                               // a plain field
  (void)part->SetLoadFlags(flags | bqBaseChannel::LOAD_REPLACE);  // ditto
  RefPtr<bqILoadGroup> group;
  (void)part->GetLoadGroup(getter_AddRefs(group));  // a plain field
  // The part joins the group before its start and leaves it after its stop in EndPart, so the
  // group knows it for as long as the listener is at work on it.
  if (group) BQ_TRY(group->AddRequest(static_cast<bqIChannel*>(part.get()), nullptr));
  // Set before the call, so that even when the listener fails its start, OnStopRequest does not
  // start the final listener again for the response.
  mRequestListenerNotified = true;
  return listener->OnStartRequest(static_cast<bqIChannel*>(part.get()));
}

bqresult bqMultiMixedConv::SendBody(std::string_view aBytes) {
  if (aBytes.empty()) return BQ_OK;
  if (!mPart) return BQ_ERROR_FAILURE;
  uint64_t length = aBytes.size();
  // Bytes beyond the part's declared length are dropped.
  if (mPartLength != UINT64_MAX && mSent + length > mPartLength) {
    length = mPartLength > mSent ? mPartLength - mSent : 0;
  }
  if (!length) return BQ_OK;
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(stream), aBytes.data(), length,
                               bqAssignmentType::Depend));
  // Takes the offset before mSent moves on: the listener expects the position of this piece's
  // first byte within the part.
  uint64_t offset = mSent;
  mSent += length;
  return mPart->Listener()->OnDataAvailable(static_cast<bqIChannel*>(mPart.get()), stream, offset,
                                            uint32_t(length));
}

// Stops the open part's listener and takes the part out of the load group. With no part open it
// does nothing.
bqresult bqMultiMixedConv::EndPart(bqresult aStatus) {
  if (!mPart) return BQ_OK;
  // mPart is emptied before the listener runs, so a call that comes back here during its stop
  // finds no part and cannot stop it twice.
  RefPtr<bqMultipartPartChannel> part = std::move(mPart);
  mPart = nullptr;
  RefPtr<bqIStreamListener> listener = part->TakeListener();
  // The listener's result is kept until after the group has let the part go, so a failing listener
  // cannot leave the part behind in it.
  bqresult rv = listener->OnStopRequest(static_cast<bqIChannel*>(part.get()), aStatus);
  RefPtr<bqILoadGroup> group;
  (void)part->GetLoadGroup(getter_AddRefs(group));  // a plain field
  if (group) {
    // The part's own stop already reported its status; the group only forgets it.
    (void)group->RemoveRequest(static_cast<bqIChannel*>(part.get()), nullptr, aStatus);
  }
  return rv;
}

bqresult bqMultiMixedConv::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  bqresult status = aStatus;
  // The response ended inside a body. What was held back as a possible delimiter is body after
  // all: for "ab\r\n" the last two bytes are sent now. A failure there becomes the part's status
  // only if the response itself had succeeded.
  if (mState == State::kBody && mPart) {
    mPart->SetIsLastPart();
    bqresult rv = Parse(true);
    if (BQ_FAILED(rv) && BQ_SUCCEEDED(status)) status = rv;
    (void)EndPart(status);  // the response's own stop comes next
  } else if (mPart) {
    // Here the delimiter was complete but what follows it was not, so the body has been sent
    // already and the part only needs its stop.
    mPart->SetIsLastPart();
    (void)EndPart(status);  // the response's own stop comes next
  } else if (BQ_FAILED(status) && !mRequestListenerNotified && mFinalListener) {
    (void)mFinalListener->OnStartRequest(aRequest);         // the stop below carries the failure
    (void)mFinalListener->OnStopRequest(aRequest, status);  // nothing follows it
  }
  // Comes after the last part's stop, and only for a final listener that offers this interface.
  // The status includes a failure met while flushing the body.
  bqCOMPtr<bqIMultiPartChannelListener> partsListener;
  if (mFinalListener &&
      BQ_SUCCEEDED(CallQueryInterface(mFinalListener.get(), getter_AddRefs(partsListener)))) {
    (void)partsListener->OnAfterLastPart(status);  // a notice; the response is over either way
  }
  return BQ_OK;
}

}  // namespace halvane::net

/*
 * Holds the start of a body until its type is decided, then starts the listener behind it and
 * plays the bytes back. OnDataAvailable fills the buffer; data beyond its room, or OnStopRequest,
 * triggers DetermineType and then DeliverSniffedStart, which releases the buffer. DetermineType
 * tries fixed prefixes, the request hooks, HTML tags, sometimes the URI, and at last a
 * text-or-binary scan; the first answer wins. An empty mContentType means undecided, and a null
 * mBuffer means no bytes are held. GetMIMETypeFromContent runs the same decision on a caller's
 * bytes without needing a listener.
 */
#include "vazazar/converters/bqUnknownContentSniffer.h"

#include <string.h>

#include <string_view>

#include "kelcom/streams/bqStringInputStream.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/converters/ConverterNeighbours.h"
#include "vazazar/protocol/http/bqIHttpChannel.h"

namespace halvane::net {

namespace {

using MutexAutoLock = halvane::detail::MutexAutoLock;

// Collects what the content decoders make of the sniff buffer.
class DecodedDataCollector final : public bqIStreamListener {
 public:
  BQ_DECL_ISUPPORTS
  explicit DecodedDataCollector(bqCString* aData, halvane::detail::MutexImpl* aMutex)
      : mData(aData), mMutex(aMutex) {}
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_OK; }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                           uint32_t aCount) override {
    // The bytes are gathered in a private copy so that the mutex is not held during Read. A failed
    // Read returns before the copy is stored, leaving mData as it was.
    bqCString copy;
    {
      MutexAutoLock lock(*mMutex);
      copy.AssignString(*mData);
    }
    char buffer[4096];
    while (aCount) {
      uint32_t read = 0;
      BQ_TRY(aStream->Read(buffer, aCount < sizeof(buffer) ? aCount : sizeof(buffer), &read));
      if (!read) break;
      copy.AppendChars(buffer, read);
      aCount -= read;
    }
    MutexAutoLock lock(*mMutex);
    mData->AssignString(copy);
    return BQ_OK;
  }

 private:
  ~DecodedDataCollector() = default;
  // Both pointers are borrowed from the sniffer, so the collector must not receive data once the
  // sniffer is gone.
  bqCString* mData;
  halvane::detail::MutexImpl* mMutex;
};

BQ_IMPL_ISUPPORTS(DecodedDataCollector, bqIStreamListener, bqIRequestObserver)

bool StartsWith(const std::vector<uint8_t>& aData, std::string_view aPrefix) {
  // Data shorter than the prefix is no match, and testing the size first keeps memcmp inside the
  // data.
  return aData.size() >= aPrefix.size() &&
         memcmp(aData.data(), aPrefix.data(), aPrefix.size()) == 0;
}

// The rest after "<" begins with aTag in any case and a space or ">" follows.
bool TagMatches(const uint8_t* aRest, size_t aLength, std::string_view aTag) {
  // One byte beyond the tag is needed for the closing test. For the tag "a", both "a href" and
  // "A>" match, but "abbr>" does not, nor does a lone "a" at the end of the data.
  if (aLength < aTag.size() + 1) return false;
  for (size_t i = 0; i < aTag.size(); ++i) {
    uint8_t c = aRest[i];
    if (c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
    uint8_t t = uint8_t(aTag[i]);
    if (t >= 'A' && t <= 'Z') t = uint8_t(t + 32);
    if (c != t) return false;
  }
  uint8_t after = aRest[aTag.size()];
  return after == ' ' || after == '>';
}

}  // namespace

bqresult bqUnknownContentSniffer::QueryInterface(const bqIID& aIID, void** aResult) {
  // Both bases derive from bqISupports, so each cast must pick the subobject that the requested
  // interface lives in. bqISupports itself is answered through bqIStreamConverter, which gives the
  // object one stable identity pointer.
  void* found = nullptr;
  if (aIID.Equals(bqIStreamConverter::kIID) ||
      aIID.Equals(bqIThreadRetargetableStreamListener::kIID) ||
      aIID.Equals(bqIStreamListener::kIID) || aIID.Equals(bqIRequestObserver::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    found = static_cast<bqIStreamConverter*>(this);
  } else if (aIID.Equals(bqIContentSniffer::kIID)) {
    found = static_cast<bqIContentSniffer*>(this);
  }
  *aResult = found;
  if (!found) return BQ_NOINTERFACE;
  AddRef();
  return BQ_OK;
}

BQ_IMPL_ADDREF(bqUnknownContentSniffer)
BQ_IMPL_RELEASE(bqUnknownContentSniffer)

bqresult bqUnknownContentSniffer::Create(const bqIID& aIID, void** aResult) {
  // The RefPtr keeps the object alive across QueryInterface; if the interface is refused, dropping
  // that reference frees it.
  RefPtr<bqUnknownContentSniffer> sniffer = new bqUnknownContentSniffer();
  return sniffer->QueryInterface(aIID, aResult);
}

bqresult bqBinaryContentDetector::Create(const bqIID& aIID, void** aResult) {
  RefPtr<bqBinaryContentDetector> detector = new bqBinaryContentDetector();
  return detector->QueryInterface(aIID, aResult);
}

// Hands out a strong reference taken under the lock, so the caller can use the listener after
// unlocking even if mListener is replaced or cleared meanwhile.
RefPtr<bqIStreamListener> bqUnknownContentSniffer::NextListener() {
  MutexAutoLock lock(mMutex);
  return mListener;
}

bool bqUnknownContentSniffer::HasType() {
  MutexAutoLock lock(mMutex);
  return !mContentType.IsEmpty();
}

void bqUnknownContentSniffer::SetType(const char* aType) {
  MutexAutoLock lock(mMutex);
  mContentType.AssignChars(aType);
}

bqresult bqUnknownContentSniffer::AsyncConvertData(const char*, const char*,
                                                   bqIStreamListener* aListener, bqISupports*) {
  // Declared outside the locked scope so that the old listener is released after the mutex is; its
  // destructor could otherwise run with the lock held.
  RefPtr<bqIStreamListener> previous;
  {
    MutexAutoLock lock(mMutex);
    previous = mListener;
    mListener = aListener;
  }
  // A null listener is stored as well, so a failed call also drops the earlier one.
  return aListener ? BQ_OK : BQ_ERROR_FAILURE;
}

// The start is not passed on here, because the listener must see the decided type on the channel;
// DeliverSniffedStart sends it later.
bqresult bqUnknownContentSniffer::OnStartRequest(bqIRequest*) {
  if (!NextListener()) return BQ_ERROR_FAILURE;
  if (!mBuffer) {
    mOwnBuffer.assign(kMaxBytes, 0);
    mBuffer = mOwnBuffer.data();
    mBufferLength = 0;
  }
  return BQ_OK;
}

bqresult bqUnknownContentSniffer::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream,
                                                  uint64_t aOffset, uint32_t aCount) {
  if (!NextListener()) return BQ_ERROR_FAILURE;
  if (!HasType()) {
    if (!mBuffer) return BQ_ERROR_OUT_OF_MEMORY;
    // With chunks of 300 and 400 bytes, the first is held whole. The second finds room for 212,
    // which triggers the decision; the listener then gets the 512 held bytes at offset 0 and the
    // remaining 188 at offset 512.
    uint32_t room = kMaxBytes - mBufferLength;
    uint32_t wanted = aCount < room ? aCount : room;
    uint32_t read = 0;
    // Read may return fewer bytes than asked for, so it is repeated until the wanted part is in or
    // the stream has no more.
    while (read < wanted) {
      uint32_t got = 0;
      BQ_TRY(aStream->Read(reinterpret_cast<char*>(mOwnBuffer.data()) + mBufferLength + read,
                           wanted - read, &got));
      if (!got) break;
      read += got;
    }
    mBufferLength += read;
    // A body that fills the buffer exactly still waits here. The next chunk then finds no room and
    // forces the decision, or OnStopRequest does.
    if (read == aCount) return BQ_OK;  // the bytes wait in the buffer
    DetermineType(aRequest);
    BQ_TRY(DeliverSniffedStart(aRequest));
    // The rest of this chunk follows the bytes of it that went into the buffer.
    aCount -= read;
    aOffset += read;
  }
  if (!aCount) return BQ_OK;
  // Fetched again because DeliverSniffedStart may have put a converting listener in mListener, and
  // the rest of the body must take the same path as the replayed bytes.
  RefPtr<bqIStreamListener> listener = NextListener();
  if (!listener) return BQ_ERROR_FAILURE;
  return listener->OnDataAvailable(aRequest, aStream, aOffset, aCount);
}

bqresult bqUnknownContentSniffer::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  if (!NextListener()) return BQ_ERROR_FAILURE;
  bqresult status = aStatus;
  // Bodies that never overflowed the buffer, empty ones included, are typed here, so the listener
  // gets its start and the held bytes before its stop. A failed delivery replaces the incoming
  // status.
  if (!HasType()) {
    DetermineType(aRequest);
    bqresult rv = DeliverSniffedStart(aRequest);
    if (BQ_FAILED(rv)) status = rv;
  }
  // The listener is moved out before its last call, which ends the sniffer's hold on it; callbacks
  // after the stop then fail at the listener check.
  RefPtr<bqIStreamListener> listener;
  {
    MutexAutoLock lock(mMutex);
    listener = std::move(mListener);
    mListener = nullptr;
  }
  return listener->OnStopRequest(aRequest, status);
}

bqresult bqUnknownContentSniffer::OnDataFinished(bqresult aStatus) {
  bqCOMPtr<bqIThreadRetargetableStreamListener> retargetable;
  RefPtr<bqIStreamListener> listener = NextListener();
  // A missing listener, or one without the retargetable interface, has nothing to be told, so that
  // counts as success.
  if (!listener || BQ_FAILED(CallQueryInterface(listener.get(), getter_AddRefs(retargetable)))) {
    return BQ_OK;
  }
  return retargetable->OnDataFinished(aStatus);
}

bqresult bqUnknownContentSniffer::DeliverSniffedStart(bqIRequest* aRequest) {
  RefPtr<bqIStreamListener> listener;
  bqCString type;
  {
    MutexAutoLock lock(mMutex);
    listener = mListener;
    type.AssignString(mContentType);
  }
  if (!listener) return BQ_ERROR_FAILURE;
  bqCOMPtr<bqIChannel> channel;
  // The type goes onto the channel before OnStartRequest, since the listener may read it there. A
  // request that is no channel skips this step and is still started.
  if (!type.IsEmpty() && aRequest &&
      BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(channel)))) {
    bqresult rv = channel->SetContentType(type);
    if (BQ_FAILED(rv)) {
      (void)aRequest->Cancel(rv);                // the failure itself is what the caller hears
      (void)listener->OnStartRequest(aRequest);  // the listener learns of it at its stop
      return rv;
    }
  }
  // A failure from here on skips the replay but still reaches the buffer release at the end, and
  // is returned to the caller.
  bqresult rv = listener->OnStartRequest(aRequest);
  if (BQ_SUCCEEDED(rv)) {
    RefPtr<bqIStreamListener> converted;
    // When a conversion applies, the converted listener replaces the plain one for both the replay
    // and later chunks. A failed or empty result leaves the plain listener in place.
    if (BQ_SUCCEEDED(GetConverterHooks().applyContentConversions(aRequest, listener.get(),
                                                                 getter_AddRefs(converted))) &&
        converted) {
      MutexAutoLock lock(mMutex);
      mListener = converted;
      listener = converted;
    }
  }
  if (BQ_SUCCEEDED(rv) && !mBuffer) rv = BQ_ERROR_OUT_OF_MEMORY;
  // The listener may have cancelled the request during its start, so a failed request status
  // suppresses the replay. If the status cannot be read, the replay goes ahead.
  if (BQ_SUCCEEDED(rv) && aRequest) {
    bqresult status = BQ_OK;
    rv = BQ_FAILED(aRequest->GetStatus(&status)) ? BQ_OK : status;
  }
  if (BQ_SUCCEEDED(rv) && mBufferLength) {
    bqCOMPtr<bqIInputStream> held;
    // The stream gets its own copy because the buffer is released just below, while the listener
    // may still hold the stream.
    rv = BQ_NewByteInputStream(getter_AddRefs(held), reinterpret_cast<const char*>(mBuffer),
                               mBufferLength, bqAssignmentType::Copy);
    if (BQ_SUCCEEDED(rv)) rv = listener->OnDataAvailable(aRequest, held, 0, mBufferLength);
  }
  mOwnBuffer.clear();
  mOwnBuffer.shrink_to_fit();
  mBuffer = nullptr;
  mBufferLength = 0;
  return rv;
}

std::vector<uint8_t> bqUnknownContentSniffer::TestData() {
  MutexAutoLock lock(mMutex);
  if (!mDecodedData.IsEmpty()) {
    // A few coded bytes can expand to far more than 512, so the decoded data is capped to the same
    // window as raw data.
    uint32_t length = mDecodedData.Length() < kMaxBytes ? mDecodedData.Length() : kMaxBytes;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(mDecodedData.Data());
    return std::vector<uint8_t>(data, data + length);
  }
  uint32_t length = mBufferLength < kMaxBytes ? mBufferLength : kMaxBytes;
  return mBuffer ? std::vector<uint8_t>(mBuffer, mBuffer + length) : std::vector<uint8_t>();
}

bqresult bqUnknownContentSniffer::DecodeSniffBuffer(bqIRequest* aRequest, const uint8_t* aData,
                                                    uint32_t aLength) {
  {
    MutexAutoLock lock(mMutex);
    // Leftovers from an earlier decoding would otherwise take precedence in TestData.
    mDecodedData.Truncate();
  }
  RefPtr<DecodedDataCollector> collector = new DecodedDataCollector(&mDecodedData, &mMutex);
  RefPtr<bqIStreamListener> decoder;
  BQ_TRY(GetConverterHooks().applyContentConversions(aRequest, collector.get(),
                                                     getter_AddRefs(decoder)));
  // No decoder means there is nothing to undo; mDecodedData stays empty and TestData falls back to
  // the raw bytes.
  if (!decoder) return BQ_OK;
  BQ_TRY(decoder->OnStartRequest(aRequest));
  if (aLength) {
    bqCOMPtr<bqIInputStream> stream;
    if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(stream),
                                        reinterpret_cast<const char*>(aData), aLength,
                                        bqAssignmentType::Copy))) {
      return BQ_ERROR_FAILURE;
    }
    BQ_TRY(decoder->OnDataAvailable(aRequest, stream, 0, aLength));
  }
  return decoder->OnStopRequest(aRequest, BQ_OK);
}

void bqUnknownContentSniffer::DetermineType(bqIRequest* aRequest) {
  if (HasType()) return;
  // With sniffing switched off for the request, the answer is limited to plain text or binary; no
  // prefix, tag or URI is consulted.
  if (GetConverterHooks().skipContentSniffing(aRequest)) {
    SniffTextOrBinary();
    return;
  }
  bqCOMPtr<bqIChannel> channel;
  bool isChannel = aRequest && BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(channel)));
  if (isChannel && mBuffer) {
    // A failed decoding is no error: the raw bytes are sniffed instead.
    if (BQ_FAILED(DecodeSniffBuffer(aRequest, mBuffer, mBufferLength))) {
      MutexAutoLock lock(mMutex);
      mDecodedData.Truncate();
    }
  }
  std::vector<uint8_t> data = TestData();
  static const struct {
    std::string_view mPattern;
    const char* mType;  // null: the row's function decides
    bool mXml;
  } kMagic[] = {
      {"%PDF-", "application/pdf", false},
      {"%!PS-Adobe-", "application/postscript", false},
      {"From", "text/plain", false},
      {">From", "text/plain", false},
      {"#!", nullptr, false},
      {"<?xml", nullptr, true},
  };
  // The first matching row ends the search, and a match must start at the very first byte. "#!"
  // goes to the text-or-binary scan, so a script containing a zero byte becomes
  // "application/octet-stream".
  for (const auto& row : kMagic) {
    if (!StartsWith(data, row.mPattern)) continue;
    if (row.mType) {
      SetType(row.mType);
    } else if (row.mXml) {
      // With the extension preference on, a type found from the URI beats the generic "text/xml".
      if (!StaticPrefMirrors::network_sniff_use_extension() || !SniffTypeFromURI(aRequest)) {
        SetType("text/xml");
      }
    } else {
      SniffTextOrBinary();
    }
    return;
  }
  bqCString byCategory;
  GetRequestHooks().sniffContent(aRequest, data.data(), uint32_t(data.size()), byCategory);
  if (!byCategory.IsEmpty()) {
    MutexAutoLock lock(mMutex);
    mContentType.AssignString(byCategory);
    return;
  }
  // Tags are tried before the URI, so a recognised tag outranks the file extension.
  if (SniffHTML()) return;
  bool byExtension = StaticPrefMirrors::network_sniff_use_extension();
  bqCOMPtr<bqIURI> uri;
  bool isFile = false;
  if (!byExtension && isChannel &&
      BQ_SUCCEEDED(BQ_GetFinalChannelURI(channel, getter_AddRefs(uri))) && uri &&
      BQ_FAILED(uri->SchemeIs("file", &isFile))) {
    // A failed scheme query counts as not being a file. The extension is used for "file" URIs even
    // when the preference is off.
    isFile = false;
  }
  if ((byExtension || isFile) && SniffTypeFromURI(aRequest)) return;
  SniffTextOrBinary();
}

bool bqUnknownContentSniffer::SniffHTML() {
  std::vector<uint8_t> data = TestData();
  size_t pos = 0;
  while (pos < data.size() &&
         (data[pos] == '\t' || data[pos] == '\n' || data[pos] == '\r' || data[pos] == ' ')) {
    ++pos;
  }
  if (pos >= data.size() || data[pos] != '<') return false;
  const uint8_t* rest = data.data() + pos + 1;
  const size_t length = data.size() - pos - 1;
  if (!length) return false;
  // The prefix table sees "<?xml" only at the first byte; this catches it after leading
  // whitespace, as in a newline followed by "<?xml", and does not consult the URI.
  if (length >= 4 && memcmp(rest, "?xml", 4) == 0) {
    SetType("text/xml");
    return true;
  }
  static const char* const kTags[] = {
      "!DOCTYPE HTML", "html",  "head", "script", "iframe", "h1", "div", "font", "table", "a",
      "style",         "title", "b",    "body",   "br",     "p",  "!--"};
  for (const char* tag : kTags) {
    if (TagMatches(rest, length, tag)) {
      SetType("text/html");
      return true;
    }
  }
  // TagMatches wants a space or ">" after "!--", so "<!--x" fails in the table above and is
  // accepted only under this preference.
  if (StaticPrefMirrors::network_mimesniff_non_standard_html_comment() && length >= 3 &&
      memcmp(rest, "!--", 3) == 0) {
    SetType("text/html");
    return true;
  }
  if (StaticPrefMirrors::network_mimesniff_extra_hlv_html_tags()) {
    static const char* const kExtraTags[] = {"frameset", "img",    "link", "base",    "applet",
                                             "meta",     "center", "form", "isindex", "h2",
                                             "h3",       "h4",     "h5",   "h6",      "pre"};
    for (const char* tag : kExtraTags) {
      if (TagMatches(rest, length, tag)) {
        SetType("text/html");
        return true;
      }
    }
  }
  return false;
}

bool bqUnknownContentSniffer::SniffTypeFromURI(bqIRequest* aRequest) {
  bqCOMPtr<bqIChannel> channel;
  if (!aRequest || BQ_FAILED(CallQueryInterface(aRequest, getter_AddRefs(channel))) ||
      GetConverterHooks().skipContentSniffing(aRequest)) {
    return false;
  }
  bqCString type;
  // On failure mContentType is left untouched, so the caller can go on to the next test.
  if (BQ_FAILED(GetConverterHooks().typeFromURI(aRequest, type)) || type.IsEmpty()) return false;
  MutexAutoLock lock(mMutex);
  mContentType.AssignString(type);
  return true;
}

void bqUnknownContentSniffer::SniffTextOrBinary() {
  std::vector<uint8_t> data = TestData();
  const char* type = "text/plain";
  // A byte order mark settles for text before the scan, because UTF-16 text such as FF FE 41 00
  // contains zero bytes that would look binary. At least four bytes are needed, even for the
  // shorter marks.
  bool bom = data.size() >= 4 &&
             ((data[0] == 0x00 && data[1] == 0x00 && data[2] == 0xFE && data[3] == 0xFF) ||
              (data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ||
              (data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0xFF && data[1] == 0xFE));
  if (!bom) {
    for (uint8_t byte : data) {
      // Tab to carriage return, escape, and everything from 0x20 up count as text, so bytes of
      // 0x80 and above never make data binary. Empty data ends up as "text/plain".
      bool text = (byte >= 0x09 && byte <= 0x0D) || byte == 0x1B || byte >= 0x20;
      if (!text) {
        type = "application/octet-stream";
        break;
      }
    }
  }
  SetType(type);
}

bqresult bqUnknownContentSniffer::GetMIMETypeFromContent(bqIRequest* aRequest, const uint8_t* aData,
                                                         uint32_t aLength, bqACString& aType) {
  bqCOMPtr<bqIChannel> channel;
  if (aRequest && BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(channel))) &&
      GetConverterHooks().skipContentSniffing(aRequest)) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The caller's bytes are borrowed in place of the held ones and must stay valid for the call.
  // Restoring the old pointer and length keeps a stream in progress intact.
  const uint8_t* savedBuffer = mBuffer;
  uint32_t savedLength = mBufferLength;
  mBuffer = aData;
  mBufferLength = aLength;
  DetermineType(aRequest);
  mBuffer = savedBuffer;
  mBufferLength = savedLength;
  MutexAutoLock lock(mMutex);
  aType.AssignString(mContentType);
  // Clearing the type lets the next call decide afresh; otherwise DetermineType would return at
  // once with the old answer.
  mContentType.Truncate();
  return aType.IsEmpty() ? BQ_ERROR_NOT_AVAILABLE : BQ_OK;
}

void bqBinaryContentDetector::DetermineType(bqIRequest* aRequest) {
  bqCOMPtr<bqIHttpChannel> http;
  // Each early return leaves the type empty, which GetMIMETypeFromContent reports as
  // BQ_ERROR_NOT_AVAILABLE.
  if (!aRequest || BQ_FAILED(CallQueryInterface(aRequest, getter_AddRefs(http)))) return;
  if (GetConverterHooks().skipContentSniffing(aRequest)) {
    SniffTextOrBinary();
    return;
  }
  bqCString type;
  if (BQ_FAILED(http->GetContentType(type)) || !type.EqualsLiteral("text/plain")) return;
  bqCString header;
  bqCString name;
  name.AssignChars("Content-Type");
  if (BQ_FAILED(http->GetResponseHeader(name, header))) return;
  // The raw header must equal one of these four spellings; a plain-text response with other
  // parameters is left alone.
  if (!header.EqualsLiteral("text/plain") &&
      !header.EqualsLiteral("text/plain; charset=ISO-8859-1") &&
      !header.EqualsLiteral("text/plain; charset=iso-8859-1") &&
      !header.EqualsLiteral("text/plain; charset=UTF-8")) {
    return;
  }
  bqCString encoding;
  name.AssignChars("Content-Encoding");
  // Coded bytes look binary whatever they hold, and this path does not decode them.
  if (BQ_SUCCEEDED(http->GetResponseHeader(name, encoding)) && !encoding.IsEmpty()) return;
  SniffTextOrBinary();
  // Locked only now because SniffTextOrBinary takes the same mutex in TestData and SetType. A text
  // verdict is then erased, so only binary-looking bodies yield a type.
  MutexAutoLock lock(mMutex);
  if (mContentType.EqualsLiteral("application/octet-stream")) {
    mContentType.AssignChars("application/x-vnd.halvane.guess-from-ext");
  } else {
    mContentType.Truncate();
  }
}

bqresult SniffUnknownType(bqIRequest* aRequest, const uint8_t* aData, uint32_t aLength,
                          bqACString& aType) {
  // A fresh sniffer for each call means no type or decoded bytes carry over from another response.
  RefPtr<bqUnknownContentSniffer> sniffer = new bqUnknownContentSniffer();
  return sniffer->GetMIMETypeFromContent(aRequest, aData, aLength, aType);
}

}  // namespace halvane::net

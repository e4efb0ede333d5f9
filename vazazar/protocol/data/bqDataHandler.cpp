/*
 * Serves data: URIs, whose content is carried in the URI itself. NewURI() checks a spec and builds
 * the URI, NewChannel() wraps a URI in a channel, and OpenContentStream() decodes the body into a
 * memory stream. ParseURI() is shared by the first and the last: the factory wants little more
 * than the Base64 flag, whereas the channel also asks for charset, body and MIME record. The body
 * is a view into the spec until unescaping or copying, so the spec string has to outlive it.
 */
#include "vazazar/protocol/data/bqDataHandler.h"

#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqDefaultURI.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/base/bqSimpleURI.h"

namespace halvane::net {
namespace {

bool IsHTTPWhitespace(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\n' || aChar == '\r';
}

char Lower(char aChar) { return aChar >= 'A' && aChar <= 'Z' ? char(aChar + ('a' - 'A')) : aChar; }

// The first "data:" in aText, letters compared without case; npos when there is none.
size_t FindSchemeIgnoringCase(std::string_view aText) {
  constexpr std::string_view kScheme = "data:";
  for (size_t i = 0; i + kScheme.size() <= aText.size(); ++i) {
    size_t j = 0;
    while (j < kScheme.size() && Lower(aText[i + j]) == kScheme[j]) ++j;
    if (j == kScheme.size()) return i;
  }
  return std::string_view::npos;
}

// Only aText is folded, so aLower must already be in lower case.
bool EqualsIgnoringCase(std::string_view aText, std::string_view aLower) {
  if (aText.size() != aLower.size()) return false;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (Lower(aText[i]) != aLower[i]) return false;
  }
  return true;
}

// Removes the whitespace that Base64 text may be wrapped with.
void StripWhitespace(bqACString& aText) {
  // Compacts in place: kept never passes i, so no character is overwritten before it is read. Form
  // feed is removed too, although IsHTTPWhitespace() does not count it.
  char* chars = aText.BeginWriting();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < aText.Length(); ++i) {
    const char c = chars[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') chars[kept++] = c;
  }
  aText.Truncate(kept);
}

}  // namespace

// ---- The handler ----------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqDataHandler, bqIProtocolHandler, bqISupportsWeakReference)

bqresult bqDataHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignLiteral("data");
  return BQ_OK;
}

bqresult bqDataHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}

bqresult bqDataHandler::ParseURI(const bqACString& aSpec, bqACString& aContentType,
                                 bqACString* aCharset, bool& aIsBase64, std::string_view* aData,
                                 RefPtr<ParsedMimeType>* aMimeType) {
  const std::string_view spec(aSpec.Data(), aSpec.Length());
  if (spec.size() <= 4) {
    return BQ_ERROR_MALFORMED_URI;
  }
  const size_t scheme = FindSchemeIgnoringCase(spec);
  if (scheme == std::string_view::npos) {
    return BQ_ERROR_MALFORMED_URI;
  }
  std::string_view path = spec.substr(scheme + 5);
  // The fragment goes before the comma is looked for, so a comma after '#' does not count:
  // "data:,a#b" has the body "a", and "data:text/plain#a,b" has no comma at all.
  const size_t hash = path.find('#');
  if (hash != std::string_view::npos) {
    path = path.substr(0, hash);
  }
  aIsBase64 = false;
  const size_t comma = path.find(',');
  // Without a charset request a missing comma is accepted and the whole path is taken as the
  // header. That is why NewURI() accepts "data:text/plain" while opening its channel fails.
  if (aCharset && comma == std::string_view::npos) {
    return BQ_ERROR_MALFORMED_URI;
  }
  std::string_view mime = path.substr(0, comma);
  while (!mime.empty() && IsHTTPWhitespace(mime.front())) mime.remove_prefix(1);
  while (!mime.empty() && IsHTTPWhitespace(mime.back())) mime.remove_suffix(1);
  // ";base64" at the end, with HTTP whitespace allowed between the ';' and "base64".
  if (mime.size() > 6 && mime.substr(mime.size() - 2) == "64" &&
      EqualsIgnoringCase(mime.substr(mime.size() - 6, 4), "base")) {
    // Index of the character before "base64"; the size test above keeps it from wrapping below
    // zero. For "text/plain ; base64" the size is 19, so it starts at 12, a space, and steps back
    // to the ';' at 11. The header left is "text/plain ", whose last space Parse() trims. In
    // "text/plainbase64" it lands on 'n', so there is no marker.
    size_t before = mime.size() - 7;
    while (before > 0 && IsHTTPWhitespace(mime[before])) --before;
    if (mime[before] == ';') {
      aIsBase64 = true;
      mime = mime.substr(0, before);
    }
  }
  bqAutoCString mimeText;
  // A header of parameters alone gets the default type put in front: ";charset=utf-8" becomes
  // "text/plain;charset=utf-8". A bare ";base64" is already cut to nothing here, so it fails to
  // parse and takes the fallback below.
  if (!mime.empty() && mime.front() == ';') {
    mimeText.AssignLiteral("text/plain");
  }
  mimeText.AppendChars(mime.data(), mime.size());
  RefPtr<ParsedMimeType> parsed = ParsedMimeType::Parse(mimeText);
  if (parsed) {
    parsed->Essence(aContentType);
    if (aCharset) {
      // Leaves the charset empty when the parameter is absent; US-ASCII is only for the fallback.
      parsed->ParameterValue(bqDependentCString("charset"), *aCharset);
    }
  } else {
    aContentType.AssignLiteral("text/plain");
    if (aCharset) {
      aCharset->AssignLiteral("US-ASCII");
    }
    // Gives the caller a record for the fallback as well, so a successful call never hands back a
    // null one.
    if (aMimeType) {
      parsed = new ParsedMimeType(bqDependentCString("text"), bqDependentCString("plain"));
      parsed->SetParameterValue(bqDependentCString("charset"), bqDependentCString("US-ASCII"));
    }
  }
  if (aMimeType) {
    *aMimeType = parsed;
  }
  if (aData) {
    *aData = comma == std::string_view::npos ? path : path.substr(comma + 1);
  }
  return BQ_OK;
}

bqresult bqDataHandler::NewURI(const bqACString& aSpec, const char*, bqIURI*, bqIURI** aResult) {
  *aResult = nullptr;
  bqAutoCString contentType;
  bool base64 = false;
  // The content type is thrown away: the call is for its error result and the Base64 flag, which
  // decides how the spec is set below.
  BQ_TRY(ParseURI(aSpec, contentType, nullptr, base64, nullptr, nullptr));
  bqCOMPtr<bqIURIMutator> mutator;
  BQ_TRY(CreateSimpleURIMutator(bqIURIMutator::kIID,
                                reinterpret_cast<void**>(getter_AddRefs(mutator))));
  if (base64) {
    bqCOMPtr<bqISimpleURIMutator> simple;
    BQ_TRY(CallQueryInterface(mutator.get(), getter_AddRefs(simple)));
    BQ_TRY(simple->SetSpecAndFilterWhitespace(aSpec));
  } else {
    BQ_TRY(mutator->SetSpec(aSpec));
  }
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(mutator->Finalize(getter_AddRefs(uri)));
  // "data://host..." must have a host the URL Standard accepts.
  const std::string_view spec(aSpec.Data(), aSpec.Length());
  const size_t scheme = spec.find("data:");
  if (scheme != std::string_view::npos && spec.substr(scheme + 5, 2) == "//") {
    bqCOMPtr<bqIURIMutator> check;
    BQ_TRY(CreateDefaultURIMutator(bqIURIMutator::kIID,
                                   reinterpret_cast<void**>(getter_AddRefs(check))));
    BQ_TRY(check->SetSpec(aSpec));
    // Only the success of this second parse counts; the URI returned is the simple one built
    // above.
    bqCOMPtr<bqIURI> discarded;
    BQ_TRY(check->Finalize(getter_AddRefs(discarded)));
  }
  *aResult = uri.forget();
  return BQ_OK;
}

bqresult bqDataHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) {
  *aResult = nullptr;
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The RefPtr owns the channel, so the error returns below destroy it and leave *aResult null.
  RefPtr<bqDataChannel> channel = new bqDataChannel(aURI);
  if (!aLoadInfo) {
    return BQ_ERROR_UNEXPECTED;  // a channel cannot live without its load info
  }
  BQ_TRY(channel->SetLoadInfo(aLoadInfo));
  BQ_TRY(channel->SetChannelId(NewChannelId()));
  *aResult = static_cast<bqIChannel*>(channel.forget());
  return BQ_OK;
}

bqresult CreateDataHandler(const bqIID& aIID, void** aResult) {
  // Holds a reference across QueryInterface(), so a handler whose interface is refused is
  // destroyed on return.
  RefPtr<bqDataHandler> handler = new bqDataHandler();
  return handler->QueryInterface(aIID, aResult);
}

// ---- The channel ----------------------------------------------------------------------------

bqDataChannel::bqDataChannel(bqIURI* aURI) {
  SetURI(aURI);
  (void)SetOriginalURI(aURI);  // fails only for a null URI, which the handler refuses
}

// Each cast picks the base whose interface was asked for, as the bases lie at different addresses.
// Everything else, bqISupports included, is answered by bqBaseChannel, which gives the channel a
// single identity.
bqresult bqDataChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIDataChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIDataChannel*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIIdentChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIIdentChannel*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIChildChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIChildChannel*>(this);
    return BQ_OK;
  }
  return bqBaseChannel::QueryInterface(aIID, aResult);
}

bqresult bqDataChannel::GetChannelId(uint64_t* aChannelId) {
  *aChannelId = mChannelId;
  return BQ_OK;
}

bqresult bqDataChannel::SetChannelId(uint64_t aChannelId) {
  mChannelId = aChannelId;
  return BQ_OK;
}

// Fetches the spec, parses it, unescapes the body and then decodes Base64. The order matters,
// because the Base64 text may itself be escaped: "aGk%3D" must become "aGk=" before it decodes to
// "hi".
bqresult bqDataChannel::OpenContentStream(bool, bqIInputStream** aStream, bqIChannel**) {
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(GetURI(getter_AddRefs(uri)));
  if (!uri) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqAutoCString spec;
  BQ_TRY(uri->GetSpec(spec));
  bqAutoCString contentType;
  bqAutoCString charset;
  bool base64 = false;
  // Views spec, which therefore has to stay unchanged until the bytes are copied into unescaped.
  std::string_view data;
  RefPtr<ParsedMimeType> mimeType;
  BQ_TRY(bqDataHandler::ParseURI(spec, contentType, &charset, base64, &data, &mimeType));
  bqCString unescaped;
  bool didUnescape = false;
  BQ_TRY(UnescapeURLFallible(data.data(), data.size(), 0, unescaped, &didUnescape));
  // From here on the data is the unescaped copy, or the view copied as it is.
  if (base64 && didUnescape) {
    // NewURI() already filtered the whitespace written literally in a Base64 spec, so here it can
    // only come from escapes: "aG%20k%0A%3D" unescapes to "aG k", a line feed and "=", and is
    // stripped to "aGk=".
    StripWhitespace(unescaped);
  }
  if (!didUnescape) {
    unescaped.AssignChars(data.data(), data.size());
  }
  if (base64) {
    bqCString decoded;
    if (BQ_FAILED(Base64Decode(unescaped, decoded))) {
      return BQ_ERROR_MALFORMED_URI;
    }
    unescaped = std::move(decoded);
  }
  // Must be read before unescaped is moved into the stream. It counts decoded bytes, not the
  // characters in the URI.
  const int64_t length = unescaped.Length();
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(BQ_NewCStringInputStreamMoved(getter_AddRefs(stream), std::move(unescaped)));
  // The channel's fields are set only once the body has decoded and the stream exists, so a
  // malformed body leaves them as they were. NotifyOpened() comes after them, so observers find
  // type, charset and length in place.
  BQ_TRY(SetContentType(contentType));
  BQ_TRY(SetContentCharset(charset));
  mFullMimeType = mimeType;
  BQ_TRY(SetContentLength(length));
  NotifyOpened();
  *aStream = stream.forget();
  return BQ_OK;
}

// Stays silent without an observer service or load info, and for loads triggered by the system
// principal. A load info with no triggering principal is still announced.
void bqDataChannel::NotifyOpened() {
  bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
  bqCOMPtr<bqILoadInfo> loadInfo;
  if (!observers || BQ_FAILED(GetLoadInfo(getter_AddRefs(loadInfo))) || !loadInfo) {
    return;
  }
  // Until load infos know their browsing context, only the principal decides.
  bqILoadInfo::Principal* triggering = loadInfo->TriggeringPrincipal();
  if (triggering && triggering->IsSystemPrincipal()) {
    return;
  }
  // Observers cannot stop the load.
  (void)observers->NotifyObservers(static_cast<bqIIdentChannel*>(this), "data-channel-opened",
                                   nullptr);
}

}  // namespace halvane::net

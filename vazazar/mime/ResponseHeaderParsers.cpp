/*
 * Turns response header values into the small answers their consumers act on. The
 * Content-Disposition functions hand the header to a bqMIMEHeaderParam made for the call and
 * interpret what it returns; the policy, dictionary and storage-access functions use the
 * structured-field parsers and compare exact tokens. The last function splits a block into lines
 * and passes each name and value to the sink. No state is kept between calls, though the
 * credentialless answer can depend on a preference read at call time.
 */
#include "vazazar/mime/ResponseHeaderParsers.h"

#include "intl/uconv/bqITextToSubURI.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/StructuredFieldHeaders.h"
#include "vazazar/mime/bqMIMEHeaderParam.h"

namespace halvane::net {

namespace {

constexpr char kTextToSubURIContractID[] = "@halvane/intl/texttosuburi;1";

// Compares only the first aLength characters, so a longer text also matches; a caller that wants
// equality checks the length itself, as the "inline" test does. Only aText is lowered, so aLiteral
// must be lower-case.
bool EqualsIgnoreCaseASCII(const bqAString& aText, const char* aLiteral, size_t aLength) {
  if (aText.Length() < aLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    char16_t c = aText.CharAt(uint32_t(i));
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
    if (c != char16_t(aLiteral[i])) return false;
  }
  return true;
}

RefPtr<bqMIMEHeaderParam> NewMIMEHeaderParam() { return new bqMIMEHeaderParam(); }

}  // namespace

// A header without a disposition type, such as "filename=a.txt", arrives here as one token and
// counts as inline. "inlinex" fails the length test and is an attachment, as is an unknown type.
uint32_t BQ_GetContentDispositionFromToken(const bqAString& aToken) {
  if (aToken.IsEmpty() || (aToken.Length() == 6 && EqualsIgnoreCaseASCII(aToken, "inline", 6)) ||
      EqualsIgnoreCaseASCII(aToken, "filename", 8)) {
    return DISPOSITION_INLINE;
  }
  return DISPOSITION_ATTACHMENT;
}

uint32_t BQ_GetContentDispositionFromHeader(const bqACString& aHeader, bqIChannel*) {
  RefPtr<bqMIMEHeaderParam> service = NewMIMEHeaderParam();
  bqString token;
  bqresult rv = service->GetParameterHTTP(aHeader, "", bqCString(), true, nullptr, token);
  // The value is blank or starts with ";", so no type was named. A zero-length header gives a
  // different error and is an attachment.
  if (rv == BQ_ERROR_FIRST_HEADER_FIELD_COMPONENT_EMPTY) return DISPOSITION_INLINE;
  if (BQ_FAILED(rv)) return DISPOSITION_ATTACHMENT;
  return BQ_GetContentDispositionFromToken(token);
}

bqresult BQ_GetFilenameFromDisposition(bqAString& aFilename, const bqACString& aHeader) {
  aFilename.Truncate();
  RefPtr<bqMIMEHeaderParam> service = NewMIMEHeaderParam();
  bqresult rv =
      service->GetParameterHTTP(aHeader, "filename", bqCString(), true, nullptr, aFilename);
  if (BQ_FAILED(rv)) {
    aFilename.Truncate();
    return rv;
  }
  if (aFilename.IsEmpty()) return BQ_ERROR_NOT_AVAILABLE;
  // Unescaping is best effort: if the service is absent or refuses the text, the name keeps its
  // escapes and the call still succeeds.
  if (aFilename.IndexOfChar(u'%') != bqString::kNotFound) {
    bqCOMPtr<bqITextToSubURI> textToSubURI;
    if (BQ_SUCCEEDED(CallGetService(kTextToSubURIContractID, getter_AddRefs(textToSubURI)))) {
      bqCString utf8;
      bqString unescaped;
      if (AppendUtf16AsUtf8(utf8, aFilename.Data(), aFilename.Length(), 0) &&
          BQ_SUCCEEDED(textToSubURI->UnEscapeURIForUI(utf8, true, unescaped))) {
        aFilename.AssignString(unescaped);
      }
    }
  }
  return BQ_OK;
}

bool IsCredentiallessEmbedderPolicyEnabled(bool aOriginTrialEnabled) {
  return aOriginTrialEnabled ||
         Preferences::GetBoolOr("browser.tabs.remote.coep.credentialless", false);
}

uint32_t BQ_GetEmbedderPolicyFromHeader(const bqACString& aHeader, bool aOriginTrialEnabled) {
  bqCString token;
  if (BQ_FAILED(ParseStructuredFieldToken(aHeader, token))) return EMBEDDER_POLICY_NULL;
  if (token.EqualsLiteral("require-corp")) return EMBEDDER_POLICY_REQUIRE_CORP;
  if (token.EqualsLiteral("credentialless") &&
      IsCredentiallessEmbedderPolicyEnabled(aOriginTrialEnabled)) {
    return EMBEDDER_POLICY_CREDENTIALLESS;
  }
  return EMBEDDER_POLICY_NULL;
}

bool BQ_GetForceLoadAtTop(const bqACString& aHeader) {
  StructuredFieldDictionary dictionary = ParseStructuredFieldDictionary(aHeader);
  bool value = false;
  return BQ_SUCCEEDED(dictionary.GetBoolean("force-load-at-top", &value)) && value;
}

// aMatchDest is appended to, not cleared, and outputs filled before a later check fails keep their
// contents, so they are meaningful only when the result is true.
bool BQ_ParseUseAsDictionary(const bqACString& aHeader, bqACString& aMatch,
                             bqTArray<bqCString>& aMatchDest, bqACString& aId, bqACString& aType) {
  StructuredFieldDictionary dictionary = ParseStructuredFieldDictionary(aHeader);
  if (dictionary.IsEmpty()) return false;
  if (BQ_FAILED(dictionary.GetString("match", aMatch)) || aMatch.IsEmpty()) return false;
  bqTArray<bqCString> keys;
  if (BQ_FAILED(dictionary.GetKeys(keys))) return false;
  // Tells an absent optional key, which is allowed, from a present one with an unusable value.
  auto has = [&](const char* aKey) {
    for (const bqCString& key : keys) {
      if (key.EqualsCharsZ(aKey)) return true;
    }
    return false;
  };
  if (has("match-dest")) {
    StructuredFieldInnerList list = dictionary.GetInnerList("match-dest");
    if (list.IsEmpty()) return false;
    for (size_t i = 0; i < list.Length(); ++i) {
      bqCString dest;
      if (BQ_FAILED(list.ItemAt(i).GetString(dest))) return false;
      aMatchDest.AppendElement(std::move(dest));
    }
  }
  bqCString id;
  if (BQ_SUCCEEDED(dictionary.GetString("id", id))) aId.AssignString(id);
  if (has("type")) {
    bqCString type;
    if (BQ_SUCCEEDED(dictionary.GetToken("type", type))) {
      if (!type.EqualsLiteral("raw")) return false;
      aType.AssignString(type);
    }
  }
  return true;
}

StorageAccessActivation BQ_ParseStorageAccessActivation(const bqACString& aHeader) {
  // Keeps the default failure status, which is what separates it from a real "load": both have
  // mKind kLoad.
  StorageAccessActivation unusable;
  StructuredFieldItem item = ParseStructuredFieldItem(aHeader);
  bqCString token;
  if (BQ_FAILED(item.GetToken(token))) return unusable;
  StorageAccessActivation result;
  result.mStatus = BQ_OK;
  if (token.EqualsLiteral("load")) return result;
  if (!token.EqualsLiteral("retry")) return unusable;
  bqCString origin;
  // The wildcard is a token and a concrete origin is a string, so the value's type decides the
  // kind. A missing parameter fails both reads and is unusable.
  if (BQ_SUCCEEDED(item.GetParamToken("allowed-origin", origin))) {
    if (!origin.EqualsLiteral("*")) return unusable;
    result.mKind = StorageAccessActivation::kRetryAny;
    return result;
  }
  if (BQ_FAILED(item.GetParamString("allowed-origin", origin))) return unusable;
  result.mKind = StorageAccessActivation::kRetryOrigin;
  result.mOrigin.AssignString(origin);
  return result;
}

bqresult BQ_SetRequestHeadersFromBlock(RequestHeaderSink& aChannel, const bqACString& aBlock,
                                       bool aMerge) {
  static constexpr char kTrim[] = "\b\t\r\n ";
  std::string_view rest(aBlock.Data(), aBlock.Length());
  for (;;) {
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return BQ_OK;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    // The first colon splits the line, so "X: a:b" gives "X" and "a:b" after trimming. An empty
    // line has no colon and ends the block.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return BQ_OK;
    bqCString name;
    name.AssignChars(line.data(), colon);
    bqCString value;
    value.AssignChars(line.data() + colon + 1, line.size() - colon - 1);
    name.TrimCharsFromSet(kTrim, sizeof(kTrim) - 1, true, true, false);
    value.TrimCharsFromSet(kTrim, sizeof(kTrim) - 1, true, true, false);
    // A refused header stops the block; those set before it stay set.
    BQ_TRY(aChannel.SetRequestHeader(name, value, aMerge));
  }
}

}  // namespace halvane::net

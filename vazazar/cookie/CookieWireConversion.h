// The cookie record and its wire form. Strings of the wire form may be void; here they become
// empty.
#ifndef VAZAZAR_COOKIE_COOKIEWIRECONVERSION_H_
#define VAZAZAR_COOKIE_COOKIEWIRECONVERSION_H_

#include <optional>

#include "ipc/generated/PCookieService.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/Cookie.h"

namespace halvane::net {

// The length is passed explicitly, so NUL bytes inside the text survive the copy.
inline std::string FromWire(const bqCString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}

// Copies field by field, so a field added to the cookie record must be added here and in ToWire,
// or it keeps its default value on the receiving side.
inline CookieStruct FromWire(const wire::CookieStruct& aData) {
  CookieStruct data;
  data.name = FromWire(aData.name());
  data.value = FromWire(aData.value());
  data.host = FromWire(aData.host());
  data.path = FromWire(aData.path());
  data.isHttpOnly = aData.isHttpOnly();
  data.isSession = aData.isSession();
  data.isSecure = aData.isSecure();
  data.isPartitioned = aData.isPartitioned();
  data.expiry = aData.expiry();
  data.lastAccessed = aData.lastAccessed();
  data.creationTime = aData.creationTime();
  data.updateTime = aData.updateTime();
  data.sameSite = aData.sameSite();
  data.schemeMap = aData.schemeMap();
  return data;
}

inline bqCString ToWire(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}

inline wire::CookieStruct ToWire(const CookieStruct& aData) {
  // The arguments go by position, and neighbours such as creationTime and updateTime are both
  // times, so a swapped pair may well compile and has to be caught by reading.
  return wire::CookieStruct(ToWire(aData.name), ToWire(aData.value), ToWire(aData.host),
                            ToWire(aData.path), aData.isHttpOnly, aData.isSession,
                            aData.isSecure, aData.isPartitioned, aData.expiry,
                            aData.lastAccessed, aData.creationTime, aData.updateTime,
                            aData.sameSite, aData.schemeMap);
}

// The URI of a request travels as its spec: networking URIs do not describe themselves as
// URI parameters yet, so the receiver parses the URI spec again.
inline std::optional<ipc::URIParams> HostToWire(bqIURI* aURI) {
  bqCString spec;
  // A null URI and one whose spec cannot be read both become nullopt, which HostFromWire turns
  // back into null.
  if (!aURI || BQ_FAILED(aURI->GetSpec(spec))) return std::nullopt;
  return ipc::URIParams(ipc::DefaultURIParams(spec));
}

inline bqCOMPtr<bqIURI> HostFromWire(const std::optional<ipc::URIParams>& aParams) {
  if (!aParams) return nullptr;
  // Points at the string inside aParams, so it is valid only while aParams is.
  const bqCString* spec = nullptr;
  // HostToWire produces only the default kind; the other two are accepted because they carry a
  // spec as well.
  switch (aParams->type()) {
    case ipc::URIParams::TSimpleURIParams:
      spec = &aParams->get_SimpleURIParams().spec();
      break;
    case ipc::URIParams::TDefaultURIParams:
      spec = &aParams->get_DefaultURIParams().spec();
      break;
    case ipc::URIParams::TStandardURLParams:
      spec = &aParams->get_StandardURLParams().spec();
      break;
    default:
      return nullptr;
  }
  bqCOMPtr<bqIURI> uri;
  // A spec that does not parse gives the same null as an absent URI.
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), *spec))) return nullptr;
  return uri;
}

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIEWIRECONVERSION_H_

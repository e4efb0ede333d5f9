// The mirrors of the preferences the URL classes read on every call. Until the preference
// service installs its own observers, the values are the defaults of the static preference
// list and change only through these setters (start-up code and tests). Reads are lock-free
// and may happen on any thread.
#ifndef VAZAZAR_BASE_URLPREFERENCES_H_
#define VAZAZAR_BASE_URLPREFERENCES_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"

namespace halvane::net::prefs {

// "network.url.max-length": 0 means no limit.
uint32_t UrlMaxLength();
void SetUrlMaxLength(uint32_t aValue);
// "network.url.useDefaultURI".
bool UseDefaultURI();
void SetUseDefaultURI(bool aValue);
// "network.url.simple_uri_unknown_schemes_enabled".
bool SimpleURIUnknownSchemesEnabled();
void SetSimpleURIUnknownSchemesEnabled(bool aValue);
// "network.url.simple_uri_unknown_schemes": a comma-separated list of schemes.
void SetSimpleURIUnknownSchemes(const bqACString& aList);
bool IsSimpleURIUnknownScheme(const bqACString& aScheme);
// "network.standard-url.max-length".
uint32_t StandardURLMaxLength();
void SetStandardURLMaxLength(uint32_t aValue);
// "network.ipc.reparse_deserialized_uri".
bool ReparseDeserializedURI();
void SetReparseDeserializedURI(bool aValue);

// Puts every value back to its default.
void ResetToDefaults();

}  // namespace halvane::net::prefs

#endif  // VAZAZAR_BASE_URLPREFERENCES_H_

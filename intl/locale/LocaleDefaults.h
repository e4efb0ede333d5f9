// Defaults that depend on one locale: the accepted-languages list, the font language group, the
// URL-fixup suffix, the ellipsis and the access-key rules, and the direction of a locale's
// script. Fixed tables; pure functions, any thread.
#ifndef INTL_LOCALE_LOCALEDEFAULTS_H_
#define INTL_LOCALE_LOCALEDEFAULTS_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/strings/bqString.h"

extern "C" {
void localeservice_default_accept_languages(const char* aLocale, uint32_t aLength,
                                            bqACString* aOut);
void localeservice_default_font_language_group(const char* aLocale, uint32_t aLength,
                                               bqACString* aOut);
void localeservice_default_url_fixup_suffix(const char* aLocale, uint32_t aLength,
                                            bqACString* aOut);
void localeservice_ellipsis(const char* aLocale, uint32_t aLength, bqAString* aOut);
bool localeservice_always_append_accesskeys(const char* aLocale, uint32_t aLength);
bool localeservice_insert_separator_before_accesskeys(const char* aLocale, uint32_t aLength);
// 0 no direction, 1 left to right, 2 right to left.
uint8_t locale_script_direction(const char* aTag, size_t aLength);
}

#endif  // INTL_LOCALE_LOCALEDEFAULTS_H_

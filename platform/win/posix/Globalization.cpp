// The user's languages, locale and date-time pictures, from the host's locale environment and
// the C library's locale data.
#include <langinfo.h>
#include <locale.h>

#include <string>
#include <vector>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/winnls.h"

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" -> "en-US"; empty for nothing usable.
bool IsCLocale(const std::string& aPosix) {
  // With position 0, rfind can match only at the start of the string, so this is a prefix test:
  // "C.UTF-8" counts as the C locale, "ca_ES.UTF-8" does not.
  return aPosix == "C" || aPosix == "POSIX" || aPosix.rfind("C.", 0) == 0;
}

// Codeset and modifier are cut off before the underscore is replaced: "pt_BR.UTF-8" is cut at
// index 5 to "pt_BR" and becomes "pt-BR". With neither "." nor "@" in the name, find_first_of
// returns npos and substr keeps all of it.
std::string WindowsName(const std::string& aPosix) {
  if (IsCLocale(aPosix)) return "en-US";
  std::string name = aPosix.substr(0, aPosix.find_first_of(".@"));
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// The result keeps the order of LANGUAGE, so the preferred language comes first. An empty variable
// passes the choice of locale on to the next one.
std::vector<std::string> UILanguages() {
  winpal::LocaleEnvironment env = winpal::GetLocaleEnvironment();
  std::vector<std::string> names;
  // LANGUAGE is only honoured for a locale other than "C", as the C library does.
  const std::string& locale = !env.mLcAll.empty()        ? env.mLcAll
                              : !env.mLcMessages.empty() ? env.mLcMessages
                                                         : env.mLang;
  if (!env.mLanguage.empty() && !locale.empty() && !IsCLocale(locale)) {
    size_t start = 0;
    // "de_AT:de" has size 8: the first pass takes "de_AT" and sets start to 6, the second takes
    // "de" and sets start to 9, which ends the loop. Empty items, as after a trailing colon, give
    // an empty name and are skipped below.
    while (start <= env.mLanguage.size()) {
      size_t end = env.mLanguage.find(':', start);
      if (end == std::string::npos) end = env.mLanguage.size();
      std::string name = WindowsName(env.mLanguage.substr(start, end - start));
      if (!name.empty()) names.push_back(name);
      start = end + 1;
    }
  }
  // Reached with no names when LANGUAGE is empty, was ignored, or held nothing usable. A "C"
  // locale yields "en-US" here.
  if (names.empty() && !locale.empty()) names.push_back(WindowsName(locale));
  return names;
}

// Follows the time category where UILanguages follows the messages category, and LANGUAGE plays no
// part. An empty result means no locale is set, which LCIDToLocaleName turns into an error.
std::string UserLocale() {
  winpal::LocaleEnvironment env = winpal::GetLocaleEnvironment();
  const std::string& locale = !env.mLcAll.empty()    ? env.mLcAll
                              : !env.mLcTime.empty() ? env.mLcTime
                                                     : env.mLang;
  return locale.empty() ? std::string() : WindowsName(locale);
}

std::u16string Widen(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// strftime directives as Windows picture letters; other text is quoted.
std::string PictureFromStrftime(const char* aFormat, bool aDropTime, bool aDropSeconds) {
  std::string out;
  // Text waiting to be quoted. Neighbouring characters gather here so that they share one pair of
  // quotes, and put flushes them first so that they stay ahead of the next picture letters.
  std::string literal;
  auto flushLiteral = [&]() {
    if (!literal.empty()) {
      out += "'" + literal + "'";
      literal.clear();
    }
  };
  auto put = [&](const char* aLetters) {
    flushLiteral();
    out += aLetters;
  };
  for (const char* p = aFormat; *p; ++p) {
    if (*p != '%') {
      // These separators stand for themselves in a picture and go out unquoted, which also lets
      // trim find and remove them later.
      if (*p == ' ' || *p == ',' || *p == '.' || *p == '/' || *p == '-' || *p == ':') {
        flushLiteral();
        out += *p;
      } else {
        literal += *p;
      }
      continue;
    }
    // Flags and the E and O modifiers are skipped, so "%Ey" gives the same picture as "%y".
    ++p;
    while (*p == 'E' || *p == 'O' || *p == '-' || *p == '_' || *p == '0' || *p == '^') ++p;
    switch (*p) {
      case 'd': put("dd"); break;
      case 'e': put("d"); break;
      case 'm': put("MM"); break;
      case 'y': put("yy"); break;
      case 'Y': put("yyyy"); break;
      case 'b': case 'h': put("MMM"); break;
      case 'B': put("MMMM"); break;
      case 'a': put("ddd"); break;
      case 'A': put("dddd"); break;
      case 'D': put("MM/dd/yy"); break;
      case 'F': put("yyyy-MM-dd"); break;
      // A dropped directive writes nothing, but its separators have already gone out or still
      // will. "%H:%M:%S" without seconds becomes "HH:mm:", and trim makes that "HH:mm".
      case 'H': if (!aDropTime) put("HH"); break;
      case 'k': if (!aDropTime) put("H"); break;
      case 'I': if (!aDropTime) put("hh"); break;
      case 'l': if (!aDropTime) put("h"); break;
      case 'M': if (!aDropTime) put("mm"); break;
      case 'S': if (!aDropTime && !aDropSeconds) put("ss"); break;
      case 'p': case 'P': if (!aDropTime) put("tt"); break;
      case 'r': if (!aDropTime) put(aDropSeconds ? "hh:mm tt" : "hh:mm:ss tt"); break;
      case 'R': if (!aDropTime) put("HH:mm"); break;
      case 'T': if (!aDropTime) put(aDropSeconds ? "HH:mm" : "HH:mm:ss"); break;
      case '%': literal += '%'; break;
      // The format ended in a lone "%", so p is on the terminator. Stepping back lets the loop's
      // ++p land on it again and stop there; without this the loop would read past the end.
      case '\0': --p; break;
      default: break;  // zones and the like have no picture letter
    }
  }
  flushLiteral();
  // Separators left around dropped directives.
  auto trim = [&](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == ':' || s.back() == ',')) s.pop_back();
    while (!s.empty() && (s.front() == ' ' || s.front() == ':')) s.erase(0, 1);
    size_t pos;
    while ((pos = s.find("::")) != std::string::npos) s.erase(pos, 1);
    while ((pos = s.find("  ")) != std::string::npos) s.erase(pos, 1);
    return s;
  };
  return trim(out);
}

bool HostPicture(const std::string& aName, LCTYPE aType, std::u16string& aOut) {
  std::string posix = aName;
  for (char& c : posix) {
    if (c == '-') c = '_';
  }
  // The name goes back to the host's spelling, "de-DE" to "de_DE.UTF-8". This fails when the host
  // has no data for that locale.
  locale_t locale = newlocale(LC_ALL_MASK, (posix + ".UTF-8").c_str(), nullptr);
  // WindowsName reports the C locale as "en-US", so that name must still work on a host without
  // en_US data.
  if (!locale && aName == "en-US") locale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (!locale) return false;
  std::string picture;
  // There is no default case: GetLocaleInfoEx lets only these four types through.
  switch (aType) {
    case LOCALE_SSHORTDATE:
      picture = PictureFromStrftime(nl_langinfo_l(D_FMT, locale), false, false);
      break;
    case LOCALE_SLONGDATE:
      picture = PictureFromStrftime(nl_langinfo_l(D_T_FMT, locale), true, false);
      break;
    case LOCALE_SSHORTTIME:
      picture = PictureFromStrftime(nl_langinfo_l(T_FMT, locale), false, true);
      break;
    case LOCALE_STIMEFORMAT:
      picture = PictureFromStrftime(nl_langinfo_l(T_FMT, locale), false, false);
      break;
  }
  // The nl_langinfo_l strings belong to the locale, so it may be freed only now that picture holds
  // its own text.
  freelocale(locale);
  aOut = Widen(picture);
  return !aOut.empty();
}

// Copies aText with its terminator under the size protocol of the LCID and locale-info calls.
int CopyOut(const std::u16string& aText, LPWSTR aBuffer, int aCapacity) {
  // The count includes the terminator: "de-DE" needs 6. Capacity 0 returns 6 without touching the
  // buffer, and capacity 5 fails with the buffer unchanged.
  int needed = int(aText.size()) + 1;
  if (aCapacity == 0) return needed;
  if (!aBuffer || aCapacity < needed) {
    winpal::SetThreadLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(aText.begin(), aText.end(), aBuffer);
  aBuffer[aText.size()] = 0;
  return needed;
}

}  // namespace

extern "C" {

BOOL GetUserPreferredUILanguages(DWORD aFlags, PULONG aNumLanguages, LPWSTR aBuffer,
                                 PULONG aBufferSize) {
  if (aFlags != MUI_LANGUAGE_NAME || !aNumLanguages || !aBufferSize) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> names = UILanguages();
  if (names.empty()) {
    winpal::SetThreadLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  // Each name ends in a null and one more null ends the list: "de-AT" and "de" take 6 + 3 + 1 = 10
  // units.
  std::u16string all;
  for (const std::string& name : names) {
    all += Widen(name);
    all += u'\0';
  }
  all += u'\0';
  *aNumLanguages = ULONG(names.size());
  // A size query succeeds and reports the units needed; a buffer that is too small gets the same
  // number below, but as a failure.
  if (!aBuffer || *aBufferSize == 0) {
    *aBufferSize = ULONG(all.size());
    return TRUE;
  }
  if (*aBufferSize < all.size()) {
    *aBufferSize = ULONG(all.size());
    winpal::SetThreadLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(all.begin(), all.end(), aBuffer);
  *aBufferSize = ULONG(all.size());
  return TRUE;
}

int LCIDToLocaleName(LCID aLocale, LPWSTR aName, int aCapacity, DWORD aFlags) {
  std::string name = UserLocale();
  // A negative capacity is refused here because CopyOut would report it as a buffer that is too
  // small.
  if (aLocale != LOCALE_USER_DEFAULT || aFlags != 0 || aCapacity < 0 || name.empty()) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyOut(Widen(name), aName, aCapacity);
}

int GetLocaleInfoEx(LPCWSTR aLocaleName, LCTYPE aType, LPWSTR aData, int aCapacity) {
  if (aType != LOCALE_SSHORTDATE && aType != LOCALE_SLONGDATE && aType != LOCALE_SSHORTTIME &&
      aType != LOCALE_STIMEFORMAT) {
    winpal::SetThreadLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (!aLocaleName || aCapacity < 0) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  for (const char16_t* p = aLocaleName; *p; ++p) {
    // Names beyond ASCII are refused, so the narrowing to char below loses nothing.
    if (*p > 0x7F) {
      winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    name += char(*p);
  }
  std::u16string text;
  // An override wins over the host's locale data, so the host need not have the locale at all.
  if (std::optional<std::u16string> fixed = winpal::GetLocaleInfoOverride(name, aType)) {
    text = *fixed;
  } else if (!HostPicture(name, aType, text)) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyOut(text, aData, aCapacity);
}

}  // extern "C"

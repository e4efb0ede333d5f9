/*
 * Holds process-wide settings that may be read and changed from different threads. The plain
 * values are separate atomics with relaxed order, so a read is never torn, but nothing orders one
 * setting against another. The scheme list is a string and sits behind a mutex that both its
 * setter and its lookup take.
 */
#include "vazazar/base/URLPreferences.h"

#include <atomic>

#include "platform/hlvglue/Locks.h"

namespace halvane::net::prefs {
namespace {

constexpr uint32_t kDefaultUrlMaxLength = 536870912;
constexpr uint32_t kDefaultStandardURLMaxLength = 1048576;

std::atomic<uint32_t> sUrlMaxLength{kDefaultUrlMaxLength};
std::atomic<bool> sUseDefaultURI{true};
std::atomic<bool> sSimpleURIUnknownSchemesEnabled{true};
std::atomic<uint32_t> sStandardURLMaxLength{kDefaultStandardURLMaxLength};
std::atomic<bool> sReparseDeserializedURI{true};

// Guards the scheme list, which is read rarely (only for schemes no table names).
struct SchemeList {
  detail::MutexImpl mLock;
  bqCString mSchemes;
};

// Made on first use; C++ runs the initialiser of a function-local static once even when several
// threads arrive together.
SchemeList& Schemes() {
  static SchemeList* sList = new SchemeList();  // outlives every static user
  return *sList;
}

}  // namespace

uint32_t UrlMaxLength() { return sUrlMaxLength.load(std::memory_order_relaxed); }
void SetUrlMaxLength(uint32_t aValue) { sUrlMaxLength.store(aValue, std::memory_order_relaxed); }
bool UseDefaultURI() { return sUseDefaultURI.load(std::memory_order_relaxed); }
void SetUseDefaultURI(bool aValue) { sUseDefaultURI.store(aValue, std::memory_order_relaxed); }
bool SimpleURIUnknownSchemesEnabled() {
  return sSimpleURIUnknownSchemesEnabled.load(std::memory_order_relaxed);
}
void SetSimpleURIUnknownSchemesEnabled(bool aValue) {
  sSimpleURIUnknownSchemesEnabled.store(aValue, std::memory_order_relaxed);
}

void SetSimpleURIUnknownSchemes(const bqACString& aList) {
  SchemeList& list = Schemes();
  list.mLock.lock();
  list.mSchemes.AssignString(aList);
  list.mLock.unlock();
}

// Splits the list at commas and trims spaces and tabs, so "foo, bar" matches "foo" and "bar". The
// lock covers the whole scan because the pointers lead into mSchemes, which the setter may
// replace. The loop ends through found instead of a return, so the unlock is reached.
bool IsSimpleURIUnknownScheme(const bqACString& aScheme) {
  SchemeList& list = Schemes();
  list.mLock.lock();
  bool found = false;
  const char* p = list.mSchemes.BeginReading();
  const char* const end = list.mSchemes.EndReading();
  while (p < end && !found) {
    const char* comma = p;
    while (comma < end && *comma != ',') {
      ++comma;
    }
    const char* first = p;
    const char* last = comma;
    while (first < last && (*first == ' ' || *first == '\t')) {
      ++first;
    }
    while (last > first && (last[-1] == ' ' || last[-1] == '\t')) {
      --last;
    }
    // An entry that is blank after trimming never matches, not even an empty aScheme.
    found = last > first && aScheme.EqualsCharsN(first, size_t(last - first));
    p = comma + 1;
  }
  list.mLock.unlock();
  return found;
}

uint32_t StandardURLMaxLength() { return sStandardURLMaxLength.load(std::memory_order_relaxed); }
void SetStandardURLMaxLength(uint32_t aValue) {
  sStandardURLMaxLength.store(aValue, std::memory_order_relaxed);
}
bool ReparseDeserializedURI() { return sReparseDeserializedURI.load(std::memory_order_relaxed); }
void SetReparseDeserializedURI(bool aValue) {
  sReparseDeserializedURI.store(aValue, std::memory_order_relaxed);
}

// Runs the setters one by one, so a concurrent reader can see some values reset and others not
// yet.
void ResetToDefaults() {
  SetUrlMaxLength(kDefaultUrlMaxLength);
  SetUseDefaultURI(true);
  SetSimpleURIUnknownSchemesEnabled(true);
  SetSimpleURIUnknownSchemes(bqCString());
  SetStandardURLMaxLength(kDefaultStandardURLMaxLength);
  SetReparseDeserializedURI(true);
}

}  // namespace halvane::net::prefs
